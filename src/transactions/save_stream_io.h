// The SaveStream of the C interface seen as a reader and a writer of the
// codec (codec.h), through the exported SaveStream functions. The encoding is
// the same as that of plat::StreamWriter, so what one writes the other reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo_platform.h"
#include "platform/data_buffer.h"
#include "platform/memory_file.h"

namespace orv::codec {

class SaveStreamOut {
public:
    explicit SaveStreamOut(SaveStream* s);
    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void boolean(bool v);
    void string(std::string_view s);
    void wstring(std::wstring_view s);
    void string_array(std::span<const std::string> items);
    void data_buffer(const DataBuffer& buf);
    void memory_file(const MemoryFile& file);

private:
    SaveStream* s_;
};

class SaveStreamIn {
public:
    explicit SaveStreamIn(SaveStream* s);
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    bool boolean();
    std::string string();
    std::wstring wstring();
    std::vector<std::string> string_array();
    plat::DataBufferPtr data_buffer();
    plat::MemoryFilePtr memory_file();
    // A u32 count of items of at least min_item_bytes each; a count the
    // remaining bytes cannot hold is a fatal internal error.
    uint32_t read_count(size_t min_item_bytes);
    uint64_t remaining() const;
    std::string where() const;

private:
    SaveStream* s_;
};

}  // namespace orv::codec
