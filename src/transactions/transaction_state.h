// The handle's transaction state, as the lifecycle sees it.
#pragma once

#include <optional>
#include <span>
#include <vector>

struct orvalo_s;

namespace orv {

// For a save of a handle that keeps its own history in the history file: the
// bytes that file must hold once the save is committed (no bytes: no file),
// the transaction in progress counted as done, since its changes are about
// to be on disk. Nothing when the handle keeps no such history or the file
// holds those bytes already.
std::optional<std::vector<unsigned char>> history_for_save(const orvalo_s& fichero);
// Tells the state that the history file now holds those bytes.
void history_written(orvalo_s& fichero, std::span<const unsigned char> bytes);

// Destroys the handle's transaction state, if it has one. The history file
// is written first when the state keeps one and the handle's history may
// replace it: the handle writes the database's files and every change it
// made is saved (a reader, a simulated or in-memory handle, or one closed with
// unsaved changes leaves the file as it was). A state lent to the handle is
// only taken back from it.
void destroy_transaction_state(orvalo_s& fichero);
}  // namespace orv
