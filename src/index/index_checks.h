// The checks an index file's reader and writer share, and the small helpers
// of their reports. The writer refuses exactly what the reader would refuse,
// so that a save never leaves a file the next load rejects. Internal to
// src/index.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "orvalo_platform.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "src/index/entry.h"
#include "src/index/key_index.h"
#include "src/storage/free_space.h"

namespace orv::index_checks {

constexpr int64_t kNoBlock = INTSAFE_INT64_MAX;
// The no-block offset in the 32-bit form of the offsets of key entries.
constexpr int32_t kNoBlock32 = 0x7FFFFFFF;
// Reports quote at most this many bytes of a key.
constexpr size_t kQuotedKeyLimit = 200;
// Entries with keys up to this long are decoded in place by the loader.
constexpr uint32_t kInPlaceKeyLimit = 4096;

// A little-endian value at p.
template <class T>
T le(const unsigned char* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}

// A key for a one-line report: control bytes escaped, long keys cut.
inline std::string quoted(std::string_view key) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "'";
    for (size_t i = 0; i < key.size() && i < kQuotedKeyLimit; ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (key.size() > kQuotedKeyLimit) out += "...";
    out += "'";
    return out;
}

inline std::string system_error(const std::string& path, int64_t result) {
    return path + ": " + plat::error_text(static_cast<int>(result));
}

// A range that starts at offset and must end at or below 2^63 - 1, so that
// every sum of an offset and a size stays exact in 64 bits.
inline bool ends_below_limit(int64_t offset, uint32_t size) {
    return offset >= 0 && static_cast<uint64_t>(offset) + size <= static_cast<uint64_t>(kNoBlock);
}

// The places of one key entry. where() gives the text that locates the entry
// in a report; it is called only when a check fails.
template <class Where>
void check_entry_places(int64_t offset_datos, uint32_t tamanyo_datos, int64_t offset_relaciones,
                        uint32_t tamanyo_relaciones, Where&& where) {
    if (offset_datos == kNoBlock) {
        ORV_CHECK_AS_MSG(tamanyo_datos == 0,
                         "offset_datos != INTSAFE_INT64_MAX || tamanyo_datos == 0", where());
    } else {
        ORV_CHECK_AS_MSG(offset_datos >= 0, "offset_datos >= 0", where());
        ORV_CHECK_AS_MSG(ends_below_limit(offset_datos, tamanyo_datos),
                         "offset_datos + tamanyo_datos <= INTSAFE_INT64_MAX", where());
    }
    if (tamanyo_relaciones == 0) {
        ORV_CHECK_AS_MSG(offset_relaciones == kNoBlock,
                         "tamanyo_relaciones != 0 || offset_relaciones == INTSAFE_INT64_MAX",
                         where());
    } else {
        ORV_CHECK_AS_MSG(offset_relaciones >= 0 && offset_relaciones != kNoBlock,
                         "offset_relaciones >= 0 && offset_relaciones != INTSAFE_INT64_MAX",
                         where());
        ORV_CHECK_AS_MSG(ends_below_limit(offset_relaciones, tamanyo_relaciones),
                         "offset_relaciones + tamanyo_relaciones <= INTSAFE_INT64_MAX", where());
    }
}

template <class Where>
void check_free_block(const blqlibre& b, Where&& where) {
    ORV_CHECK_AS_MSG(b.offset >= 0, "blqlibre->offset >= 0", where());
    ORV_CHECK_AS_MSG(ends_below_limit(b.offset, b.tamanyo),
                     "blqlibre->offset + blqlibre->tamanyo <= INTSAFE_INT64_MAX", where());
}

// A key must be non-empty and hold no NUL byte: keys cross the C interface
// as NUL-terminated strings.
template <class Where>
void check_key_text(std::string_view clave, Where&& where) {
    ORV_CHECK_AS_MSG(!clave.empty(), "longitud_clave > 0", where());
    ORV_CHECK_AS_MSG(std::memchr(clave.data(), 0, clave.size()) == nullptr,
                     "memchr(clave, 0, longitud_clave) == NULL", where());
}

template <class Where>
void check_key_order(const blqocup* previous, std::string_view clave, Where&& where) {
    if (previous == nullptr) return;
    ORV_CHECK_AS_MSG(compare_keys(previous->key(), clave) < 0,
                     "strcmp(blqocup_ant->clave, blqocup->clave) < 0",
                     "key " + quoted(clave) + " after " + quoted(previous->key()) + ", " + where());
}

}  // namespace orv::index_checks
