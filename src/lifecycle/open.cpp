// Opening and creating databases: access negotiation through the locks of the
// index file, the restore after an interrupted save, loading the index.
#include <cerrno>
#include <string>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/process.h"
#include "platform/region_lock.h"
#include "platform/strings.h"
#include "src/core/file_names.h"
#include "src/core/registry.h"
#include "src/index/index_file.h"
#include "src/lifecycle/backups.h"
#include "src/lifecycle/exclusion.h"
#include "src/lifecycle/lifecycle.h"
#include "src/lifecycle/read_locks.h"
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

namespace {

// Removes a data file this open created unless the open ends with a handle:
// a failed open leaves the folder as it found it. But only while no other
// handle has opened the file since: a writer that took it meanwhile (and so
// turned this open away) would save into a file that no longer exists.
class CreatedDataFile {
public:
    CreatedDataFile(std::string path, const std::unique_ptr<plat::OpenFile>& file)
        : path_(std::move(path)), file_(file) {}
    ~CreatedDataFile() {
        if (path_.empty() || file_ == nullptr) return;
        // Never throws: this also runs while a fatal error unwinds.
        const plat::RegionLock only_this = plat::claim_exclusive_access(*file_);
        if (!only_this.valid()) return;
        if (env().remove(path_) == 0) env().sync_dir(plat::dir_of(path_));
    }
    CreatedDataFile(const CreatedDataFile&) = delete;
    CreatedDataFile& operator=(const CreatedDataFile&) = delete;
    void keep() { path_.clear(); }

private:
    std::string path_;
    const std::unique_ptr<plat::OpenFile>& file_;
};

// The whole index file shared: no save of another process runs while it is
// held. Waits for a save in progress as a reader's lock waits.
plat::RegionLock wait_out_saves(orvalo_s& h) {
    return wait_as_reader(h, [&](uint32_t attempts) {
        return plat::lock_whole_file(*h.fidx, plat::LockMode::kShared, attempts);
    });
}

}  // namespace

bool restore_if_interrupted(orvalo_s& h) {
    ChangeLocks held = hold_for_change(h, "the locks of a restore could be obtained");
    if (!save_was_interrupted(h.base)) return true;
    if (std::string damage = backups_damage(h); !damage.empty()) {
        diag::user_warning(damage);
        return false;
    }
    restore_from_backups(h, held);
    return true;
}

orvalo_s* open_database(const std::string& base, uint32_t ind_copia, int32_t requested,
                        bool exclusive, bool check, OpenRefusal* why) {
    OpenRefusal ignored;
    OpenRefusal& refusal = why != nullptr ? *why : ignored;
    refusal = OpenRefusal::kOther;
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
    bool data_created = false;
    int granted_data = negotiate(dat, dat_mode, exclusive, &h->fdatos, &data_created);
    CreatedDataFile made_data(data_created ? dat : std::string(), h->fdatos);
    if (h->fdatos == nullptr) return nullptr;
    if (granted == plat::kAccessWrite && granted_data != plat::kAccessWrite)
        granted = plat::kAccessRead;

    // Write access is granted to one handle at a time. Another handle that
    // holds the writer's zone decided the mode: no handle, and no fatal
    // error even when the caller asked to check the mode.
    if (granted == plat::kAccessWrite && !take_writer_role(*h)) {
        refusal = OpenRefusal::kOtherWriter;
        return nullptr;
    }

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
    h->tipo_acceso = granted;

    // Only the database itself has backups: a numbered copy is never saved,
    // and the backup names belong to the database, not to the copy. The
    // writer, holding the writer's zone, knows that no save of another
    // process runs: backups without a marker are those of a save cut short.
    if (granted == plat::kAccessWrite && ind_copia == kNoCopy) {
        if (save_was_interrupted(base) && !restore_if_interrupted(*h)) return nullptr;
        // A save committed just before a crash may have left the history
        // that goes with it prepared but not yet in place.
        commit_prepared_history(base);
    }

    // The index is read, and a reader's test for a save cut short made,
    // under the whole index file shared: a save in progress elsewhere is
    // waited for, never taken for one that was cut short.
    plat::RegionLock no_save = wait_out_saves(*h);
    if (!no_save.valid()) {
        diag::user_warning(plat::message_text(94778));
        if (no_save.error() == -EAGAIN) refusal = OpenRefusal::kSaveInProgress;
        return nullptr;
    }
    if (granted != plat::kAccessWrite && ind_copia == kNoCopy && save_was_interrupted(base)) {
        // The live files may be half written: nothing of them is read.
        h->tipo_acceso = ORVALO_NO_ACCESIBLE;
        if (check)
            diag::user_warning(plat::message_text(94787));
        else
            diag::internal_warning(plat::message_text(94787));
        h->fecha_idx = index_date(*h);
    } else if (read_index_at_open(*h, true) != IndexRead::kLoaded) {
        return nullptr;
    }
    no_save.release();
    if (data_created)
        must(env().sync_dir(plat::dir_of(dat)), "the directory could be committed to disk", dat);
    made_data.keep();
    h->indice_en_disco_sin_claves = h->claves.empty();
    register_handle(h.get());
    refusal = OpenRefusal::kNone;
    return h.release();
}

