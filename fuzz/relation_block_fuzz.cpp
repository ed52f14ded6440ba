// The relation block decoder on hostile bytes. The first input byte picks the
// fixed key width that lists in the older format use (0xFF stands for 0xFFFF,
// the width of a database without one); the rest is the block.
//
// Any input must either decode or end in a fatal internal error, never read
// outside the block. What decodes must encode again, except for keys that are
// longer than a current list can hold (older lists of wide keys), and that
// encoding must decode to the same lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "src/relations/relation_block.h"

namespace {

bool holds_a_long_key(const orv::rel::RelationLists& l) {
    for (const auto* list : {&l.padres, &l.hijos})
        for (const auto& k : *list)
            if (k.size() > orv::rel::kMaxRelatedKey) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint16_t tam_clave = data[0] == 0xFF ? 0xFFFF : data[0];
    const std::span<const unsigned char> block(data + 1, size - 1);

    orv::rel::RelationLists lists;
    if (!orv::diag::guarded(
            [&] { lists = orv::rel::decode_block(block, tam_clave, "fuzz input"); }))
        return 0;

    orv::plat::DataBufferPtr buf(orv::plat::new_data_buffer(0));
    const bool encoded =
        orv::diag::guarded([&] { orv::rel::encode_block(*buf, lists.padres, lists.hijos); });
    if (!encoded) {
        if (!holds_a_long_key(lists)) std::abort();
        return 0;
    }
    // Unguarded: a block this library wrote must always decode.
    const orv::rel::RelationLists again =
        orv::rel::decode_block({buf->datos, buf->ocupado}, tam_clave, "re-encoded input");
    if (again.padres != lists.padres || again.hijos != lists.hijos) std::abort();
    return 0;
}
