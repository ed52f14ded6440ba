// Who may change a database's files, and what a change holds first.
//
// The rule (docs/locks.md): every operation that changes the files of a
// database first holds what excludes every other writer (the writer's zone,
// or exclusive access) and every reader's read (both whole files
// exclusively), and only then looks at the files' state (marker, backups,
// lengths) and decides. A test made before those locks are held says nothing
// about the moment after; it is made again under them.
#pragma once

#include <string>

#include "platform/region_lock.h"

struct orvalo_s;

namespace orv {

// The writer's role: the writer's zone of the index file, held by a handle
// for as long as it is in write mode. Write access is granted to one handle
// at a time: false (nothing held) when another handle, in this process or
// another, holds the zone. The handle's index file must be open.
bool take_writer_role(orvalo_s& fichero);
// Lets the role go (nothing when it is not held).
void drop_writer_role(orvalo_s& fichero);

// The locks of one change of the files: the announcement that keeps new
// readers waiting, and both whole files exclusively. They go when the object
// does (the data file's first, the announcement last).
struct ChangeLocks {
    plat::RegionLock pending;
    plat::RegionLock whole_idx;
    plat::RegionLock whole_dat;
};

// Takes the locks of a change for a handle that holds the writer's role:
// announces the change (new read locks wait behind it), then waits for the
// readers that hold their locks to let go and takes both whole files
// exclusively. Waits in rounds of about a second and asks the retry prompt
// (message 94783) between rounds; when the prompt gives up, the fatal
// internal error `what` ("the locks of a save could be obtained") naming the
// lock waited for. Nothing of the files is changed here.
ChangeLocks hold_for_change(orvalo_s& fichero, const char* what);

}  // namespace orv
