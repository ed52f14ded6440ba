// The operating system's Env: open modes and the created flag, transfers,
// errors as -errno, copies, times, and the portable File defaults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace orv::plat {
namespace {

using orv::test::TempDir;

// The bytes follow from the seed alone, so two calls with the same n and seed give equal contents
// and a test can compare what it reads back with its own copy. Each draw has 32 bits, of which the
// cast keeps the low eight.
std::vector<std::byte> pattern_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(rng());
    return out;
}

// Asks size() for the length and reads it with a single pread, which must deliver all of it. A
// negative size is an error code: it is recorded as a failure and the buffer stays empty, since
// turning it into a size_t would ask for an enormous allocation.
std::vector<std::byte> read_all(File& f) {
    int64_t n = f.size();
    EXPECT_GE(n, 0);
    std::vector<std::byte> out(static_cast<size_t>(n > 0 ? n : 0));
    EXPECT_EQ(f.pread(0, out.data(), out.size()), n);
    return out;
}

class EnvPosixTest : public ::testing::Test {
protected:
    // A failed open is recorded but does not stop the test, because ASSERT_ macros cannot be used
    // in a function that returns a value. The result is then null, so callers check it with
    // ASSERT_TRUE before using it.
    std::unique_ptr<File> open_ok(const std::string& path, OpenMode mode, bool* created = nullptr) {
        std::unique_ptr<File> f;
        int rc = env_->open(path, mode, &f, created);
        EXPECT_EQ(rc, 0) << path << ": " << error_text(rc);
        return f;
    }

    // Leaves the file holding exactly these bytes, and closed again on return. An ASSERT_ here
    // leaves only this helper: the calling test goes on even when the write failed.
    void write_file(const std::string& path, const std::vector<std::byte>& bytes) {
        auto f = open_ok(path, OpenMode::kCreateReadWrite);
        ASSERT_TRUE(f);
        // The open mode keeps what an existing file holds, so without this a shorter new content
        // would be followed by the tail of the old one.
        ASSERT_EQ(f->truncate(0), 0);
        ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    }

    Env* env_ = Env::system();
    TempDir dir_;
};

TEST_F(EnvPosixTest, CurrentIsTheSystemEnvUnlessReplaced) {
    EXPECT_EQ(Env::current(), Env::system());
    // Null stands for "no replacement": current() must answer the system Env afterwards, not a
    // null pointer.
    Env::set_current(nullptr);
    EXPECT_EQ(Env::current(), Env::system());
}

