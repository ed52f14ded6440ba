// The relation block of a key: its list of parents followed by its list of
// children, as stored in the data file.
//
// Current list format (all integers little-endian):
//   u32 0xFFFFFFFF   marks the format
//   u8  0            the list version
//   u32 count
//   per key: u8 length (1 to 255), then the key's bytes without terminator.
// Older list format, still read: a u32 count below 0xFFFFFFFF, then that many
// keys of exactly tamClave bytes padded with blanks on the right. Each list
// is recognised by its own first u32, so a block may mix the two.
//
// The decoder treats the block as hostile: every count and length is checked
// against the bytes that remain before anything is read or allocated, and a
// damaged block is a fatal internal error naming the key and the byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo_platform.h"

namespace orv::rel {

inline constexpr uint32_t kListMark = 0xFFFFFFFFu;
inline constexpr uint8_t kListVersion = 0;
// The longest key a list can hold: its length is one byte.
inline constexpr size_t kMaxRelatedKey = 255;
// Bytes of a list without keys: mark, version and count.
inline constexpr uint32_t kListHeader = 9;

struct RelationLists {
    std::vector<std::string> padres;
    std::vector<std::string> hijos;
};

// Decodes a whole block. tam_clave is the handle's fixed key width, used by
// lists in the older format; owner names the block's key in error reports.
// Bytes after the children's list are ignored.
RelationLists decode_block(std::span<const unsigned char> block, uint16_t tam_clave,
                           std::string_view owner);

// Fatal internal error unless key can be stored in a list: not empty
// ("len_clave > 0"), at most 255 bytes ("dato <= UCHAR_MAX") and free of zero
// bytes ("strlen(clave) == len_clave").
void check_related_key(std::string_view key);

// The length of the encoding of the two lists (their keys must be checked).
uint64_t encoded_size(std::span<const std::string> padres, std::span<const std::string> hijos);

// Encodes the two lists into buf from byte 0 through the DataBuffer stream
// primitives, after growing it to the encoding's length when it is smaller;
// afterwards ocupado is that length. Every key is checked first, so a refused
// key leaves buf as it was.
void encode_block(DataBuffer& buf, std::span<const std::string> padres,
                  std::span<const std::string> hijos);

}  // namespace orv::rel
