// The backups that make a save survive a crash, and the restore from them.
//
// The rule recovery reads: while the marker <base>.$$$ exists the backups are
// being made and the live files are untouched; once the marker is gone and
// <base>.id$ exists, the live files may be half written and the backups are
// the truth. Every step that recovery relies on is made durable (the file and
// its directory entry) before the next one starts.
#include "src/lifecycle/backups.h"

#include <cerrno>
#include <memory>
#include <string>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/progress.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/index/index_file.h"
#include "src/lifecycle/lifecycle.h"

namespace orv {
namespace {

plat::Env& env() { return *plat::Env::current(); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

void sync_dir_of(const std::string& path) {
    std::string dir = plat::dir_of(path);
    must(env().sync_dir(dir), "the directory could be committed to disk", dir);
}

// Opens a backup for writing with exclusive access. On a refusal, *failure
// says why: another opener, or the system error of the open (a full disk, an
// I/O error), which the report of a failed save must name.
std::unique_ptr<plat::OpenFile> open_backup(const std::string& path, std::string* failure) {
    std::unique_ptr<plat::OpenFile> f;
    const int rc = plat::OpenFile::open(path, plat::OpenMode::kCreateReadWrite,
                                        plat::LockMode::kExclusive, &f);
    if (rc == -EAGAIN) {
        *failure = path + ": the backups are open in another process";
    } else if (rc < 0) {
        *failure = path + ": " + plat::error_text(rc);
    }
    return f;
}

void remove_if_exists(const std::string& path) {
    if (!env().exists(path)) return;
    int rc = env().remove(path);
    if (rc == -ENOENT) return;
    must(rc, "the file could be deleted", path);
}

}  // namespace

bool save_was_interrupted(const std::string& base) {
    return !env().exists(file_name(base, kExtMarker, kNoCopy)) &&
           env().exists(file_name(base, kExtIndexBackup, kNoCopy));
}

bool save_was_cut_short(const std::string& base) {
    std::unique_ptr<plat::OpenFile> idx;
    plat::request_access(file_name(base, kExtIndex, kNoCopy), plat::OpenMode::kRead, &idx);
    if (idx == nullptr) return save_was_interrupted(base);
    const plat::RegionLock no_save = plat::lock_whole_file(*idx, plat::LockMode::kShared, 100);
    return no_save.valid() && save_was_interrupted(base);
}

std::string backups_damage(const orvalo_s& fichero) {
    const std::string id_backup = file_name(fichero.base, kExtIndexBackup, kNoCopy);
    const std::string da_backup = file_name(fichero.base, kExtDataBackup, kNoCopy);
    const std::string intro =
        "The backups of an interrupted save of " + fichero.base + " cannot be restored: ";
    const std::string outro = "; the database files were left as they are";
    std::unique_ptr<plat::File> fid, fda;
    if (int rc = env().open(id_backup, plat::OpenMode::kRead, &fid); rc < 0)
        return intro + id_backup + ": " + plat::error_text(rc) + outro;
    if (int rc = env().open(da_backup, plat::OpenMode::kRead, &fda); rc < 0)
        return intro + da_backup + ": " + plat::error_text(rc) + outro;
    const int64_t da_length = fda->size();
    if (da_length < 0)
        return intro + da_backup + ": " + plat::error_text(static_cast<int>(da_length)) + outro;
    uint64_t needed = 0;
    std::string why;
    const bool loads =
        diag::guarded([&] { needed = data_length_needed(*fid, da_length, da_backup); }, &why);
    if (!loads) return intro + id_backup + " is damaged (" + why + ")" + outro;
    if (static_cast<uint64_t>(da_length) < needed)
        return intro + da_backup +
               " is shorter than its index needs: " + std::to_string(da_length) + " of " +
               std::to_string(needed) + " bytes" + outro;
    return std::string();
}

void restore_from_backups(orvalo_s& fichero, const ChangeLocks& held) {
    ORV_CHECK_MSG(held.whole_idx.valid() && held.whole_dat.valid(),
                  "the restore holds both whole files");
    const std::string id_backup = file_name(fichero.base, kExtIndexBackup, kNoCopy);
    const std::string da_backup = file_name(fichero.base, kExtDataBackup, kNoCopy);
    // Both backups are complete whenever the index backup exists (it is
    // deleted first); a missing data backup means the files were tampered
    // with, and restoring half a database would be worse than stopping.
    ORV_CHECK_MSG(env().exists(da_backup), "the data backup exists beside " + id_backup);
    auto fid = plat::obtain_exclusive_access(id_backup, plat::OpenMode::kReadWrite, nullptr);
    auto fda = plat::obtain_exclusive_access(da_backup, plat::OpenMode::kReadWrite, nullptr);
    ORV_CHECK_MSG(fid != nullptr && fda != nullptr,
                  "the backups " + id_backup + " could be opened exclusively");
    // The report of a failed copy names the system error, as every failed
    // write does.
    int rc = fichero.fidx->file().copy_from(fid->file(), nullptr, nullptr);
    bool res = rc == 0;
    ORV_CHECK_AS_MSG(res, "res", fichero.fidx->path() + ": " + plat::error_text(rc));
    rc = fichero.fdatos->file().copy_from(fda->file(), nullptr, nullptr);
    res = rc == 0;
    ORV_CHECK_AS_MSG(res, "res", fichero.fdatos->path() + ": " + plat::error_text(rc));
    must(fichero.fidx->file().sync(), "the file could be committed to disk", fichero.fidx->path());
    must(fichero.fdatos->file().sync(), "the file could be committed to disk",
         fichero.fdatos->path());
    fid.reset();
    fda.reset();
    // A history prepared by the save that is undone goes before the backups
    // do: once they are gone, a prepared history would be put in place.
    const std::string prepared = file_name(fichero.base, kExtPreparedHistory, kNoCopy);
    if (env().exists(prepared)) {
        remove_if_exists(prepared);
        sync_dir_of(prepared);
    }
    // The index backup goes first: while it exists the restore is repeated.
    must(env().remove(id_backup), "the file could be deleted", id_backup);
    sync_dir_of(id_backup);
    must(env().remove(da_backup), "the file could be deleted", da_backup);
    sync_dir_of(da_backup);
}

bool make_backups(orvalo_s& fichero, ProgressWindow* progress, const ChangeLocks& held) {
    const std::string marker = file_name(fichero.base, kExtMarker, kNoCopy);
    const std::string id_backup = file_name(fichero.base, kExtIndexBackup, kNoCopy);
    const std::string da_backup = file_name(fichero.base, kExtDataBackup, kNoCopy);
    if (save_was_interrupted(fichero.base)) {
        // An earlier save of this database was cut short and its backups are
        // the truth: put them back first, then make fresh ones below, so that
        // the live files are never written without backups behind them.
        // Backups that cannot be trusted are never written over the live
        // files: the save stops with everything as it was.
        const std::string damage = backups_damage(fichero);
        ORV_CHECK_AS_MSG(damage.empty(), "the backups of the interrupted save can be restored",
                         damage);
        restore_from_backups(fichero, held);
    }
    if (!env().exists(marker)) {
        std::unique_ptr<plat::File> m;
        must(env().open(marker, plat::OpenMode::kCreateReadWrite, &m),
             "the save marker could be created", marker);
        must(m->sync(), "the file could be committed to disk", marker);
        m.reset();
        sync_dir_of(marker);
    }
    bool made = false;
    std::string failure;
    {
        auto fid = open_backup(id_backup, &failure);
        auto fda = fid != nullptr ? open_backup(da_backup, &failure) : nullptr;
        if (fid != nullptr && fda != nullptr) {
            plat::RegionLock l1 = plat::lock_whole_file(*fid, plat::LockMode::kExclusive);
            plat::RegionLock l2 = plat::lock_whole_file(*fda, plat::LockMode::kExclusive);
            if (l1.valid() && l2.valid()) {
                if (progress) progress->text(plat::message_text(94789), 1, false);
                int rc = fid->file().copy_from(fichero.fidx->file(), nullptr, nullptr);
                if (rc == 0) rc = fid->file().sync();
                if (rc != 0) failure = id_backup + ": " + plat::error_text(rc);
                if (rc == 0 && progress) progress->text(plat::message_text(139467), 1, false);
                if (rc == 0) rc = fda->file().copy_from(fichero.fdatos->file(), nullptr, nullptr);
                if (rc == 0) rc = fda->file().sync();
                if (rc != 0 && failure.empty()) failure = da_backup + ": " + plat::error_text(rc);
                made = rc == 0;
            } else {
                failure = id_backup + ": the backups are locked by another process";
            }
        }
    }
    if (!made) {
        // Backups that could not both be made leave no trace, so that they
        // are never taken for the complete backups of an interrupted save.
        remove_if_exists(id_backup);
        remove_if_exists(da_backup);
        sync_dir_of(id_backup);
        must(env().remove(marker), "the file could be deleted", marker);
        sync_dir_of(marker);
        ORV_CHECK_AS_MSG(made, "the backups could be made", failure);
    }
    // The names of both backups must be durable before the marker goes.
    sync_dir_of(id_backup);
    must(env().remove(marker), "the file could be deleted", marker);
    sync_dir_of(marker);
    return true;
}

void prepare_history(const std::string& base, std::span<const unsigned char> bytes) {
    const std::string path = file_name(base, kExtPreparedHistory, kNoCopy);
    std::unique_ptr<plat::File> f;
    must(env().open(path, plat::OpenMode::kCreateReadWrite, &f),
         "the prepared history could be created", path);
    must(f->truncate(0), "the prepared history could be emptied", path);
    for (size_t done = 0; done < bytes.size();) {
        const int64_t n = f->pwrite(done, bytes.data() + done, bytes.size() - done);
        must(n, "the prepared history could be written", path);
        ORV_CHECK_AS_MSG(n > 0, "the prepared history could be written", path);
        done += static_cast<size_t>(n);
    }
    must(f->sync(), "the file could be committed to disk", path);
    sync_dir_of(path);
}

void commit_prepared_history(const std::string& base) {
    const std::string prepared = file_name(base, kExtPreparedHistory, kNoCopy);
    const int64_t size = env().file_size(prepared);
    if (size < 0) return;
    const std::string history = file_name(base, kExtTransactions, kNoCopy);
    if (size == 0) {
        remove_if_exists(history);
        remove_if_exists(prepared);
    } else {
        must(env().rename(prepared, history), "the prepared history could be put in place",
             prepared + " to " + history);
    }
    sync_dir_of(history);
}

void delete_backups(orvalo_s& fichero) {
    const std::string id_backup = file_name(fichero.base, kExtIndexBackup, kNoCopy);
    const std::string da_backup = file_name(fichero.base, kExtDataBackup, kNoCopy);
    // The live files are committed; the index backup goes first.
    must(env().remove(id_backup), "the file could be deleted", id_backup);
    sync_dir_of(id_backup);
    must(env().remove(da_backup), "the file could be deleted", da_backup);
    sync_dir_of(da_backup);
}

}  // namespace orv
