// Strings, text conversion and number narrowing.
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "orvalo_platform.h"
#include "platform/numconv.h"
#include "support/fatal.h"

// Calls an exported function as host code does, so that its fatal error comes
// back through the host frame to the test's guard.
#define EXPECT_API_FATAL(stmt, expr_text) \
    EXPECT_FATAL(::orv::diag::call_host([&] { stmt; }), expr_text)

namespace {

using orv::plat::narrow;
using orv::plat::to_utf8;
using orv::plat::to_wide;

// ---- UTF-8 <-> wide ------------------------------------------------------

struct Utf8Case {
    const char* name;
    // A std::string rather than a C string, so that a case can carry an embedded NUL and still
    // keep its full length.
    std::string utf8;
    std::optional<std::wstring> wide;  // nullopt: must be refused
};

// Each case goes through to_wide, which takes a counted string, and then, unless it holds a NUL,
// through the exported C functions there and back. The cases sit on both sides of every boundary
// where the encoded length or the validity changes. Literals such as L"\x10000" need a wchar_t
// wide enough to hold any code point in one element.
TEST(TextConv, DecodesValidAndRefusesInvalidUtf8) {
    const Utf8Case cases[] = {
        {"empty", "", L""},
        {"ascii", "Az~\x7F", L"Az~\x7F"},
        {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"first two-byte", "\xC2\x80", L"\x80"},
        {"last two-byte", "\xDF\xBF", L"\x7FF"},
        {"first three-byte", "\xE0\xA0\x80", L"\x800"},
        {"before surrogates", "\xED\x9F\xBF", L"\xD7FF"},
        {"after surrogates", "\xEE\x80\x80", L"\xE000"},
        {"last three-byte", "\xEF\xBF\xBF", L"\xFFFF"},
        {"first four-byte", "\xF0\x90\x80\x80", L"\x10000"},
        {"last scalar", "\xF4\x8F\xBF\xBF", L"\x10FFFF"},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", L"a\xE9\x20AC\x1F600z"},
        {"overlong NUL", "\xC0\x80", std::nullopt},
        {"overlong two-byte", "\xC1\xBF", std::nullopt},
        {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt},
        {"high surrogate", "\xED\xA0\x80", std::nullopt},
        {"low surrogate", "\xED\xBF\xBF", std::nullopt},
        {"above 0x10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"lead F5", "\xF5\x80\x80\x80", std::nullopt},
        {"lead FF", "\xFF", std::nullopt},
        {"lone continuation", "a\x80", std::nullopt},
        {"truncated two-byte", "\xC3", std::nullopt},
        {"truncated three-byte", "\xE2\x82", std::nullopt},
        {"truncated four-byte", "\xF0\x9F\x98", std::nullopt},
        {"truncated before ascii",
         "\xE2\x82"
         "A",
         std::nullopt},
        {"bad second byte", "\xC3\x28", std::nullopt},
        {"bad third byte", "\xE2\x82\x28", std::nullopt},
        {"bad fourth byte", "\xF0\x9F\x98\x28", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_wide(c.utf8), c.wide);
        // The exported functions take NUL-terminated text, so "a\0b" would reach them as just "a"
        // and could not match the three-character expectation.
        if (c.utf8.find('\0') != std::string::npos) continue;
        wchar_t* wide = TextConv_to_wide(c.utf8.c_str());
        if (c.wide) {
            // A fatal assertion, because the next line builds a wstring from the pointer and must
            // not run on null.
            ASSERT_NE(wide, nullptr);
            EXPECT_EQ(std::wstring(wide), *c.wide);
            char* back = TextConv_to_narrow(wide);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(std::string(back), c.utf8);
            Str_destroy(&back);
        } else {
            EXPECT_EQ(wide, nullptr);
        }
        // Runs for refused input too, where wide is null: the destroy function needs a valid
        // address but accepts a null string behind it.
        WideStr_destroy(&wide);
    }
}

TEST(TextConv, EveryScalarValueRoundTrips) {
    std::wstring all;
    // The loop starts at 0, so the text begins with a NUL. That is why this test stays with the
    // counted string functions and leaves out the exported ones.
    for (uint32_t v = 0; v <= 0x10FFFF; ++v)
        if (v < 0xD800 || v > 0xDFFF) all.push_back(static_cast<wchar_t>(v));
    const std::optional<std::string> utf8 = to_utf8(all);
    ASSERT_TRUE(utf8.has_value());
    // 1, 2, 3 and 4 bytes for the four ranges (the surrogates are missing).
    const size_t expected =
        0x80 * 1 + (0x800 - 0x80) * 2 + (0x10000 - 0x800 - 0x800) * 3 + (0x110000 - 0x10000) * 4;
    // The sum is 128 + 3840 + 184320 + 4194304 = 4382592 bytes. Checking the size separately
    // catches an encoder and decoder that agree with each other on a wrong length.
    EXPECT_EQ(utf8->size(), expected);
    EXPECT_EQ(to_wide(*utf8), all);
}

TEST(TextConv, RefusesWideValuesThatAreNotScalars) {
    // The first and last surrogate, the first value past the Unicode range, and -1, which is
    // negative where wchar_t is signed and would slip past a check of the upper limit alone.
    for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                              static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
        SCOPED_TRACE(static_cast<int64_t>(bad));
        // Valid text on both sides shows that one bad value refuses the whole string, with no
        // partial result and no replacement character.
        const std::wstring text = std::wstring(L"ok") + bad + L"ok";
        EXPECT_EQ(to_utf8(text), std::nullopt);
        EXPECT_EQ(TextConv_to_narrow(text.c_str()), nullptr);
    }
}

// ---- Narrow strings --------------------------------------------------------

TEST(Str, RtrimRemovesOnlyTrailingBlanks) {
    // Only the space counts as a blank. In "x \t " the last space goes, the tab then stops the
    // trimming, and the space before the tab stays.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc  ", "abc"},   {"   ", ""},        {"", ""},          {"a b", "a b"},
        {" lead", " lead"}, {"tab\t", "tab\t"}, {"x \t ", "x \t"}, {"nl\n ", "nl\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char* copy = Str_rtrim_copy(c.in);
        EXPECT_STREQ(copy, c.out);
        Str_destroy(&copy);

        // Str_rtrim writes into its argument, so it needs a copy and not the literal. It returns
        // the same pointer, which means there is one block to destroy, not two.
        char* in_place = Str_copy(c.in);
        EXPECT_EQ(Str_rtrim(in_place), in_place);
        EXPECT_STREQ(in_place, c.out);
        Str_destroy(&in_place);

        std::string s = c.in;
        // The return value tells whether anything was removed: true for "abc  ", false for "a b"
        // and for the empty string.
        EXPECT_EQ(orv::plat::rtrim_blanks(s), std::string(c.in) != c.out);
        EXPECT_EQ(s, c.out);
    }
}

// Reduces a comparison result to -1, 0 or 1, since the tests rely on its sign and not on its size.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Str, ComparesIgnoringAsciiCaseOrByUnsignedBytes) {
    const struct {
        const char* a;
        const char* b;
        // Expected signs for a against b. "Zeta" and "alpha" differ in both columns: folded, z
        // comes after a, but as bytes 0x5A comes before 0x61.
        int ignoring_case;
        int by_bytes;
    } cases[] = {
        {"abc", "ABC", 0, 1},
        {"abc", "abc", 0, 0},
        {"a", "b", -1, -1},
        {"ab", "abc", -1, -1},
        {"", "a", -1, -1},
        {"Zeta", "alpha", 1, -1},
        // '_' lies between the upper and the lower case letters: folding goes
        // to lower case.
        {"_", "A", -1, 1},
        // Bytes >= 0x80 are unsigned and never folded.
        {"\x80", "a", 1, 1},
        {"\xC3\x89", "\xC3\xA9", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sign(Str_compare(c.a, c.b)), c.ignoring_case);
        // Swapping the arguments must flip the sign, otherwise sorting with the function would be
        // inconsistent.
        EXPECT_EQ(sign(Str_compare(c.b, c.a)), -c.ignoring_case);
        EXPECT_EQ(sign(Str_compare_cs(c.a, c.b)), c.by_bytes);
        EXPECT_EQ(sign(Str_compare_cs(c.b, c.a)), -c.by_bytes);
        // Equality follows the byte comparison, so "abc" and "ABC" are not equal although
        // Str_compare returns 0 for them.
        EXPECT_EQ(Str_equal(c.a, c.b), c.by_bytes == 0 ? CIERTO : FALSO);
    }
    EXPECT_EQ(Str_starts_with("prefix.rest", "prefix."), CIERTO);
    EXPECT_EQ(Str_starts_with("prefix", "prefix.rest"), FALSO);
    EXPECT_EQ(Str_starts_with("Prefix", "prefix"), FALSO);
    EXPECT_EQ(Str_starts_with("any", ""), CIERTO);
}

