// What the system allows the tool to do with a database's files and folder,
// asked before the library is: a refusal in words ("no permission to write
// db.idx", "folder /x does not exist") in place of what the library would
// make of it (a database "being written by another process", a database
// that "does not exist").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

namespace orvalo_tool {

// The folder that holds the files of the database at base.
std::string folder_of(const std::string& base);

// Why the database at base cannot be found: both files missing, one of them
// missing, or a folder on the way that cannot be entered. Nothing when both
// files are there.
std::optional<std::string> missing_reason(const std::string& base);

// Why the files of the database cannot be read, or nothing.
std::optional<std::string> read_refusal(const std::string& base);

// Why the database cannot be changed: its files or its folder (where a save
// makes its backups and the history file lives) cannot be written. Nothing
// when they can.
std::optional<std::string> write_refusal(const std::string& base);

// Why nothing can be written in the folder of path (missing, not a folder, no
// permission, a read-only volume), or nothing.
std::optional<std::string> folder_refusal(const std::string& path);

// Why an existing file cannot be written, or nothing (also for a file that
// does not exist).
std::optional<std::string> file_write_refusal(const std::string& path);

// Failure (lead followed by the reason) unless every file of a copy can be
// written: the folder of folder_of_path, which they go in, and those of them
// that are there already.
void require_writable(const std::string& lead, const std::string& folder_of_path,
                      std::initializer_list<std::string> files);

// Writes a file and commits it to disk before it returns; Failure names the
// file and the system's reason.
// only_new: a file that exists meanwhile is left as it is (another process
// may have made it and be writing it).
void write_durably(const std::string& path, const unsigned char* bytes, size_t length,
                   bool only_new = false);
// Commits the folder of path, so that the names made in it last.
void sync_folder_of(const std::string& path);

}  // namespace orvalo_tool
