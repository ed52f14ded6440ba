// Key creation: normalising a caller's text into a key, the next key of an
// incremental numbering, and a free key chosen inside the widest gap of a
// numbering. Nothing here inserts a key; each operation hands back a text.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "src/keys/key_rules.h"
#include "src/keys/prefix_range.h"

namespace orv {
namespace {

// ---- Incremental numbering ----------------------------------------------

// The number at the start of text, read as C's atoi reads it (leading white
// space, an optional sign, then decimal digits; 0 when there are none).
// Values beyond int are clamped to INT_MIN or INT_MAX instead of overflowing.
int64_t leading_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;  // stays below 10 * 2^31: no overflow
    }
    return negative ? -value : value;
}

// Keys "%s%0*d": the prefix, then the number with leading zeros to a width.
class IncrementalNumbering {
public:
    IncrementalNumbering(const KeyIndex& claves, std::string_view prefijo, int width)
        : claves_(claves), prefijo_(prefijo), width_(width) {}

    std::string key(int64_t n) const {
        return plat::format_text("%s%0*d", prefijo_.c_str(), width_, static_cast<int>(n));
    }
    bool used(int64_t n) const { return claves_.get(key(n)) != nullptr; }

    // A free number after `taken`, which is in use: gallops upwards past the
    // numbers in use, then bisects between the last one found in use and the
    // first one found free. O(log k) probes for a run of k numbers in use.
    // nullopt when every probe up to INT_MAX is in use.
    std::optional<int64_t> free_after(int64_t taken) const {
        int64_t lo = taken;  // in use
        int64_t hi = 0;      // free, once found
        for (int64_t step = 1;; step *= 2) {
            hi = lo + step > INT_MAX ? INT_MAX : lo + step;
            if (hi == lo) return std::nullopt;
            if (!used(hi)) break;
            lo = hi;
        }
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            (used(mid) ? lo : hi) = mid;
        }
        return hi;
    }

private:
    const KeyIndex& claves_;
    std::string prefijo_;
    int width_;
};

char* incremental_key(const orvalo_s& fichero, std::string_view prefijo, uint16_t longitud_clave) {
    const KeyIndex& claves = fichero.claves;
    const PrefixRange range = prefix_range(claves, prefijo);

    int64_t numero = 0;
    if (range.any) {
        const uint32_t primero = range.primero;
        const uint32_t ultimo = range.ultimo;
        ORV_CHECK(ultimo >= primero);
        numero = leading_number(claves.at(ultimo)->key().substr(range.len_prefijo)) + 1;
    }

    // A prefix as long as the key or longer leaves no field: the number is
    // then written whole (a negative printf width would pad it with blanks).
    const int64_t field = static_cast<int64_t>(longitud_clave) - range.len_prefijo;
    const IncrementalNumbering numbering(claves, prefijo, field > 0 ? static_cast<int>(field) : 0);

    // The last key's number plus one trusts that the last key of the range
    // holds the highest number. That fails once a number outgrows its field ("P10000"
    // sorts before "P9999") or when a key that is not a number ends the range;
    // the candidate then already exists, and handing it out would let the
    // caller overwrite that key's data. Step on past the numbers in use.
    if (numero <= INT_MAX) {
        if (!numbering.used(numero)) return plat::dup_cstr(numbering.key(numero));
        const std::optional<int64_t> libre = numbering.free_after(numero);
        if (libre) return plat::dup_cstr(numbering.key(*libre));
    }
    return nullptr;  // no number above the last one is free within int
}

// ---- Numbering with gaps ----------------------------------------------

// Keys "%s%*ld": the prefix, then the number right-aligned with blanks in a
// field of d digits. Keys of one numbering have one length and sort in
// numeric order, because a blank sorts before every digit.
class GapNumbering {
public:
    GapNumbering(const KeyIndex& claves, std::string_view prefijo, uint16_t longitud_clave,
                 int digits)
        : claves_(claves), prefijo_(prefijo), longitud_clave_(longitud_clave), digits_(digits) {}

    std::string key(uint32_t n) const {
        std::string cadena =
            plat::format_text("%s%*ld", prefijo_.c_str(), digits_, static_cast<long>(n));
        ORV_CHECK_AS_MSG(cadena.size() == longitud_clave_, "strlen(cadena)==longitud_clave",
                         shown_key_text(cadena));
        cadena.resize(normalised_key_length(cadena));
        return cadena;
    }

    // Whether the key of n exists; *pos receives its position or place.
    bool used(uint32_t n, uint32_t* pos) const { return claves_.find(key(n), pos); }

    // The number whose key text is `text`, when it is a key of this numbering.
    std::optional<uint32_t> number_of(std::string_view text) const {
        if (text.size() != longitud_clave_ || !text.starts_with(prefijo_)) return std::nullopt;
        std::string_view field = text.substr(prefijo_.size());
        while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
        if (field.empty() || field.size() > 9) return std::nullopt;
        uint32_t n = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        if (key(n) != text) return std::nullopt;  // leading zeros: another text
        return n;
    }

    const KeyIndex& claves() const { return claves_; }

private:
    const KeyIndex& claves_;
    std::string prefijo_;
    uint16_t longitud_clave_;
    int digits_;
};

