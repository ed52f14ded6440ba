// Reads arbitrary bytes as the image of an in-memory database. A fatal
// internal error is an expected outcome of a damaged image; a crash, a hang,
// an allocation out of proportion to the input or a sanitizer report is a bug.
//
// When an image loads, these properties must hold:
//   - every key's data and relation block reads back from memory;
//   - the rebuilt database writes an image, which loads again into a database
//     with the same keys and bytes and writes the very same image again (the
//     first rebuild numbers its slots densely, so from then on images are
//     stable);
//   - the rebuilt database takes a change like any in-memory one: rewriting
//     the first key with a longer block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/lifecycle/memory_db.h"
#include "src/storage/data_blocks.h"

namespace {

// Every key with its data and relation bytes, as one comparable text.
std::string contents(orvalo_s& h) {
    std::string out;
    std::vector<std::string> keys;
    h.claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
        keys.emplace_back(e.key());
        return true;
    });
    for (const std::string& k : keys) {
        uint32_t pos = 0;
        const orv::blqocup* e = h.claves.get(k, &pos);
        std::string data(e->tamanyo_datos, '\0');
        // A database in memory takes no lock to read: a refused read is a bug.
        if (!orv::read_block(h, *e, pos, false, reinterpret_cast<unsigned char*>(data.data())))
            __builtin_trap();
        std::string rel(e->tamanyo_relaciones, '\0');
        if (!rel.empty() &&
            !orv::read_block(h, *e, pos, true, reinterpret_cast<unsigned char*>(rel.data())))
            __builtin_trap();
        out += std::to_string(k.size()) + ":" + k + std::to_string(data.size()) + ":" + data +
               std::to_string(rel.size()) + ":" + rel;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> input(data, size);
    std::unique_ptr<orvalo_s> h;
    if (!orv::diag::guarded([&] { h = orv::read_memory_image(input); })) return 0;
    if (h == nullptr) __builtin_trap();

    std::string first;
    std::vector<unsigned char> image;
    std::unique_ptr<orvalo_s> back;
    std::vector<unsigned char> again;
    const bool ok = orv::diag::guarded([&] {
        first = contents(*h);
        orv::write_memory_image(*h, image);
        back = orv::read_memory_image(image);
        orv::write_memory_image(*back, again);
    });
    if (!ok || contents(*back) != first || again != image) __builtin_trap();

    if (!h->claves.empty() && h->claves.at(0)->tamanyo_datos < (1u << 20)) {
        const orv::blqocup* e = h->claves.at(0);
        const std::string key(e->key());
        std::vector<std::byte> bigger(e->tamanyo_datos + 1u, std::byte{0x5A});
        orv::plat::DataBufferPtr buf(orv::plat::data_buffer_from(bigger));
        if (!orv::diag::guarded([&] { orv::write_data(*h, key, *buf, false); })) __builtin_trap();
    }
    return 0;
}
