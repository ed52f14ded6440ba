/*
 * idxnotif.h - change notifications: which keys a transaction touched, and
 * how, summarised one notification per key.
 *
 * A caller that shows the database learns from them what to refresh when a
 * transaction is undone, redone or has just been made (the builders are in
 * idxinfotrans.h). A notification set is a SortedPointerArray of idxnotif
 * ordered by key (byte order), with at most one notification per key; it
 * owns its items and destroys them with the array.
 *
 * Serialised notification (SaveStream): u8 0 (a version), string clave, u16
 * tipo_notif. A serialised set is a u32 count followed by that many
 * serialised notifications.
 *
 * Every operation checks the notification first: "(idxnotif) != NULL",
 * "(idxnotif->clave) != NULL", and "idxnotif->tipo_notif <=
 * IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS" (a negative type is refused too).
 */
#ifndef IDXNOTIF_H
#define IDXNOTIF_H

#include "orvalo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IDXNOTIF_CLAVE_ELIMINADA 0                /* the key was deleted */
#define IDXNOTIF_CLAVE_CREADA 1                   /* the key was created */
#define IDXNOTIF_DATOS_MODIFICADOS 2              /* the key's data changed */
#define IDXNOTIF_RELACIONES_MODIFICADAS 3         /* the key's relations changed */
#define IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS 4 /* both changed */

typedef struct idxnotif {
    char *clave;        /* the key (never NULL), owned by the notification */
    int32_t tipo_notif; /* one of the IDXNOTIF_ types */
} idxnotif;

/* A new notification for a copy of clave (not empty). */
ORVALO_API idxnotif *idxnotif_crea(const char *clave, int32_t tipo_notif);
/* Destroys the notification and nulls *notif; a NULL *notif is accepted. */
ORVALO_API void idxnotif_destruye(idxnotif **notif);
/* idxnotif_destruye for containers (an item, not its address). */
ORVALO_API void idxnotif_destruye_item(void *notif);
/* Orders two notifications by key (unsigned byte order): the comparator of a
 * notification set. */
ORVALO_API int idxnotif_compara(const void *a, const void *b);
/* A new, empty notification set. */
ORVALO_API SortedPointerArray *idxnotif_crea_conjunto(void);

/* Writes one notification. */
ORVALO_API void idxnotif_graba(const idxnotif *notif, SaveStream *stream);
/* Writes a notification set: its count, then each notification as
 * idxnotif_graba writes it, in key order. */
ORVALO_API void idxnotif_graba_conjunto(const SortedPointerArray *notificaciones,
                                        SaveStream *stream);
/* Reads a serialised set into a new notification set owned by the caller. A
 * version other than 0 ("version == 0"), an empty key or one holding a NUL
 * byte, an unknown type, a key that appears twice, or a count the remaining
 * bytes cannot hold is a fatal internal error. */
ORVALO_API SortedPointerArray *idxnotif_lee_notificacion(SaveStream *stream);

#ifdef __cplusplus
}
#endif

#endif /* IDXNOTIF_H */
