// Reading and storing the relations of one key, and the relation operations
// built on them.
//
// A key's relation block lives where its entry says: pending in memory since
// the last save, or in the data file. Storing never rewrites a block in place:
// the old block is released (its pending slot emptied, its range returned to
// the free list) and the new encoding gets a new place and becomes pending,
// written at the next save like a pending data block.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/relations/idxrel.h"

struct orvalo_s;

namespace orv {
struct blqocup;
}

namespace orv::rel {

// ---- One key's relations --------------------------------------------------

// The relations of key, which must exist ("existe_clave == CIERTO"): an empty
// record without a block when the key has no relation block; otherwise the
// decoded block, which the record keeps. A damaged block is a fatal internal
// error. When the data file's zone cannot be locked for reading, the warning
// "Cannot be locked for reading" is shown and the result is nullptr.
// entry_opt receives the key's entry.
IdxrelPtr try_read_relations(orvalo_s& fichero, std::string_view key,
                             blqocup** entry_opt = nullptr);
// The same for callers that cannot go on without the relations (every change
// of relations, undo and redo, copies): a refused zone lock is the fatal
// internal error "the data file could be locked for reading", never empty
// lists that would then be stored.
IdxrelPtr read_relations(orvalo_s& fichero, std::string_view key, blqocup** entry_opt = nullptr);

// A record checked and encoded, ready to replace its key's relation block.
// Preparing runs every check of the store; installing then only moves blocks.
struct PreparedStore {
    blqocup* entry = nullptr;
    // Its bloque holds the encoding, or is null when both lists are empty.
    IdxrelPtr record;
};

// Checks that the handle is open for writing, that key exists and that every
// key of the record can be stored, then encodes the record into its own block
// (rewound and grown as needed) or a new one. Takes the record over only when
// every check passed: a fatal error leaves it with the caller.
PreparedStore prepare_store(orvalo_s& fichero, std::string_view key, IdxrelPtr& record);
// The same for the record of a key whose entry the caller holds.
PreparedStore prepare_store(orvalo_s& fichero, blqocup& entry, IdxrelPtr& record);

// Replaces the entry's relation block by the prepared encoding (or removes
// it), and marks the handle and its index as changed.
void install(orvalo_s& fichero, PreparedStore prepared);

// Stores the relations of key and consumes the record (*relaciones is nulled).
// Both lists empty remove the key's relation block. Checks, all before any
// change: "(relaciones) != NULL", "(*relaciones) != NULL",
// "((*relaciones)->padres) != NULL", "((*relaciones)->hijos) != NULL", and
// those of prepare_store.
void store_relations(orvalo_s& fichero, std::string_view key, idxrel** relaciones);

// ---- The relation operations (relation_ops.cpp) --------------------------
//
// Each reads every record it needs, checks everything and works the change
// out in memory, records the undo when the handle records changes, and only
// then stores the records that changed, in the order they first changed.

// Relates principal (parent) and secondary (child).
void relate(orvalo_s& fichero, std::string_view principal, std::string_view secondary);
// Unrelates them, whichever side still records the relation.
void unrelate(orvalo_s& fichero, std::string_view principal, std::string_view secondary);
// Makes children exactly the children of principal. With record_undo, the
// change is recorded as a whole when the handle records changes; with
// before_opt, *before_opt receives a new array with the children as they were.
void set_children(orvalo_s& fichero, std::string_view principal,
                  std::span<const std::string> children, bool record_undo,
                  StringArray** before_opt);
// The same without recording undo, handing back the children as they were
// ("(copia_claves_secundarias) != NULL"): how undoing and redoing a change of
// children applies it.
void set_children_without_undo(orvalo_s& fichero, std::string_view principal,
                               std::span<const std::string> children,
                               StringArray** copia_claves_secundarias);
// Unrelates key from each of its children; its parents stay.
void remove_children(orvalo_s& fichero, std::string_view key);
// Replaces the order of key's parents by padres_ord, which must hold exactly
// the stored parents.
void reorder_parents(orvalo_s& fichero, std::string_view key, std::vector<std::string> padres_ord);

}  // namespace orv::rel
