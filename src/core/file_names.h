// Names of the files of a database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Extensions of the file set.
inline constexpr const char* kExtIndex = "idx";
inline constexpr const char* kExtData = "dat";
inline constexpr const char* kExtIndexBackup = "id$";
inline constexpr const char* kExtDataBackup = "da$";
inline constexpr const char* kExtMarker = "$$$";
inline constexpr const char* kExtTransactions = "tra";
// Where a save writes its backup before it names it <base>.id$, and where
// the backup rests between saves (never applied under this name).
inline constexpr const char* kExtBackupSlot = "jn$";
// The history a save with backups prepared: it replaces <base>.tra once the
// save is committed.
inline constexpr const char* kExtPreparedHistory = "tr#";

// "<base>.<ext>", or for a numbered copy (ind_copia other than 0xFFFFFFFF)
// "<base>.<first letter of ext><two digits>": copy 5 of B is B.i05 / B.d05.
// A copy number above 99 is a fatal internal error.
std::string file_name(std::string_view base, const char* ext, uint32_t ind_copia);

}  // namespace orv
