// The index file <base>.idx: the whole key index, the logical length of the
// data file and the free list, read completely at a load and rewritten
// completely, from byte 0, at a save that changed it.
//
// Versions 0 to 4 are read; version 4 is the only one written. Every value is
// little-endian with a fixed width; strings are a u32 length and the bytes.
//
// Version 4:
//   u16 0xFFFF, u16 version (4), u16 tamClave (carried through unchanged),
//   tam_fdatos (u32, or u64 with 64-bit offsets),
//   u32 key count, then per key in key order:
//     string clave, offset_datos, u32 tamanyo_datos, u32 tamanyo_relaciones,
//     offset_relaciones (only when tamanyo_relaciones is not 0),
//   u32 free-block count, then per block: offset, u32 tamanyo,
//   u32 0.
//   An offset is an i64 with 64-bit offsets, else an i32 in which 0x7FFFFFFF
//   stands for INTSAFE_INT64_MAX (no block) in the offsets of key entries.
//
// Versions 1 to 3: u16 0xFFFF, u16 version, u16 tamClave, tam_fdatos as in
// version 4, u32 key count, u32 free-block count, then per key tamClave bytes
// of text padded with blanks, i32 offset_datos, u32 tamanyo_datos, u32
// tamanyo_relaciones and, when that is not 0, i32 offset_relaciones; then per
// free block an i32 offset and a u32 size.
//
// Version 0: u16 tamClave (below 0xFFFF) in place of the three u16 fields,
// and keys without the two relation fields.
//
// Offsets use 64 bits when the data file is 0x7FFFFFFF bytes long or longer;
// the width is chosen from the data file's length at every load.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "src/core/handle.h"

namespace orv {

namespace plat {
class File;
}

// The version written, and the highest one read.
inline constexpr uint16_t i_VERSION_ACTUAL = 4;
// The first u16 of a file that has a version field (version 1 and later).
inline constexpr uint16_t kIndexVersionMark = 0xFFFF;
// The shortest index file that can be loaded: a version 0 file without keys.
inline constexpr uint64_t TAM_MIN_FICH_IDX = 14;

// Loads the index file fidx into the handle: version, tamClave, the offsets
// flag (from the length of the handle's data file), tam_fdatos, the key
// index and the free list; empties the pending blocks. A damaged file is a
// fatal internal error and leaves the handle as it was: nothing is installed
// until the whole file has been read and checked. With CHEQUEA_IDX set the
// blocks are checked for overlaps first (check_index).
void load_index(orvalo_s& fichero, plat::File& fidx);

// Brings a handle that loaded a version 5 file up to the file as it is now
// by reading only the records appended since (a reader after another
// process's save). false, with nothing changed, when that cannot be done
// (another base was written, the handle has pending blocks, an older
// version): the caller loads the whole file. Damaged records are a fatal
// internal error, with nothing changed.
bool catch_up_index(orvalo_s& fichero);

// Reads and checks an index file without installing it anywhere, as if its
// data file were data_file_length bytes long (data_path names that file in
// reports): the overlap validation always runs. Returns the length the data
// file must have for every block the index names (and the stored data
// length) to lie inside it. A damaged file is the fatal internal error of
// the load. Used to check backups before they are trusted.
uint64_t data_length_needed(plat::File& fidx, int64_t data_file_length,
                            const std::string& data_path);

// What the next save does to the index file: nothing (no change of keys,
// places or checksums), append a record of the changes (version 5, while the
// records stay within a share of the base), or rewrite it whole.
enum class IndexWrite { kNone, kAppend, kRewrite };
IndexWrite plan_index_write(const orvalo_s& fichero);

// The records of a version 5 file are kept below 1/kRecordsPerBase of its
// base: a save that would pass it writes a new base.
inline constexpr uint64_t kRecordsPerBase = 2;

// Writes the handle's index in the version it writes (version_a_grabar):
// as a version 4 file from byte 0 of the index file, truncated to the length
// written; or, for version 5, a record of the changes appended, or a new
// base from byte 0 (plan_index_write). Commits the file and records its new
// date in fecha_idx (always a date other than the one it replaces).
// Requires hay_cambios_en_idx and hay_cambios. Every value is checked before
// the first byte is written, so a refused value leaves the file and the
// handle as they were. A failed write, truncation or commit is a fatal
// internal error naming the file and the system error.
// decide_after (an append only): the record is written pending, committed,
// then decided (v5::append_record).
void write_index(orvalo_s& fichero, bool decide_after = false);

// Gives the index file a date after the one the handle last loaded or wrote
// (fecha_idx), by the smallest step the file system keeps, and records it:
// a save that leaves the index file as it was still moves its date, so that
// readers in other processes, which see only the date, notice it.
void move_index_date(orvalo_s& fichero);

// The CHEQUEA_IDX validation: no two data blocks of key entries intersect, no
// data block intersects a free block, no two free blocks intersect (fatal
// internal errors "interseccionan_ocupados==FALSO",
// "interseccionan_ocupados_libres == FALSO", "interseccionan_libres ==
// FALSO"). Relation blocks are not checked. O(n log n).
void check_index(const orvalo_s& fichero);

// A range of the data file as the validation sees it.
struct BlockRange {
    uint64_t offset;
    uint64_t length;
};

// Which intersection the validation finds, in the order it looks for them.
enum class Overlap { kNone, kDataData, kDataFree, kFreeFree };

// The validation on bare ranges: data blocks in key order, free blocks in list
// order. Two ranges intersect unless the later one starts at or after the end
// of the earlier one; of two ranges that start at the same offset the first in
// list order counts as the earlier one (and, for a data block and a free
// block, the data block), so such a pair intersects exactly when that range is
// not empty. This is the verdict of comparing every pair in list order.
Overlap find_overlap(std::span<const BlockRange> data, std::span<const BlockRange> free);

enum class IndexRead { kLoaded, kTooShort };

// Reads the index at open, under a lock the caller holds that keeps saves
// out (the whole index file shared, or the locks of a change): refuses a
// file shorter than TAM_MIN_FICH_IDX (kTooShort when tell_not_loadable is
// set, otherwise the fatal internal error "tam_fichero >= TAM_MIN_FICH_IDX"),
// loads it and sets fecha_idx from the file.
IndexRead read_index_at_open(orvalo_s& fichero, bool tell_not_loadable);

}  // namespace orv
