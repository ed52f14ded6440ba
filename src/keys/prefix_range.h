// The prefix range: the keys that start with a prefix and are longer than it.
//
// In key order (unsigned bytes) those keys form one contiguous run of positions
// of the key index. The key equal to the prefix sorts before the run and is not
// part of it; the first key past the run is the first one not starting with
// the prefix. Key creation and the prefix queries share this one definition.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/index/key_index.h"

namespace orv {

struct PrefixRange {
    bool any = false;          // whether the run holds at least one key
    uint32_t len_prefijo = 0;  // length of the prefix in bytes
    uint32_t primero = 0;      // position of the run's first key (when any)
    uint32_t ultimo = 0;       // position of the run's last key (when any)
};

// The run of keys of claves that extend prefijo. Costs two descents of the
// index (one when the run is empty).
//
// Fatal errors: an empty prefix ("*len_prefijo > 0"); a non-empty run under a
// prefix whose last byte is 0xFF ("ult_car < UCHAR_MAX"), whose end cannot be
// bounded by raising that byte.
PrefixRange prefix_range(const KeyIndex& claves, std::string_view prefijo);

}  // namespace orv
