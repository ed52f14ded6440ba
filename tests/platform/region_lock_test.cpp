// Byte-range locks: the counted LockSet, retries, access and exclusive access,
// and how locks behave between real processes (tests/helpers/lock_holder).
#include "platform/region_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "support/fatal.h"
#include "support/forwarding_env.h"
#include "support/test_db.h"

// Exercises byte-range locks at three levels: several locks on one OpenFile, two OpenFiles in this
// process, and separate helper processes. Results are mostly observed from outside, by a prober
// that tries to lock each byte itself or by a helper that replies whether it got its locks.
// LockTest supplies a small file and the prober, and ProcessLockTest adds a check for the helper
// program. An open file holds a token lock of its own, so expected lock counts are one above what
// the test took. CountingEnv replaces the system Env where retries or open errors matter.
extern char** environ;

namespace orv::plat {
namespace {

// ---- Fixtures ---------------------------------------------------------------

using orv::test::TempDir;

// The state of one byte as a third party sees it: '.' free, 'S' held shared
// by someone, 'X' held exclusively by someone.
char probe(File& prober, uint64_t offset) {
    // Exclusive is tried first because it succeeds only when nobody else holds the byte; with
    // shared first, a free byte and a shared one would look alike. A granted lock is dropped at
    // once so that the prober does not get in the way of the locks under test.
    if (prober.lock(offset, 1, LockMode::kExclusive) == 0) {
        prober.unlock(offset, 1);
        return '.';
    }
    // The error of the first attempt is not examined, so the prober must be open for writing as
    // well. On a read-only file the exclusive attempt would fail and a free byte would read as
    // 'S'.
    if (prober.lock(offset, 1, LockMode::kShared) == 0) {
        prober.unlock(offset, 1);
        return 'S';
    }
    return 'X';
}

// The range is half-open: begin 0 and end 4 give four characters, and character i stands for byte
// begin + i.
std::string probe_range(File& prober, uint64_t begin, uint64_t end) {
    std::string out;
    for (uint64_t at = begin; at < end; ++at) out += probe(prober, at);
    return out;
}

// The lock_holder program in a process of its own. It answers one line
// ("locked" or "refused") and holds its locks until its stdin closes.
class Holder {
public:
    explicit Holder(const std::vector<std::string>& args) {
        const std::string program = std::string(ORVALO_HELPER_DIR) + "/lock_holder";
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of helpers started later. If another process
        // held a copy of the write end, closing it here would not bring this helper the end of its
        // stdin.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            // The members keep their -1 defaults, so started() is false, reply() gives an empty
            // string and the destructor has nothing to close.
            return;
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of all, which must therefore stay unchanged until
        // posix_spawn has returned. The null pointer added after them marks the end of the list.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry the close-on-exec flag, so these two pipe ends
        // survive into the helper as its stdin and stdout.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            // The value of pid_ is unspecified after a failed spawn. The other methods take a
            // positive value for a running helper, so it goes back to -1.
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the helper's ends. With out[1] still open here, reply() would not
        // see end of file when the helper dies without a line and would sit out its timeout.
        close(in[0]);
        close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }

