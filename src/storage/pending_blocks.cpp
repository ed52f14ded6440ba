#include "src/storage/pending_blocks.h"

#include <cstring>

#include "platform/diagnostics.h"

namespace orv {
namespace {
constexpr size_t kChunk = 1u << 20;           // arena chunk for small blocks
constexpr uint32_t kOwnChunkFrom = 64u << 10;  // larger blocks get a chunk of their own
}  // namespace

unsigned char* PendingBlocks::allocate(uint32_t size) {
    arena_bytes_ += size;
    if (size >= kOwnChunkFrom) {
        // Keep the open chunk for small blocks: insert the big one before it.
        auto own = std::make_unique<unsigned char[]>(size);
        unsigned char* p = own.get();
        chunks_.insert(chunks_.empty() ? chunks_.end() : chunks_.end() - 1, std::move(own));
        return p;
    }
    if (chunks_.empty() || chunk_used_ + size > chunk_size_) {
        chunks_.push_back(std::make_unique<unsigned char[]>(kChunk));
        chunk_used_ = 0;
        chunk_size_ = kChunk;
    }
    unsigned char* p = chunks_.back().get() + chunk_used_;
    chunk_used_ += size;
    return p;
}

uint32_t PendingBlocks::add(blqocup* entry, std::span<const unsigned char> bytes) {
    ORV_CHECK_NN(entry);
    ORV_CHECK(slots_.size() < 0xFFFFFFFFu);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    unsigned char* p = allocate(size);
    if (size) std::memcpy(p, bytes.data(), size);
    slots_.push_back(Slot{entry, p, size});
    live_bytes_ += size;
    return static_cast<uint32_t>(slots_.size() - 1);
}

void PendingBlocks::replace(uint32_t i, std::span<const unsigned char> bytes) {
    ORV_CHECK(i < slots_.size());
    Slot& s = slots_[i];
    ORV_CHECK(s.entry != nullptr);
    ORV_CHECK(bytes.size() == s.size);
    if (s.size) std::memmove(s.bytes, bytes.data(), s.size);
}

void PendingBlocks::release(uint32_t i) {
    ORV_CHECK(i < slots_.size());
    Slot& s = slots_[i];
    live_bytes_ -= s.size;
    s = Slot{};
    // Rewriting blocks with other lengths again and again before a save
    // leaves dead bytes behind; move the live ones together once the dead
    // ones clearly dominate.
    if (arena_bytes_ - live_bytes_ > (16u << 20) && arena_bytes_ > 2 * live_bytes_) compact();
}

void PendingBlocks::compact() {
    std::vector<std::unique_ptr<unsigned char[]>> old;
    old.swap(chunks_);
    chunk_used_ = chunk_size_ = 0;
    arena_bytes_ = 0;
    for (Slot& s : slots_) {
        if (s.entry == nullptr) continue;
        unsigned char* p = allocate(s.size);
        if (s.size) std::memcpy(p, s.bytes, s.size);
        s.bytes = p;
    }
}

void PendingBlocks::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    chunks_.clear();
    chunk_used_ = chunk_size_ = 0;
    live_bytes_ = arena_bytes_ = 0;
}

}  // namespace orv
