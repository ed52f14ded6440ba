/*
 * orvalo.h - the database: handles, keys and their data.
 *
 * A database is named by a base path without extension; its files are
 * <base>.idx (the index), <base>.dat (data and relation blocks), the backups
 * <base>.id$ and <base>.da$ and the marker <base>.$$$ that exist during a save,
 * and <base>.tra (the undo/redo history).
 *
 * Every operation takes a handle; a NULL handle is a fatal internal error.
 * What an operation returns as a new string, array or buffer belongs to the
 * caller (release strings with Str_destroy or orvalo_libera_clave, arrays and
 * buffers with their *_destroy). Fatal internal errors and guarded calls are
 * described in orvalo_platform.h.
 */
#ifndef ORVALO_H
#define ORVALO_H

#include "orvalo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvalo_s *orvalo_t;

/* Access modes: of a handle, and asked for when opening. */
#define ORVALO_LECTURA 0
#define ORVALO_ESCRITURA 1
#define ORVALO_NO_ACCESIBLE 2
#define SEM_ACC_LECTURA 0
#define SEM_ACC_ESCRITURA 1

/* ---- Handle state -------------------------------------------------------- */

/* The base path (without extension) as a new narrow or wide string. */
ORVALO_API char *orvalo_ruta_completa_sin_ext(orvalo_t fichero);
ORVALO_API wchar_t *orvalo_ruta_completa_sin_ext_u(orvalo_t fichero);
/* The version of the index file as loaded (0 to 5; 4 or 5 once written by
 * this library, see orvalo_version_a_grabar). */
ORVALO_API uint16_t orvalo_version(orvalo_t fichero);
/* ORVALO_LECTURA, ORVALO_ESCRITURA or ORVALO_NO_ACCESIBLE. */
ORVALO_API int orvalo_tipo_acceso(orvalo_t fichero);
/* Whether the index file stores 64-bit offsets (data file of 2 GiB or more). */
ORVALO_API orvalo_bool orvalo_emplea_offsets_64_bits(orvalo_t fichero);
/* Whether the database changed since its last save. */
ORVALO_API orvalo_bool orvalo_hay_cambios(orvalo_t fichero);
/* Whether the handle holds a lock on its index file. */
ORVALO_API orvalo_bool orvalo_esta_bloqueado(orvalo_t fichero);
ORVALO_API orvalo_bool orvalo_es_fichero_en_memoria(orvalo_t fichero);
ORVALO_API orvalo_bool orvalo_es_fichero_en_servidor(orvalo_t fichero);
ORVALO_API orvalo_bool orvalo_tiene_activada_escritura_simulada(orvalo_t fichero);
/* Switches the backups taken before each save on (the default) or off.
 * Without backups a save cut short by a crash can leave the database
 * damaged. Returns the handle. */
ORVALO_API orvalo_t orvalo_set_realizar_copia_seguridad_antes_grabar(orvalo_t fichero,
                                                                    orvalo_bool realizar);
/* The version of index file the handle's saves write: 4 (the default for a
 * database created or last written in version 4 or older) or 5. A database
 * whose index file is of version 5 is saved in version 5 by every handle that
 * opens it. Version 5 keeps a checksum of every data and relation block in
 * the index (a block whose bytes no longer match is an error naming the key
 * and the file, never data handed back) and appends each save's changes to
 * the file instead of rewriting it, so that a save costs what it changes and
 * a reader catches up by reading what was appended. Libraries that read
 * versions up to 4 refuse a file of version 5 (its version check).
 *
 * orvalo_set_version_a_grabar sets it (4 or 5; anything else is a fatal
 * internal error); another version than the one written makes the next save
 * rewrite the whole index file in the new one (and, into 5, sum every block
 * that has no checksum yet). Returns the handle. */
ORVALO_API orvalo_t orvalo_set_version_a_grabar(orvalo_t fichero, uint16_t version);
ORVALO_API uint16_t orvalo_version_a_grabar(orvalo_t fichero);

/* ---- Warnings callback ----------------------------------------------------- */

/* Events passed to a handle's warnings callback. */
#define ORVALO_AVISO_INICIO_ESPERA 0       /* a wait for the read lock begins */
#define ORVALO_AVISO_FIN_ESPERA 1          /* the wait ends */
#define ORVALO_AVISO_INDICE_RECARGADO 2    /* another process saved: index reloaded */
#define ORVALO_AVISO_FIN_BLOQUEO_ESCRITOR 3 /* a writer released its last lock level */

/* The record a warnings callback receives as its argument. */
typedef struct orvalo_aviso_t {
    orvalo_t fichero;
    uint32_t codigo;
} orvalo_aviso_t;

/* Registers the handle's warnings callback, taking it over (*callback is
 * nulled); it is destroyed with the handle. A handle has at most one. */
ORVALO_API void orvalo_registra_funcion_avisos(orvalo_t fichero, Callback **callback);

/* ---- Opening, creating, saving, closing --------------------------------------- */

/* Result codes of the opening operations that report one. */
#define ORVALO_FICHERO_ABIERTO_ESCRITURA 0 /* write mode; this process is the only writer */
#define ORVALO_FICHERO_ABIERTO_LECTURA 1   /* read mode with a read lock held */
#define ORVALO_FICHERO_BLOQUEO_DENEGADO 2  /* read lock refused; closed again */
#define ORVALO_FICHERO_CON_ESCRITOR 3      /* another process is the writer */
#define ORVALO_FICHERO_NO_ACCESIBLE 4      /* could not be opened, or not accessible */

