/*
 * Checks a simulated file system that numbers its disk changes, fails chosen ones, cuts the power
 * and then reboots into whatever a real disk might have kept. Small helpers wrap opening, writing
 * and reading, so that the tests compare plain strings and negative errno values. The crash tests
 * share one pattern: build durable state, make unsynced changes, take a snapshot, then restore and
 * reboot under many seeds and collect the outcomes in a set. Order matters throughout: fault and
 * cut indexes are computed from the current operation count just before they are set, and a
 * restore discards them along with open handles.
 */
#include "support/fault_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fatal.h"

namespace orv::test {
namespace {

using plat::File;
using plat::LockMode;
using plat::OpenMode;

// EXPECT is used because gtest's ASSERT macros need a void function, so after a failed open the
// caller still gets the pointer back, possibly null. The default mode counts as one mutating
// operation when the path is missing and as none when it exists, which matters wherever a test
// computes an operation index after calling this.
std::unique_ptr<File> open_file(FaultEnv& env, const std::string& path,
                                OpenMode mode = OpenMode::kCreateReadWrite) {
    std::unique_ptr<File> f;
    int rc = env.open(path, mode, &f);
    EXPECT_EQ(rc, 0) << path;
    return f;
}

// Returns the number of bytes written or a negative errno, so one comparison covers both the
// success and the failure cases.
int64_t put(File& f, uint64_t offset, const std::string& bytes) {
    return f.pwrite(offset, bytes.data(), bytes.size());
}

// Folds the result into one string: a short read shrinks it to the bytes received, and an error
// becomes text such as "<-5>" for -EIO. This keeps a failed read distinct from an empty one at the
// end of the file.
std::string get(File& f, uint64_t offset, size_t n) {
    std::string out(n, '\0');
    int64_t got = f.pread(offset, out.data(), n);
    if (got < 0) return "<" + std::to_string(got) + ">";
    out.resize(static_cast<size_t>(got));
    return out;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

// ---- files and names --------------------------------------------------------

TEST(FaultEnvFiles, OpenModesCreateOnlyWhenAskedAndNeverTruncate) {
    FaultEnv env;
    // This one file also makes "d" a directory, which the EISDIR and ENOTDIR rows below depend on.
    env.write_file("d/old", "contents");
    struct Case {
        const char* path;
        OpenMode mode;
        int rc;
        bool created;
        const char* after;  // contents afterwards, nullptr: no file
    } cases[] = {
        {"d/missing", OpenMode::kRead, -ENOENT, false, nullptr},
        {"d/missing", OpenMode::kReadWrite, -ENOENT, false, nullptr},
        {"d/new", OpenMode::kCreateReadWrite, 0, true, ""},
        {"d/old", OpenMode::kCreateReadWrite, 0, false, "contents"},
        {"d/old", OpenMode::kRead, 0, false, "contents"},
        {"d", OpenMode::kCreateReadWrite, -EISDIR, false, nullptr},
        {"d/old/x", OpenMode::kCreateReadWrite, -ENOTDIR, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<File> f;
        // Starts as the opposite of the expected value, so the check fails unless open() writes
        // the flag, on its error paths too.
        bool created = !c.created;
        EXPECT_EQ(env.open(c.path, c.mode, &f, &created), c.rc);
        EXPECT_EQ(created, c.created);
        EXPECT_EQ(f != nullptr, c.rc == 0);
        auto contents = env.read_file(c.path);
        // A directory and a path below a regular file both read as "no file", the same as a
        // missing name.
        EXPECT_EQ(contents.has_value(), c.after != nullptr);
        // The guard avoids dereferencing an empty optional or a null pointer when the check above
        // has already reported a mismatch.
        if (contents && c.after) {
            EXPECT_EQ(*contents, c.after);
        }
    }
}

TEST(FaultEnvFiles, ReadsAndWritesShareOneFileAcrossHandles) {
    FaultEnv env;
    auto a = open_file(env, "f");
    auto b = open_file(env, "f", OpenMode::kReadWrite);
    EXPECT_EQ(put(*a, 4, "xy"), 2);  // past the end: the gap reads as zeros
    // The explicit length is needed because the literal starts with NUL bytes and would otherwise
    // become an empty string. Writing 2 bytes at offset 4 makes 6 bytes: four zeros, then "xy".
    EXPECT_EQ(get(*b, 0, 16), std::string("\0\0\0\0xy", 6));
    EXPECT_EQ(get(*b, 5, 16), "y");  // short at the end
    EXPECT_EQ(get(*b, 6, 16), "");
    EXPECT_EQ(get(*b, 100, 16), "");
    EXPECT_EQ(b->size(), 6);
    EXPECT_EQ(put(*a, 6, ""), 0);  // a write of nothing does not extend
    EXPECT_EQ(b->size(), 6);

    const std::string p1 = "abc", p2 = "defg";
    // The spans only view p1 and p2, so both strings have to stay alive and unchanged until
    // pwritev returns.
    std::span<const std::byte> pieces[] = {std::as_bytes(std::span(p1)),
                                           std::as_bytes(std::span(p2))};
    uint64_t before = env.mutating_ops();
    EXPECT_EQ(b->pwritev(1, pieces), 7);
    EXPECT_EQ(env.mutating_ops(), before + 1);  // one gathered write, one operation
    // The gathered write covers bytes 1 to 7, growing the file from 6 to 8 bytes; byte 0 is still
    // the zero from the earlier gap.
    EXPECT_EQ(env.read_file("f"), std::string("\0abcdefg", 8));

    EXPECT_EQ(a->truncate(3), 0);
    EXPECT_EQ(get(*b, 0, 16), std::string("\0ab", 3));
    EXPECT_EQ(env.file_size("f"), 3);
    EXPECT_EQ(a->path(), "f");
}

TEST(FaultEnvFiles, RefusalsLeaveTheFileAlone) {
    FaultEnv env;
    env.write_file("f", "data");
    auto r = open_file(env, "f", OpenMode::kRead);
    auto w = open_file(env, "f", OpenMode::kReadWrite);
    // Taken after both opens, although opening an existing file adds nothing to the count.
    uint64_t before = env.mutating_ops();
    EXPECT_EQ(put(*r, 0, "x"), -EBADF);
    // On a read-only handle truncate answers EINVAL, while pwrite and copy_from answer EBADF. The
    // test pins this difference, so callers may tell the two apart.
    EXPECT_EQ(r->truncate(0), -EINVAL);
    EXPECT_EQ(r->copy_from(*w, nullptr, nullptr), -EBADF);
    // A wild offset is an error, not an allocation.
    EXPECT_EQ(put(*w, 1ULL << 62, "x"), -EFBIG);
    EXPECT_EQ(w->truncate(1ULL << 40), -EFBIG);
    // Refused calls take no operation number. If they did, every index planned with fail_op or
    // cut_power_after would shift whenever a caller made an invalid request.
    EXPECT_EQ(env.mutating_ops(), before);
    EXPECT_EQ(env.read_file("f"), "data");

    env.set_read_only("f", true);
    std::unique_ptr<File> f;
    EXPECT_EQ(env.open("f", OpenMode::kReadWrite, &f), -EACCES);
    // The create mode is refused as well, because the name exists and opening it would still ask
    // for write access.
    EXPECT_EQ(env.open("f", OpenMode::kCreateReadWrite, &f), -EACCES);
    EXPECT_EQ(env.open("f", OpenMode::kRead, &f), 0);
    EXPECT_TRUE(env.can_read("f"));
    EXPECT_FALSE(env.can_write("f"));
    env.set_read_only("f", false);
    EXPECT_TRUE(env.can_write("f"));
    EXPECT_FALSE(env.can_write("missing"));
    EXPECT_FALSE(env.can_read("missing"));
}

TEST(FaultEnvFiles, RemoveAndRenameWorkOnNames) {
    FaultEnv env;
    env.write_file("d/a", "A");
    env.write_file("d/b", "B");
    env.write_file("e/c", "C");
    EXPECT_EQ(env.list(), (std::vector<std::string>{"d/a", "d/b", "e/c"}));
    EXPECT_TRUE(env.exists("d"));  // directories are implicit
    EXPECT_TRUE(env.exists("d/"));
    EXPECT_FALSE(env.exists("x"));
    EXPECT_EQ(env.file_size("d"), -EISDIR);
    EXPECT_EQ(env.file_size("x"), -ENOENT);

    // Opened before the rename so that this handle is bound to the old file behind "d/b", not to
    // the name.
    auto b = open_file(env, "d/b", OpenMode::kRead);
    EXPECT_EQ(env.rename("d/a", "d/b"), 0);  // replaces the target
    EXPECT_EQ(env.list(), (std::vector<std::string>{"d/b", "e/c"}));
    EXPECT_EQ(env.read_file("d/b"), "A");
    EXPECT_EQ(get(*b, 0, 8), "B");  // the replaced file lives on for its handle

    auto c = open_file(env, "e/c", OpenMode::kReadWrite);
    EXPECT_EQ(env.remove("e/c"), 0);
    EXPECT_FALSE(env.exists("e/c"));
    // "e/c" was the last file below "e", and a directory exists just as long as some file has it
    // in its path.
    EXPECT_FALSE(env.exists("e"));
    EXPECT_EQ(put(*c, 1, "c"), 1);  // so does a removed one
    EXPECT_EQ(get(*c, 0, 8), "Cc");

    EXPECT_EQ(env.remove("e/c"), -ENOENT);
    EXPECT_EQ(env.rename("nothing", "d/z"), -ENOENT);
    // Renaming a name onto itself must succeed without the replace step deleting the file; the
    // read below confirms that "A" is still there.
    EXPECT_EQ(env.rename("d/b", "d/b"), 0);
    EXPECT_EQ(env.read_file("d/b"), "A");

    plat::DiskSpace space;
    EXPECT_EQ(env.free_space("d/b", &space), 0);
    EXPECT_GT(space.free_bytes, 1e9);
    env.set_free_space(12345);
    EXPECT_EQ(env.free_space("d", &space), 0);
    EXPECT_EQ(space.free_bytes, 12345);
}

TEST(FaultEnvFiles, CopyFromReplacesTheWholeContents) {
    FaultEnv env;
    std::string big;
    // The pattern repeats every 256 bytes, and the 3 MiB + 100 length leaves an uneven tail. The
    // largest i * 7 is about 22 million, well inside an int.
    for (int i = 0; i < (3 << 20) + 100; ++i) big.push_back(static_cast<char>(i * 7));
    env.write_file("src", big);
    // At 4 MiB the target is almost 1 MiB longer than the source, so a copy that merely overwrote
    // from the start would leave a tail of 'z'.
    env.write_file("dst", rep('z', (4 << 20)));  // longer than the source
    env.write_file("small", "tiny");
    auto src = open_file(env, "src", OpenMode::kRead);
    auto dst = open_file(env, "dst", OpenMode::kReadWrite);
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // The vector travels through ctx rather than a capture, so the lambda stays convertible to a
    // plain function pointer.
    auto progress = [](void* ctx, uint64_t done, uint64_t total) {
        static_cast<decltype(calls)*>(ctx)->push_back({done, total});
    };
    uint64_t before = env.mutating_ops();
    ASSERT_EQ(dst->copy_from(*src, progress, &calls), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(env.read_file("dst") == big);
    ASSERT_FALSE(calls.empty());
    // The last progress report has to reach the total: 3145828 of 3145828 bytes.
    EXPECT_EQ(calls.back(), std::make_pair(uint64_t(big.size()), uint64_t(big.size())));
    // A truncation and several chunk writes: a cut can fall inside a copy.
    EXPECT_GT(env.mutating_ops() - before, 2u);

    auto small = open_file(env, "small", OpenMode::kRead);
    // A null callback is allowed, and the target shrinks from over 3 MiB to 4 bytes.
    ASSERT_EQ(dst->copy_from(*small, nullptr, nullptr), 0);
    EXPECT_EQ(env.read_file("dst"), "tiny");
}

// ---- clock ---------------------------------------------------------------------

TEST(FaultEnvClock, WritesStampTheClockAtItsGranularity) {
    FaultEnv env;
    env.set_clock_granularity_ns(1'000'000'000);
    // Start just after a tick so that the writes below share one second.
    env.advance_clock_ns(1'000'000'000 - env.now_ns() % 1'000'000'000);
    auto f = open_file(env, "f");
    int64_t t1 = 0, t2 = 0, t3 = 0;
    put(*f, 0, "a");
    ASSERT_EQ(f->mtime_ns(&t1), 0);
    put(*f, 0, "b");  // a few operations later: the same tick
    ASSERT_EQ(env.mtime_ns("f", &t2), 0);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(t1 % 1'000'000'000, 0);
    // The sleep crosses exactly one tick. The few milliseconds that the calls themselves add are
    // rounded away, which is why t3 can be compared exactly with t1 plus one second.
    env.sleep_ms(1000);
    put(*f, 0, "c");
    ASSERT_EQ(f->mtime_ns(&t3), 0);
    EXPECT_EQ(t3, t1 + 1'000'000'000);

    // An explicit time is kept to the nanosecond.
    ASSERT_EQ(f->set_mtime_ns(t3 + 1), 0);
    ASSERT_EQ(env.mtime_ns("f", &t1), 0);
    EXPECT_EQ(t1, t3 + 1);
    ASSERT_EQ(env.set_mtime_ns("f", t3 + 2), 0);
    ASSERT_EQ(f->mtime_ns(&t1), 0);
    EXPECT_EQ(t1, t3 + 2);
    EXPECT_EQ(env.set_mtime_ns("missing", 5), -ENOENT);
}

TEST(FaultEnvClock, EveryCallMovesTheClockByTheStep) {
    FaultEnv env;
    int64_t t0 = env.now_ns();
    // The result does not matter here; a query is enough to move the clock. Reading now_ns()
    // itself does not move it, or the comparisons below would be off by a step.
    env.exists("x");
    EXPECT_EQ(env.now_ns(), t0 + 1'000'000);
    env.set_clock_step_ns(7);
    env.exists("x");
    EXPECT_EQ(env.now_ns(), t0 + 1'000'007);
    // A sleep adds its duration without a step on top: 1'000'007 + 3'000'000 = 4'000'007.
    env.sleep_ms(3);
    EXPECT_EQ(env.now_ns(), t0 + 4'000'007);
}

// ---- operation counting and fault injection ----------------------------------

TEST(FaultEnvFaults, OnlyCallsThatChangeTheDiskAreCounted) {
    struct Case {
        const char* what;
        std::function<void(FaultEnv&, File&)> call;
        // How far the call is expected to move mutating_ops(). Reads, queries, locks and refused
        // calls belong at 0, because planned fault indexes must depend on disk changes alone.
        uint64_t counted;
    };
    const Case cases[] = {
        {"pwrite", [](FaultEnv&, File& f) { put(f, 0, "x"); }, 1},
        {"truncate", [](FaultEnv&, File& f) { f.truncate(1); }, 1},
        {"sync", [](FaultEnv&, File& f) { f.sync(); }, 1},
        {"file set_mtime", [](FaultEnv&, File& f) { f.set_mtime_ns(1); }, 1},
        {"path set_mtime", [](FaultEnv& e, File&) { e.set_mtime_ns("d/f", 1); }, 1},
        {"sync_dir", [](FaultEnv& e, File&) { e.sync_dir("d"); }, 1},
        {"create", [](FaultEnv& e, File&) { open_file(e, "d/new"); }, 1},
        {"rename", [](FaultEnv& e, File&) { e.rename("d/f", "d/g"); }, 1},
        {"remove", [](FaultEnv& e, File&) { e.remove("d/f"); }, 1},
        {"open existing", [](FaultEnv& e, File&) { open_file(e, "d/f"); }, 0},
        {"pread", [](FaultEnv&, File& f) { get(f, 0, 4); }, 0},
        {"size and mtime",
         [](FaultEnv& e, File& f) {
             int64_t t;
             f.size();
             f.mtime_ns(&t);
             e.mtime_ns("d/f", &t);
             e.file_size("d/f");
         },
         0},
        {"lock",
         [](FaultEnv&, File& f) {
             f.lock(0, 1, LockMode::kExclusive);
             f.unlock(0, 1);
         },
         0},
        {"queries",
         [](FaultEnv& e, File&) {
             e.exists("d/f");
             e.can_write("d/f");
             e.sleep_ms(5);
         },
         0},
        {"refused remove", [](FaultEnv& e, File&) { e.remove("d/none"); }, 0},
        {"refused open",
         [](FaultEnv& e, File&) {
             std::unique_ptr<File> f;
             e.open("d/none", OpenMode::kRead, &f);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh environment for each case, since some calls rename or remove the file that the
        // others need.
        FaultEnv env;
        env.write_file("d/f", "abc");
        // The file already exists, so this open adds no operation of its own before the count is
        // read.
        auto f = open_file(env, "d/f");
        uint64_t before = env.mutating_ops();
        c.call(env, *f);
        EXPECT_EQ(env.mutating_ops(), before + c.counted);
        // The trace holds one entry per counted operation, so the two must agree however many the
        // setup made.
        EXPECT_EQ(env.trace().size(), env.mutating_ops());
    }
}

TEST(FaultEnvFaults, TheNthOperationFailsWithoutEffect) {
    FaultEnv env;
    auto f = open_file(env, "d/f");  // operation 1: the creation
    const uint64_t base = env.mutating_ops();
    // The creation was operation 1, so this picks operation 3, which is the second write below.
    env.fail_op(base + 2, ENOSPC);
    EXPECT_EQ(put(*f, 0, "aaaa"), 4);
    // The failed write uses up its number but leaves the bytes alone, so the next write completes
    // "aaaa" to "aacc".
    EXPECT_EQ(put(*f, 0, "bb"), -ENOSPC);
    EXPECT_EQ(put(*f, 2, "cc"), 2);
    EXPECT_EQ(env.read_file("d/f"), "aacc");

    // Four operations have run, so this fails numbers 5 and 6: the truncate and the sync. The
    // second truncate is number 7 and goes through, cutting the file to "a".
    env.fail_op(env.mutating_ops() + 1, EIO, 2);
    EXPECT_EQ(f->truncate(0), -EIO);
    EXPECT_EQ(f->sync(), -EIO);
    EXPECT_EQ(f->truncate(1), 0);
    EXPECT_EQ(env.read_file("d/f"), "a");

    const auto& trace = env.trace();
    // One creation, three writes, two truncates and a sync. Failed operations are traced too, with
    // their error as the result.
    ASSERT_EQ(trace.size(), 7u);
    EXPECT_EQ(trace[2].index, base + 2);
    EXPECT_EQ(trace[2].kind, OpKind::kWrite);
    EXPECT_EQ(trace[2].path, "d/f");
    EXPECT_EQ(trace[2].offset, 0u);
    EXPECT_EQ(trace[2].length, 2u);
    EXPECT_EQ(trace[2].result, -ENOSPC);
    EXPECT_EQ(trace[5].kind, OpKind::kSync);
    EXPECT_EQ(trace[6].result, 0);
    // Asks for the last 5 of 7 entries, so the text starts at #3 and #2 must be absent. The -28 is
    // ENOSPC as Linux numbers it.
    std::string text = env.trace_text(5);
    EXPECT_NE(text.find("#3 write d/f @0 +2 = -28"), std::string::npos) << text;
    EXPECT_EQ(text.find("#2 "), std::string::npos) << text;
}

TEST(FaultEnvFaults, EveryKindOfOperationCanFail) {
    // Each mutating call fails with its injected error and leaves the state
    // as it was: the names, the contents, and what a reboot would keep.
    struct Case {
        const char* what;
        std::function<int(FaultEnv&, File&)> call;
    };
    const Case cases[] = {
        {"create",
         [](FaultEnv& e, File&) {
             std::unique_ptr<File> f;
             // Set to true so that the failing open has to clear it.
             bool created = true;
             int rc = e.open("d/new", OpenMode::kCreateReadWrite, &f, &created);
             EXPECT_EQ(f, nullptr);
             EXPECT_FALSE(created);
             return rc;
         }},
        {"rename", [](FaultEnv& e, File&) { return e.rename("d/f", "d/g"); }},
        {"remove", [](FaultEnv& e, File&) { return e.remove("d/f"); }},
        {"sync_dir", [](FaultEnv& e, File&) { return e.sync_dir("d"); }},
        {"path set_mtime", [](FaultEnv& e, File&) { return e.set_mtime_ns("d/f", 5); }},
        {"file set_mtime", [](FaultEnv&, File& f) { return f.set_mtime_ns(5); }},
        {"sync", [](FaultEnv&, File& f) { return f.sync(); }},
        {"truncate", [](FaultEnv&, File& f) { return f.truncate(0); }},
        {"pwrite", [](FaultEnv&, File& f) { return static_cast<int>(put(f, 0, "zz")); }},
        {"copy_from",
         [](FaultEnv& e, File& f) {
             // Opening the source for reading is not counted, so the planned failure hits the
             // first counted step of the copy itself, before the target has changed.
             auto src = open_file(e, "d/src", OpenMode::kRead);
             return f.copy_from(*src, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultEnv env;
        env.write_file("d/f", "durable");
        env.write_file("d/src", "source");
        auto f = open_file(env, "d/f");
        // Both strings are 7 bytes long, so what the file holds shows plainly whether the unsynced
        // write was kept or dropped.
        put(*f, 0, "pending");  // unsynced: a failed sync must not make it durable
        int64_t mtime_before = 0;
        env.mtime_ns("d/f", &mtime_before);
        auto before = env.list();
        // Planned after the setup and just before the call, so that it hits the first operation
        // the call makes.
        env.fail_op(env.mutating_ops() + 1, EIO);
        EXPECT_EQ(c.call(env, *f), -EIO);
        int64_t mtime_after = 0;
        env.mtime_ns("d/f", &mtime_after);
        EXPECT_EQ(mtime_after, mtime_before);
        EXPECT_EQ(env.list(), before);
        EXPECT_EQ(env.read_file("d/f"), "pending");
        // Dropping the unsynced data exposes what is really durable. Had the failed sync flushed
        // anything, "pending" would appear here instead of "durable".
        env.reboot(CrashMode::kNone);
        EXPECT_EQ(env.list(), (std::vector<std::string>{"d/f", "d/src"}));
        EXPECT_EQ(env.read_file("d/f"), "durable");
    }
}

TEST(FaultEnvFaults, RulesFilterByPathAndKind) {
    FaultEnv env;
    auto a = open_file(env, "d/a.dat");
    auto b = open_file(env, "d/b.idx");
    // With a path filter the index is the earliest point at which the rule may fire, not an exact
    // number. The two writes to d/a.dat pass by without using up its single failure.
    env.fail_op(env.mutating_ops() + 1, EIO, 1, "b.idx");
    EXPECT_EQ(put(*a, 0, "1"), 1);
    EXPECT_EQ(put(*a, 0, "2"), 1);
    EXPECT_EQ(put(*b, 0, "3"), -EIO);  // the first operation on b.idx
    EXPECT_EQ(put(*b, 0, "4"), 1);
    // A rename matches by either name.
    env.fail_op(env.mutating_ops() + 1, EXDEV, 1, "c.idx");
    EXPECT_EQ(env.rename("d/a.dat", "d/c.idx"), -EXDEV);
    EXPECT_TRUE(env.exists("d/a.dat"));

    // Limited to syncs, the rule lets the writes between them through, and those writes do not use
    // up its two failures. The first two syncs fail, across different files, and the third
    // succeeds.
    env.add_fault(FaultRule{env.mutating_ops() + 1, ENOSPC, 2, "", OpKind::kSync});
    EXPECT_EQ(put(*a, 0, "5"), 1);
    EXPECT_EQ(a->sync(), -ENOSPC);
    EXPECT_EQ(put(*b, 0, "6"), 1);
    EXPECT_EQ(b->sync(), -ENOSPC);
    EXPECT_EQ(b->sync(), 0);

    // Five failures are planned so that the write below can succeed only if clear_faults() really
    // drops the rule.
    env.fail_op(env.mutating_ops() + 1, EIO, 5);
    env.clear_faults();
    EXPECT_EQ(put(*a, 0, "7"), 1);
}

TEST(FaultEnvFaults, AnIndexAlreadyPassedIsAFatalError) {
    FaultEnv env;
    auto f = open_file(env, "f");
    // The creation was operation 1, so index 1 can no longer be reached. Stopping here keeps a
    // test from silently running without the fault it planned.
    EXPECT_FATAL(env.fail_op(1, EIO), "rule.first > core_->st.ops");
    EXPECT_FATAL(env.cut_power_after(1), "n > core_->st.ops");
    // Index 2 is still ahead, so the zero error code alone trips this check. An injected error has
    // to be a positive errno; calls return it negated.
    EXPECT_FATAL(env.fail_op(2, 0), "rule.error > 0");
}

// ---- the crash model -------------------------------------------------------------

// d/f holds 2048 durable bytes 'a'; two unsynced writes follow: 1024 'b' at 0,
// then 1024 'c' at 1024.
struct TwoWrites {
    FaultEnv env;
    FaultEnv::Snapshot start;
    TwoWrites() {
        env.write_file("d/f", rep('a', 2048));
        auto f = open_file(env, "d/f");
        put(*f, 0, rep('b', 1024));
        put(*f, 1024, rep('c', 1024));
        // Taken while both writes are still unsynced, so every reboot made from this point decides
        // their fate afresh.
        start = env.snapshot();
    }
    // Restores first, so the result depends on the mode and seed alone and not on earlier calls. A
    // missing file becomes the text "<missing>", which a set of outcomes can show beside real
    // contents.
    std::string after(CrashMode mode, uint64_t seed = 0) {
        env.restore(start);
        env.reboot(mode, seed);
        return env.read_file("d/f").value_or("<missing>");
    }
};

TEST(FaultEnvCrash, UnsyncedWritesAreLostOrKeptByMode) {
    TwoWrites t;
    const std::string a = rep('a', 1024), b = rep('b', 1024), c = rep('c', 1024);
    EXPECT_TRUE(t.after(CrashMode::kNone) == a + a);
    EXPECT_TRUE(t.after(CrashMode::kAll) == b + c);

    std::set<std::string> subsets;
    // Two pending writes have four subsets, and 64 seeds are expected to hit all of them. Each
    // seed is run twice to check that it reproduces the same disk.
    for (uint64_t seed = 0; seed < 64; ++seed) {
        std::string got = t.after(CrashMode::kRandomSubset, seed);
        EXPECT_TRUE(got == t.after(CrashMode::kRandomSubset, seed)) << "seed " << seed;
        subsets.insert(got);
    }
    EXPECT_EQ(subsets, (std::set<std::string>{a + a, b + a, a + c, b + c}));

    // The last write tears at a 512-byte boundary; the one before survives.
    std::set<std::string> torn;
    // The 1024-byte write of 'c' spans two 512-byte blocks, and a tear leaves either none or one
    // of them; the whole write is not among the outcomes. The write of 'b' before it stays intact.
    for (uint64_t seed = 0; seed < 64; ++seed) torn.insert(t.after(CrashMode::kTornLast, seed));
    EXPECT_EQ(torn, (std::set<std::string>{b + a, b + rep('c', 512) + rep('a', 512)}));
}

TEST(FaultEnvCrash, RandomSubsetReplaysTheSurvivorsInOrder) {
    // Durable "", then write "aaaa" at 0, truncate to 2, write "bb" at 3.
    // Every outcome is some subset of the three applied in their order.
    FaultEnv env;
    auto f = open_file(env, "f");
    // This sync and the sync_dir after it make the empty file and its name durable. Without the
    // latter a reboot would lose the name, and the set would collect "<missing>".
    f->sync();
    env.sync_dir(".");
    put(*f, 0, "aaaa");
    f->truncate(2);
    put(*f, 3, "bb");
    const std::string z(1, '\0');
    // Three changes have eight subsets but seven results: the last write alone and the truncate
    // plus the last write both give three zeros and "bb". The write of "aaaa" with the last write
    // but no truncate gives "aaabb".
    const std::set<std::string> expected = {
        "", "aaaa", z + z, z + z + z + "bb", "aa", "aaabb", "aa" + z + "bb",
    };
    auto start = env.snapshot();
    EXPECT_EQ(env.pending_changes(), 3u);
    std::set<std::string> seen;
    for (uint64_t seed = 0; seed < 200; ++seed) {
        env.restore(start);
        env.reboot(CrashMode::kRandomSubset, seed);
        seen.insert(env.read_file("f").value_or("<missing>"));
        // A reboot settles the pending changes: each one is by now either part of the durable
        // contents or gone.
        EXPECT_EQ(env.pending_changes(), 0u);
    }
    EXPECT_EQ(seen, expected);
}

TEST(FaultEnvCrash, TornWritesKeepWholeBlocksOfTheWriteOnly) {
    FaultEnv env;
    env.write_file("d/f", rep('a', 8000));
    env.write_file("d/g", "");
    auto f = open_file(env, "d/f");
    auto g = open_file(env, "d/g");
    put(*f, 100, rep('b', 5000));  // not aligned in the file: blocks count from the write
    put(*g, 0, rep('x', 1000));    // not the last write of g: survives whole
    put(*g, 1000, rep('y', 300));  // shorter than a block: lost when it tears
    auto start = env.snapshot();
    std::set<size_t> kept;
    // Ten tear points are possible, so many seeds are needed for the set below to fill up.
    for (uint64_t seed = 0; seed < 300; ++seed) {
        env.restore(start);
        env.reboot(CrashMode::kTornLast, seed);
        std::string got = env.read_file("d/f").value();
        ASSERT_EQ(got.size(), 8000u);
        // The position of the first byte after the surviving part of the write. With one block
        // kept it is 100 + 512 = 612; the write ends at 5100, inside the file, so an 'a' is always
        // found.
        size_t k = got.find_first_not_of('b', 100);
        EXPECT_EQ(got.substr(0, 100), rep('a', 100));
        EXPECT_EQ(got.substr(k), rep('a', 8000 - k)) << "seed " << seed;
        EXPECT_EQ((k - 100) % 512, 0u) << "seed " << seed;
        kept.insert(k - 100);
        // The last write to d/g tears in the same reboot as the one to d/f, so tearing applies to
        // each file separately. Its 300 bytes hold no whole block and disappear entirely.
        EXPECT_EQ(env.read_file("d/g"), rep('x', 1000));
    }
    // 5000 bytes contain nine whole blocks, so the tear keeps between 0 and 9 of them, at most 9 *
    // 512 = 4608 bytes.
    EXPECT_EQ(kept, (std::set<size_t>{0, 512, 1024, 1536, 2048, 2560, 3072, 3584, 4096, 4608}));
}

TEST(FaultEnvCrash, SyncedContentsAndTimesSurvive) {
    FaultEnv env;
    // The name is already durable from write_file, so this test needs no sync_dir and looks at
    // contents and times alone.
    env.write_file("f", "old");
    auto f = open_file(env, "f");
    put(*f, 0, "synced data");
    ASSERT_EQ(f->sync(), 0);
    int64_t synced_time = 0;
    f->mtime_ns(&synced_time);
    // Moves the clock on so that the later changes get a different time from the synced one.
    env.sleep_ms(10);
    put(*f, 0, "LATER");
    f->truncate(3);
    // Set last, because the write and the truncate stamp the file with the clock and would
    // overwrite it.
    f->set_mtime_ns(42);
    auto start = env.snapshot();

    env.reboot(CrashMode::kNone);
    EXPECT_EQ(env.read_file("f"), "synced data");
    int64_t t = 0;
    ASSERT_EQ(env.mtime_ns("f", &t), 0);
    EXPECT_EQ(t, synced_time);

    env.restore(start);
    env.reboot(CrashMode::kAll);
    // Replays all three changes: "LATER" over "synced data" gives "LATERd data", and the truncate
    // to 3 leaves "LAT".
    EXPECT_EQ(env.read_file("f"), "LAT");
    ASSERT_EQ(env.mtime_ns("f", &t), 0);
    EXPECT_EQ(t, 42);
}

TEST(FaultEnvCrash, DirectoryEntriesNeedTheirDirectorySynced) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::function<void(FaultEnv&)> run;
        CrashMode mode;
        Files after;
    };
    // The handle closes on return, and closing does not sync: with sync false the bytes remain
    // pending. The name is pending in both cases until the caller syncs the directory.
    auto create = [](FaultEnv& e, const std::string& path, const std::string& bytes, bool sync) {
        auto f = open_file(e, path);
        put(*f, 0, bytes);
        if (sync) f->sync();
    };
    const Files start = {{"d/a", "A"}, {"d/b", "B"}};
    const Case cases[] = {
        {"a creation without sync_dir vanishes, even with its data synced",
         [&](FaultEnv& e) { create(e, "d/new", "N", true); }, CrashMode::kAll, start},
        {"a dir-synced creation stays; its unsynced data does not",
         [&](FaultEnv& e) {
             create(e, "d/new", "N", false);
             e.sync_dir("d");
         },
         CrashMode::kNone,
         {{"d/a", "A"}, {"d/b", "B"}, {"d/new", ""}}},
        {"a creation synced and dir-synced is whole",
         [&](FaultEnv& e) {
             create(e, "d/new", "N", true);
             // The trailing slash is deliberate; it must name the same directory as "d".
             e.sync_dir("d/");
         },
         CrashMode::kNone,
         {{"d/a", "A"}, {"d/b", "B"}, {"d/new", "N"}}},
        {"a rename without sync_dir is reverted, the replaced file comes back",
         [](FaultEnv& e) { e.rename("d/a", "d/b"); }, CrashMode::kAll, start},
        {"a dir-synced rename holds",
         [](FaultEnv& e) {
             e.rename("d/a", "d/b");
             e.sync_dir("d");
         },
         CrashMode::kAll,
         {{"d/b", "A"}}},
        {"a removal without sync_dir comes back with the durable contents",
         [](FaultEnv& e) {
             auto f = open_file(e, "d/a");
             // Left unsynced before the removal, so the file has to return with its durable "A"
             // and not with "Z".
             put(*f, 0, "Z");
             e.remove("d/a");
         },
         CrashMode::kNone, start},
        {"a dir-synced removal holds",
         [](FaultEnv& e) {
             e.remove("d/a");
             e.sync_dir("d");
         },
         CrashMode::kAll,
         {{"d/b", "B"}}},
        {"sync_dir of another directory makes nothing here durable",
         [&](FaultEnv& e) {
             create(e, "e/x", "X", true);
             e.rename("d/a", "e/a");
             // Makes the departure from "d" durable but not the arrival in "e", so the moved file
             // is lost under both names. The new e/x goes too, although its data was synced.
             e.sync_dir("d");
         },
         CrashMode::kAll,
         {{"d/b", "B"}}},
        {"a rename into a synced directory from an unsynced one keeps both names",
         [&](FaultEnv& e) {
             e.rename("d/a", "e/a");
             // The mirror image of the case above: the arrival is durable and the departure is
             // not, so the same file comes back under two names.
             e.sync_dir("e");
         },
         CrashMode::kAll,
         {{"d/a", "A"}, {"d/b", "B"}, {"e/a", "A"}}},
        {"a file re-created after a dir-synced removal is new",
         [&](FaultEnv& e) {
             e.remove("d/a");
             e.sync_dir("d");
             // The first removal is already durable, so this creates a separate file, which needs
             // its own sync and sync_dir to survive with its contents.
             create(e, "d/a", "second", true);
             e.sync_dir("d");
         },
         CrashMode::kNone,
         {{"d/a", "second"}, {"d/b", "B"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultEnv env;
        // These files start out durable, names included, so whatever changes after the reboot
        // comes from the steps of the case.
        for (const auto& [path, bytes] : start) env.write_file(path, bytes);
        c.run(env);
        env.reboot(c.mode);
        Files got;
        for (const auto& path : env.list()) got[path] = *env.read_file(path);
        EXPECT_EQ(got, c.after);
    }
}

// Every set of names a reboot can leave under each name mode, over many seeds.
TEST(FaultEnvCrash, NameModesKeepAPrefixOrAnySubsetOfTheUnsyncedChanges) {
    using Names = std::set<std::vector<std::string>>;
    // Collects the distinct name lists left over 64 seeds. The changes are run again after each
    // restore, because the snapshot is taken before them. Data is kept with kAll so that the name
    // mode alone makes the difference.
    auto outcomes = [](NameMode names, const std::function<void(FaultEnv&)>& run) {
        FaultEnv env;
        env.write_file("d/a", "A");
        env.write_file("d/b", "B");
        const auto start = env.snapshot();
        Names seen;
        for (uint64_t seed = 0; seed < 64; ++seed) {
            env.restore(start);
            run(env);
            env.reboot(CrashMode::kAll, seed, names);
            seen.insert(env.list());
        }
        return seen;
    };
    // Two renames in one directory, none synced.
    auto two_renames = [](FaultEnv& e) {
        e.rename("d/a", "d/x");
        e.rename("d/b", "d/y");
    };
    const std::vector<std::string> none = {"d/a", "d/b"}, first = {"d/b", "d/x"},
                                   second = {"d/a", "d/y"}, both = {"d/x", "d/y"};
    EXPECT_EQ(outcomes(NameMode::kSyncedOnly, two_renames), Names({none}));
    // A prefix of two renames has length 0, 1 or 2, so the second rename cannot survive without
    // the first. That outcome first appears under kAnySubset.
    EXPECT_EQ(outcomes(NameMode::kOrderedPrefix, two_renames), Names({none, first, both}));
    EXPECT_EQ(outcomes(NameMode::kAnySubset, two_renames), Names({none, first, second, both}));
    // What a sync_dir made durable stays in every mode.
    auto synced_between = [](FaultEnv& e) {
        e.rename("d/a", "d/x");
        e.sync_dir("d");
        e.rename("d/b", "d/y");
    };
    // The first rename was made durable before the second happened, so in no mode may d/a and d/b
    // both be back.
    for (NameMode m : {NameMode::kSyncedOnly, NameMode::kOrderedPrefix, NameMode::kAnySubset})
        EXPECT_EQ(outcomes(m, synced_between).count(none), 0u);
    // A rename into another directory: the half in the synced target is
    // durable, the source's half survives or not.
    auto across = [](FaultEnv& e) {
        e.rename("d/a", "e/a");
        e.sync_dir("e");
    };
    // The name e/a appears in both outcomes because its directory was synced; whether d/a is still
    // there depends on the seed.
    EXPECT_EQ(outcomes(NameMode::kAnySubset, across),
              Names({{"d/a", "d/b", "e/a"}, {"d/b", "e/a"}}));
    // A file created and removed again while still open may come back, with
    // its durable contents: none, as its write was never synced.
    std::unique_ptr<File> held;
    auto created_and_removed = [&](FaultEnv& e) {
        held = open_file(e, "d/n");
        put(*held, 0, "N");
        e.remove("d/n");
    };
    // Creation and removal are two separate name changes. If the creation survives without the
    // removal, d/n is back; the other three subsets all end without it.
    EXPECT_EQ(outcomes(NameMode::kAnySubset, created_and_removed),
              Names({none, {"d/a", "d/b", "d/n"}}));
    for (uint64_t seed = 0; seed < 8; ++seed) {
        FaultEnv env;
        created_and_removed(env);
        // Drops unsynced data, while the name may or may not return. Either a missing file or an
        // empty one passes the check below; the unsynced "N" would fail it.
        env.reboot(CrashMode::kNone, seed, NameMode::kAnySubset);
        EXPECT_EQ(env.read_file("d/n").value_or(""), "");
    }
}

// A save that replaces a file atomically through a temporary name. Returns
// false at the first failed call, as a caller that stops on error would.
bool save(FaultEnv& env, const std::string& bytes, bool sync_before_rename) {
    std::unique_ptr<File> f;
    if (env.open("d/f.tmp", OpenMode::kCreateReadWrite, &f) != 0) return false;
    // Opening does not truncate, so a longer temporary file left by an interrupted save would
    // otherwise keep its tail.
    if (f->truncate(0) != 0) return false;
    // A short write counts as a failure too, so an incomplete file is not renamed into place.
    if (put(*f, 0, bytes) != static_cast<int64_t>(bytes.size())) return false;
    // The data has to be durable before the rename, or the final name could survive a crash
    // pointing at contents that did not.
    if (sync_before_rename && f->sync() != 0) return false;
    if (env.rename("d/f.tmp", "d/f") != 0) return false;
    // The rename is not durable until this succeeds, so reporting success any earlier would
    // promise too much.
    return env.sync_dir("d") == 0;
}

// Cuts the power after every operation of a save, under every crash mode,
// and collects what d/f can hold afterwards.
std::set<std::string> outcomes_of_save(bool sync_before_rename) {
    FaultEnv env;
    env.write_file("d/f", rep('o', 1500));
    const auto start = env.snapshot();
    const uint64_t base = env.mutating_ops();
    // A run without a cut, made just to learn how many operations a save takes, so the loop
    // follows if save() gains or loses a step.
    EXPECT_TRUE(save(env, rep('n', 1500), sync_before_rename));
    const uint64_t ops = env.mutating_ops() - base;
    std::set<std::string> seen;
    for (uint64_t n = 1; n <= ops; ++n) {
        for (CrashMode mode :
             {CrashMode::kNone, CrashMode::kAll, CrashMode::kRandomSubset, CrashMode::kTornLast}) {
            for (uint64_t seed = 0; seed < 8; ++seed) {
                // Restoring resets the operation count to base, which keeps base + n correct in
                // each round. It must come before the cut is planned, because a restore discards
                // planned cuts.
                env.restore(start);
                env.cut_power_after(base + n);
                // Only a cut after the last step lets the save report success.
                EXPECT_EQ(save(env, rep('n', 1500), sync_before_rename), n == ops);
                env.reboot(mode, seed);
                seen.insert(env.read_file("d/f").value_or("<missing>"));
            }
        }
    }
    return seen;
}

TEST(FaultEnvCrash, PowerCutsAtEveryStepTellAGoodSaveFromABadOne) {
    // With the sync in place, each cut point, mode and seed leaves either the whole old file or
    // the whole new one, and the name is never missing.
    EXPECT_EQ(outcomes_of_save(true), (std::set<std::string>{rep('o', 1500), rep('n', 1500)}));
    // Without the sync the new name can survive with its data lost or torn.
    auto bad = outcomes_of_save(false);
    // The renamed file is in place but its write was lost entirely, leaving it empty.
    EXPECT_EQ(bad.count(""), 1u);
    // A torn write of 1500 bytes holds two whole blocks, so up to 2 * 512 = 1024 bytes can remain
    // under the final name.
    EXPECT_EQ(bad.count(rep('n', 1024)), 1u);
}

// ---- power cuts --------------------------------------------------------------------

TEST(FaultEnvPower, AfterTheCutEveryCallFailsAndChangesNothing) {
    FaultEnv env;
    env.write_file("d/f", "0123456789");
    auto f = open_file(env, "d/f");
    const uint64_t base = env.mutating_ops();
    // The count includes the operation named, so the second write below still succeeds and the
    // power goes off right after it.
    env.cut_power_after(base + 2);
    EXPECT_EQ(put(*f, 0, "a"), 1);
    EXPECT_TRUE(env.powered());
    EXPECT_EQ(put(*f, 1, "b"), 1);  // the nth operation completes
    EXPECT_FALSE(env.powered());
    EXPECT_EQ(env.power_cut_at(), base + 2);

    int64_t t = 0;
    plat::DiskSpace space;
    std::unique_ptr<File> g;
    EXPECT_EQ(put(*f, 2, "c"), -EIO);
    EXPECT_EQ(get(*f, 0, 4), "<-5>");
    EXPECT_EQ(f->size(), -EIO);
    EXPECT_EQ(f->truncate(0), -EIO);
    EXPECT_EQ(f->sync(), -EIO);
    EXPECT_EQ(f->lock(0, 1, LockMode::kShared), -EIO);
    EXPECT_EQ(f->mtime_ns(&t), -EIO);
    EXPECT_EQ(env.open("d/f", OpenMode::kRead, &g), -EIO);
    EXPECT_EQ(env.open("d/new", OpenMode::kCreateReadWrite, &g), -EIO);
    // A yes-or-no query has no room for an error, so with the power off it answers false even
    // though the file is there.
    EXPECT_FALSE(env.exists("d/f"));
    EXPECT_FALSE(env.can_read("d/f"));
    EXPECT_EQ(env.file_size("d/f"), -EIO);
    EXPECT_EQ(env.remove("d/f"), -EIO);
    EXPECT_EQ(env.rename("d/f", "d/g"), -EIO);
    EXPECT_EQ(env.sync_dir("d"), -EIO);
    EXPECT_EQ(env.mtime_ns("d/f", &t), -EIO);
    EXPECT_EQ(env.set_mtime_ns("d/f", 1), -EIO);
    EXPECT_EQ(env.free_space("d", &space), -EIO);
    // Calls made without power take no number, so the count still points at the operation where
    // the cut happened.
    EXPECT_EQ(env.mutating_ops(), base + 2);
    // read_file, list and the trace keep working without power. They let a test inspect the state
    // and are not among the calls that the cut makes fail.
    EXPECT_EQ(env.read_file("d/f"), "ab23456789");
    EXPECT_EQ(env.list(), (std::vector<std::string>{"d/f"}));
    EXPECT_NE(env.trace_text().find("-- power cut --"), std::string::npos);

    // Keeps the unsynced "a" and "b", which is why the new handle below reads "ab23".
    env.reboot(CrashMode::kAll);
    EXPECT_TRUE(env.powered());
    EXPECT_EQ(get(*f, 0, 4), "<-5>");  // handles from before the cut stay dead
    EXPECT_EQ(put(*f, 0, "x"), -EIO);
    auto h = open_file(env, "d/f", OpenMode::kReadWrite);
    EXPECT_EQ(get(*h, 0, 4), "ab23");
    EXPECT_EQ(put(*h, 0, "x"), 1);
}

TEST(FaultEnvPower, RebootDropsEveryLockAndDeadHandlesOwnNothing) {
    FaultEnv env;
    env.write_file("f", "x");
    auto old_file = open_file(env, "f");
    ASSERT_EQ(old_file->lock(0, 100, LockMode::kExclusive), 0);
    EXPECT_EQ(env.open_files(), 1u);
    // Cuts at once, with no further disk operation needed to trigger it.
    env.cut_power_now();
    env.reboot(CrashMode::kNone);
    // old_file still exists as an object but no longer counts as open: the reboot has detached it.
    EXPECT_EQ(env.open_files(), 0u);
    EXPECT_TRUE(env.locks_of("f").empty());

    auto a = open_file(env, "f");
    auto b = open_file(env, "f");
    ASSERT_EQ(a->lock(0, 100, LockMode::kExclusive), 0);
    EXPECT_EQ(old_file->unlock(0, 100), -EIO);
    old_file.reset();  // closing a dead handle must not drop the new locks
    // Refused because a's lock covers bytes 0 to 99. If closing the dead handle had cleared the
    // locks on "f", this would succeed.
    EXPECT_EQ(b->lock(50, 1, LockMode::kShared), -EAGAIN);
    EXPECT_EQ(env.open_files(), 2u);
}

TEST(FaultEnvPower, RebootWithThePowerOnCutsItFirst) {
    FaultEnv env;
    auto f = open_file(env, "d/f");
    put(*f, 0, "unsynced");
    // Called without a cut first, yet the outcome is that of a crash: the unsynced name is gone
    // and the existing handle is dead.
    env.reboot(CrashMode::kNone);
    EXPECT_TRUE(env.powered());
    EXPECT_FALSE(env.exists("d/f"));  // never dir-synced
    EXPECT_EQ(f->size(), -EIO);
}

// ---- locks --------------------------------------------------------------------------

struct LockStep {
    char who;  // 'A' or 'B' lock, 'a' or 'b' unlock
    uint64_t offset, length;
    // Has no effect on unlock steps, where the table fills in some value just to complete the row.
    LockMode mode;
    int rc;
};

constexpr LockMode S = LockMode::kShared;
constexpr LockMode X = LockMode::kExclusive;
// 2^62 lies far beyond any size a file can reach here, but below the 2^63 limit on lock ranges, so
// locks placed there cannot overlap locks on real data.
constexpr uint64_t kZone = 1ULL << 62;

TEST(FaultEnvLocks, ConflictsAndSameOwnerReplacement) {
    struct Case {
        const char* what;
        // Run in order on one file, so each step sees the locks left by the ones before it; a
        // refused step must leave them unchanged.
        std::vector<LockStep> steps;
    };
    // Ranges are an offset and a length, with the end excluded: a lock at 0 of length 10 covers
    // bytes 0 to 9, so byte 9 conflicts and byte 10 is free.
    const Case cases[] = {
        {"shared locks coexist", {{'A', 0, 10, S, 0}, {'B', 5, 10, S, 0}}},
        {"exclusive conflicts with shared",
         {{'A', 0, 10, S, 0}, {'B', 9, 1, X, -EAGAIN}, {'B', 10, 1, X, 0}}},
        {"shared conflicts with exclusive",
         {{'A', 0, 10, X, 0}, {'B', 0, 1, S, -EAGAIN}, {'B', 10, 5, S, 0}}},
        {"zones past any file length",
         {{'A', kZone, 1, X, 0},
          {'B', kZone + 1, 1, X, 0},
          {'B', 0, kZone, S, 0},
          {'B', 0, kZone + 1, X, -EAGAIN}}},
        {"a shared lock inside an exclusive one splits it",
         {{'A', 0, 100, X, 0},
          {'A', 40, 20, S, 0},
          {'B', 40, 20, S, 0},
          {'B', 39, 1, S, -EAGAIN},
          {'B', 60, 1, S, -EAGAIN}}},
        {"an exclusive lock inside a shared one upgrades only its range",
         {{'A', 0, 100, S, 0},
          {'A', 50, 10, X, 0},
          {'B', 0, 50, S, 0},
          {'B', 55, 1, S, -EAGAIN},
          {'B', 60, 40, S, 0}}},
        {"an upgrade refused by another owner changes nothing",
         {{'A', 0, 10, S, 0}, {'B', 5, 10, S, 0}, {'A', 0, 10, X, -EAGAIN}, {'B', 0, 5, S, 0}}},
        {"unlocking the middle of a range frees only the middle",
         {{'A', 0, 100, X, 0},
          {'a', 40, 20, X, 0},
          {'B', 40, 20, X, 0},
          {'B', 30, 11, X, -EAGAIN},
          {'B', 59, 2, X, -EAGAIN}}},
        {"unlock spans ranges taken apart",
         {{'A', 0, 10, S, 0},
          {'A', 10, 10, X, 0},
          {'a', 5, 10, S, 0},
          {'B', 5, 10, X, 0},
          {'B', 4, 1, X, -EAGAIN},
          {'B', 15, 1, X, -EAGAIN}}},
        {"relocking its own range never conflicts",
         {{'A', 0, 10, X, 0}, {'A', 0, 10, X, 0}, {'A', 5, 10, S, 0}, {'A', 0, 20, X, 0}}},
        {"unlocking what is not held is fine", {{'a', 0, 10, S, 0}, {'B', 0, 10, X, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultEnv env;
        // Two handles on the same file act as two separate lock owners, even though both belong to
        // one process.
        auto a = open_file(env, "f");
        auto b = open_file(env, "f");
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const LockStep& s = c.steps[i];
            // The letter picks the handle, and its case picks the action: 'a' unlocks through the
            // handle that 'A' locks with.
            File& f = (s.who == 'A' || s.who == 'a') ? *a : *b;
            int rc = (s.who == 'a' || s.who == 'b') ? f.unlock(s.offset, s.length)
                                                    : f.lock(s.offset, s.length, s.mode);
            EXPECT_EQ(rc, s.rc) << "step " << i;
        }
    }
}

TEST(FaultEnvLocks, ReplacementSplitsRangesAsFcntlDoes) {
    FaultEnv env;
    auto a = open_file(env, "f");
    const uint64_t owner = FaultEnv::lock_owner(*a);
    EXPECT_NE(owner, 0u);
    ASSERT_EQ(a->lock(0, 100, X), 0);
    // Replaces the owner's mode in the middle of its own range, so bytes 0 to 99 become three
    // pieces: 0 to 39 exclusive, 40 to 59 shared and 60 to 99 exclusive.
    ASSERT_EQ(a->lock(40, 20, S), 0);
    auto held = env.locks_of("f");
    ASSERT_EQ(held.size(), 3u);
    struct Want {
        uint64_t offset, length;
        LockMode mode;
    } want[] = {{0, 40, X}, {40, 20, S}, {60, 40, X}};
    // Compared by position, so locks_of() has to list the ranges in order of offset.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(held[i].owner, owner);
        EXPECT_EQ(held[i].offset, want[i].offset);
        EXPECT_EQ(held[i].length, want[i].length);
        EXPECT_EQ(held[i].mode, want[i].mode);
    }
    // With the middle exclusive again, the three touching pieces have the same owner and mode and
    // must merge into one range of 100 bytes.
    ASSERT_EQ(a->lock(40, 20, X), 0);  // back to one range
    held = env.locks_of("f");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].length, 100u);
}

TEST(FaultEnvLocks, BadRangesAndModesAreRefused) {
    FaultEnv env;
    env.write_file("f", "");
    auto r = open_file(env, "f", OpenMode::kRead);
    EXPECT_EQ(r->lock(0, 0, S), -EINVAL);
    EXPECT_EQ(r->unlock(0, 0), -EINVAL);
    EXPECT_EQ(r->lock(1ULL << 63, 1, S), -EINVAL);
    // A range may end at 2^63 but not beyond it: one byte at 2^63 - 1 is accepted below, two bytes
    // are refused here.
    EXPECT_EQ(r->lock((1ULL << 63) - 1, 2, S), -EINVAL);
    EXPECT_EQ(r->lock((1ULL << 63) - 1, 1, S), 0);
    EXPECT_EQ(r->lock(0, 1, X), -EBADF);  // a write lock needs a handle open for writing
    EXPECT_EQ(r->lock(0, 1, S), 0);
}

TEST(FaultEnvLocks, ClosingAFileDropsOnlyItsLocks) {
    FaultEnv env;
    auto a = open_file(env, "f");
    auto b = open_file(env, "f");
    auto c = open_file(env, "f");
    auto other = open_file(env, "g");
    ASSERT_EQ(a->lock(0, 10, S), 0);
    ASSERT_EQ(b->lock(5, 10, S), 0);
    ASSERT_EQ(other->lock(0, 10, X), 0);  // another file: no conflict
    a.reset();
    // With a closed, bytes 0 to 4 are free. Byte 5 is still held by b, whose range of 5 to 14 had
    // overlapped a's.
    EXPECT_EQ(c->lock(0, 5, X), 0);
    EXPECT_EQ(c->lock(5, 1, X), -EAGAIN);
    b.reset();
    EXPECT_EQ(c->lock(0, 20, X), 0);
    // Locks follow the file, not the name.
    ASSERT_EQ(env.rename("f", "h"), 0);
    auto d = open_file(env, "h");
    // c still holds 0 to 19 exclusively on the file now called "h", so a handle opened under the
    // new name runs into it.
    EXPECT_EQ(d->lock(0, 1, S), -EAGAIN);
}

// ---- snapshot and restore ---------------------------------------------------------

TEST(FaultEnvSnapshot, RestoreRepeatsOneExperimentFromOneStart) {
    TwoWrites t;
    FaultEnv& env = t.env;
    const uint64_t ops = env.mutating_ops();
    const FaultEnv::Snapshot copy = t.start;  // a value: copies restore the same state
    auto f = open_file(env, "d/f");
    put(*f, 0, "changed after the snapshot");
    env.rename("d/f", "d/g");
    env.fail_op(env.mutating_ops() + 1, EIO);
    // The write and the rename brought the count to ops + 2, so the planned fault sits at ops + 3
    // and the cut at ops + 4.
    env.cut_power_after(env.mutating_ops() + 2);

    env.restore(copy);
    EXPECT_EQ(env.mutating_ops(), ops);
    EXPECT_EQ(env.trace().size(), ops);
    EXPECT_EQ(env.list(), (std::vector<std::string>{"d/f"}));
    // The unsynced bytes come back as current contents but are still pending, so a later reboot
    // may yet drop them.
    EXPECT_TRUE(env.read_file("d/f") == rep('b', 1024) + rep('c', 1024));
    EXPECT_EQ(env.pending_changes(), 2u);
    EXPECT_EQ(f->size(), -EIO);  // Files from before the restore are dead
    EXPECT_EQ(env.open_files(), 0u);

    // Faults and the planned cut went with the restore.
    auto g = open_file(env, "d/f");
    // Four writes take the count from ops to ops + 4, past both the planned fault and the planned
    // cut, so either of them would show if it had survived the restore.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(put(*g, 0, "z"), 1);
    EXPECT_TRUE(env.powered());

    // The same seed from the same start gives the same disk every time.
    std::string first = t.after(CrashMode::kRandomSubset, 7);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.after(CrashMode::kRandomSubset, 7) == first);
    // The two writes are still unsynced in the snapshot after all these reboots, so kNone falls
    // back to the original durable bytes.
    EXPECT_TRUE(t.after(CrashMode::kNone) == rep('a', 2048));
}

TEST(FaultEnvSnapshot, RestoreOfAStateWithUnlinkedOpenFiles) {
    // Removed files that only open handles kept alive at snapshot time: one
    // with a durable name comes back at a reboot, one without is gone with
    // its handle and its unsynced writes.
    FaultEnv env;
    env.write_file("d/f", "durable");
    auto f = open_file(env, "d/f");
    put(*f, 0, "DUR");
    env.remove("d/f");
    auto tmp = open_file(env, "d/tmp");
    put(*tmp, 0, "scratch");
    env.remove("d/tmp");
    // One unsynced write to each of the two removed files. The creation and the removals are
    // unsynced too, but name changes do not add to this count.
    EXPECT_EQ(env.pending_changes(), 2u);
    auto snap = env.snapshot();
    env.restore(snap);
    EXPECT_EQ(env.list(), std::vector<std::string>{});
    // The write to d/f remains, since its durable name can still bring the file back. The write to
    // d/tmp is gone, as nothing can reach that file any more.
    EXPECT_EQ(env.pending_changes(), 1u);
    // The removal was never dir-synced, so d/f returns, and kAll applies the pending "DUR" over
    // the first three bytes of "durable".
    env.reboot(CrashMode::kAll);
    EXPECT_EQ(env.list(), std::vector<std::string>{"d/f"});
    EXPECT_EQ(env.read_file("d/f"), "DURable");
}

TEST(FaultEnvScoped, InstallsAndPutsBackTheCurrentEnv) {
    plat::Env* before = plat::Env::current();
    // Declared before the scope so that it outlives the time it is installed as the current
    // environment.
    FaultEnv env;
    {
        ScopedCurrentEnv scope(&env);
        EXPECT_EQ(plat::Env::current(), &env);
    }
    EXPECT_EQ(plat::Env::current(), before);
}

}  // namespace
}  // namespace orv::test
