/*
 * Hands out ranges of the data file and takes them back. allocate asks the FreeList for the
 * earliest range that is long enough or reaches the end of the data, and otherwise grows
 * tam_fdatos; release joins a range with its free neighbours, found through hash indexes by start
 * and by end. Entries sit in slots, in list order, under a tree of block summaries that serves the
 * fit search and turns slots into positions (ranks among live slots) and back. Slots, indexes and
 * tree must change together. A slot number holds only until the next append or remove, which may
 * renumber.
 */
#include "src/storage/free_space.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/diagnostics.h"
#include "platform/numconv.h"
#include "platform/process.h"
#include "src/core/handle.h"

namespace orv {
namespace {

constexpr uint32_t kNone = FreeList::kNone;
// Slots per leaf of the tree: a leaf is scanned in full, 32 slots of 16 bytes
// span eight cache lines and keep the tree small.
constexpr size_t kBlock = 32;
// 2^63, the first value a signed 64-bit number cannot hold.
constexpr double kTwo63 = 9223372036854775808.0;
// The neutral value of max: a block without live slots reaches no limit.
constexpr double kNoEnd = -std::numeric_limits<double>::infinity();

// The end of a range as the free-space rules compute it.
double end_of(int64_t offset, uint32_t size) {
    // Converting before adding avoids integer overflow near 2^63; beyond 2^53 the sum may be
    // rounded.
    return static_cast<double>(offset) + static_cast<double>(size);
}
double end_of(const blqlibre& b) { return end_of(b.offset, b.tamanyo); }

// tam_fdatos as the comparisons see it: a signed 64-bit number.
double limit_of(uint64_t tam_fdatos) {
    return static_cast<double>(plat::narrow<int64_t>(tam_fdatos));
}

// An end converted back to an integer for the neighbour tests; false when it
// is 2^63 or more (no offset can equal it). Ends are never below -2^63.
bool end_as_integer(double end, int64_t* out) {
    // The test comes first because converting 2^63 or more to int64_t is undefined.
    if (!(end < kTwo63)) return false;
    *out = static_cast<int64_t>(end);
    return true;
}

// Subtracts because a + b could wrap: for b = 0x10 the largest a that fits is 0xFFFFFFEF.
bool sum_fits_32(uint32_t a, uint32_t b) { return a <= 0xFFFFFFFFu - b; }

// Lets the high bits influence the low ones, which are all that home keeps; offsets sharing a
// power-of-two factor would otherwise crowd together.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

FreeList& list_of(orvalo_s& fichero) {
    ORV_CHECK_NN(fichero.libres);
    return *fichero.libres;
}

}  // namespace

// ---- SlotIndex -----------------------------------------------------------

SlotIndex::SlotIndex() = default;

// The mask works as a modulo because the cell count is a power of two: 16, then doubled. The table
// must already have cells.
size_t SlotIndex::home(int64_t key) const {
    return static_cast<size_t>(mix(static_cast<uint64_t>(key))) & (cells_.size() - 1);
}

// Probes linearly from home; cells_.size() means absent. The loop ends because insert keeps at
// least half of the cells empty, and used_ == 0 also covers a table without cells.
size_t SlotIndex::find_cell(int64_t key) const {
    if (used_ == 0) return cells_.size();
    const size_t mask = cells_.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
        if (cells_[i].slot == kNone) return cells_.size();
        if (cells_[i].key == key) return i;
    }
}

// Every used cell is placed anew, since its home depends on the table size. Keys in cells are
// distinct, so none are compared; more_ does not refer to cells and stays as it is.
void SlotIndex::grow() {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(old.empty() ? 16 : old.size() * 2, Cell{0, kNone});
    const size_t mask = cells_.size() - 1;
    for (const Cell& c : old) {
        if (c.slot == kNone) continue;
        size_t i = home(c.key);
        while (cells_[i].slot != kNone) i = (i + 1) & mask;
        cells_[i] = c;
    }
}

