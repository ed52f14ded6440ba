// Blocks written since the last save, held in memory until the save writes
// them at the place chosen when they were written. One PendingBlocks holds the
// data blocks of a handle, another its relation blocks.
//
// A slot names its owning entry; the entry names its slot (posicion_bloque or
// posicion_relacion). The entry's position in the key index is derived from
// the entry when needed, so inserting or removing keys never has to touch the
// slots. Slots are never reused until the write-back empties them all: a
// released slot stays as a dead slot. The bytes live in an arena of large
// chunks, freed together at the write-back (or compacted when dead bytes
// dominate), so a million small pending blocks cost one allocation per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/index/entry.h"

namespace orv {

class PendingBlocks {
public:
    struct Slot {
        blqocup* entry = nullptr;  // null for a released slot
        unsigned char* bytes = nullptr;
        uint32_t size = 0;
    };

    // Number of slots, dead ones included (the pending-block count).
    uint32_t count() const { return static_cast<uint32_t>(slots_.size()); }
    // Whether the slots exist (they do while the count is above 0).
    bool exists() const { return !slots_.empty(); }
    const Slot& slot(uint32_t i) const { return slots_.at(i); }

    // A new slot holding a copy of bytes for entry; returns its index.
    uint32_t add(blqocup* entry, std::span<const unsigned char> bytes);
    // Replaces the bytes of a live slot by as many new ones.
    void replace(uint32_t i, std::span<const unsigned char> bytes);
    // Frees a slot's bytes and leaves it dead.
    void release(uint32_t i);
    // Bytes held by live slots.
    uint64_t live_bytes() const { return live_bytes_; }
    // Empties every slot and frees the arena.
    void clear();

private:
    unsigned char* allocate(uint32_t size);
    void compact();

    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<unsigned char[]>> chunks_;
    size_t chunk_used_ = 0;
    size_t chunk_size_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t arena_bytes_ = 0;
};

}  // namespace orv