/* Opens the database at a base path in the requested mode (ORVALO_LECTURA or
 * ORVALO_ESCRITURA); with exclusivo, no other handle may have it open. NULL
 * when the database does not exist (nothing is created, and a failed open
 * leaves the folder as it found it), cannot be opened, or its index file is
 * not loadable. Write access is granted to one handle at a time: NULL (no
 * fatal error) while another handle, in any process, is the writer; the
 * handle then keeps the writer's role until it leaves write mode. Otherwise
 * the granted mode must be the requested one: a difference (the file's
 * permissions allow reading only) is a fatal internal error.
 *
 * Opening waits for a save in progress in another process, as a read lock
 * waits (orvalo_bloquea), and then reads the state it left. Opening for
 * writing restores the database from its backups when a save was cut short,
 * after checking them: backups that do not check are never written over the
 * live files (NULL, a warning naming the damaged backup, nothing changed).
 * Opening for reading after a save cut short gives a handle that is not
 * accessible (warning 94787) and reads nothing of the live files. */
ORVALO_API orvalo_t orvalo_abre_fichero_u(const wchar_t *path, int tipo_acceso,
                                          orvalo_bool exclusivo);
ORVALO_API orvalo_t orvalo_abre_fichero(const char *path, int tipo_acceso, orvalo_bool exclusivo);
/* Opens numbered copy indCopia (0 to 99: B.i05, B.d05) for reading. */
ORVALO_API orvalo_t orvalo_abre_copia_seguridad(const char *path, uint32_t indCopia);
/* Opens as the only writer (result 0). When another process is the writer,
 * opens for reading instead (result 1, or 2 when the read lock was refused,
 * then NULL); 4 and NULL when it cannot be opened. */
ORVALO_API orvalo_t orvalo_abre_escritor_exclusivo(const char *nombreBase, orvalo_bool en_servidor,
                                                   uint32_t *resultado);
/* Opens for reading with a read lock (result 1), waiting for a save in
 * progress as the read lock waits; 2 and NULL when the lock (or the read of
 * the index at open) was refused by a save that outlasted the wait, 4 and
 * NULL when the database cannot be opened or a save of it was cut short and
 * no writer restored it yet. */
ORVALO_API orvalo_t orvalo_abre_lector_sin_escritor(const char *nombreBase, uint32_t *resultado);
/* Creates a new, empty database in place of whatever was there (its backups,
 * save marker and transaction file are deleted too). NULL, after the warning
 * "You have no write permissions", when it cannot be written, and also while
 * any other handle, in any process, has the database open: nothing is cut
 * then.
 * A database created and closed without any change keeps an empty index file
 * and loses its data file: it then no longer opens (write something, or use
 * the orvalo tool's create command, to make one that does). */
ORVALO_API orvalo_t orvalo_crea_fichero_u(const wchar_t *path, orvalo_bool exclusivo);
ORVALO_API orvalo_t orvalo_crea_fichero(const char *path, orvalo_bool exclusivo);
/* Creates and takes the writer's zone (result 0); NULL otherwise, with result
 * 3 when another process is the writer (nothing is cut), 4 when the database
 * cannot be created or another handle has it open. */
ORVALO_API orvalo_t orvalo_crea_exclusivo(const char *path, uint32_t *resultado);
/* Whether a save of the database was cut short (its backups are pending). */
ORVALO_API orvalo_bool orvalo_con_grabacion_interrumpida(const char *path);

/* Saves the changes: pending blocks into the data file, the index file
 * rewritten. With backups (the default) the save survives a crash at any
 * instant: the next open for writing restores the state before it. Without
 * backups (orvalo_set_realizar_copia_seguridad_antes_grabar, or the
 * environment variable IDX_SIN_COPIA_SEG) a crash during the save can leave
 * the database damaged. A save waits for the readers' locks; when the retry
 * prompt (Diagnostics_set_retry_prompt) gives up, or a write or commit to
 * disk fails, it ends in a fatal internal error naming the lock or the file,
 * and the handle keeps its changes. A save refuses to write (fatal error)
 * when another process saved the database since this handle read it. The
 * plain form shows progress for data files above 20 MiB. */
ORVALO_API void orvalo_flush_fichero(orvalo_t fichero);
ORVALO_API void orvalo_flush_fichero_sin_progreso(orvalo_t fichero);
/* Saves, releases the locks and destroys the handle (*fichero nulled). A
 * database left without keys loses its data file. */
ORVALO_API void orvalo_cierra_fichero(orvalo_t *fichero);
ORVALO_API void orvalo_cierra_fichero_sin_progreso(orvalo_t *fichero);
/* Destroys the handle without writing anything; pending changes are lost. */
ORVALO_API void orvalo_cierra_fichero_sin_guardar(orvalo_t *fichero);
/* Saves and closes the files, keeping the handle and its lock's data; the
 * writer's role goes with the files. The reopening takes them back: a fatal
 * error when another process saved the database meanwhile and this handle
 * has changes, or when another process is the writer now. After a refused
 * reopening the handle has no files and refuses every operation on the
 * database (a fatal error) until it is closed without saving; the reopening
 * may be tried again. */
ORVALO_API void orvalo_cierra_temporalmente(orvalo_t fichero);
ORVALO_API void orvalo_reabre_tras_cierre_temporal(orvalo_t fichero);
/* Turns a write handle into a read handle with a read lock: its changes are
 * saved first, as a close saves them (a save that fails is a fatal error and
 * leaves the handle as it was). 1; or 0 after destroying the handle (*orvalo
 * nulled) when the read lock is refused. */
ORVALO_API int orvalo_reabre_en_modo_solo_lectura(orvalo_t *orvalo);

/* The progress window of saves and lock waits; NULL restores the built-in
 * one (a bar on stderr when it is a terminal, silent otherwise). */
ORVALO_API void orvalo_usa_ventana_progreso(ProgressWindow *ventana);

/* ---- Read locks ------------------------------------------------------------ */

