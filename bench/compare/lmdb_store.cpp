// LMDB with its defaults: a memory map read in place, one write transaction
// per step committed with sync, reads in one read-only transaction, cursors
// for the scan and the prefix ranges.
#include <lmdb.h>

#include <cstring>

#include "store.h"

namespace cmp {
namespace {

class LmdbStore final : public Store {
public:
    LmdbStore(const std::string& dir, size_t n) : dir_(dir) {
        // The map must hold the whole database; it costs address space only.
        map_size_ = (size_t(64) << 20) + n * 1024;
    }
    ~LmdbStore() override { close(); }

    void create() override { open(true); }
    void open(bool for_writing) override {
        check_rc(mdb_env_create(&env_), "env_create");
        check_rc(mdb_env_set_mapsize(env_, map_size_), "set_mapsize");
        check_rc(mdb_env_open(env_, dir_.c_str(), for_writing ? 0 : MDB_RDONLY, 0644), "env_open");
        writing_ = for_writing;
        begin();
        check_rc(mdb_dbi_open(txn_, nullptr, 0, &dbi_), "dbi_open");
    }
    void close() override {
        if (env_ == nullptr) return;
        if (txn_ != nullptr) mdb_txn_abort(txn_);
        txn_ = nullptr;
        mdb_env_close(env_);
        env_ = nullptr;
    }

    void put(std::string_view key, std::string_view value) override {
        MDB_val k = val(key), v = val(value);
        check_rc(mdb_put(txn_, dbi_, &k, &v, 0), "put");
    }
    void del(std::string_view key) override {
        MDB_val k = val(key);
        check_rc(mdb_del(txn_, dbi_, &k, nullptr), "del");
    }
    void commit() override {
        // Without MDB_NOSYNC a commit fsyncs the data file before it returns.
        const int rc = mdb_txn_commit(txn_);
        txn_ = nullptr;
        check_rc(rc, "txn_commit");
        begin();
    }

    bool check(std::string_view key, std::string_view expected) override {
        MDB_val k = val(key), v;
        if (mdb_get(txn_, dbi_, &k, &v) != 0) return false;
        return v.mv_size == expected.size() &&
               std::memcmp(v.mv_data, expected.data(), expected.size()) == 0;
    }
    bool contains(std::string_view key) override {
        MDB_val k = val(key), v;
        return mdb_get(txn_, dbi_, &k, &v) == 0;
    }

    void scan(const Visit& visit) override {
        Cursor c(txn_, dbi_);
        MDB_val k, v;
        for (int rc = mdb_cursor_get(c.get(), &k, &v, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(c.get(), &k, &v, MDB_NEXT))
            visit(view(k), view(v));
    }
    size_t prefix(std::string_view prefix, std::vector<std::string>& out) override {
        Cursor c(txn_, dbi_);
        MDB_val k = val(prefix), v;
        size_t n = 0;
        for (int rc = mdb_cursor_get(c.get(), &k, &v, MDB_SET_RANGE);
             rc == 0 && view(k).starts_with(prefix);
             rc = mdb_cursor_get(c.get(), &k, &v, MDB_NEXT)) {
            out.emplace_back(view(k));
            ++n;
        }
        return n;
    }

    // A reader's transaction sees the database as it was when it began: reset
    // between reads, renewed to see the last commit of any process.
    bool reloads() const override { return true; }
    void end_read() override {
        if (!writing_ && txn_ != nullptr) mdb_txn_reset(txn_);
    }
    bool begin_read() override {
        if (!writing_) check_rc(mdb_txn_renew(txn_), "txn_renew");
        return true;
    }

private:
    class Cursor {
    public:
        Cursor(MDB_txn* txn, MDB_dbi dbi) {
            if (mdb_cursor_open(txn, dbi, &c_) != 0) throw StoreError("lmdb: cursor_open");
        }
        ~Cursor() { mdb_cursor_close(c_); }
        MDB_cursor* get() const { return c_; }

    private:
        MDB_cursor* c_ = nullptr;
    };

    void begin() {
        check_rc(mdb_txn_begin(env_, nullptr, writing_ ? 0 : MDB_RDONLY, &txn_), "txn_begin");
    }
    static void check_rc(int rc, const char* what) {
        if (rc != 0) throw StoreError(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
    }
    static MDB_val val(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }
    static std::string_view view(const MDB_val& v) {
        return {static_cast<const char*>(v.mv_data), v.mv_size};
    }

    std::string dir_;
    size_t map_size_;
    MDB_env* env_ = nullptr;
    MDB_txn* txn_ = nullptr;
    MDB_dbi dbi_ = 0;
    bool writing_ = false;
};

}  // namespace

std::unique_ptr<Store> make_lmdb(const std::string& dir, size_t n) {
    return std::make_unique<LmdbStore>(dir, n);
}

}  // namespace cmp
