// Backups of a database taken before a save, and the restore from them.
#pragma once

#include <string>

struct orvalo_s;
struct ProgressWindow;

namespace orv {

// Makes <base>.id$ and <base>.da$ as durable copies of the live files, under
// the save marker (restoring first when an earlier save was cut short).
// Returns true; a failure removes whatever it created and is a fatal error.
bool make_backups(orvalo_s& fichero, ProgressWindow* progress);

// Deletes the backups after the live files were committed.
void delete_backups(orvalo_s& fichero);

}  // namespace orv
