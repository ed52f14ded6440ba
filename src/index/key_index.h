// The in-memory key index: every key entry of a database in key order, with
// O(log n) insert, erase, find, rank and select. Positions are part of the
// interface (callers ask for the key at a position, the position of a key, the
// positions of a prefix's keys), so turning a key into its position and back
// is as cheap as a lookup.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ordered_index.h"
#include "src/index/entry.h"

namespace orv {

// An item of the tree: the entry and the first eight bytes of its key as a
// big-endian number. Keys hold no NUL byte, so padding a short key with zeros
// keeps the order, and most comparisons of a lookup are settled by the
// numbers without touching the entries (a cache miss each).
struct KeyRef {
    uint64_t prefix;
    blqocup* entry;
};

inline uint64_t key_prefix(std::string_view key) {
    uint64_t p = 0;
    for (size_t i = 0; i < 8; ++i)
        p = (p << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return p;
}

class KeyIndex {
public:
    KeyIndex() = default;
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    uint32_t size() const { return static_cast<uint32_t>(tree_.size()); }
    bool empty() const { return tree_.empty(); }
    blqocup* at(uint32_t pos) const;

    // The position of the first entry whose key is not below key: the key's
    // position when it exists, else the place an entry for it would go.
    uint32_t lower_bound(std::string_view key) const;
    // Whether key exists; *pos receives its position or insertion place.
    bool find(std::string_view key, uint32_t* pos) const;
    // The entry of key (and its position), or nullptr.
    blqocup* get(std::string_view key, uint32_t* pos = nullptr) const;

    // Where a lookup of an absent key left off: insert_at() puts the entry
    // there without a second descent while the index has not changed since.
    struct Place {
        std::string_view key;
        uint32_t pos = 0;
        uint64_t changes = ~uint64_t{0};
    };
    // get(), and *place receives where an entry for key would go.
    blqocup* get(std::string_view key, uint32_t* pos, Place* place) const;
    // Inserts an entry for place.key (which must be absent) at place, or, when
    // the index changed since the lookup, at the place a new lookup finds.
    // Returns the position.
    uint32_t insert_at(const Place& place, EntryPtr e);
    // The position of the entry e (which must be in the index).
    uint32_t position_of(const blqocup& e) const;

    // Inserts an entry at its place (the key must be absent) and returns
    // the position.
    uint32_t insert(EntryPtr e);
    // Appends an entry whose key sorts after every key (loading an index).
    void push_back(EntryPtr e);
    // Replaces every entry by entries, which must be in strictly increasing
    // key order (a fatal error otherwise, with nothing changed). Built
    // bottom-up in O(n): loading a million keys does not pay a descent each.
    // The index takes the entries over (the vector is emptied).
    void assign_sorted(std::vector<EntryPtr>& entries);
    // Entries in strictly increasing key order, gathered apart from any index
    // (loading an index file) and installed in one step once all are there:
    // a load that fails leaves the index as it was, and the loader destroys
    // what it gathered. No vector of every entry is ever needed.
    class Loader {
    public:
        Loader() = default;
        ~Loader();
        Loader(const Loader&) = delete;
        Loader& operator=(const Loader&) = delete;
        // A new entry for key, made in the loader's batch.
        EntryPtr make(std::string_view key) { return batch_.make(key); }
        // Appends e, whose key must sort after the last one's.
        void push_back(EntryPtr e);
        // The last entry appended, or nullptr.
        const blqocup* last() const { return tree_.empty() ? nullptr : last_; }
        template <class F>
        void for_each(F&& f) const {
            tree_.for_each_from(0, [&](const KeyRef& r) {
                f(*r.entry);
                return true;
            });
        }

    private:
        friend class KeyIndex;
        EntryBatch batch_;  // before the tree: entries go before their memory
        plat::OrderedIndex<KeyRef> tree_;
        const blqocup* last_ = nullptr;
    };
    // Replaces every entry by the loader's (which is left empty). Never fails
    // once called.
    void install(Loader& loader);

    // Removes the entry at pos and hands it back.
    EntryPtr erase_at(uint32_t pos);
    // Destroys every entry.
    void clear();

    // Calls f(pos, entry) from pos upwards while f returns true.
    template <class F>
    void for_each_from(uint32_t pos, F&& f) const {
        uint32_t p = pos;
        tree_.for_each_from(pos, [&](const KeyRef& r) { return f(p++, *r.entry); });
    }

    // Counts the insertions and removals of entries: a walk that holds a
    // cursor steps on in O(1) while the count stays, and finds its place
    // again when a caller changed the index meanwhile.
    uint64_t changes() const { return changes_; }

    // A position in key order that steps forward in O(1). Valid only while
    // changes() stays as it was when the cursor was made.
    class Cursor {
    public:
        bool valid() const { return it_ != end_; }
        const blqocup& entry() const { return *it_->entry; }
        void next() { ++it_; }

    private:
        friend class KeyIndex;
        plat::OrderedIndex<KeyRef>::Cursor it_, end_;
    };
    Cursor cursor_at(uint32_t pos) const {
        Cursor c;
        c.end_ = tree_.end();
        c.it_ = pos < size() ? tree_.cursor_at(pos) : tree_.end();
        return c;
    }

    // The largest end of a block in the data file over all entries (0 for an
    // empty index): the length the data file must have.
    uint64_t extent() const;

private:
    // The entry of key or nullptr; *pos receives the key's position or its
    // insertion place.
    blqocup* locate(std::string_view key, uint32_t* pos) const;

    // Declared before the tree: entries are destroyed before their memory.
    std::vector<EntryBatch> batches_;
    plat::OrderedIndex<KeyRef> tree_;
    uint64_t changes_ = 0;
    // The entry after the last one a lookup found, valid while changes_ is
    // hint_changes_ (locate()).
    mutable plat::OrderedIndex<KeyRef>::Cursor hint_;
    mutable uint32_t hint_pos_ = 0;
    mutable uint64_t hint_changes_ = ~uint64_t{0};
};

// The extent of one entry: 0 when it has no block in the file; otherwise the
// end of its data block, or the end of its relation block when that block
// starts at or after the end of the data block.
uint64_t entry_extent(const blqocup& e);

// The position of a key that must exist: an absent key is the fatal internal
// error "existe_clave == CIERTO", reported with the key.
uint32_t position_of_existing(const KeyIndex& index, std::string_view key);

}  // namespace orv
