// The operating system's Env and File (Linux).
//
// Every call reports failure as -errno; interrupted calls and short transfers
// are retried here so that callers see a transfer either done or failed.
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the
// open file, not to the process, so two Files in one process conflict as two
// processes do, and the kernel drops them when the last descriptor of the
// open file closes or the process dies.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"

namespace orv::plat {
namespace {

// Largest byte count handed to one read or write call: Linux transfers at
// most this much per call anyway.
constexpr size_t kMaxTransfer = 0x7ffff000;
// Chunk of copy_file_range: large, so that the copy is a handful of calls,
// yet small enough that progress is reported every so often.
constexpr size_t kKernelCopyChunk = size_t{64} << 20;
// Chunk of the pread/pwrite fallback of copy_from.
constexpr size_t kUserCopyChunk = size_t{1} << 20;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

int neg_errno() { return errno > 0 ? -errno : -EIO; }

int64_t to_ns(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec from_ns(int64_t ns) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {  // times before the epoch: tv_nsec stays in [0, 1e9)
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

// Whether an offset and a count describe a range the kernel can address.
bool range_ok(uint64_t offset, uint64_t n) {
    return offset <= kMaxOffset && n <= kMaxOffset - offset;
}

class PosixFile final : public File {
public:
    PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixFile() override {
        // Durability comes from sync(); a close error has nothing left to say
        // about data the caller has not asked to commit.
        ::close(fd_);
    }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const override { return path_; }

    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        if (!range_ok(offset, n)) return -EINVAL;
        auto* p = static_cast<char*>(buf);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, p + done, std::min(n - done, kMaxTransfer),
                                static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return neg_errno();
            }
            if (r == 0) break;  // end of file
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    }

    int64_t pwrite(uint64_t offset, const void* buf, size_t n) override {
        if (!range_ok(offset, n)) return -EINVAL;
        unsynced_ = true;
        const auto* p = static_cast<const char*>(buf);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pwrite(fd_, p + done, std::min(n - done, kMaxTransfer),
                                 static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return neg_errno();
            }
            // A write that moves nothing would loop for ever; the device is
            // not taking data.
            if (r == 0) return -EIO;
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    }

    int64_t pwritev(uint64_t offset, std::span<const std::span<const std::byte>> pieces) override {
        std::vector<struct iovec> iov;
        iov.reserve(pieces.size());
        uint64_t total = 0;
        for (const auto& piece : pieces) {
            if (piece.empty()) continue;
            iov.push_back({const_cast<std::byte*>(piece.data()), piece.size()});
            total += piece.size();
        }
        if (!range_ok(offset, total)) return -EINVAL;
        unsynced_ = true;
        uint64_t done = 0;
        size_t first = 0;
        while (first < iov.size()) {
            int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
            ssize_t r = ::pwritev(fd_, &iov[first], count, static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return neg_errno();
            }
            if (r == 0) return -EIO;
            done += static_cast<uint64_t>(r);
            // Step over what was written; a piece written in part continues
            // from where the write stopped.
            auto left = static_cast<size_t>(r);
            while (first < iov.size() && left >= iov[first].iov_len) {
                left -= iov[first].iov_len;
                ++first;
            }
            if (left > 0) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        return static_cast<int64_t>(done);
    }

    int64_t size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return neg_errno();
        return static_cast<int64_t>(st.st_size);
    }

    int truncate(uint64_t length) override {
        if (length > kMaxOffset) return -EINVAL;
        unsynced_ = true;
        while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
            if (errno != EINTR) return neg_errno();
        }
        return 0;
    }

    int sync() override {
        while (::fdatasync(fd_) != 0) {
            if (errno == EINTR) continue;
            if (errno != EINVAL) return neg_errno();
            // Some file systems have no fdatasync; fsync commits at least as much.
            while (::fsync(fd_) != 0) {
                if (errno != EINTR) return neg_errno();
            }
            break;
        }
        unsynced_ = false;
        return 0;
    }

    bool has_unsynced_writes() const override { return unsynced_; }

    int lock(uint64_t offset, uint64_t length, LockMode mode) override {
        ORV_CHECK(length > 0);
        return set_lock(offset, length, mode == LockMode::kShared ? F_RDLCK : F_WRLCK);
    }

    int unlock(uint64_t offset, uint64_t length) override {
        ORV_CHECK(length > 0);
        return set_lock(offset, length, F_UNLCK);
    }

    int mtime_ns(int64_t* out) override {
        ORV_CHECK_NN(out);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return neg_errno();
        *out = to_ns(st.st_mtim);
        return 0;
    }

