// Serialisation streams: the encoder and decoder behind every file format of
// the library (the index file, memory-file images, the transaction history,
// notifications).
//
// Encoding: little-endian fixed widths. A boolean is a u16 holding 0 or 1; a
// string is a u32 byte length and the bytes (no terminator); a wide string is a
// u32 count and that many UTF-32LE code units; a string array is a u32 count and
// the strings; a data buffer is a u32 length (its ocupado) and the bytes; a
// memory file is a u64 length and the bytes; an optional item is a u8 presence
// flag (0 or 1) and, when 1, the item.
//
// The reader treats its input as hostile: every read checks that the bytes it
// needs remain, and a length or count taken from the input is compared with the
// bytes that remain before anything is allocated for it. A violation, like an
// I/O failure on either side, is a fatal internal error whose text names the
// source (its path, or "memory file") and the byte position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo_platform.h"
#include "platform/data_buffer.h"
#include "platform/env.h"
#include "platform/memory_file.h"

namespace orv::plat {

// Size of the buffer of a stream on a File: large enough that a typical index
// file costs a handful of system calls.
inline constexpr size_t kStreamBufferSize = size_t{1} << 20;

// The name a stream on memory gives in its reports.
inline constexpr std::string_view kMemoryStreamName = "memory file";

class StreamWriter {
public:
    // Appends to out; position() is out.size().
    explicit StreamWriter(std::vector<unsigned char>& out,
                          std::string name = std::string(kMemoryStreamName));
    // Writes to file from start_offset on, through a buffer of buffer_size
    // bytes. Runs of at least buffer_size bytes go to the file directly.
    StreamWriter(File& file, uint64_t start_offset, size_t buffer_size = kStreamBufferSize);
    // Does not flush: a writer abandoned by a fatal error must not go on
    // writing a half-made file. Call finish() to commit what was written.
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void i32(int32_t v);
    void u64(uint64_t v);
    void i64(int64_t v);
    void boolean(bool v);
    // Raw bytes; the reader must know the length.
    void bytes(const void* data, size_t n);
    void bytes(std::span<const std::byte> data) { bytes(data.data(), data.size()); }
    void string(std::string_view s);
    void wstring(std::wstring_view s);
    void string_array(std::span<const std::string> items);
    // The buffer's ocupado bytes. A buffer that is not checked-valid is fatal.
    void data_buffer(const DataBuffer& buf);
    void memory_file(const MemoryFile& file);
    // A u32 count, then write_item(i) for i = 0 .. count-1.
    template <class F>
    void array(uint32_t count, F&& write_item) {
        u32(count);
        for (uint32_t i = 0; i < count; ++i) write_item(i);
    }
    // A u8 presence flag, then write_item() when present.
    template <class F>
    void optional(bool present, F&& write_item) {
        u8(present ? 1 : 0);
        if (present) write_item();
    }

    // Writes out the buffered bytes (a stream on a File). A failed write is a
    // fatal internal error naming the file and the system error.
    void finish();
    // Offset in the target where the next byte goes.
    uint64_t position() const { return position_; }
    const std::string& name() const { return name_; }

private:
    // Bytes that fit in the buffer of a stream on a File are one copy; the
    // rest (memory targets, a full buffer, long runs) take put_slow.
    void put(const void* data, size_t n) {
        if (n != 0 && n <= buffer_.size() - buffer_fill_) {
            std::memcpy(buffer_.data() + buffer_fill_, data, n);
            buffer_fill_ += n;
            position_ += n;
            return;
        }
        put_slow(data, n);
    }
    void put_slow(const void* data, size_t n);
    template <class T>
    void put_le(T v);
    void flush_buffer();
    [[noreturn]] void fail_io(const char* expression, int line, int64_t result,
                              uint64_t offset) const;