/* Takes (or nests, up to 10 levels) the read lock of the index file: 1 when
 * held, 0 when refused. A lock held by a save in progress is waited for with
 * a waiting window; with the built-in windows the wait gives up after 30
 * seconds, a host window ends it through its cancelled callback. A save that
 * is waiting for readers makes new locks wait behind it, so that readers
 * locking back to back never keep a writer from saving. A reader (also a
 * handle in simulated writing) whose database another process saved reloads
 * the index; one that finds a save cut short refuses (0, no lock held,
 * nothing loaded) until a writer has restored the database. */
ORVALO_API int orvalo_bloquea(orvalo_t fichero);
/* The same; *datos_cambiados tells whether the index was reloaded. */
ORVALO_API int orvalo_bloquea_y_dime_si_datos_cambiados(orvalo_t fichero,
                                                        orvalo_bool *datos_cambiados);
/* Releases one level. A writer that releases its last level stays the one
 * writer: the writer's role goes only when the handle leaves write mode. */
ORVALO_API void orvalo_quita_bloqueo(orvalo_t fichero);

/* ---- Data of keys --------------------------------------------------------- */

/* Reads of data and relations. A handle that holds its lock (a reader's read
 * lock, the writer's zone) reads its blocks directly; any other read takes
 * the zone of the block in the data file, shared. When that zone lock is
 * refused (another process is saving: it holds the data file whole), the
 * read fails after the warning 94778 "Cannot be locked for reading": the
 * bytes there may be half written, and no read hands back zeros or stale
 * bytes in their place. How each operation fails is said with it; an
 * operation that must read to change something (recording its undo, a
 * relation change, an undo or redo) changes nothing then. The zone lock is
 * tried once: take the read lock (orvalo_bloquea), which waits for a save,
 * to read without such failures.
 *
 * A key may have empty data: it then has no data block in the data file
 * (index files of old versions hold such keys too), and reads as a buffer
 * with ocupado 0. */

/* Stores datos->ocupado bytes under clave, creating the key when it is new.
 * Empty data (ocupado 0) is stored as a key without a data block, its old
 * block released. Nothing reaches the files before a save. A key is created
 * only when it is valid (see the keys below: no trailing blanks, 1 to 8192
 * bytes); an invalid one is the fatal error that orvalo_crea_clave gives
 * ("len > 0", "len <= 8 * 1024") or "a key has no trailing blanks", before
 * anything changes. An existing key is written whatever an older file let it
 * be. With transactions in use, the change is recorded for undo, and writing
 * exactly the data the key already holds changes nothing and returns FALSO;
 * so does a write whose undo record cannot read the data it replaces (its
 * zone lock refused, after the warning 94778). */
ORVALO_API orvalo_bool orvalo_escribe_datos(orvalo_t fichero, const char *clave,
                                            const DataBuffer *datos);
/* The same, never recording undo. */
ORVALO_API orvalo_bool orvalo_escribe_datos_sin_transaccion(orvalo_t fichero, const char *clave,
                                                            const DataBuffer *datos);
/* A new buffer with the key's data (ocupado = tamanyo = its length, 0 for
 * empty data). The key must exist. NULL, after the warning 94778, when the
 * zone lock of its block is refused (see above). */
ORVALO_API DataBuffer *orvalo_lee_datos(orvalo_t fichero, const char *clave);
/* Deletes a key and its data; the key must exist and have no relations.
 * FALSO, with nothing changed, when transactions are in use and the data to
 * record for the undo cannot be read (its zone lock refused). */
ORVALO_API orvalo_bool orvalo_borra_datos(orvalo_t fichero, const char *clave);

/* ---- Space of the data file -------------------------------------------------- */

ORVALO_API uint32_t orvalo_num_bloques_libres(orvalo_t fichero);
/* The free block at a position of the free list (below the count). */
ORVALO_API void orvalo_datos_bloque_libre(orvalo_t fichero, uint32_t pos, int64_t *offset_bloque,
                                          uint32_t *tamanyo_bloque);
/* The data and relation block of the key at a position of the key order. */
ORVALO_API void orvalo_datos_bloque(orvalo_t fichero, uint32_t pos, int64_t *offset_bloque,
                                    uint32_t *tamanyo_bloque, int64_t *offset_relacion,
                                    uint32_t *tamanyo_relacion);
/* Free bytes over the data file's length (see the documentation for the
 * cases without keys); *tam_fdatos_opc receives the logical data length. */
ORVALO_API double orvalo_fragmentacion(orvalo_t fichero, uint64_t *tam_fdatos_opc);
/* The lengths on disk of the open index and data files. */
ORVALO_API void orvalo_dame_tamanyo_ficheros(orvalo_t fichero, uint32_t *tam_idx_opc,
                                             uint32_t *tam_datos_opc);

/* ---- Databases in memory and simulated writing ---- */

/* A database in memory only: every block stays in memory, it has no files and
 * no locks, saving it does nothing and closing it only destroys the handle.
 * Its handle is open for writing, with version 4 and an empty base path. */

/* A new, empty database in memory. */
ORVALO_API orvalo_t orvalo_crea_fichero_en_memoria(void);
/* The image of a database in memory (which fichero must be) as a new memory
 * file, owned by the caller (MemoryFile_destroy). */
ORVALO_API MemoryFile *orvalo_graba_en_fichmem(orvalo_t fichero);
/* A new database in memory rebuilt from an image that orvalo_graba_en_fichmem
 * made, with the same keys, data and relations. The memory file stays the
 * caller's. A damaged image is a fatal internal error. The image holds no
 * places: the rebuilt database gives its blocks distinct ones, packed from
 * offset 0 in key order (each key's data block, then its relation block; a
 * key with empty data has none), with the data length their total, as
 * orvalo_datos_bloque reports. Every block at offset 0 would not do: a block
 * released by a later write goes to the free list, and overlapping ranges
 * there would let the next allocation hand out a range another live block
 * still occupies (and a compact copy, a second image, further writes would
 * carry that on). */
