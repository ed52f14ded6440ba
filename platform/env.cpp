// The current Env, path helpers, and the portable defaults of File: a gathered
// write as a series of writes, and a whole-file copy through pread/pwrite.
#include "platform/env.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orv::plat {

// The operating system's Env (env_posix.cpp). Declared here rather than in
// env.h: callers reach it only through Env::system().
Env* posix_env();

namespace {

std::atomic<Env*> g_current{nullptr};

// Chunk of the portable copy: large enough that the per-call cost vanishes,
// small enough that a copy does not hold much memory.
constexpr size_t kCopyChunk = 1 << 20;

}  // namespace

Env* Env::current() {
    Env* env = g_current.load(std::memory_order_acquire);
    return env ? env : system();
}

void Env::set_current(Env* env) { g_current.store(env, std::memory_order_release); }

Env* Env::system() { return posix_env(); }

std::string dir_of(const std::string& path) {
    // The POSIX dirname rules: trailing slashes do not make a component, and
    // the parent of a top-level name is the root.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - (end > 0 ? 1 : 0));
    if (end == 0 || slash == std::string::npos) return ".";
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string error_text(int negative_errno) {
    int err = negative_errno < 0 ? -negative_errno : negative_errno;
    if (err == 0) return "no error";
    char buf[256];
    // The GNU strerror_r returns its text, which may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (errno " + std::to_string(err) + ")";
}

int64_t File::pwritev(uint64_t offset, std::span<const std::span<const std::byte>> pieces) {
    uint64_t done = 0;
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        int64_t rc = pwrite(offset + done, piece.data(), piece.size());
        if (rc < 0) return rc;
        done += piece.size();
    }
    return static_cast<int64_t>(done);
}

int File::copy_from(File& src, void (*progress)(void* ctx, uint64_t done, uint64_t total),
                    void* ctx) {
    int64_t total = src.size();
    if (total < 0) return static_cast<int>(total);
    const auto length = static_cast<uint64_t>(total);
    if (int rc = truncate(length); rc < 0) return rc;
    std::vector<std::byte> buf(length < kCopyChunk ? length : kCopyChunk);
    uint64_t done = 0;
    while (done < length) {
        size_t want = length - done < buf.size() ? length - done : buf.size();
        int64_t got = src.pread(done, buf.data(), want);
        if (got < 0) return static_cast<int>(got);
        if (got == 0) {
            // The source became shorter while it was copied: the copy ends
            // where the source now ends.
            if (int rc = truncate(done); rc < 0) return rc;
            break;
        }
        int64_t put = pwrite(done, buf.data(), static_cast<size_t>(got));
        if (put < 0) return static_cast<int>(put);
        done += static_cast<uint64_t>(got);
        if (progress) progress(ctx, done, length);
    }
    if (length == 0 && progress) progress(ctx, 0, 0);
    return 0;
}

}  // namespace orv::plat
