/*
 * Runs a program as a child process with its three standard streams tied to files, and hands back
 * its exit status and what it wrote. run_program does that work from a Launch; the fixture's run,
 * run_unprivileged and ok reach it through run_with, which joins the tool's path with the
 * arguments and swaps the token DB for the database's base path. ok adds the expectation of status
 * 0, and make_sample is built on ok. The stream files have fixed names in the scratch directory,
 * so a run overwrites the files of the run before it in the same directory.
 */
#include "tools/cli_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "orvalo.hpp"

extern char** environ;

namespace orv::test {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Waits for pid until the deadline; kills it then. Its wait status, or -1.
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
        // A result of 0 means the child still runs; it falls through to the deadline check, as an
        // interrupted call does, so neither can keep the loop going past the deadline.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends; it also reaps the child, which
            // would otherwise stay a zombie. The status is dropped: a run that timed out gives -1.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

CliResult run_program(const Launch& launch, const std::string& dir) {
    const std::string in = dir + "/stdin", err = dir + "/stderr";
    const std::string out = launch.stdout_path.empty() ? dir + "/stdout" : launch.stdout_path;
    write_file(in, launch.input);
    std::vector<std::string> words = launch.argv;
    std::vector<char*> argv;
    // argv holds pointers into the strings of words, a copy, because posix_spawn takes char* and
    // launch is const. words must not change while argv is in use.
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    CliResult r;
    // The child takes the stack limit in force when it starts.
    rlimit saved{};
    getrlimit(RLIMIT_STACK, &saved);
    if (launch.stack_limit != 0) {
        rlimit small = saved;
        // Only the soft limit is lowered; with the hard limit untouched, the old value can be put
        // back without privileges.
        small.rlim_cur = launch.stack_limit;
        setrlimit(RLIMIT_STACK, &small);
    }
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (launch.stack_limit != 0) setrlimit(RLIMIT_STACK, &saved);
    if (spawned == 0) {
        const int status = wait_until(
            pid, std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeout_s));
        // A program ended by a signal has no exit status, so r.status keeps its -1, as for a
        // failed spawn or a timeout.
        if (status >= 0 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = launch.stdout_path.empty() ? contents(out) : std::string();
    r.err = contents(err);
    return r;
}

bool can_run_unprivileged() {
    if (geteuid() != 0) return true;
    // As root, "nobody" must also reach what the tests start: the tool and
    // its library in the build tree, and the scripts of the source tree (a
    // build inside a private folder, as in a fresh clone under mktemp -d,
    // does not let it).
    static const bool reachable = [] {
        if (access(kSetpriv, X_OK) != 0) return false;
        TempDir dir;
        Launch l;
        l.argv = unprivileged_prefix();
        l.argv.push_back("/bin/sh");
        l.argv.push_back("-c");
        // sh -c gives the words after the command text as $0 and $1: here the tool and the script.
        // Starting the tool and reading the script must both work for status 0.
        l.argv.push_back("\"$0\" --help >/dev/null && test -r \"$1\"");
        l.argv.push_back(ORVALO_TOOL);
        l.argv.push_back(std::string(ORVALO_SOURCE_DIR) + "/scripts/setup.sh");
        l.timeout_s = 30;
        return run_program(l, dir.path()).status == 0;
    }();
    return reachable;
}

std::vector<std::string> unprivileged_prefix() {
    if (geteuid() != 0) return {};
    return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
}

CliResult Cli::run_with(std::vector<std::string> prefix, std::vector<std::string> args,
                        const std::string& input) {
    for (auto& a : args)
        if (a == "DB") a = db;
    Launch l;
    l.argv = std::move(prefix);
    l.argv.push_back(ORVALO_TOOL);
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.input = input;
    l.stdout_path = stdout_path;
    l.stack_limit = stack_limit;
    return run_program(l, dir.path());
}

CliResult Cli::run(std::vector<std::string> args, const std::string& input) {
    return run_with({}, std::move(args), input);
}

CliResult Cli::run_unprivileged(std::vector<std::string> args, const std::string& input) {
    return run_with(unprivileged_prefix(), std::move(args), input);
}

std::string Cli::ok(const std::vector<std::string>& args, const std::string& input) {
    CliResult r = run(args, input);
    EXPECT_EQ(r.status, 0) << (args.empty() ? "" : args[0]) << ": " << r.err;
    return r.out;
}

void Cli::make_sample() {
    ok({"create", "DB"});
    ok({"put", "DB", "a"}, "alpha");
    ok({"put", "DB", "b"}, "beta");
    ok({"put", "DB", "c"}, "gamma");
    ok({"relate", "DB", "a", "b"});
}

}  // namespace orv::test
