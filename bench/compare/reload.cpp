// The reader_reload workload: a reader open all along, and a writer in
// another process committing one changed key at a time. The writer is a fork
// of the step's process made before the reader opens, with the same (still
// closed) store object, so it opens the database with a handle of its own,
// as another program would.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "proc_io.h"
#include "work.h"

namespace cmp {
namespace {

using Clock = std::chrono::steady_clock;

// The keys the writer changes: "zzx" and 13 hex digits, after every key of
// the other steps in key order.
std::string reload_key(size_t c) {
    char b[24];
    std::snprintf(b, sizeof b, "zzx%013zx", c);
    return b;
}

// Their values: version 0 when made, version 1 once changed; distinct from
// the values of small_inserts (n + c).
std::string_view reload_value(size_t n, size_t c, unsigned version, std::string& out) {
    return value_of(n + kSmallCommits + c, version, out);
}

bool write_all(int fd, const void* p, size_t len) {
    return ::write(fd, p, len) == static_cast<ssize_t>(len);
}

bool read_all(int fd, void* p, size_t len) {
    auto* b = static_cast<char*>(p);
    while (len > 0) {
        const ssize_t got = ::read(fd, b, len);
        if (got <= 0) return false;
        b += got;
        len -= size_t(got);
    }
    return true;
}

// The writer process: on each key number it receives, the key's changed
// value is put and committed, then the number is sent back. End of input
// closes the store and ends the process.
class Writer {
public:
    Writer(Store& store, size_t n) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) throw StoreError("reader_reload: pipe");
        pid_ = fork();
        if (pid_ < 0) throw StoreError("reader_reload: fork");
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            _exit(serve(store, n, to[0], from[1]));
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        uint32_t ready = 0;
        if (!read_all(from_, &ready, sizeof ready)) {
            finish();
            throw StoreError("reader_reload: the writer could not open the store");
        }
    }
    ~Writer() { finish(); }

    // Returns once the writer's commit of key c has returned.
    void commit_change(uint32_t c) {
        uint32_t done = 0;
        if (!write_all(to_, &c, sizeof c) || !read_all(from_, &done, sizeof done) || done != c)
            throw StoreError("reader_reload: the writer failed at commit " + std::to_string(c));
    }

    // Ends the writer; throws when it did not end well.
    void finish_checked() {
        if (!finish()) throw StoreError("reader_reload: the writer ended with an error");
    }

private:
    static int serve(Store& store, size_t n, int in, int out) {
        try {
            std::string value;
            store.open(true);
            const uint32_t ready = 0;
            if (!write_all(out, &ready, sizeof ready)) return 2;
            for (uint32_t c; read_all(in, &c, sizeof c);) {
                store.put(reload_key(c), reload_value(n, c, 1, value));
                store.commit();
                if (!write_all(out, &c, sizeof c)) return 2;
            }
            store.close();
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reader_reload writer: %s\n", e.what());
            return 2;
        }
    }

    bool finish() {
        if (pid_ <= 0) return ok_;
        ::close(to_);
        ::close(from_);
        int status = 0;
        ok_ = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok_;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool ok_ = false;
};

}  // namespace

void reader_reload(Store& store, const Keys& keys, StepResult& r) {
    if (!store.reloads())
        throw StoreError(
            "reader_reload: the store has no reader that sees other processes' commits");
    const size_t n = keys.size();
    std::string value;
    store.open(true);
    for (size_t c = 0; c < kSmallCommits; ++c)
        store.put(reload_key(c), reload_value(n, c, 0, value));
    store.commit();
    store.close();

    Writer writer(store, n);
    store.open(false);
    for (size_t c = 0; c < kSmallCommits; ++c)
        if (!store.check(reload_key(c), reload_value(n, c, 0, value)))
            throw StoreError("reader_reload: value differs (key " + reload_key(c) + ")");
    store.end_read();
    // Reading /proc/self/io is itself a read call: its bytes come off.
    const uint64_t probe = process_io_bytes("rchar");
    const uint64_t probe_bytes = process_io_bytes("rchar") - probe;
    for (uint32_t c = 0; c < kSmallCommits; ++c) {
        const std::string key = reload_key(c);
        reload_value(n, c, 1, value);
        writer.commit_change(c);
        const uint64_t read0 = process_io_bytes("rchar");
        const auto t0 = Clock::now();
        const bool saw = store.begin_read();
        const bool same = store.check(key, value);
        r.reload_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        r.reload_read_bytes += process_io_bytes("rchar") - read0 - probe_bytes;
        if (!saw) throw StoreError("reader_reload: the reader saw no change (key " + key + ")");
        if (!same)
            throw StoreError("reader_reload: the reader read another value (key " + key + ")");
        store.end_read();
    }
    writer.finish_checked();
    r.ops = kSmallCommits;
}

}  // namespace cmp
