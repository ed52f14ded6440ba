// The relation block: its exact encoding, the older list format, and damaged
// blocks, which must end in a fatal internal error and never read past the
// block.
#include "src/relations/relation_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data_buffer.h"
#include "support/fatal.h"

namespace {

using orv::rel::decode_block;
using orv::rel::encode_block;
using orv::rel::RelationLists;
using Bytes = std::vector<unsigned char>;
using Keys = std::vector<std::string>;

// A block built by hand, so that tests state the bytes they expect.
class BlockBuilder {
public:
    // Every step returns the builder, so a block can be written as one chain in the order of its
    // bytes.
    BlockBuilder& u8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    // Writes the lowest byte first, whatever the machine: 2 becomes 02 00 00 00.
    BlockBuilder& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    // Adds the bytes alone, with neither a length nor a terminator. The caller writes the length
    // byte when the format needs one.
    BlockBuilder& text(const std::string& s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // A list in the current format.
    BlockBuilder& list(const Keys& keys) {
        // Four 0xFF bytes mark the current format, then come a version byte of 0, the count, and
        // each key behind a length byte. {"A"} takes 4 + 1 + 4 + 1 + 1 = 11 bytes. The length is
        // cut to one byte, so keys given here must not exceed 255.
        u32(0xFFFFFFFFu).u8(0).u32(static_cast<uint32_t>(keys.size()));
        for (const auto& k : keys) u8(static_cast<uint8_t>(k.size())).text(k);
        return *this;
    }
    // The reference lives no longer than the builder. Cases that chain on a temporary builder copy
    // the bytes within the same statement.
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Starts from a buffer of size 0, so encode_block has to make the room it needs, and returns only
// the ocupado bytes that were written.
Bytes encode(const Keys& padres, const Keys& hijos) {
    orv::plat::DataBufferPtr buf(orv::plat::new_data_buffer(0));
    encode_block(*buf, padres, hijos);
    return Bytes(buf->datos, buf->datos + buf->ocupado);
}

// The width matters to lists in the older format only, so tests of the current one can leave it at
// its default. "K" is the key that error reports must name.
RelationLists decode(const Bytes& b, uint16_t tam_clave = 0xFFFF) {
    return decode_block(b, tam_clave, "K");
}

TEST(RelationBlock, TwoParentsAndNoChildrenAreExactlyTheseTwentyTwoBytes) {
    // The parents take 4 + 1 + 4 bytes of heading and 2 for each key, 13 in all. The empty
    // children list is a bare heading of 9, which makes 22.
    const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'A',
                            0x01, 'B',  0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(encode({"A", "B"}, {}), expected);
}

TEST(RelationBlock, EncodingsRoundTripKeepingOrder) {
    struct Case {
        Keys padres, hijos;
    };
    // The cases cover an empty list on either side, keys out of alphabetical order, the longest
    // key a length byte can describe (255), bytes outside plain text, and a trailing blank, which
    // the current format keeps.
    const std::vector<Case> cases = {
        {{}, {"only child"}},
        {{"P"}, {}},
        {{"z", "a", "m"}, {"c2", "c1"}},
        {{std::string(255, 'x')}, {std::string(1, '\xff')}},
        {{"with space inside", "B "}, {"\x01\x02"}},
    };
    for (const auto& c : cases) {
        const Bytes b = encode(c.padres, c.hijos);
        RelationLists l = decode(b);
        EXPECT_EQ(l.padres, c.padres);
        EXPECT_EQ(l.hijos, c.hijos);
    }
}

TEST(RelationBlock, ReusedBufferIsRewoundAndOcupadoIsTheNewLength) {
    orv::plat::DataBufferPtr buf(orv::plat::new_data_buffer(0));
    encode_block(*buf, Keys{"a long parent key", "another one"}, Keys{"child"});
    // The first encoding takes 54 bytes and the second 20, so old bytes remain behind the new end.
    // Only ocupado tells a reader where the block stops.
    const uint32_t big = buf->ocupado;
    encode_block(*buf, Keys{"A"}, Keys{});
    EXPECT_LT(buf->ocupado, big);
    EXPECT_EQ(Bytes(buf->datos, buf->datos + buf->ocupado), encode({"A"}, {}));
}

TEST(RelationBlock, OlderListsAreReadWithTheirKeysTrimmed) {
    // Parents in the older format (count, then keys of tamClave bytes padded
    // with blanks), children in the current one: each list by its own mark.
    BlockBuilder b;
    // The first four bytes hold 2 and not the mark, so they are an older count, followed by two
    // keys of 4 bytes. The children then start with the mark and are read in the current format.
    b.u32(2).text("A   ").text("BCDE").list({"child"});
    RelationLists l = decode(b.bytes(), 4);
    EXPECT_EQ(l.padres, (Keys{"A", "BCDE"}));
    EXPECT_EQ(l.hijos, (Keys{"child"}));

    BlockBuilder both;
    // An older list of no keys is just its count. In "x y " only the blank at the end is padding,
    // and the inner one belongs to the key.
    both.u32(0).u32(1).text("x y ");
    l = decode(both.bytes(), 4);
    EXPECT_TRUE(l.padres.empty());
    EXPECT_EQ(l.hijos, (Keys{"x y"}));
}

// Four zero bytes are not the mark, so each list is read as an older one with a count of 0. That
// uses 8 of the 22 bytes, and the 14 left over are no error.
TEST(RelationBlock, ZerosDecodeToTwoEmptyLists) {
    // What a block whose zone could not be locked holds.
    RelationLists l = decode(Bytes(22, 0));
    EXPECT_TRUE(l.padres.empty());
    EXPECT_TRUE(l.hijos.empty());
}

TEST(RelationBlock, DamagedBlocksAreFatalWithoutReadingPastTheEnd) {
    struct Case {
        const char* what;
        Bytes bytes;
        uint16_t tam_clave;
        const char* expression;
    };
    // Starts a list in the current format with a count of the caller's choice, which need not
    // match the keys added after it.
    auto current_head = [](uint32_t count) {
        BlockBuilder b;
        b.u32(0xFFFFFFFFu).u8(0).u32(count);
        return b;
    };
    std::vector<Case> cases;
    cases.push_back({"empty block", {}, 0xFFFF, "bytes needed <= bytes remaining"});
    cases.push_back(
        {"cut inside the mark", {0xFF, 0xFF}, 0xFFFF, "bytes needed <= bytes remaining"});
    cases.push_back({"cut before the version", BlockBuilder().u32(0xFFFFFFFFu).bytes(), 0xFFFF,
                     "bytes needed <= bytes remaining"});
    cases.push_back({"bad list version", BlockBuilder().u32(0xFFFFFFFFu).u8(1).u32(0).bytes(),
                     0xFFFF, "version_relaciones == 0"});
    // The heading promises five keys, but only the two bytes of one key follow.
    cases.push_back({"count past the end", current_head(5).u8(1).text("A").bytes(), 0xFFFF,
                     "count of keys fits the relation block"});
    // Nothing follows this heading. The count must be refused against the bytes that are left
    // before it is used to reserve room or to loop.
    cases.push_back({"huge count", current_head(0xFFFFFFF0u).bytes(), 0xFFFF,
                     "count of keys fits the relation block"});
    cases.push_back({"length past the end", current_head(1).u8(200).text("ABC").bytes(), 0xFFFF,
                     "len_clave <= bytes remaining"});
    cases.push_back(
        {"zero length", current_head(1).u8(0).text("AB").bytes(), 0xFFFF, "len_clave > 0"});
    // The length byte covers all three bytes, but as a C string the key ends after 'A', so the two
    // lengths disagree.
    cases.push_back({"zero byte inside a key", current_head(1).u8(3).u8('A').u8(0).u8('B').bytes(),
                     0xFFFF, "strlen(clave) == len_clave"});
    cases.push_back({"children list missing", BlockBuilder().list({"A"}).bytes(), 0xFFFF,
                     "bytes needed <= bytes remaining"});
    // The parents are good, so the error can only come from the second list: both lists get the
    // same checks.
    cases.push_back({"children list damaged",
                     BlockBuilder().list({"A"}).u32(0xFFFFFFFFu).u8(7).u32(0).bytes(), 0xFFFF,
                     "version_relaciones == 0"});
    // Three keys of width 4 need 12 bytes and only 4 are there.
    cases.push_back({"older count past the end", BlockBuilder().u32(3).text("ABCD").bytes(), 4,
                     "count of keys fits the relation block"});
    // With a width of 0 a count multiplied by the width is always 0 and would seem to fit, so this
    // case needs to be refused on its own account.
    cases.push_back({"older count with no key width", BlockBuilder().u32(0x7FFFFFFF).bytes(), 0,
                     "count of keys fits the relation block"});
    // The field is 4 bytes wide but holds a zero byte after "AB", so its string length is 2.
    // Padding has to be blanks.
    cases.push_back({"older key shorter than the width",
                     BlockBuilder().u32(1).text("AB").u8(0).text(" ").u32(0).bytes(), 4,
                     "strlen(clave)==tamClave"});
    // Trimming four blanks leaves an empty key, which is refused just as a zero length is in the
    // current format.
    cases.push_back({"older key of blanks only", BlockBuilder().u32(1).text("    ").u32(0).bytes(),
                     4, "len_clave > 0"});
    for (const Case& c : cases) {
        std::string text;
        // The helper returns the expression that failed and puts the whole report in text, so both
        // can be checked from one call.
        EXPECT_EQ(orv::test::fatal_expression([&] { decode(c.bytes, c.tam_clave); }, &text),
                  c.expression)
            << c.what;
        // The report names the block's key and the byte.
        EXPECT_NE(text.find("relation block of key 'K' at byte"), std::string::npos)
            << c.what << ": " << text;
    }
}

TEST(RelationBlock, KeysThatNoListCanHoldAreRefusedBeforeTheBufferChanges) {
    struct Case {
        std::string key;
        const char* expression;
    };
    // A length byte holds 1 to 255, which rules out the first two keys. The third is built with an
    // explicit length, since the literal alone would end at its zero byte.
    const std::vector<Case> cases = {
        {"", "len_clave > 0"},
        {std::string(256, 'k'), "dato <= UCHAR_MAX"},
        {std::string("a\0b", 3), "strlen(clave) == len_clave"},
    };
    for (const Case& c : cases) {
        orv::plat::DataBufferPtr buf(orv::plat::new_data_buffer(0));
        encode_block(*buf, Keys{"kept"}, Keys{});
        const Bytes before(buf->datos, buf->datos + buf->ocupado);
        // The bad key is a child and comes after a good parent. Checking keys only as they are
        // written would already have overwritten "kept" by then.
        EXPECT_FATAL(encode_block(*buf, Keys{"A"}, Keys{c.key}), c.expression);
        EXPECT_EQ(Bytes(buf->datos, buf->datos + buf->ocupado), before);
        // The separate check must apply the same rules as the encoder, so that callers can refuse
        // a key before they store anything.
        EXPECT_FATAL(orv::rel::check_related_key(c.key), c.expression);
    }
    // 255 is the last length accepted, one below the refused case above.
    EXPECT_NO_FATAL(orv::rel::check_related_key(std::string(255, 'k')));
}

}  // namespace