    int set_mtime_ns(int64_t ns) override {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
        times[1] = from_ns(ns);
        if (::futimens(fd_, times) != 0) return neg_errno();
        return 0;
    }

    int copy_from(File& src, void (*progress)(void* ctx, uint64_t done, uint64_t total),
                  void* ctx) override;

    std::unique_ptr<FileView> map_read(uint64_t length) override;

private:
    int set_lock(uint64_t offset, uint64_t length, short type) {
        if (!range_ok(offset, length)) return -EINVAL;
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = static_cast<off_t>(length);
        fl.l_pid = 0;  // required by open-file-description locks
        while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
            if (errno == EINTR) continue;
            // Both values mean "another holder conflicts".
            if (errno == EAGAIN || errno == EACCES) return -EAGAIN;
            return neg_errno();
        }
        return 0;
    }

    int fd_;
    std::string path_;
    bool unsynced_ = false;  // written since the last successful sync()
};

// Copies with pread/pwrite from offset done to length, for file systems
// where the kernel cannot copy between the two files.
int user_copy(PosixFile& dst, PosixFile& src, uint64_t done, uint64_t length,
              void (*progress)(void*, uint64_t, uint64_t), void* ctx) {
    std::vector<char> buf(std::min<uint64_t>(length - done, kUserCopyChunk));
    while (done < length) {
        size_t want = std::min<uint64_t>(length - done, buf.size());
        int64_t got = src.pread(done, buf.data(), want);
        if (got < 0) return static_cast<int>(got);
        if (got == 0) return dst.truncate(done);  // the source became shorter
        int64_t put = dst.pwrite(done, buf.data(), static_cast<size_t>(got));
        if (put < 0) return static_cast<int>(put);
        done += static_cast<uint64_t>(got);
        if (progress) progress(ctx, done, length);
    }
    return 0;
}

int PosixFile::copy_from(File& src_file, void (*progress)(void*, uint64_t, uint64_t), void* ctx) {
    auto* src = dynamic_cast<PosixFile*>(&src_file);
    if (src == nullptr) return File::copy_from(src_file, progress, ctx);
    unsynced_ = true;

    int64_t total = src->size();
    if (total < 0) return static_cast<int>(total);
    const auto length = static_cast<uint64_t>(total);
    if (int rc = truncate(length); rc < 0) return rc;

    // A reflink shares the source's blocks: no data moves at all. Any failure
    // (a file system without clones, two file systems, a source that is not
    // a regular file) leaves the destination as it was, and the copy below
    // either succeeds or reports its own error.
    if (length > 0 && ::ioctl(fd_, FICLONE, src->fd()) == 0) {
        if (progress) progress(ctx, length, length);
        return 0;
    }

    uint64_t done = 0;
    while (done < length) {
        auto in = static_cast<off_t>(done);
        auto out = static_cast<off_t>(done);
        size_t want = std::min<uint64_t>(length - done, kKernelCopyChunk);
        ssize_t r = ::copy_file_range(src->fd(), &in, fd_, &out, want, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                return user_copy(*this, *src, done, length, progress, ctx);
            }
            return neg_errno();
        }
        if (r == 0) return truncate(done);  // the source became shorter
        done += static_cast<uint64_t>(r);
        if (progress) progress(ctx, done, length);
    }
    if (length == 0 && progress) progress(ctx, 0, 0);
    return 0;
}

class PosixView final : public FileView {
public:
    PosixView(void* at, uint64_t length) : at_(at), length_(length) {}
    ~PosixView() override { ::munmap(at_, static_cast<size_t>(length_)); }
    const unsigned char* data() const override { return static_cast<const unsigned char*>(at_); }
    uint64_t size() const override { return length_; }

private:
    void* at_;
    uint64_t length_;
};

std::unique_ptr<FileView> PosixFile::map_read(uint64_t length) {
    if (length == 0 || length > SIZE_MAX || length > kMaxOffset) return nullptr;
    void* at = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::make_unique<PosixView>(at, length);
}