ORVALO_API orvalo_t orvalo_lee_desde_fichmem(const MemoryFile *fichmem);
/* Simulated writing on a handle opened for reading: with CIERTO the handle
 * accepts changes as if open for writing, but nothing it saves reaches its
 * files; with FALSO it returns to read mode. Switching it on twice, or off
 * when it is not on, is a fatal internal error. Returns the handle. */
ORVALO_API orvalo_t orvalo_permitir_escritura_simulada(orvalo_t orvalo, orvalo_bool permitir);

/* ---- Maintenance: compaction, file utilities ---- */

/* Compaction writes a compact copy of a database under another base path: a
 * new database receives every key's data and relations in key order, so its
 * data file holds the blocks one after the other with no free block. The
 * source is never changed. Progress goes to progreso (which must be given):
 * the permanent texts "Compressing database: <base>" and "Saving database...",
 * and a bar from 0 to the number of keys minus one. */

/* Compacts the database at nombreBase_origen into nombreBase_destino, which is
 * created anew: the copy is written aside and replaces whatever was there
 * only once it is complete and saved, so that a crash at any instant leaves
 * under the destination's name the database that was there or the complete
 * copy (a database there is replaced through its backups, as an interrupted
 * save is recovered: if the process stops before it is done, the next open
 * for writing finishes it). Without forzar, a source that has no free block
 * is compact already and nothing is created. FALSO when no copy was made:
 * compact already, a missing source, a source that cannot be opened for
 * reading, a destination that is the source itself, that another handle has
 * open, or whose folder refuses the copy (it cannot be written, does not
 * exist, ...; a fault of the disk is a fatal internal error). */
ORVALO_API orvalo_bool orvalo_compacta_base_datos(const wchar_t *nombreBase_origen,
                                                  const wchar_t *nombreBase_destino,
                                                  orvalo_bool forzar, ProgressWindow *progreso);
/* The same, with the copy's index file in version (4 or 5; 0: the version
 * the source is written in), so that a compaction converts a database
 * either way; a copy into another version than the source's is made even
 * when the source is compact already. */
ORVALO_API orvalo_bool orvalo_compacta_base_datos_en_version(const wchar_t *nombreBase_origen,
                                                             const wchar_t *nombreBase_destino,
                                                             orvalo_bool forzar,
                                                             ProgressWindow *progreso,
                                                             uint16_t version);
/* Always writes the compact copy of the open database fichero (its pending
 * changes included, its index file in the version fichero writes) to
 * nombreBase_destino, replacing it as
 * orvalo_compacta_base_datos does; a destination that is the database
 * itself is refused and nothing is written. A destination that another
 * handle has open or whose folder refuses the copy is the fatal internal
 * error "(idx_destino) != NULL", with nothing changed. */
ORVALO_API void orvalo_crea_copia_compacta(orvalo_t fichero, const wchar_t *nombreBase_destino,
                                           ProgressWindow *progreso);
/* Removes every key of a database open for writing at once: the empty
 * database is saved as any change is, behind backups of the old one, so that
 * a crash leaves the old database or the empty one (its index file gets a new
 * date, which readers in other processes notice); its data file is then cut
 * to length 0, and the
 * undo/redo history, whose records name the keys that went, is forgotten
 * (its file deleted; a transaction in progress stays open without the
 * records made so far). Pending changes are dropped. The handle keeps its
 * lock. The writer's zone and both whole files are taken before anything is
 * looked at or deleted: another process that is the writer, reads under its
 * lock or saves makes it the fatal internal error "the locks of the emptying
 * could be obtained", which leaves every file (the history's too) as it was.
 * With simulated writing, or in memory, no file is touched: only the
 * handle's view is emptied. */
ORVALO_API void orvalo_vacia(orvalo_t orvalo);

/* File utilities: a database as its file set, named by a base path, without
 * opening it. A database exists when both <base>.idx and <base>.dat exist. */

ORVALO_API orvalo_bool orvalo_existe_fichero_u(const wchar_t *nombreBase);
ORVALO_API orvalo_bool orvalo_existe_fichero(const char *nombreBase);
/* Whether both files exist and neither is empty. */
ORVALO_API orvalo_bool orvalo_contiene_datos_fichero_u(const wchar_t *nombreBase);
ORVALO_API orvalo_bool orvalo_contiene_datos_fichero(const char *nombreBase);
/* Whether the data file and the index file can be written / read. */
ORVALO_API orvalo_bool orvalo_se_puede_escribir(const char *nombreBase);
ORVALO_API orvalo_bool orvalo_se_puede_leer(const char *nombreBase);
/* Deletes the database's files: the index file first (from then on nothing
 * under the name is a database, whatever a crash keeps of the rest), then the
 * data file, the backups, the save marker and the transaction file. Its
 * index, data and backup files are held with exclusive access first: while
 * any handle, in this process or another, has the database open (a writer,
 * a reader, a save in progress), when one of those files cannot be opened
 * for writing (which holding it needs), or when the folder refuses the
 * deletion, nothing is deleted. Deleting a database that does not exist does
 * nothing. */
ORVALO_API void orvalo_borra_fichero(const char *nombreBase);
/* orvalo_borra_fichero, telling the caller: CIERTO when none of the
 * database's files is left (deleted, or not there), FALSO when nothing was
 * deleted because the database is open somewhere or its folder refuses. */
