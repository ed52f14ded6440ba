// The handle's transaction state, as the lifecycle sees it.
#pragma once

struct orvalo_s;

namespace orv {
// Destroys the handle's transaction state, if it has one (writing the
// history file first when the state keeps one).
void destroy_transaction_state(orvalo_s& fichero);
}  // namespace orv
