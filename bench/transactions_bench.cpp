// Transactions under load: T transactions of 10 changes each (six new keys
// written, one key rewritten, two relations made and one undone), then every
// transaction undone and every one redone. Phases: make the transactions,
// close (save and write the history file <base>.tra), reopen and read the
// history, undo all, redo all, close again. Prints the time of each phase,
// per transaction and per change, and the size of <base>.tra.
//
// Usage: transactions_bench [dir] [transactions]   (default: a temp dir,
// 10000 transactions)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvalo.h"
#include "platform/data_buffer.h"
#include "platform/strings.h"

namespace {

using Clock = std::chrono::steady_clock;
// Must equal the number of calls changes() makes per transaction (6 + 1 + 2 + 1), because the
// per-change figures divide by it and nothing checks that the two agree.
constexpr uint32_t kChanges = 10;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes the total for the whole phase: 500 ms over 10000 transactions prints as 50 us/transaction
// and 5 us/change. The 64-bit count keeps transactions * kChanges from wrapping.
void report(const char* phase, double ms, uint64_t transactions) {
    std::printf("%-30s %10.1f ms  %9.2f us/transaction  %8.2f us/change\n", phase, ms,
                ms * 1e3 / static_cast<double>(transactions),
                ms * 1e3 / static_cast<double>(transactions * kChanges));
}

// The padding is a minimum width: (12, 3) gives "k000012-3", and a t of seven digits just makes a
// longer key. The dash keeps the keys distinct.
std::string key(uint32_t t, uint32_t j) { return orv::plat::format_text("k%06u-%u", t, j); }

// The value is 64 letters cycling through the alphabet from seed % 26, so seeds that differ by a
// multiple of 26 give the same bytes.
void put(orvalo_t h, const std::string& k, uint32_t seed) {
    std::string bytes(64, 'a');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (seed + i) % 26);
    orv::plat::DataBufferPtr d(orv::plat::data_buffer_from(std::as_bytes(std::span(bytes))));
    orvalo_escribe_datos(h, k.c_str(), d.get());
}

// Transaction t: its ten changes.
void changes(orvalo_t h, uint32_t t) {
    for (uint32_t j = 0; j < 6; ++j) put(h, key(t, j), t + j);
    // Rewrites the first key of the previous transaction; transaction 0 has none before it and
    // rewrites its own. The old seed was t - 1, so the new one is 1001 higher, 13 letters on
    // modulo 26, and the value really changes (12 letters on for t = 0).
    put(h, key(t == 0 ? 0 : t - 1, 0), t + 1000);
    orvalo_relaciona_claves(h, key(t, 0).c_str(), key(t, 1).c_str());
    orvalo_relaciona_claves(h, key(t, 0).c_str(), key(t, 2).c_str());
    // Undoes the relation made just above, so each transaction ends with only the one from key 0
    // to key 1.
    orvalo_elimina_relacion_claves(h, key(t, 0).c_str(), key(t, 2).c_str());
}

// Exits the process when the open fails, so the caller uses the handle unchecked.
orvalo_t open_with_history(const std::string& base) {
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    if (h == nullptr) {
        std::fprintf(stderr, "transactions_bench: cannot open %s\n", base.c_str());
        std::exit(1);
    }
    orvalo_activacion_inicial_de_transacciones(h, CIERTO);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool own_dir = argc <= 1;
    const fs::path dir = own_dir ? fs::temp_directory_path() /
                                       ("transactions_bench." + std::to_string(std::rand()) + "." +
                                        std::to_string(Clock::now().time_since_epoch().count()))
                                 : fs::path(argv[1]);
    const uint32_t count =
        argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 10000;
    // Also catches an argument without digits, which strtoul turns into 0. report() and the size
    // figures divide by count.
    if (count == 0) {
        std::fprintf(stderr, "transactions_bench: need at least one transaction\n");
        return 2;
    }
    fs::create_directories(dir);
    const std::string base = (dir / "tx").string();
    std::printf("%u transactions of %u changes in %s\n", count, kChanges, base.c_str());

    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    if (h == nullptr) {
        std::fprintf(stderr, "transactions_bench: cannot create %s\n", base.c_str());
        return 1;
    }
    orvalo_activacion_inicial_de_transacciones(h, CIERTO);
    auto t0 = Clock::now();
    for (uint32_t t = 0; t < count; ++t) {
        // The cast keeps the low 16 bits of t, so the number passed starts again at 0 with
        // transaction 65536.
        orvalo_inicio_transaccion(h, L"cambio", static_cast<uint16_t>(t));
        changes(h, t);
        orvalo_fin_transaccion(h, count, nullptr);
    }
    report("make transactions", ms_since(t0), count);

    t0 = Clock::now();
    orvalo_cierra_fichero_sin_progreso(&h);
    report("close: save + history file", ms_since(t0), count);
    // Read after the timing is reported, and only once the close has written the file: file_size
    // throws if it is missing.
    const uintmax_t tra_size = fs::file_size(base + ".tra");

    t0 = Clock::now();
    h = open_with_history(base);
    report("reopen + read history file", ms_since(t0), count);

    t0 = Clock::now();
    // The loop ends on the first call that does not return CIERTO, so a full run times count + 1
    // calls.
    uint32_t undone = 0;
    while (orvalo_deshacer_transaccion(h, nullptr) == CIERTO) ++undone;
    report("undo all", ms_since(t0), count);

    t0 = Clock::now();
    // Starts from the state the undo loop left, with every transaction waiting to be redone.
    uint32_t redone = 0;
    while (orvalo_rehacer_transaccion(h, nullptr) == CIERTO) ++redone;
    report("redo all", ms_since(t0), count);

    t0 = Clock::now();
    orvalo_cierra_fichero_sin_progreso(&h);
    report("close again", ms_since(t0), count);

    std::printf("undone %u, redone %u\n", undone, redone);
    // This is the size after the first close; the second close does not change the figure.
    std::printf("%s.tra: %ju bytes (%.1f bytes/transaction, %.1f bytes/change)\n", base.c_str(),
                tra_size, static_cast<double>(tra_size) / count,
                static_cast<double>(tra_size) / (static_cast<double>(count) * kChanges));
    if (undone != count || redone != count) {
        std::fprintf(stderr, "transactions_bench: expected %u undos and redos\n", count);
        return 1;
    }
    // Reached only on success, so a failed run leaves its files behind. A directory named on the
    // command line is kept.
    if (own_dir) fs::remove_all(dir);
    return 0;
}