void SlotIndex::insert(int64_t key, uint32_t slot) {
    ORV_CHECK(slot != kNone);
    // At most half of the cells are used: with 16 cells the ninth key gives 18 > 16 and the table
    // grows first.
    if ((used_ + 1) * 2 > cells_.size()) grow();
    const size_t mask = cells_.size() - 1;
    size_t i = home(key);
    for (; cells_[i].slot != kNone; i = (i + 1) & mask) {
        if (cells_[i].key != key) continue;
        // A shared key: the cell keeps the smallest slot.
        if (slot < cells_[i].slot) std::swap(slot, cells_[i].slot);
        // slot is now the larger of the two: with 7 in the cell, inserting 3 leaves 3 there and
        // files 7 here.
        more_.emplace(key, slot);
        return;
    }
    cells_[i] = Cell{key, slot};
    ++used_;
}

void SlotIndex::erase_cell(size_t i) {
    // Backward-shift deletion keeps every probe sequence unbroken without
    // leaving markers behind.
    const size_t mask = cells_.size() - 1;
    cells_[i].slot = kNone;
    --used_;
    for (size_t j = (i + 1) & mask; cells_[j].slot != kNone; j = (j + 1) & mask) {
        // With 16 cells, a hole at 14 and j = 1, a key whose home is 15 or 0 stays, while one with
        // home 14 must move, or its probe would stop at the hole.
        const size_t k = home(cells_[j].key);
        // The cell at j may move to the hole at i unless its home lies
        // cyclically in (i, j].
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        cells_[i] = cells_[j];
        cells_[j].slot = kNone;
        // The move opens a new hole, which a later cell of the run may have to fill.
        i = j;
    }
}

void SlotIndex::erase(int64_t key, uint32_t slot) {
    const size_t i = find_cell(key);
    ORV_CHECK(i < cells_.size());
    if (cells_[i].slot != slot) {
        ORV_CHECK(more_.erase({key, slot}) == 1);
        return;
    }
    // Pairs sort by key, then slot, so this is the smallest slot left for the key. It moves into
    // the cell, which is freed only when no other slot shares the key.
    auto next = more_.lower_bound({key, 0});
    if (next != more_.end() && next->first == key) {
        cells_[i].slot = next->second;
        more_.erase(next);
    } else {
        erase_cell(i);
    }
}

uint32_t SlotIndex::first(int64_t key) const {
    const size_t i = find_cell(key);
    return i < cells_.size() ? cells_[i].slot : kNone;
}

void SlotIndex::clear() {
    std::vector<Cell>().swap(cells_);
    used_ = 0;
    more_.clear();
}

// ---- FreeList ------------------------------------------------------------

FreeList::FreeList() { rebuild_tree(1); }

FreeList::Node FreeList::combine(const Node& a, const Node& b) {
    return Node{std::max(a.max_end, b.max_end), std::max(a.max_size, b.max_size), a.live + b.live};
}

FreeList::Node FreeList::summarize_block(size_t block) const {
    Node n{kNoEnd, 0, 0};
    const size_t begin = block * kBlock;
    const size_t end = std::min(slots_.size(), begin + kBlock);
    for (size_t i = begin; i < end; ++i) {
        const Slot& s = slots_[i];
        if (!s.live) continue;
        n.max_end = std::max(n.max_end, end_of(s.entry));
        n.max_size = std::max(n.max_size, s.entry.tamanyo);
        ++n.live;
    }
    return n;
}

// Node i has children 2i and 2i + 1: with 4 leaves, block 2 is node 6, and nodes 3 and 1 are
// recomputed after it.
void FreeList::refresh_block(size_t block) {
    size_t i = leaves_ + block;
    tree_[i] = summarize_block(block);
    for (i >>= 1; i >= 1; i >>= 1) tree_[i] = combine(tree_[2 * i], tree_[2 * i + 1]);
}

