#include "support/fault_env.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "platform/diagnostics.h"

namespace orv::test {

namespace fault_env_detail {

// An unsynced change of one file, kept so that a reboot can replay any
// subset of them over the durable contents.
struct Change {
    enum Kind { kWrite, kTruncate, kSetMtime } kind = kWrite;
    uint64_t offset = 0;  // a write's offset or a truncation's length
    std::string bytes;    // a write's data
    int64_t mtime = 0;    // the file's mtime once the change is made
};

struct Inode {
    std::string data;  // current contents
    int64_t mtime = 0;
    std::string durable;  // contents as of the last successful sync
    int64_t durable_mtime = 0;
    std::vector<Change> pending;  // changes since, in order
    bool read_only = false;
};

// A creation, rename or removal that a sync_dir of some directory it touches
// has not made durable yet.
struct NameOp {
    OpKind kind = OpKind::kCreate;  // kCreate, kRename or kRemove
    std::string path;               // the name created or removed, a rename's source
    std::string to;                 // a rename's target
    uint64_t inode = 0;
    std::vector<std::string> pending_dirs;  // directories not synced since
};

// Everything a snapshot keeps: the disk and the counters that number its
// operations.
struct State {
    std::map<uint64_t, Inode> inodes;
    std::map<std::string, uint64_t> names;          // current directory entries
    std::map<std::string, uint64_t> durable_names;  // entries that survive a cut
    std::vector<NameOp> name_log;                   // unsynced name changes, in order
    uint64_t next_inode = 1;
    int64_t clock_ns = 1'700'000'000LL * 1'000'000'000LL;
    uint64_t ops = 0;
    std::vector<OpRecord> trace;
    double free_bytes = 1e12;
};

struct LockRange {
    uint64_t owner;
    uint64_t start;
    uint64_t end;  // exclusive
    plat::LockMode mode;
};

// The state shared by the Env and its File objects; Files keep it alive, so
// a File that outlives its Env stays safe to call (it reports -EIO).
struct Core {
    State st;
    uint64_t epoch = 1;  // moves on at every reboot and restore: older Files die
    bool powered = true;
    uint64_t cut_after = 0;  // 0: no cut planned
    uint64_t cut_at = 0;
    std::vector<FaultRule> rules;
    std::map<uint64_t, int> open_count;  // live Files per inode
    std::map<uint64_t, std::vector<LockRange>> locks;
    uint64_t next_owner = 1;
    int64_t granularity_ns = 1;
    int64_t step_ns = 1'000'000;
    uint64_t max_file_size = 1ULL << 30;

    void tick() { st.clock_ns += step_ns; }
    int64_t file_time() const { return st.clock_ns - st.clock_ns % granularity_ns; }

    // Runs one mutating operation: gives it its index, fails it when a rule
    // says so, otherwise applies effect; records it and cuts the power when
    // the planned cut is reached. Returns 0 or the injected -errno.
    template <class Effect>
    int mutate(OpKind kind, const std::string& path, const std::string& to, uint64_t offset,
               uint64_t length, Effect&& effect) {
        OpRecord rec{++st.ops, kind, path, to, offset, length, 0};
        for (FaultRule& rule : rules) {
            if (rule.count == 0 || rec.index < rule.first) continue;
            if (rule.kind && *rule.kind != kind) continue;
            if (!rule.path_contains.empty() && path.find(rule.path_contains) == std::string::npos &&
                to.find(rule.path_contains) == std::string::npos) {
                continue;
            }
            --rule.count;
            rec.result = -rule.error;
            break;
        }
        if (rec.result == 0) effect();
        int result = rec.result;
        st.trace.push_back(std::move(rec));
        if (cut_after != 0 && st.ops >= cut_after) power_off();
        return result;
    }

    void power_off() {
        if (!powered) return;
        powered = false;
        cut_at = st.ops;
        cut_after = 0;
    }

