// A database as a set of files named by a base path: tests of the set,
// comparisons of base paths, and the file-level operations that delete,
// rename, copy and replace the set without leaving it half changed.
//
// The rules these operations keep:
// - A database is there when its index file is: a removal takes the index
//   file first (committed before anything else goes), and a copy or a rename
//   puts the index file in place last, after its data file is committed
//   there. A data file without its index file is never taken for a database,
//   while an index file without its data file would be opened with an empty
//   data file made for it.
// - The backups <base>.id$ / <base>.da$ are restored over the live files by
//   the next open for writing when no marker <base>.$$$ is beside them. So
//   they go with the set: a new set put under a name where no database opens
//   first clears the old backups, marker and history, durably, before its
//   index file comes; and a set replaced where a database opens is replaced
//   through those backups (below).
// - Two files cannot be renamed at once. A database that stands under a name
//   is therefore replaced the way a save cut short is recovered: the marker
//   is made, the new files are renamed to the backup names (while the
//   marker says they are incomplete), the marker is removed (from here on the
//   new files are the truth, which any open for writing restores) and the
//   ordinary restore copies them over the live files. A crash at any instant
//   leaves the old database or the new one under the name.
// - Every change of a directory that recovery relies on is committed
//   (sync_dir) before the next one starts, so that no file system may keep a
//   later change without an earlier one.
// - Every operation holds the files it changes with exclusive access
//   (refused while any other handle, in this process or another, has them
//   open, so no writer, reader or save of theirs is left) before it looks at
//   their state and decides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/lifecycle/journal.h"
#include "src/maintenance/owned_handle.h"

namespace orv::plat {
class OpenFile;
}

namespace orv::maint {

// "<base>.<ext>" of the database itself.
std::string member_of(const std::string& base, const char* ext);

// Whether <base>.idx exists and then <base>.dat.
bool database_exists(const std::string& base);

// A path made absolute (against the current directory) and lexically
// normalised, so that two spellings of one path compare equal.
std::string normalised_path(const std::string& path);
// Whether two base paths name the same database.
bool same_base(const std::string& a, const std::string& b);

// Whether a failed open (or rename) of a file at a destination is a refusal
// of that destination (a folder that is missing or cannot be written, a name
// that cannot be one there, another file system, a file another handle
// holds) rather than a fault of the disk. A refusal changes nothing and is
// reported as such; a fault is a fatal internal error.
bool is_refusal(int negative_errno);

// Deletes a file when it exists; any failure but a missing file is a fatal
// internal error naming the file and the system error.
void remove_if_exists(const std::string& path);
// Commits the directory entries of the directory that holds path.
void sync_dir_of(const std::string& path);

// Takes a file with exclusive access. True with *out set when the file was
// taken, true with *out empty when there is no such file; false when another
// handle has it open or it cannot be opened for writing (a refusal). Any
// other failure is a fatal internal error.
bool claim_file(const std::string& path, std::unique_ptr<plat::OpenFile>* out);

// Deletes the whole set of a database: the index file first (committed), then
// the data file, the backups, the marker and the transaction file, each when
// it exists, and commits the directory.
void delete_file_set(const std::string& base);

enum class Outcome {
    kDone,
    kRefused,  // a file is open elsewhere or the destination refuses; nothing changed
};

// orvalo_borra_fichero: deletes the set of base while holding its index,
// data and backup files with exclusive access; refused, deleting nothing,
// while any handle has one of them open or the first deletion is refused.
Outcome delete_database(const std::string& base);

// orvalo_renombra_fichero_si_existe: moves the database at from (which must
// exist) to the base path to, replacing any database there. See file_set.cpp.
Outcome rename_database(const std::string& from, const std::string& to);

// Putting a new set of files under the base path of a database that may be
// there already. Claimed before the new files are made, so that the name is
// held from before anything is looked at until the new set stands there.
class Replacement {
public:
    explicit Replacement(std::string base) : base_(std::move(base)) {}
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Holds the name: a database there that opens is opened for writing with
    // exclusive access (which restores an interrupted save of it, as any open
    // for writing does); files there that make no database that opens are
    // taken with exclusive access. False, holding nothing, when another
    // handle has one of them open or they cannot be opened for writing.
    bool claim();
    const std::string& base() const { return base_; }
    // Whether a database that opens stands under the name.
    bool replaces_a_database() const { return static_cast<bool>(old_); }

