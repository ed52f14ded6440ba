/*
 * orvalo_platform.h - the environment types that cross orvalo's C interface.
 *
 * Containers, strings, byte buffers, memory files and serialisation streams,
 * callbacks, progress windows, diagnostics and the message catalogue. Every
 * object returned by a *_create / *_copy function belongs to the caller and is
 * released with the matching *_destroy, which takes the address of the pointer
 * and sets it to NULL.
 *
 * Fatal internal errors. Every function checks its arguments; a failed check
 * is a fatal internal error. Outside a guarded call the fatal handler runs
 * (by default: one line on stderr, then abort()). Inside a guarded call
 * (Diagnostics_guarded_call) the error ends the guarded function and the guard
 * returns FALSO with the error text.
 *
 * Host callbacks and fatal errors. A callback of the host (a progress window,
 * a key walk's action, a condition, a warnings callback, the function of a
 * guarded call) is C code and may have no unwind tables, so no C++ exception
 * ever travels through it. When a fatal error is raised inside a library call
 * made from within a host callback while a guard is active, the library call
 * stops at its own boundary, and control returns with longjmp to the library
 * frame that invoked the host callback, skipping only the host's frames; from
 * there the error continues to the guard. The host's frames between are
 * abandoned as by longjmp: they must not hold resources that need releasing
 * (C++ objects with destructors, locks, open files) across a call into the
 * library when they run under a guard.
 *
 * Threads: the library is used from one thread at a time.
 */
#ifndef ORVALO_PLATFORM_H
#define ORVALO_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(ORVALO_BUILDING_LIBRARY)
#define ORVALO_API __attribute__((visibility("default")))
#else
#define ORVALO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic values ------------------------------------------------------ */

/* Booleans of the interface are 16-bit values. */
typedef uint16_t orvalo_bool;
#define CIERTO ((orvalo_bool)1)
#define FALSO ((orvalo_bool)0)

/* An offset with this value means "no block in the data file". */
#define INTSAFE_INT64_MAX INT64_C(0x7FFFFFFFFFFFFFFF)

/* ---- Memory and strings ------------------------------------------------ */

/* Releases memory the library handed over (strings, raw byte blocks) and
 * nulls the pointer. NULL and a NULL pointer are accepted. */
ORVALO_API void Mem_free(void **ptr);

