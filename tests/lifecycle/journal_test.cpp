// The backup of a save: built from the live files, read back and checked
// whole, and applied; anything cut short or changed is refused.
#include "src/lifecycle/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/fault_env.h"

namespace {

using orv::ByteRange;
using orv::test::FaultEnv;
using Bytes = std::vector<unsigned char>;

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.write_file("/d/db.idx", std::string(300, 'i'));
        std::string dat(5000, '\0');
        for (size_t i = 0; i < dat.size(); ++i) dat[i] = static_cast<char>(i * 7);
        env_.write_file("/d/db.dat", dat);
        idx_ = open("/d/db.idx");
        dat_ = open("/d/db.dat");
    }
    std::unique_ptr<orv::plat::File> open(const std::string& path) {
        std::unique_ptr<orv::plat::File> f;
        EXPECT_EQ(env_.open(path, orv::plat::OpenMode::kReadWrite, &f), 0);
        return f;
    }
    std::optional<orv::Journal> read(const Bytes& image, std::string* why) {
        env_.write_file("/d/db.id$", std::string(image.begin(), image.end()));
        auto f = open("/d/db.id$");
        return orv::read_journal(*f, why);
    }

    FaultEnv env_;
    orv::test::ScopedCurrentEnv scope_{&env_};
    std::unique_ptr<orv::plat::File> idx_, dat_;
};

TEST_F(JournalTest, RollsBothFilesBackToWhatTheyHeld) {
    const std::string idx_before = *env_.read_file("/d/db.idx");
    const std::string dat_before = *env_.read_file("/d/db.dat");
    const std::vector<ByteRange> ranges = {{10, 100}, {2000, 1}, {4990, 10}};
    const Bytes image = orv::build_journal(*idx_, *dat_, true, ranges);
    // 52 bytes of header, the old index, each range with its 12 bytes, 4 of
    // checksum: nothing more than what the save overwrites.
    EXPECT_EQ(image.size(), 52u + 300u + 3 * 12u + 111u + 4u);

    // What a save may do: write over the ranges, grow the data file, rewrite
    // and cut the index file.
    dat_->pwrite(10, std::string(100, 'x').data(), 100);
    dat_->pwrite(2000, "y", 1);
    dat_->pwrite(4990, std::string(40, 'z').data(), 40);
    idx_->pwrite(0, std::string(50, 'n').data(), 50);
    idx_->truncate(50);

    std::string why;
    const std::optional<orv::Journal> j = read(image, &why);
    ASSERT_TRUE(j.has_value()) << why;
    orv::apply_journal(*j, *idx_, *dat_);
    EXPECT_EQ(*env_.read_file("/d/db.idx"), idx_before);
    EXPECT_EQ(*env_.read_file("/d/db.dat"), dat_before);

    // A save that cut the data file short: the old length comes back too.
    const Bytes tail = orv::build_journal(*idx_, *dat_, false, {{4000, 1000}});
    dat_->truncate(3000);
    const std::optional<orv::Journal> t = read(tail, &why);
    ASSERT_TRUE(t.has_value()) << why;
    orv::apply_journal(*t, *idx_, *dat_);
    EXPECT_EQ(env_.read_file("/d/db.dat")->substr(0, 3000), dat_before.substr(0, 3000));
    EXPECT_EQ(env_.read_file("/d/db.dat")->substr(4000), dat_before.substr(4000));
}

TEST_F(JournalTest, ABackupCutShortOrChangedAnywhereIsRefused) {
    const Bytes good = orv::build_journal(*idx_, *dat_, true, {{10, 20}, {100, 5}});
    std::string why;
    ASSERT_TRUE(read(good, &why).has_value()) << why;
    for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(read(cut, &why).has_value()) << "cut at " << n;
    }
    for (size_t at = 0; at < good.size(); ++at) {
        Bytes changed = good;
        changed[at] ^= 0x20;
        EXPECT_FALSE(read(changed, &why).has_value()) << "byte " << at;
    }
    // The file is reused from save to save: what follows the backup's own
    // length (an older, longer backup) is not part of it.
    Bytes longer = good;
    longer.insert(longer.end(), 100, 0x5A);
    const std::optional<orv::Journal> j = read(longer, &why);
    ASSERT_TRUE(j.has_value()) << why;
    EXPECT_EQ(j->image.size(), good.size());
    // A whole index file is no backup of this kind, whatever its version.
    for (const std::string& index : {std::string("\xff\xff\x04\x00", 4) + std::string(20, '\0'),
                                     std::string("\x08\x00", 2) + std::string(12, '\0')}) {
        EXPECT_FALSE(orv::looks_like_journal(reinterpret_cast<const unsigned char*>(index.data()),
                                             index.size()));
    }
}

}  // namespace
