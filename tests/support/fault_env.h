// FaultEnv: an Env that keeps a whole file system in memory, for tests that
// must show what happens when a file operation fails or the power goes.
//
// Files and names. Paths are plain strings compared byte for byte; a
// directory is implicit: it is the parent part of the paths under it
// (plat::dir_of). Each name points at a file ("inode"); several File objects
// may be open on one file and share its contents, and a removed or replaced
// file stays readable through the File objects already open on it.
//
// Mutating operations. Every call that changes the disk (pwrite, pwritev,
// truncate, sync, sync_dir, a creation by open, rename, remove, set_mtime on a
// file or a path) is one mutating operation with an index counted from 1.
// A call refused for a reason of its own (a missing file, a read-only handle)
// changes nothing and takes no index. copy_from is a truncation followed by
// chunked writes, each its own operation. Every operation is kept in a trace.
//
// Faults. fail_op(n, errno) makes the nth mutating operation fail without
// effect, returning -errno; a rule may cover several operations and may be
// limited to paths that contain a text or to one kind of operation.
//
// Power cuts. The disk model keeps, per file, the durable contents (as of its
// last successful sync) and the writes, truncations and time changes made
// since; per directory, the durable set of names and the current one (sync_dir
// makes the current names of that directory durable; a file's sync does not
// make its name durable), and the creations, renames and removals made since
// the directory was last synced. After cut_power_after(n) the power goes once
// the nth operation has completed: every later call fails with -EIO and
// changes nothing. reboot(mode, seed, names) computes what the disk holds
// under a CrashMode for the contents and a NameMode for the directory
// entries, and brings the Env back: File objects from before stay dead (-EIO)
// and every lock is gone.
//
// Clock. A logical clock in nanoseconds moves by a settable step on every
// call (default 1 ms) and by sleep_ms; writes set a file's mtime to the clock
// rounded down to a settable granularity (default 1 ns; 1 s models a coarse
// file-system clock). set_mtime_ns stores its value exactly.
//
// Locks emulate Linux open-file-description locks: each File is an owner, a
// conflicting lock of another owner fails with -EAGAIN, a lock of the same
// owner replaces the mode of the range it covers, closing a File drops its
// locks. Non-blocking only.
//
// Single-threaded, like the library it serves.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace orv::test {

// What survives of the changes that were not made durable when the power went.
enum class CrashMode {
    kNone,          // no unsynced write, truncation or time change survives
    kAll,           // every one survives: the disk holds what was last written
    kRandomSubset,  // each survives independently with probability 1/2, in order
    kTornLast,      // all survive except each file's last write, cut at a
                    // random multiple of 512 bytes of its length (maybe 0)
};

// What survives of the creations, renames and removals that no sync_dir of
// their directory made durable. A rename between two directories has a half
// in each: the half of a directory synced since is durable, the other half
// survives or not with the rename.
enum class NameMode {
    kSyncedOnly,     // none: each directory holds its names as of its last sync_dir
    kOrderedPrefix,  // the first k of them in the order they were made (k at
                     // random): a file system that journals them in order (ext4)
    kAnySubset,      // each on its own, with probability 1/2: unsynced directory
                     // changes may be lost or reach the disk in another order
};

enum class OpKind { kWrite, kTruncate, kSync, kSyncDir, kCreate, kRename, kRemove, kSetMtime };

std::string_view op_kind_name(OpKind kind);

// One mutating operation as the trace keeps it.
struct OpRecord {
    uint64_t index = 0;
    OpKind kind = OpKind::kWrite;
    std::string path;     // the file, the directory of a sync_dir, a rename's source
    std::string to;       // a rename's target
    uint64_t offset = 0;  // a write's offset
    uint64_t length = 0;  // a write's length, a truncation's new length
    int result = 0;       // 0 or the injected -errno
};

// A fault rule: starting at the mutating operation with index `first`, the
// next `count` operations that match fail with -error and change nothing.
// An operation matches when its path (or a rename's target) contains
// path_contains and, when kind is given, it is of that kind.
struct FaultRule {
    uint64_t first = 1;
    int error = EIO;
    uint64_t count = 1;
    std::string path_contains;
    std::optional<OpKind> kind;
};

// A byte-range lock as the Env holds it (for tests that inspect locks).
struct LockInfo {
    uint64_t owner = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    plat::LockMode mode = plat::LockMode::kShared;
};

namespace fault_env_detail {
struct Core;
struct State;
}  // namespace fault_env_detail

