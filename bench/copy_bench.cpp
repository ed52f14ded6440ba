// Whole-database copies against cp: a database of about SIZE MiB (keys of
// 1 MiB of data) is copied by the library's copies of an open database (to
// another name, and as a numbered history copy) and of a closed one (copy if
// it exists), and by cp of the same two files, with and without committing
// the copy to disk afterwards (the library's copies always commit theirs).
// Each copy runs REPEAT times; the median time and its rate are printed.
//
// Usage: copy_bench [dir] [size_mib] [repeat]   (default: a temp dir, 1024, 5)
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvalo.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median of repeat runs of copy (seconds); cleanup runs after each.
double median_seconds(int repeat, const std::function<bool()>& copy,
                      const std::function<void()>& cleanup) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        cleanup();
        const Clock::time_point t = Clock::now();
        if (!copy()) {
            std::fprintf(stderr, "copy_bench: a copy failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    cleanup();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void remove_set(const std::string& base, std::initializer_list<const char*> exts) {
    for (const char* e : exts) std::filesystem::remove(base + e);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/orvalo_copy_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }
    const uint64_t size_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int repeat = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string base = dir + "/src", copy = dir + "/copy";

    // The source: size_mib keys of 1 MiB each.
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    if (h == nullptr) return 1;
    std::vector<unsigned char> block(1 << 20);
    for (uint64_t i = 0; i < size_mib; ++i) {
        for (size_t b = 0; b < block.size(); b += 64) block[b] = static_cast<unsigned char>(i + b);
        char key[32];
        std::snprintf(key, sizeof key, "key%08llu", static_cast<unsigned long long>(i));
        DataBuffer* d = DataBuffer_create_from(block.data(), static_cast<uint32_t>(block.size()));
        orvalo_escribe_datos(h, key, d);
        DataBuffer_destroy(&d);
        // Saves along the way keep the pending blocks in memory small.
        if (i % 64 == 63) orvalo_flush_fichero_sin_progreso(h);
    }
    orvalo_cierra_fichero_sin_progreso(&h);
    const double mib = static_cast<double>(std::filesystem::file_size(base + ".idx") +
                                           std::filesystem::file_size(base + ".dat")) /
                       (1024.0 * 1024.0);
    std::printf("database: %.1f MiB in %s, median of %d runs\n", mib, dir.c_str(), repeat);

    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    if (h == nullptr) return 1;
    const auto clean_copy = [&] { remove_set(copy, {".idx", ".dat"}); };
    const auto clean_history = [&] { remove_set(base, {".i07", ".d07"}); };
    struct Row {
        const char* what;
        double seconds;
    };
    std::vector<Row> rows;
    rows.push_back(
        {"orvalo_copia_fichero_con_otro_nombre",
         median_seconds(
             repeat,
             [&] { return orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()) == CIERTO; },
             clean_copy)});
    rows.push_back({"orvalo_copia_fichero_historial",
                    median_seconds(
                        repeat, [&] { return orvalo_copia_fichero_historial(h, 7) == CIERTO; },
                        clean_history)});
    orvalo_cierra_fichero_sin_guardar(&h);
    rows.push_back(
        {"orvalo_copia_fichero_si_existe",
         median_seconds(
             repeat,
             [&] { return orvalo_copia_fichero_si_existe(base.c_str(), copy.c_str()) == CIERTO; },
             clean_copy)});
    const auto cp = [&] {
        return run({"cp", base + ".idx", copy + ".idx"}) &&
               run({"cp", base + ".dat", copy + ".dat"});
    };
    rows.push_back({"cp", median_seconds(repeat, cp, clean_copy)});
    rows.push_back({"cp + sync of the copy",
                    median_seconds(
                        repeat,
                        [&] {
                            return cp() && run({"sync", copy + ".idx", copy + ".dat"});
                        },
                        clean_copy)});

    for (const Row& r : rows)
        std::printf("%-38s %8.3f s  %8.0f MiB/s\n", r.what, r.seconds, mib / r.seconds);

    remove_set(base, {".idx", ".dat"});
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