    ~Holder() {
        close_stdin();
        if (from_child_ >= 0) close(from_child_);
        // Catches a test that left early through an ASSERT. After finish() or kill_hard() pid_ is
        // -1, so a process id that the system has reused is not signalled.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would close the same descriptors and kill the same process a second time.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool started() const { return pid_ > 0; }

    // The line the helper printed; "" when it ended without one or took
    // longer than half a minute.
    std::string reply() {
        std::string line;
        char c;
        while (from_child_ >= 0) {
            struct pollfd p {
                from_child_, POLLIN, 0
            };
            // The limit applies to each wait for the next byte, not to the line as a whole. A
            // timeout or a poll error ends the loop with whatever has been read so far.
            if (poll(&p, 1, 30000) <= 0) break;
            ssize_t r = read(from_child_, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            // End of file, a read error and the newline all end the line; the newline is not part
            // of the result.
            if (r <= 0 || c == '\n') break;
            line += c;
        }
        return line;
    }

    void close_stdin() {
        if (to_child_ >= 0) close(to_child_);
        // Reset so that the destructor, which runs this again after finish(), cannot close a
        // descriptor number that has since been given to something else.
        to_child_ = -1;
    }

    // Ends the helper the normal way and waits: its locks are gone after.
    int finish() {
        // Must come before the wait: the helper runs until its stdin closes, so waiting first
        // would block.
        close_stdin();
        return reap();
    }

    void kill_hard() {
        // SIGKILL gives the helper no chance to unlock anything itself. The wait in reap() makes
        // sure the process has really ended before the caller looks at its locks.
        if (pid_ > 0) kill(pid_, SIGKILL);
        reap();
    }

private:
    int reap() {
        int status = -1;
        if (pid_ > 0) {
            // A signal can interrupt the wait, which is then started again. Without a running
            // helper the loop is skipped and the result is -1.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status;
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// What a helper with these arguments gets, released at once.
std::string ask_helper(const std::vector<std::string>& args) {
    Holder h(args);
    std::string r = h.reply();
    // Waits for the exit, so that after a "locked" reply the helper's locks cannot disturb the
    // caller's next step.
    h.finish();
    return r;
}

std::string zone(uint64_t offset, uint64_t length, const char* mode) {
    // For example, zone(100, 10, "exclusive") gives "100:10:exclusive".
    return std::to_string(offset) + ":" + std::to_string(length) + ":" + mode;
}

// The system Env, counting lock retries instead of sleeping, and able to
// refuse opens for writing with a chosen error.
class CountingEnv final : public orv::test::ForwardingEnv {
public:
    std::vector<uint32_t> sleeps;
    int write_open_error = 0;

    int open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out,
             bool* created_opt) override {
        // A plain read open still passes through to the system, which lets a test watch the
        // fallback from writing to reading. The outputs are cleared so that no stale file or flag
        // is left with the error.
        if (mode != OpenMode::kRead && write_open_error != 0) {
            out->reset();
            if (created_opt) *created_opt = false;
            return write_open_error;
        }
        return sys_->open(path, mode, out, created_opt);
    }
    // Each entry is one wait and its length, so a test can check both the number of retries and
    // their spacing without spending the time.
    void sleep_ms(uint32_t ms) override { sleeps.push_back(ms); }
};

class EnvScope {
public:
    // Declare the scope after the Env and before the files that use it. Destruction runs in
    // reverse, so the files go first, then the current Env is reset, and the Env object itself
    // goes last.
    explicit EnvScope(Env* env) { Env::set_current(env); }
    ~EnvScope() { Env::set_current(nullptr); }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
};

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("db");
        std::unique_ptr<File> f;
        ASSERT_EQ(Env::system()->open(path_, OpenMode::kCreateReadWrite, &f), 0);
        ASSERT_EQ(f->pwrite(0, "0123456789", 10), 10);
        // The prober is a bare File: it takes no token.
        ASSERT_EQ(Env::system()->open(path_, OpenMode::kReadWrite, &prober_), 0);
    }

    std::unique_ptr<OpenFile> open_file(OpenMode mode = OpenMode::kReadWrite) {
        std::unique_ptr<OpenFile> f;
        int access = request_access(path_, mode, &f);
        // An EXPECT does not stop the test, so the result may be null; callers assert on it before
        // using it.
        EXPECT_NE(access, kAccessNone);
        return f;
    }

    TempDir dir_;
    std::string path_;
    // Declared after dir_, so the prober's file is closed before dir_ is destroyed.
    std::unique_ptr<File> prober_;
};

// ---- LockSet ------------------------------------------------------------------

// A script over one OpenFile ("own") and a second one ("peer"), with the
// bytes [0, 12) probed by a third party between the steps.
struct Step {
    enum Op { kOwn, kOwnRelease, kPeer, kPeerRelease, kExpect } op;
    // The key under which the lock is kept; a release step names the slot its lock was taken with.
    // Own and peer slots are numbered separately.
    int slot = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    LockMode mode = LockMode::kShared;
    // Read for kOwn steps only. A kPeer step has to succeed, and the test stops if it does not.
    bool granted = true;
    const char* state = nullptr;  // kExpect: the probe of bytes 0..11
};

constexpr auto S = LockMode::kShared;
constexpr auto X = LockMode::kExclusive;

Step own(int slot, uint64_t off, uint64_t len, LockMode m, bool granted = true) {
    return {Step::kOwn, slot, off, len, m, granted, nullptr};
}
Step own_release(int slot) { return {Step::kOwnRelease, slot, 0, 0, S, true, nullptr}; }
Step peer(int slot, uint64_t off, uint64_t len, LockMode m) {
    return {Step::kPeer, slot, off, len, m, true, nullptr};
}
Step peer_release(int slot) { return {Step::kPeerRelease, slot, 0, 0, S, true, nullptr}; }
Step expect(const char* state) { return {Step::kExpect, 0, 0, 0, S, true, state}; }

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// The system keeps a single mode per byte for one owner, so simply unlocking a range would also
// drop what an overlapping lock still needs. The scripts check that each release leaves the
// strongest mode among the remaining locks. In the first one, releasing the exclusive [0, 10) must
// leave [2, 6) shared, not free.
TEST_F(LockTest, OverlappingLocksOfOneFileKeepTheStrongestMode) {
    const Script scripts[] = {
        {"exclusive over a shared lock, then released",
         {own(0, 2, 4, S), own(1, 0, 10, X), expect("XXXXXXXXXX.."), own_release(1),
          expect("..SSSS......"), own_release(0), expect("............")}},
        {"shared inside exclusive, the exclusive released first",
         {own(0, 0, 8, X), own(1, 4, 2, S), expect("XXXXXXXX...."), own_release(0),
          expect("....SS......"), own_release(1), expect("............")}},
        {"two shared locks overlapping",
         {own(0, 0, 6, S), own(1, 4, 6, S), expect("SSSSSSSSSS.."), own_release(0),
          expect("....SSSSSS.."), own_release(1), expect("............")}},
        {"two exclusive locks overlapping",
         {own(0, 0, 6, X), own(1, 3, 6, X), own_release(1), expect("XXXXXX......"), own(1, 3, 6, X),
          own_release(0), expect("...XXXXXX...")}},
        {"an exclusive lock between an exclusive and a shared one",
         {own(0, 0, 4, X), own(1, 6, 4, S), own(2, 2, 6, X), expect("XXXXXXXXSS.."), own_release(2),
          expect("XXXX..SSSS..")}},
        {"an upgrade refused by a peer changes nothing",
         {own(0, 0, 6, S), peer(0, 4, 1, S), own(1, 0, 10, X, false), expect("SSSSSS......"),
          peer_release(0), own(1, 0, 10, X), expect("XXXXXXXXXX.."), own_release(1),
          expect("SSSSSS......")}},
        {"a shared lock in pieces rolls back when one piece is refused",
         {own(0, 2, 2, X), own(1, 6, 2, X), peer(0, 10, 1, X), own(2, 0, 12, S, false),
          expect("..XX..XX..X."), peer_release(0), own(2, 0, 12, S), expect("SSXXSSXXSSSS"),
          own_release(0), expect("SSSSSSXXSSSS"), own_release(1), expect("SSSSSSSSSSSS"),
          own_release(2), expect("............")}},
        {"a shared lock beside a peer's shared lock",
         {peer(0, 0, 4, S), own(0, 2, 4, S), expect("SSSSSS......"), own(1, 3, 1, X, false),
          own(1, 4, 2, X), expect("SSSSXX......")}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // Each script gets a new pair of files, so locks left over at the end of one script cannot
        // reach the next.
        auto mine = open_file();
        auto other = open_file();
        ASSERT_TRUE(mine && other);
        // Declared after the two files, so locks still held when a script ends are destroyed
        // before the files they belong to.
        std::map<int, RegionLock> own_locks, peer_locks;
        for (size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = script.steps[i];
            switch (s.op) {
                case Step::kOwn: {
                    RegionLock l = lock_zone(*mine, s.offset, s.length, s.mode);
                    EXPECT_EQ(l.valid(), s.granted);
                    if (!s.granted) {
                        EXPECT_EQ(l.error(), -EAGAIN);
                    }
                    // A refused lock is not stored, which leaves its slot free for another try:
                    // the refused upgrade takes slot 1 again once the peer has gone.
                    if (l.valid()) own_locks[s.slot] = std::move(l);
                    break;
                }
                case Step::kOwnRelease:
                    // Erasing destroys the RegionLock, and its destruction is what releases the
                    // bytes.
                    own_locks.erase(s.slot);
                    break;
                case Step::kPeer: {
                    RegionLock l = lock_zone(*other, s.offset, s.length, s.mode);
                    ASSERT_TRUE(l.valid());
                    peer_locks[s.slot] = std::move(l);
                    break;
                }
                case Step::kPeerRelease:
                    peer_locks.erase(s.slot);
                    break;
                case Step::kExpect:
                    EXPECT_EQ(probe_range(*prober_, 0, 12), s.state);
                    break;
            }
        }
        EXPECT_EQ(mine->locks().count(), own_locks.size() + 1);  // and the token
    }
}

// Random locks and releases on one OpenFile, next to a peer's fixed locks,
// checked byte by byte against a model: the strongest mode of the live locks.
TEST_F(LockTest, RandomLocksMatchTheModel) {
    auto mine = open_file();
    auto other = open_file();
    ASSERT_TRUE(mine && other);
    // The peer shares [20, 24) and owns [28, 30).
    RegionLock peer_shared = lock_zone(*other, 20, 4, S);
    RegionLock peer_owned = lock_zone(*other, 28, 2, X);
    ASSERT_TRUE(peer_shared.valid() && peer_owned.valid());
    // Half-open ranges overlap when each begins before the other ends. A shared request conflicts
    // only with the peer's exclusive bytes, an exclusive one with both ranges: [22, 26) is granted
    // shared but refused exclusive.
    auto peer_touches = [](uint64_t b, uint64_t e, bool exclusive_only) {
        bool owned = b < 30 && e > 28;
        bool shared = b < 24 && e > 20;
        return owned || (!exclusive_only && shared);
    };

    constexpr uint64_t kSpan = 40;
    // The fixed seed repeats the same sequence in each run, so the step number in a failure can be
    // reached again.
    std::mt19937 rng(20240611);
    std::vector<RegionLock> live;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // With no live lock a new one is always tried, since the other branch takes a remainder by
        // live.size(). Otherwise about six steps in ten take a lock.
        if (live.empty() || rng() % 10 < 6) {
            uint64_t off = rng() % kSpan;
            // Keeps the lock inside the span: at offset 35 five bytes remain, so the length is 1
            // to 5, and at offset 39 it is 1.
            uint64_t len = 1 + rng() % std::min<uint64_t>(12, kSpan - off);
            LockMode mode = rng() % 2 ? S : X;
            RegionLock l = lock_zone(*mine, off, len, mode);
            bool expect_granted = !peer_touches(off, off + len, mode == S);
            ASSERT_EQ(l.valid(), expect_granted) << off << "+" << len << (mode == S ? " S" : " X");
            if (l.valid()) live.push_back(std::move(l));
        } else {
            size_t victim = rng() % live.size();
            // The vector moves later locks down by assignment, so the victim is released by being
            // assigned over, or by its destructor when it is the last. Either way the moved locks
            // must stay held.
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
        }
        std::string model(kSpan, '.');
        for (const RegionLock& l : live) {
            LockData d = l.data();
            for (uint64_t at = d.offset; at < d.offset + d.length; ++at) {
                if (d.mode == X) {
                    model[at] = 'X';
                } else if (model[at] == '.') {
                    // Only a free byte becomes 'S', so an 'X' written by an earlier lock is not
                    // weakened and the order of the live locks does not matter.
                    model[at] = 'S';
                }
            }
        }
        std::string seen = probe_range(*prober_, 0, kSpan);
        // The peer's bytes show the peer; compare everything else.
        for (uint64_t at = 20; at < 24; ++at) seen[at] = model[at] = '-';
        for (uint64_t at = 28; at < 30; ++at) seen[at] = model[at] = '-';
        ASSERT_EQ(seen, model);
        ASSERT_EQ(mine->locks().count(), live.size() + 1);
    }
}

TEST_F(LockTest, RegionLockMovesAndReleases) {
    auto f = open_file();
    ASSERT_TRUE(f);
    RegionLock a = lock_zone(*f, 0, 2, X);
    ASSERT_TRUE(a.valid());
    RegionLock b = std::move(a);
    // The source must be empty after a move, or its destructor would release the bytes that b now
    // holds.
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
    EXPECT_EQ(probe_range(*prober_, 0, 4), "XX..");

    // Assigning over a held lock releases the old one.
    RegionLock c = lock_zone(*f, 2, 2, S);
    b = std::move(c);
    EXPECT_EQ(probe_range(*prober_, 0, 4), "..SS");
    // A copy of the description, taken while the lock is held so that it can be used after the
    // release.
    LockData d = b.data();
    EXPECT_EQ(d.offset, 2u);
    EXPECT_EQ(d.length, 2u);
    EXPECT_EQ(d.mode, S);

    b.release();
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(probe_range(*prober_, 0, 4), "....");
    b.release();  // a second release does nothing

    // relock takes again what the data describes.
    RegionLock again = relock(*f, d);
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(probe_range(*prober_, 0, 4), "..SS");
    // The token and again. The released b and the moved-from locks no longer count.
    EXPECT_EQ(f->locks().count(), 2u);
}

TEST_F(LockTest, ARefusedLockTellsWhatAndWhy) {
    auto mine = open_file();
    auto other = open_file();
    ASSERT_TRUE(mine && other);
    RegionLock held = lock_zone(*other, 100, 10, X);
    ASSERT_TRUE(held.valid());
    // The range [105, 125) meets the held [100, 110) in five bytes only, yet it is refused as a
    // whole. The data still describes the range that was asked for, not the part in conflict.
    RegionLock refused = lock_zone(*mine, 105, 20, S);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(refused.error(), -EAGAIN);
    EXPECT_EQ(refused.data().offset, 105u);
    EXPECT_EQ(refused.data().length, 20u);

    // A write lock on a file open for reading: the system's own refusal.
    auto reader = open_file(OpenMode::kRead);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->access(), kAccessRead);
    EXPECT_EQ(lock_zone(*reader, 0, 1, X).error(), -EBADF);
}

TEST_F(LockTest, BadRangesAreFatal) {
    auto f = open_file();
    ASSERT_TRUE(f);
    EXPECT_FATAL(lock_zone(*f, 0, 0, S), "lock.length > 0");
    const std::string range =
        "lock.offset <= kMaxLockEnd && lock.length <= kMaxLockEnd - lock.offset";
    EXPECT_FATAL(lock_zone(*f, uint64_t{1} << 63, 1, S), range);
    // Offset 1 plus this length ends one past the largest signed 64-bit value. The condition
    // subtracts the offset instead of adding the two, and its first half keeps that unsigned
    // subtraction from wrapping.
    EXPECT_FATAL(lock_zone(*f, 1, uint64_t{INT64_MAX}, X), range);
    // The fatal calls left no entry behind: only the token is counted.
    EXPECT_EQ(f->locks().count(), 1u);
}

// ---- Retries -----------------------------------------------------------------

TEST_F(LockTest, RetriesWaitKRetryMsBetweenAttempts) {
    CountingEnv env;
    EnvScope scope(&env);
    auto mine = open_file();
    auto other = open_file();
    ASSERT_TRUE(mine && other);
    // These three locks of the other file block the cases below: the writer's zone, the read zone,
    // and byte 0, whose shared lock is enough to stop an exclusive request.
    RegionLock writer = lock_final_zone(*other, 1, false);
    RegionLock reader_excluder = lock_zone(*other, kReadZone, 1, X);
    RegionLock block = lock_zone(*other, 0, 1, S);
    ASSERT_TRUE(writer.valid() && reader_excluder.valid() && block.valid());

    struct Case {
        const char* name;
        // The call is stored and run later, after the sleeps have been cleared, so each case
        // counts its own waits.
        std::function<RegionLock()> call;
        size_t sleeps;
    };
    const Case cases[] = {
        {"zone, 5 attempts", [&] { return lock_zone(*mine, 0, 1, X, 5); }, 4},
        {"zone, 0 attempts is one", [&] { return lock_zone(*mine, 0, 1, X, 0); }, 0},
        {"whole file, 3 attempts", [&] { return lock_whole_file(*mine, X, 3); }, 2},
        {"writer's zone without waiting", [&] { return lock_final_zone(*mine, 5, false); }, 0},
        {"writer's zone, waiting", [&] { return lock_final_zone(*mine, 5, true); }, 4},
        {"read zone, 100 attempts", [&] { return obtain_read_lock(*mine, 100); }, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.sleeps.clear();
        RegionLock l = c.call();
        EXPECT_FALSE(l.valid());
        EXPECT_EQ(l.error(), -EAGAIN);
        // Waits fall between attempts and none follows the last one: 5 attempts give 4 sleeps, 3
        // give 2, and a single attempt gives none.
        EXPECT_EQ(env.sleeps, std::vector<uint32_t>(c.sleeps, kRetryMs));
    }

    // Granted at once: no waiting.
    env.sleeps.clear();
    // Byte 0 is already shared by the other file, and shared locks do not conflict. The temporary
    // lock is released at the end of the statement.
    EXPECT_TRUE(lock_zone(*mine, 0, 1, S, 5).valid());
    EXPECT_TRUE(lock_zone(*mine, 1, 1, X, 5).valid());
    EXPECT_TRUE(env.sleeps.empty());

    // A refusal that is no conflict is not retried.
    auto reader = open_file(OpenMode::kRead);
    ASSERT_TRUE(reader);
    EXPECT_EQ(lock_zone(*reader, 50, 1, X, 5).error(), -EBADF);
    EXPECT_TRUE(env.sleeps.empty());
}

// ---- Access ------------------------------------------------------------------

TEST_F(LockTest, RequestAccessGrantsByModeAndExistence) {
    struct Case {
        const char* name;
        OpenMode mode;
        bool exists_before;
        int access;
        bool created;
    };
    const Case cases[] = {
        {"read, missing", OpenMode::kRead, false, kAccessNone, false},
        {"read-write, missing", OpenMode::kReadWrite, false, kAccessNone, false},
        {"create, missing", OpenMode::kCreateReadWrite, false, kAccessWrite, true},
        {"read, present", OpenMode::kRead, true, kAccessRead, false},
        {"read-write, present", OpenMode::kReadWrite, true, kAccessWrite, false},
        {"create, present", OpenMode::kCreateReadWrite, true, kAccessWrite, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each missing case gets a new name, because the create case leaves a file behind that a
        // later case would find.
        const std::string path = c.exists_before ? path_ : dir_.file("new" + std::to_string(n++));
        std::unique_ptr<OpenFile> f;
        // Starts at the wrong value, so the check passes only if the call writes the flag, also
        // when access is refused.
        bool created = !c.created;
        EXPECT_EQ(request_access(path, c.mode, &f, &created), c.access);
        EXPECT_EQ(created, c.created);
        EXPECT_EQ(f != nullptr, c.access != kAccessNone);
        EXPECT_EQ(Env::system()->exists(path), c.exists_before || c.created);
        if (f) {
            EXPECT_EQ(f->access(), c.access);
            EXPECT_EQ(f->path(), path);
            EXPECT_FALSE(f->exclusive());
            EXPECT_EQ(f->locks().count(), 1u);  // the token
        }
    }
    // An existing file keeps its contents.
    EXPECT_EQ(Env::system()->file_size(path_), 10);
}

TEST_F(LockTest, WriteRefusedByPermissionsFallsBackToRead) {
    CountingEnv env;
    EnvScope scope(&env);
    struct Case {
        int open_error;
        bool file_exists;
        int access;
    };
    const Case cases[] = {
        {-EACCES, true, kAccessRead},  {-EROFS, true, kAccessRead}, {-EPERM, true, kAccessRead},
        {-EACCES, false, kAccessNone}, {-EIO, true, kAccessNone},   {-ENOSPC, true, kAccessNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(error_text(c.open_error));
        env.write_open_error = c.open_error;
        const std::string path = c.file_exists ? path_ : dir_.file("absent");
        // The error is returned before the system's open runs, so create mode cannot make the
        // missing file either, and the fallback to reading finds nothing to open.
        for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kCreateReadWrite}) {
            std::unique_ptr<OpenFile> f;
            EXPECT_EQ(request_access(path, mode, &f), c.access);
            if (f) {
                EXPECT_EQ(f->access(), kAccessRead);
            }
        }
        EXPECT_EQ(Env::system()->exists(path), c.file_exists);
    }
}

TEST_F(LockTest, ExclusiveAccessInOneProcess) {
    // Refused while another OpenFile of this process has the file open.
    auto ordinary = open_file();
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(obtain_exclusive_access(path_, OpenMode::kReadWrite), nullptr);
    // Closed first, since otherwise the next refusal could come from this file's token and not
    // from the read mode.
    ordinary.reset();
    // The exclusive token is a write lock: a file open for reading cannot hold it.
    EXPECT_EQ(obtain_exclusive_access(path_, OpenMode::kRead), nullptr);

    // Set to true beforehand so that the false expected below has to come from the call.
    bool created = true;
    auto sole = obtain_exclusive_access(path_, OpenMode::kReadWrite, &created);
    ASSERT_NE(sole, nullptr);
    EXPECT_FALSE(created);
    EXPECT_TRUE(sole->exclusive());
    EXPECT_EQ(sole->access(), kAccessWrite);
    // Nobody else opens it now, not even for reading.
    std::unique_ptr<OpenFile> f;
    EXPECT_EQ(request_access(path_, OpenMode::kRead, &f), kAccessNone);
    EXPECT_EQ(request_access(path_, OpenMode::kReadWrite, &f), kAccessNone);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(obtain_exclusive_access(path_, OpenMode::kReadWrite), nullptr);
    // The token is all it holds: the data bytes are free.
    EXPECT_EQ(probe_range(*prober_, 0, 4), "....");
    sole.reset();
    EXPECT_EQ(request_access(path_, OpenMode::kRead, &f), kAccessRead);

    // A missing file: created in create mode, refused otherwise.
    const std::string fresh = dir_.file("fresh");
    EXPECT_EQ(obtain_exclusive_access(fresh, OpenMode::kReadWrite), nullptr);
    EXPECT_FALSE(Env::system()->exists(fresh));
    auto made = obtain_exclusive_access(fresh, OpenMode::kCreateReadWrite, &created);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(created);
}

// ---- Between processes ---------------------------------------------------------

class ProcessLockTest : public LockTest {
protected:
    void SetUp() override {
        // The base step makes path_ and the prober, which the process tests use too. The check
        // after it reports an unbuilt helper by name, where each test would otherwise fail on an
        // empty reply.
        LockTest::SetUp();
        const std::string program = std::string(ORVALO_HELPER_DIR) + "/lock_holder";
        ASSERT_EQ(access(program.c_str(), X_OK), 0)
            << program << " is missing: build the lock_holder target";
    }
};

TEST_F(ProcessLockTest, AZoneHeldElsewhereIsRefused) {
    Holder h({path_, zone(100, 10, "exclusive")});
    ASSERT_TRUE(h.started());
    // The reply is also the synchronisation: once it has arrived, the helper holds its locks and
    // the requests below really meet them.
    ASSERT_EQ(h.reply(), "locked");
    auto mine = open_file();
    ASSERT_TRUE(mine);
    EXPECT_EQ(lock_zone(*mine, 100, 10, S).error(), -EAGAIN);
    // Byte 109 is the last one of the held [100, 110), and [90, 101) reaches its first. The two
    // granted ranges, [110, 115) and [90, 100), only touch it from either side.
    EXPECT_EQ(lock_zone(*mine, 109, 1, X).error(), -EAGAIN);
    EXPECT_EQ(lock_zone(*mine, 90, 11, S).error(), -EAGAIN);
    EXPECT_TRUE(lock_zone(*mine, 110, 5, X).valid());
    EXPECT_TRUE(lock_zone(*mine, 90, 10, X).valid());

    // A second OpenFile of this process is refused as another process is.
    RegionLock held = lock_zone(*mine, 200, 10, X);
    ASSERT_TRUE(held.valid());
    auto second = open_file();
    ASSERT_TRUE(second);
    EXPECT_EQ(lock_zone(*second, 205, 1, S).error(), -EAGAIN);
    EXPECT_EQ(ask_helper({path_, zone(200, 1, "shared")}), "refused");
    held.release();
    EXPECT_TRUE(lock_zone(*second, 205, 1, S).valid());

    // Once the holder has ended, its zone is free.
    h.finish();
    EXPECT_TRUE(lock_zone(*mine, 100, 10, X).valid());
}

TEST_F(ProcessLockTest, SharedLocksCoexist) {
    Holder r1({path_, "open-read", "read", "whole-shared"});
    Holder r2({path_, "open-read", "read", zone(0, 10, "shared")});
    ASSERT_EQ(r1.reply(), "locked");
    ASSERT_EQ(r2.reply(), "locked");
    auto mine = open_file(OpenMode::kRead);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(obtain_read_lock(*mine, 1).valid());
    EXPECT_TRUE(lock_whole_file(*mine, S).valid());
    auto writer = open_file();
    ASSERT_TRUE(writer);
    // The read locks taken in this process were temporaries and are gone by now, so it is the
    // helpers' shared locks that cause this refusal.
    EXPECT_EQ(lock_zone(*writer, kReadZone, 1, X).error(), -EAGAIN);
    EXPECT_EQ(ask_helper({path_, "whole-exclusive"}), "refused");
    EXPECT_EQ(ask_helper({path_, "read"}), "locked");
}

TEST_F(ProcessLockTest, ASaveWaitsForReadersAndLeavesWriterZoneAndTokenFree) {
    Holder reader({path_, "open-read", "read"});
    ASSERT_EQ(reader.reply(), "locked");
    auto mine = open_file();
    ASSERT_TRUE(mine);
    // Taken before the save and kept through it, so the helpers' answers show which zones each of
    // the two locks covers.
    RegionLock writer = lock_final_zone(*mine, 1, false);
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(lock_whole_file(*mine, X).error(), -EAGAIN);
    // Another writer is refused; another opener is not.
    EXPECT_EQ(ask_helper({path_, "writer"}), "refused");
    EXPECT_EQ(ask_helper({path_, "open"}), "locked");

    // The save waits while the reader still reads, and gets the file when
    // the reader goes.
    std::thread leave([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.finish();
    });
    RegionLock save = lock_whole_file(*mine, X, 3000);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    leave.join();
    ASSERT_TRUE(save.valid());

    // During the save: openers still open, readers cannot read.
    EXPECT_EQ(ask_helper({path_, "open"}), "locked");
    EXPECT_EQ(ask_helper({path_, "open-read"}), "locked");
    EXPECT_EQ(ask_helper({path_, "read"}), "refused");
    EXPECT_EQ(ask_helper({path_, zone(5, 1, "shared")}), "refused");
    // The whole-file lock does not cover the writer's zone.
    writer.release();
    EXPECT_EQ(ask_helper({path_, "writer"}), "locked");
    save.release();
    EXPECT_EQ(ask_helper({path_, "read"}), "locked");
}

TEST_F(ProcessLockTest, ExclusiveAccessWaitsForEveryOpener) {
    Holder other({path_, "open-read"});
    ASSERT_EQ(other.reply(), "locked");
    EXPECT_EQ(obtain_exclusive_access(path_, OpenMode::kReadWrite), nullptr);
    EXPECT_EQ(ask_helper({path_, "exclusive-access"}), "refused");
    // Returns after the helper has exited, so the next attempt does not race with the release of
    // its token.
    other.finish();

    auto sole = obtain_exclusive_access(path_, OpenMode::kReadWrite);
    ASSERT_NE(sole, nullptr);
    EXPECT_EQ(ask_helper({path_, "open"}), "refused");
    EXPECT_EQ(ask_helper({path_, "open-read"}), "refused");
    EXPECT_EQ(ask_helper({path_, "exclusive-access"}), "refused");
    sole.reset();
    EXPECT_EQ(ask_helper({path_, "exclusive-access"}), "locked");
}

TEST_F(ProcessLockTest, AKilledHoldersLocksAreGone) {
    Holder h({path_, "exclusive-access", "writer", "whole-exclusive", "forever"});
    ASSERT_EQ(h.reply(), "locked");
    EXPECT_EQ(obtain_exclusive_access(path_, OpenMode::kReadWrite), nullptr);
    // The prober holds no token, so it can still look at the data bytes while another process has
    // exclusive access.
    EXPECT_EQ(probe_range(*prober_, 0, 3), "XXX");
    h.kill_hard();

    auto sole = obtain_exclusive_access(path_, OpenMode::kReadWrite);
    ASSERT_NE(sole, nullptr);
    // Together with the exclusive access above, this takes again each kind of lock the killed
    // helper held, so none of them outlived it.
    EXPECT_TRUE(lock_final_zone(*sole, 1, false).valid());
    EXPECT_TRUE(lock_whole_file(*sole, X).valid());
}

TEST_F(ProcessLockTest, ReleasingAnUpgradeKeepsTheOverlappingSharedLock) {
    auto mine = open_file();
    ASSERT_TRUE(mine);
    RegionLock read = obtain_read_lock(*mine, 1);
    ASSERT_TRUE(read.valid());
    // The range includes the read zone that the same file already holds shared. Locks of one
    // OpenFile do not conflict with each other, so this is an upgrade and not a refusal.
    RegionLock save = lock_whole_file(*mine, X);
    ASSERT_TRUE(save.valid());
    EXPECT_EQ(ask_helper({path_, "read"}), "refused");
    EXPECT_EQ(ask_helper({path_, zone(0, 1, "shared")}), "refused");

    save.release();
    // The read zone is shared again, not gone; the rest of the file is free.
    EXPECT_EQ(ask_helper({path_, "read"}), "locked");
    EXPECT_EQ(ask_helper({path_, "whole-exclusive"}), "refused");
    // This range ends just before the byte at kReadZone, so it is granted although the whole-file
    // lock was refused.
    EXPECT_EQ(ask_helper({path_, zone(0, kReadZone, "exclusive")}), "locked");
    read.release();
    EXPECT_EQ(ask_helper({path_, "whole-exclusive"}), "locked");
}

TEST_F(ProcessLockTest, ARefusedUpgradeKeepsTheSharedLock) {
    auto mine = open_file();
    ASSERT_TRUE(mine);
    RegionLock shared = lock_zone(*mine, 0, 100, S);
    ASSERT_TRUE(shared.valid());
    Holder h({path_, zone(50, 1, "shared")});
    ASSERT_EQ(h.reply(), "locked");
    // Only byte 50, shared by the helper, stands in the way, but the request covers [0, 200) and
    // has to fail without a trace: bytes from 100 on stay free and the lower ones stay shared.
    EXPECT_EQ(lock_zone(*mine, 0, 200, X).error(), -EAGAIN);
    // Nothing was taken beyond the shared range, nor given up within it.
    EXPECT_EQ(ask_helper({path_, zone(150, 1, "exclusive")}), "locked");
    EXPECT_EQ(ask_helper({path_, zone(10, 1, "shared")}), "locked");
    EXPECT_EQ(ask_helper({path_, zone(10, 1, "exclusive")}), "refused");
    h.finish();
    // The same request succeeds once the helper is gone, while the shared lock on [0, 100) is
    // still held by this file.
    EXPECT_TRUE(lock_zone(*mine, 0, 200, X).valid());
}

}  // namespace
}  // namespace orv::plat
