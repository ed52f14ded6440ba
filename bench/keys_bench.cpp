// Key queries and key creation on an index of a million keys: prefix count,
// range, array and walk, next and previous, the gap search and the
// incremental key past an outgrown field. Prints ns per operation.
//
//   keys_bench [number of keys]   (default 1000000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/strings.h"
#include "src/core/handle.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile uint64_t g_sink = 0;
// Keeps a result alive so that the compiler cannot drop the call.
void sink(uint64_t v) { g_sink = g_sink + v; }

// Runs op(i) for i in [0, n) and prints the mean time per call.
template <class Op>
void measure(const char* what, uint32_t n, Op&& op) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) op(i);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    std::printf("%-48s %10.1f ns/op  (%u ops)\n", what, static_cast<double>(ns.count()) / n, n);
}

// Keys "ggg:kkk": groups of 1000 keys, so a group's prefix "ggg:" holds 1000.
std::string group_key(uint32_t i) {
    return orv::plat::format_text("%03u:%03u", i / 1000, i % 1000);
}
std::string group_prefix(uint32_t g) { return orv::plat::format_text("%03u:", g % 1000); }

void count_visit(const char* texto, void* datos, orvalo_bool*) {
    *static_cast<uint64_t*>(datos) += static_cast<unsigned char>(texto[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t n =
        argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    orvalo_s h(orv::kNoCopy);
    std::vector<std::string> keys;
    keys.reserve(n);
    for (uint32_t i = 0; i < n; ++i) keys.push_back(group_key(i));
    const auto build_start = Clock::now();
    for (const std::string& k : keys) h.claves.push_back(orv::make_entry(k));
    const auto build_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - build_start).count();
    std::printf("index of %u keys built in %lld ms\n", h.claves.size(),
                static_cast<long long>(build_ms));

    const uint32_t groups = (n + 999) / 1000;
    std::mt19937 rng(12345);
    std::vector<uint32_t> picks(100000);
    for (uint32_t& p : picks) p = static_cast<uint32_t>(rng() % n);
    std::vector<std::string> prefixes;
    for (uint32_t p : picks) prefixes.push_back(group_prefix(p / 1000 % groups));

    measure("prefix count (1000 keys)", 100000, [&](uint32_t i) {
        sink(orvalo_numero_de_claves_con_prefijo(&h, prefixes[i].c_str()));
    });
    measure("prefix range (1000 keys)", 100000, [&](uint32_t i) {
        uint32_t first = 0, last = 0;
        orvalo_rango_claves_del_fichero_con_prefijo(&h, prefixes[i].c_str(), &first, &last);
        sink(last - first);
    });
    measure("prefix array (1000 keys)", 2000, [&](uint32_t i) {
        SortedStringArray* arr = orvalo_claves_del_fichero_con_prefijo(&h, prefixes[i].c_str());
        sink(SortedStringArray_count(arr));
        SortedStringArray_destroy(&arr);
    });
    measure("prefix walk (1000 keys)", 2000, [&](uint32_t i) {
        uint64_t total = 0;
        orvalo_recorre_claves_del_fichero_con_prefijo(&h, prefixes[i].c_str(), count_visit, &total);
        sink(total);
    });
    measure("next key", 100000, [&](uint32_t i) {
        char* k = orvalo_clave_siguiente(&h, keys[picks[i]].c_str());
        sink(k != nullptr);
        orvalo_libera_clave(&k);
    });
    measure("previous key", 100000, [&](uint32_t i) {
        char* k = orvalo_clave_anterior(&h, keys[picks[i]].c_str());
        sink(k != nullptr);
        orvalo_libera_clave(&k);
    });
    measure("first key with prefix", 100000, [&](uint32_t i) {
        char* k = orvalo_clave_primera_con_prefijo(&h, prefixes[i].c_str());
        sink(k != nullptr);
        orvalo_libera_clave(&k);
    });

    // The gap search: a numbering of 7 digits under "N", filled by the gap
    // search itself, next to the million other keys.
    const uint32_t gap_keys = n / 5;
    measure("gap search + insert (filling the numbering)", gap_keys, [&](uint32_t) {
        char* k = orvalo_crea_clave_comenzando_por(&h, "N", 8);
        h.claves.insert(orv::make_entry(k));
        orvalo_libera_clave(&k);
    });
    measure("gap search (numbering filled)", 100000, [&](uint32_t) {
        char* k = orvalo_crea_clave_comenzando_por(&h, "N", 8);
        sink(k[1]);
        orvalo_libera_clave(&k);
    });

    // Incremental keys whose numbers outgrew a field of 2 digits: every call
    // steps past the numbers in use (the range's last key stays "X99").
    for (uint32_t i = 0; i < gap_keys; ++i)
        h.claves.insert(orv::make_entry(orv::plat::format_text("X%02u", i)));
    measure("incremental key past an outgrown field", 100000, [&](uint32_t) {
        char* k = orvalo_crea_clave_incremental(&h, "X", 3);
        sink(k[1]);
        orvalo_libera_clave(&k);
    });
    measure("incremental key (plain)", 100000, [&](uint32_t i) {
        char* k = orvalo_crea_clave_incremental(&h, prefixes[i].c_str(), 7);
        sink(k[1]);
        orvalo_libera_clave(&k);
    });
    return g_sink == 42 ? 1 : 0;
}
