#include "src/core/save_backup.h"

#include "platform/env.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"

namespace orv {

bool save_backup_stands(const std::string& base) {
    // The backup first: without one (the case of every read of a reader
    // without its lock) one look at the folder answers.
    plat::Env& env = *plat::Env::current();
    return env.exists(file_name(base, kExtIndexBackup, kNoCopy)) &&
           !env.exists(file_name(base, kExtMarker, kNoCopy));
}

}  // namespace orv
