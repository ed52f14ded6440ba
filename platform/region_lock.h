// Byte-range locks between processes, on the File seam of env.h.
//
// Locks are open-file-description locks taken without blocking; a wait is a
// series of attempts kRetryMs apart. They belong to one open file, so two
// OpenFiles in one process conflict exactly as two processes do, and the
// kernel drops them when a process dies.
//
// The zones that coordinate the library's readers and writers lie past any
// real file length (docs/locks.md has the whole map):
//   [0, kWholeFileEnd)  "the whole file": a save takes it exclusively;
//   kPendingZone        inside the whole file: a change of the files that is
//                       waiting for readers holds it exclusively, and a new
//                       read lock passes through it shared, so that new
//                       readers queue behind a waiting save instead of
//                       starving it;
//   kReadZone           inside the whole file: readers hold it shared, so a
//                       save waits for them;
//   kWriterZone         the single writer, outside the whole file, so that a
//                       writer can save while it holds it;
//   kTokenZone          held shared by every opener, taken exclusively for
//                       exclusive access; outside the whole file, so that an
//                       exclusive whole-file lock does not keep openers out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace orv::plat {

constexpr uint64_t kWholeFileEnd = 1ULL << 62;
constexpr uint64_t kPendingZone = kWholeFileEnd - 2;
constexpr uint64_t kReadZone = kWholeFileEnd - 1;
constexpr uint64_t kWriterZone = kWholeFileEnd;
constexpr uint64_t kTokenZone = kWholeFileEnd + 1;

// Pause between two lock attempts: 100 attempts wait about one second.
constexpr uint32_t kRetryMs = 10;

// The access request_access grants.
constexpr int kAccessRead = 0;
constexpr int kAccessWrite = 1;
constexpr int kAccessNone = 2;

// What a lock covers: [offset, offset + length) in mode.
struct LockData {
    uint64_t offset = 0;
    uint64_t length = 0;
    LockMode mode = LockMode::kShared;
};

class LockSet;

// One lock taken through a LockSet; the destructor releases it. A refused
// attempt gives an invalid RegionLock that still tells what was asked and
// why it was refused. The OpenFile it came from must outlive it.
class RegionLock {
public:
    RegionLock() = default;
    ~RegionLock() { release(); }
    RegionLock(RegionLock&& other) noexcept;
    RegionLock& operator=(RegionLock&& other) noexcept;
    RegionLock(const RegionLock&) = delete;
    RegionLock& operator=(const RegionLock&) = delete;

    bool valid() const { return set_ != nullptr; }
    // The range and mode held, or asked for when the attempt was refused.
    LockData data() const { return data_; }
    // 0 for a valid lock (or one never asked for); -EAGAIN when another
    // holder conflicted; another -errno when the system refused the call.
    int error() const { return error_; }
    // Releases the lock now; the object becomes invalid.
    void release();

private:
    friend class LockSet;
    RegionLock(LockSet* set, uint64_t id, const LockData& data, int error)
        : set_(set), id_(id), data_(data), error_(error) {}

    LockSet* set_ = nullptr;
    uint64_t id_ = 0;
    LockData data_;
    int error_ = 0;
};

// Counted locks on one File. Locks of the set may overlap; for every byte the
// system holds the strongest mode among the live locks that cover it.
// Taking a lock exclusively over bytes partly held shared upgrades them in one
// system call, so a conflict leaves everything as it was; a lock that needs
// several pieces is rolled back when one of them is refused. Releasing a lock
// downgrades or unlocks only the bytes that no other live lock still needs.
class LockSet {
public:
    explicit LockSet(File& file) : file_(file) {}
    LockSet(const LockSet&) = delete;
    LockSet& operator=(const LockSet&) = delete;

    // One attempt, never blocking. The result is invalid when another holder
    // conflicts (error() -EAGAIN) or the system refuses (another -errno).
    RegionLock try_lock(const LockData& lock);
    // Number of live locks.
    size_t count() const { return held_.size(); }

private:
    friend class RegionLock;
    struct Held {
        uint64_t id;
        LockData data;
    };
    // A run of bytes with one strongest mode among the held locks.
    enum class Level { kNone, kShared, kExclusive };
    struct Segment {
        uint64_t begin;
        uint64_t end;
        Level level;
    };

