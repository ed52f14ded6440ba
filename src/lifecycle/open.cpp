// Opening and creating databases: access negotiation through the locks of the
// index file, the restore after an interrupted save, loading the index.
#include <string>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/region_lock.h"
#include "platform/strings.h"
#include "src/core/file_names.h"
#include "src/core/registry.h"
#include "src/index/index_file.h"
#include "src/lifecycle/lifecycle.h"
#include "src/storage/free_space.h"

namespace orv {
namespace {

plat::Env& env() { return *plat::Env::current(); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

// Opens one file of the set the way the handle's access was negotiated:
// exclusively (write or nothing), or by an access request.
int negotiate(const std::string& path, plat::OpenMode mode, bool exclusive,
              std::unique_ptr<plat::OpenFile>* out, bool* created) {
    if (exclusive) {
        *out = plat::obtain_exclusive_access(path, mode, created);
        return *out ? plat::kAccessWrite : plat::kAccessNone;
    }
    return plat::request_access(path, mode, out, created);
}

void set_base(orvalo_s& h, const std::string& base) {
    h.base = base;
    auto wide = plat::to_wide(base);
    ORV_CHECK_MSG(wide.has_value(), "the path is valid UTF-8");
    h.nombreBase = *wide;
}

}  // namespace

void HandleDeleter::operator()(orvalo_s* h) const { destroy_handle(h); }

std::string member(const orvalo_s& fichero, const char* ext) {
    return file_name(fichero.base, ext, fichero.indCopia);
}

uint64_t index_date(orvalo_s& fichero) {
    int64_t ns = 0;
    must(fichero.fidx->file().mtime_ns(&ns), "the date of the index file could be read",
         fichero.fidx->path());
    return static_cast<uint64_t>(ns);
}

orvalo_s* open_database(const std::string& base, uint32_t ind_copia, int32_t requested,
                        bool exclusive, bool check) {
    diag::ContextScope context("orvalo-i_abre_fichero: " + base + ", " + std::to_string(requested));
    std::unique_ptr<orvalo_s> h = std::make_unique<orvalo_s>(ind_copia);
    set_base(*h, base);
    const std::string idx = member(*h, kExtIndex);
    const std::string dat = member(*h, kExtData);
    // A database whose index file does not exist is simply not there: the
    // caller learns it from the null handle, and nothing is created.
    if (!env().exists(idx)) return nullptr;

    const plat::OpenMode idx_mode = requested == ORVALO_LECTURA && !exclusive
                                        ? plat::OpenMode::kRead
                                        : plat::OpenMode::kReadWrite;
    int granted = negotiate(idx, idx_mode, exclusive, &h->fidx, nullptr);
    // Another process holds the file exclusively (it is being created or
    // restored): not accessible, which the caller learns from the null handle.
    if (h->fidx == nullptr) return nullptr;

    const bool data_exists = env().exists(dat);
    plat::OpenMode dat_mode;
    if (!data_exists)
        dat_mode = plat::OpenMode::kCreateReadWrite;  // recreated empty
    else if (granted == plat::kAccessWrite || exclusive)
        dat_mode = plat::OpenMode::kReadWrite;
    else
        dat_mode = plat::OpenMode::kRead;
    int granted_data = negotiate(dat, dat_mode, exclusive, &h->fdatos, nullptr);
    if (h->fdatos == nullptr) return nullptr;
    if (granted == plat::kAccessWrite && granted_data != plat::kAccessWrite)
        granted = plat::kAccessRead;
    if (!data_exists)
        must(env().sync_dir(plat::dir_of(dat)), "the directory could be committed to disk", dat);

    // The negotiated mode is the one asked for; an interrupted save seen by a
    // reader makes the handle inaccessible afterwards (with its warning).
    if (check) {
        const std::string& path = base;
        int32_t tipo_acceso = granted;
        if (requested == ORVALO_LECTURA)
            ORV_CHECK_MSG(tipo_acceso == ORVALO_LECTURA, path);
        else if (requested == ORVALO_ESCRITURA)
            ORV_CHECK_MSG(tipo_acceso == ORVALO_ESCRITURA, path);
        else
            ORV_CHECK_MSG(tipo_acceso == ORVALO_NO_ACCESIBLE, path);
    }

    // Only the database itself has backups: a numbered copy is never saved,
    // and the backup names belong to the database, not to the copy.
    if (ind_copia == kNoCopy && save_was_interrupted(base)) {
        if (granted == plat::kAccessWrite) {
            h->tipo_acceso = SEM_ACC_ESCRITURA;
            restore_from_backups(*h);
        } else {
            granted = plat::kAccessNone;
            if (check)
                diag::user_warning(plat::message_text(94787));
            else
                diag::internal_warning(plat::message_text(94787));
        }
    }
    h->tipo_acceso = granted;

    if (read_index_at_open(*h, true) != IndexRead::kLoaded) return nullptr;
    h->indice_en_disco_sin_claves = h->claves.empty();
    register_handle(h.get());
    return h.release();
}

orvalo_s* create_database(const std::string& base, bool exclusive) {
    diag::ContextScope context("orvalo-i_crea_fichero: " + base);
    std::unique_ptr<orvalo_s> h = std::make_unique<orvalo_s>(kNoCopy);
    set_base(*h, base);
    const std::string idx = member(*h, kExtIndex);
    const std::string dat = member(*h, kExtData);

    // Access first, truncation after: a file another process holds is never
    // cut while this process is refused.
    int granted = negotiate(idx, plat::OpenMode::kCreateReadWrite, exclusive, &h->fidx, nullptr);
    int granted_data = plat::kAccessNone;
    if (granted == plat::kAccessWrite)
        granted_data =
            negotiate(dat, plat::OpenMode::kCreateReadWrite, exclusive, &h->fdatos, nullptr);
    if (granted != plat::kAccessWrite || granted_data != plat::kAccessWrite) {
        diag::internal_warning(plat::message_text(94777));
        return nullptr;
    }
    // Access alone does not keep readers out: a reader under its read lock
    // reads the data file through a view, and cutting the file under it
    // would fault. Both whole files are taken exclusively, as a save takes
    // them, while they are cut; a reader that keeps its lock refuses the
    // create.
    plat::RegionLock whole_idx = plat::lock_whole_file(*h->fidx, plat::LockMode::kExclusive, 100);
    plat::RegionLock whole_dat;
    if (whole_idx.valid())
        whole_dat = plat::lock_whole_file(*h->fdatos, plat::LockMode::kExclusive, 100);
    if (!whole_idx.valid() || !whole_dat.valid()) {
        diag::internal_warning(std::string(plat::message_text(94777)) + ": " + idx +
                               " is locked by another process");
        return nullptr;
    }
    must(h->fidx->file().truncate(0), "the index file could be emptied", idx);
    must(h->fidx->file().sync(), "the file could be committed to disk", idx);
    h->version = 4;
    must(h->fdatos->file().truncate(0), "the data file could be emptied", dat);
    must(h->fdatos->file().sync(), "the file could be committed to disk", dat);
    // A new database inherits nothing: no backups (which a later open would
    // restore over it), no stale marker, no undo history of the old one.
    for (const char* ext : {kExtIndexBackup, kExtDataBackup, kExtMarker, kExtTransactions}) {
        std::string path = file_name(base, ext, kNoCopy);
        if (!env().exists(path)) continue;
        int rc = env().remove(path);
        if (rc != -ENOENT) must(rc, "the file could be deleted", path);
    }
    must(env().sync_dir(plat::dir_of(idx)), "the directory could be committed to disk", idx);
    h->tipo_acceso = SEM_ACC_ESCRITURA;
    h->fecha_idx = index_date(*h);
    h->indice_en_disco_sin_claves = true;
    register_handle(h.get());
    return h.release();
}

uint32_t lock_after_open(orvalo_s& fichero) {
    if (fichero.tipo_acceso == SEM_ACC_ESCRITURA) {
        plat::RegionLock zone = plat::lock_final_zone(*fichero.fidx, 100, false);
        if (!zone.valid()) return kOtherWriter;
        fichero.bloqueo_idx = std::make_unique<plat::RegionLock>(std::move(zone));
        ++fichero.numNiveles;
        return kOpenedWriter;
    }
    if (fichero.tipo_acceso == SEM_ACC_LECTURA) {
        plat::RegionLock lock = plat::obtain_read_lock(*fichero.fidx, 100);
        if (!lock.valid()) return kReadLockRefused;
        fichero.bloqueo_idx = std::make_unique<plat::RegionLock>(std::move(lock));
        ++fichero.numNiveles;
        return kOpenedReader;
    }
    return kNotAccessible;
}

}  // namespace orv
