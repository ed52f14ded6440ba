// LevelDB as its documentation recommends for bulk work: writes gathered in
// WriteBatches (unsynced), the last batch of a step written with sync=true,
// which makes the log, and so every earlier write, durable; a Bloom filter
// for point reads; iterators for the scan and the prefix ranges.
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include "store.h"

namespace cmp {
namespace {

class LeveldbStore final : public Store {
public:
    explicit LeveldbStore(const std::string& dir) : path_(dir + "/db.leveldb") {
        filter_.reset(leveldb::NewBloomFilterPolicy(10));
    }
    ~LeveldbStore() override { close(); }

    void create() override { open_with(true); }
    void open(bool) override { open_with(false); }
    void close() override { db_.reset(); }

    void put(std::string_view key, std::string_view value) override {
        make_room();
        batch_.Put(slice(key), slice(value));
        ++batched_;
    }
    void del(std::string_view key) override {
        make_room();
        batch_.Delete(slice(key));
        ++batched_;
    }
    void commit() override {
        if (batched_ == 0) return;
        leveldb::WriteOptions sync;
        sync.sync = true;
        ok(db_->Write(sync, &batch_), "write");
        batch_.Clear();
        batched_ = 0;
    }

    bool check(std::string_view key, std::string_view expected) override {
        leveldb::Status s = db_->Get(leveldb::ReadOptions(), slice(key), &value_);
        return s.ok() && value_ == expected;
    }
    bool contains(std::string_view key) override {
        leveldb::Status s = db_->Get(leveldb::ReadOptions(), slice(key), &value_);
        if (!s.ok() && !s.IsNotFound()) ok(s, "get");
        return s.ok();
    }

    void scan(const Visit& visit) override {
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) visit(view(it->key()), view(it->value()));
        ok(it->status(), "iterate");
    }
    size_t prefix(std::string_view prefix, std::vector<std::string>& out) override {
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
        size_t n = 0;
        for (it->Seek(slice(prefix)); it->Valid() && it->key().starts_with(slice(prefix));
             it->Next()) {
            out.emplace_back(view(it->key()));
            ++n;
        }
        ok(it->status(), "iterate");
        return n;
    }

private:
    // Batches of a thousand writes go out unsynced; the one left at the
    // commit goes out synced, so a commit always has a batch to sync.
    void make_room() {
        if (batched_ < 1000) return;
        ok(db_->Write(leveldb::WriteOptions(), &batch_), "write");
        batch_.Clear();
        batched_ = 0;
    }
    void open_with(bool create) {
        leveldb::Options o;
        o.create_if_missing = create;
        o.error_if_exists = create;
        o.filter_policy = filter_.get();
        leveldb::DB* db = nullptr;
        ok(leveldb::DB::Open(o, path_, &db), "open");
        db_.reset(db);
    }
    static void ok(const leveldb::Status& s, const char* what) {
        if (!s.ok()) throw StoreError(std::string("leveldb: ") + what + ": " + s.ToString());
    }
    static leveldb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
    static std::string_view view(const leveldb::Slice& s) { return {s.data(), s.size()}; }

    std::string path_;
    std::unique_ptr<const leveldb::FilterPolicy> filter_;
    std::unique_ptr<leveldb::DB> db_;
    leveldb::WriteBatch batch_;
    size_t batched_ = 0;
    std::string value_;
};

}  // namespace

std::unique_ptr<Store> make_leveldb(const std::string& dir) {
    return std::make_unique<LeveldbStore>(dir);
}

}  // namespace cmp