    void release(uint64_t id);
    // [begin, end) cut into runs of equal strongest level over held_.
    std::vector<Segment> coverage(uint64_t begin, uint64_t end) const;

    File& file_;
    std::vector<Held> held_;
    uint64_t next_id_ = 1;
};

// A file opened through Env::current() together with its locks. It holds the
// token zone for its whole life: shared for an ordinary opener, exclusive for
// exclusive access. Neither copyable nor movable: its locks refer to it.
class OpenFile {
    struct Key {
        explicit Key() = default;
    };

public:
    // Opens path in mode and takes the token in token_mode (one attempt).
    // Returns 0, -EAGAIN when the token conflicts with another opener, or the
    // -errno of the open. created_opt tells whether the open created the file
    // (also when the token is then refused: the file stays).
    static int open(const std::string& path, OpenMode mode, LockMode token_mode,
                    std::unique_ptr<OpenFile>* out, bool* created_opt = nullptr);

    OpenFile(Key, std::unique_ptr<File> file, int access, bool exclusive);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    File& file() { return *file_; }
    const std::string& path() const { return file_->path(); }
    // kAccessRead or kAccessWrite.
    int access() const { return access_; }
    // Whether the token is held exclusively.
    bool exclusive() const { return exclusive_; }
    LockSet& locks() { return locks_; }

private:
    // Declared in this order so that the token and then the set go before
    // the file closes.
    std::unique_ptr<File> file_;
    int access_;
    bool exclusive_;
    LockSet locks_;
    RegionLock token_;
};

// The lock functions make up to attempts attempts (at least one), kRetryMs
// apart, while another holder conflicts; any other refusal ends them at once.
// The OpenFile must outlive the lock.
RegionLock lock_whole_file(OpenFile& file, LockMode mode, uint32_t attempts = 1);
RegionLock lock_zone(OpenFile& file, uint64_t offset, uint64_t length, LockMode mode,
                     uint32_t attempts = 1);
// The writer's zone, exclusively: one attempt unless wait is set.
RegionLock lock_final_zone(OpenFile& file, uint32_t attempts, bool wait);
// The read zone, shared. Each attempt first passes the pending zone (shared,
// let go at once): while a change of the files announced itself there, new
// read locks wait for it.
RegionLock obtain_read_lock(OpenFile& file, uint32_t attempts);
// The pending zone, exclusively: a change of the files that waits for the
// readers to let go announces itself, so that no new read lock is granted
// until the change is done and lets it go.
RegionLock announce_change(OpenFile& file, uint32_t attempts);
// The token zone exclusively, on a file this OpenFile already has open:
// exclusive access for as long as the lock is held (one attempt; refused
// while any other OpenFile has the file open). Releasing it gives the
// shared token back. The file must be open for writing.
RegionLock claim_exclusive_access(OpenFile& file);
// Takes again a lock described by data (one attempt).
RegionLock relock(OpenFile& file, const LockData& data);

// Opens path for the access mode asks and takes the shared token. Returns
// kAccessWrite (kReadWrite or kCreateReadWrite opened read-write),
// kAccessRead (kRead, or write asked but refused by the file's permissions or
// a read-only volume while the file exists), or kAccessNone: the file is
// missing (nothing is created for kRead and kReadWrite), cannot be opened, or
// another opener holds exclusive access. *out is set only when access is
// granted.
int request_access(const std::string& path, OpenMode mode, std::unique_ptr<OpenFile>* out,
                   bool* created_opt = nullptr);

// Opens path in mode and takes the token exclusively. Null when any other
// OpenFile, in this process or another, has the file open, or when the file
// cannot be opened in that mode. The exclusive token is a write lock, which
// the system grants only on a file open for writing: kRead always gives null.
std::unique_ptr<OpenFile> obtain_exclusive_access(const std::string& path, OpenMode mode,
                                                  bool* created_opt = nullptr);

}  // namespace orv::plat