    Inode* find(const std::string& path) {
        auto it = st.names.find(path);
        return it == st.names.end() ? nullptr : &st.inodes.at(it->second);
    }

    // Drops an inode nothing refers to any more: no current or durable name
    // and no live File.
    void collect(uint64_t id) {
        if (open_count.count(id) != 0) return;
        for (const auto& [name, target] : st.names)
            if (target == id) return;
        for (const auto& [name, target] : st.durable_names)
            if (target == id) return;
        st.inodes.erase(id);
        locks.erase(id);
    }

    void collect_all() {
        std::vector<uint64_t> ids;
        for (const auto& [id, inode] : st.inodes) ids.push_back(id);
        for (uint64_t id : ids) collect(id);
    }

    // Starts a new life: every File of the old one is dead, no lock is held.
    void new_epoch() {
        ++epoch;
        powered = true;
        cut_after = 0;
        rules.clear();
        open_count.clear();
        locks.clear();
    }
};

namespace {

// splitmix64: a small generator whose sequence is the same on every platform,
// so a seed names one crash outcome everywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    bool coin() { return (next() >> 63) != 0; }
    uint64_t below(uint64_t n) { return next() % n; }

private:
    uint64_t state_;
};

void apply_write(std::string& data, uint64_t offset, std::string_view bytes) {
    if (bytes.empty()) return;  // a write of nothing does not extend the file
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
    std::memcpy(data.data() + offset, bytes.data(), bytes.size());
}

// The directory a name lives in, in the form sync_dir compares: without
// trailing slashes.
std::string normal_dir(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string dir_key(const std::string& path) { return normal_dir(plat::dir_of(path)); }

// Records a name change for the crash model: pending in the directories it
// touches until each of them is synced.
void log_name_op(State& st, OpKind kind, const std::string& path, const std::string& to,
                 uint64_t inode) {
    NameOp op{kind, path, to, inode, {dir_key(path)}};
    if (kind == OpKind::kRename && dir_key(to) != op.pending_dirs[0])
        op.pending_dirs.push_back(dir_key(to));
    st.name_log.push_back(std::move(op));
}

bool pending_in(const NameOp& op, const std::string& path) {
    return std::find(op.pending_dirs.begin(), op.pending_dirs.end(), dir_key(path)) !=
           op.pending_dirs.end();
}

// Replays the halves of op that are still pending over names.
void replay(const NameOp& op, std::map<std::string, uint64_t>& names) {
    auto drop = [&](const std::string& path) {
        auto it = names.find(path);
        if (it != names.end() && it->second == op.inode) names.erase(it);
    };
    switch (op.kind) {
        case OpKind::kCreate:
            if (pending_in(op, op.path)) names[op.path] = op.inode;
            break;
        case OpKind::kRemove:
            if (pending_in(op, op.path)) drop(op.path);
            break;
        case OpKind::kRename:
            if (pending_in(op, op.path)) drop(op.path);
            if (pending_in(op, op.to)) names[op.to] = op.inode;
            break;
        default:
            break;
    }
}

bool is_dir(const State& st, const std::string& path) {
    std::string dir = normal_dir(path);
    if (dir == "." || dir == "/") return true;
    if (dir.empty()) return false;
    std::string prefix = dir + "/";
    auto it = st.names.lower_bound(prefix);
    return it != st.names.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Whether a file stands where a directory of path would have to be.
bool parent_is_file(const State& st, const std::string& path) {
    std::string dir = plat::dir_of(path);
    while (dir != "." && dir != "/") {
        if (st.names.count(normal_dir(dir)) != 0) return true;
        std::string up = plat::dir_of(dir);
        if (up == dir) break;
        dir = up;
    }
    return false;
}

bool valid_range(uint64_t offset, uint64_t length) {
    // As fcntl: the last byte must be a representable file offset.
    constexpr uint64_t kLimit = 1ULL << 63;
    return length != 0 && offset < kLimit && length <= kLimit - offset;
}

bool overlaps(const LockRange& r, uint64_t start, uint64_t end) {
    return r.start < end && start < r.end;
}

// Removes [start, end) from owner's ranges, splitting those that stick out.
void cut_range(std::vector<LockRange>& ranges, uint64_t owner, uint64_t start, uint64_t end) {
    std::vector<LockRange> out;
    out.reserve(ranges.size() + 1);
    for (const LockRange& r : ranges) {
        if (r.owner != owner || !overlaps(r, start, end)) {
            out.push_back(r);
            continue;
        }
        if (r.start < start) out.push_back({owner, r.start, start, r.mode});
        if (end < r.end) out.push_back({owner, end, r.end, r.mode});
    }
    ranges = std::move(out);
}

// Merges owner's touching ranges of one mode, as the kernel does.
void coalesce(std::vector<LockRange>& ranges, uint64_t owner) {
    std::vector<LockRange> mine;
    std::vector<LockRange> out;
    for (const LockRange& r : ranges) (r.owner == owner ? mine : out).push_back(r);
    std::sort(mine.begin(), mine.end(),
              [](const LockRange& a, const LockRange& b) { return a.start < b.start; });
    for (const LockRange& r : mine) {
        if (!out.empty() && out.back().owner == owner && out.back().mode == r.mode &&
            out.back().end == r.start) {
            out.back().end = r.end;
        } else {
            out.push_back(r);
        }
    }
    ranges = std::move(out);
}

}  // namespace

// One open file description on an inode of the Env.
class FaultFile final : public plat::File {
public:
    FaultFile(std::shared_ptr<Core> core, uint64_t inode, std::string path, plat::OpenMode mode)
        : core_(std::move(core)),
          inode_(inode),
          epoch_(core_->epoch),
          owner_(core_->next_owner++),
          path_(std::move(path)),
          writable_(mode != plat::OpenMode::kRead) {
        ++core_->open_count[inode_];
    }

    ~FaultFile() override {
        if (epoch_ != core_->epoch) return;  // a File of an earlier life owns nothing
        auto locks = core_->locks.find(inode_);
        if (locks != core_->locks.end()) {
            std::erase_if(locks->second, [&](const LockRange& r) { return r.owner == owner_; });
        }
        auto count = core_->open_count.find(inode_);
        if (count != core_->open_count.end() && --count->second == 0) {
            core_->open_count.erase(count);
            core_->collect(inode_);
        }
    }

    FaultFile(const FaultFile&) = delete;
    FaultFile& operator=(const FaultFile&) = delete;

    uint64_t owner() const { return owner_; }
    const std::string& path() const override { return path_; }

    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        if (!alive()) return -EIO;
        core_->tick();
        const std::string& data = inode().data;
        if (offset >= data.size()) return 0;
        size_t count = std::min<uint64_t>(n, data.size() - offset);
        if (count > 0) std::memcpy(buf, data.data() + offset, count);
        return static_cast<int64_t>(count);
    }

    int64_t pwrite(uint64_t offset, const void* buf, size_t n) override {
        if (n > 0 && buf == nullptr) return -EFAULT;
        return write_bytes(offset, std::string_view(static_cast<const char*>(buf), n));
    }

    int64_t pwritev(uint64_t offset, std::span<const std::span<const std::byte>> pieces) override {
        // One gathered write is one operation, so a cut never falls between
        // its pieces (a torn crash may still cut it).
        std::string all;
        for (const auto& piece : pieces)
            all.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return write_bytes(offset, all);
    }

    int64_t size() override {
        if (!alive()) return -EIO;
        core_->tick();
        return static_cast<int64_t>(inode().data.size());
    }

    int truncate(uint64_t length) override {
        if (!alive()) return -EIO;
        core_->tick();
        if (!writable_) return -EINVAL;
        if (length > core_->max_file_size) return -EFBIG;
        unsynced_ = true;
        return core_->mutate(OpKind::kTruncate, path_, {}, 0, length, [&] {
            Inode& ino = inode();
            ino.data.resize(length, '\0');
            ino.mtime = core_->file_time();
            ino.pending.push_back({Change::kTruncate, length, {}, ino.mtime});
        });
    }

    int sync() override {
        if (!alive()) return -EIO;
        core_->tick();
        const int rc = core_->mutate(OpKind::kSync, path_, {}, 0, 0, [&] {
            Inode& ino = inode();
            ino.durable = ino.data;
            ino.durable_mtime = ino.mtime;
            ino.pending.clear();
        });
        if (rc == 0) unsynced_ = false;
        return rc;
    }

    // As the system's files: writes through this description since its last
    // successful sync.
    bool has_unsynced_writes() const override { return unsynced_; }

    int lock(uint64_t offset, uint64_t length, plat::LockMode mode) override {
        if (!alive()) return -EIO;
        core_->tick();
        if (!valid_range(offset, length)) return -EINVAL;
        // fcntl refuses a write lock on a descriptor not open for writing.
        if (mode == plat::LockMode::kExclusive && !writable_) return -EBADF;
        const uint64_t end = offset + length;
        std::vector<LockRange>& ranges = core_->locks[inode_];
        for (const LockRange& r : ranges) {
            if (r.owner == owner_ || !overlaps(r, offset, end)) continue;
            if (mode == plat::LockMode::kExclusive || r.mode == plat::LockMode::kExclusive) {
                return -EAGAIN;
            }
        }
        cut_range(ranges, owner_, offset, end);
        ranges.push_back({owner_, offset, end, mode});
        coalesce(ranges, owner_);
        return 0;
    }

    int unlock(uint64_t offset, uint64_t length) override {
        if (!alive()) return -EIO;
        core_->tick();
        if (!valid_range(offset, length)) return -EINVAL;
        auto it = core_->locks.find(inode_);
        if (it != core_->locks.end()) cut_range(it->second, owner_, offset, offset + length);
        return 0;
    }

    int mtime_ns(int64_t* out) override {
        ORV_CHECK_NN(out);
        if (!alive()) return -EIO;
        core_->tick();
        *out = inode().mtime;
        return 0;
    }

    int set_mtime_ns(int64_t ns) override {
        if (!alive()) return -EIO;
        core_->tick();
        return core_->mutate(OpKind::kSetMtime, path_, {}, 0, 0, [&] {
            Inode& ino = inode();
            ino.mtime = ns;
            ino.pending.push_back({Change::kSetMtime, 0, {}, ns});
        });
    }

    int copy_from(plat::File& src, void (*progress)(void* ctx, uint64_t done, uint64_t total),
                  void* ctx) override {
        if (!alive()) return -EIO;
        if (!writable_) return -EBADF;
        // The portable copy: a truncation and chunked writes, each of them a
        // mutating operation, so a cut can fall inside a copy.
        unsynced_ = true;
        return File::copy_from(src, progress, ctx);
    }

private:
    bool alive() const { return core_->powered && epoch_ == core_->epoch; }
    Inode& inode() { return core_->st.inodes.at(inode_); }

    int64_t write_bytes(uint64_t offset, std::string_view bytes) {
        if (!alive()) return -EIO;
        core_->tick();
        if (!writable_) return -EBADF;
        if (offset > core_->max_file_size || bytes.size() > core_->max_file_size - offset) {
            return -EFBIG;
        }
        unsynced_ = true;
        int rc = core_->mutate(OpKind::kWrite, path_, {}, offset, bytes.size(), [&] {
            Inode& ino = inode();
            apply_write(ino.data, offset, bytes);
            ino.mtime = core_->file_time();
            ino.pending.push_back({Change::kWrite, offset, std::string(bytes), ino.mtime});
        });
        return rc < 0 ? rc : static_cast<int64_t>(bytes.size());
    }

    std::shared_ptr<Core> core_;
    uint64_t inode_;
    uint64_t epoch_;
    uint64_t owner_;
    std::string path_;
    bool writable_;
    bool unsynced_ = false;
};

}  // namespace fault_env_detail

using namespace fault_env_detail;

std::string_view op_kind_name(OpKind kind) {
    switch (kind) {
        case OpKind::kWrite:
            return "write";
        case OpKind::kTruncate:
            return "truncate";
        case OpKind::kSync:
            return "sync";
        case OpKind::kSyncDir:
            return "sync_dir";
        case OpKind::kCreate:
            return "create";
        case OpKind::kRename:
            return "rename";
        case OpKind::kRemove:
            return "remove";
        case OpKind::kSetMtime:
            return "set_mtime";
    }
    return "?";
}

FaultEnv::FaultEnv() : core_(std::make_shared<Core>()) {}

FaultEnv::~FaultEnv() = default;

// ---- plat::Env -------------------------------------------------------------

int FaultEnv::open(const std::string& path, plat::OpenMode mode, std::unique_ptr<plat::File>* out,
                   bool* created_opt) {
    ORV_CHECK_NN(out);
    out->reset();
    if (created_opt) *created_opt = false;
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    if (path.empty()) return -ENOENT;
    auto it = c.st.names.find(path);
    if (it != c.st.names.end()) {
        if (mode != plat::OpenMode::kRead && c.st.inodes.at(it->second).read_only) return -EACCES;
        *out = std::make_unique<FaultFile>(core_, it->second, path, mode);
        return 0;
    }
    if (is_dir(c.st, path)) return -EISDIR;
    if (mode != plat::OpenMode::kCreateReadWrite) return -ENOENT;
    if (parent_is_file(c.st, path)) return -ENOTDIR;
    uint64_t id = 0;
    int rc = c.mutate(OpKind::kCreate, path, {}, 0, 0, [&] {
        id = c.st.next_inode++;
        Inode& ino = c.st.inodes[id];
        ino.mtime = ino.durable_mtime = c.file_time();
        c.st.names[path] = id;
        log_name_op(c.st, OpKind::kCreate, path, {}, id);
    });
    if (rc < 0) return rc;
    *out = std::make_unique<FaultFile>(core_, id, path, mode);
    if (created_opt) *created_opt = true;
    return 0;
}

bool FaultEnv::exists(const std::string& path) {
    Core& c = *core_;
    if (!c.powered) return false;
    c.tick();
    return c.st.names.count(path) != 0 || is_dir(c.st, path);
}

bool FaultEnv::can_read(const std::string& path) { return exists(path); }

bool FaultEnv::can_write(const std::string& path) {
    if (!exists(path)) return false;
    const Inode* ino = core_->find(path);
    return ino == nullptr || !ino->read_only;
}

int64_t FaultEnv::file_size(const std::string& path) {
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    if (const Inode* ino = c.find(path)) return static_cast<int64_t>(ino->data.size());
    return is_dir(c.st, path) ? -EISDIR : -ENOENT;
}

int FaultEnv::remove(const std::string& path) {
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    auto it = c.st.names.find(path);
    if (it == c.st.names.end()) return is_dir(c.st, path) ? -EISDIR : -ENOENT;
    const uint64_t id = it->second;
    int rc = c.mutate(OpKind::kRemove, path, {}, 0, 0, [&] {
        c.st.names.erase(path);
        log_name_op(c.st, OpKind::kRemove, path, {}, id);
    });
    if (rc == 0) c.collect(id);
    return rc;
}

int FaultEnv::rename(const std::string& from, const std::string& to) {
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    auto it = c.st.names.find(from);
    if (it == c.st.names.end()) return is_dir(c.st, from) ? -EISDIR : -ENOENT;
    if (to.empty()) return -ENOENT;
    if (c.st.names.count(to) == 0 && is_dir(c.st, to)) return -EISDIR;
    if (parent_is_file(c.st, to)) return -ENOTDIR;
    const uint64_t id = it->second;
    std::optional<uint64_t> replaced;
    if (auto old = c.st.names.find(to); old != c.st.names.end() && old->second != id) {
        replaced = old->second;
    }
    int rc = c.mutate(OpKind::kRename, from, to, 0, 0, [&] {
        if (from == to) return;
        c.st.names.erase(from);
        c.st.names[to] = id;
        log_name_op(c.st, OpKind::kRename, from, to, id);
    });
    if (rc == 0 && replaced) c.collect(*replaced);
    return rc;
}

int FaultEnv::sync_dir(const std::string& dir) {
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    const std::string key = normal_dir(dir);
    return c.mutate(OpKind::kSyncDir, dir, {}, 0, 0, [&] {
        std::vector<uint64_t> dropped;
        for (auto it = c.st.durable_names.begin(); it != c.st.durable_names.end();) {
            if (dir_key(it->first) == key) {
                dropped.push_back(it->second);
                it = c.st.durable_names.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [name, id] : c.st.names)
            if (dir_key(name) == key) c.st.durable_names[name] = id;
        // What was pending in this directory is durable now.
        for (NameOp& op : c.st.name_log) std::erase(op.pending_dirs, key);
        std::erase_if(c.st.name_log, [](const NameOp& op) { return op.pending_dirs.empty(); });
        for (uint64_t id : dropped) c.collect(id);
    });
}

int FaultEnv::mtime_ns(const std::string& path, int64_t* out) {
    ORV_CHECK_NN(out);
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    if (const Inode* ino = c.find(path)) {
        *out = ino->mtime;
        return 0;
    }
    if (is_dir(c.st, path)) {
        *out = 0;
        return 0;
    }
    return -ENOENT;
}

int FaultEnv::set_mtime_ns(const std::string& path, int64_t ns) {
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    Inode* ino = c.find(path);
    if (ino == nullptr) return is_dir(c.st, path) ? -EISDIR : -ENOENT;
    return c.mutate(OpKind::kSetMtime, path, {}, 0, 0, [&] {
        ino->mtime = ns;
        ino->pending.push_back({Change::kSetMtime, 0, {}, ns});
    });
}

int FaultEnv::free_space(const std::string& /*path*/, plat::DiskSpace* out) {
    ORV_CHECK_NN(out);
    Core& c = *core_;
    if (!c.powered) return -EIO;
    c.tick();
    out->free_bytes = c.st.free_bytes;
    return 0;
}

void FaultEnv::sleep_ms(uint32_t ms) {
    if (!core_->powered) return;
    core_->st.clock_ns += static_cast<int64_t>(ms) * 1'000'000;
}

// ---- settings --------------------------------------------------------------

void FaultEnv::set_read_only(const std::string& path, bool read_only) {
    Inode* ino = core_->find(path);
    ORV_CHECK_MSG(ino != nullptr, path);
    ino->read_only = read_only;
}

void FaultEnv::set_free_space(double bytes) { core_->st.free_bytes = bytes; }

void FaultEnv::set_max_file_size(uint64_t bytes) { core_->max_file_size = bytes; }

void FaultEnv::set_clock_granularity_ns(int64_t ns) {
    ORV_CHECK(ns > 0);
    core_->granularity_ns = ns;
}

void FaultEnv::set_clock_step_ns(int64_t ns) {
    ORV_CHECK(ns >= 0);
    core_->step_ns = ns;
}

int64_t FaultEnv::now_ns() const { return core_->st.clock_ns; }

void FaultEnv::advance_clock_ns(int64_t ns) {
    ORV_CHECK(ns >= 0);
    core_->st.clock_ns += ns;
}

// ---- faults and power ------------------------------------------------------

void FaultEnv::fail_op(uint64_t n, int error, uint64_t count, std::string path_contains) {
    add_fault(FaultRule{n, error, count, std::move(path_contains), std::nullopt});
}

void FaultEnv::add_fault(FaultRule rule) {
    ORV_CHECK(rule.error > 0);
    ORV_CHECK(rule.count > 0);
    // An index already passed would silently hit whatever comes next.
    ORV_CHECK_MSG(rule.first > core_->st.ops, std::to_string(core_->st.ops) + " done");
    core_->rules.push_back(std::move(rule));
}

void FaultEnv::clear_faults() { core_->rules.clear(); }

void FaultEnv::cut_power_after(uint64_t n) {
    ORV_CHECK_MSG(n > core_->st.ops, std::to_string(core_->st.ops) + " done");
    ORV_CHECK(core_->powered);
    core_->cut_after = n;
}

void FaultEnv::cut_power_now() { core_->power_off(); }

bool FaultEnv::powered() const { return core_->powered; }

uint64_t FaultEnv::power_cut_at() const { return core_->cut_at; }

void FaultEnv::reboot(CrashMode mode, uint64_t seed, NameMode names) {
    Core& c = *core_;
    c.power_off();
    Rng rng(seed);
    // Names first: the durable directory entries, and over them the unsynced
    // name changes that the name mode keeps, replayed in order. Their own
    // generator leaves the contents' outcome of a seed as it was.
    c.st.names = c.st.durable_names;
    Rng name_rng(seed ^ 0x6E616D65ULL);
    const size_t logged = c.st.name_log.size();
    const size_t prefix = names == NameMode::kOrderedPrefix ? name_rng.below(logged + 1) : 0;
    for (size_t i = 0; i < logged; ++i) {
        const bool keep = (names == NameMode::kOrderedPrefix && i < prefix) ||
                          (names == NameMode::kAnySubset && name_rng.coin());
        // A file that lost every name and handle before the cut is gone
        // for good: its creation is not replayed.
        if (keep && c.st.inodes.count(c.st.name_log[i].inode) != 0)
            replay(c.st.name_log[i], c.st.names);
    }
    c.st.durable_names = c.st.names;
    c.st.name_log.clear();
    c.open_count.clear();
    c.collect_all();
    for (auto& [id, ino] : c.st.inodes) {
        std::string data = ino.durable;
        int64_t mtime = ino.durable_mtime;
        // In kTornLast the last write of the file is the one that tears.
        size_t torn = ino.pending.size();
        if (mode == CrashMode::kTornLast) {
            for (size_t i = ino.pending.size(); i-- > 0;) {
                const Change& ch = ino.pending[i];
                if (ch.kind == Change::kWrite && !ch.bytes.empty()) {
                    torn = i;
                    break;
                }
            }
        }
        for (size_t i = 0; i < ino.pending.size(); ++i) {
            const Change& ch = ino.pending[i];
            std::string_view bytes = ch.bytes;
            bool keep = mode == CrashMode::kAll || mode == CrashMode::kTornLast ||
                        (mode == CrashMode::kRandomSubset && rng.coin());
            if (!keep) continue;
            if (i == torn) {
                // Sectors reach the disk whole: what survives is a prefix of
                // whole 512-byte blocks, never the whole write.
                uint64_t blocks = (bytes.size() - 1) / 512 + 1;
                bytes = bytes.substr(0, rng.below(blocks) * 512);
                if (bytes.empty()) continue;
            }
            switch (ch.kind) {
                case Change::kWrite:
                    apply_write(data, ch.offset, bytes);
                    break;
                case Change::kTruncate:
                    data.resize(ch.offset, '\0');
                    break;
                case Change::kSetMtime:
                    break;
            }
            mtime = ch.mtime;
        }
        ino.data = ino.durable = std::move(data);
        ino.mtime = ino.durable_mtime = mtime;
        ino.pending.clear();
    }
    c.new_epoch();
}

// ---- inspection and set-up -------------------------------------------------

std::optional<std::string> FaultEnv::read_file(const std::string& path) const {
    const Inode* ino = core_->find(path);
    if (ino == nullptr) return std::nullopt;
    return ino->data;
}

void FaultEnv::write_file(const std::string& path, std::string_view bytes) {
    Core& c = *core_;
    ORV_CHECK(!path.empty());
    ORV_CHECK_MSG(bytes.size() <= c.max_file_size, path);
    Inode* ino = c.find(path);
    if (ino == nullptr) {
        uint64_t id = c.st.next_inode++;
        ino = &c.st.inodes[id];
        c.st.names[path] = id;
    }
    const uint64_t id = c.st.names.at(path);
    if (auto old = c.st.durable_names.find(path);
        old != c.st.durable_names.end() && old->second != id) {
        const uint64_t old_id = old->second;
        old->second = id;
        c.collect(old_id);
    }
    c.st.durable_names[path] = id;
    // The name is durable as it is now: no earlier change of it is replayed.
    std::erase_if(c.st.name_log,
                  [&](const NameOp& op) { return op.path == path || op.to == path; });
    ino->data = ino->durable = std::string(bytes);
    ino->mtime = ino->durable_mtime = c.file_time();
    ino->pending.clear();
}

std::vector<std::string> FaultEnv::list() const {
    std::vector<std::string> out;
    for (const auto& [name, id] : core_->st.names) out.push_back(name);
    return out;
}

uint64_t FaultEnv::mutating_ops() const { return core_->st.ops; }

const std::vector<OpRecord>& FaultEnv::trace() const { return core_->st.trace; }

std::string FaultEnv::trace_text(size_t last) const {
    const auto& trace = core_->st.trace;
    size_t from = trace.size() > last ? trace.size() - last : 0;
    std::string out;
    for (size_t i = from; i < trace.size(); ++i) {
        const OpRecord& r = trace[i];
        out +=
            "#" + std::to_string(r.index) + " " + std::string(op_kind_name(r.kind)) + " " + r.path;
        if (r.kind == OpKind::kRename) out += " -> " + r.to;
        if (r.kind == OpKind::kWrite) {
            out += " @" + std::to_string(r.offset) + " +" + std::to_string(r.length);
        }
        if (r.kind == OpKind::kTruncate) out += " to " + std::to_string(r.length);
        if (r.result != 0) {
            out += " = " + std::to_string(r.result) + " (" + std::strerror(-r.result) + ")";
        }
        out += "\n";
        if (r.index == core_->cut_at) out += "-- power cut --\n";
    }
    return out;
}

size_t FaultEnv::pending_changes() const {
    size_t n = 0;
    for (const auto& [id, ino] : core_->st.inodes) n += ino.pending.size();
    return n;
}

size_t FaultEnv::open_files() const {
    size_t n = 0;
    for (const auto& [id, count] : core_->open_count) n += static_cast<size_t>(count);
    return n;
}

std::vector<LockInfo> FaultEnv::locks_of(const std::string& path) const {
    std::vector<LockInfo> out;
    auto name = core_->st.names.find(path);
    if (name == core_->st.names.end()) return out;
    auto it = core_->locks.find(name->second);
    if (it == core_->locks.end()) return out;
    for (const auto& r : it->second) out.push_back({r.owner, r.start, r.end - r.start, r.mode});
    std::sort(out.begin(), out.end(), [](const LockInfo& a, const LockInfo& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.owner < b.owner;
    });
    return out;
}

uint64_t FaultEnv::lock_owner(const plat::File& file) {
    const auto* f = dynamic_cast<const FaultFile*>(&file);
    return f ? f->owner() : 0;
}

FaultEnv::Snapshot FaultEnv::snapshot() const {
    Snapshot s;
    s.state_ = std::make_shared<const State>(core_->st);
    return s;
}

void FaultEnv::restore(const Snapshot& snapshot) {
    ORV_CHECK(snapshot.valid());
    core_->st = *snapshot.state_;
    core_->cut_at = 0;
    core_->new_epoch();
    // Inodes kept alive only by Files of the snapshot's time have no owner now.
    core_->collect_all();
}

}  // namespace orv::test
