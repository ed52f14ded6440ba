/*
 * idxundo.h - undo records: what is needed to reverse one change.
 *
 * While transactions are in use (orvalo.h, "Transactions"), every change a
 * handle makes to keys, data and relations is first recorded as an undo
 * record in the current transaction. Undoing a transaction applies its
 * records' reversals from the last to the first; redoing it applies them
 * forward again from the first to the last.
 *
 * Kinds, and the fields each kind carries (the other fields are NULL):
 *
 *   idxundo_CREA_CLAVE               data was written under a new key: none
 *   idxundo_MODIFICA_DATOS           a key's data was rewritten: datos_undo
 *   idxundo_ELIMINA_CLAVE            a key was deleted: datos_undo
 *   idxundo_CREA_RELACION_CLAVES     clave was related to clave_secundaria
 *   idxundo_ELIMINA_RELACION_CLAVES  clave was unrelated from clave_secundaria
 *   idxundo_MODIFICA_HIJOS           clave's children were replaced or removed:
 *                                    claves_secundarias (the children before)
 *
 * Applying a record. Kinds 0, 1, 2 and 5 toggle: the same step serves undo and
 * redo, and it changes the record so that applying it again reverses it. A
 * kind 0 record deletes its key, keeping the key's data in datos_undo, and
 * becomes kind 2; a kind 2 record creates the key again with datos_undo and
 * becomes kind 0; a kind 1 record writes datos_undo back and keeps the data it
 * replaced; a kind 5 record sets the key's children to claves_secundarias and
 * keeps the children it replaced. Kinds 3 and 4 keep their kind: undoing
 * kind 3 unrelates the keys and redoing it relates them again; kind 4 the
 * other way round. A relation made again is appended to both keys' lists.
 * Applying never records undo.
 *
 * Every operation checks its record first: exactly the fields of its kind
 * are present (a breach is a fatal internal error naming the field, e.g.
 * "idxundo->datos_undo != NULL", "idxundo->clave_secundaria == NULL"), and a
 * kind outside 0 to 5 is a fatal internal error.
 *
 * Serialised form (SaveStream): u8 0 (the record version), u16 tipo, string
 * clave, then for kinds 1 and 2 the data buffer datos_undo, for kinds 3 and 4
 * the string clave_secundaria, for kind 5 the string array
 * claves_secundarias, and nothing for kind 0.
 */
#ifndef IDXUNDO_H
#define IDXUNDO_H

#include "orvalo.h"
#include "orvalo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define idxundo_CREA_CLAVE 0
#define idxundo_MODIFICA_DATOS 1
#define idxundo_ELIMINA_CLAVE 2
#define idxundo_CREA_RELACION_CLAVES 3
#define idxundo_ELIMINA_RELACION_CLAVES 4
#define idxundo_MODIFICA_HIJOS 5

typedef struct idxundo {
    int32_t tipo;                    /* one of the kinds above */
    char *clave;                     /* the key changed; for relations, the principal */
    DataBuffer *datos_undo;          /* the key's data before the change, or NULL */
    char *clave_secundaria;          /* the secondary key of a relation, or NULL */
    StringArray *claves_secundarias; /* the principal's children before, or NULL */
} idxundo;

/* A new record of kind tipo for clave (copied). The other values are taken
 * over (the caller's pointers are nulled); each address may be NULL or point
 * at NULL for a value the kind does not carry. */
ORVALO_API idxundo *idxundo_crea(int32_t tipo, const char *clave, DataBuffer **datos_undo_opc,
                                 char **clave_secundaria_opc,
                                 StringArray **claves_secundarias_opc);
/* Kind 0 (idxundo_CREA_CLAVE) for clave. */
ORVALO_API idxundo *idxundo_crea_clave(const char *clave);
/* Kind 1 or 2 with the key's data, taken over ("tipo == idxundo_ELIMINA_CLAVE"
 * is the check of the kind). */
ORVALO_API idxundo *idxundo_crea_datos(int32_t tipo, const char *clave, DataBuffer **datos_undo);
/* Kind 3 or 4 for a principal and a secondary key, both copied
 * ("tipo == idxundo_ELIMINA_RELACION_CLAVES" is the check of the kind). */
ORVALO_API idxundo *idxundo_crea_relacion(int32_t tipo, const char *clave_principal,
                                          const char *clave_secundaria);
/* Kind 5 for a key and its children before the change, taken over. */
ORVALO_API idxundo *idxundo_crea_hijos(const char *clave, StringArray **claves_secundarias);
/* A deep copy. */
ORVALO_API idxundo *idxundo_copia(const idxundo *undo);
/* Destroys the record and everything it carries; nulls *undo. A NULL *undo is
 * accepted. */
ORVALO_API void idxundo_destruye(idxundo **undo);
/* idxundo_destruye for PointerArray_destroy_all. */
ORVALO_API void idxundo_destruye_item(void *undo);

/* Writes the record in its serialised form. */
ORVALO_API void idxundo_graba(const idxundo *undo, SaveStream *stream);
/* Reads a record written by idxundo_graba. A version other than 0 ("version ==
 * 0"), an unknown kind, an empty key or a key holding a NUL byte is a fatal
 * internal error. */
ORVALO_API idxundo *idxundo_lee(SaveStream *stream);

/* Applies the record's undo / redo to the database, as described above,
 * without recording anything. Its checks (the handle open for writing, the
 * record's fields, every key it needs existing) all run before anything
 * changes. */
ORVALO_API void idxundo_aplica_deshacer(orvalo_t fichero, idxundo *undo);
ORVALO_API void idxundo_aplica_rehacer(orvalo_t fichero, idxundo *undo);

/* Whether two records are about the same key (their clave fields are equal;
 * secondary keys are not compared). */
ORVALO_API orvalo_bool idxundo_solapan(const idxundo *a, const idxundo *b);

#ifdef __cplusplus
}
#endif

#endif /* IDXUNDO_H */
