// Large blocks of memory for data made in bulk (the entries of a loaded
// index). A block of kLargeBlockBytes is aligned to its size and, where the
// system offers them, backed by huge pages: a hundred megabytes then cost a
// few dozen page faults instead of tens of thousands.
#pragma once

#include <cstddef>
#include <memory>

namespace orv::plat {

struct LargeBlockFree {
    size_t mapped_bytes = 0;  // 0: a block from operator new[]
    void operator()(std::byte* p) const;
};
using LargeBlock = std::unique_ptr<std::byte[], LargeBlockFree>;

inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;

// A block of bytes bytes (contents undefined): a large block when bytes is
// kLargeBlockBytes, else plain memory. Throws std::bad_alloc when there is
// no memory.
LargeBlock allocate_block(size_t bytes);

}  // namespace orv::plat
