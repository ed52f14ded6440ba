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

// Stores datos->ocupado bytes under key; records undo when asked and the
// handle records changes. False only for a refused identical write.
bool write_data(orvalo_s& fichero, std::string_view key, const DataBuffer& datos, bool record_undo);

// A new buffer with the key's data (ocupado = tamanyo = the block's length).
DataBuffer* read_data(orvalo_s& fichero, std::string_view key);

// Reads the block of an entry (pending or in the data file) into out, which
// has room for `size` bytes: the data block when relation is false, else the
// relation block.
void read_block(orvalo_s& fichero, const blqocup& entry, uint32_t position, bool relation,
                unsigned char* out);

// Drops the reader's view of the data file. Every release of the lock the
// view was made under calls it, before another lock can take its place.
void forget_data_view(orvalo_s& fichero);

// Deletes key and its data block (the key must have no relation block).
bool delete_key(orvalo_s& fichero, std::string_view key);

// Inserts a new empty entry for key at its place; returns it and its position.
std::pair<blqocup*, uint32_t> insert_empty_entry(orvalo_s& fichero, std::string_view key);
// Removes the entry at pos, which must have no blocks.
void remove_entry(orvalo_s& fichero, uint32_t pos);
// Releases a key's data block (its pending slot and its range).
void release_data_block(orvalo_s& fichero, blqocup& entry);
// Releases a key's relation block.
void release_relation_block(orvalo_s& fichero, blqocup& entry);

// Makes bytes the pending block of the entry: the data block, or the
// relation block when relation is true. The entry's place must be set.
void make_pending(orvalo_s& fichero, blqocup& entry, bool relation,
                  std::span<const unsigned char> bytes);

}  // namespace orv
