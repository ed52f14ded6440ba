#include "platform/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace orv::plat {

void LargeBlockFree::operator()(std::byte* p) const {
    if (p == nullptr) return;
    if (mapped_bytes == 0) {
        delete[] p;
    } else {
        ::munmap(p, mapped_bytes);
    }
}

LargeBlock allocate_block(size_t bytes) {
    if (bytes != kLargeBlockBytes) return LargeBlock(new std::byte[bytes], LargeBlockFree{});
    // Twice the size, so that an aligned block lies inside; the rest goes
    // back at once.
    const size_t want = kLargeBlockBytes;
    void* raw =
        ::mmap(nullptr, 2 * want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::byte*>(raw);
    const auto addr = reinterpret_cast<uintptr_t>(base);
    const uintptr_t aligned = (addr + want - 1) & ~(uintptr_t{want} - 1);
    auto* block = reinterpret_cast<std::byte*>(aligned);
    if (block > base) ::munmap(base, static_cast<size_t>(block - base));
    std::byte* end = block + want;
    if (end < base + 2 * want) ::munmap(end, static_cast<size_t>(base + 2 * want - end));
    // Advice only: without huge pages the block works the same.
    static_cast<void>(::madvise(block, want, MADV_HUGEPAGE));
    return LargeBlock(block, LargeBlockFree{want});
}

}  // namespace orv::plat