// leaves must be a power of two and cover the blocks in use; the descents in first_fit and slot_at
// rely on it.
void FreeList::rebuild_tree(size_t leaves) {
    leaves_ = leaves;
    tree_.assign(2 * leaves_, Node{kNoEnd, 0, 0});
    const size_t blocks = (slots_.size() + kBlock - 1) / kBlock;
    for (size_t b = 0; b < blocks; ++b) tree_[leaves_ + b] = summarize_block(b);
    for (size_t i = leaves_ - 1; i >= 1; --i) tree_[i] = combine(tree_[2 * i], tree_[2 * i + 1]);
}

// An end of 2^63 or more gets no by_end_ entry. unindex_slot and update repeat this test, so they
// erase only what was inserted.
void FreeList::index_slot(uint32_t s) {
    const blqlibre& b = slots_[s].entry;
    by_offset_.insert(b.offset, s);
    int64_t end = 0;
    if (end_as_integer(end_of(b), &end)) by_end_.insert(end, s);
}

// Must run while the slot still holds the range it was indexed with.
void FreeList::unindex_slot(uint32_t s) {
    const blqlibre& b = slots_[s].entry;
    by_offset_.erase(b.offset, s);
    int64_t end = 0;
    if (end_as_integer(end_of(b), &end)) by_end_.erase(end, s);
}

// Drops dead slots and renumbers the live ones in the same order. Positions stay valid, so no
// change is recorded, but slot numbers taken earlier do not.
void FreeList::compact() {
    std::vector<Slot> kept;
    kept.reserve(live_);
    for (const Slot& s : slots_)
        if (s.live) kept.push_back(s);
    slots_ = std::move(kept);
    by_end_.clear();
    by_offset_.clear();
    for (uint32_t s = 0; s < slots_.size(); ++s) index_slot(s);
    const size_t blocks = (slots_.size() + kBlock - 1) / kBlock;
    // 100 kept slots fill 4 blocks and get 4 leaves; 130 fill 5 and get 8.
    size_t leaves = 1;
    while (leaves < blocks) leaves *= 2;
    rebuild_tree(leaves);
}

blqlibre FreeList::at(uint32_t pos) const {
    ORV_CHECK_AS(pos < live_, "pos < fichero->num_bloques_libres");
    return slots_[slot_at(pos)].entry;
}

void FreeList::append(blqlibre entry) {
    ORV_CHECK(live_ < kNone - 1);
    if (recording_) changes_.push_back({FreeListChange::kAppend, 0, entry});
    // Slot numbers must stay below kNone. If dead slots have used them up, compacting makes room,
    // as the check on live_ ensures.
    if (slots_.size() >= kNone - 1) compact();
    slots_.push_back(Slot{entry, true});
    ++live_;
    total_ += entry.tamanyo;
    const uint32_t s = static_cast<uint32_t>(slots_.size() - 1);
    index_slot(s);
    const size_t block = s / kBlock;
    // One append opens at most one block, so doubling is enough: slot 32 starts block 1 and a
    // one-leaf tree gets two leaves.
    if (block >= leaves_)
        rebuild_tree(leaves_ * 2);
    else
        refresh_block(block);
}

void FreeList::remove_at(uint32_t pos) {
    ORV_CHECK_AS(pos < live_, "pos < fichero->num_bloques_libres");
    remove(slot_at(pos));
}

void FreeList::clear() {
    if (recording_) {
        // Changes recorded before a clear no longer matter, so it replaces them.
        changes_.clear();
        changes_.push_back({FreeListChange::kClear, 0, {0, 0}});
    }
    clear_all();
}

// Records nothing: remove also ends here for the last entry, after recording its own change.
void FreeList::clear_all() {
    std::vector<Slot>().swap(slots_);
    live_ = 0;
    total_ = 0;
    by_end_.clear();
    by_offset_.clear();
    rebuild_tree(1);
}