class PosixEnv final : public Env {
public:
    int open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out,
             bool* created_opt) override {
        ORV_CHECK_NN(out);
        out->reset();
        if (created_opt) *created_opt = false;
        bool created = false;
        int fd = -1;
        switch (mode) {
            case OpenMode::kRead:
                fd = open_retry(path, O_RDONLY | kFileFlags);
                break;
            case OpenMode::kReadWrite:
                fd = open_retry(path, O_RDWR | kFileFlags);
                break;
            case OpenMode::kCreateReadWrite:
                fd = open_or_create(path, &created);
                break;
        }
        if (fd < 0) return fd;
        // Only a regular file is a file to read, write and lock: a directory
        // opens read only, a FIFO or a device opens too (without blocking,
        // thanks to O_NONBLOCK), yet neither holds a database.
        struct stat st {};
        int err = 0;
        if (::fstat(fd, &st) != 0) {
            err = neg_errno();
        } else if (S_ISDIR(st.st_mode)) {
            err = -EISDIR;
        } else if (!S_ISREG(st.st_mode)) {
            err = -EINVAL;
        } else if (int fl = ::fcntl(fd, F_GETFL);
                   fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            err = neg_errno();
        }
        if (err != 0) {
            ::close(fd);
            return err;
        }
        *out = std::make_unique<PosixFile>(fd, path);
        if (created_opt) *created_opt = created;
        return 0;
    }

    bool exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    bool can_read(const std::string& path) override { return ::access(path.c_str(), R_OK) == 0; }
    bool can_write(const std::string& path) override { return ::access(path.c_str(), W_OK) == 0; }

    int64_t file_size(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return neg_errno();
        if (S_ISDIR(st.st_mode)) return -EISDIR;
        return static_cast<int64_t>(st.st_size);
    }

    int remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) return neg_errno();
        return 0;
    }

    int rename(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return neg_errno();
        return 0;
    }

    int sync_dir(const std::string& dir) override {
        int fd =
            open_retry(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fd;
        int rc = 0;
        while (::fsync(fd) != 0) {
            if (errno == EINTR) continue;
            // EINVAL: the file system keeps no directory state to commit (its
            // entries are durable once written, or never); nothing is lost.
            if (errno != EINVAL) rc = neg_errno();
            break;
        }
        ::close(fd);
        return rc;
    }

    int mtime_ns(const std::string& path, int64_t* out) override {
        ORV_CHECK_NN(out);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return neg_errno();
        *out = to_ns(st.st_mtim);
        return 0;
    }

    int set_mtime_ns(const std::string& path, int64_t ns) override {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = from_ns(ns);
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return neg_errno();
        return 0;
    }

    int free_space(const std::string& path, DiskSpace* out) override {
        ORV_CHECK_NN(out);
        struct statvfs vfs {};
        int rc = ::statvfs(path.c_str(), &vfs);
        // A file about to be created: ask the directory that will hold it.
        if (rc != 0 && errno == ENOENT) rc = ::statvfs(dir_of(path).c_str(), &vfs);
        if (rc != 0) return neg_errno();
        out->free_bytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
        return 0;
    }

    std::string current_directory() override {
        std::string dir(256, '\0');
        while (::getcwd(dir.data(), dir.size()) == nullptr) {
            if (errno != ERANGE) return "/";
            dir.resize(dir.size() * 2);
        }
        dir.resize(std::strlen(dir.c_str()));
        return dir;
    }

    void sleep_ms(uint32_t ms) override {
        struct timespec want {};
        want.tv_sec = ms / 1000;
        want.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        struct timespec left {};
        while (::nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
    }

private:
    // Every file descriptor stays out of programs this process starts (they
    // would share its open files, and with them its locks). O_NONBLOCK keeps
    // an open of a FIFO from waiting for a peer; it is cleared once the file
    // is known to be regular. O_NOCTTY keeps a terminal from becoming ours.
    static constexpr int kFileFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

    static int open_retry(const std::string& path, int flags, mode_t perms = 0) {
        for (;;) {
            int fd = ::open(path.c_str(), flags, perms);
            if (fd >= 0) return fd;
            if (errno != EINTR) return neg_errno();
        }
    }

    // Opens read-write, creating the file when it is missing; *created tells
    // whether this call made it. O_EXCL decides the race with another creator.
    static int open_or_create(const std::string& path, bool* created) {
        // A peer that deletes the file between the two opens sends us round
        // again; a few rounds settle any real race.
        // A dangling symbolic link answers EEXIST, then ENOENT, every round,
        // and ends as ENOENT.
        int fd = -ENOENT;
        for (int round = 0; round < 8; ++round) {
            fd = open_retry(path, O_RDWR | O_CREAT | O_EXCL | kFileFlags, 0666);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            if (fd != -EEXIST) return fd;
            fd = open_retry(path, O_RDWR | kFileFlags);
            if (fd != -ENOENT) return fd;
        }
        return fd;
    }
};

}  // namespace

Env* posix_env() {
    // PosixEnv holds no state, so its destruction at exit cannot disturb a
    // File closed later by another static destructor.
    static PosixEnv env;
    return &env;
}

}  // namespace orv::plat
