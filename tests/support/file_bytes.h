// Whole files read and replaced through the current Env, for tests that
// damage a database's files between the library's calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace orv::test {

// The whole contents of a file, or "<none>" when it cannot be opened.
inline std::string file_bytes(const std::string& path) {
    std::unique_ptr<plat::File> f;
    if (plat::Env::current()->open(path, plat::OpenMode::kRead, &f) != 0) return "<none>";
    const int64_t n = f->size();
    std::string s(static_cast<size_t>(n < 0 ? 0 : n), '\0');
    if (!s.empty()) {
        EXPECT_EQ(f->pread(0, s.data(), s.size()), n) << path;
    }
    return s;
}

// Replaces a file's contents (created when missing), committed, and gives it
// a date past the one it had, as a save would: a reader that loaded it then
// reloads.
inline void replace_file(const std::string& path, std::string_view bytes) {
    plat::Env& env = *plat::Env::current();
    int64_t date = 0;
    const bool dated = env.mtime_ns(path, &date) == 0;
    std::unique_ptr<plat::File> f;
    ASSERT_EQ(env.open(path, plat::OpenMode::kCreateReadWrite, &f), 0) << path;
    ASSERT_EQ(f->truncate(0), 0) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    }
    ASSERT_EQ(f->sync(), 0) << path;
    int64_t now = 0;
    ASSERT_EQ(f->mtime_ns(&now), 0) << path;
    if (dated && now <= date) {
        ASSERT_EQ(f->set_mtime_ns(date + 1000), 0) << path;
    }
}

// Flips bits of the byte at offset of a file, in place and committed.
inline void flip_byte(const std::string& path, uint64_t offset, unsigned char bits = 0x01) {
    std::unique_ptr<plat::File> f;
    ASSERT_EQ(plat::Env::current()->open(path, plat::OpenMode::kReadWrite, &f), 0) << path;
    unsigned char c = 0;
    ASSERT_EQ(f->pread(offset, &c, 1), 1) << path << " at " << offset;
    c ^= bits;
    ASSERT_EQ(f->pwrite(offset, &c, 1), 1) << path;
    ASSERT_EQ(f->sync(), 0) << path;
}

}  // namespace orv::test