// Returns the lowest slot whose entry holds size bytes or ends at limit or beyond, else kNone. An
// entry taken for its end may be too short; allocate then raises tam_fdatos.
uint32_t FreeList::first_fit(uint32_t size, double limit) const {
    if (live_ == 0) return kNone;
    // Every entry is at least 0 bytes long.
    if (size == 0) return slot_at(0);
    // Either maximum alone is enough, so a node qualifies exactly when a live slot below it does,
    // and trying the left child first finds the lowest. This needs size > 0, because an empty node
    // has max_size 0.
    auto qualifies = [&](const Node& n) { return n.max_size >= size || n.max_end >= limit; };
    if (!qualifies(tree_[1])) return kNone;
    size_t i = 1;
    while (i < leaves_) i = qualifies(tree_[2 * i]) ? 2 * i : 2 * i + 1;
    const size_t begin = (i - leaves_) * kBlock;
    const size_t end = std::min(slots_.size(), begin + kBlock);
    for (size_t k = begin; k < end; ++k) {
        const Slot& s = slots_[k];
        if (s.live && (s.entry.tamanyo >= size || end_of(s.entry) >= limit))
            return static_cast<uint32_t>(k);
    }
    ORV_FAIL("free-list tree disagrees with its slots");
}

uint32_t FreeList::first_with_end(int64_t end) const { return by_end_.first(end); }

uint32_t FreeList::first_with_offset(int64_t offset) const { return by_offset_.first(offset); }

// Counts the live slots before s in its block, then adds each left sibling on the way up. With 4
// leaves, slot 70 is in block 2: live slots among 64 to 69, nothing at node 6, then node 2 (blocks
// 0 and 1) at node 3.
uint32_t FreeList::position_of(uint32_t s) const {
    ORV_CHECK(s < slots_.size() && slots_[s].live);
    const size_t block = s / kBlock;
    uint32_t rank = 0;
    for (size_t k = block * kBlock; k < s; ++k) rank += slots_[k].live ? 1 : 0;
    for (size_t i = leaves_ + block; i > 1; i >>= 1)
        if (i & 1) rank += tree_[i - 1].live;
    return rank;
}

// The inverse of position_of: if the left half has 30 live slots, position 40 becomes position 10
// of the right half.
uint32_t FreeList::slot_at(uint32_t pos) const {
    ORV_CHECK(pos < live_);
    size_t i = 1;
    uint32_t rest = pos;
    while (i < leaves_) {
        if (tree_[2 * i].live > rest) {
            i = 2 * i;
        } else {
            rest -= tree_[2 * i].live;
            i = 2 * i + 1;
        }
    }
    for (size_t k = (i - leaves_) * kBlock; k < slots_.size(); ++k) {
        if (!slots_[k].live) continue;
        if (rest == 0) return static_cast<uint32_t>(k);
        --rest;
    }
    ORV_FAIL("free-list tree disagrees with its slots");
}

void FreeList::update(uint32_t s, blqlibre entry) {
    ORV_CHECK(s < slots_.size() && slots_[s].live);
    if (recording_) changes_.push_back({FreeListChange::kUpdate, position_of(s), entry});
    blqlibre& old = slots_[s].entry;
    // A merge changes only one side of a range: re-index only what moved.
    if (entry.offset != old.offset) {
        by_offset_.erase(old.offset, s);
        by_offset_.insert(entry.offset, s);
    }
    // Ends that are not indexed leave these at 0, so two of them compare equal and by_end_ is left
    // alone.
    int64_t old_end = 0, new_end = 0;
    const bool had_end = end_as_integer(end_of(old), &old_end);
    const bool has_end = end_as_integer(end_of(entry), &new_end);
    if (had_end != has_end || old_end != new_end) {
        if (had_end) by_end_.erase(old_end, s);
        if (has_end) by_end_.insert(new_end, s);
    }
    total_ -= old.tamanyo;
    total_ += entry.tamanyo;
    old = entry;
    refresh_block(s / kBlock);
}

