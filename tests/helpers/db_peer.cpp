// A scriptable peer process for the tests of databases shared between
// processes. It reads one command per line on stdin and answers one line on
// stdout, so that a test can drive it step by step (each answer is the
// handshake that the step is done) and knows exactly which locks it holds.
//
// The peer keeps at most one database handle. Commands and their answers:
//   open_writer B      orvalo_abre_escritor_exclusivo      "ok R" | "null R"
//   open_reader B      orvalo_abre_lector_sin_escritor     "ok R" | "null R"
//   open B r|w         orvalo_abre_fichero (not exclusive) "ok" | "null"
//   create B           orvalo_crea_fichero (not exclusive) "ok" | "null"
//   put K V            orvalo_escribe_datos                "ok"
//   get K              orvalo_lee_datos                    "ok V" | "missing"
//   del K              orvalo_borra_datos                  "ok"
//   keys               every key, in order                 "ok K1 K2 ..."
//   save               orvalo_flush_fichero_sin_progreso   "ok"
//   lock               orvalo_bloquea                      "ok 1" | "ok 0"
//   changed?           orvalo_bloquea_y_dime_si_datos_cambiados  "ok R C"
//   unlock             orvalo_quita_bloqueo                "ok"
//   locked?            orvalo_esta_bloqueado               "ok 0|1"
//   dirty?             orvalo_hay_cambios                  "ok 0|1"
//   mode?              orvalo_tipo_acceso                  "ok M"
//   exists K           orvalo_existe_clave                 "ok 0|1"
//   simulate 1|0       orvalo_permitir_escritura_simulada  "ok"
//   temp_close         orvalo_cierra_temporalmente         "ok"
//   reopen             orvalo_reabre_tras_cierre_temporal  "ok"
//   reopen_ro          orvalo_reabre_en_modo_solo_lectura  "ok R"
//   retries N|default  a retry prompt answering "retry" to the first N
//                      prompts of each operation, or the library's default
//   prompts?           how many times the retry prompt was asked  "ok N"
//   hold_save_lock B [dat]  the whole index file of B (with dat: its data
//                      file) exclusively, as a save in progress holds it
//                                                          "ok" | "refused"
//   release_save_lock  lets it go                          "ok"
//   close              orvalo_cierra_fichero_sin_progreso  "ok"
//   close_nosave       orvalo_cierra_fichero_sin_guardar   "ok"
//   sleep MS           pauses                              "ok"
//   exit               "bye", then the process ends (open handles are
//                      closed by the library's exit closer)
// A fatal internal error of the library answers "fatal TEXT" (the handle is
// kept); a malformed command answers "error TEXT".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/region_lock.h"

