// The transaction state of a handle: whether changes are recorded, the
// transaction being built, and the history of done and undone transactions
// with its position. The history operations here work on the state alone;
// those that change the database are in transactions.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "idxinfotrans.h"
#include "platform/memory_file.h"
#include "src/transactions/transaction.h"

struct orvalo_s;

namespace orv::trans {
// The position when no transaction of the history is done.
inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;
}  // namespace orv::trans

struct infotrans {
    bool usa_transacciones = true;  // changes are being recorded
    orv::trans::TransPtr transaccion_en_curso;
    // The in-progress transaction when a change made while none was in
    // progress opened it (then it is transaccion_en_curso); null otherwise.
    idxtrans* transaccion_ops_intermedias = nullptr;
    std::vector<orv::trans::TransPtr> historial;  // oldest first
    uint32_t posicion = orv::trans::kNoPosition;  // the last done transaction
    bool no_valida = false;                       // roll back the one in progress at its end
    bool en_fichero = false;                      // the history is kept in a file
    std::string path_fichero_transacciones;       // UTF-8, when kept in a file
    const idxtrans* ultima_aplicada = nullptr;    // the transaction last undone or redone
    bool ultima_fue_deshacer = false;
    // A fingerprint of the bytes the history file holds (as read or last
    // written), so that a save or a close whose history did not change does
    // not write the file again.
    uint64_t huella_en_fichero = 0;

    // The handle the state is attached to, and whether it is that handle's
    // own (destroyed with it) or lent by a caller who keeps it.
    orvalo_s* handle = nullptr;
    bool propio = false;
};

namespace orv::trans {

using StatePtr = std::unique_ptr<infotrans>;

// Ends the transaction in progress into the history: one with records goes
// right after the position, replacing what could be redone, with fichmem
// attached (1); one without records is dropped with fichmem (0). Either way
// none is in progress afterwards.
int store_in_progress(infotrans& st, plat::MemoryFilePtr fichmem);

// Trims the history to its newest max_transacciones (all of it with 0); the
// position moves with the transactions removed.
void trim(infotrans& st, uint32_t max_transacciones);

// Removes the transactions [from, to) of the history, moving the position
// back by the done ones removed and forgetting the last applied transaction
// when it is one of them.
void erase_transactions(infotrans& st, size_t from, size_t to);

// The transaction an undo / a redo of the history would apply (by position
// alone), or null.
idxtrans* undo_target(const infotrans& st);
idxtrans* redo_target(const infotrans& st);

// The position as an index, or SIZE_MAX for none.
inline size_t position_index(const infotrans& st) {
    return st.posicion == kNoPosition ? SIZE_MAX : st.posicion;
}

}  // namespace orv::trans
