#include "tools/writer_probe.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

// The first byte of the writer's zone (2^62), past any real file length; see
// docs/locks.md.
constexpr std::string_view kWriterZone = "4611686018427387904";

bool is_number(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether an fdinfo text holds a write lock starting at the writer's zone. A
// lock line reads "lock:\t1: OFDLCK ADVISORY WRITE -1 08:01:123 START END".
bool holds_writer_zone(const fs::path& fdinfo) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("lock:")) continue;
        std::istringstream words(line);
        std::string w;
        bool write = false;
        bool zone = false;
        while (words >> w) {
            if (w == "WRITE") write = true;
            if (w == kWriterZone) zone = true;
        }
        if (write && zone) return true;
    }
    return false;
}

std::string program_of(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::optional<ProcessInfo> find_writer(const std::string& base) {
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
            if (holds_writer_zone(proc->path() / "fdinfo" / fd->path().filename())) {
                return ProcessInfo{std::stol(pid), program_of(proc->path())};
            }
        }
    }
    return std::nullopt;
}

}  // namespace orvalo_tool
