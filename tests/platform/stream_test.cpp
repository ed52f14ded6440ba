// The serialisation streams: round trips on memory and on files, the exact
// encoding, buffering, damaged and hostile input, I/O failures, and the
// SaveStream / MemoryFile functions of the C interface.
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "orvalo_platform.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/env.h"
#include "platform/memory_file.h"
#include "support/fatal.h"
#include "support/test_db.h"

// ---- Allocation watch ---------------------------------------------------------
// The largest single operator new request while a watch is on: shows that a
// hostile length is refused before anything is allocated for it.
namespace {
// The operators below replace the global ones for the whole program, so while this is true any
// code that uses them is measured, including the library under test and the test framework.
bool g_watch_allocations = false;
size_t g_largest_allocation = 0;

// The size is noted before malloc is tried, so a huge request counts even if it then fails. A
// request for zero bytes becomes one byte because malloc(0) may return null, which the throwing
// operators would take for exhausted memory.
void* watched_alloc(size_t n) {
    if (g_watch_allocations) g_largest_allocation = std::max(g_largest_allocation, n);
    return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

// Kept out of line so that the compiler never pairs an inlined malloc with an
// inlined free across a new/delete expression.
#define ORV_TEST_NOINLINE __attribute__((noinline))
// The throwing forms must not return null, so a failed malloc becomes std::bad_alloc here. The
// array form has its own copy, which keeps both kinds of request going through the watch.
ORV_TEST_NOINLINE void* operator new(size_t n) {
    void* p = watched_alloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
ORV_TEST_NOINLINE void* operator new[](size_t n) {
    void* p = watched_alloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// The nothrow forms hand a null from malloc to the caller as it is. They are replaced as well,
// otherwise containers or code using them would go unmeasured.
ORV_TEST_NOINLINE void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return watched_alloc(n);
}
ORV_TEST_NOINLINE void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return watched_alloc(n);
}
// Memory from the operators above comes from malloc, so each matching form of delete has to end in
// free; replacing only some of them could pair malloc with a foreign release. Over-aligned types
// use other overloads, which are not replaced and not measured.
ORV_TEST_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
ORV_TEST_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
ORV_TEST_NOINLINE void operator delete(void* p, size_t) noexcept { std::free(p); }
ORV_TEST_NOINLINE void operator delete[](void* p, size_t) noexcept { std::free(p); }
ORV_TEST_NOINLINE void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
ORV_TEST_NOINLINE void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orv::plat {
namespace {

using test::fatal_expression;

// Turns the watch on for one scope. The maximum is zeroed before the flag is set, and it can still
// be read until the next watch starts. Watches must not be nested: an inner one resets the maximum
// and its end switches measuring off for the outer one too.
class AllocationWatch {
public:
    AllocationWatch() {
        g_largest_allocation = 0;
        g_watch_allocations = true;
    }
    ~AllocationWatch() { g_watch_allocations = false; }
    size_t largest() const { return g_largest_allocation; }
};

// ---- A File in memory that counts its calls and fails on request -------------

class VectorFile : public File {
public:
    // The path is only a label and nothing on disk is opened. Tests pass their own so that they
    // can look for it in the text of a fatal error.
    explicit VectorFile(std::string path = "/data/test.idx") : path_(std::move(path)) {}

    const std::string& path() const override { return path_; }
    // The call is counted before the error check, so failed reads count too. The test against the
    // size comes before the subtraction, which would wrap for an offset past the end. Near the end
    // fewer bytes come back: with 4 bytes of data, reading 4 at offset 1 returns 3.
    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        ++reads;
        if (read_error != 0) return read_error;
        if (offset >= data.size()) return 0;
        const size_t k = std::min<uint64_t>(n, data.size() - offset);
        std::memcpy(buf, data.data() + offset, k);
        return static_cast<int64_t>(k);
    }
    int64_t pwrite(uint64_t offset, const void* buf, size_t n) override {
        ++writes;
        if (write_error != 0) return write_error;
        // Reports half of the request and stores nothing: a write of 16 bytes returns 8. No error
        // code goes with it, so the caller can detect the failure only by comparing counts.
        if (short_write) return static_cast<int64_t>(n / 2);
        // A write past the end grows the vector, and resize fills the gap with zeros, much as a
        // file with a hole reads back.
        if (data.size() < offset + n) data.resize(offset + n);
        std::memcpy(data.data() + offset, buf, n);
        return static_cast<int64_t>(n);
    }
    // One gathered call counts as one write however many pieces it has, which is what the
    // buffering tests rely on when they limit the number of writes. The short_write switch is not
    // consulted here; it acts on pwrite alone.
    int64_t pwritev(uint64_t offset, std::span<const std::span<const std::byte>> pieces) override {
        ++writes;
        if (write_error != 0) return write_error;
        uint64_t at = offset;
        for (const auto& piece : pieces) {
            if (data.size() < at + piece.size()) data.resize(at + piece.size());
            // An empty span may hold a null pointer, and memcpy must not be given one even for
            // zero bytes.
            if (!piece.empty()) std::memcpy(data.data() + at, piece.data(), piece.size());
            at += piece.size();
        }
        return static_cast<int64_t>(at - offset);
    }
    int64_t size() override {
        return size_error != 0 ? size_error : static_cast<int64_t>(data.size());
    }
    int truncate(uint64_t length) override {
        data.resize(length);
        return 0;
    }
    int sync() override { return 0; }
    int lock(uint64_t, uint64_t, LockMode) override { return 0; }
    int unlock(uint64_t, uint64_t) override { return 0; }
    int mtime_ns(int64_t* out) override {
        *out = 0;
        return 0;
    }
    int set_mtime_ns(int64_t) override { return 0; }

    // Open to the tests, which fill it, inspect it and resize it between calls, for example to
    // make a file shrink while a reader is open on it.
    std::vector<unsigned char> data;
    int reads = 0;
    int writes = 0;
    // Zero means no failure. Any other value is returned by the call as it stands, so tests set
    // negative errno codes such as -EIO.
    int read_error = 0;
    int write_error = 0;
    int size_error = 0;
    bool short_write = false;

private:
    std::string path_;
};

// ---- A record that uses every primitive ----------------------------------------

struct Record {
    uint8_t u8a = 0, u8b = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    int32_t i32a = 0, i32b = 0;
    uint64_t u64 = 0;
    int64_t i64a = 0, i64b = 0;
    // The defaults are the opposite of what sample_record sets, so a flag that was not read back
    // makes the comparison fail.
    bool yes = false, no = true;
    std::vector<std::byte> raw;
    std::string empty_string, text;
    std::wstring empty_wide, wide;
    std::vector<std::string> strings;
    std::vector<unsigned char> buffer, empty_buffer;
    std::vector<unsigned char> memory, empty_memory;
    std::optional<uint32_t> present, absent;
    std::vector<int64_t> items;
    // Compares every member in turn. A new field therefore also needs a line in write_record and
    // in read_record, and a value in sample_record that differs from its default, or a lost field
    // would pass unnoticed.
    bool operator==(const Record&) const = default;
};

// Takes the values most likely to break an encoding: the ends of the integer ranges, negative
// numbers, embedded NULs and empty fields. Members not set here, such as the empty strings and the
// absent optional, are meant to stay at their defaults.
Record sample_record() {
    Record r;
    r.u8a = 0;
    r.u8b = 255;
    r.u16 = 0xBEEF;
    r.u32 = 0xDEADBEEF;
    r.i32a = std::numeric_limits<int32_t>::min();
    r.i32b = -1;
    r.u64 = std::numeric_limits<uint64_t>::max();
    r.i64a = std::numeric_limits<int64_t>::min();
    r.i64b = -2;
    r.yes = true;
    r.no = false;
    r.raw = {std::byte{1}, std::byte{0}, std::byte{0xFF}};
    // The explicit length keeps the constructor from stopping at the NUL after the first word. The
    // literal spells out 18 bytes, so 19 also takes in its terminator and the text ends in a NUL
    // as well.
    r.text = std::string("clave\0con NUL y \xC3\xB1", 19);
    r.wide = L"a\u00f1\u20ac\U0001F600";
    // This lies above the last Unicode code point, 0x10FFFF, so the round trip also shows that
    // wide characters are stored as plain 32-bit units without being checked as text.
    r.wide.push_back(static_cast<wchar_t>(0x7FFFFFFF));
    r.strings = {"", "a", "\xC3\xBC"};
    r.buffer = {9, 8, 7, 6};
    for (int i = 0; i < 256; ++i) r.memory.push_back(static_cast<unsigned char>(i));
    r.present = 7;
    r.items = {1, -1, std::numeric_limits<int64_t>::max()};
    return r;
}

// The encoding carries no tags or field names, so read_record must make the same calls in the same
// order. Moving a line in one of them without the other makes each later field read from the wrong
// bytes.
void write_record(StreamWriter& w, const Record& r) {
    w.u8(r.u8a);
    w.u8(r.u8b);
    w.u16(r.u16);
    w.u32(r.u32);
    w.i32(r.i32a);
    w.i32(r.i32b);
    w.u64(r.u64);
    w.i64(r.i64a);
    w.i64(r.i64b);
    w.boolean(r.yes);
    w.boolean(r.no);
    w.bytes(r.raw);
    w.string(r.empty_string);
    w.string(r.text);
    w.wstring(r.empty_wide);
    w.wstring(r.wide);
    w.string_array(r.strings);
    // Only the bytes in use are stored: the spare capacity must not appear.
    DataBufferPtr buf(new_data_buffer(10));
    std::memcpy(buf->datos, r.buffer.data(), r.buffer.size());
    buf->ocupado = static_cast<uint32_t>(r.buffer.size());
    // With four bytes in use, index 5 falls in the spare part of the ten allocated. Storing the
    // whole capacity would give back a longer buffer than the four bytes in the record.
    buf->datos[5] = 0x55;
    w.data_buffer(*buf);
    DataBufferPtr empty(new_data_buffer(0));
    w.data_buffer(*empty);
    MemoryFile mf{r.memory};
    w.memory_file(mf);
    MemoryFile empty_mf;
    w.memory_file(empty_mf);
    // The lambda dereferences the optional, so it may run only when the flag is true; for the
    // absent one it must not be called at all.
    w.optional(r.present.has_value(), [&] { w.u32(*r.present); });
    w.optional(r.absent.has_value(), [&] { w.u32(*r.absent); });
    w.array(static_cast<uint32_t>(r.items.size()), [&](uint32_t i) { w.i64(r.items[i]); });
}

// A buffer that comes from a stream is allocated at exactly its used size, so both counts must
// agree. The bytes are copied out, and the buffer need not outlive the call.
std::vector<unsigned char> buffer_bytes(const DataBuffer& buf) {
    EXPECT_EQ(buf.ocupado, buf.tamanyo);
    return {buf.datos, buf.datos + buf.ocupado};
}

Record read_record(StreamReader& rd) {
    Record r;
    r.u8a = rd.u8();
    r.u8b = rd.u8();
    r.u16 = rd.u16();
    r.u32 = rd.u32();
    r.i32a = rd.i32();
    r.i32b = rd.i32();
    r.u64 = rd.u64();
    r.i64a = rd.i64();
    r.i64b = rd.i64();
    r.yes = rd.boolean();
    r.no = rd.boolean();
    // A run written with bytes() has no length in front of it, so the reader has to know the size
    // beforehand: 3 must match the raw field set in sample_record.
    r.raw.resize(3);
    rd.bytes(r.raw);
    r.empty_string = rd.string();
    r.text = rd.string();
    r.empty_wide = rd.wstring();
    r.wide = rd.wstring();
    r.strings = rd.string_array();
    r.buffer = buffer_bytes(*rd.data_buffer());
    r.empty_buffer = buffer_bytes(*rd.data_buffer());
    r.memory = rd.memory_file()->bytes;
    r.empty_memory = rd.memory_file()->bytes;
    // When the stored flag is 0 the lambda is not run and the member stays empty, which is how an
    // absent value comes back as absent.
    rd.optional([&] { r.present = rd.u32(); });
    rd.optional([&] { r.absent = rd.u32(); });
    // The 8 is the size of one item in bytes. It lets the reader compare count times 8 with what
    // remains before the loop starts, so a damaged count cannot drive the vector to grow.
    rd.array(8, [&](uint32_t) { r.items.push_back(rd.i64()); });
    return r;
}

std::vector<unsigned char> encode(const Record& r) {
    std::vector<unsigned char> out;
    StreamWriter w(out);
    write_record(w, r);
    w.finish();
    return out;
}

// ---- Round trips -------------------------------------------------------------

// Where a record is written and where it is read from. Small buffers make
// every field cross a buffer boundary somewhere.
struct Route {
    const char* name;
    size_t write_buffer;  // 0: memory
    size_t read_buffer;   // 0: memory
};

class StreamRoundTrip : public testing::TestWithParam<Route> {};

TEST_P(StreamRoundTrip, PrimitivesReadBack) {
    const Route route = GetParam();
    const Record in = sample_record();
    // Three bytes of something else come first: streams start at an offset.
    const std::vector<unsigned char> prefix = {'X', 'Y', 'Z'};
    std::vector<unsigned char> encoded;
    if (route.write_buffer == 0) {
        // A memory writer appends to what the vector already holds, so its position starts at 3
        // and not at 0. The file writer below is told the same offset explicitly instead.
        encoded = prefix;
        StreamWriter w(encoded);
        EXPECT_EQ(w.position(), 3u);
        write_record(w, in);
        w.finish();
        EXPECT_EQ(w.position(), encoded.size());
    } else {
        VectorFile file;
        file.data = prefix;
        StreamWriter w(file, 3, route.write_buffer);
        write_record(w, in);
        w.finish();
        EXPECT_EQ(w.position(), file.data.size());
        encoded = file.data;
    }
    EXPECT_EQ(std::vector<unsigned char>(encoded.begin(), encoded.begin() + 3), prefix);
    // Every route writes the same bytes.
    std::vector<unsigned char> reference = prefix;
    // Encoded again from offset 0 and without a prefix, so the comparison also shows that the
    // bytes do not depend on where the stream starts or on the buffer size.
    const auto body = encode(in);
    reference.insert(reference.end(), body.begin(), body.end());
    EXPECT_EQ(encoded, reference);

    Record out;
    if (route.read_buffer == 0) {
        // The prefix is cut off by the span itself, since a memory reader has no start offset. Its
        // positions count from the start of the span, so only the file branch compares the
        // position with the full length.
        StreamReader rd{std::span<const unsigned char>(encoded).subspan(3)};
        out = read_record(rd);
        EXPECT_EQ(rd.remaining(), 0u);
    } else {
        VectorFile file;
        file.data = encoded;
        StreamReader rd(file, 3, route.read_buffer);
        EXPECT_EQ(rd.position(), 3u);
        out = read_record(rd);
        EXPECT_EQ(rd.remaining(), 0u);
        EXPECT_EQ(rd.position(), encoded.size());
    }
    EXPECT_EQ(out, in);
}

// Sizes 1, 5, 7 and 13 do not line up with the fields. The record opens with two u8, a u16 and a
// u32, the last at bytes 4 to 7, so a buffer of five bytes ends just one byte into it.
INSTANTIATE_TEST_SUITE_P(
    Routes, StreamRoundTrip,
    testing::Values(Route{"MemoryToMemory", 0, 0}, Route{"MemoryToTinyFileBuffer", 0, 1},
                    Route{"MemoryToSmallFileBuffer", 0, 5}, Route{"TinyFileBufferToMemory", 1, 0},
                    Route{"SmallFileBuffers", 7, 13},
                    Route{"LargeBuffersBothWays", kStreamBufferSize, kStreamBufferSize}),
    [](const auto& info) { return std::string(info.param.name); });

// A round trip cannot notice a change made alike in writer and reader; comparing with literal
// bytes can. A difference here means that data stored earlier would no longer be read correctly.
TEST(StreamEncoding, BytesAreLittleEndianWithLengthsFirst) {
    std::vector<unsigned char> out;
    StreamWriter w(out);
    w.u16(0x0102);
    w.boolean(true);
    w.i32(-2);
    w.i64(-2);
    w.string("ab");
    // The length counts characters, not bytes: two here, followed by eight bytes. U+1F600 is the
    // single unit 0x0001F600, stored as 00 F6 01 00, with no surrogate pair.
    w.wstring(L"\u00e9\U0001F600");
    w.string_array(std::vector<std::string>{"c"});
    DataBufferPtr buf(new_data_buffer(4));
    buf->datos[0] = 5;
    buf->datos[1] = 6;
    buf->ocupado = 2;
    w.data_buffer(*buf);
    // A memory file has a length of eight bytes, while strings, data buffers and arrays have one
    // of four.
    w.memory_file(MemoryFile{{0xAA}});
    w.optional(false, [] {});
    w.optional(true, [&] { w.u8(0x11); });
    w.array(2, [&](uint32_t i) { w.u8(static_cast<uint8_t>(i)); });
    const std::vector<unsigned char> expected = {
        0x02, 0x01,                                            // u16
        0x01, 0x00,                                            // boolean as u16
        0xFE, 0xFF, 0xFF, 0xFF,                                // i32
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,        // i64
        0x02, 0x00, 0x00, 0x00, 'a',  'b',                     // string
        0x02, 0x00, 0x00, 0x00, 0xE9, 0x00, 0x00, 0x00,        // wstring: count, UTF-32LE
        0x00, 0xF6, 0x01, 0x00,                                //
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'c',   // string array
        0x02, 0x00, 0x00, 0x00, 0x05, 0x06,                    // data buffer: ocupado bytes
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA,  // memory file: u64 length
        0x00,                                                  // absent
        0x01, 0x11,                                            // present, item
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,                    // array
    };
    EXPECT_EQ(out, expected);
}

TEST(StreamFile, RealFileRoundTripsAtAnOffset) {
    // A folder of its own: the same test runs at the same time in other
    // builds and suites.
    orv::test::TempDir dir;
    const std::string path = dir.file("stream_test.bin");
    Env* env = Env::system();
    const Record in = sample_record();
    {
        // This inner scope closes the file before it is opened again for reading. The writer is
        // declared after the file and so is destroyed first, while the file it refers to still
        // exists.
        std::unique_ptr<File> file;
        ASSERT_EQ(env->open(path, OpenMode::kCreateReadWrite, &file), 0);
        ASSERT_EQ(file->pwrite(0, "head", 4), 4);
        StreamWriter w(*file, 100);
        write_record(w, in);
        w.finish();
    }
    std::unique_ptr<File> file;
    ASSERT_EQ(env->open(path, OpenMode::kRead, &file), 0);
    StreamReader rd(*file, 100);
    EXPECT_EQ(read_record(rd), in);
    EXPECT_EQ(rd.remaining(), 0u);
    env->remove(path);
}

// ---- Buffering ---------------------------------------------------------------

TEST(StreamBuffering, SmallFieldsCostOneWriteAndOneRead) {
    VectorFile file;
    {
        StreamWriter w(file, 0);
        // This makes 400000 bytes. The check for zero writes below holds only while the default
        // buffer has room for all of them, so reducing that size also means reducing this loop.
        for (uint32_t i = 0; i < 100000; ++i) w.u32(i);
        EXPECT_EQ(file.writes, 0);  // all of it is still in the buffer
        w.finish();
    }
    EXPECT_EQ(file.writes, 1);
    ASSERT_EQ(file.data.size(), 400000u);
    StreamReader rd(file, 0);
    for (uint32_t i = 0; i < 100000; ++i) ASSERT_EQ(rd.u32(), i);
    // The reader takes the file length when it is opened, so it needs no extra read at the end to
    // find out that nothing is left.
    EXPECT_EQ(file.reads, 1);
}

TEST(StreamBuffering, FiveMebibyteStringGoesStraightThrough) {
    std::string big(5u << 20, '\0');
    // The product alone repeats after 256 bytes; the second term shifts the pattern by one in each
    // 4096-byte block. Index 0 gives 0 and index 4096 gives 1, so a block copied to the wrong
    // place does not go unnoticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
    VectorFile file;
    {
        StreamWriter w(file, 0);
        w.u32(1);
        w.string(big);
        w.u32(2);
        w.finish();
    }
    // The buffered head and the run in one gathered write, then the tail.
    EXPECT_LE(file.writes, 2);
    // The 12 extra bytes are the two u32 values and the four-byte length of the string.
    ASSERT_EQ(file.data.size(), big.size() + 12);
    StreamReader rd(file, 0);
    EXPECT_EQ(rd.u32(), 1u);
    EXPECT_EQ(rd.string(), big);
    EXPECT_EQ(rd.u32(), 2u);
    EXPECT_EQ(rd.remaining(), 0u);
    EXPECT_LE(file.reads, 3);

    std::vector<unsigned char> mem;
    StreamWriter mw(mem);
    mw.string(big);
    StreamReader mr{std::span<const unsigned char>(mem)};
    EXPECT_EQ(mr.string(), big);
}

TEST(StreamBuffering, SkipMovesWithinAndBeyondTheBuffer) {
    VectorFile file;
    // Each byte holds its own offset, so the value read shows directly where the stream stands.
    for (int i = 0; i < 64; ++i) file.data.push_back(static_cast<unsigned char>(i));
    StreamReader rd(file, 0, 8);
    EXPECT_EQ(rd.u8(), 0);
    rd.skip(3);
    EXPECT_EQ(rd.u8(), 4);
    // The stream is at 5 and moves to 45, well past the buffer of 8. Reading one byte leaves it at
    // 46, so 18 of the 64 remain; skipping exactly those is allowed and one more is fatal.
    rd.skip(40);
    EXPECT_EQ(rd.u8(), 45);
    EXPECT_EQ(rd.remaining(), 18u);
    rd.skip(18);
    EXPECT_FATAL(rd.skip(1), "bytes needed <= bytes remaining");
}

TEST(StreamBuffering, PeekHandsOverBytesInPlaceAndNothingPastTheEnd) {
    VectorFile file;
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<unsigned char>(i));
    file.data = bytes;
    StreamReader on_file(file, 0, 8);
    StreamReader on_memory{std::span<const unsigned char>(bytes)};
    for (StreamReader* rd : {&on_file, &on_memory}) {
        rd->skip(5);
        const unsigned char* p = rd->peek(6);  // beyond the first buffer of 8
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 5);
        EXPECT_EQ(p[5], 10);
        EXPECT_EQ(rd->position(), 5u);  // peek does not move
        EXPECT_EQ(rd->u8(), 5);
        // One byte was read after the skip of 5, so this goes from 6 to 58 and leaves bytes 58 to
        // 63. Asking peek for seven then gives null and no fatal error, unlike skip, so a caller
        // can probe for the end.
        rd->skip(52);
        EXPECT_EQ(rd->remaining(), 6u);
        EXPECT_EQ(rd->peek(7), nullptr);  // fewer remain
        ASSERT_NE(rd->peek(6), nullptr);
        EXPECT_EQ(rd->peek(6)[5], 63);
    }
    // For a file the buffer size is a second limit: 64 bytes remain, yet nine cannot be handed
    // over from a buffer of eight. The refusal leaves the stream usable, as the next peek shows.
    StreamReader fresh(file, 0, 8);
    EXPECT_EQ(fresh.peek(9), nullptr);  // more than the buffer holds
    ASSERT_NE(fresh.peek(8), nullptr);
    EXPECT_EQ(fresh.peek(8)[7], 7);
}

// ---- Damaged and hostile input -------------------------------------------------

bool is_bounds_refusal(const std::string& expression) {
    // Three checks can stop a truncated record: for fixed sizes, for lengths and for counts. Which
    // one fires depends on the field the cut falls in, so any of them is accepted.
    return expression == "bytes needed <= bytes remaining" ||
           expression == "length <= bytes remaining" ||
           expression == "count * item size <= bytes remaining";
}

TEST(StreamDamage, TruncationAtEveryByteIsRefused) {
    const Record in = sample_record();
    const std::vector<unsigned char> full = encode(in);
    // The full length is left out on purpose. The last byte belongs to the last array item, so no
    // shorter prefix is a complete record and each has to be refused.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // An exact-size heap copy: a read past its end is a sanitizer report.
        auto exact = std::make_unique<unsigned char[]>(cut == 0 ? 1 : cut);
        std::copy(full.begin(), full.begin() + cut, exact.get());
        StreamReader mem{std::span<const unsigned char>(exact.get(), cut)};
        EXPECT_TRUE(is_bounds_refusal(fatal_expression([&] { read_record(mem); })));

        VectorFile file;
        file.data.assign(full.begin(), full.begin() + cut);
        StreamReader rd(file, 0, 4);
        EXPECT_TRUE(is_bounds_refusal(fatal_expression([&] { read_record(rd); })));
    }
    // The uncut record must pass, which shows that the refusals above come from the cuts and not
    // from the record itself.
    StreamReader whole{std::span<const unsigned char>(full)};
    EXPECT_NO_FATAL(EXPECT_EQ(read_record(whole), in));
}

