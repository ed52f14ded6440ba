// Free-space management of the data file: where a new block goes, what happens
// to the range of a released block, and the free list that records the gaps.
//
// The free list is kept in list order, and that order is observable: it is
// written to the index file in that order, and the first-fit search walks it
// in that order. A new entry is appended, a merged entry keeps its place and
// removing an entry closes the gap.
//
// A database may hold a million free ranges after mass deletes, so nothing
// here walks the list. The entries live in a vector of slots in list order;
// a removed entry leaves a dead slot (compacted away once dead slots
// outnumber live ones). A tree over blocks of slots keeps the live count, the
// largest size and the largest end of each block, which turns a list position
// into a slot and back and finds the first entry that fits in O(log F). Two
// hash indexes map an end and an offset to the first slot that has it. Every
// answer is the one a walk of the list from its start would give.
//
// Sums of an offset and a size are computed in double precision, and
// tam_fdatos takes part in comparisons converted to a signed 64-bit number,
// as the data file's rules have always done; the neighbour tests compare such
// a sum converted back to a 64-bit integer. A sum at or beyond 2^63 cannot be
// converted and so equals no offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

struct orvalo_s;

namespace orv {

// One free range of the data file.
struct blqlibre {
    int64_t offset;
    uint32_t tamanyo;
};

// A map from a 64-bit key to the smallest slot that has it. Free ranges of a
// sound file never share an end or an offset; a damaged one may, and then the
// other slots wait in an ordered overflow set until the first one goes.
class SlotIndex {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    SlotIndex();
    void insert(int64_t key, uint32_t slot);
    // Removes the pair, which must be present.
    void erase(int64_t key, uint32_t slot);
    // The smallest slot with key, or kNone.
    uint32_t first(int64_t key) const;
    void clear();
    size_t size() const { return used_ + more_.size(); }

private:
    struct Cell {
        int64_t key;
        uint32_t slot;  // kNone for an empty cell
    };

    size_t home(int64_t key) const;
    size_t find_cell(int64_t key) const;  // the cell holding key, or cells_.size()
    void erase_cell(size_t i);
    void grow();

    // Open addressing with linear probing; the capacity is a power of two and
    // at most 3/4 of it is in use, so a probe is short and stays in cache.
    std::vector<Cell> cells_;
    size_t used_ = 0;
    std::set<std::pair<int64_t, uint32_t>> more_;  // later slots of shared keys
};

// One change of the free list as a save of an index file of version 5
// records it, by list position at the time it was made: replaying the
// changes in order on the list as it was gives the list as it is.
struct FreeListChange {
    enum Kind : uint8_t { kAppend = 0, kUpdate = 1, kRemove = 2, kClear = 3 };
    Kind kind;
    uint32_t pos;    // kUpdate, kRemove
    blqlibre entry;  // kAppend, kUpdate
};

class FreeList {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // ---- The changes since the index file was last read or written ----------
    // Recorded only while on (while a save could append them).
    void record_changes(bool on) {
        recording_ = on;
        changes_.clear();
    }
    bool recording_changes() const { return recording_; }
    const std::vector<FreeListChange>& changes() const { return changes_; }

    FreeList();
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    // ---- The list as others see it -------------------------------------
    uint32_t count() const { return live_; }
    // The entry at a list position ("pos < fichero->num_bloques_libres").
    blqlibre at(uint32_t pos) const;
    // Adds an entry at the end of the list.
    void append(blqlibre entry);
    // Removes the entry at a list position; later entries move down one place.
    void remove_at(uint32_t pos);
    void clear();
    // Calls f(const blqlibre&) for every entry in list order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.live) f(s.entry);
    }
    // The sum of the sizes of all entries.
    uint64_t total_size() const { return total_; }

    // ---- Slots: what the free-space operations work with ----------------
    // A slot names an entry until the next removal (which may compact).
    // Slots are in list order.

    // The first entry in list order whose tamanyo is at least size or whose
    // end (in double precision) is at or beyond limit; kNone when none is.
    uint32_t first_fit(uint32_t size, double limit) const;
    // The first entry whose end, converted back to an integer, equals end.
    uint32_t first_with_end(int64_t end) const;
    // The first entry whose offset equals offset.
    uint32_t first_with_offset(int64_t offset) const;
    const blqlibre& slot(uint32_t s) const { return slots_[s].entry; }
    uint32_t position_of(uint32_t s) const;
    uint32_t slot_at(uint32_t pos) const;
    // Replaces the entry of a live slot; it keeps its place in the list.
    void update(uint32_t s, blqlibre entry);
    // Removes the entry of a live slot.
    void remove(uint32_t s);

private:
    struct Slot {
        blqlibre entry;
        bool live;
    };
    // A node of the tree over blocks of slots.
    struct Node {
        double max_end;     // largest end of a live slot below, -inf when none
        uint32_t max_size;  // largest tamanyo of a live slot below, 0 when none
        uint32_t live;      // live slots below
    };

    static Node combine(const Node& a, const Node& b);
    Node summarize_block(size_t block) const;
    void refresh_block(size_t block);
    void rebuild_tree(size_t leaves);
    void clear_all();
    void index_slot(uint32_t s);
    void unindex_slot(uint32_t s);
    void compact();

    std::vector<Slot> slots_;
    uint32_t live_ = 0;
    uint64_t total_ = 0;
    // tree_[1] is the root, node i has children 2i and 2i+1, and block b's
    // leaf is tree_[leaves_ + b].
    std::vector<Node> tree_;
    size_t leaves_ = 0;
    SlotIndex by_end_;
    SlotIndex by_offset_;
    bool recording_ = false;
    std::vector<FreeListChange> changes_;
};

// ---- Operations on a handle's free space -------------------------------

// The place of a new block.
struct Place {
    int64_t offset;
    uint32_t size;
};

// The first-fit choice for a block of size bytes: the list position of the
// first entry that is large enough or reaches tam_fdatos, or libres.count()
// when no entry qualifies.
uint32_t choose_free_block(uint64_t tam_fdatos, const FreeList& libres, uint32_t size);

// The place of a new block of size bytes, taken from the first entry that
// fits or else from the end of the file; sets hay_cambios and
// hay_cambios_en_idx. Nothing changes when a check fails. The extent check
// counts the new block, which its caller stores in the key entry afterwards.
Place allocate(orvalo_s& fichero, uint32_t size);

// Returns the range (*offset, *size) to the free list, merging it with the
// free ranges that touch it, and leaves INTSAFE_INT64_MAX and 0 behind.
// Neighbours whose merged size would not fit in 32 bits are not merged.
void release(orvalo_s& fichero, int64_t* offset, uint32_t* size);

// Removes the free entry at a list position.
void remove_free_entry(orvalo_s& fichero, uint32_t pos);

// Whether CHEQUEA_BLOQUES_MEMORIA asks for the extent checks.
bool extent_checks_enabled();
// The extent check (call it only when extent_checks_enabled()): tam_fdatos
// must equal the extent of the handle's key index, or pending_end when that
// is larger (a block placed but not yet stored in its entry). A failure is
// reported under expression_text, e.g. "fichero->tam_fdatos == tam_datos".
void check_extent(const orvalo_s& fichero, uint64_t tam_fdatos, const char* expression_text,
                  uint64_t pending_end = 0);

}  // namespace orv
