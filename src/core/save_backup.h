// Whether the backup of a save stands beside a database's files, telling that
// the save was cut short: the one rule every reader and writer goes by.
#pragma once

#include <string>

namespace orv {

// <base>.id$ present and no marker <base>.$$$ beside it: the save that made
// the backup was cut short, and the backup, not the live files, is the
// database (whole-file backups made under a marker are incomplete while the
// marker stands). Only meaningful where no save of another process can be
// running: under a lock that keeps saves out.
bool save_backup_stands(const std::string& base);

}  // namespace orv
