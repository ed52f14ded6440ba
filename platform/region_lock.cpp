#include "platform/region_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/diagnostics.h"

namespace orv::plat {
namespace {

// The kernel addresses lock ranges with a signed 64-bit offset.
constexpr uint64_t kMaxLockEnd = static_cast<uint64_t>(INT64_MAX);

}  // namespace

// ---- RegionLock ------------------------------------------------------------

RegionLock::RegionLock(RegionLock&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)),
      id_(other.id_),
      data_(other.data_),
      error_(other.error_) {}

RegionLock& RegionLock::operator=(RegionLock&& other) noexcept {
    if (this != &other) {
        release();
        set_ = std::exchange(other.set_, nullptr);
        id_ = other.id_;
        data_ = other.data_;
        error_ = other.error_;
    }
    return *this;
}

void RegionLock::release() {
    if (set_ == nullptr) return;
    std::exchange(set_, nullptr)->release(id_);
}

// ---- LockSet ---------------------------------------------------------------

std::vector<LockSet::Segment> LockSet::coverage(uint64_t begin, uint64_t end) const {
    std::vector<uint64_t> cuts{begin, end};
    for (const Held& h : held_) {
        uint64_t b = h.data.offset;
        uint64_t e = h.data.offset + h.data.length;
        if (b > begin && b < end) cuts.push_back(b);
        if (e > begin && e < end) cuts.push_back(e);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<Segment> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        // Coverage is constant between two cuts; the first byte stands for all.
        uint64_t at = cuts[i];
        Level level = Level::kNone;
        for (const Held& h : held_) {
            if (h.data.offset <= at && at - h.data.offset < h.data.length) {
                Level l = h.data.mode == LockMode::kExclusive ? Level::kExclusive : Level::kShared;
                level = std::max(level, l);
            }
        }
        if (!out.empty() && out.back().level == level) {
            out.back().end = cuts[i + 1];
        } else {
            out.push_back({at, cuts[i + 1], level});
        }
    }
    return out;
}

RegionLock LockSet::try_lock(const LockData& lock) {
    ORV_CHECK(lock.length > 0);
    ORV_CHECK(lock.offset <= kMaxLockEnd && lock.length <= kMaxLockEnd - lock.offset);
    const uint64_t end = lock.offset + lock.length;

    if (lock.mode == LockMode::kExclusive) {
        // One call over the whole range: bytes held shared by this set are
        // upgraded, bytes already exclusive stay so, and a conflict anywhere
        // leaves every byte as it was.
        int rc = file_.lock(lock.offset, lock.length, LockMode::kExclusive);
        if (rc < 0) return RegionLock(nullptr, 0, lock, rc);
    } else {
        // Only bytes no live lock covers need a call: a shared lock over bytes
        // held exclusive would downgrade them.
        std::vector<Segment> taken;
        for (const Segment& s : coverage(lock.offset, end)) {
            if (s.level != Level::kNone) continue;
            int rc = file_.lock(s.begin, s.end - s.begin, LockMode::kShared);
            if (rc < 0) {
                // These pieces were unlocked before; unlocking them restores
                // that. Should an unlock fail, the byte stays locked, which is
                // stronger than needed and never weaker; a later call on it
                // sets it right.
                for (const Segment& t : taken) file_.unlock(t.begin, t.end - t.begin);
                return RegionLock(nullptr, 0, lock, rc);
            }
            taken.push_back(s);
        }
    }
    uint64_t id = next_id_++;
    held_.push_back({id, lock});
    return RegionLock(this, id, lock, 0);
}

void LockSet::release(uint64_t id) {
    auto it = std::find_if(held_.begin(), held_.end(), [id](const Held& h) { return h.id == id; });
    // Only a RegionLock of this set releases, once; this runs in destructors,
    // where a fatal error could not unwind.
    if (it == held_.end()) return;
    const LockData gone = it->data;
    held_.erase(it);

    // What the remaining locks still need over the released range decides
    // each byte: nothing (unlock), shared where the released lock was
    // exclusive (downgrade), or what the system already holds.
    for (const Segment& s : coverage(gone.offset, gone.offset + gone.length)) {
        if (s.level == Level::kNone) {
            file_.unlock(s.begin, s.end - s.begin);
        } else if (s.level == Level::kShared && gone.mode == LockMode::kExclusive) {
            // A downgrade of bytes this file holds exclusively conflicts with
            // nobody. Should the call fail anyway, the bytes stay exclusive:
            // stronger than needed, never weaker.
            file_.lock(s.begin, s.end - s.begin, LockMode::kShared);
        }
    }
}