void FreeList::remove(uint32_t s) {
    ORV_CHECK(s < slots_.size() && slots_[s].live);
    // position_of needs a live slot, so the change is recorded before the slot dies.
    if (recording_) changes_.push_back({FreeListChange::kRemove, position_of(s), {0, 0}});
    unindex_slot(s);
    total_ -= slots_[s].entry.tamanyo;
    slots_[s].live = false;
    --live_;
    if (live_ == 0) {
        clear_all();
        return;
    }
    refresh_block(s / kBlock);
    // Dead slots cost a scan only inside their block, but they cost memory;
    // compacting once they outnumber the live ones keeps the cost of a
    // removal constant on average.
    const size_t dead = slots_.size() - live_;
    // With 129 slots, 64 live and 65 dead ones trigger this; up to 128 slots are left alone.
    if (dead > live_ && slots_.size() > 4 * kBlock) compact();
}

// ---- Operations on a handle ----------------------------------------------

uint32_t choose_free_block(uint64_t tam_fdatos, const FreeList& libres, uint32_t size) {
    // The result is a position, and the list's count means no fit, which is 0 for an empty list.
    if (libres.count() == 0) return 0;
    const uint32_t s = libres.first_fit(size, limit_of(tam_fdatos));
    return s == kNone ? libres.count() : libres.position_of(s);
}

// Takes the start of the chosen entry or, without one, the end of the data. From a free {1000,
// 50}, a request of 20 leaves {1020, 30}; a request of 80, possible when the entry reaches the
// end, removes it and raises tam_fdatos to 1080.
Place allocate(orvalo_s& fichero, uint32_t size) {
    FreeList& libres = list_of(fichero);
    const uint32_t chosen =
        libres.count() == 0 ? kNone : libres.first_fit(size, limit_of(fichero.tam_fdatos));

    // Work out the whole change first, so that a failed check changes nothing.
    Place place{0, size};
    uint64_t tam = fichero.tam_fdatos;
    bool keep_rest = false;
    blqlibre rest{0, 0};
    if (chosen == kNone) {
        place.offset = plat::narrow<int64_t>(tam);
        tam += size;
    } else {
        const blqlibre& entry = libres.slot(chosen);
        place.offset = entry.offset;
        const double end = end_of(entry.offset, size);
        if (size < entry.tamanyo) {
            // The rest of the entry starts after the new block, below 2^63.
            int64_t start = 0;
            const bool fits =
                end < kTwo63 && !__builtin_add_overflow(entry.offset, int64_t{size}, &start);
            ORV_CHECK_AS(fits, "blqlibre->offset + (double) *tamanyo < INTSAFE_INT64_MAX");
            rest = {start, entry.tamanyo - size};
            keep_rest = true;
        }
        // release lowers tam_fdatos but keeps the range listed, so an entry can lie beyond the
        // end, and even a block that fits inside it may raise tam_fdatos.
        if (end > limit_of(tam)) tam = static_cast<uint64_t>(plat::narrow<int64_t>(end));
    }
    // The new block belongs to no key yet, so its end is passed separately.
    if (extent_checks_enabled()) {
        const uint64_t end =
            place.offset < 0 ? 0 : static_cast<uint64_t>(place.offset) + place.size;
        check_extent(fichero, tam, "fichero->tam_fdatos == tamanyo_bloque", end);
    }

    if (chosen != kNone) {
        if (keep_rest)
            libres.update(chosen, rest);
        else
            libres.remove(chosen);
    }
    fichero.tam_fdatos = tam;
    fichero.hay_cambios = true;
    fichero.hay_cambios_en_idx = true;
    fichero.desde_grabacion.allocated(static_cast<uint64_t>(place.offset), place.size);
    return place;
}