TEST(Str, CreateAndReleaseNullThePointer) {
    char* s = Str_create(5);
    ASSERT_NE(s, nullptr);
    // Index 5 is included: a string created for 5 characters has room for the terminator as well,
    // and all six bytes start as zero.
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(s[i], '\0');
    EXPECT_EQ(Str_length(s), 0u);
    Str_destroy(&s);
    EXPECT_EQ(s, nullptr);
    Str_destroy(&s);  // a NULL string is accepted

    // Held as void* because Mem_free takes the address of a void pointer, and a char** does not
    // convert to void**.
    void* block = Str_copy("x");
    Mem_free(&block);
    EXPECT_EQ(block, nullptr);
    Mem_free(&block);
    // Mem_free also accepts a null address, whereas Str_destroy treats one as fatal.
    Mem_free(nullptr);
}

TEST(Str, FormatGrowsPastAnyFixedBuffer) {
    const std::string long_text(5000, 'k');
    // %05.1f pads 2.5 with zeros to a width of five, giving 002.5.
    char* s = Str_format("<%s|%d|%05.1f>", long_text.c_str(), -42, 2.5);
    EXPECT_EQ(std::string(s), "<" + long_text + "|-42|002.5>");
    Str_destroy(&s);
    EXPECT_EQ(orv::plat::format_text("%u-%s", 7u, "x"), "7-x");
}

