// DataBuffer: the data block of the interface, and its stream primitives.
#include "platform/data_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/diagnostics.h"

namespace orv::plat {
namespace {

constexpr uint32_t kMaxCapacity = std::numeric_limits<uint32_t>::max();
// The capacity an empty buffer grows to first (doubling 0 gives nothing), so
// that a series of small writes does not reallocate at every byte.
constexpr uint32_t kMinGrowth = 16;

[[noreturn]] void out_of_memory(uint64_t size, int line) {
    diag::raise("memory could be allocated", __FILE__, line,
                std::to_string(size) + " bytes for a data buffer");
}

// Changes the capacity of a checked buffer, zero-filling any new bytes; the
// buffer is unchanged when memory runs out.
void reallocate(DataBuffer& buf, uint32_t new_size) {
    // realloc with size 0 may free the block and return null, so at least one byte is requested;
    // datos then stays non-null at capacity 0.
    void* p = std::realloc(buf.datos, std::max<size_t>(new_size, 1));
    if (p == nullptr) out_of_memory(new_size, __LINE__);
    buf.datos = static_cast<unsigned char*>(p);
    // Only bytes past the old capacity are cleared: going from 16 to 40 clears bytes 16 to 39.
    // tamanyo must still hold the old capacity here.
    if (new_size > buf.tamanyo) std::memset(buf.datos + buf.tamanyo, 0, new_size - buf.tamanyo);
    buf.tamanyo = new_size;
    // Shrinking can cut off bytes in use or the position, so both are pulled back to the new
    // capacity.
    buf.ocupado = std::min(buf.ocupado, new_size);
    buf.posicion = std::min(buf.posicion, new_size);
}

// Writes length bytes at the current position, growing the capacity by
// doubling when the write ends past it. Afterwards ocupado and posicion are
// both the position where the write ended, as in a file opened for writing.
void write_at_position(DataBuffer* buf, const void* bytes, uint32_t length) {
    check_data_buffer(buf);
    if (length > 0) ORV_CHECK_NN(bytes);
    // Added in 64 bits, because a uint32_t sum could wrap round and pass the limit check.
    const uint64_t end = uint64_t{buf->posicion} + length;
    ORV_CHECK_MSG(end <= kMaxCapacity, "a data buffer holds at most 4 GiB - 1 bytes");
    // The source may lie inside the buffer itself; growing may move it.
    const auto* src = static_cast<const unsigned char*>(bytes);
    const bool inside = length > 0 && src >= buf->datos && src < buf->datos + buf->tamanyo;
    const size_t src_offset = inside ? static_cast<size_t>(src - buf->datos) : 0;
    if (end > buf->tamanyo) {
        uint64_t grown = buf->tamanyo == 0 ? kMinGrowth : uint64_t{buf->tamanyo} * 2;
        // Doubling can give too little or too much. Capacity 16 with a write ending at 100 doubles
        // to 32 and is raised to 100; 3 GiB doubles past uint32_t and is cut to kMaxCapacity. The
        // check on end above keeps the lower bound within the upper one, as clamp requires.
        grown = std::clamp<uint64_t>(grown, end, kMaxCapacity);
        reallocate(*buf, static_cast<uint32_t>(grown));
        if (inside) src = buf->datos + src_offset;
    }
    // A write that starts past the bytes in use leaves zeros between, as a
    // file does; the bytes there may hold an older, longer content.
    if (buf->posicion > buf->ocupado)
        std::memset(buf->datos + buf->ocupado, 0, buf->posicion - buf->ocupado);
    // memmove rather than memcpy, since a source inside this buffer may overlap the target.
    if (length > 0) std::memmove(buf->datos + buf->posicion, src, length);
    buf->posicion = static_cast<uint32_t>(end);
    // Set even when end is lower than before: with 10 bytes in use, writing 2 at position 3 leaves
    // 5 in use.
    buf->ocupado = static_cast<uint32_t>(end);
}

// Copies from the current position and moves it on. The limit is ocupado, not tamanyo, so capacity
// that is not in use cannot be read. A request past it copies nothing and leaves the position
// where it was.
void read_at_position(DataBuffer* buf, void* bytes, uint32_t length) {
    check_data_buffer(buf);
    if (length > 0) ORV_CHECK_NN(bytes);
    if (uint64_t{buf->posicion} + length > buf->ocupado) {
        diag::raise("buf->posicion + length <= buf->ocupado", __FILE__, __LINE__,
                    "reading " + std::to_string(length) + " bytes at byte " +
                        std::to_string(buf->posicion) + " of a data buffer with " +
                        std::to_string(buf->ocupado) + " bytes in use");
    }
    if (length > 0) std::memcpy(bytes, buf->datos + buf->posicion, length);
    buf->posicion += length;
}

}  // namespace

// Frees datos along with the struct; the default deleter would leak it.
void DataBufferDeleter::operator()(DataBuffer* buf) const { free_data_buffer(buf); }

DataBuffer* new_data_buffer(uint32_t size) {
    auto buf = std::make_unique<DataBuffer>();
    // calloc supplies the zero fill, and the minimum of one byte keeps datos non-null for size 0.
    // If it fails, buf still owns the struct, so an exception from out_of_memory releases it.
    buf->datos = static_cast<unsigned char*>(std::calloc(std::max<size_t>(size, 1), 1));
    if (buf->datos == nullptr) out_of_memory(size, __LINE__);
    buf->tamanyo = size;
    buf->ocupado = 0;
    buf->posicion = 0;
    return buf.release();
}

DataBuffer* data_buffer_from(std::span<const std::byte> bytes) {
    ORV_CHECK_MSG(bytes.size() <= kMaxCapacity,
                  std::to_string(bytes.size()) + " bytes do not fit a data buffer");
    DataBuffer* buf = new_data_buffer(static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(buf->datos, bytes.data(), bytes.size());
    buf->ocupado = buf->tamanyo;
    return buf;
}

void free_data_buffer(DataBuffer* buf) {
    if (buf == nullptr) return;
    std::unique_ptr<DataBuffer> owned(buf);
    std::free(owned->datos);
}

// The null check comes first because the later ones read through buf. posicion is held to tamanyo
// and not to ocupado, since a seek may go past the bytes in use.
void check_data_buffer(const DataBuffer* buf) {
    ORV_CHECK_NN(buf);
    if (buf->tamanyo > 0) ORV_CHECK_NN(buf->datos);
    ORV_CHECK_MSG(buf->ocupado <= buf->tamanyo,
                  std::to_string(buf->ocupado) + " > " + std::to_string(buf->tamanyo));
    ORV_CHECK_MSG(buf->posicion <= buf->tamanyo,
                  std::to_string(buf->posicion) + " > " + std::to_string(buf->tamanyo));
}

std::span<const std::byte> used_bytes(const DataBuffer& buf) {
    check_data_buffer(&buf);
    if (buf.ocupado == 0) return {};
    return {reinterpret_cast<const std::byte*>(buf.datos), buf.ocupado};
}

// pread may return fewer bytes than asked, so the loop requests the rest from where the last read
// stopped. After an error buf may hold part of the data; n = 0 succeeds without touching the file.
int read_exact(File& file, uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        const int64_t r = file.pread(offset + done, p + done, n - done);
        if (r < 0) return static_cast<int>(r);
        // A read of 0 bytes means the end of the file; without this return the loop would not end.
        if (r == 0) return -EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

}  // namespace orv::plat

using orv::diag::api_boundary;
namespace plat = orv::plat;

extern "C" {

ORVALO_API DataBuffer* DataBuffer_create(uint32_t size) {
    return api_boundary([&] { return plat::new_data_buffer(size); });
}

ORVALO_API DataBuffer* DataBuffer_create_from(const void* bytes, uint32_t length) {
    return api_boundary([&] {
        if (length > 0) ORV_CHECK_NN(bytes);
        return plat::data_buffer_from({static_cast<const std::byte*>(bytes), length});
    });
}

// Clears the caller's pointer after the release, so destroying through the same variable again
// does nothing.
ORVALO_API void DataBuffer_destroy(DataBuffer** buf) {
    api_boundary([&] {
        ORV_CHECK_NN(buf);
        plat::free_data_buffer(*buf);
        *buf = nullptr;
    });
}

// Takes the pointer itself, not its address, so the caller's copy is left dangling and must not be
// used again.
ORVALO_API void DataBuffer_destroy_item(void* buf) {
    api_boundary([&] { plat::free_data_buffer(static_cast<DataBuffer*>(buf)); });
}

ORVALO_API DataBuffer* DataBuffer_copy(const DataBuffer* buf) {
    return api_boundary([&] {
        plat::check_data_buffer(buf);
        plat::DataBufferPtr copy(plat::new_data_buffer(buf->tamanyo));
        // The whole capacity is copied, not just ocupado, so bytes past those in use match too.
        if (buf->tamanyo > 0) std::memcpy(copy->datos, buf->datos, buf->tamanyo);
        copy->ocupado = buf->ocupado;
        copy->posicion = buf->posicion;
        return copy.release();
    });
}

ORVALO_API void DataBuffer_relocate(DataBuffer* buf, uint32_t new_size) {
    api_boundary([&] {
        plat::check_data_buffer(buf);
        plat::reallocate(*buf, new_size);
    });
}

ORVALO_API void DataBuffer_seek(DataBuffer* buf, uint32_t pos) {
    api_boundary([&] {
        plat::check_data_buffer(buf);
        // The end itself is allowed: at pos == tamanyo the next non-empty write grows the buffer.
        ORV_CHECK_MSG(pos <= buf->tamanyo,
                      std::to_string(pos) + " > " + std::to_string(buf->tamanyo));
        buf->posicion = pos;
    });
}

ORVALO_API void DataBuffer_write_bytes(DataBuffer* buf, const void* bytes, uint32_t length) {
    api_boundary([&] { plat::write_at_position(buf, bytes, length); });
}

ORVALO_API void DataBuffer_write_u8(DataBuffer* buf, uint8_t value) {
    api_boundary([&] { plat::write_at_position(buf, &value, 1); });
}

ORVALO_API void DataBuffer_write_u32(DataBuffer* buf, uint32_t value) {
    api_boundary([&] {
        unsigned char le[4];
        // Low byte first, whatever the processor's own order: 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < 4; ++i) le[i] = static_cast<unsigned char>(value >> (8 * i));
        plat::write_at_position(buf, le, 4);
    });
}

ORVALO_API void DataBuffer_read_bytes(DataBuffer* buf, void* bytes, uint32_t length) {
    api_boundary([&] { plat::read_at_position(buf, bytes, length); });
}

ORVALO_API uint8_t DataBuffer_read_u8(DataBuffer* buf) {
    return api_boundary([&] {
        uint8_t v = 0;
        plat::read_at_position(buf, &v, 1);
        return v;
    });
}

ORVALO_API uint32_t DataBuffer_read_u32(DataBuffer* buf) {
    return api_boundary([&] {
        unsigned char le[4];
        plat::read_at_position(buf, le, 4);
        uint32_t v = 0;
        // Each byte is widened before the shift, because a promoted int shifted by 24 could reach
        // the sign bit. 78 56 34 12 gives 0x12345678 again.
        for (int i = 0; i < 4; ++i) v |= uint32_t{le[i]} << (8 * i);
        return v;
    });
}

}  // extern "C"