void release(orvalo_s& fichero, int64_t* offset, uint32_t* size) {
    ORV_CHECK_NN(offset);
    ORV_CHECK_NN(size);
    FreeList& libres = list_of(fichero);
    const int64_t o = *offset;
    const uint32_t s = *size;
    // A block lies in the data file: a released range never starts before it
    // or at the offset that means "no block".
    ORV_CHECK_MSG(o >= 0 && o != INTSAFE_INT64_MAX, "offset " + std::to_string(o));

    // Work out the whole change first, so that a failed check changes nothing.
    uint64_t tam = fichero.tam_fdatos;
    const double end = end_of(o, s);
    if (end >= limit_of(tam)) tam = static_cast<uint64_t>(o);

    uint32_t prev = libres.first_with_end(o);
    // A join whose size would not fit in 32 bits is skipped and the ranges stay separate.
    if (prev != kNone && !sum_fits_32(libres.slot(prev).tamanyo, s)) prev = kNone;
    if (prev != kNone) {
        blqlibre merged = libres.slot(prev);
        merged.tamanyo += s;
        // With tam_fdatos 1000 and a free {700, 200}, releasing {900, 100} first lowers it to 900;
        // the merged range {700, 300} then lowers it to 700.
        if (tam == static_cast<uint64_t>(o)) tam = plat::narrow<uint64_t>(merged.offset);
        // The entry that starts where the grown neighbour now ends joins it.
        uint32_t next = kNone;
        int64_t merged_end = 0;
        if (end_as_integer(end_of(merged), &merged_end))
            next = libres.first_with_offset(merged_end);
        const uint32_t next_size =
            next == kNone ? 0 : (next == prev ? merged.tamanyo : libres.slot(next).tamanyo);
        if (next != kNone && !sum_fits_32(merged.tamanyo, next_size)) next = kNone;
        if (next != kNone) merged.tamanyo += next_size;
        // The update must precede the removal, which may compact the list and make prev a stale
        // slot number.
        libres.update(prev, merged);
        if (next != kNone) libres.remove(next);
    } else {
        uint32_t next = kNone;
        int64_t end_int = 0;
        if (end_as_integer(end, &end_int)) next = libres.first_with_offset(end_int);
        if (next != kNone && !sum_fits_32(libres.slot(next).tamanyo, s)) next = kNone;
        // The following entry grows backwards in its list position: releasing {100, 50} before
        // {150, 30} gives {100, 80}.
        if (next != kNone)
            libres.update(next, blqlibre{o, libres.slot(next).tamanyo + s});
        else
            libres.append(blqlibre{o, s});
    }
    fichero.tam_fdatos = tam;
    fichero.desde_grabacion.released(static_cast<uint64_t>(o), s);
    *offset = INTSAFE_INT64_MAX;
    *size = 0;
    // Checked last, when tam_fdatos and the caller's pair already describe the released state.
    if (extent_checks_enabled())
        check_extent(fichero, fichero.tam_fdatos, "fichero->tam_fdatos == tam_datos");
}

// Drops the entry but leaves tam_fdatos alone, so the list no longer offers that range.
void remove_free_entry(orvalo_s& fichero, uint32_t pos) {
    FreeList& libres = list_of(fichero);
    ORV_CHECK_AS(pos < libres.count(), "pos < fichero->num_bloques_libres");
    libres.remove_at(pos);
}

bool extent_checks_enabled() { return plat::env_flag("CHEQUEA_BLOQUES_MEMORIA"); }

// pending_end is the end of a block that claves does not hold yet; the larger of the two ends must
// equal tam_fdatos.
void check_extent(const orvalo_s& fichero, uint64_t tam_fdatos, const char* expression_text,
                  uint64_t pending_end) {
    const uint64_t extent = std::max(fichero.claves.extent(), pending_end);
    ORV_CHECK_AS_MSG(
        tam_fdatos == extent, expression_text,
        "tam_fdatos " + std::to_string(tam_fdatos) + ", extent " + std::to_string(extent));
}

}  // namespace orv
