// Read locks of a handle on its index file, with nesting levels.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/region_lock.h"

struct orvalo_s;

namespace orv {

// Waits for a lock the way a reader's lock waits: one attempt of about a
// second (attempt(100)), then, behind the waiting window (warning events 0
// and 1), one attempt (attempt(1)) every 100 ms until it is obtained, the
// host's window cancels or, with the built-in windows, 30 seconds went by.
// The lock, or the last refused attempt.
plat::RegionLock wait_as_reader(orvalo_s& fichero,
                                const std::function<plat::RegionLock(uint32_t)>& attempt);

// For a handle that reads as a reader does (read mode, not accessible, or
// simulated writing) and has just taken its read lock: false when a save
// was cut short (the live files are not to be read until a writer restored
// them); otherwise reloads the index when another process saved since it was
// loaded (*datos_cambiados set) and gives true. A failed reload lets the lock
// go before its error goes on.
bool catch_up_under_lock(orvalo_s& fichero, bool* datos_cambiados);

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
