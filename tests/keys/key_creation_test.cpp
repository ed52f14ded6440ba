// Key creation: normalising texts, the prefix range, incremental keys and
// keys chosen in the gaps of a numbering.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "src/keys/prefix_range.h"
#include "support/fatal.h"

namespace {

void add_keys(orvalo_s& h, std::initializer_list<std::string> keys) {
    for (const std::string& k : keys) h.claves.insert(orv::make_entry(k));
}

// Takes over a string returned by the library: its text, or nullopt for NULL.
std::optional<std::string> take(char* s) {
    if (s == nullptr) return std::nullopt;
    std::string text(s);
    orvalo_libera_clave(&s);
    EXPECT_EQ(s, nullptr);
    return text;
}

// ---- Normalising ------------------------------------------------------------

TEST(CreaClave, TrimsTrailingBlanksOnlyIntoANewString) {
    struct Case {
        std::string text;
        std::string key;
    } cases[] = {
        {"ABC   ", "ABC"},
        {"ABC", "ABC"},
        {"  A B ", "  A B"},  // leading and inner blanks stay
        {"A\t", "A\t"},       // only 0x20 is a blank
        {std::string(8192, 'x') + "   ", std::string(8192, 'x')},
    };
    for (const Case& c : cases) {
        char* key = orvalo_crea_clave(c.text.c_str());
        ASSERT_NE(key, nullptr);
        EXPECT_NE(static_cast<const void*>(key), static_cast<const void*>(c.text.c_str()));
        EXPECT_EQ(take(key), c.key) << '"' << c.text << '"';
    }
}

TEST(CreaClave, RefusesEmptyAndOverlongTexts) {
    EXPECT_FATAL(orvalo_crea_clave(""), "len > 0");
    EXPECT_FATAL(orvalo_crea_clave("    "), "len > 0");
    const std::string overlong(8193, 'y');
    std::string report;
    EXPECT_EQ(orv::test::fatal_expression([&] { orvalo_crea_clave(overlong.c_str()); }, &report),
              "len <= 8 * 1024");
    EXPECT_NE(report.find("yyyyyyyy"), std::string::npos) << report;  // the text is shown
    EXPECT_FATAL(orvalo_crea_clave(nullptr), "(texto) != NULL");
}

TEST(CreaClave, WideTextIsConvertedToUtf8) {
    EXPECT_EQ(take(orvalo_crea_clave_u(L"Año  ")), "A\xC3\xB1o");
    EXPECT_FATAL(orvalo_crea_clave_u(L"   "), "len > 0");
    const wchar_t surrogate[] = {L'A', static_cast<wchar_t>(0xD800), 0};
    std::string report;
    EXPECT_EQ(orv::test::fatal_expression([&] { orvalo_crea_clave_u(surrogate); }, &report),
              "narrow.has_value()");
    EXPECT_NE(report.find("cannot be converted"), std::string::npos) << report;
}

TEST(CreaClave, OriginalIsTrimmedInPlaceAndARefusedTextIsLeftAlone) {
    char text[] = "KEY  ";
    char* p = text;
    EXPECT_EQ(orvalo_crea_clave_original(&p), text);
    EXPECT_STREQ(text, "KEY");

    char blanks[] = "   ";
    p = blanks;
    EXPECT_FATAL(orvalo_crea_clave_original(&p), "len > 0");
    EXPECT_STREQ(blanks, "   ");
    EXPECT_FATAL(orvalo_crea_clave_original(nullptr), "(clave) != NULL");
}

// ---- Prefix range -------------------------------------------------------------

TEST(PrefixRange, IsTheRunOfKeysLongerThanThePrefix) {
    struct Case {
        std::vector<std::string> keys;
        std::string prefix;
        bool any;
        uint32_t first, last;
    } cases[] = {
        // The key equal to the prefix and the key after the run stay out.
        {{"A", "AB", "AC", "B"}, "A", true, 1, 2},
        {{"AB", "AC"}, "AB", false, 0, 0},
        {{"AB", "AC"}, "Z", false, 0, 0},
        {{"AB", "AC"}, "0", false, 0, 0},
        {{}, "A", false, 0, 0},
        // Bytes compare unsigned: 0x80 sorts after every ASCII byte.
        {{"A", "A\x01", "A\x80", "B"}, "A", true, 1, 2},
        // A key equal to the raised bound is past the run.
        {{"A\xFE", "A\xFE\x80", "A\xFF"}, "A\xFE", true, 1, 1},
        {{"a", "ab", "B", "Bb"}, "B", true, 1, 1},  // "B" sorts before "a"
    };
    for (const Case& c : cases) {
        orvalo_s h(orv::kNoCopy);
        for (const std::string& k : c.keys) h.claves.insert(orv::make_entry(k));
        const orv::PrefixRange r = orv::prefix_range(h.claves, c.prefix);
        EXPECT_EQ(r.any, c.any) << c.prefix;
        EXPECT_EQ(r.len_prefijo, c.prefix.size());
        if (c.any) {
            EXPECT_EQ(r.primero, c.first) << c.prefix;
            EXPECT_EQ(r.ultimo, c.last) << c.prefix;
        }
    }
}

TEST(PrefixRange, RefusesAnEmptyPrefixAndA0xFFEndWithKeysAfterIt) {
    orvalo_s h(orv::kNoCopy);
    add_keys(h, {"\xFF", "\xFF\x01", "Z"});
    EXPECT_FATAL(orv::prefix_range(h.claves, ""), "*len_prefijo > 0");
    EXPECT_FATAL(orv::prefix_range(h.claves, "\xFF"), "ult_car < UCHAR_MAX");
    // With nothing in its run the bound is never needed.
    EXPECT_FALSE(orv::prefix_range(h.claves, "Z\xFF").any);
}

// ---- Incremental keys -----------------------------------------------------------

std::vector<std::string> numbered(const char* format, int from, int to) {
    std::vector<std::string> keys;
    for (int i = from; i <= to; ++i) keys.push_back(orv::plat::format_text(format, i));
    return keys;
}

TEST(CreaClaveIncremental, FollowsTheLastKeyOfThePrefixRange) {
    struct Case {
        std::vector<std::string> keys;
        std::string prefix;
        uint16_t length;
        std::string expected;
    } cases[] = {
        {{}, "P", 5, "P0000"},
        {numbered("P%04d", 0, 7), "P", 5, "P0008"},
        {[] {
             auto k = numbered("P%04d", 0, 7);
             k.push_back("Q");  // follows the range of P: not its last key
             k.push_back("P");  // equals the prefix: not in the range
             return k;
         }(),
         "P", 5, "P0008"},
        {{"P0041xyz"}, "P", 5, "P0042"},  // leading digits only
        {{"P 7x"}, "P", 3, "P08"},        // read as atoi reads
        {{"P05", "PX"}, "P", 3, "P01"},   // a non-number ends the range: 0 + 1
        {{"P99"}, "P", 3, "P100"},        // outgrows the field: written whole
        {{}, "PRE", 2, "PRE0"},           // no room for a field
        {{"P2147483646"}, "P", 3, "P2147483647"},
    };
    for (const Case& c : cases) {
        orvalo_s h(orv::kNoCopy);
        for (const std::string& k : c.keys) h.claves.insert(orv::make_entry(k));
        EXPECT_EQ(take(orvalo_crea_clave_incremental(&h, c.prefix.c_str(), c.length)), c.expected);
    }
}

TEST(CreaClaveIncremental, StepsPastKeysInUseWhenTheLastKeyMisleads) {
    struct Case {
        const char* why;
        std::vector<std::string> keys;
        std::string expected;
    } cases[] = {
        // "P100" sorts before "P99", which stays the range's last key: the
        // candidate P100 is taken.
        {"outgrown field",
         [] {
             auto k = numbered("P%02d", 0, 99);
             for (int i = 100; i <= 104; ++i) k.push_back(orv::plat::format_text("P%d", i));
             return k;
         }(),
         "P105"},
        // "PX" ends the range and reads as 0: P01 is taken.
        {"non-number last",
         [] {
             auto k = numbered("P%02d", 0, 41);
             k.push_back("PX");
             return k;
         }(),
         "P42"},
    };
    for (const Case& c : cases) {
        orvalo_s h(orv::kNoCopy);
        for (const std::string& k : c.keys) h.claves.insert(orv::make_entry(k));
        EXPECT_EQ(take(orvalo_crea_clave_incremental(&h, "P", 3)), c.expected) << c.why;
    }
}

TEST(CreaClaveIncremental, KeysMadeInARowNeverRepeatPastTheFieldWidth) {
    orvalo_s h(orv::kNoCopy);
    add_keys(h, {"PZ"});  // a non-number ends the range throughout
    std::set<std::string> made;
    for (int i = 0; i < 300; ++i) {
        const std::optional<std::string> key = take(orvalo_crea_clave_incremental(&h, "P", 3));
        ASSERT_TRUE(key.has_value());
        ASSERT_EQ(h.claves.get(*key), nullptr) << "handed out a key in use: " << *key;
        h.claves.insert(orv::make_entry(*key));
        made.insert(*key);
    }
    EXPECT_EQ(made.size(), 300u);
    // "PZ" reads as 0, so the numbers run from 1 on, across the field's end.
    EXPECT_TRUE(made.count("P01") && made.count("P99") && made.count("P100") && made.count("P300"));
}

TEST(CreaClaveIncremental, AnExhaustedNumberingGivesNull) {
    for (const char* last : {"P2147483647", "P99999999999"}) {
        orvalo_s h(orv::kNoCopy);
        add_keys(h, {last});
        EXPECT_EQ(take(orvalo_crea_clave_incremental(&h, "P", 3)), std::nullopt) << last;
    }
}

TEST(CreaClaveIncremental, RefusesMissingArguments) {
    orvalo_s h(orv::kNoCopy);
    EXPECT_FATAL(orvalo_crea_clave_incremental(&h, "", 5), "*len_prefijo > 0");
    EXPECT_FATAL(orvalo_crea_clave_incremental(&h, nullptr, 5), "(prefijo) != NULL");
    EXPECT_FATAL(orvalo_crea_clave_incremental(nullptr, "P", 5), "(fichero) != NULL");
}

// ---- Keys in a gap -----------------------------------------------------------------

TEST(CreaClaveComenzandoPor, SplitsTheNumberingWhereFewestKeysAre) {
    struct Case {
        std::vector<std::string> keys;
        std::string expected;
    } cases[] = {
        {{}, "K  0"},
        {{"K  0"}, "K999"},
        {{"K  0", "K999"}, "K499"},
        // 1 key between K  0 and K499, none between K499 and K999.
        {{"K  0", "K999", "K499", "K 10"}, "K749"},
        // A tie goes to the upper half.
        {{"K  0", "K999", "K499"}, "K749"},
        {{"K  0", "K999", "K499", "K749"}, "K249"},
    };
    for (const Case& c : cases) {
        orvalo_s h(orv::kNoCopy);
        for (const std::string& k : c.keys) h.claves.insert(orv::make_entry(k));
        EXPECT_EQ(take(orvalo_crea_clave_comenzando_por(&h, "K", 4)), c.expected);
    }
}

TEST(CreaClaveComenzandoPor, FillsASmallNumberingThenGivesNull) {
    orvalo_s h(orv::kNoCopy);
    std::vector<std::string> made;
    for (int i = 0; i < 10; ++i) {
        const std::optional<std::string> key = take(orvalo_crea_clave_comenzando_por(&h, "K", 2));
        ASSERT_TRUE(key.has_value());
        ASSERT_EQ(h.claves.get(*key), nullptr) << *key;
        h.claves.insert(orv::make_entry(*key));
        made.push_back(*key);
    }
    EXPECT_EQ(made, (std::vector<std::string>{"K0", "K9", "K4", "K6", "K2", "K7", "K3", "K5", "K1",
                                              "K8"}));
    EXPECT_EQ(take(orvalo_crea_clave_comenzando_por(&h, "K", 2)), std::nullopt);
}

TEST(CreaClaveComenzandoPor, KeysOutsideTheNumberingDoNotHideAFreeNumber) {
    // K1..K4 fill the lower half; the upper half has free numbers but more
    // keys (none of them numbered), so the counts lead into the full half.
    orvalo_s h(orv::kNoCopy);
    add_keys(h, {"K0", "K1", "K2", "K3", "K4", "K9", "K5a", "K6a", "K7a", "K8a"});
    EXPECT_EQ(take(orvalo_crea_clave_comenzando_por(&h, "K", 2)), "K5");
    // Once the free numbers are used up, the answer is NULL.
    add_keys(h, {"K5", "K6", "K7", "K8"});
    EXPECT_EQ(take(orvalo_crea_clave_comenzando_por(&h, "K", 2)), std::nullopt);
}

TEST(CreaClaveComenzandoPor, RefusesAFieldThatIsMissingOrTooWide) {
    orvalo_s h(orv::kNoCopy);
    std::string report;
    EXPECT_EQ(orv::test::fatal_expression([&] { orvalo_crea_clave_comenzando_por(&h, "KKKK", 4); },
                                          &report),
              "strlen(prefijo) < longitud_clave");
    EXPECT_NE(report.find("KKKK"), std::string::npos) << report;
    EXPECT_FATAL(orvalo_crea_clave_comenzando_por(&h, "K", 11),
                 "dblUltimaClave < (double)ULONG_MAX");
    EXPECT_EQ(take(orvalo_crea_clave_comenzando_por(&h, "K", 10)), "K        0");  // 9 digits
    EXPECT_FATAL(orvalo_crea_clave_comenzando_por(&h, nullptr, 4), "(prefijo) != NULL");
    EXPECT_FATAL(orvalo_crea_clave_comenzando_por(nullptr, "K", 4), "(fichero) != NULL");
    // The candidate must still be a valid key.
    const std::string long_prefix(8190, 'p');
    EXPECT_FATAL(orvalo_crea_clave_comenzando_por(&h, long_prefix.c_str(), 8193),
                 "len <= 8 * 1024");
}

}  // namespace
