// Opening, creating, saving and closing databases: the internal operations
// the exported ones are made of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/core/handle.h"

struct ProgressWindow;

namespace orv {

// Result codes of the opening operations that report one.
constexpr uint32_t kOpenedWriter = 0;     // write mode, writer's zone held
constexpr uint32_t kOpenedReader = 1;     // read mode, read lock held
constexpr uint32_t kReadLockRefused = 2;  // read lock refused; closed again
constexpr uint32_t kOtherWriter = 3;      // another process holds the writer's zone
constexpr uint32_t kNotAccessible = 4;    // could not be opened / not accessible

struct HandleDeleter {
    void operator()(orvalo_s* h) const;
};
using HandlePtr = std::unique_ptr<orvalo_s, HandleDeleter>;

// Why the common opening gave no handle, where a caller tells the cases
// apart.
enum class OpenRefusal {
    kNone,
    kOtherWriter,     // write access was granted, but another handle is the writer
    kSaveInProgress,  // a save of another process held the files past the wait
    kOther,           // missing, unopenable, not loadable, untrustworthy backups
};

// The common opening: nullptr when the database does not exist or cannot be
// opened or loaded, when another handle is the writer and write access was
// granted, when a save in progress elsewhere outlasts the reader's wait, or
// when the backups of a save cut short cannot be trusted (*why tells which).
// With check, the granted mode must be the requested one.
orvalo_s* open_database(const std::string& base, uint32_t ind_copia, int32_t requested,
                        bool exclusive, bool check, OpenRefusal* why = nullptr);
// Creates a new, empty database in place of whatever was there; nullptr
// (message 94777) when write access is refused or another handle has the
// database open (*other_writer set when that handle is the writer).
orvalo_s* create_database(const std::string& base, bool exclusive, bool* other_writer = nullptr);
// After opening: takes the writer's zone (write mode) or a read lock (read
// mode) and gives the result code.
uint32_t lock_after_open(orvalo_s& fichero);

// The interrupted-save test: no marker and an index backup present. Made
// under locks that keep saves out (a writer's zone, a reader's lock or the
// whole index file), it tells a save cut short from one in progress.
bool save_was_interrupted(const std::string& base);
// The same test for a caller that holds no lock on the database: made under
// the whole index file shared, so a save in progress elsewhere is waited for
// a moment and, if it goes on, told as no save cut short.
bool save_was_cut_short(const std::string& base);

// For a handle that holds the writer's role and found a save cut short:
// under the locks of a change (no other writer, no reader) the test is made
// again, and only a restore from backups that were checked changes the live
// files. False, with every file as it was and a warning naming the damaged
// backup, when the backups cannot be trusted.
bool restore_if_interrupted(orvalo_s& h);

// Saves the handle's changes (nothing without changes, in memory, simulated
// or read mode).
void save(orvalo_s& fichero, bool with_progress);

// Closing: save (unless told not to), release the locks, destroy.
void close_database(orvalo_s** fichero, bool with_saving, bool with_progress);
// Releases the index lock, closes the files (committing them when the handle
// wrote) and destroys the handle; deletes the data file of a database that
// has no keys, neither in memory nor in its index file on disk.
void destroy_handle(orvalo_s* fichero);

// Temporary close: save, keep the lock's data, close both files.
void close_temporarily(orvalo_s& fichero);
// Takes the files (and the kept lock) back after a temporary close.
void reopen_after_temporary_close(orvalo_s& fichero);
// Turns a write handle into a read handle with a read lock: 1, or 0 after
// destroying the handle (*orvalo nulled).
uint32_t reopen_read_only(orvalo_s** orvalo);

// The progress window used by saves and lock waits (the host's, or the
// built-in console bar / silence).
ProgressWindow& progress_window();
// nullptr restores the built-in one.
void set_progress_window(ProgressWindow* window);

// The index file's modification time (ns); a failure is fatal, naming the file.
uint64_t index_date(orvalo_s& fichero);

// Name of a member of the handle's file set.
std::string member(const orvalo_s& fichero, const char* ext);

}  // namespace orv
