// Takes locks on a file through the region-lock API in a process of its own,
// so that tests can show how locks behave between processes.
//
//   lock_holder PATH [OPEN] [LOCK...] [forever]
//
// OPEN (default "open"):
//   open              request_access(PATH, kReadWrite): the shared token
//   open-read         request_access(PATH, kRead)
//   exclusive-access  obtain_exclusive_access(PATH, kReadWrite)
// LOCK, each one attempt:
//   read              the read zone, shared
//   writer            the writer's zone, exclusive
//   whole-shared      the whole file, shared
//   whole-exclusive   the whole file, exclusive
//   OFFSET:LENGTH:shared | OFFSET:LENGTH:exclusive
//
// Prints "locked" when the open and every lock succeeded, then holds them
// until stdin closes (or, with "forever", until the process is killed).
// Prints "refused" and exits at once when any of them was refused.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/region_lock.h"

namespace {

using orv::plat::LockMode;
using orv::plat::OpenFile;
using orv::plat::RegionLock;

[[noreturn]] void usage(const char* what) {
    std::fprintf(stderr, "lock_holder: bad argument: %s\n", what);
    std::exit(2);
}

bool parse_mode(const std::string& text, LockMode* mode) {
    if (text == "shared") {
        *mode = LockMode::kShared;
    } else if (text == "exclusive") {
        *mode = LockMode::kExclusive;
    } else {
        return false;
    }
    return true;
}

RegionLock take(OpenFile& file, const std::string& spec) {
    if (spec == "read") return orv::plat::obtain_read_lock(file, 1);
    if (spec == "writer") return orv::plat::lock_final_zone(file, 1, false);
    if (spec == "whole-shared") return orv::plat::lock_whole_file(file, LockMode::kShared);
    if (spec == "whole-exclusive") return orv::plat::lock_whole_file(file, LockMode::kExclusive);
    // OFFSET:LENGTH:MODE
    size_t a = spec.find(':');
    size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
    if (b == std::string::npos) usage(spec.c_str());
    char* end = nullptr;
    errno = 0;
    unsigned long long offset = std::strtoull(spec.c_str(), &end, 10);
    if (errno != 0 || end != spec.c_str() + a) usage(spec.c_str());
    unsigned long long length = std::strtoull(spec.c_str() + a + 1, &end, 10);
    if (errno != 0 || end != spec.c_str() + b || length == 0) usage(spec.c_str());
    LockMode mode;
    if (!parse_mode(spec.substr(b + 1), &mode)) usage(spec.c_str());
    return orv::plat::lock_zone(file, offset, length, mode);
}

void say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("no path");
    const std::string path = argv[1];
    std::vector<std::string> specs(argv + 2, argv + argc);
    bool forever = !specs.empty() && specs.back() == "forever";
    if (forever) specs.pop_back();

    std::string how = "open";
    if (!specs.empty() && (specs.front() == "open" || specs.front() == "open-read" ||
                           specs.front() == "exclusive-access")) {
        how = specs.front();
        specs.erase(specs.begin());
    }

    std::unique_ptr<OpenFile> file;
    if (how == "exclusive-access") {
        file = orv::plat::obtain_exclusive_access(path, orv::plat::OpenMode::kReadWrite);
    } else {
        auto mode = how == "open" ? orv::plat::OpenMode::kReadWrite : orv::plat::OpenMode::kRead;
        if (orv::plat::request_access(path, mode, &file) == orv::plat::kAccessNone) file.reset();
    }
    if (!file) {
        say("refused");
        return 0;
    }

    std::vector<RegionLock> held;
    for (const std::string& spec : specs) {
        RegionLock lock = take(*file, spec);
        if (!lock.valid()) {
            // A conflict is the answer tests look for; anything else is worth
            // a line in the test's log.
            if (lock.error() != -EAGAIN) {
                std::fprintf(stderr, "lock_holder: %s: %s\n", spec.c_str(),
                             orv::plat::error_text(lock.error()).c_str());
            }
            say("refused");
            return 0;
        }
        held.push_back(std::move(lock));
    }
    say("locked");

    if (forever) {
        for (;;) pause();
    }
    char buf[64];
    for (;;) {
        ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
        if (r == 0 || (r < 0 && errno != EINTR)) break;
    }
    return 0;
}
