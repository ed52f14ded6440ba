// Warning events passed to a handle's warnings callback.
#pragma once

#include <cstdint>

struct orvalo_s;

namespace orv {
// Invokes the handle's warnings callback, when it has one, with the handle
// and the event code (ORVALO_AVISO_*).
void raise_event(orvalo_s& fichero, uint32_t codigo);
}  // namespace orv