    std::vector<unsigned char>* memory_ = nullptr;
    File* file_ = nullptr;
    std::string name_;
    uint64_t position_ = 0;
    // A stream on a File: buffer_[0] goes to buffer_offset_, and the first
    // buffer_fill_ bytes are waiting to be written. The buffer is allocated
    // at the first write; a stream on memory never has one.
    std::vector<std::byte> buffer_;
    size_t buffer_fill_ = 0;
    size_t buffer_size_ = 0;
    uint64_t buffer_offset_ = 0;
};

class StreamReader {
public:
    // Reads bytes, which must outlive the reader.
    explicit StreamReader(std::span<const std::byte> bytes,
                          std::string name = std::string(kMemoryStreamName));
    explicit StreamReader(std::span<const unsigned char> bytes,
                          std::string name = std::string(kMemoryStreamName));
    // Reads file from start_offset to the length the file has now, through a
    // buffer of up to buffer_size bytes. Runs of at least buffer_size bytes are
    // read into the caller's memory directly.
    StreamReader(File& file, uint64_t start_offset, size_t buffer_size = kStreamBufferSize);
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    int32_t i32();
    uint64_t u64();
    int64_t i64();
    // A u16 that must be 0 or 1.
    bool boolean();
    void bytes(void* out, size_t n);
    void bytes(std::span<std::byte> out) { bytes(out.data(), out.size()); }
    std::string string();
    // The same into a string the caller reuses: no allocation once it has
    // grown to the longest string read (keys longer than the inline buffer of
    // std::string would cost one each).
    void string(std::string& into);
    std::wstring wstring();
    std::vector<std::string> string_array();
    // A buffer with ocupado = tamanyo = the stored length.
    DataBufferPtr data_buffer();
    MemoryFilePtr memory_file();

    // A u32 count of items each encoded in at least min_item_bytes bytes; a
    // count those items could not fit in the bytes that remain is fatal.
    uint32_t read_count(size_t min_item_bytes);
    // read_count(min_item_bytes), then read_item(i) for each item; returns the
    // count.
    template <class F>
    uint32_t array(size_t min_item_bytes, F&& read_item) {
        const uint32_t count = read_count(min_item_bytes);
        for (uint32_t i = 0; i < count; ++i) read_item(i);
        return count;
    }
    // A u8 presence flag (0 or 1); calls read_item() when it is 1. Returns
    // whether the item was present.
    template <class F>
    bool optional(F&& read_item) {
        const bool present = presence_flag();
        if (present) read_item();
        return present;
    }
    bool presence_flag();

    void skip(uint64_t n);
    // The next n bytes in place, when the stream holds them in one piece (a
    // stream on memory; a stream on a File refills its buffer for them), so
    // that a caller can decode a record without a call per field; nullptr
    // when fewer than n bytes remain or n exceeds the buffer. The position
    // does not move (skip(n) moves it); the bytes stay valid until the next
    // read of the stream.
    const unsigned char* peek(size_t n);
    uint64_t remaining() const { return end_ - position_; }
    // Offset in the source (the file, or the memory) of the next byte.
    uint64_t position() const { return position_; }
    const std::string& name() const { return name_; }
    // "<name> at byte <position>", for the reports of callers that find a
    // value they refuse (a key with a NUL byte, an unknown version).
    std::string where() const;

private:
    // Fatal internal error with the source's name and the byte position at in
    // the report.
    [[noreturn]] void fail_at(uint64_t at, const char* expression, int line,
                              std::string_view detail) const;
    // Fatal unless n bytes remain; what names the value being read, which
    // starts at byte at.
    void need(uint64_t n, uint64_t at, const char* expression, const char* what) const;
    void take(void* out, size_t n);
    template <class T>
    T get_le();
    void fill_buffer();

    std::span<const std::byte> memory_;
    File* file_ = nullptr;
    std::string name_;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
    // A stream on a File: buffer_ holds the file's bytes from buffer_offset_
    // for buffer_len_ bytes.
    std::vector<std::byte> buffer_;
    size_t buffer_size_ = 0;
    uint64_t buffer_offset_ = 0;
    size_t buffer_len_ = 0;
};

}  // namespace orv::plat
