// Index file version 5: a base (the whole key index, as version 4 holds it,
// with a checksum of every block) followed by records appended by later
// saves, each one save's changes. Internal to src/index; index_file.h is the
// interface.
//
// Little-endian, fixed widths; a key is a u32 length and its bytes.
//
// Base:
//   u16 0xFFFF, u16 5, u16 tamClave
//   u64 serial         changes whenever the base is written anew
//   u64 base length    bytes of the base, its checksum included
//   u64 tam_fdatos
//   u32 number of keys, then per key in key order an entry:
//     key, i64 offset_datos, u32 tamanyo_datos, u32 CRC-32C of the data block,
//     i64 offset_relaciones, u32 tamanyo_relaciones, u32 CRC-32C of the
//     relation block (offsets INTSAFE_INT64_MAX and sums 0 without a block)
//   u32 number of free blocks, then per block in list order: i64 offset,
//     u32 tamanyo
//   u32 0
//   u32 CRC-32C of every byte of the base before it
// Records, one per save, from the end of the base to the end of the file:
//   u32 "ORLR" (0x524C524F), u32 body length, then the body:
//     u64 the serial of the base it follows
//     u64 its number after the base (1, 2, ...)
//     u64 tam_fdatos after the save
//     u32 number of entries set, each an entry as above (new or changed),
//       in key order
//     u32 number of keys removed, each a key, in key order (a reader sorts
//       a run that is not)
//     u32 number of changes of the free list, each: u8 kind (0 append, 1
//       update, 2 remove, 3 clear), u32 list position, i64 offset, u32 size,
//       to be replayed in order on the list as the records before left it
//   u32 CRC-32C of the tag, the length and the body
// Every byte of the file belongs to the base or to a record, but for a last
// record whose tag is still "ORLP": a save that overwrote nothing (and so
// made no backup) writes its record so, commits it and then sets the tag to
// "ORLR"; a record left pending is no part of the file, and the next save
// cuts it away. Any other record cut short or whose checksum fails is
// damage (a save with a backup cut short is undone by it, which cuts the
// file back to its old length, before anything reads it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/handle.h"
#include "src/index/key_index.h"
#include "src/storage/free_space.h"

namespace orv {
namespace plat {
class File;
}

namespace v5 {

inline constexpr uint16_t kVersion = 5;

// The places and checksums of one key, as an entry of the file gives them.
struct EntryFields {
    int64_t offset_datos;
    uint32_t tamanyo_datos;
    uint32_t crc_datos;
    int64_t offset_relaciones;
    uint32_t tamanyo_relaciones;
    uint32_t crc_relaciones;
};

// What records say, folded in order: per key its last state (nullopt:
// removed), the free-list changes in order, the last tam_fdatos.
struct Effects {
    Effects() = default;
    // keys point into source: moved, never copied.
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;
    Effects(Effects&&) = default;
    Effects& operator=(Effects&&) = default;

    // The bytes of the records read.
    std::vector<unsigned char> source;
    // One pair per key, in key order; the keys lie in source.
    std::vector<std::pair<std::string_view, std::optional<EntryFields>>> keys;
    // Where each run of keys one record names (its sets, its removals)
    // begins in keys, as read; used while folding.
    std::vector<size_t> runs;
    // Whether the records set or removed key.
    bool touches(std::string_view key) const;
    std::vector<FreeListChange> free_changes;
    std::optional<uint64_t> tam_fdatos;
    uint64_t records = 0;  // how many were read
};

// A whole file as read: the key index (base and records merged), the free
// list, and what the handle keeps of the file.
struct Loaded {
    uint16_t tamClave = 0xFFFF;
    uint64_t tam_fdatos = 0;
    uint64_t serial = 0;
    uint64_t base_bytes = 0;
    uint64_t records = 0;
    uint64_t end = 0;
    KeyIndex::Loader keys;
    std::unique_ptr<FreeList> libres = std::make_unique<FreeList>();
};

// Reads and checks a whole file of version 5 (the caller read the version).
// A damaged file is a fatal internal error; nothing is installed anywhere.
void read_file(plat::File& fidx, Loaded& out);

// Reads and checks the records from byte from to the end of the file, which
// must follow the base of serial, the first one being number first_record.
// false when the file no longer holds that base (another base was written,
// the file is shorter): the caller reads the whole file again.
bool read_records_since(plat::File& fidx, uint64_t serial, uint64_t from, uint64_t first_record,
                        Effects& out, uint64_t* end);

// Applies folded records to a handle's key index and free list (a reader
// catching up): keys set are replaced or inserted, keys removed erased.
// Free-list changes that name a position outside the list are a fatal
// internal error raised before anything changes.
void apply(orvalo_s& fichero, const Effects& e);

// The entries of list, in list order, with changes replayed on them (checked
// as apply checks them); list itself is left as it is.
std::vector<blqlibre> replayed_list(const FreeList& list,
                                    const std::vector<FreeListChange>& changes,
                                    const std::string& name);

// The base of the handle's index, written from byte 0 of the file, which is
// cut to its length and committed; a block whose checksum the entry does not
// know yet is read and summed first (a database of an older version turning
// into this one). Records the new serial, lengths and end in the handle.
void write_base(orvalo_s& fichero);

// The record of the handle's changes since the file was last read or
// written (cambios_indice, the free list's changes), appended at the end of
// the file and committed. With decide_after, for a save that has no backup
// (it overwrote nothing), the record is written pending ("ORLP"),
// committed, and then marked decided ("ORLR") and committed again: the
// decision is the save's commit point.
void append_record(orvalo_s& fichero, bool decide_after = false);

// The bytes the record of the handle's changes would take.
uint64_t record_bytes(const orvalo_s& fichero);

}  // namespace v5
}  // namespace orv
