/*
 * idxrel.h - the relations of one key: its parents and its children.
 *
 * Each key keeps both directions of its own relations in its relation block,
 * a block of the data file separate from its data block. An idxrel carries
 * them in memory and across the interface. The relation operations that keep
 * both sides of every relation in step are declared in orvalo.h.
 *
 * A relation block holds the list of parents followed by the list of
 * children, each list as: u32 0xFFFFFFFF, u8 0 (the list version), u32 count,
 * and per key a u8 length (1 to 255) and the key's bytes without terminator
 * (integers little-endian). Lists of an older format, a u32 count below
 * 0xFFFFFFFF followed by keys of the database's fixed key width padded with
 * blanks, are still read; they are written in the current format when the key
 * is next stored. A key without parents and children has no relation block.
 *
 * Every operation on a record first checks it: a NULL record or a record
 * whose padres or hijos is NULL is a fatal internal error. What an operation
 * returns as a new record belongs to the caller (idxrel_destruye).
 */
#ifndef IDXREL_H
#define IDXREL_H

#include "orvalo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct idxrel {
    /* The key's relation block as read from the data file (ocupado = tamanyo =
     * its length); NULL for a key without one and in a record made here. When
     * the record is stored, this buffer is rewound and reused for the new
     * encoding. */
    DataBuffer* bloque;
    /* Keys of the parents, in the order they were added (never NULL). */
    StringArray* padres;
    /* Keys of the children, in the order they were added (never NULL). */
    StringArray* hijos;
} idxrel;

/* A record with two empty arrays and no relation block. */
ORVALO_API idxrel* idxrel_crea_vacio(void);
/* A record made of the three parts, taking them over (the caller's pointers
 * are nulled). bloque_opc may be NULL or point at NULL; padres and hijos must
 * point at arrays. */
ORVALO_API idxrel* idxrel_crea(DataBuffer** bloque_opc, StringArray** padres, StringArray** hijos);
/* A deep copy (the block too, when there is one). */
ORVALO_API idxrel* idxrel_copia(const idxrel* rel);
/* Destroys the arrays, the block and the record, and nulls *rel. A NULL *rel
 * is accepted. */
ORVALO_API void idxrel_destruye(idxrel** rel);
/* idxrel_destruye for PointerArray_destroy_all. */
ORVALO_API void idxrel_destruye_item(void* rel);
/* Hands the two arrays to the caller, destroys the block and frees the
 * record, nulling *rel. */
ORVALO_API void idxrel_dame_padres_e_hijos_y_destruye(idxrel** rel, StringArray** padres,
                                                      StringArray** hijos);
/* Writes the record: u8 0, a u8 presence flag and the block when present,
 * padres, hijos. */
ORVALO_API void idxrel_graba(const idxrel* rel, SaveStream* stream);
/* Reads a record written by idxrel_graba; a first byte other than 0 is the
 * fatal internal error "version == 0". */
ORVALO_API idxrel* idxrel_lee(SaveStream* stream);

#ifdef __cplusplus
}
#endif

#endif /* IDXREL_H */
