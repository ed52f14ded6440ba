// Data blocks: the bytes a caller stores under a key. A write never touches
// the data file: it takes a place for the block from the free-space manager at
// once and keeps the bytes in memory as a pending block; the save writes every
// pending block at its place (write_back.h). Reads take a pending block from
// memory and any other block from the data file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "orvalo_platform.h"

struct orvalo_s;

namespace orv {
struct blqocup;
class PendingBlocks;

// How a write treats a key it creates. The caller's operations refuse a key
// that is not valid (src/keys/key_rules.h); copies of a database (compaction,
// repair) carry over every key its index file holds.
enum class NewKey { kMustBeValid, kAsStored };

// Stores datos->ocupado bytes under key; records undo when asked and the
// handle records changes. An empty buffer leaves the key without a data block
// (its old block released), which reads as empty data. False, with nothing
// changed, for a refused identical write and when the key's current data
// could not be read for the undo record (its zone lock refused, after the
// warning "Cannot be locked for reading").
bool write_data(orvalo_s& fichero, std::string_view key, const DataBuffer& datos, bool record_undo,
                NewKey new_key = NewKey::kAsStored);

// A new buffer with the key's data (ocupado = tamanyo = the block's length;
// 0 for a key without a data block), or nullptr after the warning "Cannot be
// locked for reading" when the zone lock of its block was refused.
DataBuffer* try_read_data(orvalo_s& fichero, std::string_view key);
// The same for callers that cannot go on without the data: a refused zone
// lock is the fatal internal error "the data file could be locked for
// reading", never empty or stale data.
DataBuffer* read_data(orvalo_s& fichero, std::string_view key);

// Reads the block of an entry (pending or in the data file) into out, which
// has room for `size` bytes: the data block when relation is false, else the
// relation block. An entry without the block reads nothing. False, after the
// warning "Cannot be locked for reading" and with out unread, when the zone
// lock of the block was refused.
[[nodiscard]] bool read_block(orvalo_s& fichero, const blqocup& entry, uint32_t position,
                              bool relation, unsigned char* out);

// Raises the fatal error of a read whose zone lock was refused.
[[noreturn]] void fail_refused_read(const orvalo_s& fichero, std::string_view key);

// Drops the reader's view of the data file. Every release of the lock the
// view was made under calls it, before another lock can take its place.
void forget_data_view(orvalo_s& fichero);

// Deletes key and its data block (the key must have no relation block).
// False, with nothing changed, when the key's data could not be read for the
// undo record (its zone lock refused).
bool delete_key(orvalo_s& fichero, std::string_view key);

// Inserts a new empty entry for key at its place; returns it and its position.
std::pair<blqocup*, uint32_t> insert_empty_entry(orvalo_s& fichero, std::string_view key);
// Removes the entry at pos, which must have no blocks.
void remove_entry(orvalo_s& fichero, uint32_t pos);
// Releases a key's data block (its pending slot and its range).
void release_data_block(orvalo_s& fichero, blqocup& entry);
// Leaves the entry without a data block: releases the block it has, and a
// key without one (size 0, as old index files hold them, maybe with an
// offset) only forgets that offset: there is no range to return.
void drop_data_block(orvalo_s& fichero, blqocup& entry);
// Releases a key's relation block.
void release_relation_block(orvalo_s& fichero, blqocup& entry);

// Makes bytes the pending block of the entry: the data block, or the
// relation block when relation is true. The entry's place must be set.
void make_pending(orvalo_s& fichero, blqocup& entry, bool relation,
                  std::span<const unsigned char> bytes);

}  // namespace orv
