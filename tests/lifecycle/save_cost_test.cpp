// What a save writes and commits, and nothing more: its backup holds the old
// bytes of what it overwrites (not copies of the files), and each commit the
// crash-safety order needs is made once. Read off the operations the FaultEnv
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orvalo.h"
#include "src/index/index_file.h"
#include "support/db_contents.h"
#include "support/fault_env.h"

namespace {

using orv::kRecordsPerBase;
using orv::test::FaultEnv;
using orv::test::OpKind;
using orv::test::OpRecord;

constexpr char kBase[] = "/d/db";
constexpr int kKeys = 200;
constexpr size_t kValue = 100;

std::string key(int i) { return "key" + std::to_string(1000 + i); }

class SaveCost : public ::testing::Test {
protected:
    // The index file version of the database the test saves.
    virtual uint16_t version() const { return 4; }
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(kBase, FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_set_version_a_grabar(h, version());
        for (int i = 0; i < kKeys; ++i)
            orv::test::put(h, key(i), orv::test::pattern(key(i), 1, kValue));
        orvalo_cierra_fichero_sin_progreso(&h);
        h_ = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override {
        if (h_ != nullptr) orvalo_cierra_fichero_sin_guardar(&h_);
    }
    // The operations that fn makes.
    template <typename Fn>
    std::vector<OpRecord> ops_of(Fn fn) {
        const uint64_t start = env_.mutating_ops();
        fn();
        std::vector<OpRecord> ops;
        for (const OpRecord& r : env_.trace())
            if (r.index > start) ops.push_back(r);
        return ops;
    }
    // The operations of one save.
    std::vector<OpRecord> save() {
        return ops_of([&] { orvalo_flush_fichero_sin_progreso(h_); });
    }
    // The close of a handle whose save committed everything commits nothing
    // again; a close that saves makes the commits of that save, no more.
    void expect_closes_commit_once() {
        orv::test::put(h_, key(50), orv::test::pattern(key(50), 2, kValue));
        const std::vector<std::string> saved = commits(save());
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(commits(ops_of([&] { orvalo_cierra_fichero_sin_progreso(&h_); })),
                  std::vector<std::string>{});
        h_ = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h_, nullptr);
        orv::test::put(h_, key(50), orv::test::pattern(key(50), 3, kValue));
        EXPECT_EQ(commits(ops_of([&] { orvalo_cierra_fichero_sin_progreso(&h_); })), saved);
    }
    static uint64_t bytes_written(const std::vector<OpRecord>& ops, const std::string& path) {
        uint64_t n = 0;
        for (const OpRecord& r : ops)
            if (r.kind == OpKind::kWrite && r.path == path) n += r.length;
        return n;
    }
    static std::vector<std::string> commits(const std::vector<OpRecord>& ops) {
        std::vector<std::string> out;
        for (const OpRecord& r : ops)
            if (r.kind == OpKind::kSync || r.kind == OpKind::kSyncDir)
                out.push_back(std::string(orv::test::op_kind_name(r.kind)) + " " + r.path);
        return out;
    }

