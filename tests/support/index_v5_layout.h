// Index files of version 5 taken apart and put together byte by byte, for the
// tests and the fuzz target that damage them: where each field of the base and
// of every record lies, records built from their fields, and checksums put
// right again after an edit (so that a test reaches the checks behind them).
// The layout is read here on its own, from src/index/index_v5.h's description,
// not through the library's reader. Header-only and free of gtest, so that the
// fuzz targets can use it.
//
//   std::optional<V5Layout> l = v5_layout(bytes);
//   for (const V5Field& f : v5_record_fields(bytes, l->records.back())) ...
//   bytes += build_v5_record({.serial = l->serial, .number = 4, ...});
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crc32c.h"

namespace orv::test {

inline constexpr uint32_t kV5RecordTag = 0x524C524Fu;  // "ORLR"
// u16 mark, u16 version, u16 tamClave, u64 serial, u64 base length, u64 tam_fdatos.
inline constexpr size_t kV5HeaderBytes = 30;
inline constexpr size_t kV5BaseLengthAt = 14;
inline constexpr size_t kV5RecordFrame = 12;  // tag, body length, checksum

inline uint64_t le_at(std::string_view b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
    return v;
}

inline void put_le(std::string& b, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline uint32_t crc_of(std::string_view b, size_t at, size_t n) {
    return plat::crc32c(b.data() + at, n);
}

// One field of the file: a name for failure messages, where it lies.
struct V5Field {
    std::string name;
    size_t offset;
    size_t size;
};

// One record: where it begins and its length, frame included.
struct V5RecordAt {
    size_t offset;
    size_t size;
};

struct V5Layout {
    uint64_t serial = 0;
    size_t base_bytes = 0;
    std::vector<V5Field> base;  // every field of the base, in file order
    std::vector<V5RecordAt> records;
};

namespace v5_layout_detail {

// Walks fields in order, refusing to step past the end.
class Walker {
public:
    Walker(std::string_view b, size_t at, size_t end, std::vector<V5Field>* out)
        : b_(b), at_(at), end_(end), out_(out) {}
    bool ok() const { return ok_; }
    size_t at() const { return at_; }
    uint64_t field(const std::string& name, size_t n) {
        if (!ok_ || end_ - at_ < n) {
            ok_ = false;
            return 0;
        }
        const uint64_t v = n <= 8 ? le_at(b_, at_, n) : 0;
        if (out_ != nullptr) out_->push_back({name, at_, n});
        at_ += n;
        return v;
    }
    void key(const std::string& name) {
        const uint64_t length = field(name + " length", 4);
        if (ok_ && length > 0) field(name + " bytes", static_cast<size_t>(length));
    }
    void entry(const std::string& name) {
        key(name + " key");
        field(name + " offset_datos", 8);
        field(name + " tamanyo_datos", 4);
        field(name + " crc_datos", 4);
        field(name + " offset_relaciones", 8);
        field(name + " tamanyo_relaciones", 4);
        field(name + " crc_relaciones", 4);
    }

private:
    std::string_view b_;
    size_t at_;
    size_t end_;
    std::vector<V5Field>* out_;
    bool ok_ = true;
};

}  // namespace v5_layout_detail

// The fields of the record at r (frame included): tag, length, the body's
// fields in order, checksum. Empty when the record does not parse.
inline std::vector<V5Field> v5_record_fields(std::string_view b, const V5RecordAt& r) {
    std::vector<V5Field> out;
    v5_layout_detail::Walker w(b, r.offset, r.offset + r.size - 4, &out);
    w.field("tag", 4);
    w.field("body length", 4);
    w.field("serial", 8);
    w.field("number", 8);
    w.field("tam_fdatos", 8);
    const uint64_t sets = w.field("entries set", 4);
    for (uint64_t i = 0; i < sets && w.ok(); ++i) w.entry("set " + std::to_string(i));
    const uint64_t removed = w.field("keys removed", 4);
    for (uint64_t i = 0; i < removed && w.ok(); ++i) w.key("removed " + std::to_string(i));
    const uint64_t changes = w.field("free-list changes", 4);
    for (uint64_t i = 0; i < changes && w.ok(); ++i) {
        const std::string n = "change " + std::to_string(i);
        w.field(n + " kind", 1);
        w.field(n + " position", 4);
        w.field(n + " offset", 8);
        w.field(n + " size", 4);
    }
    if (!w.ok() || w.at() != r.offset + r.size - 4) return {};
    out.push_back({"checksum", r.offset + r.size - 4, 4});
    return out;
}

// The layout of a sound file of version 5; nothing when the bytes are not one.
inline std::optional<V5Layout> v5_layout(std::string_view b) {
    if (b.size() < kV5HeaderBytes + 12 || le_at(b, 0, 2) != 0xFFFF || le_at(b, 2, 2) != 5)
        return std::nullopt;
    V5Layout l;
    l.serial = le_at(b, 6, 8);
    l.base_bytes = static_cast<size_t>(le_at(b, kV5BaseLengthAt, 8));
    if (l.base_bytes > b.size() || l.base_bytes < kV5HeaderBytes + 12) return std::nullopt;
    v5_layout_detail::Walker w(b, 0, l.base_bytes, &l.base);
    w.field("mark", 2);
    w.field("version", 2);
    w.field("tamClave", 2);
    w.field("serial", 8);
    w.field("base length", 8);
    w.field("tam_fdatos", 8);
    const uint64_t keys = w.field("key count", 4);
    for (uint64_t i = 0; i < keys && w.ok(); ++i) w.entry("entry " + std::to_string(i));
    const uint64_t free = w.field("free count", 4);
    for (uint64_t i = 0; i < free && w.ok(); ++i) {
        w.field("free " + std::to_string(i) + " offset", 8);
        w.field("free " + std::to_string(i) + " size", 4);
    }
    w.field("end mark", 4);
    w.field("base checksum", 4);
    if (!w.ok() || w.at() != l.base_bytes) return std::nullopt;
    for (size_t at = l.base_bytes; at < b.size();) {
        if (b.size() - at < kV5RecordFrame) return std::nullopt;
        const size_t body = static_cast<size_t>(le_at(b, at + 4, 4));
        if (body > b.size() - at - kV5RecordFrame) return std::nullopt;
        l.records.push_back({at, kV5RecordFrame + body});
        at += kV5RecordFrame + body;
    }
    return l;
}

// Sets the checksum of the record at r from its bytes.
inline void reseal_v5_record(std::string& b, const V5RecordAt& r) {
    put_le(b, r.offset + r.size - 4, crc_of(b, r.offset, r.size - 4), 4);
}

// Sets the base's checksum from its bytes (the base length as the file gives it).
inline void reseal_v5_base(std::string& b) {
    const size_t base = static_cast<size_t>(le_at(b, kV5BaseLengthAt, 8));
    put_le(b, base - 4, crc_of(b, 0, base - 4), 4);
}

// Puts right every checksum that the file's framing lets one find: the base's
// when its length lies inside the file, then each record's, one after the
// other, as long as its length does. Other bytes stay as they are.
inline void reseal_v5(std::string& b) {
    if (b.size() < kV5HeaderBytes) return;
    const uint64_t base = le_at(b, kV5BaseLengthAt, 8);
    if (base < kV5HeaderBytes + 4 || base > b.size()) return;
    reseal_v5_base(b);
    for (size_t at = static_cast<size_t>(base); b.size() - at >= kV5RecordFrame;) {
        const uint64_t body = le_at(b, at + 4, 4);
        if (body > b.size() - at - kV5RecordFrame) return;
        const V5RecordAt r{at, kV5RecordFrame + static_cast<size_t>(body)};
        reseal_v5_record(b, r);
        at += r.size;
    }
}

// ---- Records built from their fields --------------------------------------

struct V5EntryImage {
    std::string key;
    int64_t offset_datos = INT64_MAX;
    uint32_t tamanyo_datos = 0;
    uint32_t crc_datos = 0;
    int64_t offset_relaciones = INT64_MAX;
    uint32_t tamanyo_relaciones = 0;
    uint32_t crc_relaciones = 0;
};

struct V5FreeChangeImage {
    uint8_t kind = 0;  // 0 append, 1 update, 2 remove, 3 clear
    uint32_t pos = 0;
    int64_t offset = 0;
    uint32_t size = 0;
};

struct V5RecordImage {
    uint64_t serial = 0;
    uint64_t number = 1;
    uint64_t tam_fdatos = 0;
    std::vector<V5EntryImage> sets;
    std::vector<std::string> removed;
    std::vector<V5FreeChangeImage> changes;
    std::string extra;  // bytes after the fields, inside the body
};

// A record with a sound frame and checksum.
inline std::string build_v5_record(const V5RecordImage& r) {
    std::string b;
    const auto le = [&](uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto key = [&](const std::string& k) {
        le(k.size(), 4);
        b += k;
    };
    le(kV5RecordTag, 4);
    le(0, 4);
    le(r.serial, 8);
    le(r.number, 8);
    le(r.tam_fdatos, 8);
    le(r.sets.size(), 4);
    for (const V5EntryImage& e : r.sets) {
        key(e.key);
        le(static_cast<uint64_t>(e.offset_datos), 8);
        le(e.tamanyo_datos, 4);
        le(e.crc_datos, 4);
        le(static_cast<uint64_t>(e.offset_relaciones), 8);
        le(e.tamanyo_relaciones, 4);
        le(e.crc_relaciones, 4);
    }
    le(r.removed.size(), 4);
    for (const std::string& k : r.removed) key(k);
    le(r.changes.size(), 4);
    for (const V5FreeChangeImage& c : r.changes) {
        le(c.kind, 1);
        le(c.pos, 4);
        le(static_cast<uint64_t>(c.offset), 8);
        le(c.size, 4);
    }
    b += r.extra;
    put_le(b, 4, b.size() - 8, 4);
    le(crc_of(b, 0, b.size()), 4);
    return b;
}

}  // namespace orv::test
