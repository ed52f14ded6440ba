/*
 * Keeps the entries of a database in key order in a tree of raw pointers, which the index owns: an
 * entry enters by release() from its EntryPtr and leaves through erase_at() or clear(). Lookups go
 * through locate(), which remembers the entry after the one it found, so even a const lookup
 * writes to the index. Insertions and removals raise changes_, which is how that hint, a Place and
 * outside cursors are known to be stale. Bulk loads are built apart and swapped in.
 */
#include "src/index/key_index.h"

#include <string>

#include "platform/diagnostics.h"

namespace orv {

KeyIndex::~KeyIndex() { clear(); }

blqocup* KeyIndex::at(uint32_t pos) const {
    ORV_CHECK(pos < size());
    return tree_.at(pos).entry;
}

uint32_t KeyIndex::lower_bound(std::string_view key) const {
    const uint64_t p = key_prefix(key);
    return static_cast<uint32_t>(tree_.lower_bound([&](const KeyRef& r) {
        // Unequal prefixes settle the order; equal ones do not prove equal keys: "customer1" and
        // "customer2" share the prefix "customer", so the whole keys are compared.
        if (r.prefix != p) return r.prefix < p;
        return compare_keys(r.entry->key(), key) < 0;
    }));
}

blqocup* KeyIndex::locate(std::string_view key, uint32_t* pos) const {
    const uint64_t p = key_prefix(key);
    // A caller that goes through the keys in order (a walk reading each
    // key's data) asks for the key after the last one found: the entry the
    // hint holds, without a descent. Any other key costs one comparison more.
    if (hint_changes_ == changes_ && hint_ != tree_.end()) {
        // The hint may be read only because changes_ has not moved and it is not at the end. In an
        // index of a, b, c, finding a leaves the hint at b, position 1; asking for b then answers
        // 1 and moves it to c.
        const KeyRef& r = *hint_;
        if (r.prefix == p && r.entry->key() == key) {
            *pos = hint_pos_;
            ++hint_;
            ++hint_pos_;
            return r.entry;
        }
    }
    // One descent gives both the position and the entry there: a lookup is
    // the innermost step of every read and write.
    plat::OrderedIndex<KeyRef>::Cursor at;
    *pos = static_cast<uint32_t>(tree_.lower_bound(
        [&](const KeyRef& r) {
            if (r.prefix != p) return r.prefix < p;
            return compare_keys(r.entry->key(), key) < 0;
        },
        &at));
    if (at == tree_.end()) return nullptr;
    blqocup* e = at->entry;
    // An absent key leaves *pos at its insertion place (size() past the last key) and the hint
    // untouched, so a miss in the middle of a walk does not lose the walk's place.
    if (at->prefix != p || e->key() != key) return nullptr;
    hint_ = ++at;
    hint_pos_ = *pos + 1;
    hint_changes_ = changes_;
    return e;
}

bool KeyIndex::find(std::string_view key, uint32_t* pos) const {
    uint32_t p = 0;
    const bool found = locate(key, &p) != nullptr;
    if (pos) *pos = p;
    return found;
}

blqocup* KeyIndex::get(std::string_view key, uint32_t* pos) const {
    uint32_t p = 0;
    blqocup* e = locate(key, &p);
    // Unlike the overload with a Place, this leaves *pos as it was when the key is absent.
    if (e != nullptr && pos) *pos = p;
    return e;
}

blqocup* KeyIndex::get(std::string_view key, uint32_t* pos, Place* place) const {
    uint32_t p = 0;
    blqocup* e = locate(key, &p);
    if (pos) *pos = p;
    // A found key gets a count that changes_ does not hold, so insert_at() falls back to insert(),
    // whose check rejects the duplicate. Place keeps only a view: the key's bytes must live until
    // insert_at().
    if (place) *place = Place{key, p, e != nullptr ? ~uint64_t{0} : changes_};
    return e;
}

uint32_t KeyIndex::insert_at(const Place& place, EntryPtr e) {
    if (place.changes != changes_) return insert(std::move(e));
    ORV_CHECK(e->key() == place.key);
    ORV_CHECK(size() < 0xFFFFFFFFu);
    const uint64_t prefix = key_prefix(e->key());
    tree_.insert_at(place.pos, KeyRef{prefix, e.release()});
    ++changes_;
    return place.pos;
}

uint32_t KeyIndex::position_of(const blqocup& e) const {
    uint32_t p = 0;
    bool found = find(e.key(), &p);
    // The address is compared too: another entry with an equal key is not the one in the index.
    ORV_CHECK_MSG(found && tree_.at(p).entry == &e, std::string(e.key()));
    return p;
}

uint32_t KeyIndex::insert(EntryPtr e) {
    uint32_t p = 0;
    bool existe_clave = find(e->key(), &p);
    ORV_CHECK_MSG(existe_clave == FALSO, std::string(e->key()));
    // Keeps the size within 32 bits, so size() and positions never truncate.
    ORV_CHECK(size() < 0xFFFFFFFFu);
    const uint64_t prefix = key_prefix(e->key());
    tree_.insert_at(p, KeyRef{prefix, e.release()});
    ++changes_;
    return p;
}

void KeyIndex::push_back(EntryPtr e) {
    ORV_CHECK(size() < 0xFFFFFFFFu);
    ORV_CHECK(empty() || compare_keys(tree_.at(size() - 1).entry->key(), e->key()) < 0);
    const uint64_t prefix = key_prefix(e->key());
    tree_.push_back(KeyRef{prefix, e.release()});
    ++changes_;
}

void KeyIndex::assign_sorted(std::vector<EntryPtr>& entries) {
    ORV_CHECK(entries.size() < 0xFFFFFFFFu);
    std::vector<KeyRef> refs;
    refs.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        ORV_CHECK_NN(entries[i]);
        ORV_CHECK_MSG(i == 0 || compare_keys(entries[i - 1]->key(), entries[i]->key()) < 0,
                      std::string(entries[i]->key()));
        // get(), not release(): until the swap the vector still owns the entries, so a failed
        // check frees nothing twice.
        refs.push_back(KeyRef{key_prefix(entries[i]->key()), entries[i].get()});
    }
    plat::OrderedIndex<KeyRef> built;
    built.bulk_load(refs);
    // Nothing can fail from here on: the old entries go, the new ones are
    // the tree's.
    clear();
    tree_.swap(built);
    for (EntryPtr& e : entries) static_cast<void>(e.release());
    entries.clear();
    ++changes_;
}

