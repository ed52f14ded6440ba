// Read locks with nesting levels, the wait for a lock, and the reload of the
// index when another process saved.
#include "src/lifecycle/read_locks.h"

#include <cerrno>
#include <functional>
#include <string>
#include <unordered_map>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/progress.h"
#include "platform/region_lock.h"
#include "src/core/events.h"
#include "src/index/index_file.h"
#include "src/lifecycle/backups.h"
#include "src/lifecycle/lifecycle.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"

namespace orv {
namespace {

constexpr uint16_t kMaxLevels = 10;
// The wait retries every kWaitPeriodMs. With the built-in windows (nobody
// can cancel them) it gives up after kUnattendedWaitMs; a host window decides
// itself through its cancel callback.
constexpr uint32_t kWaitPeriodMs = 100;
constexpr uint32_t kUnattendedWaitMs = 30000;

bool is_builtin(ProgressWindow& w) {
    return &w == &plat::default_progress() || &w == &plat::silent_progress();
}

}  // namespace

plat::RegionLock wait_as_reader(orvalo_s& fichero,
                                const std::function<plat::RegionLock(uint32_t)>& attempt) {
    plat::RegionLock lock = attempt(100);
    // Only another holder is worth waiting for; a refusal of the system is
    // not going to change.
    if (lock.valid() || lock.error() != -EAGAIN) return lock;
    raise_event(fichero, ORVALO_AVISO_INICIO_ESPERA);
    ProgressWindow& window = progress_window();
    const bool bounded = is_builtin(window);
    window.open(plat::message_text(94785), 1);
    window.text(plat::message_text(94786), 1, false);
    for (uint32_t attempt_no = 1, waited = 0;; ++attempt_no, waited += kWaitPeriodMs) {
        if (window.cancelled()) break;
        if (bounded && waited >= kUnattendedWaitMs) break;
        plat::Env::current()->sleep_ms(kWaitPeriodMs);
        lock = attempt(1);
        if (lock.valid() || lock.error() != -EAGAIN) break;
        if (attempt_no == 4) window.show_bar(false);  // back to the plain waiting window
        window.text(plat::message_format(94784, static_cast<int>(attempt_no)), 1, false);
    }
    window.close();
    raise_event(fichero, ORVALO_AVISO_FIN_ESPERA);
    return lock;
}

namespace {

bool acquire(orvalo_s& fichero) {
    plat::RegionLock lock = wait_as_reader(fichero, [&](uint32_t attempts) {
        return plat::obtain_read_lock(*fichero.fidx, attempts);
    });
    if (!lock.valid()) return false;
    fichero.bloqueo_idx = std::make_unique<plat::RegionLock>(std::move(lock));
    return true;
}

// Whether the handle sees the database as a reader does: it never saves, so
// another process's save is what changes what it must read.
bool reads_as_reader(const orvalo_s& fichero) {
    return fichero.tipo_acceso != SEM_ACC_ESCRITURA || fichero.impedir_escritura_a_fichero;
}

}  // namespace

void reload_index(orvalo_s& fichero) {
    // A version 5 file whose base is still the one loaded: only the records
    // appended since are read (the client locks of the entries that stay
    // stay with them).
    if (catch_up_index(fichero)) {
        fichero.indice_en_disco_sin_claves = fichero.claves.empty();
        return;
    }
    // Client locks live only in memory: keep those of the keys that remain.
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> locks;
    fichero.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        if (e.num_bloqueos > 0)
            locks.emplace(std::string(e.key()), std::make_pair(e.num_bloqueos, e.id_cliente));
        return true;
    });
    // The load reads and checks the whole file before it replaces the key
    // index, the free list and the pending blocks: a damaged file leaves the
    // handle as it was.
    load_index(fichero, fichero.fidx->file());
    for (const auto& [key, lock] : locks) {
        if (blqocup* e = fichero.claves.get(key)) {
            e->num_bloqueos = lock.first;
            e->id_cliente = lock.second;
        }
    }
    fichero.indice_en_disco_sin_claves = fichero.claves.empty();
}

bool catch_up_under_lock(orvalo_s& fichero, bool* datos_cambiados) {
    if (!reads_as_reader(fichero)) return true;
    try {
        // Under the read lock no save runs, so what the files show now stays
        // so until the lock goes. A save cut short (no marker, backups
        // present) left live files that may be half written: they are not
        // read until a writer has restored them.
        if (fichero.indCopia == kNoCopy && save_was_interrupted(fichero.base)) return false;
        if (fichero.tipo_acceso == ORVALO_NO_ACCESIBLE) return true;
        const uint64_t now = index_date(fichero);
        if (now != fichero.fecha_idx) {
            reload_index(fichero);
            fichero.fecha_idx = now;
            raise_event(fichero, ORVALO_AVISO_INDICE_RECARGADO);
            if (datos_cambiados) *datos_cambiados = true;
        }
        return true;
    } catch (...) {
        // A reload that fails (a damaged index) leaves the handle as it was,
        // without the lock: held at level 0 it could never be released, and
        // would keep every writer from saving.
        forget_data_view(fichero);
        fichero.bloqueo_idx.reset();
        throw;
    }
}

uint32_t take_read_lock(orvalo_s& fichero, bool* datos_cambiados) {
    if (datos_cambiados) *datos_cambiados = false;
    if (fichero.en_memoria) return 1;
    if (fichero.numNiveles > 0) {
        ORV_CHECK_AS(fichero.bloqueo_idx != nullptr, "(fichero->bloqueo_idx) != NULL");
        // Checked before the count moves, so a refused lock changes nothing.
        if (!fichero.abierta_para_reparar)
            ORV_CHECK_AS(fichero.numNiveles + 1 <= kMaxLevels, "fichero->numNiveles<=10");
    } else {
        ORV_CHECK_AS(fichero.bloqueo_idx == nullptr, "fichero->bloqueo_idx == NULL");
        if (!acquire(fichero)) return 0;
        if (!catch_up_under_lock(fichero, datos_cambiados)) {
            forget_data_view(fichero);
            fichero.bloqueo_idx.reset();
            return 0;
        }
    }
    ++fichero.numNiveles;
    return 1;
}

void release_read_lock(orvalo_s& fichero) {
    if (fichero.en_memoria) return;
    ORV_CHECK_AS(fichero.bloqueo_idx != nullptr, "(fichero->bloqueo_idx) != NULL");
    ORV_CHECK_AS(fichero.numNiveles > 0, "fichero->numNiveles");
    --fichero.numNiveles;
    if (fichero.numNiveles == 0) {
        forget_data_view(fichero);
        fichero.bloqueo_idx.reset();
        if (fichero.tipo_acceso == SEM_ACC_ESCRITURA)
            raise_event(fichero, ORVALO_AVISO_FIN_BLOQUEO_ESCRITOR);
    }
}

}  // namespace orv
