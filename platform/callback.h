// Internal side of Callback (a host function and its datum).
#pragma once

#include "orvalo_platform.h"

namespace orv::plat {
// Invokes a host callback from library code (through diag::call_host).
void invoke(const Callback& cb, void* argument);
}  // namespace orv::plat
