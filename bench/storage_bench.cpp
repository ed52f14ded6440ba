// The storage core under load: N keys of 16 bytes in random order with values
// of 100 bytes. Phases: write them all (held in memory), save (write-back and
// index), load the index into a new handle (open), read every key in another
// random order. Prints time per operation of each phase, memory per key
// (peak resident size over N) and the growth from N to 10N.
//
// Usage: storage_bench [dir] [max_n]   (default: a temp dir, 1000000)
// Each N runs in a child process so that its peak memory is its own.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "orvalo.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long current_rss_kb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string key_of(uint64_t i) {
    // A bijective mix of i: keys arrive in random order, all distinct.
    uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x));
    return buf;
}

void value_of(const std::string& key, unsigned char* out) {
    for (int i = 0; i < 100; ++i) out[i] = static_cast<unsigned char>(key[i % 16] + i);
}

struct Result {
    double write_ns, save_ns, open_ns, read_ns, bytes_per_key;
};

Result run(const std::string& base, uint64_t n) {
    const long rss0 = current_rss_kb();
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::string> keys(n);
    for (uint64_t i = 0; i < n; ++i) keys[i] = key_of(i);
    // The bench's own key list is not the library's memory.
    const long rss_keys = current_rss_kb();

    Result r{};
    DataBuffer* buf = DataBuffer_create(100);
    buf->ocupado = 100;
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    auto t = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        value_of(keys[i], buf->datos);
        orvalo_escribe_datos_sin_transaccion(h, keys[i].c_str(), buf);
    }
    r.write_ns = seconds_since(t) * 1e9 / n;
    t = Clock::now();
    orvalo_flush_fichero_sin_progreso(h);
    r.save_ns = seconds_since(t) * 1e9 / n;
    const long peak = peak_rss_kb();
    orvalo_cierra_fichero_sin_progreso(&h);

    t = Clock::now();
    h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    r.open_ns = seconds_since(t) * 1e9 / n;
    std::mt19937_64 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    unsigned char expect[100];
    bool ok = true;
    // A reader holding its read lock reads each block with one pread.
    orvalo_bloquea(h);
    t = Clock::now();
    for (uint64_t i : order) {
        DataBuffer* d = orvalo_lee_datos(h, keys[i].c_str());
        value_of(keys[i], expect);
        ok = ok && d->ocupado == 100 && std::memcmp(d->datos, expect, 100) == 0;
        DataBuffer_destroy(&d);
    }
    r.read_ns = seconds_since(t) * 1e9 / n;
    orvalo_quita_bloqueo(h);
    orvalo_cierra_fichero_sin_progreso(&h);
    DataBuffer_destroy(&buf);
    if (!ok) {
        std::fprintf(stderr, "a value read back differs\n");
        std::exit(1);
    }
    r.bytes_per_key = static_cast<double>(peak - rss_keys) * 1024.0 / n;
    (void)rss0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "";
    uint64_t max_n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    char tmpl[] = "/tmp/orvalo-bench.XXXXXX";
    if (dir.empty()) {
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }
    std::printf("%-9s %12s %12s %12s %12s %14s\n", "N", "write ns/op", "save ns/op", "open ns/key",
                "read ns/op", "bytes/key");
    std::vector<Result> results;
    std::vector<uint64_t> ns;
    for (uint64_t n = 10000; n <= max_n; n *= 10) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Result r = run(dir + "/db" + std::to_string(n), n);
            if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        Result r{};
        ssize_t got = read(fds[0], &r, sizeof r);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        std::printf("%-9llu %12.0f %12.0f %12.0f %12.0f %14.1f\n",
                    static_cast<unsigned long long>(n), r.write_ns, r.save_ns, r.open_ns, r.read_ns,
                    r.bytes_per_key);
        results.push_back(r);
        ns.push_back(n);
    }
    // Growth of the total time of each phase from N to 10N, against n log n.
    for (size_t i = 1; i < results.size(); ++i) {
        const double n0 = static_cast<double>(ns[i - 1]), n1 = static_cast<double>(ns[i]);
        const double nlogn = (n1 * std::log2(n1)) / (n0 * std::log2(n0));
        auto growth = [&](double a, double b) { return (b * n1) / (a * n0); };
        std::printf("growth %llu -> %llu: write %.1fx, save %.1fx, open %.1fx, read %.1fx "
                    "(n log n: %.1fx)\n",
                    static_cast<unsigned long long>(ns[i - 1]), static_cast<unsigned long long>(ns[i]),
                    growth(results[i - 1].write_ns, results[i].write_ns),
                    growth(results[i - 1].save_ns, results[i].save_ns),
                    growth(results[i - 1].open_ns, results[i].open_ns),
                    growth(results[i - 1].read_ns, results[i].read_ns), nlogn);
    }
    return 0;
}
