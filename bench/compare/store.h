// One store under comparison, seen through the few operations every workload
// is made of. Each implementation uses its own store's idiomatic fast path and
// its own durable commit; a failure of the store is reported by throwing
// StoreError, which ends the step with a message (never a wrong figure).
#ifndef ORVALO_COMPARE_STORE_H
#define ORVALO_COMPARE_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cmp {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Store {
public:
    virtual ~Store() = default;

    // A new, empty database in the store's directory (whatever was there goes).
    virtual void create() = 0;
    // Opens the database made by create(), for reading or for writing.
    virtual void open(bool for_writing) = 0;
    // Releases everything; changes not committed may be lost.
    virtual void close() = 0;

    virtual void put(std::string_view key, std::string_view value) = 0;
    virtual void del(std::string_view key) = 0;
    // Makes every change since the last commit durable (fsync'd).
    virtual void commit() = 0;

    // Whether key, which the caller knows is present, holds exactly expected.
    virtual bool check(std::string_view key, std::string_view expected) = 0;
    // Whether key is present.
    virtual bool contains(std::string_view key) = 0;
    // Every key with its value, in key order when the store has an order.
    using Visit = std::function<void(std::string_view key, std::string_view value)>;
    virtual void scan(const Visit& visit) = 0;
    // Whether scan() visits keys in key order.
    virtual bool ordered() const { return true; }
    // The keys starting with prefix, in key order, appended to out; returns
    // their count.
    virtual size_t prefix(std::string_view prefix, std::vector<std::string>& out) = 0;

    // Parent/child relations; only stores that have them override these.
    virtual bool has_relations() const { return false; }
    virtual void relate(std::string_view, std::string_view) {}
    virtual size_t children(std::string_view) { return 0; }
    virtual size_t parents(std::string_view) { return 0; }

    // Backups before each commit (orvalo only; others ignore it).
    virtual void set_backups(bool) {}

    // A reader open all along that sees what another process commits
    // (reader_reload; only stores that can override reloads()). end_read()
    // lets a writer commit (orvalo: the read lock goes; LMDB: the read
    // transaction is reset); begin_read() makes the reader see the last
    // commit (orvalo: the read lock again, which reloads what another
    // process saved; LMDB: the transaction renewed; SQLite: nothing, each
    // read is a transaction of its own). begin_read() returns false only
    // when the store tells that it saw no change.
    virtual bool reloads() const { return false; }
    virtual void end_read() {}
    virtual bool begin_read() { return true; }
};

// dir: the store's own directory (it exists and is empty at create()).
// orvalo's version: the version of index file its databases are written in
// (4 or 5), set at create() and checked at every open.
std::unique_ptr<Store> make_orvalo(const std::string& dir, uint16_t version);
std::unique_ptr<Store> make_sqlite(const std::string& dir);
std::unique_ptr<Store> make_lmdb(const std::string& dir, size_t n);
std::unique_ptr<Store> make_gdbm(const std::string& dir);
std::unique_ptr<Store> make_leveldb(const std::string& dir);

}  // namespace cmp

#endif
