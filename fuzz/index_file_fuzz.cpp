// Loads arbitrary bytes as an index file. A fatal internal error is an
// expected outcome of a damaged file; a crash, a hang, an allocation out of
// proportion to the input or a sanitizer report is a bug.
//
// Every input is loaded against a short data file (32-bit offsets) and a
// 0x7FFFFFFF-byte one (64-bit offsets), with and without CHEQUEA_IDX, and
// these properties must hold:
//   - a file that loads with CHEQUEA_IDX also loads without it, and a file
//     that loads without it loads with it exactly when check_index accepts it;
//   - a loaded index (of version 0 to 4) writes as version 4 and loads back
//     with the same keys, places and free blocks (except the one state the
//     writer refuses by design: more than one free block in a database
//     without keys).
//
// The files live in an in-memory Env, so a run does no disk I/O and the big
// data file costs nothing.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fuzz/index_harness.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/storage/free_space.h"

namespace {

using orv::fuzz::free_list_text;
using orv::fuzz::Inode;
using orv::fuzz::load_guarded;
using orv::fuzz::make_handle;
using orv::fuzz::MemEnv;
using orv::fuzz::MemFile;
using orv::fuzz::the_harness;
using orv::plat::File;

// What a handle holds after a load, as one comparable text.
std::string summary(const orvalo_s& h) {
    std::string out = std::to_string(h.version) + " " + std::to_string(h.tamClave) + " " +
                      std::to_string(h.offsets_64) + " " + std::to_string(h.tam_fdatos) + "\n";
    h.claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
        out += std::string(e.key()) + " " + std::to_string(e.offset_datos) + " " +
               std::to_string(e.tamanyo_datos) + " " + std::to_string(e.offset_relaciones) + " " +
               std::to_string(e.tamanyo_relaciones) + "\n";
        return true;
    });
    return out + free_list_text(h);
}

struct Harness {
    MemEnv env;
    std::unique_ptr<orvalo_s> narrow;
    std::unique_ptr<orvalo_s> wide;

    Harness() {
        orv::plat::Env::set_current(&env);
        narrow = make_handle("fuzz/narrow", 4096);
        wide = make_handle("fuzz/wide", 0x7FFFFFFF);
    }
};

void run(orvalo_s& h, const std::string& input) {
    auto inode = std::make_shared<Inode>();
    inode->data = input;
    inode->length = input.size();
    MemFile file("fuzz/input.idx", inode);

    const bool checked = load_guarded(h, file, true);
    const bool loaded = load_guarded(h, file, false);
    if (checked && !loaded) __builtin_trap();
    if (!loaded) return;
    if (checked != orv::diag::guarded([&] { orv::check_index(h); })) __builtin_trap();

    // What a file of version 5 writes and reads back is index_v5_fuzz's.
    if (h.version == 5) return;
    if (h.claves.empty() && h.libres->count() > 1) return;
    const std::string before = summary(h);
    h.hay_cambios = h.hay_cambios_en_idx = true;
    if (!orv::diag::guarded([&] { orv::write_index(h); })) __builtin_trap();
    // What the save wrote is what the handle now holds.
    const std::string saved = summary(h);
    if (!orv::diag::guarded([&] { orv::load_index(h, h.fidx->file()); })) __builtin_trap();
    if (summary(h) != saved) __builtin_trap();
    // And it differs from what was loaded only where a save changes it.
    if (!h.claves.empty() && saved.substr(saved.find(' ')) != before.substr(before.find(' ')))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& hs = the_harness<Harness>();
    const std::string input(reinterpret_cast<const char*>(data), size);
    run(*hs.narrow, input);
    run(*hs.wide, input);
    return 0;
}
