/*
 * idxinfotrans.h - a transaction state: the undo/redo history of named
 * transactions, its position, and the transaction being built.
 *
 * A handle gets its own state from orvalo_activacion_inicial_de_transacciones
 * (orvalo.h); orvalo_dame_infotrans hands out a borrowed pointer to it for the
 * operations below. A state made with idxinfotrans_crea belongs to the caller
 * (a server keeping one state per client) and is lent to a handle with
 * orvalo_set_infotrans_remota or orvalo_inicio_transaccion_remota.
 *
 * The history file. A state kept in a file reads its history from that file
 * when it is created (when the file exists) and writes it back when it is
 * destroyed. The file is written beside its final name and renamed over it,
 * with the file and its directory committed to disk, so a crash leaves the
 * old history or the new one, never a mix. Its format (SaveStream encoding):
 * u8 version (2; files of versions 0 and 1 are read too), u32 position (of
 * the last done transaction, 0xFFFFFFFF when none), u32 count, and per
 * transaction: its name (a wide string; a narrow string in versions 0 and 1),
 * u16 identifier, u32 count and the undo records (idxundo.h), a boolean telling
 * whether a memory file follows, and the memory file when it does. A damaged
 * file (truncated, bad counts or position, a version above 2 "version <= 2",
 * an unknown undo kind, bytes after the history) is a fatal internal error
 * that names the file.
 *
 * The notification builders summarise a transaction (idxnotif.h): for each
 * key named as the clave of a record, one notification whose type follows
 * from the records' kinds in order: created (kind 0, whatever came before),
 * deleted (kind 2, whatever came before), data changed (kind 1), relations
 * changed (kinds 3, 4, 5), and data and relations changed when both happened.
 * Applying a transaction toggles its records (idxundo.h), so a set built
 * from a transaction tells what its last application did: the transaction
 * an undo would apply, as it was done; the one a redo would apply, as the
 * undo left it (a key the transaction created shows as deleted). Built right
 * after an undo (the redo builder) or a redo (the undo builder), the set is
 * what that step did.
 * They need a state ("(infotrans) != NULL") with recording on
 * ("infotrans->usa_transacciones == CIERTO").
 */
#ifndef IDXINFOTRANS_H
#define IDXINFOTRANS_H

#include "idxnotif.h"
#include "idxtrans.h"
#include "orvalo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct infotrans infotrans;

/* A new state with recording on and an empty history. With con_fichero, the
 * history is kept in the file *path (taken over, *path nulled; required) and
 * read from it now when it exists; without, *path is taken over and dropped
 * when given (path itself may be NULL). */
ORVALO_API infotrans* idxinfotrans_crea(orvalo_bool con_fichero, wchar_t** path);
/* Writes the history file when the state keeps one, then destroys the state
 * and nulls *estado (a NULL *estado is accepted). A state lent to a handle
 * cannot be destroyed ("the transaction state is lent to no handle"); a
 * handle's own state goes with its handle. */
ORVALO_API void idxinfotrans_destruye(infotrans** estado);

/* The notification set of the transaction an undo would apply (the one at
 * the history's position), a new SortedPointerArray of idxnotif owned by the
 * caller; *id_transaccion receives its identifier. NULL (and 0) when there is
 * none. */
ORVALO_API SortedPointerArray* idxinfotrans_crea_notificacion_deshacer_transaccion(
    const infotrans* estado, uint16_t* id_transaccion);
/* The same for the transaction a redo would apply (the one after the
 * position). */
ORVALO_API SortedPointerArray* idxinfotrans_crea_notificacion_rehacer_transaccion(
    const infotrans* estado, uint16_t* id_transaccion);
/* The same for the newest transaction of the history, which must not be
 * empty ("num_transacciones > 0"). */
ORVALO_API SortedPointerArray* idxinfotrans_crea_notificacion_ultima_transaccion(
    const infotrans* estado, uint16_t* id_transaccion);
/* The keys touched by the transaction an undo (deshacer CIERTO) or a redo
 * would apply, each once, as a new sorted array; NULL when there is none. */
ORVALO_API SortedStringArray* idxinfotrans_claves_afectadas_al_reponer_transaccion(
    const infotrans* estado, orvalo_bool deshacer);

/* Removes from the history every transaction that touches a key transaccion
 * touches (idxtrans_solapan): when another client changed those keys, undoing
 * or redoing them would reverse changes they never made. The position moves
 * back by the done transactions removed. transaccion may belong to another
 * state or to this one (then it goes too). Returns how many were removed. */
ORVALO_API uint32_t idxinfotrans_eliminar_transacciones_con_solapamiento(
    infotrans* estado, const idxtrans* transaccion);

#ifdef __cplusplus
}
#endif

#endif /* IDXINFOTRANS_H */