// The first free number strictly between a and b, whose keys are in use at
// the positions pos_a < pos_b; nullopt when there is none.
//
// The keys between the two positions are walked in order: the keys of the
// numbering among them come in numeric order, so the first number missing
// from that run is free. Counting keys cannot stand in for the walk here:
// this is asked only once the count-guided descent has failed, and then the
// keys between outnumber the numbers (keys outside the numbering that share
// its prefix fill the places), so a count proves nothing. One step per key.
std::optional<uint32_t> first_free_between(const GapNumbering& numbering, uint32_t a,
                                           uint32_t pos_a, uint32_t b, uint32_t pos_b) {
    uint32_t expected = a + 1;
    std::optional<uint32_t> found;
    numbering.claves().for_each_from(pos_a + 1, [&](uint32_t pos, const blqocup& e) {
        if (pos >= pos_b) return false;
        const std::optional<uint32_t> n = numbering.number_of(e.key());
        if (!n) return true;  // a key outside the numbering
        if (*n != expected) {
            found = expected;
            return false;
        }
        ++expected;
        return true;
    });
    if (!found && expected < b) found = expected;
    return found;
}

char* gap_key(const orvalo_s& fichero, const char* prefijo, uint16_t longitud_clave) {
    ORV_CHECK_AS_MSG(std::strlen(prefijo) < static_cast<size_t>(longitud_clave),
                     "strlen(prefijo) < longitud_clave", shown_key_text(prefijo));
    const int digits = static_cast<int>(longitud_clave - std::strlen(prefijo));
    double dblUltimaClave = 1.0;
    for (int i = 0; i < digits; ++i) dblUltimaClave *= 10.0;
    dblUltimaClave -= 1.0;
    // The numbers must fit 32 bits: at most 9 digits.
    ORV_CHECK_AS(dblUltimaClave < 4294967295.0, "dblUltimaClave < (double)ULONG_MAX");

    const GapNumbering numbering(fichero.claves, prefijo, longitud_clave, digits);
    const uint32_t mayor = static_cast<uint32_t>(dblUltimaClave);
    uint32_t primera_clave = 0;
    uint32_t ultima_clave = mayor;
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    // The ends of the whole numbering are probed once; every later end is a
    // middle found in use, whose position is already known. One lookup per
    // step of the descent.
    std::string candidata = numbering.key(primera_clave);
    if (!fichero.claves.find(candidata, &pos1)) return plat::dup_cstr(candidata);
    candidata = numbering.key(ultima_clave);
    if (!fichero.claves.find(candidata, &pos2)) return plat::dup_cstr(candidata);
    const uint32_t pos_0 = pos1;
    const uint32_t pos_u = pos2;

    for (;;) {
        ORV_CHECK_AS(ultima_clave > primera_clave, "ultima_clave > primera_clave");
        // Two neighbouring numbers both in use. Without keys outside the
        // numbering the counts only lead here once every number is in use;
        // such keys can mislead them into a full half while free numbers
        // remain elsewhere. Look through the whole numbering instead of
        // giving up.
        if (ultima_clave - primera_clave == 1) {
            const std::optional<uint32_t> libre =
                first_free_between(numbering, 0, pos_0, mayor, pos_u);
            return libre ? plat::dup_cstr(numbering.key(*libre)) : nullptr;
        }

        const uint32_t nueva_clave = primera_clave + (ultima_clave - primera_clave) / 2;
        ORV_CHECK_AS(nueva_clave > primera_clave, "nueva_clave > primera_clave");
        ORV_CHECK_AS(nueva_clave < ultima_clave, "nueva_clave < ultima_clave");
        uint32_t pos_nueva = 0;
        candidata = numbering.key(nueva_clave);
        if (!fichero.claves.find(candidata, &pos_nueva)) return plat::dup_cstr(candidata);

        ORV_CHECK_AS(pos_nueva > pos1, "pos2 > pos1");
        ORV_CHECK_AS(pos2 > pos_nueva, "pos2 > pos1");
        const uint32_t claves_debajo = pos_nueva - pos1 - 1;
        const uint32_t claves_encima = pos2 - pos_nueva - 1;
        if (claves_debajo < claves_encima) {
            ultima_clave = nueva_clave;
            pos2 = pos_nueva;
        } else {
            primera_clave = nueva_clave;
            pos1 = pos_nueva;
        }
    }
}

}  // namespace
}  // namespace orv

using orv::diag::api_boundary;

extern "C" {

ORVALO_API char* orvalo_crea_clave(const char* texto) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(texto);
        const std::string_view text(texto);
        return orv::plat::dup_cstr(text.substr(0, orv::normalised_key_length(text)));
    });
}

ORVALO_API char* orvalo_crea_clave_u(const wchar_t* texto) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(texto);
        const std::optional<std::string> narrow = orv::plat::to_utf8(texto);
        ORV_CHECK_MSG(narrow.has_value(), "wide text that cannot be converted to UTF-8");
        const std::string_view text(*narrow);
        return orv::plat::dup_cstr(text.substr(0, orv::normalised_key_length(text)));
    });
}

ORVALO_API char* orvalo_crea_clave_original(char** clave) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(clave);
        ORV_CHECK_NN(*clave);
        // Checked first, trimmed after: a refused text is left as it was.
        (*clave)[orv::normalised_key_length(*clave)] = '\0';
        return *clave;
    });
}

ORVALO_API char* orvalo_crea_clave_incremental(orvalo_t fichero, const char* prefijo,
                                               uint16_t longitud_clave) {
    return ORV_HANDLE_API(fichero, [&]() -> char* {
        ORV_CHECK_NN(prefijo);
        return orv::incremental_key(*fichero, prefijo, longitud_clave);
    });
}

ORVALO_API char* orvalo_crea_clave_comenzando_por(orvalo_t fichero, const char* prefijo,
                                                  uint16_t longitud_clave) {
    return ORV_HANDLE_API(fichero, [&]() -> char* {
        ORV_CHECK_NN(prefijo);
        return orv::gap_key(*fichero, prefijo, longitud_clave);
    });
}

}  // extern "C"