// Builds a little-endian length or count followed by filler: le32(4, 3) gives 04 00 00 00 and
// three 'p', a string that claims one byte more than there is.
std::vector<unsigned char> le32(uint32_t v, size_t padding) {
    std::vector<unsigned char> out(4 + padding, 'p');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
    return out;
}

struct HostileCase {
    const char* name;
    std::vector<unsigned char> input;
    std::function<void(StreamReader&)> read;
    const char* expression;
};

TEST(StreamDamage, LengthsAndCountsBeyondTheInputAreRefusedBeforeAllocating) {
    // The length of a memory file is a u64, here with all bits set, followed by a single byte of
    // content.
    std::vector<unsigned char> huge_memory_file(8, 0xFF);
    huge_memory_file.push_back(0);
    // Some counts sit at an edge. 0x40000001 wide characters take 0x100000004 bytes, which in 32
    // bits would wrap to 4 and seem to fit in the 12 present. Two strings need at least 8 bytes
    // for their lengths alone, and 7 are there. One item of 16 bytes does not fit in 15.
    const std::vector<HostileCase> cases = {
        {"string", le32(0xFFFFFFFF, 3), [](StreamReader& r) { r.string(); },
         "length <= bytes remaining"},
        {"string one byte short", le32(4, 3), [](StreamReader& r) { r.string(); },
         "length <= bytes remaining"},
        {"wide string", le32(0x40000001, 12), [](StreamReader& r) { r.wstring(); },
         "length <= bytes remaining"},
        {"string array", le32(0xFFFFFFFF, 16), [](StreamReader& r) { r.string_array(); },
         "count * item size <= bytes remaining"},
        {"string array of empty strings", le32(2, 7), [](StreamReader& r) { r.string_array(); },
         "count * item size <= bytes remaining"},
        {"data buffer", le32(0x80000000, 8), [](StreamReader& r) { r.data_buffer(); },
         "length <= bytes remaining"},
        {"memory file", huge_memory_file, [](StreamReader& r) { r.memory_file(); },
         "length <= bytes remaining"},
        {"count of large items", le32(1, 15), [](StreamReader& r) { r.read_count(16); },
         "count * item size <= bytes remaining"},
        {"count times item size overflows", le32(3, 8),
         [](StreamReader& r) { r.read_count(std::numeric_limits<size_t>::max() / 2); },
         "count * item size <= bytes remaining"},
        {"array", le32(1000, 100), [](StreamReader& r) { r.array(8, [&](uint32_t) { r.u64(); }); },
         "count * item size <= bytes remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamReader mem{std::span<const unsigned char>(c.input)};
        // Started after the input and the reader exist, so that their memory does not count. The
        // limit of 4096 below is not zero because building the error report allocates a little as
        // well.
        AllocationWatch watch;
        EXPECT_EQ(fatal_expression([&] { c.read(mem); }), c.expression);
        EXPECT_LT(watch.largest(), size_t{4096});
    }
}

TEST(StreamDamage, ExactCountsAreAccepted) {
    auto input = le32(2, 8);
    // Eight zero bytes are two strings of length 0, and 2 * 4 is exactly what remains: the check
    // must refuse only what exceeds the input, not what uses it up.
    std::fill(input.begin() + 4, input.end(), 0);
    StreamReader rd{std::span<const unsigned char>(input)};
    EXPECT_EQ(rd.string_array(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(rd.remaining(), 0u);
    StreamReader counted{std::span<const unsigned char>(input)};
    EXPECT_EQ(counted.read_count(4), 2u);
}

TEST(StreamDamage, FlagsOutsideTheirRangeAreRefused) {
    const std::vector<unsigned char> two = {2, 0};
    StreamReader b{std::span<const unsigned char>(two)};
    EXPECT_FATAL(b.boolean(), "boolean is 0 or 1");
    StreamReader p{std::span<const unsigned char>(two)};
    EXPECT_FATAL(p.optional([] {}), "presence flag is 0 or 1");
    // As a little-endian u16 this is 256. Its low byte is 0, so a reader that looked at one byte
    // only would take it for false.
    const std::vector<unsigned char> big_bool = {0, 1};
    StreamReader b2{std::span<const unsigned char>(big_bool)};
    EXPECT_FATAL(b2.boolean(), "boolean is 0 or 1");
}

TEST(StreamDamage, ReportNamesTheSourceAndTheBytePosition) {
    auto input = le32(0, 0);
    auto tail = le32(100, 2);
    input.insert(input.end(), tail.begin(), tail.end());
    StreamReader mem{std::span<const unsigned char>(input)};
    std::string text;
    EXPECT_EQ(fatal_expression(
                  [&] {
                      mem.u32();
                      mem.string();
                  },
                  &text),
              "length <= bytes remaining");
    // The u32 uses bytes 0 to 3, so the string field starts at 4. The report names the start of
    // the field, not the place after its length.
    EXPECT_NE(text.find("memory file at byte 4"), std::string::npos) << text;
    EXPECT_NE(text.find("100 bytes"), std::string::npos) << text;

    VectorFile file("/db/clientes.idx");
    file.data = input;
    StreamReader rd(file, 4);
    EXPECT_EQ(fatal_expression([&] { rd.string(); }, &text), "length <= bytes remaining");
    EXPECT_NE(text.find("/db/clientes.idx at byte 4"), std::string::npos) << text;
    // The length itself has been consumed when the check fails, so the stream now stands at 8
    // although the report spoke of byte 4. Positions count from the start of the file, not from
    // the start offset of the reader.
    EXPECT_EQ(rd.where(), "/db/clientes.idx at byte 8");
}

// ---- I/O failures ----------------------------------------------------------------

TEST(StreamFileErrors, FailedOrShortWritesAreFatalAndNameTheFile) {
    struct Case {
        const char* name;
        int error;
        bool short_write;
        size_t run;  // bytes written in one call
    };
    // The writer below has a buffer of 32 bytes. A run of 16 stays in it, so the failure appears
    // only when finish() flushes; a run of 64 does not fit and meets the failure as a large run.
    const Case cases[] = {
        {"buffered flush, disk full", -ENOSPC, false, 16},
        {"large run, I/O error", -EIO, false, 64},
        {"short write", 0, true, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VectorFile file("/db/full.idx");
        file.write_error = c.error;
        file.short_write = c.short_write;
        std::string text;
        EXPECT_EQ(fatal_expression(
                      [&] {
                          StreamWriter w(file, 0, 32);
                          // The temporary vector lives until the end of the full expression, so
                          // the pointer stays valid for the whole call.
                          w.bytes(std::vector<std::byte>(c.run).data(), c.run);
                          w.finish();
                      },
                      &text),
                  "write of the file succeeded");
        EXPECT_NE(text.find("/db/full.idx"), std::string::npos) << text;
        // A short write has no errno value, so there is no system error text to look for in that
        // case.
        if (c.error != 0) {
            EXPECT_NE(text.find(error_text(c.error)), std::string::npos) << text;
        }
    }
}

TEST(StreamFileErrors, ReadFailuresAreFatalAndNameTheFile) {
    VectorFile failing("/db/bad.idx");
    failing.data.assign(16, 0);
    StreamReader rd(failing, 0);
    // Set only once the reader exists, so that the failure is met by the first field and not by
    // the constructor.
    failing.read_error = -EIO;
    std::string text;
    EXPECT_EQ(fatal_expression([&] { rd.u32(); }, &text), "read of the file succeeded");
    EXPECT_NE(text.find("/db/bad.idx at byte 0"), std::string::npos) << text;

    // The file shrinks after the stream took its length.
    VectorFile shrinking("/db/shrunk.idx");
    shrinking.data.assign(16, 0);
    StreamReader rs(shrinking, 0);
    // The reader still believes in 16 bytes, so the u64 passes the bounds check and the shortage
    // shows only when the file delivers 2 bytes. It is therefore reported as a failed read, not as
    // damaged content.
    shrinking.data.resize(2);
    EXPECT_EQ(fatal_expression([&] { rs.u64(); }, &text), "read of the file succeeded");
    EXPECT_NE(text.find("shorter than when the stream opened it"), std::string::npos) << text;

    VectorFile no_size("/db/nosize.idx");
    no_size.size_error = -EACCES;
    EXPECT_FATAL(StreamReader(no_size, 0), "length of the file is known");

    VectorFile small("/db/small.idx");
    small.data.assign(3, 0);
    EXPECT_FATAL(StreamReader(small, 4), "start offset <= file length");
    // Starting exactly at the end is allowed and gives an empty stream; only an offset beyond the
    // length is refused.
    EXPECT_NO_FATAL(StreamReader(small, 3));
}

TEST(StreamFileErrors, WriterFlushesOnlyOnFinish) {
    std::vector<std::string> warnings;
    // The handler has no captures, because it is passed as a plain function pointer; the vector
    // reaches it through the datum argument.
    Diagnostics_set_warning_handler(
        [](int, const char* text, void* datum) {
            static_cast<std::vector<std::string>*>(datum)->push_back(text);
        },
        &warnings);
    VectorFile file("/db/unfinished.idx");
    // A writer ended by a fatal error writes nothing more, and says nothing.
    EXPECT_FATAL(
        {
            StreamWriter w(file, 0);
            w.u32(7);
            ORV_FAIL("a check of the caller");
        },
        "unexpected case");
    EXPECT_TRUE(file.data.empty());
    EXPECT_TRUE(warnings.empty());
    // A writer released without finish() is a caller's mistake: warned.
    { StreamWriter(file, 0).u32(7); }
    EXPECT_TRUE(file.data.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("/db/unfinished.idx"), std::string::npos);
    // The handler must be removed before the test ends, since its datum points to a local vector
    // and a later warning would write to it.
    Diagnostics_set_warning_handler(nullptr, nullptr);
}

TEST(ReadExact, ReportsShortReadsAndErrors) {
    VectorFile file;
    file.data = {1, 2, 3, 4};
    unsigned char out[4] = {};
    EXPECT_EQ(read_exact(file, 0, out, 4), 0);
    EXPECT_EQ(out[3], 4);
    // Only three bytes follow offset 1, and a partial result is turned into an error here, whereas
    // pread itself would return 3.
    EXPECT_EQ(read_exact(file, 1, out, 4), -EIO);
    // Reading nothing succeeds even past the end of the file, so callers need no special case for
    // empty runs.
    EXPECT_EQ(read_exact(file, 9, out, 0), 0);
    file.read_error = -EBADF;
    EXPECT_EQ(read_exact(file, 0, out, 1), -EBADF);
}

// ---- SaveStream and MemoryFile (the C interface) ---------------------------------

// A C function called as host code would call it: a fatal error inside comes
// back to the test's guard.
template <class Fn, class... Args>
auto c_call(Fn fn, Args... args) {
    return diag::call_host(fn, args...);
}

TEST(SaveStream, EveryFunctionRoundTrips) {
    MemoryFile* mf = MemoryFile_create_from("old", 3);
    SaveStream* w = SaveStream_open_memory(mf, CIERTO);
    EXPECT_EQ(MemoryFile_size(mf), 0u);  // writing empties the file
    // The unsigned values in this group have their top bit set, for example 200 and 60000, so a
    // detour through a signed type of the same width would change them if it were not undone.
    SaveStream_write_u8(w, 200);
    SaveStream_write_u16(w, 60000);
    SaveStream_write_u32(w, 4000000000u);
    SaveStream_write_i32(w, -5);
    SaveStream_write_u64(w, 1ull << 63);
    SaveStream_write_i64(w, -(1ll << 62));
    SaveStream_write_bool(w, CIERTO);
    SaveStream_write_bytes(w, "xyz", 3);
    SaveStream_write_string(w, "clave \xC3\xB1");
    SaveStream_write_wstring(w, L"ancho \u20ac");
    SaveStream_write_string(w, "\xC3\xB1u");  // read back as wide
    StringArray* arr = StringArray_create(0);
    StringArray_append(arr, "uno");
    StringArray_append(arr, "");
    SaveStream_write_string_array(w, arr);
    DataBuffer* buf = DataBuffer_create_from("\x01\x02", 2);
    SaveStream_write_data_buffer(w, buf);
    MemoryFile* inner = MemoryFile_create_from("inner", 5);
    SaveStream_write_memory_file(w, inner);
    EXPECT_EQ(SaveStream_remaining(w), 0u);
    // The writer has to be released before the file is opened for reading below, because a file
    // with an open writer refuses any reader.
    SaveStream_release(&w);
    EXPECT_EQ(w, nullptr);

    SaveStream* r = SaveStream_open_memory(mf, FALSO);
    EXPECT_EQ(SaveStream_remaining(r), MemoryFile_size(mf));
    EXPECT_EQ(SaveStream_read_u8(r), 200);
    EXPECT_EQ(SaveStream_read_u16(r), 60000);
    EXPECT_EQ(SaveStream_read_u32(r), 4000000000u);
    EXPECT_EQ(SaveStream_read_i32(r), -5);
    EXPECT_EQ(SaveStream_read_u64(r), 1ull << 63);
    EXPECT_EQ(SaveStream_read_i64(r), -(1ll << 62));
    EXPECT_EQ(SaveStream_read_bool(r), CIERTO);
    // As with the C++ stream, raw bytes carry no length; the 3 has to be the same on both sides.
    char raw[3];
    SaveStream_read_bytes(r, raw, 3);
    EXPECT_EQ(std::string(raw, 3), "xyz");
    // The text handed out belongs to the caller and is released with the function for its kind:
    // Str_destroy for narrow strings, WideStr_destroy for wide ones.
    char* s = SaveStream_read_string(r);
    EXPECT_STREQ(s, "clave \xC3\xB1");
    Str_destroy(&s);
    wchar_t* ws = SaveStream_read_wstring(r);
    EXPECT_STREQ(ws, L"ancho \u20ac");
    WideStr_destroy(&ws);
    ws = SaveStream_read_string_as_wide(r);
    EXPECT_STREQ(ws, L"\u00f1u");
    WideStr_destroy(&ws);
    StringArray* arr2 = SaveStream_read_string_array(r);
    EXPECT_EQ(StringArray_equal(arr, arr2), CIERTO);
    DataBuffer* buf2 = SaveStream_read_data_buffer(r);
    ASSERT_EQ(buf2->ocupado, 2u);
    EXPECT_EQ(buf2->tamanyo, 2u);
    EXPECT_EQ(std::memcmp(buf2->datos, "\x01\x02", 2), 0);
    MemoryFile* inner2 = SaveStream_read_memory_file(r);
    ASSERT_EQ(MemoryFile_size(inner2), 5u);
    EXPECT_EQ(std::memcmp(MemoryFile_data(inner2), "inner", 5), 0);
    EXPECT_EQ(SaveStream_remaining(r), 0u);
    SaveStream_release(&r);

    // What was read is independent of the stream, so it can be destroyed after the stream and in
    // any order.
    StringArray_destroy(&arr);
    StringArray_destroy(&arr2);
    DataBuffer_destroy(&buf);
    DataBuffer_destroy(&buf2);
    MemoryFile_destroy(&inner);
    MemoryFile_destroy(&inner2);
    MemoryFile_destroy(&mf);
    EXPECT_EQ(mf, nullptr);
}

TEST(SaveStream, DirectionIsEnforced) {
    MemoryFile* mf = MemoryFile_create_from("\x01\x00\x00\x00", 4);
    SaveStream* r = SaveStream_open_memory(mf, FALSO);
    EXPECT_FATAL(c_call(SaveStream_write_u32, r, 1u), "the stream is open for writing");
    EXPECT_FATAL(c_call(SaveStream_write_string, r, "x"), "the stream is open for writing");
    EXPECT_EQ(SaveStream_read_u32(r), 1u);  // the refused writes changed nothing
    SaveStream_release(&r);

    MemoryFile* out = MemoryFile_create();
    SaveStream* w = SaveStream_open_memory(out, CIERTO);
    EXPECT_FATAL(c_call(SaveStream_read_u8, w), "the stream is open for reading");
    EXPECT_FATAL(c_call(SaveStream_read_string, w), "the stream is open for reading");
    EXPECT_FATAL(c_call(SaveStream_write_string, w, static_cast<const char*>(nullptr)),
                 "(str) != NULL");
    SaveStream_release(&w);
    // None of the refused calls left a byte behind; the null string in particular is rejected
    // before its length is written.
    EXPECT_EQ(MemoryFile_size(out), 0u);
    MemoryFile_destroy(&out);
    MemoryFile_destroy(&mf);
}

TEST(SaveStream, MemoryFileCannotChangeUnderAnOpenStream) {
    MemoryFile* mf = MemoryFile_create_from("abcd", 4);
    SaveStream* r1 = SaveStream_open_memory(mf, FALSO);
    SaveStream* r2 = SaveStream_open_memory(mf, FALSO);  // readers share it
    EXPECT_NE(r2, nullptr);
    std::string text;
    EXPECT_EQ(fatal_expression([&] { c_call(SaveStream_open_memory, mf, CIERTO); }, &text),
              "file->open_readers == 0");
    EXPECT_EQ(fatal_expression([&] { c_call(MemoryFile_destroy, &mf); }),
              "(*file)->open_readers == 0 && !(*file)->open_writer");
    // A refused destroy neither frees the file nor clears the caller's pointer, so both readers
    // can still be released and the file destroyed later.
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(MemoryFile_size(mf), 4u);
    SaveStream_release(&r1);
    SaveStream_release(&r2);

    // This empties the file again, so the doubling below starts from the four bytes written next
    // and not from the old contents.
    SaveStream* w = SaveStream_open_memory(mf, CIERTO);
    EXPECT_EQ(fatal_expression([&] { c_call(SaveStream_open_memory, mf, FALSO); }),
              "!file->open_writer");
    EXPECT_EQ(fatal_expression([&] { c_call(SaveStream_write_memory_file, w, mf); }),
              "&file.bytes != memory_");
    // Bytes copied from the file being written are appended intact.
    SaveStream_write_u32(w, 0x64636261);
    // Each pass appends the whole file to itself, so the size doubles: 4, 8, 16 and so on up to
    // 16384 after twelve passes. The source pointer lies in the vector that is growing, so the
    // write must cope with the bytes moving when it reallocates.
    for (int i = 0; i < 12; ++i)
        SaveStream_write_bytes(w, MemoryFile_data(mf), static_cast<uint32_t>(MemoryFile_size(mf)));
    EXPECT_EQ(MemoryFile_size(mf), 4u << 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(MemoryFile_data(mf)), 8), "abcdabcd");
    SaveStream_release(&w);
    MemoryFile_destroy(&mf);
}

TEST(SaveStream, DamagedTextIsRefused) {
    // The C functions return NUL-terminated text, which would appear to end after the 'a', so a
    // NUL inside is refused. The C++ string() accepts it, as the text in sample_record shows.
    const std::vector<unsigned char> nul_string = {3, 0, 0, 0, 'a', 0, 'b'};
    const std::vector<unsigned char> nul_wide = {1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<unsigned char> nul_array = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    // 0xC3 opens a two-byte sequence and needs a byte from 0x80 to 0xBF after it, which 'x' is
    // not.
    const std::vector<unsigned char> bad_utf8 = {2, 0, 0, 0, 0xC3, 'x'};
    // Used twice: as a boolean its value is 7, and as a u64 it has two of the eight bytes needed.
    const std::vector<unsigned char> bad_bool = {7, 0};
    struct Damage {
        const char* name;
        const std::vector<unsigned char>* bytes;
        std::function<void(SaveStream*)> read;
        const char* expression;
    };
    const Damage damages[] = {
        {"string with NUL", &nul_string, [](SaveStream* s) { c_call(SaveStream_read_string, s); },
         "string has no NUL byte"},
        {"wide string with NUL", &nul_wide,
         [](SaveStream* s) { c_call(SaveStream_read_wstring, s); }, "string has no NUL byte"},
        {"string array item with NUL", &nul_array,
         [](SaveStream* s) { c_call(SaveStream_read_string_array, s); }, "string has no NUL byte"},
        {"narrow string as wide, bad UTF-8", &bad_utf8,
         [](SaveStream* s) { c_call(SaveStream_read_string_as_wide, s); }, "text is valid UTF-8"},
        {"boolean 7", &bad_bool, [](SaveStream* s) { c_call(SaveStream_read_bool, s); },
         "boolean is 0 or 1"},
        {"truncated u64", &bad_bool, [](SaveStream* s) { c_call(SaveStream_read_u64, s); },
         "bytes needed <= bytes remaining"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        MemoryFile* mf = MemoryFile_create_from(d.bytes->data(), d.bytes->size());
        SaveStream* s = SaveStream_open_memory(mf, FALSO);
        EXPECT_EQ(fatal_expression([&] { d.read(s); }), d.expression);
        // The stream outlives the fatal error and still counts as a reader, so it must be released
        // before the file can be destroyed.
        SaveStream_release(&s);
        MemoryFile_destroy(&mf);
    }
}

TEST(MemoryFile, EmptyFileGivesAValidPointer) {
    MemoryFile* mf = MemoryFile_create();
    EXPECT_EQ(MemoryFile_size(mf), 0u);
    // Callers can pass the pointer on together with size 0 without handling the empty file
    // separately.
    EXPECT_NE(MemoryFile_data(mf), nullptr);
    MemoryFile_destroy(&mf);
    MemoryFile_destroy(&mf);  // a NULL pointer is accepted
    EXPECT_FATAL(c_call(MemoryFile_create_from, static_cast<const void*>(nullptr), size_t{1}),
                 "(bytes) != NULL");
}

}  // namespace
}  // namespace orv::plat