// ---- OpenFile --------------------------------------------------------------

OpenFile::OpenFile(Key, std::unique_ptr<File> file, int access, bool exclusive)
    : file_(std::move(file)), access_(access), exclusive_(exclusive), locks_(*file_) {
    ORV_CHECK_NN(file_.get());
}

int OpenFile::open(const std::string& path, OpenMode mode, LockMode token_mode,
                   std::unique_ptr<OpenFile>* out, bool* created_opt) {
    ORV_CHECK_NN(out);
    out->reset();
    std::unique_ptr<File> file;
    int rc = Env::current()->open(path, mode, &file, created_opt);
    if (rc < 0) return rc;
    auto of = std::make_unique<OpenFile>(Key(), std::move(file),
                                         mode == OpenMode::kRead ? kAccessRead : kAccessWrite,
                                         token_mode == LockMode::kExclusive);
    of->token_ = of->locks_.try_lock({kTokenZone, 1, token_mode});
    if (!of->token_.valid()) return of->token_.error();
    *out = std::move(of);
    return 0;
}

// ---- Lock functions --------------------------------------------------------

RegionLock lock_zone(OpenFile& file, uint64_t offset, uint64_t length, LockMode mode,
                     uint32_t attempts) {
    const uint32_t tries = std::max<uint32_t>(attempts, 1);
    for (uint32_t i = 1;; ++i) {
        RegionLock lock = file.locks().try_lock({offset, length, mode});
        if (lock.valid() || lock.error() != -EAGAIN || i >= tries) return lock;
        Env::current()->sleep_ms(kRetryMs);
    }
}

RegionLock lock_whole_file(OpenFile& file, LockMode mode, uint32_t attempts) {
    return lock_zone(file, 0, kWholeFileEnd, mode, attempts);
}

RegionLock lock_final_zone(OpenFile& file, uint32_t attempts, bool wait) {
    return lock_zone(file, kWriterZone, 1, LockMode::kExclusive, wait ? attempts : 1);
}

RegionLock obtain_read_lock(OpenFile& file, uint32_t attempts) {
    const uint32_t tries = std::max<uint32_t>(attempts, 1);
    for (uint32_t i = 1;; ++i) {
        RegionLock lock;
        RegionLock gate = file.locks().try_lock({kPendingZone, 1, LockMode::kShared});
        if (gate.valid()) {
            lock = file.locks().try_lock({kReadZone, 1, LockMode::kShared});
            gate.release();
        } else {
            lock = std::move(gate);
        }
        if (lock.valid() || lock.error() != -EAGAIN || i >= tries) return lock;
        Env::current()->sleep_ms(kRetryMs);
    }
}

RegionLock announce_change(OpenFile& file, uint32_t attempts) {
    return lock_zone(file, kPendingZone, 1, LockMode::kExclusive, attempts);
}

RegionLock claim_exclusive_access(OpenFile& file) {
    return lock_zone(file, kTokenZone, 1, LockMode::kExclusive, 1);
}

RegionLock relock(OpenFile& file, const LockData& data) {
    return lock_zone(file, data.offset, data.length, data.mode, 1);
}

// ---- Access ----------------------------------------------------------------

int request_access(const std::string& path, OpenMode mode, std::unique_ptr<OpenFile>* out,
                   bool* created_opt) {
    ORV_CHECK_NN(out);
    out->reset();
    if (created_opt) *created_opt = false;
    if (mode == OpenMode::kRead) {
        return OpenFile::open(path, OpenMode::kRead, LockMode::kShared, out) == 0 ? kAccessRead
                                                                                  : kAccessNone;
    }
    int rc = OpenFile::open(path, mode, LockMode::kShared, out, created_opt);
    if (rc == 0) return kAccessWrite;
    // Write refused by the file's permissions or a read-only volume: the file
    // can still be read.
    if ((rc == -EACCES || rc == -EROFS || rc == -EPERM) && Env::current()->exists(path)) {
        if (OpenFile::open(path, OpenMode::kRead, LockMode::kShared, out) == 0) return kAccessRead;
    }
    return kAccessNone;
}

std::unique_ptr<OpenFile> obtain_exclusive_access(const std::string& path, OpenMode mode,
                                                  bool* created_opt) {
    std::unique_ptr<OpenFile> out;
    OpenFile::open(path, mode, LockMode::kExclusive, &out, created_opt);
    return out;
}

}  // namespace orv::plat