namespace {

orvalo_t g_db = nullptr;
uint32_t g_retries = 0;
uint32_t g_prompts = 0;

// The whole-file lock of a simulated save in progress, and its file.
std::unique_ptr<orv::plat::OpenFile> g_save_file;
std::unique_ptr<orv::plat::RegionLock> g_save_lock;

orvalo_bool counted_prompt(const char*, uint32_t attempt, void*) {
    ++g_prompts;
    return attempt <= g_retries ? CIERTO : FALSO;
}

std::string need_db() { return g_db == nullptr ? "error no database is open" : std::string(); }

std::string replace_db(orvalo_t h) {
    if (g_db != nullptr) orvalo_cierra_fichero_sin_guardar(&g_db);
    g_db = h;
    return h != nullptr ? "ok" : "null";
}

// Runs one command; the answer line without its newline.
std::string run(const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "open_writer" || cmd == "open_reader") {
        if (a.empty()) return "error no base path";
        uint32_t r = 99;
        orvalo_t h = cmd == "open_writer" ? orvalo_abre_escritor_exclusivo(a.c_str(), FALSO, &r)
                                          : orvalo_abre_lector_sin_escritor(a.c_str(), &r);
        return replace_db(h) + " " + std::to_string(r);
    }
    if (cmd == "open") {
        if (a.empty() || (b != "r" && b != "w")) return "error usage: open B r|w";
        return replace_db(
            orvalo_abre_fichero(a.c_str(), b == "r" ? ORVALO_LECTURA : ORVALO_ESCRITURA, FALSO));
    }
    if (cmd == "create") {
        if (a.empty()) return "error no base path";
        return replace_db(orvalo_crea_fichero(a.c_str(), FALSO));
    }
    if (cmd == "retries") {
        if (a == "default") {
            Diagnostics_set_retry_prompt(nullptr, nullptr);
        } else {
            g_retries = static_cast<uint32_t>(std::stoul(a));
            Diagnostics_set_retry_prompt(counted_prompt, nullptr);
        }
        return "ok";
    }
    if (cmd == "prompts?") return "ok " + std::to_string(g_prompts);
    if (cmd == "hold_save_lock") {
        if (a.empty()) return "error no base path";
        g_save_lock.reset();
        g_save_file.reset();
        const std::string file = a + (b == "dat" ? ".dat" : ".idx");
        orv::plat::request_access(file, orv::plat::OpenMode::kReadWrite, &g_save_file);
        if (g_save_file == nullptr) return "refused";
        orv::plat::RegionLock lock =
            orv::plat::lock_whole_file(*g_save_file, orv::plat::LockMode::kExclusive);
        if (!lock.valid()) {
            g_save_file.reset();
            return "refused";
        }
        g_save_lock = std::make_unique<orv::plat::RegionLock>(std::move(lock));
        return "ok";
    }
    if (cmd == "release_save_lock") {
        g_save_lock.reset();
        g_save_file.reset();
        return "ok";
    }
    if (cmd == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(a)));
        return "ok";
    }
    if (cmd == "exit") {
        *quit = true;
        return "bye";
    }

    // Everything below works on the open handle.
    if (std::string e = need_db(); !e.empty()) return e;
    if (cmd == "put") {
        if (a.empty() || b.empty()) return "error usage: put K V";
        DataBuffer* d = DataBuffer_create_from(b.data(), static_cast<uint32_t>(b.size()));
        orvalo_escribe_datos(g_db, a.c_str(), d);
        DataBuffer_destroy(&d);
        return "ok";
    }
    if (cmd == "get") {
        if (orvalo_existe_clave(g_db, a.c_str()) != CIERTO) return "missing";
        DataBuffer* d = orvalo_lee_datos(g_db, a.c_str());
        std::string value(reinterpret_cast<const char*>(d->datos), d->ocupado);
        DataBuffer_destroy(&d);
        return "ok " + value;
    }
    if (cmd == "del") {
        orvalo_borra_datos(g_db, a.c_str());
        return "ok";
    }
    if (cmd == "keys") {
        StringArray* keys = orvalo_obtener_claves_del_fichero(g_db);
        std::string out = "ok";
        for (uint32_t i = 0; i < StringArray_count(keys); ++i)
            out += std::string(" ") + StringArray_get(keys, i);
        StringArray_destroy(&keys);
        return out;
    }
    if (cmd == "save") {
        orvalo_flush_fichero_sin_progreso(g_db);
        return "ok";
    }
    if (cmd == "lock") return "ok " + std::to_string(orvalo_bloquea(g_db));
    if (cmd == "changed?") {
        orvalo_bool changed = FALSO;
        int r = orvalo_bloquea_y_dime_si_datos_cambiados(g_db, &changed);
        return "ok " + std::to_string(r) + " " + (changed == CIERTO ? "1" : "0");
    }
    if (cmd == "unlock") {
        orvalo_quita_bloqueo(g_db);
        return "ok";
    }
    if (cmd == "locked?") return std::string("ok ") + (orvalo_esta_bloqueado(g_db) ? "1" : "0");
    if (cmd == "dirty?") return std::string("ok ") + (orvalo_hay_cambios(g_db) ? "1" : "0");
    if (cmd == "mode?") return "ok " + std::to_string(orvalo_tipo_acceso(g_db));
    if (cmd == "exists")
        return std::string("ok ") + (orvalo_existe_clave(g_db, a.c_str()) ? "1" : "0");
    if (cmd == "simulate") {
        orvalo_permitir_escritura_simulada(g_db, a == "1" ? CIERTO : FALSO);
        return "ok";
    }
    if (cmd == "temp_close") {
        orvalo_cierra_temporalmente(g_db);
        return "ok";
    }
    if (cmd == "reopen") {
        orvalo_reabre_tras_cierre_temporal(g_db);
        return "ok";
    }
    if (cmd == "reopen_ro")
        return "ok " + std::to_string(orvalo_reabre_en_modo_solo_lectura(&g_db));
    if (cmd == "close") {
        orvalo_cierra_fichero_sin_progreso(&g_db);
        return "ok";
    }
    if (cmd == "close_nosave") {
        orvalo_cierra_fichero_sin_guardar(&g_db);
        return "ok";
    }
    return "error unknown command: " + cmd;
}

}  // namespace

int main() {
    MessageCatalog_set_language(8);
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::string answer;
        // Inside a guard a fatal internal error unwinds to here instead of
        // ending the peer, so the test reads it as the command's answer.
        std::string fatal_text;
        const bool done = orv::diag::guarded(
            [&] {
                try {
                    answer = run(line, &quit);
                } catch (const std::invalid_argument&) {
                    answer = "error bad number";
                } catch (const std::out_of_range&) {
                    answer = "error bad number";
                }
            },
            &fatal_text);
        if (!done) answer = "fatal " + fatal_text;
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}
