/*
 * Computes a CRC-32C in one of two ways with the same result: a table loop taking eight bytes per
 * step or, on x86-64 processors with SSE 4.2, the crc32 instruction. The public functions invert
 * the checksum on entry and exit, so the inner loops see only the inverted value. The tables are
 * built at compile time and need no initialisation before the first call.
 */
#include "platform/crc32c.h"

#include <array>
#include <cstring>

namespace orv::plat {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected 0x1EDC6F41

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    constexpr Tables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
            t[0][b] = c;
        }
        // Feeding one more zero byte to an entry of table k - 1 gives the entry of table k, so the
        // tables must be filled in this order.
        for (int k = 1; k < 8; ++k)
            for (uint32_t b = 0; b < 256; ++b)
                t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
};
constexpr Tables kTables;

uint32_t crc_table(const unsigned char* p, size_t n, uint32_t crc) {
    const auto& t = kTables.t;
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        // The tables work on the bytes in memory order, little-endian.
        const uint32_t lo = static_cast<uint32_t>(word) ^ crc;
        const uint32_t hi = static_cast<uint32_t>(word >> 32);
        // p[0] still has seven bytes after it in the block, so it takes t[7]; p[7] has none and
        // takes t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc_hardware(const unsigned char* p, size_t n,
                                                        uint32_t crc) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

bool has_sse42() {
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

}  // namespace

uint32_t crc32c(const void* data, size_t n, uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Undoes the final inversion of the previous result, so calls chain over consecutive pieces. A
    // start of 0 becomes 0xFFFFFFFF, and n = 0 returns crc unchanged.
    crc = ~crc;
#if defined(__x86_64__)
    if (has_sse42()) return ~crc_hardware(p, n, crc);
#endif
    return ~crc_table(p, n, crc);
}

uint32_t crc32c_portable(const void* data, size_t n, uint32_t crc) {
    return ~crc_table(static_cast<const unsigned char*>(data), n, ~crc);
}

bool crc32c_in_hardware() {
#if defined(__x86_64__)
    return has_sse42();
#else
    return false;
#endif
}

}  // namespace orv::plat