TEST_F(EnvPosixTest, OpenReportsCreatedOnlyWhenThisCallMadeTheFile) {
    const std::string path = dir_.file("db");
    struct Case {
        OpenMode mode;
        int rc;
        bool created;
        bool exists_after;
    };
    // In this order, on one path: the first two find nothing, the third
    // creates, the rest find what it made.
    const Case cases[] = {
        {OpenMode::kRead, -ENOENT, false, false},    {OpenMode::kReadWrite, -ENOENT, false, false},
        {OpenMode::kCreateReadWrite, 0, true, true}, {OpenMode::kCreateReadWrite, 0, false, true},
        {OpenMode::kReadWrite, 0, false, true},      {OpenMode::kRead, 0, false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<File> f;
        // Starting from the opposite of the expected value exposes an open that leaves the flag
        // alone. In the first case it starts as true and must come back false, although that open
        // fails with -ENOENT.
        bool created = !cases[i].created;  // must be overwritten
        EXPECT_EQ(env_->open(path, cases[i].mode, &f, &created), cases[i].rc);
        EXPECT_EQ(created, cases[i].created);
        EXPECT_EQ(f != nullptr, cases[i].rc == 0);
        // Also shows that the two failed opens left no file behind.
        EXPECT_EQ(env_->exists(path), cases[i].exists_after);
        if (f) {
            EXPECT_EQ(f->path(), path);
        }
    }
    // The created flag is optional.
    std::unique_ptr<File> f;
    EXPECT_EQ(env_->open(dir_.file("other"), OpenMode::kCreateReadWrite, &f), 0);
}

TEST_F(EnvPosixTest, CreateModeNeverTruncatesAndUsesTheUmask) {
    const std::string path = dir_.file("keep");
    const auto bytes = pattern_bytes(1000, 1);
    // The umask belongs to the whole process, so it is put back right after the file is made.
    // write_file returns here even when one of its assertions fails, so the old mask is restored
    // in that case too.
    mode_t old = umask(027);
    write_file(path, bytes);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A request for 0666 under the mask 027 gives 0640: the group loses write and the others lose
    // everything. The 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    bool created = true;
    auto f = open_ok(path, OpenMode::kCreateReadWrite, &created);
    ASSERT_TRUE(f);
    EXPECT_FALSE(created);
    EXPECT_EQ(read_all(*f), bytes);
}

TEST_F(EnvPosixTest, DescriptorsAreClosedOnExec) {
    auto f = open_ok(dir_.file("cloexec"), OpenMode::kCreateReadWrite);
    ASSERT_TRUE(f);
    // The Env's own descriptor is the newest one; find it through /proc.
    bool found = false;
    // Each entry is named after a descriptor number and links to the file it has open. The error
    // code form of read_symlink is used because an entry may be gone by the time it is read, and
    // that should skip it, not throw.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // The kernel gives the resolved path, so this match relies on the temporary directory's
        // path containing no symbolic links.
        if (ec || target.string() != dir_.file("cloexec")) continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        found = true;
    }
    // Without this the test would pass when the loop matched no descriptor and so checked nothing.
    EXPECT_TRUE(found);
}

TEST_F(EnvPosixTest, ErrorsComeBackAsNegativeErrno) {
    const std::string missing = dir_.file("missing");
    const std::string in_missing_dir = dir_.file("nodir/file");
    std::unique_ptr<File> f;
    int64_t ns = 0;

    EXPECT_EQ(env_->open(in_missing_dir, OpenMode::kCreateReadWrite, &f), -ENOENT);
    // The system's own open accepts a directory for reading, so this -EISDIR needs a check of the
    // file type after the call. For writing, the kernel refuses by itself.
    EXPECT_EQ(env_->open(dir_.path(), OpenMode::kRead, &f), -EISDIR);
    EXPECT_EQ(env_->open(dir_.path(), OpenMode::kReadWrite, &f), -EISDIR);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(env_->file_size(missing), -ENOENT);
    // stat succeeds on a directory and gives a size, so here too the refusal has to be deliberate.
    EXPECT_EQ(env_->file_size(dir_.path()), -EISDIR);
    EXPECT_EQ(env_->remove(missing), -ENOENT);
    EXPECT_EQ(env_->rename(missing, dir_.file("to")), -ENOENT);
    EXPECT_EQ(env_->mtime_ns(missing, &ns), -ENOENT);
    EXPECT_EQ(env_->set_mtime_ns(missing, 1), -ENOENT);
    EXPECT_EQ(env_->sync_dir(dir_.file("nodir")), -ENOENT);

    // A FIFO is refused at once rather than waited on for a writer.
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(env_->open(dir_.file("fifo"), OpenMode::kRead, &f), -EINVAL);
    // Linux opens a FIFO for reading and writing without waiting, so this case shows that the
    // refusal depends on the kind of file and not on whether the open would block.
    EXPECT_EQ(env_->open(dir_.file("fifo"), OpenMode::kCreateReadWrite, &f), -EINVAL);

    write_file(dir_.file("plain"), pattern_bytes(10, 2));
    EXPECT_EQ(env_->sync_dir(dir_.file("plain")), -ENOTDIR);
    // A path that goes through a plain file is told apart from one whose directory is missing,
    // which gave -ENOENT above.
    EXPECT_EQ(env_->open(dir_.file("plain/x"), OpenMode::kRead, &f), -ENOTDIR);

    // A file opened for reading refuses writes, and the refusal is reported.
    f = open_ok(dir_.file("plain"), OpenMode::kRead);
    ASSERT_TRUE(f);
    char byte = 1;
    EXPECT_EQ(f->pwrite(0, &byte, 1), -EBADF);
    EXPECT_EQ(f->truncate(0), -EINVAL);  // ftruncate on a read-only descriptor
    // The refused write and truncate must have left the ten bytes in place.
    EXPECT_EQ(f->size(), 10);
    // Offsets the kernel cannot address.
    EXPECT_EQ(f->pread(UINT64_MAX - 1, &byte, 1), -EINVAL);
    // The kernel's offsets are signed 64-bit numbers, so 1 << 63 is the first value out of range.
    // The read offset above, UINT64_MAX - 1, would become -2 if it were merely cast.
    EXPECT_EQ(f->lock(uint64_t{1} << 63, 1, LockMode::kShared), -EINVAL);
}

