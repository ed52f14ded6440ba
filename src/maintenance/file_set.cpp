#include "src/maintenance/file_set.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/core/registry.h"
#include "src/lifecycle/backups.h"
#include "src/lifecycle/lifecycle.h"

namespace orv::maint {
namespace {

plat::Env& env() { return *plat::Env::current(); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

void rename_file(const std::string& from, const std::string& to) {
    must(env().rename(from, to), "the file could be renamed", from + " -> " + to);
}

// Commits the directories of a rename's two names, the target's first: a
// crash between the two commits leaves the file under both names, never
// under none.
void sync_dirs_of_rename(const std::string& from, const std::string& to) {
    sync_dir_of(to);
    if (plat::dir_of(from) != plat::dir_of(to)) sync_dir_of(from);
}

// Makes path an empty file, committed with its name, when there is none.
void ensure_file(const std::string& path) {
    if (env().exists(path)) return;
    std::unique_ptr<plat::File> f;
    must(env().open(path, plat::OpenMode::kCreateReadWrite, &f), "the file could be created", path);
    must(f->sync(), "the file could be committed to disk", path);
    f.reset();
    sync_dir_of(path);
}

// The files written beside a copy's destination until they are complete.
std::string partial_name(const std::string& path) { return path + ".part"; }

// Removes the partial files of a copy that did not reach its end. It runs
// while a fatal error unwinds, so a failed removal is not reported: the error
// that is unwinding is the one the caller must see.
class PartialFiles {
public:
    void add(std::string path) { paths_.push_back(std::move(path)); }
    void commit() { paths_.clear(); }
    ~PartialFiles() {
        for (const std::string& p : paths_) env().remove(p);
    }

private:
    std::vector<std::string> paths_;
};

// Writes src into a new partial file beside dst, committed to disk. Null
// when the destination's folder refuses the file, or another copy to the
// same destination is writing it right now.
std::unique_ptr<plat::OpenFile> write_partial(plat::OpenFile& src, const std::string& dst,
                                              bool set_date, int64_t date_ns,
                                              PartialFiles& partials) {
    const std::string path = partial_name(dst);
    std::unique_ptr<plat::OpenFile> f;
    const int rc_open = plat::OpenFile::open(path, plat::OpenMode::kCreateReadWrite,
                                             plat::LockMode::kExclusive, &f);
    if (rc_open < 0 && is_refusal(rc_open)) return nullptr;
    must(rc_open, "the copy could be created", path);
    partials.add(path);
    int rc = f->file().copy_from(src.file(), nullptr, nullptr);
    if (rc == 0 && set_date) rc = f->file().set_mtime_ns(date_ns);
    if (rc == 0) rc = f->file().sync();
    bool res = rc == 0;
    ORV_CHECK_AS_MSG(res, "res", path + ": " + plat::error_text(rc));
    return f;
}

// The sources of a copy, locked shared and copied to partial files beside
// dst_idx and dst_dat, which are then closed with their names committed.
// False when a source lock or the destination's folder refused.
bool write_partials(plat::OpenFile& src_idx, plat::OpenFile& src_dat, const std::string& dst_idx,
                    const std::string& dst_dat, const CopyDates& dates, PartialFiles& partials,
                    const Journal* rollback, Sources sources) {
    // The sources as they stand: no save may change them during the copy.
    plat::RegionLock lock_idx, lock_dat;
    if (sources == Sources::kLock) {
        lock_idx = plat::lock_whole_file(src_idx, plat::LockMode::kShared, 100);
        if (!lock_idx.valid()) return false;
        lock_dat = plat::lock_whole_file(src_dat, plat::LockMode::kShared, 100);
        if (!lock_dat.valid()) return false;
    }
    std::unique_ptr<plat::OpenFile> new_idx =
        write_partial(src_idx, dst_idx, dates.set, dates.index_ns, partials);
    if (!new_idx) return false;
    std::unique_ptr<plat::OpenFile> new_dat =
        write_partial(src_dat, dst_dat, dates.set, dates.data_ns, partials);
    if (!new_dat) return false;
    // Rolled back (and committed again) before anything takes their names.
    if (rollback != nullptr) apply_journal(*rollback, new_idx->file(), new_dat->file());
    // The names of the partial files must be durable before they are renamed.
    sync_dir_of(dst_idx);
    return true;
}

// Moves the transaction file of from to to, after the database itself went
// there: across file systems it is copied and then removed.
void move_history(const std::string& from, const std::string& to) {
    const std::string src = member_of(from, kExtTransactions);
    const std::string dst = member_of(to, kExtTransactions);
    if (!env().exists(src)) return;
    const int rc = env().rename(src, dst);
    if (rc == 0) {
        sync_dirs_of_rename(src, dst);
        return;
    }
    if (rc != -EXDEV) must(rc, "the file could be renamed", src + " -> " + dst);
    std::unique_ptr<plat::File> in, out;
    must(env().open(src, plat::OpenMode::kRead, &in), "the file could be opened", src);
    const std::string part = partial_name(dst);
    PartialFiles partials;
    must(env().open(part, plat::OpenMode::kCreateReadWrite, &out), "the copy could be created",
         part);
    partials.add(part);
    int res_rc = out->copy_from(*in, nullptr, nullptr);
    if (res_rc == 0) res_rc = out->sync();
    bool res = res_rc == 0;
    ORV_CHECK_AS_MSG(res, "res", part + ": " + plat::error_text(res_rc));
    out.reset();
    sync_dir_of(part);
    rename_file(part, dst);
    partials.commit();
    sync_dir_of(dst);
    remove_if_exists(src);
    sync_dir_of(src);
}

}  // namespace

std::string member_of(const std::string& base, const char* ext) {
    return file_name(base, ext, kNoCopy);
}

bool database_exists(const std::string& base) {
    return env().exists(member_of(base, kExtIndex)) && env().exists(member_of(base, kExtData));
}

std::string normalised_path(const std::string& path) {
    // Lexical only: links are caught by the exclusive access the copies
    // and the repair obtain, not here.
    std::filesystem::path p(path);
    if (p.is_relative()) p = std::filesystem::path(env().current_directory()) / p;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool same_base(const std::string& a, const std::string& b) {
    return normalised_path(a) == normalised_path(b);
}

bool is_refusal(int negative_errno) {
    switch (-negative_errno) {
        // Faults of the disk or of the library, never of the destination.
        case EIO:
        case ENOMEM:
        case EFAULT:
        case EBADF:
        case EUCLEAN:
        case ESTALE:
            return false;
        default:
            return negative_errno < 0;
    }
}

void remove_if_exists(const std::string& path) {
    if (!env().exists(path)) return;
    const int rc = env().remove(path);
    if (rc == -ENOENT) return;
    must(rc, "the file could be deleted", path);
}

void sync_dir_of(const std::string& path) {
    const std::string dir = plat::dir_of(path);
    must(env().sync_dir(dir), "the directory could be committed to disk", dir);
}

bool claim_file(const std::string& path, std::unique_ptr<plat::OpenFile>* out) {
    const int rc =
        plat::OpenFile::open(path, plat::OpenMode::kReadWrite, plat::LockMode::kExclusive, out);
    if (rc == 0 || rc == -ENOENT) return true;
    if (is_refusal(rc)) return false;
    must(rc, "the file could be opened", path);
    return false;
}

void delete_file_set(const std::string& base) {
    // The index file first, committed: from then on nothing here is a
    // database, whatever a crash keeps of the rest (a backup left without
    // its index file is never restored).
    const std::string idx = member_of(base, kExtIndex);
    if (env().exists(idx)) {
        remove_if_exists(idx);
        sync_dir_of(idx);
    }
    for (const char* ext : {kExtData, kExtIndexBackup, kExtDataBackup, kExtMarker, kExtTransactions,
                            kExtBackupSlot, kExtPreparedHistory})
        remove_if_exists(member_of(base, ext));
    sync_dir_of(idx);
}

Outcome delete_database(const std::string& base) {
    // Held first, before anything is looked at: no handle anywhere has the
    // database open, nor its backups (a save or a restore in progress).
    std::unique_ptr<plat::OpenFile> held[4];
    const char* exts[4] = {kExtIndex, kExtData, kExtIndexBackup, kExtDataBackup};
    for (int i = 0; i < 4; ++i)
        if (!claim_file(member_of(base, exts[i]), &held[i])) return Outcome::kRefused;
    // A folder that refuses the first deletion refuses them all.
    const std::string idx = member_of(base, kExtIndex);
    if (env().exists(idx)) {
        const int rc = env().remove(idx);
        if (rc < 0 && rc != -ENOENT && is_refusal(rc)) return Outcome::kRefused;
        if (rc != -ENOENT) must(rc, "the file could be deleted", idx);
        sync_dir_of(idx);
    }
    delete_file_set(base);
    return Outcome::kDone;
}

bool Replacement::claim() {
    const std::string idx = member_of(base_, kExtIndex);
    const std::string dat = member_of(base_, kExtData);
    if (env().exists(idx)) {
        // Opened as repair opens what it replaces: for writing, with
        // exclusive access, restored first if a save of it was cut short.
        // One that does not open (its index file damaged, backups that
        // cannot be restored) is held as plain files below.
        // A fatal error of that open concerns only the handle it was making:
        // the handles whose operation is running (the source of a copy) are
        // not left half done by it, and keep their marks.
        std::vector<std::pair<orvalo_s*, bool>> marks;
        for (orvalo_s* h : registered_handles()) marks.emplace_back(h, h->interrumpida);
        std::string ignored;
        diag::guarded(
            [&] { old_.reset(open_database(base_, kNoCopy, ORVALO_ESCRITURA, true, false)); },
            &ignored);
        for (const auto& [h, mark] : marks)
            if (is_registered(h)) h->interrumpida = mark;
        if (old_) {
            // Its close must never take the data file for that of a
            // database without keys: it will hold the new database's.
            old_->indice_en_disco_sin_claves = false;
            return true;
        }
    }
    std::unique_ptr<plat::OpenFile> held_idx, held_dat;
    if (!claim_file(idx, &held_idx) || !claim_file(dat, &held_dat)) return false;
    held_idx_ = std::move(held_idx);
    held_dat_ = std::move(held_dat);
    return true;
}

bool Replacement::claim_newcomers() {
    if (old_) return true;
    // Files that were not there when the name was claimed may have come
    // since (another process created a database meanwhile).
    const bool idx_came = !held_idx_ && env().exists(member_of(base_, kExtIndex));
    const bool dat_came = !held_dat_ && env().exists(member_of(base_, kExtData));
    if (!idx_came && !dat_came) return true;
    held_idx_.reset();
    held_dat_.reset();
    return claim();
}

Outcome Replacement::install(const std::string& new_idx, const std::string& new_dat) {
    if (!claim_newcomers()) return Outcome::kRefused;
    ensure_file(new_dat);
    if (!old_) return install_by_renames(new_idx, new_dat);
    install_as_backups(base_, new_idx, new_dat, true);
    // The restore of an interrupted save, done now, while the old database
    // is still held: until it is done, any open for writing would do the
    // same.
    {
        const ChangeLocks held = hold_for_change(*old_, "the locks of a restore could be obtained");
        restore_from_backups(*old_, held);
    }
    old_.discard();
    // The old database's slot for the backups of its saves is scratch now.
    remove_if_exists(member_of(base_, kExtBackupSlot));
    return Outcome::kDone;
}

Outcome Replacement::move_in(const std::string& new_idx, const std::string& new_dat) {
    if (!claim_newcomers() || old_) return Outcome::kRefused;
    return install_by_renames(new_idx, new_dat);
}

Outcome Replacement::install_by_renames(const std::string& new_idx, const std::string& new_dat) {
    const std::string idx = member_of(base_, kExtIndex);
    const std::string dat = member_of(base_, kExtData);
    // A refusal before the new index file is in place leaves the name as
    // no database (or the one that did not open, without its index file).
    auto refused_or_fatal = [](int rc, const char* what, const std::string& path) {
        if (is_refusal(rc)) return true;
        must(rc, what, path);
        return false;
    };
    // An index file that made no database that opens goes first, committed:
    // none of what follows can make it open again.
    if (held_idx_ && env().exists(idx)) {
        const int rc = env().remove(idx);
        if (rc < 0 && rc != -ENOENT && refused_or_fatal(rc, "the file could be deleted", idx))
            return Outcome::kRefused;
        sync_dir_of(idx);
    }
    // Companions that would be taken for the new database's: backups that
    // the next open would restore over it, a marker, an old history.
    bool removed = false;
    for (const char* ext : {kExtIndexBackup, kExtDataBackup, kExtMarker, kExtTransactions,
                            kExtPreparedHistory, kExtBackupSlot}) {
        const std::string path = member_of(base_, ext);
        if (!env().exists(path)) continue;
        const int rc = env().remove(path);
        if (rc < 0 && rc != -ENOENT && refused_or_fatal(rc, "the file could be deleted", path))
            return Outcome::kRefused;
        removed = true;
    }
    if (removed) sync_dir_of(idx);
    // The data file, committed under its name, before the index file that
    // names its blocks.
    int rc = env().rename(new_dat, dat);
    if (rc < 0 && refused_or_fatal(rc, "the file could be renamed", new_dat + " -> " + dat))
        return Outcome::kRefused;
    sync_dirs_of_rename(new_dat, dat);
    rc = env().rename(new_idx, idx);
    if (rc < 0) {
        // The data file goes back where it came from.
        const int back = env().rename(dat, new_dat);
        if (back == 0) sync_dirs_of_rename(dat, new_dat);
        if (back == 0 && is_refusal(rc)) return Outcome::kRefused;
        must(rc, "the file could be renamed", new_idx + " -> " + idx);
    }
    sync_dirs_of_rename(new_idx, idx);
    held_idx_.reset();
    held_dat_.reset();
    return Outcome::kDone;
}

bool open_cut_short_source(const std::string& base, bool exclusive, CutShortSource* out) {
    auto open_one = [&](const char* ext, std::unique_ptr<plat::OpenFile>* f) {
        const std::string path = member_of(base, ext);
        if (exclusive) return claim_file(path, f) && *f != nullptr;
        plat::request_access(path, plat::OpenMode::kRead, f);
        return *f != nullptr;
    };
    std::unique_ptr<plat::OpenFile> id_backup;
    if (!open_one(kExtIndexBackup, &id_backup)) return false;
    unsigned char head[16] = {};
    const int64_t n = id_backup->file().pread(0, head, sizeof head);
    if (n >= 0 && looks_like_journal(head, static_cast<size_t>(n))) {
        std::string why;
        out->rollback = read_journal(id_backup->file(), &why);
        return out->rollback.has_value();
    }
    // Whole copies: both must be there (a missing data copy means the files
    // were tampered with, and half a database would be worse than none).
    out->backup_idx = std::move(id_backup);
    return open_one(kExtDataBackup, &out->backup_dat);
}

void install_as_backups(const std::string& base, const std::string& new_idx,
                        const std::string& new_dat, bool drop_history) {
    const std::string marker = member_of(base, kExtMarker);
    const std::string id_backup = member_of(base, kExtIndexBackup);
    const std::string da_backup = member_of(base, kExtDataBackup);

    // 1. The marker, committed: whatever stands under the backup names is
    //    incomplete, and the live files are still the truth.
    if (!env().exists(marker)) {
        std::unique_ptr<plat::File> m;
        must(env().open(marker, plat::OpenMode::kCreateReadWrite, &m),
             "the save marker could be created", marker);
        must(m->sync(), "the file could be committed to disk", marker);
    }
    sync_dir_of(marker);

    // 2. The new files become the backups, both committed under their names.
    ensure_file(new_dat);
    rename_file(new_dat, da_backup);
    rename_file(new_idx, id_backup);
    sync_dirs_of_rename(new_idx, id_backup);

    // 3. A history that does not belong to the new files goes while the old
    //    files are still the truth: never the new files with it.
    const std::string history = member_of(base, kExtTransactions);
    if (drop_history && env().exists(history)) {
        remove_if_exists(history);
        sync_dir_of(history);
    }

    // 4. Without the marker the backups are the truth: from here on, an open
    //    for writing puts the new database in place.
    must(env().remove(marker), "the file could be deleted", marker);
    sync_dir_of(marker);
}

Outcome copy_into(plat::OpenFile& src_idx, plat::OpenFile& src_dat, Replacement& dst,
                  const Journal* rollback, Sources sources) {
    const std::string dst_idx = member_of(dst.base(), kExtIndex);
    const std::string dst_dat = member_of(dst.base(), kExtData);
    PartialFiles partials;
    if (!write_partials(src_idx, src_dat, dst_idx, dst_dat, CopyDates{}, partials, rollback,
                        sources))
        return Outcome::kRefused;
    const Outcome done = dst.install(partial_name(dst_idx), partial_name(dst_dat));
    if (done == Outcome::kDone) partials.commit();
    return done;
}

Outcome copy_numbered(plat::OpenFile& src_idx, plat::OpenFile& src_dat, const std::string& dst_idx,
                      const std::string& dst_dat, const CopyDates& dates, const Journal* rollback,
                      Sources sources) {
    std::unique_ptr<plat::OpenFile> old_idx, old_dat;
    if (!claim_file(dst_idx, &old_idx) || !claim_file(dst_dat, &old_dat)) return Outcome::kRefused;
    PartialFiles partials;
    if (!write_partials(src_idx, src_dat, dst_idx, dst_dat, dates, partials, rollback, sources))
        return Outcome::kRefused;
    // The old copy goes, its index file first; then the new pair comes in,
    // its index file last.
    if (env().exists(dst_idx)) {
        remove_if_exists(dst_idx);
        sync_dir_of(dst_idx);
    }
    rename_file(partial_name(dst_dat), dst_dat);
    sync_dir_of(dst_dat);
    rename_file(partial_name(dst_idx), dst_idx);
    partials.commit();
    sync_dir_of(dst_idx);
    return Outcome::kDone;
}

// A rename moves the files when nothing stands under the new name and the
// live files are the truth: the data file, committed, then the index file,
// then the history; the old name's leftovers (incomplete backups under a
// marker) go last. Otherwise it copies: over a database that opens, two
// renames could not replace its files at once, and after a save cut short
// the truth is the backups, which the copy is made of. The new name is then
// installed like any copy, and only then does the old name's set go, its
// index file first. Across file systems, where the files cannot be renamed,
// it copies too. A crash at any instant leaves the database whole under one
// of the names, but in one window of the move: between the two renames the
// data file stands under the new name and the index file under the old one.
Outcome rename_database(const std::string& from, const std::string& to) {
    // Neither database may be open anywhere: a handle would go on with
    // files moved away from it, or with files replaced under it.
    std::unique_ptr<plat::OpenFile> src_idx, src_dat;
    if (!claim_file(member_of(from, kExtIndex), &src_idx) ||
        !claim_file(member_of(from, kExtData), &src_dat) || !src_idx || !src_dat)
        return Outcome::kRefused;
    Replacement dst(to);
    if (!dst.claim()) return Outcome::kRefused;

    const bool interrupted = save_was_interrupted(from);
    // A history that a committed save prepared goes in place first: it is
    // the one of these files (a save cut short undoes its own instead).
    if (!interrupted) commit_prepared_history(from);
    if (!dst.replaces_a_database() && !interrupted &&
        dst.move_in(member_of(from, kExtIndex), member_of(from, kExtData)) == Outcome::kDone) {
        move_history(from, to);
        for (const char* ext :
             {kExtIndexBackup, kExtDataBackup, kExtMarker, kExtBackupSlot, kExtPreparedHistory})
            remove_if_exists(member_of(from, ext));
        sync_dir_of(member_of(from, kExtIndex));
        return Outcome::kDone;
    }

    // The old name's files are deleted once the copy stands: a folder that
    // would refuse that refuses the rename, before anything is copied.
    if (!env().can_write(plat::dir_of(member_of(from, kExtIndex)))) return Outcome::kRefused;
    CutShortSource truth;
    if (interrupted && !open_cut_short_source(from, true, &truth)) return Outcome::kRefused;
    if (copy_into(truth.idx(*src_idx), truth.dat(*src_dat), dst,
                  truth.rollback ? &*truth.rollback : nullptr) != Outcome::kDone)
        return Outcome::kRefused;
    move_history(from, to);
    delete_file_set(from);
    return Outcome::kDone;
}

}  // namespace orv::maint
