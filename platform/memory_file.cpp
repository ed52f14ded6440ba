// MemoryFile: a file held in memory.
#include "platform/memory_file.h"

#include <string>
#include <utility>

#include "platform/diagnostics.h"

namespace orv::plat {

void MemoryFileDeleter::operator()(MemoryFile* file) const {
    std::unique_ptr<MemoryFile> owned(file);
}

MemoryFilePtr new_memory_file(std::vector<unsigned char> bytes) {
    auto file = std::make_unique<MemoryFile>();
    file->bytes = std::move(bytes);
    return MemoryFilePtr(file.release());
}

}  // namespace orv::plat

using orv::diag::api_boundary;

extern "C" {

ORVALO_API MemoryFile* MemoryFile_create(void) {
    return api_boundary([&] { return orv::plat::new_memory_file().release(); });
}

ORVALO_API MemoryFile* MemoryFile_create_from(const void* bytes, size_t length) {
    return api_boundary([&] {
        if (length > 0) ORV_CHECK_NN(bytes);
        const auto* p = static_cast<const unsigned char*>(bytes);
        return orv::plat::new_memory_file(std::vector<unsigned char>(p, p + length)).release();
    });
}

ORVALO_API void MemoryFile_destroy(MemoryFile** file) {
    api_boundary([&] {
        ORV_CHECK_NN(file);
        if (*file == nullptr) return;
        // A stream still open on it would go on reading or writing freed memory.
        ORV_CHECK_MSG((*file)->open_readers == 0 && !(*file)->open_writer,
                      "a SaveStream is still open on the memory file");
        orv::plat::MemoryFilePtr owned(*file);
        *file = nullptr;
    });
}

ORVALO_API size_t MemoryFile_size(const MemoryFile* file) {
    return api_boundary([&] {
        ORV_CHECK_NN(file);
        return file->bytes.size();
    });
}

ORVALO_API const unsigned char* MemoryFile_data(const MemoryFile* file) {
    return api_boundary([&]() -> const unsigned char* {
        ORV_CHECK_NN(file);
        // An empty file still gives a valid pointer, so that a caller's
        // memcpy of 0 bytes from it is well defined.
        static const unsigned char kEmpty = 0;
        return file->bytes.empty() ? &kEmpty : file->bytes.data();
    });
}

}  // extern "C"