TEST_F(EnvPosixTest, PermissionRefusalsAreReported) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const std::string path = dir_.file("ro");
    write_file(path, pattern_bytes(10, 3));
    // Write permission is taken from the owner as well, since for a file's owner only the owner
    // bits count.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    std::unique_ptr<File> f;
    EXPECT_EQ(env_->open(path, OpenMode::kReadWrite, &f), -EACCES);
    // Being allowed to create does not help when the file is already there: its own permissions
    // decide.
    EXPECT_EQ(env_->open(path, OpenMode::kCreateReadWrite, &f), -EACCES);
    EXPECT_TRUE(env_->can_read(path));
    EXPECT_FALSE(env_->can_write(path));
    EXPECT_EQ(env_->open(path, OpenMode::kRead, &f), 0);
}

TEST_F(EnvPosixTest, ReadsAreShortOnlyAtTheEndOfTheFile) {
    auto f = open_ok(dir_.file("short"), OpenMode::kCreateReadWrite);
    ASSERT_TRUE(f);
    const auto bytes = pattern_bytes(10, 4);
    ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), 10);
    struct Case {
        uint64_t offset;
        size_t want;
        int64_t got;
    };
    // With ten bytes in the file, a read at 9 gets the one byte left, and reads at 10 or far
    // beyond get 0, which means end of file and not an error.
    const Case cases[] = {{0, 10, 10}, {0, 4, 4},  {5, 10, 5},
                          {9, 100, 1}, {10, 1, 0}, {1000, 8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The filler shows that bytes past the returned count are left untouched: for the read at
        // 9, buf[1] to buf[99] must still be 0xEE.
        std::vector<std::byte> buf(c.want, std::byte{0xEE});
        ASSERT_EQ(f->pread(c.offset, buf.data(), c.want), c.got);
        for (int64_t i = 0; i < c.got; ++i) EXPECT_EQ(buf[i], bytes[c.offset + i]);
        for (size_t i = static_cast<size_t>(c.got); i < c.want; ++i)
            EXPECT_EQ(buf[i], std::byte{0xEE});
    }
    // A write past the end leaves a hole that reads as zeros.
    ASSERT_EQ(f->pwrite(20, bytes.data(), 2), 2);
    // Two bytes written at offset 20 put the end at 22, though the file held only ten before.
    EXPECT_EQ(f->size(), 22);
    // Filled with ones so that the zeros compared below can only have come from the file. The read
    // covers offsets 10 to 19, exactly the hole.
    std::vector<std::byte> hole(10, std::byte{1});
    ASSERT_EQ(f->pread(10, hole.data(), hole.size()), 10);
    EXPECT_EQ(hole, std::vector<std::byte>(10, std::byte{0}));
}

