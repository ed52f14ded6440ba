/*
 * Builds key entries as one piece of memory, the record followed by its key and a NUL, and
 * destroys them. Single and batch entries share the same sizing and construction, which marks in
 * en_lote who owns the memory. The deleter reads that mark before destroying the record, then
 * frees only memory that no batch owns.
 */
#include "src/index/entry.h"

#include <algorithm>
#include <new>

#include "platform/diagnostics.h"

namespace orv {

void EntryDeleter::operator()(blqocup* e) const {
    if (e == nullptr) return;
    const bool in_batch = e->en_lote != 0;
    e->~blqocup();
    if (!in_batch) ::operator delete(static_cast<void*>(e));
}

namespace {

size_t entry_bytes(std::string_view key) {
    ORV_CHECK_MSG(!key.empty(), "a key entry needs a key");
    ORV_CHECK(key.size() < 0xFFFFFFFFu);
    return sizeof(blqocup) + key.size() + 1;
}

blqocup* construct_entry(void* raw, std::string_view key, bool in_batch) {
    auto* e = new (raw) blqocup();
    char* text = reinterpret_cast<char*>(e + 1);
    std::memcpy(text, key.data(), key.size());
    text[key.size()] = '\0';
    e->longitud_clave = static_cast<uint32_t>(key.size());
    e->en_lote = in_batch ? 1 : 0;
    return e;
}

}  // namespace

EntryPtr make_entry(std::string_view key) {
    const size_t bytes = entry_bytes(key);
    return EntryPtr(construct_entry(::operator new(bytes), key, false));
}

EntryPtr copy_entry(const blqocup& from) {
    EntryPtr e = make_entry(from.key());
    // Kept because the assignment overwrites them: with en_lote 1 from a batch source, the deleter
    // would never free this copy.
    const uint32_t len = e->longitud_clave;
    const uint8_t en_lote = e->en_lote;
    *e = from;
    e->longitud_clave = len;
    e->en_lote = en_lote;  // the copy is its own allocation
    return e;
}

EntryPtr EntryBatch::make(std::string_view key) {
    constexpr size_t kAlign = alignof(blqocup);
    // Rounded up so that the next entry in the chunk is aligned too: with an alignment of 8, 75
    // bytes become 80.
    const size_t bytes = (entry_bytes(key) + kAlign - 1) / kAlign * kAlign;
    // A key too long for a small chunk to hold many of gets an allocation of
    // its own.
    if (bytes > kFirstChunkBytes / 16) return make_entry(key);
    // Both counters start at 0, so the first call makes a 4096-byte chunk and the next chunk has
    // 8192.
    if (chunk_bytes_ - used_ < bytes) {
        const size_t next = std::min(kChunkBytes, std::max(kFirstChunkBytes, 2 * chunk_bytes_));
        chunks_.push_back(plat::allocate_block(next));
        chunk_bytes_ = next;
        used_ = 0;
    }
    void* raw = chunks_.back().get() + used_;
    used_ += bytes;
    return EntryPtr(construct_entry(raw, key, true));
}

}  // namespace orv