class FaultEnv final : public plat::Env {
public:
    // The whole disk state (files, durable and pending contents, names, the
    // clock, the operation counter and trace): a copyable value.
    class Snapshot {
    public:
        Snapshot() = default;
        bool valid() const { return state_ != nullptr; }

    private:
        friend class FaultEnv;
        std::shared_ptr<const fault_env_detail::State> state_;
    };

    FaultEnv();
    ~FaultEnv() override;
    FaultEnv(const FaultEnv&) = delete;
    FaultEnv& operator=(const FaultEnv&) = delete;

    // ---- plat::Env ----
    int open(const std::string& path, plat::OpenMode mode, std::unique_ptr<plat::File>* out,
             bool* created_opt = nullptr) override;
    bool exists(const std::string& path) override;
    bool can_read(const std::string& path) override;
    bool can_write(const std::string& path) override;
    int64_t file_size(const std::string& path) override;
    int remove(const std::string& path) override;
    int rename(const std::string& from, const std::string& to) override;
    int sync_dir(const std::string& dir) override;
    int mtime_ns(const std::string& path, int64_t* out) override;
    int set_mtime_ns(const std::string& path, int64_t ns) override;
    int free_space(const std::string& path, plat::DiskSpace* out) override;
    void sleep_ms(uint32_t ms) override;

    // ---- settings ----
    // Read-only files refuse to be opened for writing (-EACCES).
    void set_read_only(const std::string& path, bool read_only);
    void set_free_space(double bytes);
    // Writes and truncations that would make a file longer fail with -EFBIG
    // (default 1 GiB), so that a wild offset is an error, not an allocation.
    void set_max_file_size(uint64_t bytes);
    void set_clock_granularity_ns(int64_t ns);
    void set_clock_step_ns(int64_t ns);
    int64_t now_ns() const;
    void advance_clock_ns(int64_t ns);

    // ---- faults and power ----
    // Fails mutating operations n .. n+count-1 (or, with a path filter, the
    // next count operations from n whose path contains the text). n must lie
    // in the future: n > mutating_ops().
    void fail_op(uint64_t n, int error, uint64_t count = 1, std::string path_contains = {});
    void add_fault(FaultRule rule);
    void clear_faults();
    // The power goes once operation n (> mutating_ops()) has completed.
    void cut_power_after(uint64_t n);
    void cut_power_now();
    bool powered() const;
    // Index of the last operation before the power went (0: no cut yet).
    uint64_t power_cut_at() const;
    // Computes what the disk holds and brings the Env back (cutting the power
    // first when it is still on). Faults and a pending cut are cleared.
    void reboot(CrashMode mode, uint64_t seed = 0, NameMode names = NameMode::kSyncedOnly);

    // ---- inspection and set-up ----
    // Current contents of a file, whatever the power state.
    std::optional<std::string> read_file(const std::string& path) const;
    // Creates or replaces a file's contents and makes contents and name
    // durable at once; not a mutating operation.
    void write_file(const std::string& path, std::string_view bytes);
    // Current file names, sorted.
    std::vector<std::string> list() const;
    uint64_t mutating_ops() const;
    const std::vector<OpRecord>& trace() const;
    // The trace as text, one operation a line (the last `last` operations).
    std::string trace_text(size_t last = SIZE_MAX) const;
    // Unsynced writes, truncations and time changes over all files.
    size_t pending_changes() const;
    // Live File objects (those opened since the last reboot or restore).
    size_t open_files() const;
    std::vector<LockInfo> locks_of(const std::string& path) const;
    // The lock owner of a File of this Env (0 for any other File).
    static uint64_t lock_owner(const plat::File& file);

    // Puts a snapshot back as the whole disk state. Like a reboot, it kills
    // every File opened before, drops all locks, clears faults and a pending
    // cut, and turns the power on.
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);

private:
    std::shared_ptr<fault_env_detail::Core> core_;
};

// Installs an Env as the current one for a scope and puts the previous back.
class ScopedCurrentEnv {
public:
    explicit ScopedCurrentEnv(plat::Env* env) : previous_(plat::Env::current()) {
        plat::Env::set_current(env);
    }
    ~ScopedCurrentEnv() { plat::Env::set_current(previous_); }
    ScopedCurrentEnv(const ScopedCurrentEnv&) = delete;
    ScopedCurrentEnv& operator=(const ScopedCurrentEnv&) = delete;

private:
    plat::Env* previous_;
};

}  // namespace orv::test
