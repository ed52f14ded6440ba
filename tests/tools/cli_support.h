// The orvalo tool driven as a user drives it: the built program runs as a
// process with its arguments and its stdin from a file; its stdout, stderr
// and exit status come back to be compared. Shared by the tests of the tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_db.h"

namespace orv::test {

struct CliResult {
    int status = -1;  // the exit status; -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

std::string contents(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// How a program is started.
struct Launch {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string input;              // its stdin
    std::string stdout_path;        // where its stdout goes; empty: returned in out
    rlim_t stack_limit = 0;         // its stack limit in bytes; 0 leaves it as it is
    int timeout_s = 120;            // a hang ends here: the program is killed
};

// Runs a program to its end in the scratch directory dir (for its stdin,
// stdout and stderr files).
CliResult run_program(const Launch& launch, const std::string& dir);

// Whether this process can start programs without its privileges: it is not
// root, or root has setpriv to become "nobody".
bool can_run_unprivileged();
// The words that start a program so (none when this process is not root).
std::vector<std::string> unprivileged_prefix();

class Cli : public ::testing::Test {
protected:
    // Runs the tool with args, stdin holding input; the token DB in args
    // stands for the scratch database's base path.
    CliResult run(std::vector<std::string> args, const std::string& input = "");
    // The same as an unprivileged user (see can_run_unprivileged).
    CliResult run_unprivileged(std::vector<std::string> args, const std::string& input = "");
    // Runs a command that must succeed and returns its stdout.
    std::string ok(const std::vector<std::string>& args, const std::string& input = "");
    // A database with keys a and b (b a child of a) and a lone key c.
    void make_sample();

    TempDir dir;
    std::string db = dir.file("db");
    rlim_t stack_limit = 0;   // the tool's stack limit in bytes; 0 leaves it as it is
    std::string stdout_path;  // where the tool's stdout goes; empty: a scratch file

private:
    CliResult run_with(std::vector<std::string> prefix, std::vector<std::string> args,
                       const std::string& input);
};

// Every line of text, without its newline.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace orv::test
