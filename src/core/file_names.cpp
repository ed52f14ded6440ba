/*
 * Joins base and extension with a dot, cutting the extension to its first letter plus two digits
 * for a numbered copy.
 */
#include "src/core/file_names.h"

#include <cstdio>

#include "platform/diagnostics.h"
#include "src/core/handle.h"

namespace orv {

std::string file_name(std::string_view base, const char* ext, uint32_t ind_copia) {
    std::string name(base);
    name += '.';
    if (ind_copia == kNoCopy) {
        name += ext;
        return name;
    }
    uint32_t indCopia = ind_copia;
    ORV_CHECK(indCopia <= 99);
    // Holds exactly a letter, two digits and the NUL.
    char suffix[4];
    std::snprintf(suffix, sizeof suffix, "%c%02u", ext[0], static_cast<unsigned>(indCopia));
    name += suffix;
    return name;
}

}  // namespace orv
