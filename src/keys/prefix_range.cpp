#include "src/keys/prefix_range.h"

#include <climits>
#include <string>

#include "platform/diagnostics.h"
#include "platform/numconv.h"

namespace orv {

PrefixRange prefix_range(const KeyIndex& claves, std::string_view prefijo) {
    PrefixRange range;
    ORV_CHECK_AS(!prefijo.empty(), "*len_prefijo > 0");
    range.len_prefijo = plat::narrow<uint32_t>(prefijo.size());

    // Keys are C strings, so no key holds the byte 0: the prefix followed by
    // 0x01 is the smallest text that extends it. Its place is the run's first
    // position; the run is empty unless the key found there extends the prefix.
    std::string sonda(prefijo);
    sonda.push_back('\x01');
    const uint32_t pos_primera = claves.lower_bound(sonda);
    if (pos_primera >= claves.size() || !claves.at(pos_primera)->key().starts_with(prefijo))
        return range;

    // Every key of the run sorts below the prefix with its last byte raised
    // by one; the run ends just before that bound's place.
    std::string cota(prefijo);
    const unsigned char ult_car = static_cast<unsigned char>(cota.back());
    ORV_CHECK_AS_MSG(ult_car < UCHAR_MAX, "ult_car < UCHAR_MAX", std::string(prefijo));
    cota.back() = static_cast<char>(ult_car + 1);
    const uint32_t pos = claves.lower_bound(cota);
    ORV_CHECK(pos > 0);

    range.any = true;
    range.primero = pos_primera;
    range.ultimo = pos - 1;
    return range;
}

}  // namespace orv
