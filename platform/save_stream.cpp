// SaveStream: the serialisation stream of the C interface, on a memory file.
//
// A thin shell over StreamWriter / StreamReader. The stream keeps a view of
// the memory file's bytes, so it registers itself on the file (see
// memory_file.h): the file cannot be destroyed, or written by a second stream,
// while the view is in use.
#include <memory>
#include <string>
#include <string_view>

#include "orvalo_platform.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/memory_file.h"
#include "platform/stream.h"
#include "platform/strings.h"

// Exactly one of writer and reader is set, by the constructor, and stays so for the stream's life;
// writing(), reading() and the destructor tell the mode from it. The stream does not own the
// memory file: it points to it and leaves a mark there, open_writer or a count in open_readers,
// which the destructor takes back.
struct SaveStream {
    explicit SaveStream(MemoryFile& f, bool for_writing) : file(&f) {
        if (for_writing) {
            // Opening for writing drops the old contents at once, even if nothing is written
            // later. StreamWriter starts at the current size of its target, so clearing first
            // makes positions count from 0.
            f.bytes.clear();
            writer = std::make_unique<orv::plat::StreamWriter>(f.bytes);
            // Marked last: if make_unique throws, the destructor does not run, and a mark set
            // earlier would keep the file blocked.
            f.open_writer = true;
        } else {
            // The span is fixed here. If the vector grew or moved during reading, the reader would
            // go on using the old address and length.
            reader =
                std::make_unique<orv::plat::StreamReader>(std::span<const unsigned char>(f.bytes));
            ++f.open_readers;
        }
    }
    ~SaveStream() {
        if (writer) {
            file->open_writer = false;
        } else {
            --file->open_readers;
        }
    }
    SaveStream(const SaveStream&) = delete;
    SaveStream& operator=(const SaveStream&) = delete;

    MemoryFile* file;
    std::unique_ptr<orv::plat::StreamWriter> writer;
    std::unique_ptr<orv::plat::StreamReader> reader;
};

namespace {

using orv::diag::api_boundary;
namespace plat = orv::plat;

// Gives the writer behind a handle, or raises when the handle is null or was opened for reading.
// The write functions below go through it first, so a wrong handle is reported before a wrong
// argument.
plat::StreamWriter& writing(SaveStream* s) {
    ORV_CHECK_NN(s);
    if (!s->writer)
        orv::diag::raise("the stream is open for writing", __FILE__, __LINE__,
                         "a stream open for reading cannot be written");
    return *s->writer;
}

// The counterpart of writing() for the read functions.
plat::StreamReader& reading(SaveStream* s) {
    ORV_CHECK_NN(s);
    if (!s->reader)
        orv::diag::raise("the stream is open for reading", __FILE__, __LINE__,
                         "a stream open for writing cannot be read");
    return *s->reader;
}

// A string handed to C code ends at its first NUL; one inside the stored text
// would silently cut it, and no SaveStream writer puts one there, so it means
// the input is damaged.
void check_no_nul(const plat::StreamReader& r, uint64_t at, std::string_view s) {
    // The reader returns counted strings, so an embedded NUL survives until here. The caller
    // passes as at the position before the read, where the length or count is stored, not that of
    // the NUL.
    if (s.find('\0') != std::string_view::npos)
        orv::diag::raise("string has no NUL byte", __FILE__, __LINE__,
                         r.name() + " at byte " + std::to_string(at));
}

void check_no_nul(const plat::StreamReader& r, uint64_t at, std::wstring_view s) {
    if (s.find(L'\0') != std::wstring_view::npos)
        orv::diag::raise("string has no NUL byte", __FILE__, __LINE__,
                         r.name() + " at byte " + std::to_string(at));
}

}  // namespace

