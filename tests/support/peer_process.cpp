#include "support/peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace orv::test {

PeerProcess::PeerProcess(const std::string& program, std::string stderr_path, int reply_timeout_ms)
    : PeerProcess(program, {}, std::move(stderr_path), reply_timeout_ms) {}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args,
                         std::string stderr_path, int reply_timeout_ms)
    : stderr_path_(std::move(stderr_path)), timeout_ms_(reply_timeout_ms) {
    // A peer that died must fail the test, not end it with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
}

PeerProcess::~PeerProcess() {
    // A test is done with the peer: its handle goes without a save (what
    // a save at exit does is a test of its own), and closing stdin ends
    // the peer normally; one that does not end soon is killed so that a
    // failed test cannot hang in its destructor.
    if (to_ >= 0) {
        static const char kDrop[] = "close_nosave\n";
        if (write(to_, kDrop, sizeof kDrop - 1) < 0) {
            // The peer is gone already; its status tells below.
        }
        close(to_);
    }
    if (pid_ > 0) {
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 1000 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == pid_) {
            // A peer that ended by itself must end well: an abort or a
            // sanitizer's report at its exit is a fault of the test.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "db_peer ended with status " << status;
        } else {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (from_ >= 0) close(from_);
    if (::testing::Test::HasFailure()) {
        std::ifstream err(stderr_path_);
        std::stringstream text;
        text << err.rdbuf();
        if (!text.str().empty()) std::fprintf(stderr, "db_peer stderr:\n%s", text.str().c_str());
    }
}

void PeerProcess::send(const std::string& line) {
    const std::string all = line + "\n";
    if (to_ < 0 || write(to_, all.data(), all.size()) != static_cast<ssize_t>(all.size()))
        ADD_FAILURE() << "could not send to db_peer: " << line;
}

std::string PeerProcess::reply() { return reply(timeout_ms_); }

std::string PeerProcess::reply(int timeout_ms) {
    std::string line;
    for (;;) {
        pollfd p{from_, POLLIN, 0};
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "<timeout>";
        char c;
        ssize_t r = read(from_, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "<eof>";
        if (c == '\n') return line;
        line += c;
    }
}

std::string PeerProcess::ask(const std::string& line) {
    send(line);
    return reply();
}

int PeerProcess::finish() {
    const int timeout_ms = timeout_ms_;
    int status = -1;
    for (int waited = 0; pid_ > 0; waited += 10) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        if (waited >= timeout_ms) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_hard();
    return -1;
}

void PeerProcess::kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace orv::test
