// The transaction operations of a handle: activating transactions, starting,
// ending and rolling back a transaction, undoing and redoing, and the
// queries and edits of the history. The exported functions of orvalo.h are
// thin shells over these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/memory_file.h"
#include "src/transactions/infotrans.h"

struct orvalo_s;

namespace orv::trans {

// The handle's state, which must exist ("(fichero->infotrans) != NULL").
infotrans& state_of(orvalo_s& fichero);
// The same, with recording on ("fichero->infotrans->usa_transacciones ==
// CIERTO").
infotrans& recording_state_of(orvalo_s& fichero);

// Gives the handle its own state, kept in <base>.tra with con_fichero (read
// from it now when it exists).
void activate(orvalo_s& fichero, bool con_fichero);

// Appends a record to the transaction in progress, opening an intermediate
// transaction when none is (recording must be on).
void record(orvalo_s& fichero, undo::UndoPtr u);

// Ends an open intermediate transaction into the history.
void close_intermediate(orvalo_s& fichero);

void begin(orvalo_s& fichero, std::wstring nombre, uint16_t id);
// Takes *fichmem_opc over once every check has passed.
int end(orvalo_s& fichero, uint32_t max_transacciones, MemoryFile** fichmem_opc);
void rollback(orvalo_s& fichero);
// Undoes / redoes one transaction; false when there is none to apply. *out,
// when given, receives a copy of its memory file (or null).
bool undo(orvalo_s& fichero, plat::MemoryFilePtr* out);
bool redo(orvalo_s& fichero, plat::MemoryFilePtr* out);
// The transaction an undo / a redo of the handle would apply now, an open
// intermediate transaction included; null when it would apply none or could
// not run (no state, recording off, a named transaction in progress).
const idxtrans* next_undo(const orvalo_s& fichero);
const idxtrans* next_redo(const orvalo_s& fichero);

// Forgets the newest transaction; false when the history is empty.
bool remove_newest(orvalo_s& fichero);

// Lends estado (or, with null, takes a lent state back).
void set_remote(orvalo_s& fichero, infotrans* estado);
void begin_remote(orvalo_s& fichero, infotrans* estado, std::wstring nombre, uint16_t id);

// Deletes <base>.tra (and the history kept there); true when a file went.
bool delete_history_file(orvalo_s& fichero);

// Removes the transactions that touch any of the sorted keys; returns how
// many went.
uint32_t remove_overlapping(infotrans& st, const std::vector<std::string>& sorted_keys);

// A new state owned by its caller; with con_fichero, the history is kept in
// the file at path and read from it now when it exists.
StatePtr make_state(bool con_fichero, std::string path);
// Writes the history file of a state kept in a file (a transaction still in
// progress joins the history first); nothing for any other state, nor when
// the file holds that history already.
void write_state_file(infotrans& st);
// The bytes of the history file for the state (no bytes: no file); with
// with_in_progress, as a close would leave it, the transaction in progress
// joining the history, without changing the state.
std::vector<unsigned char> file_bytes_of(const infotrans& st, bool with_in_progress);
// The fingerprint kept in huella_en_fichero.
uint64_t fingerprint(std::span<const unsigned char> bytes);
// Whether the handle's history may replace the one in its file: the handle
// writes the database's files (open for writing, not simulating writes, not
// in memory) and every change it made is saved, so the history matches what
// is on disk.
bool may_write_history(const orvalo_s& fichero);

}  // namespace orv::trans
