// A reader of a database of index file version 5 catches up with another
// process's save by reading only what the save appended to the index file:
// what it reads of the index file is counted, and compared with the file's
// length. After a save that wrote a new base it reads the whole file again.
// The writer is tests/helpers/db_peer, in a process of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "orvalo.h"
#include "support/db_contents.h"
#include "support/fault_env.h"
#include "support/file_bytes.h"
#include "support/forwarding_env.h"
#include "support/index_v5_layout.h"
#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

// The system's files, with the bytes read from index files counted.
class CountingEnv final : public ForwardingEnv {
public:
    int open(const std::string& path, orv::plat::OpenMode mode,
             std::unique_ptr<orv::plat::File>* out, bool* created_opt) override {
        const int rc = sys_->open(path, mode, out, created_opt);
        if (rc == 0 && path.ends_with(".idx"))
            *out = std::make_unique<Counted>(std::move(*out), &index_bytes_read);
        return rc;
    }
    uint64_t index_bytes_read = 0;

private:
    class Counted final : public ForwardingFile {
    public:
        Counted(std::unique_ptr<orv::plat::File> f, uint64_t* count)
            : ForwardingFile(std::move(f)), count_(count) {}
        int64_t pread(uint64_t offset, void* buf, size_t n) override {
            const int64_t r = f_->pread(offset, buf, n);
            if (r > 0) *count_ += static_cast<uint64_t>(r);
            return r;
        }

    private:
        uint64_t* count_;
    };
};

constexpr int kKeys = 3000;

std::string key(int i) { return "key-" + std::to_string(100000 + i); }

class ReaderCatchUp : public ::testing::Test {
protected:
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(base_.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_set_version_a_grabar(h, 5);
        for (int i = 0; i < kKeys; ++i) put(h, key(i), pattern(key(i), 1, 64));
        orvalo_cierra_fichero_sin_progreso(&h);
        ASSERT_TRUE(peer_.started());
        ASSERT_EQ(peer_.ask("open " + base_ + " w"), "ok");
    }
    void TearDown() override { peer_.ask("close"); }

    uint64_t index_length() {
        return static_cast<uint64_t>(orv::plat::Env::system()->file_size(base_ + ".idx"));
    }
    // (Read outside the reader's counted reads.)
    uint64_t base_length() { return le_at(file_bytes(base_ + ".idx"), kV5BaseLengthAt, 8); }

    // The peer writes one key and saves.
    void one_key_saved(const std::string& k, const std::string& v) {
        ASSERT_EQ(peer_.ask("put " + k + " " + v), "ok");
        ASSERT_EQ(peer_.ask("save"), "ok");
    }

    // The bytes of the index file the reader reads to take its lock.
    uint64_t bytes_read_by_lock(orvalo_t r) {
        env_.index_bytes_read = 0;
        EXPECT_EQ(orvalo_bloquea(r), 1);
        orvalo_quita_bloqueo(r);
        return env_.index_bytes_read;
    }

    TempDir dir_;
    std::string base_ = dir_.file("db");
    CountingEnv env_;
    ScopedCurrentEnv scope_{&env_};
    PeerProcess peer_{std::string(ORVALO_HELPER_DIR) + "/db_peer", dir_.file("peer.err"), 120000};
};

TEST_F(ReaderCatchUp, AOneKeySaveCostsTheReaderTheBytesItAppended) {
    env_.index_bytes_read = 0;
    orvalo_t r = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvalo_version(r), 5);
    // The open reads the whole file.
    EXPECT_GE(env_.index_bytes_read, index_length());
    EXPECT_EQ(bytes_read_by_lock(r), 0u) << "nothing was saved";

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("save " + std::to_string(i + 1));
        const uint64_t before = index_length();
        const uint64_t base = base_length();
        one_key_saved("new" + std::to_string(i), "v" + std::to_string(i));
        ASSERT_EQ(base_length(), base) << "a new base was written";
        const uint64_t appended = index_length() - before;
        ASSERT_GT(appended, 0u);
        const uint64_t read = bytes_read_by_lock(r);
        // What was appended, and the head of the file that names its base.
        EXPECT_GE(read, appended);
        EXPECT_LE(read, appended + kV5HeaderBytes);
        EXPECT_LT(read * 100, index_length());
        EXPECT_EQ(get(r, "new" + std::to_string(i)), "v" + std::to_string(i));
    }
    orvalo_cierra_fichero_sin_guardar(&r);
}

TEST_F(ReaderCatchUp, AfterANewBaseTheReaderReadsTheWholeFile) {
    orvalo_t r = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    // One-key saves until one writes a new base: the file gets shorter.
    bool rebased = false;
    for (int i = 0; i < 10000 && !rebased; ++i) {
        const uint64_t before = index_length();
        one_key_saved(key(i % kKeys), "x" + std::to_string(i));
        rebased = index_length() < before;
        if (!rebased) {
            EXPECT_LE(bytes_read_by_lock(r), index_length() - before + kV5HeaderBytes);
        }
        if (HasFailure()) break;
    }
    ASSERT_TRUE(rebased);
    ASSERT_EQ(base_length(), index_length());
    EXPECT_GE(bytes_read_by_lock(r), index_length());
    // And it sees what the saves left.
    EXPECT_EQ(get(r, key(0)), "x0");
    EXPECT_EQ(get(r, key(kKeys - 1)), pattern(key(kKeys - 1), 1, 64));
    orvalo_cierra_fichero_sin_guardar(&r);
}

}  // namespace
