// Undo records (idxundo) as library code makes, checks, copies and applies
// them. The C functions of include/idxundo.h are thin shells over these.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "idxundo.h"
#include "platform/data_buffer.h"

struct orvalo_s;

namespace orv::undo {

struct UndoDeleter {
    void operator()(idxundo* undo) const;
};
// An owned record: the deleter frees every field and the record.
using UndoPtr = std::unique_ptr<idxundo, UndoDeleter>;

// Frees what a record owns and the record; nullptr is accepted.
void free_record(idxundo* undo);

// A record of kind tipo for key, taking the other values over. The record is
// checked (check_record) before it is handed back.
UndoPtr make_record(int32_t tipo, std::string_view key, plat::DataBufferPtr datos,
                    const std::string* secondary, std::vector<std::string>* children);
UndoPtr make_create_key(std::string_view key);
UndoPtr make_data(int32_t tipo, std::string_view key, plat::DataBufferPtr datos);
UndoPtr make_relation(int32_t tipo, std::string_view principal, std::string_view secondary);
UndoPtr make_children(std::string_view key, std::vector<std::string> children);
UndoPtr copy_record(const idxundo& undo);

// The record's invariant: a known kind, a key, and exactly the fields of its
// kind. A breach is a fatal internal error naming the field.
void check_record(const idxundo* undo);

// Whether two records are about the same key.
bool overlap(const idxundo& a, const idxundo& b);

enum class Direction { kUndo, kRedo };
inline Direction opposite(Direction d) {
    return d == Direction::kUndo ? Direction::kRedo : Direction::kUndo;
}

// Checks, without changing anything, that the records can be applied in this
// order and direction: the handle is open for writing, every record is
// well formed, and every key a record needs exists when its turn comes (the
// keys the earlier records create or delete are followed along).
void check_applicable(const orvalo_s& fichero, std::span<idxundo* const> in_order, Direction d);

// Applies the records in this order and direction, with recording switched
// off. Everything is checked first (check_applicable). Should a fatal error
// still stop the work, the records already applied are applied back in the
// opposite direction, newest first, before the error goes on: the database
// and the records end as they were.
void apply_all(orvalo_s& fichero, std::span<idxundo* const> in_order, Direction d);

}  // namespace orv::undo
