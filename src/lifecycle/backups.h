// Backups of a database taken before a save, and the restore from them.
#pragma once

#include <span>
#include <string>

#include "src/lifecycle/exclusion.h"
#include "src/storage/write_back.h"

struct orvalo_s;
struct ProgressWindow;

namespace orv {

// Empty when the backups of a save cut short can be trusted: a backup of
// what the save overwrote that checks whole (journal.h), or whole copies of
// both files of which the index copy loads (with the overlap validation) and
// the data copy is as long as that index needs. Otherwise a sentence that says the backups are
// damaged, names the file and says that nothing was changed.
std::string backups_damage(const orvalo_s& fichero);

// Restores the live files of an open handle from its backups, then deletes
// the backups; the caller holds the locks of a change and checked the
// backups (backups_damage).
void restore_from_backups(orvalo_s& fichero, const ChangeLocks& held);

// Makes the backup of the save about to write plan (and to rewrite the
// index file, with index_rewritten) as <base>.id$: the old bytes of what the
// save overwrites, committed together with its name (restoring first when an
// earlier save was cut short). The caller holds the locks of a change. A
// failure is a fatal error; the live files are untouched then, and a
// <base>.id$ left by it holds a complete backup of them as they are.
void make_backups(orvalo_s& fichero, const WritePlan& plan, bool index_rewritten,
                  ProgressWindow* progress, const ChangeLocks& held);

// Whether the save of plan overwrites nothing that the saved files hold: no
// block goes where the saved index may name bytes, and the data file is not
// cut (the index file is taken as appended to).
bool overwrites_nothing(const orvalo_s& fichero, const WritePlan& plan);

// Deletes the backup after the live files were committed: the moment the
// save is decided.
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