TEST_F(EnvPosixTest, PathQueriesSizeRemoveAndRename) {
    const std::string a = dir_.file("a");
    const std::string b = dir_.file("b");
    write_file(a, pattern_bytes(77, 5));
    EXPECT_TRUE(env_->exists(a));
    EXPECT_TRUE(env_->can_read(a));
    EXPECT_TRUE(env_->can_write(a));
    EXPECT_FALSE(env_->exists(b));
    EXPECT_FALSE(env_->can_read(b));
    EXPECT_EQ(env_->file_size(a), 77);

    // The target exists with another size, so the 77 found under b afterwards proves that the
    // rename replaced it.
    write_file(b, pattern_bytes(3, 6));
    ASSERT_EQ(env_->rename(a, b), 0);  // replaces b
    EXPECT_FALSE(env_->exists(a));
    EXPECT_EQ(env_->file_size(b), 77);
    EXPECT_EQ(env_->sync_dir(dir_.path()), 0);
    ASSERT_EQ(env_->remove(b), 0);
    EXPECT_FALSE(env_->exists(b));
}

TEST_F(EnvPosixTest, TruncateSyncAndSize) {
    auto f = open_ok(dir_.file("t"), OpenMode::kCreateReadWrite);
    ASSERT_TRUE(f);
    // Creating the file does not count as an unsynced write; only changes to its contents do.
    EXPECT_FALSE(f->has_unsynced_writes());
    const auto bytes = pattern_bytes(4096, 7);
    ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), 4096);
    EXPECT_TRUE(f->has_unsynced_writes());
    EXPECT_EQ(f->sync(), 0);
    EXPECT_FALSE(f->has_unsynced_writes());
    ASSERT_EQ(f->set_mtime_ns(1), 0);  // a date is not the file's contents
    EXPECT_FALSE(f->has_unsynced_writes());
    // Cutting the file changes its contents, so it must set the flag again just as a write does.
    ASSERT_EQ(f->truncate(100), 0);
    EXPECT_TRUE(f->has_unsynced_writes());
    EXPECT_EQ(f->size(), 100);
    // Growing after the cut must not bring back the old bytes 100 to 4095: everything from 100 up
    // to 5000, 4900 bytes, has to read as zeros.
    ASSERT_EQ(f->truncate(5000), 0);
    EXPECT_EQ(f->size(), 5000);
    auto all = read_all(*f);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 100, bytes.begin()));
    EXPECT_EQ(std::vector<std::byte>(all.begin() + 100, all.end()),
              std::vector<std::byte>(4900, std::byte{0}));
    EXPECT_EQ(f->sync(), 0);
}

// Pieces of many sizes, empty ones among them, more of them than one system
// call takes, and a total larger than the system's I/O vector limit covers.
std::vector<std::vector<std::byte>> many_pieces(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::byte>> pieces;
    for (int i = 0; i < 2500; ++i) {
        // Every seventh piece, the very first included, is empty; the rest have 0 to 299 bytes.
        // The 2500 pieces exceed the 1024 buffers that Linux takes in one vectored write, so the
        // writer has to go round several times.
        size_t n = i % 7 == 0 ? 0 : rng() % 300;
        pieces.push_back(pattern_bytes(n, rng()));
    }
    return pieces;
}

// The reference result for a gathered write: the pieces end to end, with the empty ones adding
// nothing.
std::vector<std::byte> gathered(const std::vector<std::vector<std::byte>>& pieces) {
    std::vector<std::byte> out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(EnvPosixTest, GatheredWriteMatchesTheConcatenation) {
    auto f = open_ok(dir_.file("v"), OpenMode::kCreateReadWrite);
    ASSERT_TRUE(f);
    const auto pieces = many_pieces(8);
    // The spans only point into pieces, which must therefore stay alive and unchanged until the
    // write is done.
    std::vector<std::span<const std::byte>> spans(pieces.begin(), pieces.end());
    const auto expected = gathered(pieces);
    // A start other than zero catches a writer that forgets the base offset, or fails to move it
    // on by what the earlier batches wrote.
    const uint64_t offset = 12345;
    ASSERT_EQ(f->pwritev(offset, spans), static_cast<int64_t>(expected.size()));
    std::vector<std::byte> back(expected.size());
    ASSERT_EQ(f->pread(offset, back.data(), back.size()), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, expected);
    EXPECT_EQ(f->pwritev(0, {}), 0);
}

// Collects the progress calls of one copy. record is static so that it can be passed as a plain
// function pointer, and its ctx must point to a ProgressLog.
struct ProgressLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    static void record(void* ctx, uint64_t done, uint64_t total) {
        static_cast<ProgressLog*>(ctx)->calls.emplace_back(done, total);
    }
    // Progress must only move forward and end at the total.
    void expect_complete(uint64_t total) const {
        ASSERT_FALSE(calls.empty());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, total);
            // The strict increase rules out repeated reports. For an empty source, where the total
            // is 0, it leaves room for exactly one call: (0, 0).
            if (i > 0) {
                EXPECT_GT(calls[i].first, calls[i - 1].first);
            }
        }
        EXPECT_EQ(calls.back().first, total);
    }
};

