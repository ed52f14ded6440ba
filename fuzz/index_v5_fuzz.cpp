// Loads arbitrary bytes as an index file of version 5: a base and the records
// appended to it. A fatal internal error is an expected outcome of a damaged
// file; a crash, a hang, an allocation out of proportion to the input or a
// sanitizer report is a bug.
//
// Every input runs twice: as it is (the checksums of the base and the
// records then almost never match, which exercises their checks) and with
// every checksum its framing lets one find put right (which lets the
// decoding behind them be reached). Each time these properties must hold:
//   - a file that loads with CHEQUEA_IDX also loads without it, and a file
//     that loads without it loads with it exactly when check_index accepts it;
//   - a handle that loaded a prefix of the file ending where a record ends
//     catches up with the whole file by its records to exactly what a load
//     of the whole file gives, or, when the whole file does not load, fails
//     with a fatal error and holds what it held before;
//   - a loaded file takes an appended record and a new base, and loads back
//     after each with what the handle holds.
//
// The files live in an in-memory Env (fuzz/mem_env.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/index_harness.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/storage/free_space.h"
#include "tests/support/index_v5_layout.h"

namespace {

using orv::fuzz::free_list_text;
using orv::fuzz::load_guarded;
using orv::fuzz::make_handle;
using orv::fuzz::MemEnv;
using orv::fuzz::the_harness;

// A block's place and checksum; a missing block has no checksum (a file may
// store any, a save stores 0).
std::string block_text(int64_t offset, uint32_t size, uint32_t crc, bool known) {
    return std::to_string(offset) + " " + std::to_string(size) +
           (size == 0 ? std::string() : (known ? " " : " unknown ") + std::to_string(crc));
}

// What a handle holds of an index file, as one comparable text.
std::string summary(const orvalo_s& h) {
    std::string out = std::to_string(h.version) + " " + std::to_string(h.tamClave) + " " +
                      std::to_string(h.tam_fdatos) + "\n";
    h.claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
        out += std::string(e.key()) + " " +
               block_text(e.offset_datos, e.tamanyo_datos, e.crc_datos,
                          (e.crc_conocido & orv::kCrcData) != 0) +
               " " +
               block_text(e.offset_relaciones, e.tamanyo_relaciones, e.crc_relaciones,
                          (e.crc_conocido & orv::kCrcRelations) != 0) +
               "\n";
        return true;
    });
    return out + free_list_text(h);
}

struct Harness {
    MemEnv env;
    std::unique_ptr<orvalo_s> whole;   // loads the whole file
    std::unique_ptr<orvalo_s> prefix;  // loads a prefix and catches up

    Harness() {
        orv::plat::Env::set_current(&env);
        whole = make_handle("fuzz/whole", 4096);
        prefix = make_handle("fuzz/prefix", 4096);
    }
};

void set_file(orvalo_s& h, const std::string& bytes) {
    orv::plat::File& f = h.fidx->file();
    if (f.truncate(0) != 0) __builtin_trap();
    if (!bytes.empty() &&
        f.pwrite(0, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
        __builtin_trap();
}

// Loads the handle's own index file; whether it loaded.
bool load_own(orvalo_s& h, bool check) {
    const bool ok = load_guarded(h, h.fidx->file(), check);
    h.hay_cambios = h.hay_cambios_en_idx = false;
    return ok;
}

// Where the base and each whole record of the file end, as their framing
// says (checksums and contents aside), the end of the file left out.
std::vector<size_t> record_ends(const std::string& b) {
    std::vector<size_t> ends;
    if (b.size() < orv::test::kV5HeaderBytes) return ends;
    const uint64_t base = orv::test::le_at(b, orv::test::kV5BaseLengthAt, 8);
    if (base > b.size()) return ends;
    size_t at = static_cast<size_t>(base);
    while (at < b.size()) {
        ends.push_back(at);
        if (b.size() - at < orv::test::kV5RecordFrame) break;
        const uint64_t body = orv::test::le_at(b, at + 4, 4);
        if (body > b.size() - at - orv::test::kV5RecordFrame) break;
        at += orv::test::kV5RecordFrame + static_cast<size_t>(body);
    }
    return ends;
}

// A save of the handle's index as it is, then a load of what it wrote.
void written_and_read_back(orvalo_s& h) {
    h.hay_cambios = h.hay_cambios_en_idx = true;
    if (!orv::diag::guarded([&] { orv::write_index(h); })) __builtin_trap();
    h.hay_cambios = h.hay_cambios_en_idx = false;
    const std::string saved = summary(h);
    if (!load_own(h, false)) __builtin_trap();
    if (summary(h) != saved) __builtin_trap();
}

void run(Harness& hs, const std::string& input) {
    orvalo_s& h = *hs.whole;
    set_file(h, input);
    const bool checked = load_own(h, true);
    const bool loaded = load_own(h, false);
    if (checked && !loaded) __builtin_trap();
    if (loaded && checked != orv::diag::guarded([&] { orv::check_index(h); })) __builtin_trap();
    if (loaded && h.version != 5) return;  // another version's file
    const std::string whole = loaded ? summary(h) : std::string();

    // Catching up from every record's end (the first few and the last).
    const std::vector<size_t> ends = record_ends(input);
    for (size_t i = 0; i < ends.size(); ++i) {
        if (i >= 4 && i + 1 < ends.size()) continue;
        orvalo_s& p = *hs.prefix;
        set_file(p, input.substr(0, ends[i]));
        if (!load_own(p, false)) {
            // A prefix of a file that loads, where a record ends, loads.
            if (loaded) __builtin_trap();
            continue;
        }
        const std::string before = summary(p);
        set_file(p, input);
        bool caught_up = false;
        const bool ran = orv::diag::guarded([&] { caught_up = orv::catch_up_index(p); });
        if (loaded) {
            // A base of serial 0 is taken for none: the handle loads whole.
            if (p.serie_base == 0 && ran && !caught_up) continue;
            if (!ran || !caught_up || summary(p) != whole) __builtin_trap();
        } else {
            // The records the whole file is refused for are refused by the
            // catch-up too,
            if (ran) __builtin_trap();
            // and before anything of them reached the handle.
            if (summary(p) != before) __builtin_trap();
        }
    }

    if (!loaded) return;
    // A record appended (of no change), then a new base.
    written_and_read_back(h);
    h.cambios_indice.stop();
    written_and_read_back(h);
    if (summary(h).substr(summary(h).find('\n')) != whole.substr(whole.find('\n')) &&
        !h.claves.empty())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& hs = the_harness<Harness>();
    std::string input(reinterpret_cast<const char*>(data), size);
    run(hs, input);
    const std::string raw = input;
    orv::test::reseal_v5(input);
    if (input != raw) run(hs, input);
    return 0;
}
