// The process-wide registry of open handles. At normal process exit every
// handle still registered is closed with saving, first registered first.
#pragma once

#include <vector>

struct orvalo_s;

namespace orv {

void register_handle(orvalo_s* h);
void unregister_handle(orvalo_s* h);
bool is_registered(const orvalo_s* h);
std::vector<orvalo_s*> registered_handles();

// How the exit hook closes a handle with saving; set by the lifecycle module
// when it is linked in.
void set_exit_closer(void (*close_with_saving)(orvalo_s** h));

}  // namespace orv
