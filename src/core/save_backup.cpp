#include "src/core/save_backup.h"

#include "platform/env.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"

namespace orv {

bool save_backup_stands(const std::string& base) {
    plat::Env& env = *plat::Env::current();
    return !env.exists(file_name(base, kExtMarker, kNoCopy)) &&
           env.exists(file_name(base, kExtIndexBackup, kNoCopy));
}

}  // namespace orv
