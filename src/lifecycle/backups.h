// Backups of a database taken before a save, and the restore from them.
#pragma once

#include <span>
#include <string>

#include "src/lifecycle/exclusion.h"

struct orvalo_s;
struct ProgressWindow;

namespace orv {

// Empty when the backups of a save cut short can be trusted: the index
// backup loads (with the overlap validation) and the data backup is as long
// as that index needs. Otherwise a sentence that says the backups are
// damaged, names the file and says that nothing was changed.
std::string backups_damage(const orvalo_s& fichero);

// Restores the live files of an open handle from its backups, then deletes
// the backups; the caller holds the locks of a change and checked the
// backups (backups_damage).
void restore_from_backups(orvalo_s& fichero, const ChangeLocks& held);

// Makes <base>.id$ and <base>.da$ as durable copies of the live files, under
// the save marker (restoring first when an earlier save was cut short).
// Returns true; a failure removes whatever it created and is a fatal error.
bool make_backups(orvalo_s& fichero, ProgressWindow* progress, const ChangeLocks& held);

// Deletes the backups after the live files were committed.
void delete_backups(orvalo_s& fichero);

// The history a save with backups prepares beside the files, <base>.tr#,
// written and committed before the save's commit point (the index backup
// deleted): while the backups exist it is undone with them; once they are
// gone it takes the place of <base>.tra. No bytes stand for "no history".
void prepare_history(const std::string& base, std::span<const unsigned char> bytes);
// Puts a prepared history in place of <base>.tra (or deletes <base>.tra for
// an empty one) and commits the directory; nothing when there is none.
void commit_prepared_history(const std::string& base);

}  // namespace orv
