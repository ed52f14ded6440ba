/*
 * idxtrans.h - one transaction of the undo/redo history.
 *
 * A transaction is a name, a u16 identifier given when it was started, the
 * undo records (idxundo.h) of the changes made between its start and its end,
 * in the order they were made, and an optional memory file the caller
 * attached when ending it (handed back when it is undone or redone).
 *
 * Transactions belong to a handle's transaction state (idxinfotrans.h); the
 * pointers these functions take and return are borrowed, valid until the
 * history changes. A NULL transaction is a fatal internal error.
 */
#ifndef IDXTRANS_H
#define IDXTRANS_H

#include "idxundo.h"
#include "orvalo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct idxtrans idxtrans;

/* The transaction's name (empty for one opened by a change made while no
 * transaction was in progress). Owned by the transaction. */
ORVALO_API const wchar_t *idxtrans_nombre(const idxtrans *transaccion);
/* The identifier given when it was started. */
ORVALO_API uint16_t idxtrans_id(const idxtrans *transaccion);
/* Its undo records, oldest first; pos must be below the count. */
ORVALO_API uint32_t idxtrans_num_operaciones(const idxtrans *transaccion);
ORVALO_API const idxundo *idxtrans_operacion(const idxtrans *transaccion, uint32_t pos);
/* The memory file attached when it ended, or NULL. Owned by the transaction. */
ORVALO_API const MemoryFile *idxtrans_fichero_memoria(const idxtrans *transaccion);

/* The keys the transaction touched (the clave field of each record, each key
 * once), as a new sorted array owned by the caller. */
ORVALO_API SortedStringArray *idxtrans_dame_claves_afectadas_ultima_transaccion(
    const idxtrans *transaccion);
/* Whether any record of one is about the same key as any record of the other
 * (idxundo_solapan). */
ORVALO_API orvalo_bool idxtrans_solapan(const idxtrans *a, const idxtrans *b);

#ifdef __cplusplus
}
#endif

#endif /* IDXTRANS_H */