KeyIndex::Loader::~Loader() {
    tree_.for_each_from(0, [](const KeyRef& r) {
        EntryDeleter()(r.entry);
        return true;
    });
}

void KeyIndex::Loader::push_back(EntryPtr e) {
    ORV_CHECK_NN(e);
    ORV_CHECK(tree_.size() < 0xFFFFFFFFu);
    ORV_CHECK(last() == nullptr || compare_keys(last_->key(), e->key()) < 0);
    const uint64_t prefix = key_prefix(e->key());
    // Should the tree fail to grow, e still owns the entry.
    blqocup* raw = e.get();
    tree_.push_back(KeyRef{prefix, raw});
    static_cast<void>(e.release());
    last_ = raw;
}

void KeyIndex::install(Loader& loader) {
    std::vector<EntryBatch> batches;
    // Reserved before clear() so that the later push_back need not allocate once the old entries
    // are gone.
    batches.reserve(1);
    // Nothing can fail from here on.
    clear();
    tree_.swap(loader.tree_);
    // The batch holds the memory of the loader's entries, so it must move along with the tree.
    batches.push_back(std::move(loader.batch_));
    batches_.swap(batches);
    loader.last_ = nullptr;
    ++changes_;
}

EntryPtr KeyIndex::erase_at(uint32_t pos) {
    ORV_CHECK(pos < size());
    ++changes_;
    return EntryPtr(tree_.erase_at(pos).entry);
}

void KeyIndex::clear() {
    // The tree holds plain pointers, so entries are destroyed by hand, and before batches_
    // releases their memory.
    tree_.for_each_from(0, [](const KeyRef& r) {
        EntryDeleter()(r.entry);
        return true;
    });
    tree_.clear();
    batches_.clear();
    ++changes_;
}

uint64_t entry_extent(const blqocup& e) {
    if (e.offset_datos == INTSAFE_INT64_MAX && e.offset_relaciones == INTSAFE_INT64_MAX) return 0;
    uint64_t end = 0;
    // Data at 100 of size 50 ends at 150. Relations at 150 of size 20 raise that to 170; relations
    // at 20 of size 30 leave it at 150.
    if (e.offset_datos != INTSAFE_INT64_MAX)
        end = static_cast<uint64_t>(e.offset_datos) + e.tamanyo_datos;
    if (e.offset_relaciones != INTSAFE_INT64_MAX &&
        static_cast<uint64_t>(e.offset_relaciones) >= end)
        end = static_cast<uint64_t>(e.offset_relaciones) + e.tamanyo_relaciones;
    return end;
}

uint64_t KeyIndex::extent() const {
    uint64_t largest = 0;
    tree_.for_each_from(0, [&](const KeyRef& r) {
        uint64_t end = entry_extent(*r.entry);
        if (end > largest) largest = end;
        return true;
    });
    return largest;
}

uint32_t position_of_existing(const KeyIndex& index, std::string_view key) {
    uint32_t pos = 0;
    bool existe_clave = index.find(key, &pos);
    ORV_CHECK_MSG(existe_clave == CIERTO, std::string(key));
    return pos;
}

}  // namespace orv
