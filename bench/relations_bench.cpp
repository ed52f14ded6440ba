// Relations under load: P parents, each related to its own C/P children (all
// keys written first). Phases: relate every pair (both relation blocks of
// each pair rewritten, held in memory), save (write-back and index file),
// load the index into a new handle, list the children of every parent from
// the data file. Prints the time of each phase and per operation.
//
// Usage: relations_bench [dir] [pairs] [parents]   (default: a temp dir,
// 100000 pairs over 10000 parents)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/region_lock.h"
#include "platform/strings.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/storage/write_back.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void report(const char* phase, double ms, uint64_t ops) {
    std::printf("%-34s %10.1f ms  %10.1f ns/op  (%llu ops)\n", phase, ms,
                ms * 1e6 / static_cast<double>(ops), static_cast<unsigned long long>(ops));
}

// A handle on <base>.idx and <base>.dat opened for writing, as the opening
// operations leave it before the index is loaded.
std::unique_ptr<orvalo_s> open_handle(const std::string& base) {
    auto h = std::make_unique<orvalo_s>(orv::kNoCopy);
    h->base = base;
    h->nombreBase = orv::plat::to_wide(base).value_or(L"");
    const auto mode = orv::plat::OpenMode::kCreateReadWrite;
    const int gi = orv::plat::request_access(orv::file_name(base, orv::kExtIndex, orv::kNoCopy),
                                             mode, &h->fidx, nullptr);
    const int gd = orv::plat::request_access(orv::file_name(base, orv::kExtData, orv::kNoCopy),
                                             mode, &h->fdatos, nullptr);
    if (gi != orv::plat::kAccessWrite || gd != orv::plat::kAccessWrite) {
        std::fprintf(stderr, "relations_bench: cannot open %s for writing\n", base.c_str());
        std::exit(1);
    }
    h->tipo_acceso = SEM_ACC_ESCRITURA;
    h->version = 4;
    return h;
}

std::string parent_key(uint32_t i) { return orv::plat::format_text("parent:%06u", i); }
std::string child_key(uint32_t i) { return orv::plat::format_text("child:%07u", i); }

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool own_dir = argc <= 1;
    const fs::path dir = own_dir ? fs::temp_directory_path() /
                                       ("relations_bench." + std::to_string(std::rand()) + "." +
                                        std::to_string(Clock::now().time_since_epoch().count()))
                                 : fs::path(argv[1]);
    const uint32_t pairs =
        argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 100000;
    const uint32_t parents =
        argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 10000;
    if (parents == 0 || pairs < parents) {
        std::fprintf(stderr, "relations_bench: need pairs >= parents > 0\n");
        return 2;
    }
    fs::create_directories(dir);
    const std::string base = (dir / "rel").string();
    fs::remove(base + ".idx");
    fs::remove(base + ".dat");

    std::vector<std::string> pkeys, ckeys;
    for (uint32_t i = 0; i < parents; ++i) pkeys.push_back(parent_key(i));
    for (uint32_t i = 0; i < pairs; ++i) ckeys.push_back(child_key(i));

    auto h = open_handle(base);
    DataBuffer* data = DataBuffer_create(16);
    data->ocupado = 16;
    auto t = Clock::now();
    for (const auto& k : pkeys) orvalo_escribe_datos(h.get(), k.c_str(), data);
    for (const auto& k : ckeys) orvalo_escribe_datos(h.get(), k.c_str(), data);
    report("write keys (16 bytes each)", ms_since(t), pkeys.size() + ckeys.size());
    DataBuffer_destroy(&data);

    // Pair i relates child i to parent i mod P: every parent's block grows
    // by one child at each of its turns.
    t = Clock::now();
    for (uint32_t i = 0; i < pairs; ++i)
        orvalo_relaciona_claves(h.get(), pkeys[i % parents].c_str(), ckeys[i].c_str());
    report("relate pairs", ms_since(t), pairs);

    t = Clock::now();
    orv::write_back(*h);
    h->hay_cambios_en_idx = true;
    orv::write_index(*h);
    report("save (write-back and index)", ms_since(t), pkeys.size() + ckeys.size());
    h.reset();

    t = Clock::now();
    auto again = open_handle(base);
    orv::load_index(*again, again->fidx->file());
    report("reopen (load the index)", ms_since(t), pkeys.size() + ckeys.size());

    uint64_t listed = 0;
    t = Clock::now();
    for (const auto& k : pkeys) {
        StringArray* c = orvalo_array_hijos_clave(again.get(), k.c_str());
        listed += StringArray_count(c);
        StringArray_destroy(&c);
    }
    report("list the children of every parent", ms_since(t), pkeys.size());
    if (listed != pairs) {
        std::fprintf(stderr, "relations_bench: listed %llu children, expected %u\n",
                     static_cast<unsigned long long>(listed), pairs);
        return 1;
    }
    std::printf("data file: %llu bytes\n", static_cast<unsigned long long>(again->tam_fdatos));
    again.reset();
    if (own_dir) fs::remove_all(dir);
    return 0;
}