TEST_F(EnvPosixTest, CopyFromReplacesTheWholeContents) {
    struct Case {
        const char* name;
        size_t src_len;
        size_t dst_len;
    };
    // Several MiB over a longer and a shorter destination, and an empty source.
    const Case cases[] = {{"grow", (5u << 20) + 123, 1000},
                          {"shrink", (3u << 20) + 7, (6u << 20)},
                          {"empty", 0, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src_path = dir_.file(std::string(c.name) + ".src");
        const std::string dst_path = dir_.file(std::string(c.name) + ".dst");
        const auto bytes = pattern_bytes(c.src_len, 9);
        write_file(src_path, bytes);
        write_file(dst_path, pattern_bytes(c.dst_len, 10));
        auto src = open_ok(src_path, OpenMode::kRead);
        auto dst = open_ok(dst_path, OpenMode::kReadWrite);
        ASSERT_TRUE(src && dst);
        ProgressLog log;
        ASSERT_EQ(dst->copy_from(*src, &ProgressLog::record, &log), 0);
        log.expect_complete(c.src_len);
        // In the "shrink" case the destination starts at 6 MiB and must end at 3 MiB + 7, so
        // overwriting the beginning is not enough: the tail has to go as well.
        EXPECT_EQ(dst->size(), static_cast<int64_t>(c.src_len));
        EXPECT_TRUE(read_all(*dst) == bytes);
        // The same two open files are used again, so a copy must start from offset 0 whatever an
        // earlier one did.
        EXPECT_EQ(dst->copy_from(*src, nullptr, nullptr), 0);  // progress is optional
    }
}

TEST_F(EnvPosixTest, CopyFromAnotherFileSystem) {
    // /dev/shm is usually a different file system from the temporary
    // directory, where the kernel may refuse to copy between the two.
    struct stat a {
    }, b{};
    // Equal device numbers mean that both paths are on one file system, where the copy would not
    // test the crossing.
    if (stat("/dev/shm", &a) != 0 || stat(dir_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    // This file lies outside the temporary directory, so the process id keeps test processes that
    // run at the same time from sharing it.
    const std::string src_path =
        "/dev/shm/orvalo-env-copy-" + std::to_string(static_cast<long>(getpid()));
    const auto bytes = pattern_bytes((2u << 20) + 99, 11);
    write_file(src_path, bytes);
    auto src = open_ok(src_path, OpenMode::kRead);
    auto dst = open_ok(dir_.file("cross"), OpenMode::kCreateReadWrite);
    ASSERT_TRUE(src && dst);
    ProgressLog log;
    // EXPECT and not ASSERT, so that a failed copy still gets to the removal of the source at the
    // end.
    EXPECT_EQ(dst->copy_from(*src, &ProgressLog::record, &log), 0);
    log.expect_complete(bytes.size());
    EXPECT_TRUE(read_all(*dst) == bytes);
    env_->remove(src_path);
}

TEST_F(EnvPosixTest, CopyFromFailuresAreReturned) {
    const std::string src_path = dir_.file("csrc");
    write_file(src_path, pattern_bytes(1 << 16, 12));
    auto src = open_ok(src_path, OpenMode::kRead);
    // Both Files are open on the same path, so a copy that changed its destination would damage
    // the source; the size check at the end would show a cut.
    auto ro = open_ok(src_path, OpenMode::kRead);
    ASSERT_TRUE(src && ro);
    // A destination open for reading only cannot take the copy.
    int rc = ro->copy_from(*src, nullptr, nullptr);
    EXPECT_LT(rc, 0);
    // Which code comes back depends on the call that fails first: on a read-only descriptor a
    // write gives -EBADF and ftruncate gives -EINVAL.
    EXPECT_TRUE(rc == -EBADF || rc == -EINVAL) << error_text(rc);
    EXPECT_EQ(src->size(), 1 << 16);
}

TEST_F(EnvPosixTest, ModificationTimesInNanoseconds) {
    const std::string path = dir_.file("m");
    auto f = open_ok(path, OpenMode::kCreateReadWrite);
    ASSERT_TRUE(f);
    // The system keeps seconds plus 0 to 999,999,999 nanoseconds, so negative times must round
    // down: -1,500,000,001 is -2 s and 499,999,999 ns. Plain division would give -1 s and a
    // negative remainder, which is not valid.
    const int64_t times[] = {1'600'000'000'123'456'789, 1'700'000'000'000'000'001,
                             -1'500'000'001};  // before the epoch too
    for (int64_t t : times) {
        SCOPED_TRACE(t);
        int64_t by_file = 0, by_path = 0;
        ASSERT_EQ(f->set_mtime_ns(t), 0);
        ASSERT_EQ(f->mtime_ns(&by_file), 0);
        ASSERT_EQ(env_->mtime_ns(path, &by_path), 0);
        EXPECT_EQ(by_file, t);
        EXPECT_EQ(by_path, t);
        // Set by path and read through the open File, the reverse of the check above. A step of
        // one nanosecond also shows that no digits are lost on the way.
        ASSERT_EQ(env_->set_mtime_ns(path, t + 1), 0);
        ASSERT_EQ(f->mtime_ns(&by_file), 0);
        EXPECT_EQ(by_file, t + 1);
    }
    // Setting the modification time leaves the access time alone.
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(f->set_mtime_ns(42), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);
}

TEST_F(EnvPosixTest, FreeSpaceOfAPathOrItsDirectory) {
    DiskSpace of_dir, of_new_file;
    ASSERT_EQ(env_->free_space(dir_.path(), &of_dir), 0);
    EXPECT_GT(of_dir.free_bytes, 0);
    // A file not yet created counts on the volume of its directory.
    ASSERT_EQ(env_->free_space(dir_.file("not-yet"), &of_new_file), 0);
    EXPECT_GT(of_new_file.free_bytes, 0);
    // Other processes may use the disk between the two calls, so the figures may differ by up to
    // 64 MiB.
    EXPECT_NEAR(of_new_file.free_bytes, of_dir.free_bytes, 64.0 * (1 << 20));
    DiskSpace none;
    // Only the last part of the path may be missing; when its directory does not exist either,
    // there is no volume to ask about.
    EXPECT_EQ(env_->free_space(dir_.file("nodir/file"), &none), -ENOENT);
}

TEST_F(EnvPosixTest, LockArgumentsAreChecked) {
    auto f = open_ok(dir_.file("l"), OpenMode::kCreateReadWrite);
    ASSERT_TRUE(f);
    // A length of zero is a caller's mistake and ends in a fatal error, not a returned code. To
    // the system's record locks a zero length means "up to the end of the file, however far it
    // grows", so it must not get through.
    EXPECT_FATAL(f->lock(0, 0, LockMode::kShared), "length > 0");
    EXPECT_FATAL(f->unlock(5, 0), "length > 0");
}

TEST_F(EnvPosixTest, TwoFilesOnOnePathConflictLikeTwoProcesses) {
    const std::string path = dir_.file("ofd");
    auto a = open_ok(path, OpenMode::kCreateReadWrite);
    auto b = open_ok(path, OpenMode::kReadWrite);
    ASSERT_TRUE(a && b);
    // The arguments are offset and length, so a holds bytes 10 to 14. That is why b is refused at
    // 14 and gets 15. The conflict within one process needs locks owned by each open file; classic
    // POSIX locks belong to the process and would not clash.
    ASSERT_EQ(a->lock(10, 5, LockMode::kExclusive), 0);
    EXPECT_EQ(b->lock(14, 1, LockMode::kShared), -EAGAIN);
    EXPECT_EQ(b->lock(15, 1, LockMode::kExclusive), 0);
    // Downgrading a's range lets b share it but not take it.
    ASSERT_EQ(a->lock(10, 5, LockMode::kShared), 0);
    EXPECT_EQ(b->lock(10, 5, LockMode::kShared), 0);
    // b already shares this byte, but a does too, so b cannot turn its share into an exclusive
    // lock until a lets go.
    EXPECT_EQ(b->lock(10, 1, LockMode::kExclusive), -EAGAIN);
    // Closing a File drops its locks.
    a.reset();
    EXPECT_EQ(b->lock(10, 1, LockMode::kExclusive), 0);
    // The range may be wider than what is held: bytes that b never locked are no error.
    EXPECT_EQ(b->unlock(0, 100), 0);
}

TEST(DirOf, FollowsTheDirnameRules) {
    struct Case {
        const char* path;
        const char* dir;
    };
    // Trailing slashes go first, then the last name, then the slashes before it. So "a/b/" becomes
    // "a/b" and gives "a", while "a/" becomes "a", which has no directory part and gives ".".
    const Case cases[] = {{"a/b/c", "a/b"}, {"/x", "/"},      {"x", "."},    {"", "."},
                          {"/", "/"},       {"a/", "."},      {"a//b", "a"}, {"//a", "/"},
                          {"a/b/", "a"},    {"/a/b//", "/a"}, {"./f", "."},  {"../d/f", "../d"}};
    for (const Case& c : cases) EXPECT_EQ(dir_of(c.path), c.dir) << "path \"" << c.path << "\"";
}

TEST(ErrorText, NamesTheSystemErrorAndItsNumber) {
    // The error is accepted with either sign: negative as Env returns it, or positive as errno
    // holds it. The wording is taken from strerror, but the numbers 2 and 28 are written out.
    EXPECT_EQ(error_text(-ENOENT), std::string(std::strerror(ENOENT)) + " (errno 2)");
    EXPECT_EQ(error_text(ENOSPC), std::string(std::strerror(ENOSPC)) + " (errno 28)");
    EXPECT_EQ(error_text(0), "no error");
}

// ---- The portable defaults of File, seen through a file in memory ---------

// A File in memory that implements only what File requires, so that the
// default pwritev and copy_from run. It may cut reads short to act as a
// source that shrinks during a copy.
class MemFile final : public File {
public:
    std::vector<std::byte> data;
    // Changes only what size() claims; pread still stops at the end of data. A larger value
    // therefore acts as a source that has shrunk since it was measured.
    int64_t reported_size = -1;  // size() answers this when >= 0
    // Holds the negative code itself, such as -EIO, and takes precedence over reported_size.
    int size_error = 0;          // size() fails with this when set
    int fail_writes_after = -1;  // the write after this many fails with -ENOSPC
    int writes = 0;

    const std::string& path() const override { return path_; }
    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        // Must come before the subtraction below, which is unsigned and would wrap round to a huge
        // count for an offset past the end.
        if (offset >= data.size()) return 0;
        size_t k = std::min<size_t>(n, data.size() - offset);
        std::memcpy(buf, data.data() + offset, k);
        return static_cast<int64_t>(k);
    }
    int64_t pwrite(uint64_t offset, const void* buf, size_t n) override {
        // With a limit of 1 the first write succeeds and the second fails; the default of -1 turns
        // the limit off. Failed writes are not counted, so once reached, the limit keeps refusing.
        if (fail_writes_after >= 0 && writes >= fail_writes_after) return -ENOSPC;
        ++writes;
        // Growing fills any gap before offset with zeros, as a hole in a real file reads.
        if (data.size() < offset + n) data.resize(offset + n);
        std::memcpy(data.data() + offset, buf, n);
        return static_cast<int64_t>(n);
    }
    int64_t size() override {
        if (size_error != 0) return size_error;
        return reported_size >= 0 ? reported_size : static_cast<int64_t>(data.size());
    }
    int truncate(uint64_t length) override {
        data.resize(length);
        return 0;
    }
    int sync() override { return 0; }
    int lock(uint64_t, uint64_t, LockMode) override { return 0; }
    int unlock(uint64_t, uint64_t) override { return 0; }
    int mtime_ns(int64_t* out) override {
        *out = 0;
        return 0;
    }
    int set_mtime_ns(int64_t) override { return 0; }

private:
    std::string path_ = "mem";
};

TEST(FileDefaults, GatheredWriteIsTheSeriesOfWrites) {
    MemFile f;
    const auto pieces = many_pieces(13);
    std::vector<std::span<const std::byte>> spans(pieces.begin(), pieces.end());
    const auto expected = gathered(pieces);
    ASSERT_EQ(f.pwritev(3, spans), static_cast<int64_t>(expected.size()));
    // Writing started at offset 3, so the three bytes before it count in the size as well.
    ASSERT_EQ(f.data.size(), expected.size() + 3);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.data.begin() + 3));

    MemFile full;
    full.fail_writes_after = 10;
    // When a write fails part of the way, the error is returned and not the number of bytes
    // already written.
    EXPECT_EQ(full.pwritev(0, spans), -ENOSPC);
}

TEST(FileDefaults, CopyFromAnyFile) {
    // A MiB-sized source across several chunks, into a longer destination,
    // and a Posix destination fed from a source of another kind.
    MemFile src, dst;
    src.data = pattern_bytes((3u << 20) + 17, 14);
    // The destination starts 2 MiB too long, so the default copy has to shorten it as well as
    // overwrite it.
    dst.data = pattern_bytes(5u << 20, 15);
    ProgressLog log;
    ASSERT_EQ(dst.copy_from(src, &ProgressLog::record, &log), 0);
    log.expect_complete(src.data.size());
    EXPECT_TRUE(dst.data == src.data);

    TempDir dir;
    std::unique_ptr<File> disk;
    ASSERT_EQ(Env::system()->open(dir.file("d"), OpenMode::kCreateReadWrite, &disk), 0);
    // The source has no descriptor that the kernel could copy from, so the data must pass through
    // its pread.
    ASSERT_EQ(disk->copy_from(src, nullptr, nullptr), 0);
    EXPECT_TRUE(read_all(*disk) == src.data);
}

TEST(FileDefaults, CopyFromReportsFailuresAndShrinkingSources) {
    MemFile src;
    src.data = pattern_bytes((2u << 20) + 5, 16);

    MemFile full;
    // The copy fails in the middle, after one write has gone through. This needs a source that
    // takes at least two writes, so its size has to stay above the chunk size of the default copy.
    full.fail_writes_after = 1;
    EXPECT_EQ(full.copy_from(src, nullptr, nullptr), -ENOSPC);

    // The source claims more than it holds: the copy ends where it ends.
    MemFile shrinking;
    shrinking.data = src.data;
    // At the real end pread returns 0 although 1000 bytes are still promised. The copy must take
    // that as the end: it may not loop, fail, or pad the destination to the promised length.
    shrinking.reported_size = static_cast<int64_t>(src.data.size()) + 1000;
    MemFile dst;
    ASSERT_EQ(dst.copy_from(shrinking, nullptr, nullptr), 0);
    EXPECT_TRUE(dst.data == src.data);

    // A source whose length cannot be known changes nothing.
    MemFile broken;
    broken.size_error = -EIO;
    MemFile out;
    out.data = pattern_bytes(10, 17);
    const auto before = out.data;
    // The source's size has to be asked for before the destination is touched, or the ten bytes
    // would be lost to a copy that cannot start.
    EXPECT_EQ(out.copy_from(broken, nullptr, nullptr), -EIO);
    EXPECT_TRUE(out.data == before);
}

}  // namespace
}  // namespace orv::plat
