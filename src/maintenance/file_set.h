// A database as a set of files named by a base path: tests of the set,
// comparisons of base paths, and the file-level operations that delete,
// rename and copy the set without leaving it half changed.
//
// The rules these operations keep:
// - A database is there when its index file is: a removal takes the index
//   file before the data file, and a copy or a rename puts the index file in
//   place last. A data file without its index file is never taken for a
//   database, while an index file without its data file would be opened with
//   an empty data file made for it.
// - The backups <base>.id$ / <base>.da$ are restored over the live files by
//   the next open for writing when no marker <base>.$$$ is beside them. So
//   they always go with the set: deleted first when the set is deleted or
//   replaced, moved along when it is renamed. A stale backup can then never be
//   restored over files that were later copied in under the same name.
// - Every change of a directory that recovery relies on is made durable
//   (sync_dir) before the next one starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

// Deletes a file when it exists; any failure but a missing file is a fatal
// internal error naming the file and the system error.
void remove_if_exists(const std::string& path);
// Commits the directory entries of the directory that holds path.
void sync_dir_of(const std::string& path);

// Takes a file with exclusive access when it exists, so that no other handle
// has it open while it is replaced or moved. False when another handle has it
// open.
bool claim_destination(const std::string& path, std::unique_ptr<plat::OpenFile>* out);

// Deletes the backups (index backup first), the save marker, the transaction
// file, the index file and the data file of a database, each when it exists,
// and commits the directory.
void delete_file_set(const std::string& base);

// Renames the database at from to the base path to, replacing any database
// there. The marker's rule decides what happens to the backups: with the
// marker present they are incomplete and are deleted; without it they are the
// truth of an interrupted save and move along. The transaction file moves too.
void rename_file_set(const std::string& from, const std::string& to);

// The date a copied file is given.
struct CopyDates {
    bool set = false;
    int64_t index_ns = 0;
    int64_t data_ns = 0;
};

enum class CopyResult {
    kCopied,
    kRefused,  // a destination file is open elsewhere, or a source lock was refused
};

// Copies the index file and the data file (as they stand on disk) to dst_idx
// and dst_dat. The destination names are taken with exclusive access first:
// another handle that has a destination file open (the source itself, under
// any spelling of its path) refuses the copy. The bytes go to files beside
// the destination, which are committed and then renamed into place: the
// destination's index file is removed first and put back last, so that a
// crash leaves the old pair, no database, or the new pair. With a
// dst_base_opt (not for a numbered copy, whose backups would be those of the
// database itself), the backups, marker and transaction file of that base are
// deleted before the new files go in. A failed copy or commit is the fatal
// internal error "res" naming the file and the system error; the partial
// copy is removed.
CopyResult copy_file_pair(plat::OpenFile& src_idx, plat::OpenFile& src_dat,
                          const std::string& dst_idx, const std::string& dst_dat,
                          const std::string& dst_base_opt, const CopyDates& dates);

}  // namespace orv::maint
