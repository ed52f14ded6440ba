// CRC-32C (the Castagnoli polynomial, as in iSCSI and ext4): the checksum of
// the library's own records. The SSE 4.2 instruction computes it where the
// processor has one; elsewhere a table does, with the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::plat {

// The CRC-32C of n bytes at data, continuing from crc (0 to start).
uint32_t crc32c(const void* data, size_t n, uint32_t crc = 0);

// The same computed by the table alone, whatever the processor has.
uint32_t crc32c_portable(const void* data, size_t n, uint32_t crc = 0);

// Whether crc32c uses the processor's instruction (for benchmarks).
bool crc32c_in_hardware();

}  // namespace orv::plat
