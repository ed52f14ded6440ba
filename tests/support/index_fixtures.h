// Index files built byte by byte, for tests that load them or compare what a
// save wrote. The builders follow the layout of each version independently of
// the library's reader and writer (src/index/index_file.h describes it), so a
// test that loads one checks the reader against the format, not against
// itself.
//
//   IndexImage img;                       // version 4, 32-bit offsets
//   img.tam_fdatos = 30;
//   img.entries = {{"a", 0, 10}, {"b", 10, 20}};
//   std::string bytes = build_index(img);
//
// Damaged files: set the count overrides, or build the bytes with Bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo_platform.h"

namespace orv::test {

// Little-endian fixed-width values appended to a byte string.
class Bytes {
public:
    Bytes& u8(uint8_t v) { return le(v, 1); }
    Bytes& u16(uint16_t v) { return le(v, 2); }
    Bytes& u32(uint32_t v) { return le(v, 4); }
    Bytes& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
    Bytes& u64(uint64_t v) { return le(v, 8); }
    Bytes& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
    // Bytes as they are.
    Bytes& raw(std::string_view s) {
        data_.append(s);
        return *this;
    }
    // A string of the streams: u32 length, then the bytes.
    Bytes& str(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        return raw(s);
    }
    const std::string& data() const { return data_; }
    size_t size() const { return data_.size(); }

private:
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    std::string data_;
};

// One key entry as stored. The defaults mean "no block".
struct ImageEntry {
    std::string clave;
    int64_t offset_datos = INTSAFE_INT64_MAX;
    uint32_t tamanyo_datos = 0;
    int64_t offset_relaciones = INTSAFE_INT64_MAX;
    uint32_t tamanyo_relaciones = 0;
};

struct ImageFree {
    int64_t offset = 0;
    uint32_t tamanyo = 0;
};

// The contents of an index file of any version.
struct IndexImage {
    uint16_t version = 4;
    // 0xFFFF for version 4 files made by this library; the key width of
    // versions 0 to 3.
    uint16_t tamClave = 0xFFFF;
    // The width of offsets: the reader takes it from the data file's length
    // (64-bit from 0x7FFFFFFF bytes on).
    bool offsets_64 = false;
    uint64_t tam_fdatos = 0;
    std::vector<ImageEntry> entries;
    std::vector<ImageFree> free;
    // Counts written in place of the real ones (damaged files).
    std::optional<uint32_t> key_count;
    std::optional<uint32_t> free_count;
    // The final u32 of a version 4 file.
    uint32_t end_mark = 0;
};

namespace index_fixtures_detail {

// The offset of a key entry: i64, or i32 in which 0x7FFFFFFF is "no block".
inline void entry_offset(Bytes& b, int64_t v, bool offsets_64) {
    if (offsets_64) {
        b.i64(v);
    } else {
        b.i32(v == INTSAFE_INT64_MAX ? 0x7FFFFFFF : static_cast<int32_t>(v));
    }
}

inline void length(Bytes& b, uint64_t v, bool offsets_64) {
    if (offsets_64) {
        b.u64(v);
    } else {
        b.u32(static_cast<uint32_t>(v));
    }
}

}  // namespace index_fixtures_detail

// A version 4 file.
inline std::string build_v4(const IndexImage& img) {
    using namespace index_fixtures_detail;
    Bytes b;
    b.u16(0xFFFF).u16(img.version).u16(img.tamClave);
    length(b, img.tam_fdatos, img.offsets_64);
    b.u32(img.key_count.value_or(static_cast<uint32_t>(img.entries.size())));
    for (const ImageEntry& e : img.entries) {
        b.str(e.clave);
        entry_offset(b, e.offset_datos, img.offsets_64);
        b.u32(e.tamanyo_datos).u32(e.tamanyo_relaciones);
        if (e.tamanyo_relaciones != 0) entry_offset(b, e.offset_relaciones, img.offsets_64);
    }
    b.u32(img.free_count.value_or(static_cast<uint32_t>(img.free.size())));
    for (const ImageFree& f : img.free) {
        if (img.offsets_64) {
            b.i64(f.offset);
        } else {
            b.i32(static_cast<int32_t>(f.offset));
        }
        b.u32(f.tamanyo);
    }
    b.u32(img.end_mark);
    return b.data();
}

// A file of version 0 to 3 (the version field of img decides). Keys shorter
// than tamClave are padded with blanks; longer ones are written as they are
// (a damaged file). Offsets are i32 whatever offsets_64 says; only the stored
// data-file length follows offsets_64.
inline std::string build_old(const IndexImage& img) {
    using namespace index_fixtures_detail;
    Bytes b;
    if (img.version == 0) {
        b.u16(img.tamClave);
    } else {
        b.u16(0xFFFF).u16(img.version).u16(img.tamClave);
    }
    length(b, img.tam_fdatos, img.offsets_64);
    b.u32(img.key_count.value_or(static_cast<uint32_t>(img.entries.size())));
    b.u32(img.free_count.value_or(static_cast<uint32_t>(img.free.size())));
    for (const ImageEntry& e : img.entries) {
        std::string text = e.clave;
        if (text.size() < img.tamClave) text.append(img.tamClave - text.size(), ' ');
        b.raw(text);
        entry_offset(b, e.offset_datos, false);
        b.u32(e.tamanyo_datos);
        if (img.version >= 1) {
            b.u32(e.tamanyo_relaciones);
            if (e.tamanyo_relaciones != 0) entry_offset(b, e.offset_relaciones, false);
        }
    }
    for (const ImageFree& f : img.free) b.i32(static_cast<int32_t>(f.offset)).u32(f.tamanyo);
    return b.data();
}

// The file of img in the layout of its version.
inline std::string build_index(const IndexImage& img) {
    return img.version == 4 ? build_v4(img) : build_old(img);
}

// A small sound image of each layout, used as seeds and in tests: keys with
// and without data and relation blocks, and free blocks between them.
inline IndexImage sample_image(uint16_t version, bool offsets_64 = false) {
    IndexImage img;
    img.version = version;
    img.offsets_64 = offsets_64;
    img.tamClave = version == 4 ? 0xFFFF : 6;
    img.tam_fdatos = 100;
    img.entries = {
        {"alpha", 0, 10, version >= 1 ? 10 : INTSAFE_INT64_MAX, version >= 1 ? 5u : 0u},
        {"beta", 30, 20},
        {"gamma"},
        {"zeta", 60, 40},
    };
    img.free = {{15, 15}, {50, 10}};
    return img;
}

}  // namespace orv::test