TEST(Str, FormatThatCannotBeEncodedIsFatal) {
    // In the C locale of the tests a wide character above 0x7F has no narrow
    // form, so the C library refuses the format.
    EXPECT_API_FATAL(Str_format("%ls", L"\xE9"), "length >= 0");
}

// The expected texts contain the parameter names as the checks spell them, so renaming a parameter
// in the library changes the report and fails this test.
TEST(Str, NullArgumentsAreFatal) {
    EXPECT_API_FATAL(Str_length(nullptr), "(str) != NULL");
    EXPECT_API_FATAL(Str_copy(nullptr), "(str) != NULL");
    EXPECT_API_FATAL(Str_compare("a", nullptr), "(b) != NULL");
    EXPECT_API_FATAL(Str_destroy(nullptr), "(str) != NULL");
    EXPECT_API_FATAL(TextConv_to_wide(nullptr), "(utf8) != NULL");
    EXPECT_API_FATAL(WideStr_length(nullptr), "(str) != NULL");
}

// ---- Wide strings ----------------------------------------------------------

TEST(WideStr, FormatTakesWideTextForPercentS) {
    // In the standard wide printf functions a plain %s or %c takes a narrow argument, so
    // widen_format inserts an l. An explicit length such as %hs stays, %% is skipped as a pair (so
    // %%%s becomes %%%ls), and a lone % at the end is kept.
    const struct {
        const wchar_t* format;
        const wchar_t* expected;
    } widened[] = {
        {L"%s", L"%ls"},       {L"%%s", L"%%s"},    {L"%-08.3s", L"%-08.3ls"},
        {L"%*s", L"%*ls"},     {L"%1$s", L"%1$ls"}, {L"%ls %hs", L"%ls %hs"},
        {L"%d %c", L"%d %lc"}, {L"100%", L"100%"},  {L"%%%s", L"%%%ls"},
    };
    for (const auto& c : widened) EXPECT_EQ(orv::plat::widen_format(c.format), c.expected);

    // The pointer is passed by value, so the lambda owns the string and destroys it. A failed
    // ASSERT leaves only the lambda, and the later checks still run.
    const auto check = [](wchar_t* got, const std::wstring& expected) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::wstring(got), expected);
        WideStr_destroy(&got);
        EXPECT_EQ(got, nullptr);
    };
    check(WideStr_format(L"%s=%d", L"cl\xE9", 5), L"cl\xE9=5");
    check(WideStr_format(L"[%-4s|%3s]", L"ab", L"c"), L"[ab  |  c]");
    // The precision counts wide characters, giving "ab", then %% prints one percent sign and the s
    // after it is plain text.
    check(WideStr_format(L"%.2s%%s", L"abc"), L"ab%s");
    check(WideStr_format(L"%ls+%s", L"a", L"b"), L"a+b");
    check(WideStr_format(L"%c%c", L'\xE9', L'x'), L"\xE9x");
    check(WideStr_format(L"%*s|%04x|%zu", 3, L"a", 255u, size_t{7}), L"  a|00ff|7");
}

TEST(WideStr, FormatGrowsUntilTheTextFits) {
    const std::wstring long_text(70000, L'\x20AC');
    wchar_t* s = WideStr_format(L"<%s>", long_text.c_str());
    ASSERT_NE(s, nullptr);
    // The two extra characters are the angle brackets.
    EXPECT_EQ(WideStr_length(s), long_text.size() + 2);
    EXPECT_EQ(std::wstring(s), L"<" + long_text + L">");
    WideStr_destroy(&s);

    wchar_t* copy = WideStr_copy(long_text.c_str());
    EXPECT_EQ(std::wstring(copy), long_text);
    WideStr_destroy(&copy);
}

