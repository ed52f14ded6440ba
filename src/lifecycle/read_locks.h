// Read locks of a handle on its index file, with nesting levels.
#pragma once

#include <cstdint>

struct orvalo_s;

namespace orv {

// Takes (or nests) the read lock: 1 when held, 0 when refused or the wait
// was cancelled. A reader whose index file changed reloads it
// (*datos_cambiados set).
uint32_t take_read_lock(orvalo_s& fichero, bool* datos_cambiados);
// Releases one level; the lock goes at the last one.
void release_read_lock(orvalo_s& fichero);
// Discards the in-memory index and loads it again from the index file,
// keeping the client locks of the keys that remain.
void reload_index(orvalo_s& fichero);

}  // namespace orv
