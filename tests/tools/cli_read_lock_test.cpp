// The reading commands hold the database's read lock for the whole command,
// so that what they print is one saved state while another process saves:
// tried with real processes (the tool, and a db_peer writer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "tools/cli_support.h"

extern char** environ;

namespace {

using orv::test::Cli;
using orv::test::lines_of;

// The tool started with its stdout on a pipe that the test reads when it
// chooses: until then a long output fills the pipe and the tool waits in the
// middle of its command.
class PipedTool {
public:
    explicit PipedTool(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        read_end_ = fds[0];
        std::vector<std::string> words{ORVALO_TOOL};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, ORVALO_TOOL, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
    }
    ~PipedTool() {
        if (read_end_ >= 0) close(read_end_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    PipedTool(const PipedTool&) = delete;
    PipedTool& operator=(const PipedTool&) = delete;

    // Waits until the tool has written something: it has opened the
    // database and is inside its command.
    bool started(int timeout_ms) {
        pollfd p{read_end_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    // Everything it writes to its end, then its exit status.
    std::string read_all() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(read_end_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int finish() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int read_end_ = -1;
};

class CliReadLock : public Cli {
protected:
    orv::test::PeerProcess peer{std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"),
                                60000};
};

// A dump far longer than a pipe holds stops half way while nobody reads it:
// the writer's save cannot take the database meanwhile, and the dump, read
// afterwards, is the state before that save.
TEST_F(CliReadLock, ADumpHoldsOffASaveUntilItEnds) {
    ok({"create", "DB"});
    for (int i = 0; i < 100; ++i)
        ok({"put", "DB", "k" + std::to_string(i)}, std::string(2000, 'a'));
    ASSERT_EQ(peer.ask("open_writer " + db), "ok 0");
    ASSERT_EQ(peer.ask("retries 0"), "ok");  // a save held off gives up at once

    PipedTool dump({"dump", db});
    ASSERT_TRUE(dump.started(30000));
    ASSERT_EQ(peer.ask("put k0 changed"), "ok");
    const std::string held = peer.ask("save");
    EXPECT_EQ(held.find("fatal "), 0u) << held;
    EXPECT_NE(held.find("a reader holds its lock"), std::string::npos) << held;

    const std::string out = dump.read_all();
    EXPECT_EQ(dump.finish(), 0);
    const std::vector<std::string> lines = lines_of(out);
    EXPECT_EQ(lines.size(), 100u);
    EXPECT_EQ(out.find("changed"), std::string::npos);
    // With the dump done the save goes through.
    EXPECT_EQ(peer.ask("save"), "ok");
    EXPECT_EQ(ok({"get", "DB", "k0"}), "changed");
}

// A writer saves generation after generation while the tool reads in a loop:
// every read shows the keys of one generation, never two, never zeros.
TEST_F(CliReadLock, ReadsDuringSavesSeeOneState) {
    constexpr int kKeys = 20;
    constexpr int kGenerations = 200;
    ok({"create", "DB"});
    for (int i = 0; i < kKeys; ++i) ok({"put", "DB", "k" + std::to_string(i)}, "g0");
    ASSERT_EQ(peer.ask("open_writer " + db), "ok 0");
    ASSERT_EQ(peer.ask("retries 100000"), "ok");  // saves wait for the readers
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::string peer_error;
    std::thread writer([&] {
        for (int g = 1; g <= kGenerations && peer_error.empty() && !stop; ++g) {
            const std::string value = "g" + std::to_string(g) + std::string(4000, 'x');
            for (int i = 0; i < kKeys; ++i) {
                const std::string answer = peer.ask("put k" + std::to_string(i) + " " + value);
                if (answer != "ok") peer_error = answer;
            }
            const std::string saved = peer.ask("save");
            if (saved != "ok") peer_error = saved;
        }
        done = true;
    });
    // The data field of a dump line.
    const auto data_of = [](const std::string& line) {
        const size_t at = line.find("\"data\":\"");
        return line.substr(at, line.find('"', at + 8) - at);
    };
    // A value the writer wrote: "g0", or "gN" and 4000 'x'.
    const auto is_generation = [](const std::string& v) {
        if (v == "g0") return true;
        const size_t x = v.find_first_not_of("0123456789", 1);
        return v.starts_with('g') && x != std::string::npos && x > 1 && v.size() - x == 4000 &&
               v.find_first_not_of('x', x) == std::string::npos;
    };
    // A read may be refused while a save runs (one line that says so), but a
    // read that succeeds shows one state.
    const auto refused = [](const orv::test::CliResult& r) {
        return r.status == 1 && lines_of(r.err).size() == 1 &&
               r.err.find("locked by another process") != std::string::npos;
    };
    int reads = 0;
    int refusals = 0;
    while (!done || reads < 3) {
        // A dump: the keys of one state, all with the data of one generation.
        orv::test::CliResult d = run({"dump", "DB"});
        if (refused(d)) {
            ++refusals;
        } else {
            EXPECT_EQ(d.status, 0) << d.err;
            const std::vector<std::string> lines = lines_of(d.out);
            EXPECT_EQ(lines.size(), static_cast<size_t>(kKeys)) << d.out;
            for (const auto& line : lines) EXPECT_EQ(data_of(line), data_of(lines[0])) << line;
            ++reads;
        }
        // A get: the data of one generation, never bytes of two or zeros.
        orv::test::CliResult g = run({"get", "DB", "k7"});
        if (refused(g)) {
            ++refusals;
        } else {
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_TRUE(is_generation(g.out)) << g.out.substr(0, 16);
        }
        if (::testing::Test::HasFailure()) break;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(peer_error, "");
    EXPECT_GE(reads, 3) << refusals << " refusals";
}

}  // namespace
