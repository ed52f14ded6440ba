// Closing handles: with or without saving, for a while (temporary close), or
// turning a writer into a reader.
#include <string>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/progress.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/registry.h"
#include "src/index/index_file.h"
#include "src/lifecycle/backups.h"
#include "src/lifecycle/exclusion.h"
#include "src/lifecycle/lifecycle.h"
#include "src/lifecycle/read_locks.h"
#include "src/storage/data_blocks.h"
#include "src/transactions/transaction_state.h"

namespace orv {
namespace {

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

ProgressWindow* g_progress = nullptr;

}  // namespace

ProgressWindow& progress_window() { return g_progress ? *g_progress : plat::default_progress(); }
void set_progress_window(ProgressWindow* window) { g_progress = window; }

void destroy_handle(orvalo_s* fichero) {
    if (fichero == nullptr) return;
    std::unique_ptr<orvalo_s> h(fichero);
    forget_data_view(*h);
    // The history is written while the handle still holds its lock: once the
    // writer's zone is free another process may become the writer, and it
    // must find this handle's history, not the one before it.
    destroy_transaction_state(*h);
    h->bloqueo_idx.reset();
    if (h->en_memoria) {
        drop_writer_role(*h);
        return;
    }
    const bool wrote = h->tipo_acceso == SEM_ACC_ESCRITURA && !h->impedir_escritura_a_fichero;
    if (wrote) {
        // Every save commits what it wrote; a file is committed again here
        // only when something was written through it since (a second commit
        // of a file with nothing new costs a flush of the disk's cache all
        // the same).
        for (plat::OpenFile* f : {h->fidx.get(), h->fdatos.get()})
            if (f != nullptr && f->file().has_unsynced_writes())
                must(f->file().sync(), "the file could be committed to disk", f->path());
    }
    // A database without keys keeps no data file; but never delete the data
    // of keys that an index file on disk may still list: after a close
    // without saving of a handle whose keys were all deleted in memory, or
    // while a backup stands (a save that was not decided, whose restore
    // brings those keys back). Nor one that another handle has open: a
    // reader would go on reading through the deleted file after a new writer
    // made a new one and saved into it. It is deleted while this handle is
    // still the writer and no other handle has either file open, so that no
    // writer can start on the file that goes.
    plat::RegionLock only_idx, only_dat;
    if (wrote && h->fidx && h->fdatos && h->zona_escritor && h->claves.empty() &&
        h->indice_en_disco_sin_claves &&
        !plat::Env::current()->exists(file_name(h->base, kExtIndexBackup, kNoCopy))) {
        only_idx = plat::claim_exclusive_access(*h->fidx);
        if (only_idx.valid()) only_dat = plat::claim_exclusive_access(*h->fdatos);
    }
    if (only_dat.valid()) {
        const std::string data_path = h->fdatos->path();
        const int rc = plat::Env::current()->remove(data_path);
        if (rc != -ENOENT) must(rc, "the file could be deleted", data_path);
    }
    only_dat.release();
    only_idx.release();
    drop_writer_role(*h);
    h->fidx.reset();
    h->fdatos.reset();
}

void close_database(orvalo_s** fichero, bool with_saving, bool with_progress) {
    ORV_CHECK_NN(fichero);
    orvalo_s* h = *fichero;
    ORV_CHECK_NN(h);
    // The save comes before anything is let go: a save that fails leaves the
    // handle registered, locked and with its changes.
    if (with_saving) save(*h, with_progress);
    if (!h->en_memoria && is_registered(h)) unregister_handle(h);
    *fichero = nullptr;
    destroy_handle(h);
}

void close_temporarily(orvalo_s& fichero) {
    save(fichero, false);
    fichero.bloquear_al_reabrir.reset();
    forget_data_view(fichero);
    if (fichero.bloqueo_idx != nullptr) {
        fichero.bloquear_al_reabrir = std::make_unique<plat::LockData>(fichero.bloqueo_idx->data());
        fichero.bloqueo_idx.reset();
    }
    fichero.exclusivo_al_reabrir = fichero.fidx != nullptr && fichero.fidx->exclusive();
    // With the files the writer's zone goes too: while they are closed,
    // another process may become the writer.
    drop_writer_role(fichero);
    fichero.fidx.reset();
    fichero.fdatos.reset();
}

namespace {

// Takes the files (and the kept lock and the writer's role) back; a
// refusal is a fatal error that the caller turns into a refused reopening.
// A writer takes them back for writing, with exclusive access only when it
// had it before: its writer's zone is what keeps other writers out, and
// readers may share the files with it as before the temporary close. A
// reader, and a handle that only simulates writing, take them back for
// reading.
void take_files_back(orvalo_s& fichero) {
    const bool write = fichero.tipo_acceso == SEM_ACC_ESCRITURA &&
                       !fichero.impedir_escritura_a_fichero && !fichero.en_memoria;
    const plat::OpenMode mode = write ? plat::OpenMode::kReadWrite : plat::OpenMode::kRead;
    auto open_one = [&](const char* ext) {
        std::unique_ptr<plat::OpenFile> f;
        std::string path = member(fichero, ext);
        if (write && fichero.exclusivo_al_reabrir)
            f = plat::obtain_exclusive_access(path, mode, nullptr);
        else if (plat::request_access(path, mode, &f, nullptr) != plat::kAccessWrite && write)
            f.reset();
        return f;
    };
    fichero.fidx = open_one(kExtIndex);
    ORV_CHECK_AS(fichero.fidx != nullptr, "(fichero->fidx) != NULL");
    if (fichero.bloquear_al_reabrir != nullptr) {
        // A read lock waits for a save in progress as a reader's lock does.
        const plat::LockData kept = *fichero.bloquear_al_reabrir;
        plat::RegionLock lock =
            kept.mode == plat::LockMode::kShared
                ? wait_as_reader(fichero,
                                 [&](uint32_t attempts) {
                                     return plat::lock_zone(*fichero.fidx, kept.offset, kept.length,
                                                            kept.mode, attempts);
                                 })
                : plat::relock(*fichero.fidx, kept);
        if (lock.valid()) fichero.bloqueo_idx = std::make_unique<plat::RegionLock>(std::move(lock));
    }
    // A lock level the handle counts must be held again, or a later release
    // would find no lock to let go.
    ORV_CHECK_AS_MSG(fichero.numNiveles == 0 || fichero.bloqueo_idx != nullptr,
                     "the lock kept across the temporary close could be taken again",
                     fichero.fidx->path());
    fichero.bloquear_al_reabrir.reset();
    const bool writer = write;
    ORV_CHECK_AS_MSG(!writer || take_writer_role(fichero), "the writer's zone could be taken again",
                     fichero.fidx->path() + " is being written by another process");
    fichero.fdatos = open_one(kExtData);
    ORV_CHECK_AS(fichero.fdatos != nullptr, "(fichero->fdatos) != NULL");
    // Another writer's save may have been cut short while the files were
    // closed: its live files may be half written. A writer puts the backups
    // back before it reads anything, as an open for writing does, or its
    // next save would restore them under an index read from the half-written
    // files.
    if (writer && fichero.indCopia == kNoCopy) {
        if (save_was_interrupted(fichero.base))
            ORV_CHECK_AS_MSG(restore_if_interrupted(fichero),
                             "the backups of the interrupted save can be restored",
                             fichero.base + ": " + std::string(plat::message_text(94787)));
        commit_prepared_history(fichero.base);
    }
    // While the files were closed another process may have become the
    // writer and saved. Changes made on the old contents must not be saved
    // over that; without changes, the handle simply catches up, reading the
    // index while no save runs (a writer's zone keeps other saves out, else
    // the whole index file shared), and a reader never reads the files of a
    // save that was cut short.
    plat::RegionLock no_save;
    if (!writer) {
        no_save = wait_as_reader(fichero, [&](uint32_t attempts) {
            return plat::lock_whole_file(*fichero.fidx, plat::LockMode::kShared, attempts);
        });
        ORV_CHECK_AS_MSG(no_save.valid(), "the index file could be locked for reading",
                         fichero.fidx->path() + ": " + std::string(plat::message_text(94778)));
        ORV_CHECK_AS_MSG(fichero.indCopia != kNoCopy || !save_was_interrupted(fichero.base),
                         "no save of the database was cut short",
                         fichero.base + ": " + std::string(plat::message_text(94787)));
    }
    const uint64_t on_disk = index_date(fichero);
    if (on_disk != fichero.fecha_idx) {
        // A handle that only simulates writing drops its changes, as its
        // next lock would: none of them could ever reach the files.
        ORV_CHECK_AS_MSG(!writer || !fichero.hay_cambios,
                         "the index file is the one this handle loaded or last wrote",
                         fichero.fidx->path() + " was saved by another process while closed");
        load_index(fichero, fichero.fidx->file());
        fichero.fecha_idx = on_disk;
        fichero.indice_en_disco_sin_claves = fichero.claves.empty();
    }
}

}  // namespace

void reopen_after_temporary_close(orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.fidx == nullptr, "fichero->fidx == NULL");
    ORV_CHECK_AS(fichero.fdatos == nullptr, "fichero->fdatos == NULL");
    try {
        take_files_back(fichero);
        fichero.reapertura_rechazada = false;
    } catch (...) {
        // A refused reopening leaves no half-open handle: without its files
        // and with an index that may no longer be the database's, the handle
        // refuses every operation until it is closed (and the exit closer
        // never saves it). The reopening may be tried again.
        forget_data_view(fichero);
        fichero.bloqueo_idx.reset();
        drop_writer_role(fichero);
        fichero.fidx.reset();
        fichero.fdatos.reset();
        fichero.reapertura_rechazada = true;
        throw;
    }
}

