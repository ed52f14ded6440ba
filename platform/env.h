// The file seam: every file and file-system access of the library goes through
// the process's current Env. The default Env calls the operating system; tests
// install another (an in-memory file system that injects errors and simulates
// power cuts). Nothing outside platform/ includes a system header for files.
//
// Results: functions return 0 (or a non-negative count) on success and a
// negative errno value on failure. Callers decide what a failure means; the
// library never ignores one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orv::plat {

enum class OpenMode {
    kRead,             // an existing file, read only ("rb")
    kReadWrite,        // an existing file, read and write ("r+b")
    kCreateReadWrite,  // read and write, created when missing, never truncated ("w+b")
};

enum class LockMode { kShared, kExclusive };

// A read-only mapping of the start of a file. It shows the file's bytes as
// they are, also as later writes change them. Touching a byte past the file's
// end (a file shortened under the view) is a fault, so a caller maps only a
// file that its locks keep from shrinking, and only as much as it checked.
class FileView {
public:
    virtual ~FileView() = default;
    virtual const unsigned char* data() const = 0;
    virtual uint64_t size() const = 0;
};

// One open file: one open file description. Byte-range locks belong to the
// open file (Linux open-file-description locks): two File objects on the same
// path conflict exactly as two processes would, and the kernel drops the
// locks of a process that dies. Locks of one File on overlapping ranges
// replace each other as fcntl locks do; LockSet (region_lock.h) layers
// counted locks on top.
class File {
public:
    virtual ~File() = default;
    virtual const std::string& path() const = 0;
    // Reads up to n bytes at offset; returns the count read (short only at the
    // end of the file) or -errno.
    virtual int64_t pread(uint64_t offset, void* buf, size_t n) = 0;
    // Writes all n bytes at offset; returns n or -errno.
    virtual int64_t pwrite(uint64_t offset, const void* buf, size_t n) = 0;
    // Writes the pieces one after another from offset (one gathered write
    // where the system has one); returns the total or -errno.
    virtual int64_t pwritev(uint64_t offset, std::span<const std::span<const std::byte>> pieces);
    // Current length, or -errno.
    virtual int64_t size() = 0;
    virtual int truncate(uint64_t length) = 0;
    // Commits the file's contents to stable storage (fdatasync/fsync).
    virtual int sync() = 0;
    // Whether writes made through this file (writes, truncations, copies)
    // may still wait for a sync(): false once a sync succeeded after the last
    // of them. A file that does not keep count says true.
    virtual bool has_unsynced_writes() const { return true; }
    // Non-blocking lock attempt: 0, -EAGAIN when another holder conflicts, or
    // another -errno. length 0 is not allowed.
    virtual int lock(uint64_t offset, uint64_t length, LockMode mode) = 0;
    virtual int unlock(uint64_t offset, uint64_t length) = 0;
    // Modification time in nanoseconds since the epoch.
    virtual int mtime_ns(int64_t* out) = 0;
    virtual int set_mtime_ns(int64_t ns) = 0;
    // Replaces this file's contents from byte 0 with the whole of src (the
    // file ends up exactly as long as src). Stays in the kernel where the
    // system allows (copy_file_range); progress receives bytes done and total.
    virtual int copy_from(File& src, void (*progress)(void* ctx, uint64_t done, uint64_t total),
                          void* ctx);
    // A view of the first length bytes (which the file must hold), or nullptr
    // where this file cannot be mapped: callers then read with pread. Files
    // of test Envs map nothing, so that every read meets their faults.
    virtual std::unique_ptr<FileView> map_read(uint64_t length) {
        static_cast<void>(length);
        return nullptr;
    }
};

struct DiskSpace {
    double free_bytes = 0;
};

class Env {
public:
    virtual ~Env() = default;

    // Opens path. created_opt tells whether the call created the file.
    virtual int open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out,
                     bool* created_opt = nullptr) = 0;
    virtual bool exists(const std::string& path) = 0;
    virtual bool can_read(const std::string& path) = 0;
    virtual bool can_write(const std::string& path) = 0;
    // Length of a file by path, or -errno.
    virtual int64_t file_size(const std::string& path) = 0;
    virtual int remove(const std::string& path) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // Makes creations, renames and deletions in the directory durable.
    virtual int sync_dir(const std::string& dir) = 0;
    virtual int mtime_ns(const std::string& path, int64_t* out) = 0;
    virtual int set_mtime_ns(const std::string& path, int64_t ns) = 0;
    // Free bytes of the volume that holds path (a file or a directory).
    virtual int free_space(const std::string& path, DiskSpace* out) = 0;
    // Sleeps (used by lock retries); test Envs may only advance a clock.
    virtual void sleep_ms(uint32_t ms) = 0;
    // The directory relative paths are taken from; test Envs, whose paths
    // are absolute, keep the root.
    virtual std::string current_directory() { return "/"; }

    // The process's current Env (the operating system's unless replaced).
    static Env* current();
    // Replaces the current Env (tests); nullptr restores the default. The
    // caller keeps ownership and must keep it alive while it is current.
    static void set_current(Env* env);
    static Env* system();
};

// The directory part of a path ("." when it has none).
std::string dir_of(const std::string& path);

// Text of an errno value, for error reports.
std::string error_text(int negative_errno);

}  // namespace orv::plat
