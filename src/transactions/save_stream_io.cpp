// The SaveStream adapters of the codec.
#include "src/transactions/save_stream_io.h"

#include <cstdlib>
#include <memory>

#include "platform/containers.h"
#include "platform/diagnostics.h"

namespace orv::codec {
namespace {

// Passes the codec's reads and writes on to the SaveStream functions, over a stream pointer that
// both classes borrow and never free. The writer turns views into terminated strings for the C
// calls; the reader takes ownership of what those calls allocate and hands back C++ values. All
// calls share the stream's position, so values must be read in the order they were written.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

SaveStreamOut::SaveStreamOut(SaveStream* s) : s_(s) {
    ORV_CHECK_AS(s != nullptr, "(stream) != NULL");
}

void SaveStreamOut::u8(uint8_t v) { SaveStream_write_u8(s_, v); }
void SaveStreamOut::u16(uint16_t v) { SaveStream_write_u16(s_, v); }
void SaveStreamOut::u32(uint32_t v) { SaveStream_write_u32(s_, v); }
void SaveStreamOut::boolean(bool v) { SaveStream_write_bool(s_, v ? CIERTO : FALSO); }
void SaveStreamOut::string(std::string_view s) {
    // A view need not end in a null character, so a temporary string supplies one; it lives until
    // the call returns.
    SaveStream_write_string(s_, std::string(s).c_str());
}
void SaveStreamOut::wstring(std::wstring_view s) {
    SaveStream_write_wstring(s_, std::wstring(s).c_str());
}
void SaveStreamOut::string_array(std::span<const std::string> items) {
    // A string array is its count and its strings.
    SaveStream_write_u32(s_, plat::count_of(items.size()));
    for (const std::string& item : items) SaveStream_write_string(s_, item.c_str());
}
void SaveStreamOut::data_buffer(const DataBuffer& buf) { SaveStream_write_data_buffer(s_, &buf); }
void SaveStreamOut::memory_file(const MemoryFile& file) { SaveStream_write_memory_file(s_, &file); }

SaveStreamIn::SaveStreamIn(SaveStream* s) : s_(s) {
    ORV_CHECK_AS(s != nullptr, "(stream) != NULL");
}

uint8_t SaveStreamIn::u8() { return SaveStream_read_u8(s_); }
uint16_t SaveStreamIn::u16() { return SaveStream_read_u16(s_); }
uint32_t SaveStreamIn::u32() { return SaveStream_read_u32(s_); }
// Anything other than FALSO reads as true.
bool SaveStreamIn::boolean() { return SaveStream_read_bool(s_) != FALSO; }
std::string SaveStreamIn::string() {
    std::unique_ptr<char, FreeDeleter> s(SaveStream_read_string(s_));
    // The text is copied before s frees the C buffer on return.
    return std::string(s.get());
}
std::wstring SaveStreamIn::wstring() {
    std::unique_ptr<wchar_t, FreeDeleter> s(SaveStream_read_wstring(s_));
    return std::wstring(s.get());
}
std::vector<std::string> SaveStreamIn::string_array() {
    std::unique_ptr<StringArray> arr(SaveStream_read_string_array(s_));
    // Only the vector is moved out; the emptied StringArray is deleted on return.
    return std::move(arr->items);
}
plat::DataBufferPtr SaveStreamIn::data_buffer() {
    return plat::DataBufferPtr(SaveStream_read_data_buffer(s_));
}
plat::MemoryFilePtr SaveStreamIn::memory_file() {
    return plat::MemoryFilePtr(SaveStream_read_memory_file(s_));
}
uint32_t SaveStreamIn::read_count(size_t min_item_bytes) {
    const uint64_t at_remaining = remaining();
    const uint32_t count = u32();
    const uint64_t left = remaining();
    // The product is taken in 64 bits, so a large count cannot wrap to a small size. The limit is
    // what remains after the count itself: with 16 bytes left and items of at least 8, a count of
    // 2 passes and 3 is fatal. Callers can then reserve room for count items without trusting the
    // stream blindly.
    ORV_CHECK_AS_MSG(uint64_t{count} * min_item_bytes <= left,
                     "the count fits the bytes that remain",
                     where() + ": " + std::to_string(count) + " items in " + std::to_string(left) +
                         " bytes (" + std::to_string(at_remaining) + " before the count)");
    return count;
}
uint64_t SaveStreamIn::remaining() const { return SaveStream_remaining(s_); }
std::string SaveStreamIn::where() const {
    return "stream, " + std::to_string(remaining()) + " bytes before its end";
}

}  // namespace orv::codec