namespace {

// Removes what a new database must not inherit from the files that stood
// under its name: backups (which a later open would restore over it), a
// stale marker, the undo history of the old database and a history that its
// last save prepared (which the next open for writing would put in place).
void remove_inheritance(const std::string& base, bool with_backups) {
    bool removed = false;
    for (const char* ext :
         {kExtIndexBackup, kExtDataBackup, kExtMarker, kExtTransactions, kExtPreparedHistory}) {
        const bool backup = ext == kExtIndexBackup || ext == kExtDataBackup || ext == kExtMarker;
        if (backup && !with_backups) continue;
        std::string path = file_name(base, ext, kNoCopy);
        if (!env().exists(path)) continue;
        int rc = env().remove(path);
        if (rc != -ENOENT) must(rc, "the file could be deleted", path);
        removed = true;
    }
    if (removed)
        must(env().sync_dir(plat::dir_of(file_name(base, kExtIndex, kNoCopy))),
             "the directory could be committed to disk", base);
}

// Files without an index to lose: both cut to length 0.
void cut_to_empty(orvalo_s& h) {
    must(h.fidx->file().truncate(0), "the index file could be emptied", h.fidx->path());
    must(h.fidx->file().sync(), "the file could be committed to disk", h.fidx->path());
    must(h.fdatos->file().truncate(0), "the data file could be emptied", h.fdatos->path());
    must(h.fdatos->file().sync(), "the file could be committed to disk", h.fdatos->path());
    remove_inheritance(h.base, true);
}

// An index file stands under the name: an index cut to length 0 is no
// database (it would not open after a crash or a close without a save), so
// the empty database is saved as any change is, behind the backup of the old
// index file, and a crash at any instant leaves the old database or the new
// one. The data file is cut once the empty index is decided: it names none
// of its bytes. The old history goes before the save is decided: a crash
// between loses a history, never replays it over the new database.
void replace_by_empty(orvalo_s& h) {
    // Backups of the old database that cannot be restored are worth nothing
    // to the new one: they go, rather than stop the creation.
    const bool damaged = save_was_interrupted(h.base) && !backups_damage(h).empty();
    remove_inheritance(h.base, damaged);
    h.fecha_idx = index_date(h);
    h.hay_cambios = true;
    h.hay_cambios_en_idx = true;
    save(h, false);
    must(h.fdatos->file().truncate(0), "the data file could be emptied", h.fdatos->path());
    must(h.fdatos->file().sync(), "the file could be committed to disk", h.fdatos->path());
}

}  // namespace

orvalo_s* create_database(const std::string& base, bool exclusive, bool* other_writer) {
    if (other_writer) *other_writer = false;
    diag::ContextScope context("orvalo-i_crea_fichero: " + base);
    // A base path must name the database, not only a folder: "" or "dir/"
    // would make the hidden files ".idx" and ".dat" in it.
    if (base.empty() || base.back() == '/') {
        diag::internal_warning(std::string(plat::message_text(94777)) + ": '" + base +
                               "' names no database");
        return nullptr;
    }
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
    // The new database replaces whatever was there, so nobody else may have
    // it open: not a writer (whose next read or save would meet cut files),
    // not a reader (which reads the data file through a view that would
    // fault). The writer's zone, then exclusive access to both files for as
    // long as they are cut, are refused while any other handle has them.
    if (!take_writer_role(*h)) {
        if (other_writer) *other_writer = true;
        diag::internal_warning(std::string(plat::message_text(94777)) + ": " + idx +
                               " is being written by another process");
        return nullptr;
    }
    plat::RegionLock only_idx = plat::claim_exclusive_access(*h->fidx);
    plat::RegionLock only_dat;
    if (only_idx.valid()) only_dat = plat::claim_exclusive_access(*h->fdatos);
    if (!only_idx.valid() || !only_dat.valid()) {
        diag::internal_warning(std::string(plat::message_text(94777)) + ": " + idx +
                               " is open in another process");
        return nullptr;
    }
    h->version = 4;
    // IDX_VERSION_5 (tested for presence) writes new databases in version 5:
    // the test suites run once in each version with it.
    if (plat::env_flag("IDX_VERSION_5")) h->version_a_grabar = 5;
    h->tipo_acceso = SEM_ACC_ESCRITURA;
    const int64_t old_length = h->fidx->file().size();
    must(old_length, "the length of the index file is known", idx);
    if (old_length > 0)
        replace_by_empty(*h);
    else
        cut_to_empty(*h);
    h->fecha_idx = index_date(*h);
    h->indice_en_disco_sin_claves = true;
    register_handle(h.get());
    return h.release();
}

uint32_t lock_after_open(orvalo_s& fichero) {
    if (fichero.tipo_acceso == SEM_ACC_ESCRITURA) {
        // The handle took the writer's zone when it opened; the lock of the
        // writer's level is that zone once more.
        plat::RegionLock zone = plat::lock_final_zone(*fichero.fidx, 100, false);
        if (!zone.valid()) return kOtherWriter;
        fichero.bloqueo_idx = std::make_unique<plat::RegionLock>(std::move(zone));
        ++fichero.numNiveles;
        return kOpenedWriter;
    }
    if (fichero.tipo_acceso == SEM_ACC_LECTURA) {
        // As orvalo_bloquea takes it: waiting for a save in progress, and
        // catching up with a save that ran since the index was read.
        return take_read_lock(fichero, nullptr) == 1 ? kOpenedReader : kReadLockRefused;
    }
    return kNotAccessible;
}

}  // namespace orv