    FaultEnv env_;
    orv::test::ScopedCurrentEnv scope_{&env_};
    orvalo_t h_ = nullptr;
};

// Header 52 bytes, the checksum 4, 12 per range of data.
constexpr uint64_t kBackupFrame = 52 + 4;

TEST_F(SaveCost, ABlockRewrittenInPlaceBacksUpItsOldBytesOnly) {
    orv::test::put(h_, key(50), orv::test::pattern(key(50), 2, kValue));
    const std::vector<OpRecord> ops = save();
    EXPECT_EQ(bytes_written(ops, "/d/db.jn$"), kBackupFrame + 12 + kValue);
    EXPECT_EQ(bytes_written(ops, "/d/db.dat"), kValue);
    EXPECT_EQ(bytes_written(ops, "/d/db.idx"), 0u);
    // The backup, its name, the data, and the backup's deletion: each
    // committed once.
    EXPECT_EQ(commits(ops), (std::vector<std::string>{"sync /d/db.jn$", "sync_dir /d",
                                                      "sync /d/db.dat", "sync_dir /d"}));
}

TEST_F(SaveCost, ANewKeyBacksUpTheOldIndexAndNoDataAtTheEnd) {
    const uint64_t old_index = static_cast<uint64_t>(env_.read_file("/d/db.idx")->size());
    orv::test::put(h_, "new", orv::test::pattern("new", 2, kValue));
    const std::vector<OpRecord> ops = save();
    EXPECT_EQ(bytes_written(ops, "/d/db.jn$"), kBackupFrame + old_index);
    EXPECT_EQ(commits(ops),
              (std::vector<std::string>{"sync /d/db.jn$", "sync_dir /d", "sync /d/db.dat",
                                        "sync /d/db.idx", "sync_dir /d"}));
}

TEST_F(SaveCost, SpaceFreedSinceTheLastSaveIsBackedUpWhenWrittenAgain) {
    // The freed block of a deleted key takes a new key of its size: its old
    // bytes are kept; a second new key goes to the end, overwriting nothing.
    orvalo_borra_datos(h_, key(10).c_str());
    orv::test::put(h_, "reuse", orv::test::pattern("reuse", 2, kValue));
    orv::test::put(h_, "tail", orv::test::pattern("tail", 2, kValue));
    const uint64_t old_index = static_cast<uint64_t>(env_.read_file("/d/db.idx")->size());
    const std::vector<OpRecord> ops = save();
    EXPECT_EQ(bytes_written(ops, "/d/db.jn$"), kBackupFrame + old_index + 12 + kValue);
}

TEST_F(SaveCost, WithoutBackupsTheDataAndTheIndexAreCommittedOnceEach) {
    orvalo_set_realizar_copia_seguridad_antes_grabar(h_, FALSO);
    orv::test::put(h_, key(50), orv::test::pattern(key(50), 2, kValue));
    EXPECT_EQ(commits(save()), (std::vector<std::string>{"sync /d/db.dat"}));
    orv::test::put(h_, "new", orv::test::pattern("new", 2, kValue));
    EXPECT_EQ(commits(save()), (std::vector<std::string>{"sync /d/db.dat", "sync /d/db.idx"}));
}

TEST_F(SaveCost, AClosingSaveCommitsEachFileOnce) { expect_closes_commit_once(); }

// Version 5: the index file takes a record of the save's changes at its end,
// which overwrites nothing; the backup holds the index file's old length, not
// its bytes.
class SaveCostV5 : public SaveCost {
protected:
    uint16_t version() const override { return 5; }
    uint64_t index_length() const {
        return static_cast<uint64_t>(env_.read_file("/d/db.idx")->size());
    }
};

// A record: tag, length and checksum 12, the fixed body 36, 36 per entry
// set plus its key.
constexpr uint64_t kRecordFixed = 12 + 36;
constexpr uint64_t kEntry = 36;

TEST_F(SaveCostV5, ARewriteInPlaceBacksUpOldBytesAndAppendsItsSum) {
    const uint64_t before = index_length();
    orv::test::put(h_, key(50), orv::test::pattern(key(50), 2, kValue));
    const std::vector<OpRecord> ops = save();
    EXPECT_EQ(bytes_written(ops, "/d/db.jn$"), kBackupFrame + 12 + kValue);
    EXPECT_EQ(bytes_written(ops, "/d/db.dat"), kValue);
    EXPECT_EQ(bytes_written(ops, "/d/db.idx"), kRecordFixed + kEntry + key(50).size());
    EXPECT_EQ(index_length(), before + kRecordFixed + kEntry + key(50).size());
    EXPECT_EQ(commits(ops),
              (std::vector<std::string>{"sync /d/db.jn$", "sync_dir /d", "sync /d/db.dat",
                                        "sync /d/db.idx", "sync_dir /d"}));
}

TEST_F(SaveCostV5, AClosingSaveCommitsEachFileOnce) { expect_closes_commit_once(); }

TEST_F(SaveCostV5, ASaveThatOverwritesNothingMakesNoBackup) {
    // A new key's block goes to the end of the data file, and the index file
    // takes a record at its end: nothing the saved files hold is
    // overwritten. The record is written pending and committed, then marked
    // decided (its first 4 bytes) and committed again.
    const uint64_t before = index_length();
    orv::test::put(h_, "new", orv::test::pattern("new", 2, kValue));
    const std::vector<OpRecord> ops = save();
    const uint64_t record = kRecordFixed + kEntry + 3;
    EXPECT_EQ(bytes_written(ops, "/d/db.jn$"), 0u);
    EXPECT_EQ(bytes_written(ops, "/d/db.idx"), record + 4);
    EXPECT_EQ(index_length(), before + record);
    EXPECT_EQ(commits(ops),
              (std::vector<std::string>{"sync /d/db.dat", "sync /d/db.idx", "sync /d/db.idx"}));
}

TEST_F(SaveCostV5, RecordsPastAShareOfTheBaseMakeANewBase) {
    // Each save appends a record, until the records would pass half of the
    // base: that save writes the base anew, with no record after it.
    const uint64_t base = index_length();
    uint64_t longest = base;
    int saves = 0;
    for (bool rewritten = false; !rewritten && saves < 1000; ++saves) {
        orv::test::put(h_, key(saves % kKeys), orv::test::pattern(key(saves), 3, kValue));
        const uint64_t length = index_length();
        save();
        longest = std::max(longest, index_length());
        rewritten = index_length() < length;
    }
    EXPECT_GT(saves, 10);
    EXPECT_LT(saves, 1000);
    EXPECT_LE((longest - base) * kRecordsPerBase, base);
    EXPECT_EQ(index_length(), base);  // the same keys, the same sizes
}

}  // namespace
