// GNU dbm with its defaults (a hash file read through its memory map),
// gdbm_sync as the commit. A hash has no key order: its scan walks the file's
// own order and it has no prefix query.
#include <gdbm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store.h"

namespace cmp {
namespace {

// Puts the one open file behind the Store interface: open_as sets the handle, close clears it, and
// every method that reads or writes data needs it set. Arguments go to the library as views of the
// caller's memory, while fetched data comes back in malloc'ed blocks that are freed here. A failed
// open, store, delete or sync throws through fail; check and contains answer false instead.
class GdbmStore final : public Store {
public:
    explicit GdbmStore(const std::string& dir) : path_(dir + "/db.gdbm") {}
    ~GdbmStore() override { close(); }

    void create() override { open_as(GDBM_NEWDB); }
    void open(bool for_writing) override { open_as(for_writing ? GDBM_WRITER : GDBM_READER); }
    void close() override {
        if (db_ != nullptr) gdbm_close(db_);
        db_ = nullptr;
    }

    void put(std::string_view key, std::string_view value) override {
        if (gdbm_store(db_, datum_of(key), datum_of(value), GDBM_REPLACE) != 0) fail("store");
    }
    void del(std::string_view key) override {
        // A key that is not in the file also returns nonzero, so deleting an absent key throws.
        if (gdbm_delete(db_, datum_of(key)) != 0) fail("delete");
    }
    void commit() override {
        if (gdbm_sync(db_) != 0) fail("sync");
    }

    bool check(std::string_view key, std::string_view expected) override {
        datum v = gdbm_fetch(db_, datum_of(key));
        // An absent key comes back as a null dptr and counts as a mismatch; sizes are compared
        // first so memcmp stays inside both buffers.
        const bool ok = v.dptr != nullptr && size_t(v.dsize) == expected.size() &&
                        std::memcmp(v.dptr, expected.data(), expected.size()) == 0;
        std::free(v.dptr);
        return ok;
    }
    bool contains(std::string_view key) override { return gdbm_exists(db_, datum_of(key)) != 0; }

    void scan(const Visit& visit) override {
        datum k = gdbm_firstkey(db_);
        while (k.dptr != nullptr) {
            datum v = gdbm_fetch(db_, k);
            if (v.dptr == nullptr) fail("fetch");
            visit({k.dptr, size_t(k.dsize)}, {v.dptr, size_t(v.dsize)});
            std::free(v.dptr);
            // The next key is looked up from the current one, so k is freed only after this call.
            datum next = gdbm_nextkey(db_, k);
            std::free(k.dptr);
            k = next;
        }
    }
    bool ordered() const override { return false; }
    size_t prefix(std::string_view, std::vector<std::string>&) override {
        throw StoreError("gdbm: a hash has no key order, hence no prefix query");
    }

private:
    void open_as(int mode) {
        // Block size 0 lets the library take the file system's; 0644 matters only when the file is
        // created.
        db_ = gdbm_open(path_.c_str(), 0, mode, 0644, nullptr);
        if (db_ == nullptr) fail("open");
    }
    [[noreturn]] void fail(const char* what) {
        throw StoreError(std::string("gdbm: ") + what + ": " + gdbm_strerror(gdbm_errno));
    }
    static datum datum_of(std::string_view s) {
        return {const_cast<char*>(s.data()), int(s.size())};
    }

    std::string path_;
    GDBM_FILE db_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_gdbm(const std::string& dir) {
    return std::make_unique<GdbmStore>(dir);
}

}  // namespace cmp