ORVALO_API orvalo_bool orvalo_borra_fichero_si_cerrado(const char *nombreBase);
/* When the database exists, copies its index and data files to the base path
 * nombreCopia (after a save that was cut short, its backups, which are then
 * the truth). The copy is written beside the destination and committed
 * first, then put in place (over a database that stands there, through that
 * database's backups), so that a crash at any instant leaves under the name
 * the database that was there or the complete copy. FALSO, with nothing
 * changed, when the database does not exist, a destination file is open
 * elsewhere, nombreCopia names the database itself, or the destination's
 * folder refuses the copy (it cannot be written, does not exist, ...). */
ORVALO_API orvalo_bool orvalo_copia_fichero_si_existe(const char *nombreBase,
                                                      const char *nombreCopia);
/* When the database exists, moves it (with its transaction file) to the base
 * path nombreCopia, replacing any database there; returns whether it existed.
 * Where no database that opens stands under nombreCopia, the files are
 * renamed, the data file (committed) before the index file: a crash leaves
 * the database whole under one of the names, except between those two
 * renames, when its data file stands under the new name and its index file
 * under the old one. Over a database that opens, after a save that was cut
 * short (the backups are the truth), or into another file system, the
 * database is copied as orvalo_copia_fichero_si_existe copies it, and its
 * files under the old name are deleted (index file first) once the copy
 * stands. FALSO too, with nothing moved, while either database is open in
 * any handle, or when a folder refuses. */
ORVALO_API orvalo_bool orvalo_renombra_fichero_si_existe(const char *nombreBase,
                                                         const char *nombreCopia);
/* The date of the data file in nanoseconds since the epoch; 0 when it has
 * none. Setting it returns whether the date was set. */
ORVALO_API int64_t orvalo_dame_fecha_fichero(const char *nombreBase);
ORVALO_API orvalo_bool orvalo_cambia_fecha_fichero(const char *nombreBase, int64_t fecha);
/* Copies the two files of an open database, as last saved (pending blocks are
 * not in the copy), to the base path nombreCopia, replacing what is there as
 * orvalo_copia_fichero_si_existe does. FALSO and no file created when the
 * volume of the copy has less free space than 1.1 times the two files'
 * lengths, when its free space cannot be read, when nombreCopia names the
 * database itself, when a file of the copy is open elsewhere, or when the
 * copy's folder refuses it (it cannot be written, does not exist, ...; a
 * fault of the disk is a fatal internal error). The database must not be in
 * memory nor have simulated writing. */
ORVALO_API orvalo_bool orvalo_copia_fichero_con_otro_nombre_u(orvalo_t fichero,
                                                             const wchar_t *nombreCopia);
ORVALO_API orvalo_bool orvalo_copia_fichero_con_otro_nombre(orvalo_t fichero,
                                                           const char *nombreCopia);
/* Makes history copy num (0 to 99) of an open database: copy 5 of B is B.i05
 * and B.d05, the names orvalo_abre_copia_seguridad opens; each copy carries
 * the date of the file it copies. CIERTO when both copies were written;
 * FALSO, with nothing changed, when a file of the copy is open elsewhere or
 * the folder refuses it. A numbered copy has no backups, so one that
 * replaces an older copy removes that one's index file first: a crash leaves
 * the old copy, none, or the new one. */
ORVALO_API orvalo_bool orvalo_copia_fichero_historial(orvalo_t fichero, uint32_t num);

/* ---- Transactions ---- */

/* A handle may keep an undo/redo history of named transactions. Once
 * transactions are activated (orvalo_activacion_inicial_de_transacciones),
 * every change of keys, data and relations made through the recording
 * operations (orvalo_escribe_datos, orvalo_borra_datos, the relation
 * operations) first records its undo (idxundo.h) in the transaction in
 * progress. A change made while none is in progress opens an unnamed
 * intermediate transaction; it joins the history as a transaction of its own
 * before the next start, undo or redo (in test mode, ENPRUEBA, outside a
 * server, each such opening is reported as an internal warning "Se está
 * intentando grabar en la BD sin preparar transacción.").
 *
 * The history lists done and undone transactions, oldest first, with a
 * position: the last done one (none when everything is undone). Undoing
 * applies the transaction at the position and moves it back; redoing applies
 * the next one and moves it forward; ending a new transaction discards what
 * could still be redone. Applying a transaction checks all its records
 * against the database before it changes anything.
 *
 * The history file <base>.tra (format in idxinfotrans.h) is read when
 * transactions are activated with a file and written when the handle closes,
 * but only by a handle open for writing, not simulating writes and not in
 * memory, whose changes are all saved at that moment (a reader's, a
 * simulated handle's or a discarded handle's history never replaces the
 * writer's). A transaction still in progress at the close (named or
 * intermediate) joins the history first: the close saved its changes.
 *
 * The operations below need the handle's transaction state ("(fichero->
 * infotrans) != NULL") except the activation, the queries orvalo_usa_*,
 * orvalo_se_puede_* and orvalo_nombre_transaccion_*, and the remote-state
 * operations. */

struct infotrans;
struct idxtrans;

/* End states of orvalo_fin_transaccion. */
#define orvalo_TRANSACCION_SIN_OPERACIONES 0 /* it recorded nothing: discarded */
#define orvalo_TRANSACCION_ALMACENADA 1      /* stored in the history */
#define orvalo_TRANSACCION_ANULADA 3         /* marked invalid: rolled back */

/* Gives the handle a transaction state ("fichero->infotrans == NULL" before),
 * with recording on. With con_fichero the history is kept in <base>.tra and
 * read from it now when it exists (a database in memory has no such file and
 * keeps its history in memory). */
ORVALO_API void orvalo_activacion_inicial_de_transacciones(orvalo_t fichero,
                                                           orvalo_bool con_fichero);
/* Switches recording on or off (changes made while it is off are not
 * recorded and cannot be undone); the state must exist. */
