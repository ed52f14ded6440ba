// Finds the process that writes a database, or holds it exclusively. The library's locks are open
// file description locks, which /proc/locks lists without an owner; the fdinfo of each open file
// lists the locks held through it, so the writer is the process with a descriptor on the index file
// whose fdinfo shows the writer's zone locked for writing.
#pragma once

#include <optional>
#include <string>

namespace orvalo_tool {

struct ProcessInfo {
    long pid = 0;
    std::string program;  // /proc/PID/comm, "" when unreadable
};

// The writer of the database at base (other than this process), or nothing
// when the system does not let us find it.
std::optional<ProcessInfo> find_writer(const std::string& base);
// The process (other than this one) that holds the index file of base with
// exclusive access, which refuses every other open of it (a repair, a
// compaction or copy replacing it, a delete or rename in progress), or
// nothing.
std::optional<ProcessInfo> find_exclusive_holder(const std::string& base);

}  // namespace orvalo_tool
