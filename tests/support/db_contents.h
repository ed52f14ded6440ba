// What a database holds, as the public interface shows it: every key with its
// bytes and both sides of its relations. Header-only, so that the helper
// programs the tests start can use it as well as the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo.h"

namespace orv::test {

// Bytes derived from a key and a generation, so that a block of one key or of
// one save can never pass for another's.
inline std::string pattern(std::string_view key, uint32_t generation, size_t size) {
    uint64_t x = 1469598103934665603ull ^ (uint64_t{generation} * 0x9E3779B97F4A7C15ull);
    for (unsigned char c : key) x = (x ^ c) * 1099511628211ull;
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t word = x ^ (x >> 29);
        for (size_t b = 0; b < 8 && i + b < size; ++b)
            out[i + b] = static_cast<char>(word >> (8 * b));
    }
    return out;
}

// The strings of an array, which is destroyed.
inline std::vector<std::string> strings_of(StringArray* arr) {
    std::vector<std::string> out;
    for (uint32_t i = 0; arr != nullptr && i < StringArray_count(arr); ++i)
        out.emplace_back(StringArray_get(arr, i));
    StringArray_destroy(&arr);
    return out;
}

// What a reader sees of one key: its bytes and both sides of its relations.
struct KeyState {
    std::string data;
    std::vector<std::string> parents, children;
    bool operator==(const KeyState&) const = default;
};
using DbState = std::map<std::string, KeyState>;

inline DbState read_state(orvalo_t h) {
    DbState state;
    for (const std::string& key : strings_of(orvalo_obtener_claves_del_fichero(h))) {
        KeyState& k = state[key];
        DataBuffer* d = orvalo_lee_datos(h, key.c_str());
        k.data.assign(reinterpret_cast<const char*>(d->datos), d->ocupado);
        DataBuffer_destroy(&d);
        k.parents = strings_of(orvalo_array_padres_clave(h, key.c_str()));
        k.children = strings_of(orvalo_array_hijos_clave(h, key.c_str()));
    }
    return state;
}

// The first difference between two states, for a failure message.
inline std::string first_difference(const DbState& got, const DbState& want) {
    for (const auto& [key, k] : want) {
        auto it = got.find(key);
        if (it == got.end()) return "key " + key + " is missing";
        if (it->second.data != k.data)
            return "key " + key + " holds " + std::to_string(it->second.data.size()) +
                   " other bytes (" + std::to_string(k.data.size()) + " expected)";
        if (it->second.parents != k.parents || it->second.children != k.children)
            return "key " + key + " has other relations";
    }
    for (const auto& [key, k] : got)
        if (!want.contains(key)) return "key " + key + " should not exist";
    return "no difference";
}

// Writes bytes under key; the result of the write.
inline orvalo_bool put(orvalo_t h, const std::string& key, std::string_view bytes) {
    DataBuffer* d = DataBuffer_create_from(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const orvalo_bool ok = orvalo_escribe_datos(h, key.c_str(), d);
    DataBuffer_destroy(&d);
    return ok;
}

// The key's data, or "<missing>".
inline std::string get(orvalo_t h, const std::string& key) {
    if (orvalo_existe_clave(h, key.c_str()) != CIERTO) return "<missing>";
    DataBuffer* d = orvalo_lee_datos(h, key.c_str());
    std::string s(reinterpret_cast<const char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return s;
}

}  // namespace orv::test
