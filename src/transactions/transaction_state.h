// The handle's transaction state, as the lifecycle sees it.
#pragma once

struct orvalo_s;

namespace orv {
// Destroys the handle's transaction state, if it has one. The history file
// is written first when the state keeps one and the handle's history may
// replace it: the handle writes the database's files and every change it
// made is saved (a reader, a simulated or in-memory handle, or one closed with
// unsaved changes leaves the file as it was). A state lent to the handle is
// only taken back from it.
void destroy_transaction_state(orvalo_s& fichero);
}  // namespace orv
