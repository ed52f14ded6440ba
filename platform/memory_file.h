// MemoryFile: a file held in memory, the target of database images and of the
// memory files attached to transactions.
//
// The C interface sees an opaque handle; library code builds and reads the
// bytes directly. A SaveStream opened on a memory file keeps a view of its
// bytes, so the streams open on it are counted: while a stream reads it no
// stream may write it, at most one stream writes it, and it cannot be destroyed
// while any stream is open (each of these would leave a stream reading freed
// memory).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvalo_platform.h"

struct MemoryFile {
    std::vector<unsigned char> bytes;
    uint32_t open_readers = 0;  // SaveStreams reading the bytes
    bool open_writer = false;   // a SaveStream is writing the bytes
};

namespace orv::plat {

struct MemoryFileDeleter {
    void operator()(MemoryFile* file) const;
};
using MemoryFilePtr = std::unique_ptr<MemoryFile, MemoryFileDeleter>;

// A new memory file holding bytes (released with MemoryFile_destroy, or by a
// MemoryFilePtr).
MemoryFilePtr new_memory_file(std::vector<unsigned char> bytes = {});

}  // namespace orv::plat
