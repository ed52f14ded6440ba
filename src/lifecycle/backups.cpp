// The backups that make a save survive a crash, and the restore from them.
//
// The rule recovery reads: <base>.id$ present and no marker <base>.$$$ means
// that a save was cut short after its backup was complete, that the live
// files may be half written, and that the backup is the truth. A save writes
// its backup (journal.h: the old bytes of what it overwrites) aside, into
// <base>.jn$, commits it and renames it to <base>.id$, so that <base>.id$
// only ever holds a complete backup; it never needs the marker, which only
// backups of the older kind (whole copies of both files, made under the
// marker) use. Once the live files are committed, the backup is renamed back
// to <base>.jn$, which stays beside the database for the next save: a file
// written in place commits far faster than one made anew and deleted, and
// under that name it is never applied. Whole-file backups left by an earlier writer are restored as
// they always were. Every step that recovery relies on is made durable (the
// file and its directory entry) before the next one starts: see
// docs/saving.md for the order and the reason of each commit.
#include "src/lifecycle/backups.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/progress.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/save_backup.h"
#include "src/index/index_file.h"
#include "src/lifecycle/journal.h"
#include "src/lifecycle/lifecycle.h"

namespace orv {
namespace {

// Ranges merged into one record of a backup stay below this length.
constexpr uint64_t kMaxRange = 1ull << 30;

plat::Env& env() { return *plat::Env::current(); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

void sync_dir_of(const std::string& path) {
    std::string dir = plat::dir_of(path);
    must(env().sync_dir(dir), "the directory could be committed to disk", dir);
}

bool remove_if_exists(const std::string& path) {
    if (!env().exists(path)) return false;
    int rc = env().remove(path);
    if (rc == -ENOENT) return false;
    must(rc, "the file could be deleted", path);
    return true;
}

void write_all(plat::File& f, const std::vector<unsigned char>& bytes, const char* what) {
    for (size_t done = 0; done < bytes.size();) {
        const int64_t n = f.pwrite(done, bytes.data() + done, bytes.size() - done);
        must(n, what, f.path());
        ORV_CHECK_AS_MSG(n > 0, what, f.path());
        done += static_cast<size_t>(n);
    }
}

struct Names {
    explicit Names(const std::string& base)
        : marker(file_name(base, kExtMarker, kNoCopy)),
          id_backup(file_name(base, kExtIndexBackup, kNoCopy)),
          da_backup(file_name(base, kExtDataBackup, kNoCopy)),
          being_written(file_name(base, kExtBackupSlot, kNoCopy)),
          prepared(file_name(base, kExtPreparedHistory, kNoCopy)) {}
    std::string marker, id_backup, da_backup, being_written, prepared;
};

// What kind of backup <base>.id$ holds.
enum class Kind { kJournal, kWholeFiles, kUnreadable };

Kind kind_of(plat::File& f) {
    unsigned char head[16] = {};
    const int64_t n = f.pread(0, head, sizeof head);
    if (n < 0) return Kind::kUnreadable;
    return looks_like_journal(head, static_cast<size_t>(n)) ? Kind::kJournal : Kind::kWholeFiles;
}

// The old bytes a save must keep: those of every write that overwrites
// what the saved index names, and of the live part of a tail it cuts off;
// in offset order, neighbours merged.
std::vector<ByteRange> ranges_to_back_up(const orvalo_s& fichero, const WritePlan& plan,
                                         uint64_t saved_length) {
    std::vector<ByteRange> out;
    if (plan.nothing_pending) return out;
    for_each_piece(fichero, plan, [&](const WritePiece& p) {
        fichero.desde_grabacion.to_back_up(p.offset, p.size, saved_length, &out);
    });
    for (const ByteRange& b : plan.blanks)
        fichero.desde_grabacion.to_back_up(b.offset, b.length, saved_length, &out);
    if (plan.new_length < saved_length)
        fichero.desde_grabacion.live_freed_in(plan.new_length, saved_length, &out);
    std::sort(out.begin(), out.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : out) {
        if (!merged.empty()) {
            ByteRange& m = merged.back();
            const uint64_t end = std::max(m.offset + m.length, r.offset + r.length);
            if (r.offset <= m.offset + m.length && end - m.offset <= kMaxRange) {
                m.length = end - m.offset;
                continue;
            }
            if (r.offset < m.offset + m.length) {
                // Overlapping but too long to merge: keep only the new part.
                const uint64_t from = m.offset + m.length;
                if (r.offset + r.length > from)
                    merged.push_back({from, r.offset + r.length - from});
                continue;
            }
        }
        merged.push_back(r);
    }
    return merged;
}

}  // namespace

bool save_was_interrupted(const std::string& base) { return save_backup_stands(base); }

bool save_was_cut_short(const std::string& base) {
    std::unique_ptr<plat::OpenFile> idx;
    plat::request_access(file_name(base, kExtIndex, kNoCopy), plat::OpenMode::kRead, &idx);
    if (idx == nullptr) return save_was_interrupted(base);
    const plat::RegionLock no_save = plat::lock_whole_file(*idx, plat::LockMode::kShared, 100);
    return no_save.valid() && save_was_interrupted(base);
}

std::string backups_damage(const orvalo_s& fichero) {
    const Names n(fichero.base);
    const std::string intro =
        "The backups of an interrupted save of " + fichero.base + " cannot be restored: ";
    const std::string outro = "; the database files were left as they are";
    std::unique_ptr<plat::File> fid, fda;
    if (int rc = env().open(n.id_backup, plat::OpenMode::kRead, &fid); rc < 0)
        return intro + n.id_backup + ": " + plat::error_text(rc) + outro;
    const Kind kind = kind_of(*fid);
    if (kind == Kind::kJournal) {
        std::string why;
        if (!read_journal(*fid, &why))
            return intro + n.id_backup + " is damaged (" + why + ")" + outro;
        return std::string();
    }
    if (kind == Kind::kUnreadable) return intro + n.id_backup + " cannot be read" + outro;
    // Whole copies of both files: the index copy must load, and the data
    // copy must be as long as that index needs.
    if (int rc = env().open(n.da_backup, plat::OpenMode::kRead, &fda); rc < 0)
        return intro + n.da_backup + ": " + plat::error_text(rc) + outro;
    const int64_t da_length = fda->size();
    if (da_length < 0)
        return intro + n.da_backup + ": " + plat::error_text(static_cast<int>(da_length)) + outro;
    uint64_t needed = 0;
    std::string why;
    const bool loads =
        diag::guarded([&] { needed = data_length_needed(*fid, da_length, n.da_backup); }, &why);
    if (!loads) return intro + n.id_backup + " is damaged (" + why + ")" + outro;
    if (static_cast<uint64_t>(da_length) < needed)
        return intro + n.da_backup +
               " is shorter than its index needs: " + std::to_string(da_length) + " of " +
               std::to_string(needed) + " bytes" + outro;
    return std::string();
}

void restore_from_backups(orvalo_s& fichero, const ChangeLocks& held) {
    ORV_CHECK_MSG(held.whole_idx.valid() && held.whole_dat.valid(),
                  "the restore holds both whole files");
    const Names n(fichero.base);
    plat::File& idx = fichero.fidx->file();
    plat::File& dat = fichero.fdatos->file();
    {
        std::unique_ptr<plat::File> fid;
        must(env().open(n.id_backup, plat::OpenMode::kRead, &fid), "the backup could be opened",
             n.id_backup);
        if (kind_of(*fid) == Kind::kJournal) {
            std::string why;
            const std::optional<Journal> j = read_journal(*fid, &why);
            ORV_CHECK_AS_MSG(j.has_value(), "the backups of the interrupted save can be restored",
                             n.id_backup + ": " + why);
            apply_journal(*j, idx, dat);
        } else {
            // Both whole copies are complete whenever the index copy exists
            // (it is deleted first); a missing data copy means the files
            // were tampered with, and restoring half a database would be
            // worse than stopping.
            ORV_CHECK_MSG(env().exists(n.da_backup),
                          "the data backup exists beside " + n.id_backup);
            std::unique_ptr<plat::File> fda;
            must(env().open(n.da_backup, plat::OpenMode::kRead, &fda), "the backup could be opened",
                 n.da_backup);
            // The report of a failed copy names the system error, as every
            // failed write does.
            int rc = idx.copy_from(*fid, nullptr, nullptr);
            bool res = rc == 0;
            ORV_CHECK_AS_MSG(res, "res", idx.path() + ": " + plat::error_text(rc));
            rc = dat.copy_from(*fda, nullptr, nullptr);
            res = rc == 0;
            ORV_CHECK_AS_MSG(res, "res", dat.path() + ": " + plat::error_text(rc));
            must(idx.sync(), "the file could be committed to disk", idx.path());
            must(dat.sync(), "the file could be committed to disk", dat.path());
        }
    }
    // A history prepared by the save that is undone goes before the backups
    // do: once they are gone, a prepared history would be put in place.
    if (remove_if_exists(n.prepared)) sync_dir_of(n.prepared);
    // The index backup goes first: while it exists the restore is repeated.
    must(env().remove(n.id_backup), "the file could be deleted", n.id_backup);
    sync_dir_of(n.id_backup);
    if (remove_if_exists(n.da_backup)) sync_dir_of(n.da_backup);
}

bool overwrites_nothing(const orvalo_s& fichero, const WritePlan& plan) {
    if (plan.nothing_pending) return true;
    const int64_t saved_length = fichero.fdatos->file().size();
    must(saved_length, "the length of the data file is known", fichero.fdatos->path());
    if (plan.new_length < static_cast<uint64_t>(saved_length)) return false;
    return ranges_to_back_up(fichero, plan, static_cast<uint64_t>(saved_length)).empty();
}

void make_backups(orvalo_s& fichero, const WritePlan& plan, bool index_rewritten,
                  ProgressWindow* progress, const ChangeLocks& held) {
    const Names n(fichero.base);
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
    // Leftovers of saves that never got as far as a complete backup: the
    // live files were not touched after them.
    bool removed = false;
    if (env().exists(n.marker)) {
        // Whole-file backups that were being made under the marker. They go
        // first, committed: the marker alone says they are incomplete, and
        // without it they would be taken for the truth.
        const bool index_copy = remove_if_exists(n.id_backup);
        const bool data_copy = remove_if_exists(n.da_backup);
        if (index_copy || data_copy) sync_dir_of(n.marker);
        removed |= remove_if_exists(n.marker);
    } else if (!env().exists(n.id_backup)) {
        removed |= remove_if_exists(n.da_backup);
    }
    if (removed) sync_dir_of(n.marker);

    if (progress) progress->text(plat::message_text(94789), 1, false);
    plat::File& dat = fichero.fdatos->file();
    const int64_t saved_length = dat.size();
    must(saved_length, "the length of the data file is known", dat.path());
    const std::vector<ByteRange> ranges =
        ranges_to_back_up(fichero, plan, static_cast<uint64_t>(saved_length));
    if (progress) progress->text(plat::message_text(139467), 1, false);
    const std::vector<unsigned char> image =
        build_journal(fichero.fidx->file(), dat, index_rewritten, ranges);
    try {
        // Written over the last save's backup, in place: the file is never
        // cut (the backup says its own length), so a backup no longer than
        // the last one commits without a change of the file's size.
        std::unique_ptr<plat::File> f;
        must(env().open(n.being_written, plat::OpenMode::kCreateReadWrite, &f),
             "the backup could be created", n.being_written);
        write_all(*f, image, "the backup could be written");
        // The backup is complete on disk before it takes its name.
        must(f->sync(), "the file could be committed to disk", n.being_written);
    } catch (...) {
        // A backup that could not be made leaves no trace (a full disk keeps
        // none of its space); the live files are untouched.
        env().remove(n.being_written);
        throw;
    }
    must(env().rename(n.being_written, n.id_backup), "the backup could be put in place",
         n.being_written + " to " + n.id_backup);
    // Its name is on disk before any byte of the live files can be.
    sync_dir_of(n.id_backup);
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
    // Committed, with its name, before the save's commit point: a file
    // system may write the renames of a directory in another order than they
    // were made, and the decision of the save must never reach the disk
    // without the history that goes with it (the new files with the old
    // history, whose last transaction would then undo the wrong changes).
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
    const Names n(fichero.base);
    // The live files are committed: taking the backup from its name,
    // durably, is the moment the save is decided. It goes back to the name
    // where the next save writes its own.
    must(env().rename(n.id_backup, n.being_written), "the backup could be put aside",
         n.id_backup + " to " + n.being_written);
    sync_dir_of(n.id_backup);
}

}  // namespace orv
