/*
 * Encodes values as little-endian bytes and decodes them again, on a byte vector or span in memory
 * or on a File at explicit offsets. Strings, arrays and buffers are a count or length followed by
 * their contents, so writer and reader methods must be changed in pairs. On the write side
 * everything ends in put_slow() or its buffer, and a File writer needs finish() to get the last
 * buffered bytes out. On the read side a length is checked with need() or read_count() before
 * memory is allocated for it, and take() then copies without checking again. Errors are raised
 * with the stream's name and a byte position.
 */
#include "platform/stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include "platform/diagnostics.h"

namespace orv::plat {
namespace {

// Each wchar_t is stored as one 32-bit value, so a platform with 2-byte wide characters must fail
// to build here.
static_assert(sizeof(wchar_t) == 4, "wide strings are stored as 32-bit code units");

// Code units converted per step when a wide string is encoded or decoded.
constexpr size_t kWideChunk = 1024;

// Lowest byte first, whatever the byte order of the machine: the 16-bit value 0x1234 becomes 34
// 12. T is meant to be unsigned.
template <class T>
void store_le(unsigned char* out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <class T>
T load_le(const unsigned char* in) {
    T v = 0;
    // The inner cast widens the byte before the shift; as a plain int it could not be shifted by
    // up to 56 bits for a 64-bit value. The outer cast undoes the promotion of the narrow types.
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    return v;
}

std::string count_text(uint64_t n, const char* unit) { return std::to_string(n) + " " + unit; }

}  // namespace

// ---- StreamWriter -----------------------------------------------------------

StreamWriter::StreamWriter(std::vector<unsigned char>& out, std::string name)
    : memory_(&out), name_(std::move(name)), position_(out.size()) {}

// Between calls position_ equals buffer_offset_ + buffer_fill_: the buffer holds the bytes that
// belong at buffer_offset_ in the file. A buffer size of 0 is raised to 1, and the buffer itself
// is allocated at the first small write.
StreamWriter::StreamWriter(File& file, uint64_t start_offset, size_t buffer_size)
    : file_(&file),
      name_(file.path()),
      position_(start_offset),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      buffer_offset_(start_offset) {}

StreamWriter::~StreamWriter() {
    // Bytes left in the buffer when no error is unwinding mean a caller forgot
    // finish(): say so, since the file is then shorter than the caller thinks.
    if (file_ != nullptr && buffer_fill_ != 0 && std::uncaught_exceptions() == 0) {
        try {
            diag::internal_warning("stream on " + name_ + " released with " +
                                   std::to_string(buffer_fill_) + " bytes not written");
        } catch (...) {
            // A warning handler that fails cannot be reported from a destructor.
        }
    }
}

// A negative result is a -errno; any other one that reaches this point is the byte count of a
// short write.
void StreamWriter::fail_io(const char* expression, int line, int64_t result,
                           uint64_t offset) const {
    std::string extra = name_ + " at byte " + std::to_string(offset) + ": ";
    if (result < 0) {
        extra += error_text(static_cast<int>(result));
    } else {
        extra += "only " + std::to_string(result) + " bytes written";
    }
    diag::raise(expression, __FILE__, line, extra);
}

void StreamWriter::flush_buffer() {
    if (buffer_fill_ == 0) return;
    const int64_t r = file_->pwrite(buffer_offset_, buffer_.data(), buffer_fill_);
    // A short write counts as a failure too. The offset and fill change only after success, so the
    // buffer still describes the bytes that were not confirmed.
    if (r != static_cast<int64_t>(buffer_fill_))
        fail_io("write of the file succeeded", __LINE__, r, buffer_offset_);
    buffer_offset_ += buffer_fill_;
    buffer_fill_ = 0;
}

// Appends to the vector, or sends the run through the file buffer. position_ moves only after the
// bytes were accepted, so a failure leaves it at the start of the run.
void StreamWriter::put_slow(const void* data, size_t n) {
    if (n == 0) return;
    const auto* p = static_cast<const unsigned char*>(data);
    if (memory_ != nullptr) {
        // Bytes that come from the target itself (a caller copying part of
        // what it wrote) must be copied out before the target may move.
        const std::less<const unsigned char*> before;
        const unsigned char* begin = memory_->data();
        // std::less orders pointers into unrelated objects consistently, which the built-in
        // comparison does not promise.
        if (!before(p, begin) && before(p, begin + memory_->size())) {
            const std::vector<unsigned char> copy(p, p + n);
            memory_->insert(memory_->end(), copy.begin(), copy.end());
        } else {
            memory_->insert(memory_->end(), p, p + n);
        }
        position_ += n;
        return;
    }
    if (n >= buffer_size_) {
        // A large run goes to the file as it is, together with what is
        // buffered, in one gathered write.
        const std::span<const std::byte> pieces[2] = {
            std::span<const std::byte>(buffer_.data(), buffer_fill_),
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(p), n)};
        const size_t total = buffer_fill_ + n;
        // The buffered bytes come first and start at buffer_offset_, so one call covers both runs
        // without a gap. With 6 bytes buffered at offset 100 and a run of 5000, it writes 5006
        // bytes and the next offset is 5106.
        const int64_t r = file_->pwritev(buffer_offset_, pieces);
        if (r != static_cast<int64_t>(total))
            fail_io("write of the file succeeded", __LINE__, r, buffer_offset_);
        buffer_offset_ += total;
        buffer_fill_ = 0;
    } else {
        if (buffer_.empty()) buffer_.resize(buffer_size_);
        // A buffer filled exactly to its size is kept until the next write. With a size of 8 and 6
        // bytes held, 2 more fit, while 3 more flush the 6 first and then start at the front.
        if (buffer_fill_ + n > buffer_size_) flush_buffer();
        std::memcpy(buffer_.data() + buffer_fill_, p, n);
        buffer_fill_ += n;
    }
    position_ += n;
}

template <class T>
void StreamWriter::put_le(T v) {
    unsigned char tmp[sizeof(T)];
    store_le(tmp, v);
    put(tmp, sizeof tmp);
}

void StreamWriter::u8(uint8_t v) { put(&v, 1); }
void StreamWriter::u16(uint16_t v) { put_le(v); }
void StreamWriter::u32(uint32_t v) { put_le(v); }
// Signed values travel as their unsigned bit pattern, so -1 is stored as four FF bytes and i32()
// of the reader turns it back.
void StreamWriter::i32(int32_t v) { put_le(static_cast<uint32_t>(v)); }
void StreamWriter::u64(uint64_t v) { put_le(v); }
void StreamWriter::i64(int64_t v) { put_le(static_cast<uint64_t>(v)); }
// A boolean takes two bytes, while presence_flag() of the reader expects one; the two are not
// interchangeable.
void StreamWriter::boolean(bool v) { u16(v ? 1 : 0); }

void StreamWriter::bytes(const void* data, size_t n) {
    if (n > 0) ORV_CHECK_NN(data);
    put(data, n);
}

void StreamWriter::string(std::string_view s) {
    // The length field has 32 bits. A longer string is refused before anything is written, because
    // a truncated length would make the reader misplace all that follows.
    ORV_CHECK_MSG(s.size() <= std::numeric_limits<uint32_t>::max(),
                  name_ + ": string of " + count_text(s.size(), "bytes"));
    u32(static_cast<uint32_t>(s.size()));
    put(s.data(), s.size());
}

void StreamWriter::wstring(std::wstring_view s) {
    ORV_CHECK_MSG(s.size() <= std::numeric_limits<uint32_t>::max(),
                  name_ + ": wide string of " + count_text(s.size(), "code units"));
    // The count is in code units, not bytes: a text of 3 units is stored as 4 + 12 bytes.
    u32(static_cast<uint32_t>(s.size()));
    // Converting through a fixed block on the stack avoids a second copy of the whole text. 2500
    // units go out in runs of 1024, 1024 and 452.
    std::array<unsigned char, kWideChunk * 4> chunk;
    for (size_t done = 0; done < s.size();) {
        const size_t n = std::min(kWideChunk, s.size() - done);
        for (size_t i = 0; i < n; ++i)
            store_le(chunk.data() + 4 * i, static_cast<uint32_t>(s[done + i]));
        put(chunk.data(), 4 * n);
        done += n;
    }
}

void StreamWriter::string_array(std::span<const std::string> items) {
    ORV_CHECK_MSG(items.size() <= std::numeric_limits<uint32_t>::max(),
                  name_ + ": array of " + count_text(items.size(), "strings"));
    u32(static_cast<uint32_t>(items.size()));
    for (const auto& item : items) string(item);
}

void StreamWriter::data_buffer(const DataBuffer& buf) {
    check_data_buffer(&buf);
    // Only the occupied bytes are stored; the reader makes a buffer of just that length.
    u32(buf.ocupado);
    put(buf.datos, buf.ocupado);
}

void StreamWriter::memory_file(const MemoryFile& file) {
    // Writing the size would already grow the vector that is about to be copied. For a File target
    // memory_ is null and the check passes.
    ORV_CHECK_MSG(&file.bytes != memory_, name_ + ": a memory file cannot be written into itself");
    u64(file.bytes.size());
    put(file.bytes.data(), file.bytes.size());
}

// Needed before a File writer is destroyed, since the destructor does not write what is left. A
// memory target has nothing pending, and a second call finds the buffer empty.
void StreamWriter::finish() {
    if (file_ != nullptr) flush_buffer();
}

// ---- StreamReader -----------------------------------------------------------

StreamReader::StreamReader(std::span<const std::byte> bytes, std::string name)
    : memory_(bytes), name_(std::move(name)), end_(bytes.size()) {}

StreamReader::StreamReader(std::span<const unsigned char> bytes, std::string name)
    : StreamReader(std::as_bytes(bytes), std::move(name)) {}

// The length is read once and becomes the fixed end of the stream, so bytes added to the file
// later are not seen. A start equal to the length is allowed and gives an empty stream.
StreamReader::StreamReader(File& file, uint64_t start_offset, size_t buffer_size)
    : file_(&file),
      name_(file.path()),
      position_(start_offset),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      buffer_offset_(start_offset) {
    const int64_t length = file.size();
    if (length < 0)
        fail_at(start_offset, "length of the file is known", __LINE__,
                error_text(static_cast<int>(length)));
    if (start_offset > static_cast<uint64_t>(length))
        fail_at(start_offset, "start offset <= file length", __LINE__,
                "the file is " + count_text(static_cast<uint64_t>(length), "bytes") + " long");
    end_ = static_cast<uint64_t>(length);
}

std::string StreamReader::where() const { return name_ + " at byte " + std::to_string(position_); }

void StreamReader::fail_at(uint64_t at, const char* expression, int line,
                           std::string_view detail) const {
    std::string extra = name_ + " at byte " + std::to_string(at);
    if (!detail.empty()) {
        extra += ": ";
        extra += detail;
    }
    diag::raise(expression, __FILE__, line, extra);
}

// Raises unless n bytes remain. The position to report is separate, because callers that have just
// read a length want the error to name where that length is stored.
void StreamReader::need(uint64_t n, uint64_t at, const char* expression, const char* what) const {
    if (n <= remaining()) return;
    fail_at(at, expression, __LINE__,
            std::string(what) + " needs " + count_text(n, "bytes") + ", " +
                count_text(remaining(), "remain"));
}

void StreamReader::fill_buffer() {
    // Near the end of the file the buffer takes only what is left: with a size of 4096 and 100
    // bytes remaining it reads 100, since asking for more would fail as a short file.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(buffer_size_, end_ - position_));
    if (buffer_.size() < len) buffer_.resize(len);
    const int r = read_exact(*file_, position_, buffer_.data(), len);
    if (r != 0) {
        fail_at(position_, "read of the file succeeded", __LINE__,
                r == -EIO ? "the file is shorter than when the stream opened it" : error_text(r));
    }
    // Set only after a successful read, to the range the buffer now holds. buffer_len_ can be less
    // than buffer_.size(), which does not shrink.
    buffer_offset_ = position_;
    buffer_len_ = len;
}

// Copies n bytes and advances. Callers must have checked that n bytes remain: the memory path has
// no check of its own, and the file loop needs at least one byte before end_ to make progress.
void StreamReader::take(void* out, size_t n) {
    if (n == 0) return;
    auto* dst = static_cast<std::byte*>(out);
    if (file_ == nullptr) {
        std::memcpy(dst, memory_.data() + position_, n);
        position_ += n;
        return;
    }
    while (n > 0) {
        // The buffer is used only if it covers position_, which skip() may have moved past it.
        // With a buffer of 8 over bytes 0 to 7 and position 6, a read of 5 takes 2 bytes here,
        // refills at 8 and takes the other 3.
        if (position_ >= buffer_offset_ && position_ < buffer_offset_ + buffer_len_) {
            const size_t at = static_cast<size_t>(position_ - buffer_offset_);
            const size_t k = std::min(n, buffer_len_ - at);
            std::memcpy(dst, buffer_.data() + at, k);
            dst += k;
            n -= k;
            position_ += k;
        } else if (n >= buffer_size_) {
            const int r = read_exact(*file_, position_, dst, n);
            if (r != 0) {
                fail_at(position_, "read of the file succeeded", __LINE__,
                        r == -EIO ? "the file is shorter than when the stream opened it"
                                  : error_text(r));
            }
            position_ += n;
            n = 0;
        } else {
            fill_buffer();
        }
    }
}

template <class T>
T StreamReader::get_le() {
    need(sizeof(T), position_, "bytes needed <= bytes remaining", "a fixed-width value");
    // In memory the value is decoded in place, byte by byte, so it needs no alignment.
    if (file_ == nullptr) {
        const T v = load_le<T>(reinterpret_cast<const unsigned char*>(memory_.data() + position_));
        position_ += sizeof(T);
        return v;
    }
    unsigned char tmp[sizeof(T)];
    take(tmp, sizeof tmp);
    return load_le<T>(tmp);
}

uint8_t StreamReader::u8() { return get_le<uint8_t>(); }
uint16_t StreamReader::u16() { return get_le<uint16_t>(); }
uint32_t StreamReader::u32() { return get_le<uint32_t>(); }
int32_t StreamReader::i32() { return static_cast<int32_t>(get_le<uint32_t>()); }
uint64_t StreamReader::u64() { return get_le<uint64_t>(); }
int64_t StreamReader::i64() { return static_cast<int64_t>(get_le<uint64_t>()); }

bool StreamReader::boolean() {
    const uint64_t at = position_;
    const uint16_t v = u16();
    // Other values are refused, because they show that the input is damaged or read out of step.
    if (v > 1) fail_at(at, "boolean is 0 or 1", __LINE__, "value " + std::to_string(v));
    return v == 1;
}

bool StreamReader::presence_flag() {
    const uint64_t at = position_;
    const uint8_t v = u8();
    if (v > 1) fail_at(at, "presence flag is 0 or 1", __LINE__, "value " + std::to_string(v));
    return v == 1;
}

void StreamReader::bytes(void* out, size_t n) {
    need(n, position_, "bytes needed <= bytes remaining", "a run of bytes");
    if (n > 0) ORV_CHECK_NN(out);
    take(out, n);
}

// Shows the next n bytes without advancing. Null means that they are not available in one piece,
// either because fewer remain or because n exceeds the buffer size, so the caller needs another
// way to read them. On a File the pointer lasts until the buffer is filled again.
const unsigned char* StreamReader::peek(size_t n) {
    if (n > remaining()) return nullptr;
    if (file_ == nullptr) return reinterpret_cast<const unsigned char*>(memory_.data() + position_);
    if (n > buffer_size_) return nullptr;
    // The refill starts at position_, so the whole run fits even if its first bytes were at the
    // tail of the old buffer.
    if (position_ < buffer_offset_ || position_ + n > buffer_offset_ + buffer_len_) fill_buffer();
    return reinterpret_cast<const unsigned char*>(buffer_.data() + (position_ - buffer_offset_));
}

void StreamReader::skip(uint64_t n) {
    // The check also keeps the addition below from overflowing.
    need(n, position_, "bytes needed <= bytes remaining", "a skip");
    // A stream on a File keeps its buffer: take() refills only when the new
    // position falls outside it.
    position_ += n;
}

std::string StreamReader::string() {
    const uint64_t at = position_;
    const uint32_t length = u32();
    // Checked before the allocation, so a damaged length of 4294967295 in a short input raises
    // instead of claiming 4 GB.
    need(length, at, "length <= bytes remaining", "a string");
    std::string s(length, '\0');
    take(s.data(), length);
    return s;
}

// Same format, but it reuses the capacity of the caller's string, which suits loops. A length that
// fails the check leaves the old text in place.
void StreamReader::string(std::string& into) {
    const uint64_t at = position_;
    const uint32_t length = u32();
    need(length, at, "length <= bytes remaining", "a string");
    into.resize(length);
    take(into.data(), length);
}

std::wstring StreamReader::wstring() {
    const uint64_t at = position_;
    const uint32_t count = u32();
    // Widened before the multiplication: in 32 bits a count of 1073741824 times 4 would wrap to 0
    // and pass.
    need(uint64_t{count} * 4, at, "length <= bytes remaining", "a wide string");
    std::wstring s(count, L'\0');
    std::array<unsigned char, kWideChunk * 4> chunk;
    for (size_t done = 0; done < count;) {
        const size_t n = std::min<size_t>(kWideChunk, count - done);
        take(chunk.data(), 4 * n);
        for (size_t i = 0; i < n; ++i)
            s[done + i] = static_cast<wchar_t>(load_le<uint32_t>(chunk.data() + 4 * i));
        done += n;
    }
    return s;
}

// Reads an item count and refuses one that the rest of the input cannot hold, given the least size
// of an item. This bounds the count only; each item still checks its own length.
uint32_t StreamReader::read_count(size_t min_item_bytes) {
    ORV_CHECK(min_item_bytes > 0);
    const uint64_t at = position_;
    const uint32_t count = u32();
    // Dividing avoids an overflow of count * min_item_bytes. With 19 bytes left and items of at
    // least 4, 19 / 4 allows 4 items and a count of 5 raises.
    if (count > 0 && (min_item_bytes > remaining() || count > remaining() / min_item_bytes)) {
        fail_at(at, "count * item size <= bytes remaining", __LINE__,
                count_text(count, "items") + " of at least " + count_text(min_item_bytes, "bytes") +
                    ", " + count_text(remaining(), "bytes remain"));
    }
    return count;
}

std::vector<std::string> StreamReader::string_array() {
    // Even an empty string takes the 4 bytes of its length.
    const uint32_t count = read_count(4);
    std::vector<std::string> items;
    // Reserve only what the remaining input could fill: the count is checked
    // against 4 bytes an item, but a string object is larger than that.
    if (uint64_t{count} * sizeof(std::string) <= remaining()) items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) items.push_back(string());
    return items;
}

DataBufferPtr StreamReader::data_buffer() {
    const uint64_t at = position_;
    const uint32_t length = u32();
    need(length, at, "length <= bytes remaining", "a data buffer");
    // The smart pointer frees the buffer if the read below fails.
    DataBufferPtr buf(new_data_buffer(length));
    take(buf->datos, length);
    buf->ocupado = length;
    return buf;
}

MemoryFilePtr StreamReader::memory_file() {
    const uint64_t at = position_;
    // The length has 64 bits here, unlike the 32 bits of strings and data buffers, matching the
    // writer's memory_file().
    const uint64_t length = u64();
    need(length, at, "length <= bytes remaining", "a memory file");
    MemoryFilePtr file = new_memory_file();
    file->bytes.resize(static_cast<size_t>(length));
    take(file->bytes.data(), static_cast<size_t>(length));
    return file;
}

}  // namespace orv::plat
