#include "tools/writer_probe.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

// The writer's zone (byte 2^62) and the token zone (byte 2^62 + 1), past
// any real file length; see docs/locks.md. Every opener holds the token
// shared; exclusive access holds it for writing.
constexpr uint64_t kWriterZone = 1ULL << 62;
constexpr uint64_t kTokenZone = kWriterZone + 1;

bool is_number(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether an fdinfo text holds a write lock over byte zone. A lock line
// reads "lock:\t1: OFDLCK ADVISORY WRITE -1 08:01:123 START END" (END may be
// "EOF"); the system merges neighbouring locks of one holder into one line,
// so the byte may lie anywhere in the range.
bool holds_for_writing(const fs::path& fdinfo, uint64_t zone) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("lock:")) continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() < 2 || std::find(w.begin(), w.end(), "WRITE") == w.end()) continue;
        const std::string& start = w[w.size() - 2];
        const std::string& end = w[w.size() - 1];
        if (!is_number(start) || (!is_number(end) && end != "EOF")) continue;
        if (std::stoull(start) <= zone && (end == "EOF" || zone <= std::stoull(end))) return true;
    }
    return false;
}

std::string program_of(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The process other than this one with a descriptor on base's index file
// whose fdinfo shows byte zone locked for writing.
std::optional<ProcessInfo> find_holder(const std::string& base, uint64_t zone) {
    std::error_code ec;
    fs::path index = fs::weakly_canonical(fs::absolute(base + ".idx", ec), ec);
    if (ec) return std::nullopt;
    fs::path self = fs::read_symlink("/proc/self", ec);
    std::string self_pid = ec ? std::string() : self.filename().string();

    // Processes come and go during the walk: every step takes an error code
    // and a vanished entry is skipped.
    const fs::directory_iterator end;
    for (fs::directory_iterator proc("/proc", ec); !ec && proc != end; proc.increment(ec)) {
        std::string pid = proc->path().filename().string();
        if (!is_number(pid) || pid == self_pid) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            fs::path target = fs::read_symlink(fd->path(), link_ec);
            if (link_ec || target != index) continue;
            if (holds_for_writing(proc->path() / "fdinfo" / fd->path().filename(), zone)) {
                return ProcessInfo{std::stol(pid), program_of(proc->path())};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> find_writer(const std::string& base) {
    return find_holder(base, kWriterZone);
}

std::optional<ProcessInfo> find_exclusive_holder(const std::string& base) {
    return find_holder(base, kTokenZone);
}

}  // namespace orvalo_tool
