// DataBuffer: ownership, relocation, and the stream primitives that treat a
// buffer as a small file (the relation blocks are encoded through them).
#include "platform/data_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orvalo_platform.h"
#include "support/fatal.h"

namespace orv::plat {
namespace {

template <class Fn, class... Args>
auto c_call(Fn fn, Args... args) {
    return diag::call_host(fn, args...);
}

std::vector<unsigned char> contents(const DataBuffer* buf, uint32_t n) {
    return {buf->datos, buf->datos + n};
}

TEST(DataBuffer, CreateCopyAndDestroy) {
    DataBuffer* zero = DataBuffer_create(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_NE(zero->datos, nullptr);  // datos is never NULL
    EXPECT_EQ(zero->tamanyo, 0u);

    DataBuffer* buf = DataBuffer_create(8);
    EXPECT_EQ(buf->tamanyo, 8u);
    EXPECT_EQ(buf->ocupado, 0u);
    EXPECT_EQ(buf->posicion, 0u);
    EXPECT_EQ(contents(buf, 8), std::vector<unsigned char>(8, 0));

    DataBuffer* from = DataBuffer_create_from("abc", 3);
    EXPECT_EQ(from->tamanyo, 3u);
    EXPECT_EQ(from->ocupado, 3u);
    from->posicion = 1;
    DataBuffer* copy = DataBuffer_copy(from);
    from->datos[0] = 'z';  // the copy owns its own bytes
    EXPECT_EQ(contents(copy, 3), (std::vector<unsigned char>{'a', 'b', 'c'}));
    EXPECT_EQ(copy->ocupado, 3u);
    EXPECT_EQ(copy->posicion, 1u);

    DataBuffer_destroy(&zero);
    DataBuffer_destroy(&buf);
    DataBuffer_destroy(&from);
    DataBuffer_destroy_item(copy);
    DataBuffer_destroy_item(nullptr);
    EXPECT_EQ(buf, nullptr);
    DataBuffer_destroy(&buf);  // a NULL pointer is accepted
    EXPECT_FATAL(c_call(DataBuffer_destroy, static_cast<DataBuffer**>(nullptr)), "(buf) != NULL");
    EXPECT_FATAL(c_call(DataBuffer_create_from, static_cast<const void*>(nullptr), 2u),
                 "(bytes) != NULL");
}

TEST(DataBuffer, RelocateKeepsContentsAndCutsPositions) {
    DataBuffer* buf = DataBuffer_create_from("abcdef", 6);
    buf->posicion = 5;
    DataBuffer_relocate(buf, 10);
    EXPECT_EQ(buf->tamanyo, 10u);
    EXPECT_EQ(buf->ocupado, 6u);
    EXPECT_EQ(contents(buf, 10),
              (std::vector<unsigned char>{'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0}));
    DataBuffer_relocate(buf, 3);
    EXPECT_EQ(buf->tamanyo, 3u);
    EXPECT_EQ(buf->ocupado, 3u);
    EXPECT_EQ(buf->posicion, 3u);
    EXPECT_EQ(contents(buf, 3), (std::vector<unsigned char>{'a', 'b', 'c'}));
    // Growing again shows zeros, never the bytes cut off before.
    DataBuffer_relocate(buf, 6);
    EXPECT_EQ(contents(buf, 6), (std::vector<unsigned char>{'a', 'b', 'c', 0, 0, 0}));
    DataBuffer_relocate(buf, 0);
    EXPECT_EQ(buf->ocupado, 0u);
    DataBuffer_destroy(&buf);
}

TEST(DataBuffer, StreamPrimitivesRoundTrip) {
    DataBuffer* buf = DataBuffer_create(0);
    DataBuffer_write_u8(buf, 0xAB);
    DataBuffer_write_u32(buf, 0x01020304);
    DataBuffer_write_bytes(buf, "key", 3);
    EXPECT_EQ(buf->ocupado, 8u);
    EXPECT_EQ(buf->posicion, 8u);
    EXPECT_EQ(contents(buf, 8),
              (std::vector<unsigned char>{0xAB, 4, 3, 2, 1, 'k', 'e', 'y'}));  // little-endian
    DataBuffer_seek(buf, 0);
    EXPECT_EQ(DataBuffer_read_u8(buf), 0xAB);
    EXPECT_EQ(DataBuffer_read_u32(buf), 0x01020304u);
    char key[3];
    DataBuffer_read_bytes(buf, key, 3);
    EXPECT_EQ(std::string(key, 3), "key");
    EXPECT_EQ(buf->posicion, 8u);
    DataBuffer_destroy(&buf);
}

TEST(DataBuffer, WriteGrowsByDoublingAndSetsOcupadoToItsEnd) {
    struct Case {
        uint32_t capacity;
        uint32_t position;
        uint32_t length;
        uint32_t expected_capacity;
    };
    const Case cases[] = {
        {0, 0, 1, 16},     // an empty buffer starts with room for small writes
        {4, 0, 5, 8},      // doubling
        {4, 4, 100, 104},  // a write larger than double is given exactly its size
        {10, 2, 8, 10},    // fits: no growth
        {12, 12, 1, 24},   // a write at the very end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.position) + "/" +
                     std::to_string(c.length));
        DataBuffer* buf = DataBuffer_create(c.capacity);
        std::memset(buf->datos, 'o', c.capacity);
        buf->ocupado = c.capacity;
        DataBuffer_seek(buf, c.position);
        const std::vector<unsigned char> data(c.length, 'n');
        DataBuffer_write_bytes(buf, data.data(), c.length);
        EXPECT_EQ(buf->tamanyo, c.expected_capacity);
        EXPECT_EQ(buf->ocupado, c.position + c.length);
        EXPECT_EQ(buf->posicion, c.position + c.length);
        std::vector<unsigned char> expected(c.position, 'o');
        expected.insert(expected.end(), c.length, 'n');
        EXPECT_EQ(contents(buf, buf->ocupado), expected);
        DataBuffer_destroy(&buf);
    }
}

TEST(DataBuffer, RewindAndRewriteShorterLeavesOnlyTheNewEncoding) {
    // The relation code rewinds a block and writes a new encoding over it;
    // the block then holds exactly what was written.
    DataBuffer* buf = DataBuffer_create(4);
    DataBuffer_write_bytes(buf, "abcdefghij", 10);
    DataBuffer_seek(buf, 0);
    DataBuffer_write_bytes(buf, "XY", 2);
    EXPECT_EQ(buf->ocupado, 2u);
    DataBuffer_seek(buf, 0);
    char out[2];
    DataBuffer_read_bytes(buf, out, 2);
    EXPECT_FATAL(c_call(DataBuffer_read_u8, buf), "buf->posicion + length <= buf->ocupado");
    // Writing past the bytes in use fills the gap with zeros, not old bytes.
    DataBuffer_seek(buf, 5);
    DataBuffer_write_u8(buf, 'Z');
    EXPECT_EQ(contents(buf, 6), (std::vector<unsigned char>{'X', 'Y', 0, 0, 0, 'Z'}));
    DataBuffer_destroy(&buf);
}

TEST(DataBuffer, WriteFromItsOwnBytesSurvivesGrowth) {
    DataBuffer* buf = DataBuffer_create_from("abcdefgh", 8);
    DataBuffer_seek(buf, 8);
    // The source lives in the buffer that the write reallocates.
    DataBuffer_write_bytes(buf, buf->datos, 8);
    DataBuffer_write_bytes(buf, buf->datos + 2, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->datos), buf->ocupado),
              "abcdefghabcdefghcdef");
    DataBuffer_destroy(&buf);
}

TEST(DataBuffer, MisuseIsFatalAndChangesNothing) {
    DataBuffer* buf = DataBuffer_create_from("abcd", 4);
    DataBuffer_seek(buf, 2);
    char out[4];
    EXPECT_FATAL(c_call(DataBuffer_read_bytes, buf, static_cast<void*>(out), 3u),
                 "buf->posicion + length <= buf->ocupado");
    EXPECT_FATAL(c_call(DataBuffer_read_u32, buf), "buf->posicion + length <= buf->ocupado");
    EXPECT_EQ(buf->posicion, 2u);
    EXPECT_FATAL(c_call(DataBuffer_seek, buf, 5u), "pos <= buf->tamanyo");
    EXPECT_FATAL(c_call(DataBuffer_write_bytes, buf, static_cast<const void*>(nullptr), 1u),
                 "(bytes) != NULL");
    EXPECT_EQ(buf->ocupado, 4u);
    EXPECT_EQ(buf->posicion, 2u);

    // Callers set ocupado by hand; a value past the capacity must not let a
    // read or a copy run off the end of datos.
    buf->ocupado = 5;
    EXPECT_FATAL(c_call(DataBuffer_read_u8, buf), "buf->ocupado <= buf->tamanyo");
    EXPECT_FATAL(c_call(DataBuffer_copy, static_cast<const DataBuffer*>(buf)),
                 "buf->ocupado <= buf->tamanyo");
    EXPECT_FATAL(c_call(DataBuffer_write_u8, buf, uint8_t{1}), "buf->ocupado <= buf->tamanyo");
    EXPECT_FATAL(check_data_buffer(buf), "buf->ocupado <= buf->tamanyo");
    buf->ocupado = 4;
    EXPECT_FATAL(c_call(DataBuffer_write_u8, static_cast<DataBuffer*>(nullptr), uint8_t{1}),
                 "(buf) != NULL");
    DataBuffer_destroy(&buf);

    // A write that would take the buffer past 4 GiB - 1 bytes is refused before
    // any byte is touched.
    unsigned char tiny[1] = {0};
    DataBuffer edge{std::numeric_limits<uint32_t>::max(), 0, tiny,
                    std::numeric_limits<uint32_t>::max() - 1};
    EXPECT_FATAL(c_call(DataBuffer_write_u32, &edge, 1u), "end <= kMaxCapacity");
}

TEST(DataBuffer, InternalHelpers) {
    const std::byte bytes[] = {std::byte{1}, std::byte{2}};
    DataBufferPtr buf(data_buffer_from(bytes));
    EXPECT_EQ(buf->tamanyo, 2u);
    EXPECT_EQ(buf->ocupado, 2u);
    const auto used = used_bytes(*buf);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[1], std::byte{2});
    buf->ocupado = 1;
    EXPECT_EQ(used_bytes(*buf).size(), 1u);
    DataBufferPtr empty(new_data_buffer(0));
    EXPECT_TRUE(used_bytes(*empty).empty());
    free_data_buffer(data_buffer_from({}));
}

}  // namespace
}  // namespace orv::plat