ORVALO_API void orvalo_activa_uso_transacciones(orvalo_t fichero);
ORVALO_API void orvalo_desactiva_uso_transacciones(orvalo_t fichero);
/* Whether the handle has a state with recording on. */
ORVALO_API orvalo_bool orvalo_usa_transacciones(orvalo_t fichero);
/* The handle's transaction state (borrowed: it belongs to the handle, or to
 * whoever lent it), or NULL. */
ORVALO_API struct infotrans *orvalo_dame_infotrans(orvalo_t fichero);

/* Starts a transaction named nombre with an identifier of the caller's: an
 * open intermediate transaction joins the history first; recording must be on
 * ("fichero->infotrans->usa_transacciones == CIERTO") and no other
 * transaction may be in progress ("fichero->infotrans->transaccion_en_curso ==
 * NULL"). */
ORVALO_API void orvalo_inicio_transaccion(orvalo_t fichero, const wchar_t *nombre,
                                          uint16_t id_transaccion);
/* Ends the transaction in progress ("fichero->infotrans->transaccion_en_curso
 * != NULL"; an intermediate one cannot be ended this way:
 * "fichero->infotrans->transaccion_ops_intermedias == NULL"). A transaction
 * marked invalid is rolled back (orvalo_TRANSACCION_ANULADA); one that
 * recorded nothing is discarded (orvalo_TRANSACCION_SIN_OPERACIONES);
 * otherwise it joins the history after the position, replacing what could
 * be redone (orvalo_TRANSACCION_ALMACENADA), with *fichmem_opc attached
 * (taken over; destroyed unless stored). Then the history is trimmed: with
 * max_transacciones above 0 its oldest transactions go while there are more
 * than that many (the position moves with them); with 0 the whole history
 * goes. A handle driven by a server lets go of a lent state afterwards. */
ORVALO_API int orvalo_fin_transaccion(orvalo_t fichero, uint32_t max_transacciones,
                                      MemoryFile **fichmem_opc);
/* Marks the transaction in progress invalid: its end rolls it back. */
ORVALO_API void orvalo_marca_transaccion_no_valida(orvalo_t fichero);
/* Rolls back the transaction in progress, if any (its changes are undone and
 * it is dropped), and clears the invalid mark. */
ORVALO_API void orvalo_rollback_transaccion(orvalo_t fichero);

/* Undoes the last done transaction / redoes the next one: CIERTO when one was
 * applied, FALSO when there was none (nothing changes). Recording must be on
 * and no named transaction in progress. *fichmem_opc receives a new copy of
 * the memory file attached to it (NULL when it has none). A fatal error while
 * applying it puts back what it had applied and leaves the position. */
ORVALO_API orvalo_bool orvalo_deshacer_transaccion(orvalo_t fichero, MemoryFile **fichmem_opc);
ORVALO_API orvalo_bool orvalo_rehacer_transaccion(orvalo_t fichero, MemoryFile **fichmem_opc);
/* Whether an undo / a redo would apply a transaction now: a state with
 * recording on, no named transaction in progress, and a transaction to apply
 * (an open intermediate transaction counts as one to undo, and leaves
 * nothing to redo). A redo is possible after everything was undone. */
ORVALO_API orvalo_bool orvalo_se_puede_deshacer(orvalo_t fichero);
ORVALO_API orvalo_bool orvalo_se_puede_rehacer(orvalo_t fichero);
/* A new copy of the name of the transaction an undo / a redo would apply, or
 * NULL when it would apply none. */
ORVALO_API wchar_t *orvalo_nombre_transaccion_deshacer(orvalo_t fichero);
ORVALO_API wchar_t *orvalo_nombre_transaccion_rehacer(orvalo_t fichero);
/* The transaction last undone or redone (borrowed, valid until the history
 * changes), or NULL when none was since the last start; *fue_deshacer_opc
 * tells whether that was an undo. */
ORVALO_API const struct idxtrans *orvalo_dame_ultima_transaccion_undo_redo(
    orvalo_t fichero, orvalo_bool *fue_deshacer_opc);
/* Forgets the newest transaction of the history without applying it (when it
 * was done, the position moves back past it). FALSO when the history is
 * empty. */
ORVALO_API orvalo_bool orvalo_quitar_ultima_transaccion(orvalo_t fichero);
/* The number of transactions in the history; *nombres_opc receives a new
 * array with their names in UTF-8, oldest first, and *posicion_opc the
 * position (0xFFFFFFFF when nothing is done). */
ORVALO_API uint32_t orvalo_informacion_transacciones_realizadas(orvalo_t fichero,
                                                                StringArray **nombres_opc,
                                                                uint32_t *posicion_opc);

/* Lends a state the caller keeps (idxinfotrans_crea) to a handle driven by a
 * server ("fichero->en_servidor == CIERTO"), in place of any state lent
 * before; NULL takes a lent state back. A handle with a state of its own
 * cannot borrow one, and a state is lent to one handle at a time. */
ORVALO_API void orvalo_set_infotrans_remota(orvalo_t fichero, struct infotrans *estado);
/* Lends estado to the handle and starts a transaction in it, as
 * orvalo_inicio_transaccion. */
ORVALO_API void orvalo_inicio_transaccion_remota(orvalo_t fichero, struct infotrans *estado,
                                                 const wchar_t *nombre, uint16_t id_transaccion);
/* Deletes the history file <base>.tra of a database open for writing (not
 * simulating writes); when the handle's state keeps its history there, that
 * history is dropped too (a transaction in progress stays), so the close does
 * not write it again. CIERTO when a file was deleted. */
ORVALO_API orvalo_bool orvalo_elimina_fichero_transacciones(orvalo_t fichero);

/* ---- Keys: creation, queries and client locks ------------------------------ */

