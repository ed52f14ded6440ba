// A reader that takes snapshots of a database written by gen_writer, each
// under its read lock, and checks each one: every key holds the bytes of one
// generation, the one stored under "gen" (else the snapshot is torn), and no
// snapshot is older than the one before (else it went backwards).
//
//   snapshot_reader BASE KEYS SIZE MILLIS [PAUSE_MS]
//
// Reads for MILLIS milliseconds, pausing PAUSE_MS between snapshots (none by
// default: the locks are taken back to back), then prints one line and ends:
//   reads R torn T backwards B refused F fatal X last G
// refused counts opens and lock calls that did not give the read lock (the
// database not there yet, a save cut short that no writer restored yet);
// fatal counts fatal internal errors, after each of which the handle is
// dropped and the database opened again.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "support/db_contents.h"

namespace {

std::string key_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key-%05d", i);
    return buf;
}

std::string read_key(orvalo_t h, const std::string& key) {
    DataBuffer* d = orvalo_lee_datos(h, key.c_str());
    std::string out(reinterpret_cast<const char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return out;
}

// The generation of a whole snapshot, or -1 when it mixes generations.
int64_t snapshot(orvalo_t h, int keys, size_t size) {
    const size_t count = orv::test::strings_of(orvalo_obtener_claves_del_fichero(h)).size();
    if (count == 0) return 0;
    if (count != static_cast<size_t>(keys) + 1 || orvalo_existe_clave(h, "gen") != CIERTO)
        return -1;
    const uint32_t gen = static_cast<uint32_t>(std::stoul(read_key(h, "gen")));
    for (int i = 0; i < keys; ++i)
        if (read_key(h, key_name(i)) != orv::test::pattern(key_name(i), gen, size)) return -1;
    return gen;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: snapshot_reader BASE KEYS SIZE MILLIS [PAUSE_MS]\n");
        return 2;
    }
    const std::string base = argv[1];
    const int keys = std::atoi(argv[2]);
    const size_t size = static_cast<size_t>(std::atol(argv[3]));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[4]));
    const uint32_t pause = argc == 6 ? static_cast<uint32_t>(std::atoi(argv[5])) : 0;
    Diagnostics_set_warning_handler([](int, const char*, void*) {}, nullptr);

    uint64_t reads = 0, torn = 0, backwards = 0, refused = 0, fatal = 0;
    int64_t last = 0;
    orvalo_t h = nullptr;
    while (std::chrono::steady_clock::now() < until) {
        std::string error;
        const bool done = orv::diag::guarded(
            [&] {
                if (h == nullptr) {
                    uint32_t r = 99;
                    h = orvalo_abre_lector_sin_escritor(base.c_str(), &r);
                    if (h == nullptr) {
                        ++refused;
                        return;
                    }
                } else if (orvalo_bloquea(h) != 1) {
                    ++refused;
                    return;
                }
                const int64_t gen = snapshot(h, keys, size);
                orvalo_quita_bloqueo(h);
                ++reads;
                if (gen < 0) {
                    ++torn;
                } else {
                    if (gen < last) ++backwards;
                    last = gen;
                }
            },
            &error);
        if (!done) {
            ++fatal;
            std::fprintf(stderr, "snapshot_reader: %s\n", error.c_str());
            orvalo_t dropped = h;
            h = nullptr;
            if (dropped != nullptr)
                orv::diag::guarded([&] { orvalo_cierra_fichero_sin_guardar(&dropped); });
        }
        if (pause > 0 || h == nullptr) orv::plat::Env::current()->sleep_ms(pause > 0 ? pause : 5);
    }
    if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
    std::printf("reads %llu torn %llu backwards %llu refused %llu fatal %llu last %lld\n",
                static_cast<unsigned long long>(reads), static_cast<unsigned long long>(torn),
                static_cast<unsigned long long>(backwards),
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(fatal),
                static_cast<long long>(last));
    return 0;
}
