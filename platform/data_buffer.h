// DataBuffer: the data block of the C interface, and the helpers library code
// uses to make, check and fill one.
//
// Layout kept by every function here: the struct itself is owned by the
// library; datos is malloc'd (so relocating can realloc it) and never NULL,
// even for a capacity of 0; ocupado and posicion never exceed tamanyo. Callers
// may set ocupado directly, so every function checks those bounds again before
// it touches datos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "orvalo_platform.h"
#include "platform/env.h"

namespace orv::plat {

struct DataBufferDeleter {
    void operator()(DataBuffer* buf) const;
};
using DataBufferPtr = std::unique_ptr<DataBuffer, DataBufferDeleter>;

// A zero-filled buffer of size bytes with ocupado 0. The caller owns it
// (DataBuffer_destroy, or wrap it in a DataBufferPtr).
DataBuffer* new_data_buffer(uint32_t size);
// A buffer holding a copy of bytes, with ocupado = tamanyo = bytes.size(). More
// than UINT32_MAX bytes is a fatal internal error.
DataBuffer* data_buffer_from(std::span<const std::byte> bytes);
// Releases a buffer made by this module; nullptr is accepted.
void free_data_buffer(DataBuffer* buf);

// Fatal internal error unless buf is a usable buffer: not NULL, datos set
// when tamanyo > 0, ocupado and posicion within tamanyo.
void check_data_buffer(const DataBuffer* buf);

// The bytes in use of a checked buffer.
std::span<const std::byte> used_bytes(const DataBuffer& buf);

// Reads exactly n bytes at offset: 0, -EIO when the file ends first, or the
// -errno of the failed read.
int read_exact(File& file, uint64_t offset, void* buf, size_t n);

}  // namespace orv::plat