extern "C" {

ORVALO_API SaveStream* SaveStream_open_memory(MemoryFile* file, orvalo_bool for_writing) {
    return api_boundary([&] {
        ORV_CHECK_NN(file);
        // A writer empties the bytes and appends to them: no other stream may
        // hold a view of them meanwhile. Readers only need no writer.
        ORV_CHECK_MSG(!file->open_writer, "a stream is writing the memory file");
        // Any number of readers may share the file, but a writer needs it alone: with open_readers
        // at 2, another reader is accepted and a writer is refused.
        if (for_writing != FALSO)
            ORV_CHECK_MSG(file->open_readers == 0, "a stream is reading the memory file");
        // Ownership passes to the C caller, who gives it back through SaveStream_release.
        return std::make_unique<SaveStream>(*file, for_writing != FALSO).release();
    });
}

// Ends the stream and sets the caller's pointer to null. A pointer that is already null is
// accepted and nothing happens.
ORVALO_API void SaveStream_release(SaveStream** stream) {
    api_boundary([&] {
        ORV_CHECK_NN(stream);
        // Ownership is taken and the caller's pointer cleared before finish(), so that if finish()
        // raises, the stream is still destroyed, its mark leaves the file and the caller holds no
        // dangling pointer.
        std::unique_ptr<SaveStream> owned(*stream);
        *stream = nullptr;
        if (owned && owned->writer) owned->writer->finish();
    });
}

// Values are stored without type tags, so a reader must ask for the same types in the same order
// as they were written.
ORVALO_API void SaveStream_write_u8(SaveStream* s, uint8_t v) {
    api_boundary([&] { writing(s).u8(v); });
}
ORVALO_API void SaveStream_write_u16(SaveStream* s, uint16_t v) {
    api_boundary([&] { writing(s).u16(v); });
}
ORVALO_API void SaveStream_write_u32(SaveStream* s, uint32_t v) {
    api_boundary([&] { writing(s).u32(v); });
}
ORVALO_API void SaveStream_write_i32(SaveStream* s, int32_t v) {
    api_boundary([&] { writing(s).i32(v); });
}
ORVALO_API void SaveStream_write_u64(SaveStream* s, uint64_t v) {
    api_boundary([&] { writing(s).u64(v); });
}
ORVALO_API void SaveStream_write_i64(SaveStream* s, int64_t v) {
    api_boundary([&] { writing(s).i64(v); });
}
ORVALO_API void SaveStream_write_bool(SaveStream* s, orvalo_bool v) {
    // Any value other than FALSO is stored as 1, because the reader refuses everything but 0 and
    // 1.
    api_boundary([&] { writing(s).boolean(v != FALSO); });
}
ORVALO_API void SaveStream_write_bytes(SaveStream* s, const void* bytes, uint32_t length) {
    // No length is stored with the bytes; the reading side has to know it. A null pointer is
    // accepted when length is 0.
    api_boundary([&] { writing(s).bytes(bytes, length); });
}
ORVALO_API void SaveStream_write_string(SaveStream* s, const char* str) {
    api_boundary([&] {
        auto& w = writing(s);
        ORV_CHECK_NN(str);
        // The text is measured up to its terminator, which is not stored: "abc" takes 4 bytes of
        // length and 3 of text.
        w.string(str);
    });
}
ORVALO_API void SaveStream_write_wstring(SaveStream* s, const wchar_t* str) {
    api_boundary([&] {
        auto& w = writing(s);
        ORV_CHECK_NN(str);
        w.wstring(str);
    });
}
ORVALO_API void SaveStream_write_string_array(SaveStream* s, const StringArray* arr) {
    api_boundary([&] {
        auto& w = writing(s);
        ORV_CHECK_NN(arr);
        w.string_array(arr->items);
    });
}
ORVALO_API void SaveStream_write_data_buffer(SaveStream* s, const DataBuffer* buf) {
    api_boundary([&] {
        auto& w = writing(s);
        // Checked before the dereference in the next call.
        plat::check_data_buffer(buf);
        w.data_buffer(*buf);
    });
}
ORVALO_API void SaveStream_write_memory_file(SaveStream* s, const MemoryFile* file) {
    api_boundary([&] {
        auto& w = writing(s);
        ORV_CHECK_NN(file);
        // The writer refuses the memory file this stream itself is writing.
        w.memory_file(*file);
    });
}

ORVALO_API uint8_t SaveStream_read_u8(SaveStream* s) {
    return api_boundary([&] { return reading(s).u8(); });
}
ORVALO_API uint16_t SaveStream_read_u16(SaveStream* s) {
    return api_boundary([&] { return reading(s).u16(); });
}
ORVALO_API uint32_t SaveStream_read_u32(SaveStream* s) {
    return api_boundary([&] { return reading(s).u32(); });
}
ORVALO_API int32_t SaveStream_read_i32(SaveStream* s) {
    return api_boundary([&] { return reading(s).i32(); });
}
ORVALO_API uint64_t SaveStream_read_u64(SaveStream* s) {
    return api_boundary([&] { return reading(s).u64(); });
}
ORVALO_API int64_t SaveStream_read_i64(SaveStream* s) {
    return api_boundary([&] { return reading(s).i64(); });
}
ORVALO_API orvalo_bool SaveStream_read_bool(SaveStream* s) {
    // A stored value other than 0 or 1 raises instead of counting as true.
    return api_boundary([&] { return reading(s).boolean() ? CIERTO : FALSO; });
}
ORVALO_API void SaveStream_read_bytes(SaveStream* s, void* bytes, uint32_t length) {
    // The length is checked against what remains before anything is copied, so a request that is
    // too long leaves the caller's memory untouched.
    api_boundary([&] { reading(s).bytes(bytes, length); });
}
ORVALO_API char* SaveStream_read_string(SaveStream* s) {
    return api_boundary([&] {
        auto& r = reading(s);
        // Taken before the read, so that an error names the start of the string's record.
        const uint64_t at = r.position();
        const std::string str = r.string();
        check_no_nul(r, at, str);
        return plat::dup_cstr(str);
    });
}
ORVALO_API wchar_t* SaveStream_read_wstring(SaveStream* s) {
    return api_boundary([&] {
        auto& r = reading(s);
        const uint64_t at = r.position();
        const std::wstring str = r.wstring();
        check_no_nul(r, at, str);
        return plat::dup_wcstr(str);
    });
}
// Reads what SaveStream_write_string stored, not the format of SaveStream_write_wstring, and
// converts it from UTF-8.
ORVALO_API wchar_t* SaveStream_read_string_as_wide(SaveStream* s) {
    return api_boundary([&] {
        auto& r = reading(s);
        const uint64_t at = r.position();
        const std::string str = r.string();
        check_no_nul(r, at, str);
        const auto wide = plat::to_wide(str);
        // By now the stream has moved past the string, so a failed conversion does not leave it at
        // the start of the text.
        if (!wide)
            orv::diag::raise("text is valid UTF-8", __FILE__, __LINE__,
                             r.name() + " at byte " + std::to_string(at));
        return plat::dup_wcstr(*wide);
    });
}
ORVALO_API StringArray* SaveStream_read_string_array(SaveStream* s) {
    return api_boundary([&] {
        auto& r = reading(s);
        const uint64_t at = r.position();
        std::vector<std::string> items = r.string_array();
        // All items share the position of the array's count, so an error points to the array and
        // not to the single item.
        for (const auto& item : items) check_no_nul(r, at, item);
        return plat::new_string_array(std::move(items));
    });
}
ORVALO_API DataBuffer* SaveStream_read_data_buffer(SaveStream* s) {
    // The smart pointer owns the buffer until it is complete; release() then hands it to the C
    // caller.
    return api_boundary([&] { return reading(s).data_buffer().release(); });
}
ORVALO_API MemoryFile* SaveStream_read_memory_file(SaveStream* s) {
    return api_boundary([&] { return reading(s).memory_file().release(); });
}
ORVALO_API uint64_t SaveStream_remaining(const SaveStream* s) {
    return api_boundary([&]() -> uint64_t {
        ORV_CHECK_NN(s);
        // A stream open for writing has nothing to read and gives 0 instead of raising, unlike the
        // read functions.
        return s->reader ? s->reader->remaining() : 0;
    });
}

}  // extern "C"
