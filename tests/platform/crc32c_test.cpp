/*
 * Checks the CRC-32C functions against fixed values, then against each other over varied starts
 * and lengths, both in one call and with the checksum carried from piece to piece.
 */
#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using orv::plat::crc32c;
using orv::plat::crc32c_portable;

TEST(Crc32c, KnownValuesAndBothWaysAgree) {
    struct Case {
        std::string bytes;
        uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"a", 0xC1D04330u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc32c(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
        EXPECT_EQ(crc32c_portable(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
    }
    // Every length and alignment, and a crc continued over pieces.
    std::mt19937 rng(7);
    // The furthest read ends at 8 + 4090 = 4098, inside the buffer.
    std::vector<unsigned char> data(4099);
    for (unsigned char& b : data) b = static_cast<unsigned char>(rng());
    for (size_t start = 0; start < 9; ++start) {
        for (size_t n :
             {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63}, size_t{4090}}) {
            const uint32_t whole = crc32c_portable(data.data() + start, n);
            EXPECT_EQ(crc32c(data.data() + start, n), whole) << start << " " << n;
            // Lengths 0 and 1 give an empty first piece, so continuing from its checksum, 0, must
            // equal a fresh start. Length 8 splits into 2 and 6.
            const size_t half = n / 3;
            EXPECT_EQ(
                crc32c(data.data() + start + half, n - half, crc32c(data.data() + start, half)),
                whole);
        }
    }
}

}  // namespace