uint32_t reopen_read_only(orvalo_s** orvalo) {
    ORV_CHECK_NN(orvalo);
    ORV_CHECK_NN(*orvalo);
    orvalo_s& fichero = **orvalo;
    ORV_CHECK_AS(!fichero.en_memoria, "fichero->en_memoria == FALSO");
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    // A read handle never saves: the changes are saved now, as a close
    // would save them. A save that fails leaves the handle as it was.
    save(fichero, false);
    forget_data_view(fichero);
    fichero.bloqueo_idx.reset();
    fichero.numNiveles = 0;
    drop_writer_role(fichero);
    fichero.fdatos.reset();
    fichero.fidx.reset();
    bool se_ha_creado_nuevo = false;
    fichero.tipo_acceso =
        plat::request_access(file_name(fichero.base, kExtIndex, kNoCopy), plat::OpenMode::kRead,
                             &fichero.fidx, &se_ha_creado_nuevo);
    bool ok = false;
    if (fichero.fidx != nullptr) {
        ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_LECTURA,
                     "fichero->tipo_acceso == SEM_ACC_LECTURA");
        ORV_CHECK(se_ha_creado_nuevo == FALSO);
        int granted =
            plat::request_access(file_name(fichero.base, kExtData, kNoCopy), plat::OpenMode::kRead,
                                 &fichero.fdatos, &se_ha_creado_nuevo);
        if (fichero.fdatos != nullptr) {
            ORV_CHECK_AS(granted == SEM_ACC_LECTURA, "fichero->tipo_acceso == SEM_ACC_LECTURA");
            ORV_CHECK(se_ha_creado_nuevo == FALSO);
            plat::RegionLock lock = plat::obtain_read_lock(*fichero.fidx, 1);
            if (lock.valid()) {
                fichero.bloqueo_idx = std::make_unique<plat::RegionLock>(std::move(lock));
                // Between the writer's zone going and the read lock, another
                // process may have become the writer and saved: the reader
                // catches up before it reads, as every reader does.
                ok = catch_up_under_lock(fichero, nullptr);
                if (ok)
                    fichero.numNiveles = 1;
                else
                    fichero.bloqueo_idx.reset();
            }
        }
    }
    if (ok) return 1;
    if (is_registered(&fichero)) unregister_handle(&fichero);
    fichero.tipo_acceso = SEM_ACC_LECTURA;
    destroy_handle(&fichero);
    *orvalo = nullptr;
    return 0;
}

}  // namespace orv