// ---- Number narrowing ------------------------------------------------------

TEST(NumConv, KeepsValuesThatFit) {
    EXPECT_EQ(narrow<uint32_t>(uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
    EXPECT_EQ(narrow<uint8_t>(size_t{255}), 255);
    EXPECT_EQ(narrow<int32_t>(int64_t{INT32_MIN}), INT32_MIN);
    EXPECT_EQ(narrow<int64_t>(uint64_t{INT64_MAX}), INT64_MAX);
    EXPECT_EQ(narrow<uint64_t>(int64_t{0}), 0u);
    EXPECT_EQ(narrow<uint16_t>(int32_t{65535}), 65535);
    // Doubles truncate toward zero; the truncated value must fit.
    EXPECT_EQ(narrow<uint32_t>(4294967295.9), 0xFFFFFFFFu);
    // Truncation comes before the range check, so -0.9 becomes zero and passes, while -1.0 is
    // refused in the next test.
    EXPECT_EQ(narrow<uint32_t>(-0.9), 0u);
    EXPECT_EQ(narrow<int64_t>(-9223372036854775808.0), INT64_MIN);
    // This is 2^64 - 2048, the largest double below 2^64.
    EXPECT_EQ(narrow<uint64_t>(18446744073709549568.0), 18446744073709549568u);
    EXPECT_EQ(narrow<int32_t>(-2147483648.5), INT32_MIN);
}

TEST(NumConv, OutOfRangeIsFatalNamingTheBound) {
    // The report for uint32_t says ULONG_MAX, but the limit applied is 2^32 - 1, even where
    // unsigned long has 64 bits.
    EXPECT_FATAL(narrow<uint32_t>(uint64_t{1} << 32), "dato <= ULONG_MAX");
    EXPECT_FATAL(narrow<uint8_t>(size_t{256}), "dato <= UCHAR_MAX");
    EXPECT_FATAL(narrow<uint16_t>(int32_t{70000}), "dato <= USHRT_MAX");
    // The sign has to be checked before any conversion to unsigned, which would turn -1 into
    // 0xFFFFFFFF, a value that fits.
    EXPECT_FATAL(narrow<uint32_t>(int64_t{-1}), "dato >= 0");
    EXPECT_FATAL(narrow<uint64_t>(int64_t{-5}), "dato >= 0");
    EXPECT_FATAL(narrow<int32_t>(int64_t{INT32_MIN} - 1), "dato >= INT_MIN");
    EXPECT_FATAL(narrow<int32_t>(uint32_t{0x80000000}), "dato <= INT_MAX");
    EXPECT_FATAL(narrow<int64_t>(UINT64_MAX), "dato <= INT64_MAX");
    // 2^32, 2^63 and 2^64 are exactly representable and just out of range.
    EXPECT_FATAL(narrow<uint32_t>(4294967296.0), "dato <= ULONG_MAX");
    // INT64_MAX has no exact double and rounds up to 2^63, so a plain "value <= INT64_MAX" in
    // floating point would let this value through. The same holds for UINT64_MAX and 2^64 below.
    EXPECT_FATAL(narrow<int64_t>(9223372036854775808.0), "dato <= INT64_MAX");
    EXPECT_FATAL(narrow<uint64_t>(18446744073709551616.0), "dato <= UINT64_MAX");
    EXPECT_FATAL(narrow<int32_t>(-2147483649.0), "dato >= INT_MIN");
    EXPECT_FATAL(narrow<uint32_t>(-1.0), "dato >= 0");
    EXPECT_FATAL(narrow<uint32_t>(std::numeric_limits<double>::infinity()), "dato <= ULONG_MAX");
    // Every ordered comparison with NaN is false, so it is reported by a check of its own instead
    // of a bound.
    EXPECT_FATAL(narrow<uint8_t>(std::nan("")), "dato is a number");
}

TEST(NumConv, ReportShowsTheValueAndTheCaller) {
    std::string text;
    EXPECT_EQ(orv::test::fatal_expression([] { narrow<uint32_t>(uint64_t{4294967296}); }, &text),
              "dato <= ULONG_MAX");
    EXPECT_NE(text.find("value 4294967296"), std::string::npos) << text;
    // The report must name the file that called narrow, not the header that defines it, so this
    // text has to follow any renaming of the test file.
    EXPECT_NE(text.find("strings_test.cpp"), std::string::npos) << text;

    orv::test::fatal_expression([] { narrow<int32_t>(-3e9); }, &text);
    // The double is expected in plain digits, not as -3e+09.
    EXPECT_NE(text.find("value -3000000000"), std::string::npos) << text;
}

}  // namespace
