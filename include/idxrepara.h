/*
 * idxrepara.h - analysis and repair of a damaged database.
 */
#ifndef IDXREPARA_H
#define IDXREPARA_H

#include "orvalo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a handle as opened for repair (CIERTO) or not (FALSO). The relation
 * operations of a marked handle tolerate one-sided relations: relating two
 * keys mends the side that is missing instead of ending in a fatal internal
 * error; and its read locks have no nesting limit. */
ORVALO_API void idxrepara_marca_para_reparar(orvalo_t fichero, orvalo_bool para_reparar);

/* The caller's progress function of a repair: a text, a value and its limit. */
typedef void (*idxrepara_funcion_proceso)(const char *texto, uint32_t valor, uint32_t limite);

/* Repairs the database at the base path ruta_sin_ext. The database is opened
 * with exclusive access (a repair is refused while any other handle, in this
 * process or another, has it open) and read key by key under guarded calls:
 * every key whose data reads in full is copied with its data into a recovery
 * database "<ruta_sin_ext>_recup" (a leftover one is deleted first), and
 * every relation whose keys both kept data and relations is copied on both
 * sides. A key whose data cannot be read is dropped ("Err2: Key '...' deleted
 * due to containing incorrect data." in informe, the key in claves_eliminadas);
 * a key whose relations cannot be decoded keeps its data and loses its
 * relations ("Err1: Connections of key '...' deleted.", the key in
 * claves_sin_relaciones); no remaining key names either. A key whose data
 * length is 0 (an old file's key without a data block, or a length zeroed by
 * damage) is kept with empty data. The recovery database is then saved and
 * every key read back from its files, data and relations: should one not
 * read (a fault of the disk, not of the damaged database, which still holds
 * it), the repair fails, naming the keys, and nothing is replaced. Only when
 * the analysis ran to its end and the recovery database reads back in full
 * does it replace the damaged one,
 * through the backups of a save, so that a crash at any instant leaves either
 * the damaged database or the recovered one, never a mixture; the transaction
 * file is then deleted when its history names a key that was dropped or lost
 * its relations (or cannot be read to tell). Returns CIERTO when the
 * recovered database is in place. informe (which must be given) receives the
 * report lines, including the error of a repair that failed;
 * claves_sin_relaciones and claves_eliminadas may be NULL. funcionProceso
 * must be given. Data that reads in full but holds wrong bytes cannot be told
 * apart from good data and is copied as it is. */
ORVALO_API orvalo_bool idxrepara_analiza_y_repara(const char *ruta_sin_ext, StringArray *informe,
                                                  StringArray *claves_sin_relaciones,
                                                  StringArray *claves_eliminadas,
                                                  idxrepara_funcion_proceso funcionProceso);
/* Removes every relation of a key on a handle marked for repair
 * ("fichero->abierta_para_reparar == CIERTO"), open for writing: the key's
 * name goes from the lists of the keys it names (of every key that has
 * relations when its own block does not decode; blocks that do not decode are
 * left alone) and its relation block is removed. Records no undo. */
ORVALO_API void idxrepara_elimina_relaciones_clave(orvalo_t fichero, const char *clave);

#ifdef __cplusplus
}
#endif

#endif /* IDXREPARA_H */