/* A valid key has no trailing blanks and 1 to 8192 bytes: the operations that
 * create keys (orvalo_escribe_datos and its form without transaction, a redo
 * that creates a key again) refuse any other, while the keys that index
 * files already hold are loaded and used whatever they look like (an undo
 * gives such a key back too). The prefix range of
 * a prefix is the run of keys that start with it and are longer than it (a key
 * equal to the prefix is not in it). Positions are those of the key order. */

/* A new key: a copy of texto without its trailing blanks. A text that is then
 * empty or longer than 8192 bytes is a fatal internal error. */
ORVALO_API char *orvalo_crea_clave(const char *texto);
/* The same for wide text, converted to UTF-8 (text that cannot be converted is
 * a fatal internal error). */
ORVALO_API char *orvalo_crea_clave_u(const wchar_t *texto);
/* Normalises the caller's own text *clave in place (no copy) and returns it;
 * a refused text is left unchanged. */
ORVALO_API char *orvalo_crea_clave_original(char **clave);
/* A new key "%s%0*d": the prefix and the number after the last key of its
 * prefix range (0 when empty), zero-padded to longitud_clave. Never a key in
 * use: when that number is taken, the next free one after the numbers in use;
 * NULL when none is left up to INT_MAX. The prefix must not be empty. */
ORVALO_API char *orvalo_crea_clave_incremental(orvalo_t fichero, const char *prefijo,
                                               uint16_t longitud_clave);
/* A new key "%s%*ld" absent from the database, numbered (blank-padded to
 * longitud_clave, at most 9 digits) in the widest gap of the numbering: 0, the
 * highest number, then halves. NULL when every number of the field is in use. */
ORVALO_API char *orvalo_crea_clave_comenzando_por(orvalo_t fichero, const char *prefijo,
                                                  uint16_t longitud_clave);

/* Whether clave is a key of the database. */
ORVALO_API orvalo_bool orvalo_existe_clave(orvalo_t fichero, const char *clave);
/* The position of clave, which must exist (else a fatal internal error). */
ORVALO_API uint32_t orvalo_indice_actual_clave(orvalo_t fichero, const char *clave);
/* A copy of the key after / before clave (which need not exist), or NULL. */
ORVALO_API char *orvalo_clave_siguiente(orvalo_t fichero, const char *clave);
ORVALO_API char *orvalo_clave_anterior(orvalo_t fichero, const char *clave);
/* A copy of the first key starting with prefijo (prefijo itself when it is a
 * key), or NULL. */
ORVALO_API char *orvalo_clave_primera_con_prefijo(orvalo_t fichero, const char *prefijo);
/* The keys of the prefix range (empty when there are none). The prefix must
 * not be empty, nor end in the byte 0xFF when its range has keys. */
ORVALO_API SortedStringArray *orvalo_claves_del_fichero_con_prefijo(orvalo_t fichero,
                                                                   const char *prefijo);
/* The number of keys of the prefix range. */
ORVALO_API uint32_t orvalo_numero_de_claves_con_prefijo(orvalo_t fichero, const char *prefijo);
/* The first and last positions of the prefix range; 0xFFFFFFFF in both when
 * it is empty. */
ORVALO_API void orvalo_rango_claves_del_fichero_con_prefijo(orvalo_t fichero, const char *prefijo,
                                                            uint32_t *primero, uint32_t *ultimo);

/* A walk's action: texto is the visited key's text, valid during the call
 * only; setting *parar to CIERTO ends the walk after this call. */
typedef void (*orvalo_accion_clave)(const char *texto, void *datos, orvalo_bool *parar);
/* Calls accion for each key starting with prefijo, in key order: with the rest
 * of the key after the prefix (trailing blanks removed), or with the whole key
 * when prefijo is "" (every key is visited). The action may insert or delete
 * keys: every key that exists throughout the walk is visited exactly once. */
ORVALO_API void orvalo_recorre_claves_del_fichero_con_prefijo(orvalo_t fichero,
                                                              const char *prefijo,
                                                              orvalo_accion_clave accion,
                                                              void *datos);
/* Copies of all keys, in key order. */
ORVALO_API StringArray *orvalo_obtener_claves_del_fichero(orvalo_t fichero);
/* A condition on a key: a key is taken when it returns exactly CIERTO. */
typedef orvalo_bool (*orvalo_condicion_clave)(const char *clave);
/* Copies of the keys, in key order, for which the condition returns CIERTO. */
ORVALO_API StringArray *orvalo_obtener_claves_que_cumplen_clave(
    orvalo_t fichero, orvalo_condicion_clave fncptr_condicion_clave);

/* Client locks: marks kept in memory on the keys, per handle, on behalf of a
 * caller's clients (u32 ids); never saved, unrelated to the locks between
 * processes. A key is locked while its count is above 0; its holder is the
 * client that took the first lock. */

/* Locks each existing key of claves for id_cliente: the count grows by one;
 * the holder is set on an unlocked key. CIERTO when the group was locked;
 * FALSO, with no key locked, when any of its keys is held by another client
 * (a count taken on another client's key could never be released: only the
 * holder may unlock). Missing keys are skipped (in test mode, ENPRUEBA, they
 * and a count reaching 1000 are fatal internal errors). */
ORVALO_API orvalo_bool orvalo_bloquea_grupo_claves(orvalo_t fichero, const StringArray *claves,
                                                   uint32_t id_cliente);
/* Unlocks each existing key of claves once; a locked key must be held by
 * id_cliente. At count 0 the key is free. Unlocking a free key is ignored
 * (fatal in test mode). */
ORVALO_API void orvalo_desbloquea_grupo_claves(orvalo_t fichero, const StringArray *claves,
                                               uint32_t id_cliente);