/* Narrow strings are NUL-terminated UTF-8 byte strings owned by the caller. */
ORVALO_API char *Str_create(size_t length); /* zero-filled, length + 1 bytes */
ORVALO_API void Str_destroy(char **str);
ORVALO_API char *Str_copy(const char *str);
ORVALO_API size_t Str_length(const char *str);
ORVALO_API orvalo_bool Str_equal(const char *a, const char *b);
/* Compare ignoring ASCII letter case; <0, 0 or >0. */
ORVALO_API int Str_compare(const char *a, const char *b);
/* Compare by unsigned byte value (upper and lower case differ). */
ORVALO_API int Str_compare_cs(const char *a, const char *b);
ORVALO_API orvalo_bool Str_starts_with(const char *str, const char *prefix);
/* Removes trailing blanks (0x20) in place and returns str. */
ORVALO_API char *Str_rtrim(char *str);
ORVALO_API char *Str_rtrim_copy(const char *str);
ORVALO_API char *Str_format(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

/* Wide strings (wchar_t, NUL-terminated). In WideStr_format a %s takes wide
 * text (as %ls does in the C library). */
ORVALO_API wchar_t *WideStr_copy(const wchar_t *str);
ORVALO_API void WideStr_destroy(wchar_t **str);
ORVALO_API size_t WideStr_length(const wchar_t *str);
ORVALO_API wchar_t *WideStr_format(const wchar_t *format, ...);

/* UTF-8 <-> wide text. Returns NULL when the text cannot be converted (an
 * invalid UTF-8 sequence, a wide value that is not a Unicode scalar). */
ORVALO_API wchar_t *TextConv_to_wide(const char *utf8);
ORVALO_API char *TextConv_to_narrow(const wchar_t *wide);

/* ---- Containers -------------------------------------------------------- */

/* Destroys one item of a container (the item itself, not its address). */
typedef void (*orvalo_item_destructor)(void *item);
/* Orders two items: <0, 0, >0. */
typedef int (*orvalo_item_comparator)(const void *a, const void *b);
/* Orders a bare key against an item: <0, 0, >0. */
typedef int (*orvalo_key_comparator)(const void *key, const void *item);
/* Makes an owned copy of an item. */
typedef void *(*orvalo_item_duplicator)(const void *item);

/* StringArray: owned narrow strings, indexed from 0. */
typedef struct StringArray StringArray;
ORVALO_API StringArray *StringArray_create(uint32_t count); /* count "" items */
ORVALO_API void StringArray_destroy(StringArray **arr);
ORVALO_API void StringArray_destroy_item(void *arr); /* for PointerArray_destroy_all */
ORVALO_API StringArray *StringArray_copy(const StringArray *arr);
ORVALO_API uint32_t StringArray_count(const StringArray *arr);
ORVALO_API const char *StringArray_get(const StringArray *arr, uint32_t index);
ORVALO_API void StringArray_set(StringArray *arr, uint32_t index, const char *str);
ORVALO_API void StringArray_append(StringArray *arr, const char *str);
/* Takes over a string made by Str_* (nulls the caller's pointer). */
ORVALO_API void StringArray_append_owned(StringArray *arr, char **str);
/* Appends wide text converted to UTF-8 (a fatal error if it cannot be). */
ORVALO_API void StringArray_append_wide(StringArray *arr, const wchar_t *str);
ORVALO_API void StringArray_delete(StringArray *arr, uint32_t index);
/* Whether str is an item; index_opt receives the first index found. */
ORVALO_API orvalo_bool StringArray_exists(const StringArray *arr, const char *str,
                                          uint32_t *index_opt);
/* Same count and the same strings in the same order. */
ORVALO_API orvalo_bool StringArray_equal(const StringArray *a, const StringArray *b);

/* PointerArray: typed pointers owned as the caller decides. */
typedef struct PointerArray PointerArray;
ORVALO_API PointerArray *PointerArray_create(uint32_t null_slots);
ORVALO_API uint32_t PointerArray_count(const PointerArray *arr);
ORVALO_API void *PointerArray_get(const PointerArray *arr, uint32_t index);
ORVALO_API void PointerArray_set(PointerArray *arr, uint32_t index, void *item);
ORVALO_API void PointerArray_append(PointerArray *arr, void *item);
/* Removes a slot (the item is not destroyed); later items move down. */
ORVALO_API void PointerArray_delete(PointerArray *arr, uint32_t index);
/* The index of the only item equal to item under cmp; a second equal item is
 * a fatal error. Returns FALSO when there is none. */
ORVALO_API orvalo_bool PointerArray_find(const PointerArray *arr, const void *item,
                                         orvalo_item_comparator cmp, uint32_t *index);
ORVALO_API orvalo_bool PointerArray_exists(const PointerArray *arr, const void *item,
                                           orvalo_item_comparator cmp, uint32_t *index_opt);
/* Destroys the array only. */
ORVALO_API void PointerArray_destroy(PointerArray **arr);
/* Destroys the array and every non-null item with destroy. */
ORVALO_API void PointerArray_destroy_all(PointerArray **arr, orvalo_item_destructor destroy);

/* SortedPointerArray: items kept in comparator order, with O(log n) insert,
 * delete, search and access by position. */
typedef struct SortedPointerArray SortedPointerArray;
ORVALO_API SortedPointerArray *SortedPointerArray_create(orvalo_item_comparator cmp,
                                                         orvalo_item_duplicator dup_opt,
                                                         orvalo_item_destructor destroy_opt);
ORVALO_API void SortedPointerArray_destroy(SortedPointerArray **arr); /* destroys items */
ORVALO_API void SortedPointerArray_empty(SortedPointerArray *arr);    /* destroys items */
ORVALO_API uint32_t SortedPointerArray_count(const SortedPointerArray *arr);
ORVALO_API void *SortedPointerArray_get(const SortedPointerArray *arr, uint32_t pos);
/* Takes ownership of item and returns its position. */
ORVALO_API uint32_t SortedPointerArray_insert(SortedPointerArray *arr, void *item);
/* Deletes and destroys the item at pos. */
ORVALO_API void SortedPointerArray_delete(SortedPointerArray *arr, uint32_t pos);
/* Whether an item compares equal to key under key_cmp; pos receives its
 * position, or the insertion position when there is none. */
ORVALO_API orvalo_bool SortedPointerArray_exists(const SortedPointerArray *arr, const void *key,
                                                 orvalo_key_comparator key_cmp, uint32_t *pos);
ORVALO_API uint32_t SortedPointerArray_insertion_position(const SortedPointerArray *arr,
                                                          const void *item);

/* SortedStringArray: sorted (byte order), without duplicates. */
typedef struct SortedStringArray SortedStringArray;
ORVALO_API SortedStringArray *SortedStringArray_create(void);
ORVALO_API void SortedStringArray_destroy(SortedStringArray **arr);
ORVALO_API uint32_t SortedStringArray_count(const SortedStringArray *arr);
ORVALO_API const char *SortedStringArray_get(const SortedStringArray *arr, uint32_t pos);
/* Inserts a copy; FALSO when the string was already there. */
ORVALO_API orvalo_bool SortedStringArray_insert(SortedStringArray *arr, const char *str);
ORVALO_API orvalo_bool SortedStringArray_exists(const SortedStringArray *arr, const char *str,
                                                uint32_t *pos_opt);
ORVALO_API StringArray *SortedStringArray_to_string_array(const SortedStringArray *arr);

/* ---- Byte buffers ------------------------------------------------------ */

/* The data block of the interface. tamanyo is the capacity of datos, ocupado
 * the number of bytes in use; posicion is the current position of the stream
 * primitives below. A block written to a database has 0 < ocupado <= tamanyo.
 * Callers may fill datos and set ocupado directly. */
typedef struct DataBuffer {
    uint32_t tamanyo;
    uint32_t ocupado;
    unsigned char *datos;
    uint32_t posicion;
} DataBuffer;

ORVALO_API DataBuffer *DataBuffer_create(uint32_t size); /* zero-filled, ocupado 0 */
ORVALO_API DataBuffer *DataBuffer_create_from(const void *bytes, uint32_t length);
ORVALO_API void DataBuffer_destroy(DataBuffer **buf);
ORVALO_API void DataBuffer_destroy_item(void *buf); /* for PointerArray_destroy_all */
ORVALO_API DataBuffer *DataBuffer_copy(const DataBuffer *buf);
/* Grows or shrinks the capacity keeping the contents (ocupado and posicion
 * are cut to the new capacity). */
ORVALO_API void DataBuffer_relocate(DataBuffer *buf, uint32_t new_size);

/* Stream primitives: a DataBuffer as a small file with a current position.
 * Writing past the capacity grows the buffer; after a write, ocupado is the
 * position where the write ended (as in a file opened for writing). Reading
 * past ocupado is a fatal internal error. Integers are little-endian. */
ORVALO_API void DataBuffer_seek(DataBuffer *buf, uint32_t pos);
ORVALO_API void DataBuffer_write_bytes(DataBuffer *buf, const void *bytes, uint32_t length);
ORVALO_API void DataBuffer_write_u8(DataBuffer *buf, uint8_t value);
ORVALO_API void DataBuffer_write_u32(DataBuffer *buf, uint32_t value);
ORVALO_API void DataBuffer_read_bytes(DataBuffer *buf, void *bytes, uint32_t length);
ORVALO_API uint8_t DataBuffer_read_u8(DataBuffer *buf);
ORVALO_API uint32_t DataBuffer_read_u32(DataBuffer *buf);

/* ---- Memory files and serialisation streams --------------------------- */

/* A file held in memory. */
typedef struct MemoryFile MemoryFile;
ORVALO_API MemoryFile *MemoryFile_create(void);
ORVALO_API MemoryFile *MemoryFile_create_from(const void *bytes, size_t length);
ORVALO_API void MemoryFile_destroy(MemoryFile **file);
ORVALO_API size_t MemoryFile_size(const MemoryFile *file);
ORVALO_API const unsigned char *MemoryFile_data(const MemoryFile *file);

/* A serialisation stream on a memory file. Values are little-endian with
 * fixed widths; strings and arrays carry a u32 length or count first. Every
 * read checks that the bytes it needs remain; a count or length read never
 * drives an allocation larger than the bytes that remain; a violation is a
 * fatal internal error. */
typedef struct SaveStream SaveStream;
/* Writing empties the memory file first; reading starts at its first byte. */
ORVALO_API SaveStream *SaveStream_open_memory(MemoryFile *file, orvalo_bool for_writing);
/* Flushes what was written and releases the stream. */
ORVALO_API void SaveStream_release(SaveStream **stream);

ORVALO_API void SaveStream_write_u8(SaveStream *s, uint8_t v);
ORVALO_API void SaveStream_write_u16(SaveStream *s, uint16_t v);
ORVALO_API void SaveStream_write_u32(SaveStream *s, uint32_t v);
ORVALO_API void SaveStream_write_i32(SaveStream *s, int32_t v);
ORVALO_API void SaveStream_write_u64(SaveStream *s, uint64_t v);
ORVALO_API void SaveStream_write_i64(SaveStream *s, int64_t v);
ORVALO_API void SaveStream_write_bool(SaveStream *s, orvalo_bool v);
ORVALO_API void SaveStream_write_bytes(SaveStream *s, const void *bytes, uint32_t length);
ORVALO_API void SaveStream_write_string(SaveStream *s, const char *str);
ORVALO_API void SaveStream_write_wstring(SaveStream *s, const wchar_t *str);
ORVALO_API void SaveStream_write_string_array(SaveStream *s, const StringArray *arr);
ORVALO_API void SaveStream_write_data_buffer(SaveStream *s, const DataBuffer *buf);
ORVALO_API void SaveStream_write_memory_file(SaveStream *s, const MemoryFile *file);

ORVALO_API uint8_t SaveStream_read_u8(SaveStream *s);
ORVALO_API uint16_t SaveStream_read_u16(SaveStream *s);
ORVALO_API uint32_t SaveStream_read_u32(SaveStream *s);
ORVALO_API int32_t SaveStream_read_i32(SaveStream *s);
ORVALO_API uint64_t SaveStream_read_u64(SaveStream *s);
ORVALO_API int64_t SaveStream_read_i64(SaveStream *s);
ORVALO_API orvalo_bool SaveStream_read_bool(SaveStream *s);
/* Reads exactly length bytes into bytes. */
ORVALO_API void SaveStream_read_bytes(SaveStream *s, void *bytes, uint32_t length);
ORVALO_API char *SaveStream_read_string(SaveStream *s);
ORVALO_API wchar_t *SaveStream_read_wstring(SaveStream *s);
/* A narrow string read and converted to wide text. */
ORVALO_API wchar_t *SaveStream_read_string_as_wide(SaveStream *s);
ORVALO_API StringArray *SaveStream_read_string_array(SaveStream *s);
ORVALO_API DataBuffer *SaveStream_read_data_buffer(SaveStream *s);
ORVALO_API MemoryFile *SaveStream_read_memory_file(SaveStream *s);
/* Bytes left to read (0 for a writing stream). */
ORVALO_API uint64_t SaveStream_remaining(const SaveStream *s);

/* ---- Callbacks --------------------------------------------------------- */

/* A function and a datum; invoking it passes one pointer argument. */
typedef void (*orvalo_callback_fn)(void *argument, void *datum);
typedef struct Callback Callback;
ORVALO_API Callback *Callback_create(orvalo_callback_fn fn, void *datum);
ORVALO_API void Callback_invoke(const Callback *cb, void *argument);
ORVALO_API void Callback_destroy(Callback **cb);

/* ---- Progress windows -------------------------------------------------- */

/* What a host implements to show progress. Every member may be NULL. */
typedef struct ProgressWindowOps {
    void *context;
    /* special: 0 for a small window, 1 for a waiting window. */
    void (*open)(void *context, const char *title, int special);
    void (*close)(void *context);
    void (*show_bar)(void *context, orvalo_bool visible);
    void (*set_limit)(void *context, uint64_t limit);
    void (*set_value)(void *context, uint64_t value);
    /* A line of text; permanent lines stay, temporary ones are replaced.
     * position orders the permanent lines (smaller is higher). */
    void (*text)(void *context, const char *text, int position, orvalo_bool permanent);
    /* Asked between the attempts of a wait: CIERTO ends the wait. */
    orvalo_bool (*cancelled)(void *context);
} ProgressWindowOps;

typedef struct ProgressWindow ProgressWindow;
/* A bar on stderr when stderr is a terminal; silent otherwise. */
ORVALO_API ProgressWindow *ProgressWindow_create_console(void);
ORVALO_API ProgressWindow *ProgressWindow_create_silent(void);
/* A window whose calls go to the host; ops is copied. */
ORVALO_API ProgressWindow *ProgressWindow_create_host(const ProgressWindowOps *ops);
ORVALO_API void ProgressWindow_destroy(ProgressWindow **win);
ORVALO_API void ProgressWindow_open(ProgressWindow *win, const char *title, int special);
ORVALO_API void ProgressWindow_close(ProgressWindow *win);
ORVALO_API void ProgressWindow_show_bar(ProgressWindow *win, orvalo_bool visible);
ORVALO_API void ProgressWindow_set_limit(ProgressWindow *win, uint64_t limit);
ORVALO_API void ProgressWindow_set_value(ProgressWindow *win, uint64_t value);
ORVALO_API void ProgressWindow_text(ProgressWindow *win, const char *text, int position,
                                    orvalo_bool permanent);

/* ---- Diagnostics ------------------------------------------------------- */

/* Called with the one-line text of a fatal internal error. It must not
 * return (end the process, or longjmp out of the library's frames only if
 * the process will not call the library again). */
typedef void (*orvalo_fatal_handler)(const char *text, void *datum);
/* NULL restores the default handler (stderr line, then abort()). */
ORVALO_API void Diagnostics_set_fatal_handler(orvalo_fatal_handler handler, void *datum);

/* Runs fn(argument). Returns CIERTO when it ran to its end; FALSO when a
 * fatal internal error ended it, with the error's text in *error_text_opt
 * (release with Str_destroy). Guards nest. */
typedef void (*orvalo_guarded_fn)(void *argument);
ORVALO_API orvalo_bool Diagnostics_guarded_call(orvalo_guarded_fn fn, void *argument,
                                                char **error_text_opt);

/* Texts the interactive user must see (warnings, errors shown as warnings).
 * kind: 0 user warning, 1 internal warning shown as an error. The default
 * writes one line to stderr. NULL restores the default. */
typedef void (*orvalo_warning_handler)(int kind, const char *text, void *datum);
ORVALO_API void Diagnostics_set_warning_handler(orvalo_warning_handler handler, void *datum);

/* The retry prompt: asked with a text when an operation could not be done;
 * CIERTO repeats it. The default asks on the terminal when stdin and stderr
 * are terminals (a bounded number of times) and otherwise answers "retry"
 * for a bounded number of attempts, then "give up". NULL restores it. */
typedef orvalo_bool (*orvalo_retry_prompt)(const char *text, uint32_t attempt, void *datum);
ORVALO_API void Diagnostics_set_retry_prompt(orvalo_retry_prompt prompt, void *datum);

/* ---- Messages ---------------------------------------------------------- */

/* The language slot of the messages (0 to 40). At start it is chosen from
 * LANGUAGE, LC_ALL, LC_MESSAGES or LANG; English when none names a known
 * language. */
ORVALO_API uint32_t MessageCatalog_language(void);
ORVALO_API void MessageCatalog_set_language(uint32_t slot);
/* The slot for a locale name such as "de_DE.UTF-8" or "pt_BR"; 8 (English)
 * when it is not known. */
ORVALO_API uint32_t MessageCatalog_slot_for_locale(const char *locale);
/* The text of a message id in the current language, without its id prefix;
 * NULL for an unknown id. The text is owned by the catalogue. */
ORVALO_API const char *MessageCatalog_text(uint32_t message_id);

#ifdef __cplusplus
}
#endif

#endif /* ORVALO_PLATFORM_H */
