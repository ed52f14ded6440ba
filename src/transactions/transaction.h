// One transaction of the history: a name, the caller's identifier, the undo
// records of its changes in the order they were made, and an optional memory
// file the caller attached at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "idxtrans.h"
#include "platform/memory_file.h"
#include "src/transactions/undo_record.h"

struct idxtrans {
    std::wstring nombre;
    uint16_t id_transaccion = 0;
    std::vector<orv::undo::UndoPtr> operaciones;
    orv::plat::MemoryFilePtr fichmem;  // may be null
};

namespace orv::trans {

using TransPtr = std::unique_ptr<idxtrans>;

TransPtr make_transaction(std::wstring nombre, uint16_t id);

// Applies the transaction's records: for an undo from the last to the first,
// for a redo from the first to the last (see undo::apply_all).
void apply_transaction(orvalo_s& fichero, idxtrans& t, undo::Direction d);

// The keys the transaction touched: the clave of each record, sorted by byte
// value, each once.
std::vector<std::string> touched_keys(const idxtrans& t);
// Whether the transaction has a record about one of the sorted keys.
bool touches_any(const idxtrans& t, const std::vector<std::string>& sorted_keys);

// Fatal internal error unless t is given ("(transaccion) != NULL").
void check_transaction(const idxtrans* t);

}  // namespace orv::trans