/* Frees every key held by id_cliente. */
ORVALO_API void orvalo_elimina_bloqueos_cliente(orvalo_t fichero, uint32_t id_cliente);
/* Whether clave exists and is locked by a client other than id_cliente. */
ORVALO_API orvalo_bool orvalo_esta_bloqueada_clave(orvalo_t fichero, const char *clave,
                                                   uint32_t id_cliente);
/* Walks claves in order: whether any key walked is locked (its holder goes to
 * *id_cliente_bloqueo, else 0xFFFFFFFF). The walk ends at a key held by
 * another client (*alguna_clave_bloqueada_por_otro_usuario = CIERTO) or at a
 * missing key (*alguna_clave_inexistente = CIERTO); both are FALSO otherwise. */
ORVALO_API orvalo_bool orvalo_hay_alguna_clave_bloqueada(
    orvalo_t fichero, const StringArray *claves, uint32_t id_cliente,
    uint32_t *id_cliente_bloqueo, orvalo_bool *alguna_clave_bloqueada_por_otro_usuario,
    orvalo_bool *alguna_clave_inexistente);
/* Whether any key is locked by a client other than id_cliente. */
ORVALO_API orvalo_bool orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(orvalo_t fichero,
                                                                         uint32_t id_cliente);
/* Releases a key string returned by the library and nulls *clave. */
ORVALO_API void orvalo_libera_clave(char **clave);

/* ---- Relations between keys ------------------------------------------------- */

/* Relating a principal key P to a secondary key S makes S a child of P and P a
 * parent of S; each key's relation block holds both directions of its own
 * relations (idxrel.h), and every operation rewrites both sides together.
 * Every key named must exist ("existe_clave == CIERTO", reported with the
 * key). An operation that changes relations needs a handle open for writing,
 * and runs every check (both keys' blocks read and decoded, every key
 * encodable) before it stores anything: a fatal internal error leaves both
 * sides as they were. A key related to another must fit a relation block:
 * more than 255 bytes is the fatal internal error "dato <= UCHAR_MAX",
 * checked before either block changes. With transactions in use, each change
 * is recorded for undo. */

/* Relates P and S (they must differ); relating them again changes nothing. */
ORVALO_API void orvalo_relaciona_claves(orvalo_t fichero, const char *clave_principal,
                                        const char *clave_secundaria);
/* Makes the keys of claves_secundarias exactly the children of P: children
 * not in the list are unrelated, the others are related in the list's order.
 * The list must not hold P itself. */
ORVALO_API void orvalo_relaciona_varias_claves(orvalo_t fichero, const char *clave_principal,
                                               const StringArray *claves_secundarias);
/* Unrelates P and S (they must differ), whichever side still records it. */
ORVALO_API void orvalo_elimina_relacion_claves(orvalo_t fichero, const char *clave_principal,
                                               const char *clave_secundaria);
/* Unrelates the key from every child; its parents stay. */
ORVALO_API void orvalo_elimina_relaciones_clave(orvalo_t fichero, const char *clave);
/* A new array with the key's children / parents, in stored order. NULL,
 * after the warning 94778, when the zone lock of the key's relation block is
 * refused (see the reads above); never empty lists in place of the real
 * ones. The operations that change relations read them too: a refused read
 * there is the fatal internal error "the data file could be locked for
 * reading", raised before anything changed. */
ORVALO_API StringArray *orvalo_array_hijos_clave(orvalo_t fichero, const char *clave);
ORVALO_API StringArray *orvalo_array_padres_clave(orvalo_t fichero, const char *clave);
/* Both arrays at once, into *padres and *hijos; both NULL when the read is
 * refused. */
ORVALO_API void orvalo_array_padres_e_hijos_clave(orvalo_t fichero, const char *clave,
                                                  StringArray **padres, StringArray **hijos);
/* Replaces the stored order of the key's parents by *padres_ord, which must be
 * a reordering of them: the same keys, as many times each, or the fatal
 * internal error "num_padres == num_padres_ord" / "existe_en_ord == CIERTO"
 * (another key would leave a relation recorded on one side only). Takes the
 * array over (nulls *padres_ord) when it is accepted. Records no undo. */
ORVALO_API void orvalo_ordenada_relacion_padres_clave(orvalo_t fichero, const char *clave,
                                                      StringArray **padres_ord);
/* CIERTO when the key (which must exist in both) has the same relations in
 * both databases: the same parents and children in the same order, trailing
 * blanks ignored; a key with relations in one database only differs. FALSO,
 * after the warning 94778, when either side cannot be read: they are not
 * known to be the same. */
ORVALO_API orvalo_bool orvalo_compara_relaciones(orvalo_t fichero_a, orvalo_t fichero_b,
                                                 const char *clave);
/* Every key, in key order; *out_datos_claves receives a new PointerArray of
 * DataBuffer (each key's data) and *out_relaciones_claves_opc a new
 * PointerArray of idxrel (each key's relations; release the items with
 * idxrel_destruye_item). Item i of each belongs to key i. NULL, with both
 * outputs NULL, when a block's zone lock is refused (after the warning
 * 94778). */
ORVALO_API SortedStringArray *orvalo_claves_del_fichero_y_relaciones(
    orvalo_t fichero, PointerArray **out_datos_claves, PointerArray **out_relaciones_claves_opc);
/* A new PointerArray with one DataBuffer per key of claves, in its order, as
 * orvalo_lee_datos gives them; *padres_de_claves receives a new PointerArray
 * with each key's parents (a StringArray, as orvalo_array_padres_clave gives
 * them) in the same order. NULL, with *padres_de_claves NULL, when a block's
 * zone lock is refused (after the warning 94778): no partial result. */
ORVALO_API PointerArray *orvalo_lee_datos_de_multiples_claves(orvalo_t fichero,
                                                             const SortedStringArray *claves,
                                                             PointerArray **padres_de_claves);

#ifdef __cplusplus
}
#endif

#endif /* ORVALO_H */