    // Puts the complete new files new_idx and new_dat (committed, their
    // names committed) in place; a missing new_dat stands for an empty data
    // file. Over a database that opens: through its backups (the new files
    // must then be in the same file system). Otherwise: the old index file
    // goes first, then the old companions, then new_dat is renamed in and
    // committed, then new_idx. A crash at any instant leaves the old
    // database or the new one under the name. kRefused, with nothing
    // changed but the removal of files that made no database, when the first
    // rename is refused (another file system, a folder that refuses).
    Outcome install(const std::string& new_idx, const std::string& new_dat);
    // install when it can be done by renames alone, which never put the new
    // files under backup names: kRefused, nothing changed, when a database
    // that opens stands (or came) under the name. For files that must stay
    // under their own names until they stand under the new one (a rename).
    Outcome move_in(const std::string& new_idx, const std::string& new_dat);

private:
    // Holds files that came under the name since it was claimed (or opens
    // the database they make); false when refused.
    bool claim_newcomers();
    Outcome install_by_renames(const std::string& new_idx, const std::string& new_dat);

    std::string base_;
    OwnedHandle old_;  // the database under the name, when it opens
    std::unique_ptr<plat::OpenFile> held_idx_, held_dat_;
};

// Puts the complete files new_idx / new_dat of a database in place of the
// live files of base through its backups: the marker, the new files renamed
// to the backup names, the history removed when it must go, the marker
// removed. From then on the new files are the truth; the caller copies them
// over the live files with the ordinary restore (or the next open for
// writing does). A missing new_dat stands for an empty data file.
void install_as_backups(const std::string& base, const std::string& new_idx,
                        const std::string& new_dat, bool drop_history);

// Whether the sources of a copy must be locked shared for it, or are held
// already by locks that keep every save out (the read zone of a reader that
// holds its lock, the writer's zone of the writer): then a save waiting for
// that reader cannot refuse the copy.
enum class Sources { kLock, kHeld };

// The date a copied file is given.
struct CopyDates {
    bool set = false;
    int64_t index_ns = 0;
    int64_t data_ns = 0;
};

// Copies the index file and the data file (as they stand on disk) to the
// database at dst, which the caller has claimed. The sources are locked
// shared for the copy (no save changes them meanwhile); the bytes go to files
// beside the destination, are committed and then installed. kRefused,
// nothing changed, when the destination's folder refuses the files. A failed
// copy or commit is the fatal internal error "res" naming the file and the
// system error; the partial copy is removed.
// With rollback, the copy is rolled back by that backup of a save cut short
// before it is committed: it is then the database the next open for writing
// of the source would give.
Outcome copy_into(plat::OpenFile& src_idx, plat::OpenFile& src_dat, Replacement& dst,
                  const Journal* rollback = nullptr, Sources sources = Sources::kLock);

// What a copy of a closed database is made of after a save of it was cut
// short, where the backups are the truth: whole copies of both files, or the
// live files with the backup of what the save overwrote applied to the copy.
struct CutShortSource {
    std::unique_ptr<plat::OpenFile> backup_idx, backup_dat;  // whole copies, when they are it
    std::optional<Journal> rollback;
    plat::OpenFile& idx(plat::OpenFile& live) { return backup_idx ? *backup_idx : live; }
    plat::OpenFile& dat(plat::OpenFile& live) { return backup_dat ? *backup_dat : live; }
};
// Opens the backups of base for such a copy (with exclusive access when
// exclusive is set, else shared): false when they cannot be opened or do not
// check (a damaged backup is never the source of a copy).
bool open_cut_short_source(const std::string& base, bool exclusive, CutShortSource* out);

// Copies the files to the numbered copy dst_idx / dst_dat (which has no
// backups of its own: the backup names belong to the database): the old copy
// is removed, index file first, and the new files renamed in, index file
// last, so that a crash leaves the old copy, none, or the new one. rollback,
// when given, is applied to the copy before it takes its names.
Outcome copy_numbered(plat::OpenFile& src_idx, plat::OpenFile& src_dat, const std::string& dst_idx,
                      const std::string& dst_dat, const CopyDates& dates,
                      const Journal* rollback = nullptr, Sources sources = Sources::kLock);

}  // namespace orv::maint
