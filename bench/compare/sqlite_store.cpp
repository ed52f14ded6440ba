// SQLite as people tune it for a key-value table: a WITHOUT ROWID table keyed
// by the key, write-ahead logging, synchronous=FULL (each commit fsyncs the
// log), prepared statements, and one transaction per step. Relations are an
// edges table with an index on each column.
#include <sqlite3.h>

#include <cstring>

#include "store.h"

namespace cmp {
namespace {

// Owns one prepared statement, or none while s_ is null. The declared moves rule out copying, so
// no statement is finalized twice.
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, const char* sql) {
        // If preparing fails, SQLite sets the handle to null, so the throw leaves nothing to
        // finalize.
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("sqlite: prepare: ") + sqlite3_errmsg(db));
    }
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    // The swap hands the old statement to o. When o is a temporary, as in *s = Stmt(), its
    // destructor finalizes the old statement at the end of that line.
    Stmt& operator=(Stmt&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    sqlite3_stmt* get() const { return s_; }
    // Parameters count from 1. SQLITE_STATIC makes SQLite keep the pointer without a copy, so the
    // bytes must stay in place until the statement has been stepped and reset. Bindings survive a
    // reset, which is why each use binds anew before stepping.
    void bind(int i, std::string_view v) {
        sqlite3_bind_blob(s_, i, v.data(), int(v.size()), SQLITE_STATIC);
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Holds one connection and its statements. The first change opens a transaction that later changes
// join, until commit() ends it or close() rolls it back; reads on the same connection see those
// pending changes. create() or open() must come before any other operation.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::string& dir) : path_(dir + "/db.sqlite") {}
    ~SqliteStore() override { close(); }

    void create() override {
        open_db();
        // The table has to exist before prepare(), which compiles statements against it. There is
        // no IF NOT EXISTS, so a database that already has the table makes this throw.
        exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
        prepare();
    }
    // The flag makes no difference here: readers and writers get the same connection and
    // statements.
    void open(bool) override {
        open_db();
        prepare();
    }
    void close() override {
        // Makes a second call harmless, such as the destructor's after an explicit close().
        if (db_ == nullptr) return;
        if (in_txn_) exec("ROLLBACK");
        in_txn_ = false;
        // Statements must be finalized before sqlite3_close(), which otherwise refuses with
        // SQLITE_BUSY and keeps the connection open.
        for (Stmt* s : {&put_, &del_, &get_, &scan_, &range_, &rel_, &kids_, &pars_}) *s = Stmt();
        sqlite3_close(db_);
        db_ = nullptr;
    }

    void put(std::string_view key, std::string_view value) override {
        begin();
        put_.bind(1, key);
        put_.bind(2, value);
        step_done(put_);
    }
    void del(std::string_view key) override {
        begin();
        del_.bind(1, key);
        step_done(del_);
    }
    void commit() override {
        // Without pending changes there is nothing to do. If COMMIT throws, in_txn_ stays true and
        // close() still rolls back.
        if (in_txn_) exec("COMMIT");
        in_txn_ = false;
    }

    bool check(std::string_view key, std::string_view expected) override {
        get_.bind(1, key);
        bool ok = false;
        if (sqlite3_step(get_.get()) == SQLITE_ROW) {
            const int len = sqlite3_column_bytes(get_.get(), 0);
            // The lengths are compared first, so memcmp() never reads past the shorter of the two.
            // A missing key gives false.
            ok = size_t(len) == expected.size() &&
                 std::memcmp(sqlite3_column_blob(get_.get(), 0), expected.data(), len) == 0;
        }
        // Left standing on its row, the statement would hold its read snapshot open, and later
        // reads could miss what other processes commit.
        sqlite3_reset(get_.get());
        return ok;
    }
    bool contains(std::string_view key) override {
        get_.bind(1, key);
        const bool found = sqlite3_step(get_.get()) == SQLITE_ROW;
        sqlite3_reset(get_.get());
        return found;
    }

    // The views given to visit point into SQLite's memory and die at the next step, so a visitor
    // must copy what it keeps.
    void scan(const Visit& visit) override {
        sqlite3_stmt* s = scan_.get();
        while (sqlite3_step(s) == SQLITE_ROW) visit(column(s, 0), column(s, 1));
        sqlite3_reset(s);
    }
    size_t prefix(std::string_view prefix, std::vector<std::string>& out) override {
        // The range [prefix, prefix with its last byte + 1): the index's own
        // order, no LIKE scan. The workload's prefixes never end in 0xFF.
        std::string hi(prefix);
        // Needs a prefix that is not empty. For "007" the range ends before "008"; for "009" it
        // ends before "00:", as ':' follows '9' in byte order.
        hi.back() = char(static_cast<unsigned char>(hi.back()) + 1);
        range_.bind(1, prefix);
        // hi is bound without a copy, so it has to outlive the loop below.
        range_.bind(2, hi);
        size_t n = 0;
        while (sqlite3_step(range_.get()) == SQLITE_ROW) {
            out.emplace_back(column(range_.get(), 0));
            ++n;
        }
        sqlite3_reset(range_.get());
        return n;
    }

    bool has_relations() const override { return true; }
    void relate(std::string_view parent, std::string_view child) override {
        // The table is made on first use, so databases without relations never carry it. IF NOT
        // EXISTS covers a database that was opened again with its edges in place. Nothing makes a
        // pair unique: relating it twice adds two rows, and both are counted.
        if (rel_.get() == nullptr) {
            exec("CREATE TABLE IF NOT EXISTS edges(parent BLOB NOT NULL, child BLOB NOT NULL)");
            exec("CREATE INDEX IF NOT EXISTS edges_parent ON edges(parent)");
            exec("CREATE INDEX IF NOT EXISTS edges_child ON edges(child)");
            rel_ = Stmt(db_, "INSERT INTO edges(parent, child) VALUES(?1, ?2)");
        }
        begin();
        rel_.bind(1, parent);
        rel_.bind(2, child);
        step_done(rel_);
    }
    size_t children(std::string_view key) override {
        // Prepared here and not in prepare(), because compiling it fails while the edges table
        // does not exist.
        if (kids_.get() == nullptr) kids_ = Stmt(db_, "SELECT child FROM edges WHERE parent = ?1");
        return count_rows(kids_, key);
    }
    size_t parents(std::string_view key) override {
        if (pars_.get() == nullptr) pars_ = Stmt(db_, "SELECT parent FROM edges WHERE child = ?1");
        return count_rows(pars_, key);
    }

    // A read outside a transaction of the step is a transaction of its own,
    // which sees the last commit in the log of any process (the log's index
    // is shared memory): nothing to do between reads.
    bool reloads() const override { return true; }

private:
    void open_db() {
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK)
            throw StoreError("sqlite: cannot open " + path_);
        // The journal mode cannot change inside a transaction, so this runs before any begin().
        // WAL is recorded in the database file, but synchronous belongs to the connection and must
        // be set at each open.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
    }
    void prepare() {
        put_ = Stmt(db_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)");
        del_ = Stmt(db_, "DELETE FROM kv WHERE k = ?1");
        get_ = Stmt(db_, "SELECT v FROM kv WHERE k = ?1");
        // The table is stored in key order, so ORDER BY k needs no sort.
        scan_ = Stmt(db_, "SELECT k, v FROM kv ORDER BY k");
        range_ = Stmt(db_, "SELECT k FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k");
    }
    void begin() {
        // One transaction for many changes means one log sync at commit instead of one for each
        // change.
        if (!in_txn_) exec("BEGIN");
        in_txn_ = true;
    }
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            // The message is copied first because err is SQLite's own allocation and is freed
            // before the throw.
            std::string text = std::string("sqlite: ") + sql + ": " + (err ? err : "?");
            sqlite3_free(err);
            throw StoreError(text);
        }
    }
    void step_done(Stmt& s) {
        const int rc = sqlite3_step(s.get());
        // Reset before the result is judged, so the statement can be bound again even after a
        // failure; binding one that is still running is refused.
        sqlite3_reset(s.get());
        if (rc != SQLITE_DONE) throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    size_t count_rows(Stmt& s, std::string_view key) {
        s.bind(1, key);
        size_t n = 0;
        std::string item;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            // Copying each item makes the count include fetching its bytes, not just stepping over
            // rows.
            item.assign(column(s.get(), 0));
            ++n;
        }
        sqlite3_reset(s.get());
        return n;
    }
    static std::string_view column(sqlite3_stmt* s, int i) {
        return {static_cast<const char*>(sqlite3_column_blob(s, i)),
                size_t(sqlite3_column_bytes(s, i))};
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    bool in_txn_ = false;
    Stmt put_, del_, get_, scan_, range_, rel_, kids_, pars_;
};

}  // namespace

std::unique_ptr<Store> make_sqlite(const std::string& dir) {
    return std::make_unique<SqliteStore>(dir);
}

}  // namespace cmp
