// StringArray, PointerArray, SortedStringArray and ULongArray.
#include "platform/containers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvalo_platform.h"
#include "support/fatal.h"

// Calls an exported function as host code does, so that its fatal error comes
// back through the host frame to the test's guard.
#define EXPECT_API_FATAL(stmt, expr_text) \
    EXPECT_FATAL(::orv::diag::call_host([&] { stmt; }), expr_text)

namespace {

// Goes through the exported count and get, so a comparison sees what a caller sees, and copies the
// strings so that the result outlives later edits of the array.
std::vector<std::string> items_of(const StringArray* arr) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < StringArray_count(arr); ++i) out.emplace_back(StringArray_get(arr, i));
    return out;
}

std::vector<std::string> items_of(const SortedStringArray* arr) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < SortedStringArray_count(arr); ++i)
        out.emplace_back(SortedStringArray_get(arr, i));
    return out;
}

// ---- StringArray -----------------------------------------------------------

TEST(StringArray, EditsKeepOrderAndLaterItemsMoveDown) {
    // Both slots start as empty strings, not NULL, so slot 1 can be set at once and get can be
    // read as a C string.
    StringArray* arr = StringArray_create(2);
    EXPECT_EQ(items_of(arr), (std::vector<std::string>{"", ""}));
    StringArray_set(arr, 1, "b");
    StringArray_append(arr, "c");
    StringArray_append(arr, "d");
    // The array was "", "b", "c", "d". Taking out index 0 moves the rest down one place, so index
    // 2 below is "d", the last item, with nothing after it to move.
    StringArray_delete(arr, 0);
    EXPECT_EQ(items_of(arr), (std::vector<std::string>{"b", "c", "d"}));
    StringArray_delete(arr, 2);
    EXPECT_EQ(items_of(arr), (std::vector<std::string>{"b", "c"}));
    // The function takes the address of the pointer so that it can null it, and that makes the
    // second call harmless.
    StringArray_destroy(&arr);
    EXPECT_EQ(arr, nullptr);
    StringArray_destroy(&arr);  // a NULL array is accepted
}

TEST(StringArray, CopyIsDeepAndEqualComparesOrderAndCount) {
    StringArray* a = orv::plat::new_string_array({"x", "y"});
    StringArray* copy = StringArray_copy(a);
    EXPECT_EQ(StringArray_equal(a, copy), CIERTO);
    StringArray_set(copy, 0, "changed");
    EXPECT_STREQ(StringArray_get(a, 0), "x");

    // Each case is compared with {"x", "y"}. The one with a trailing "" shows that an empty string
    // still counts as an item.
    const struct {
        std::vector<std::string> items;
        orvalo_bool equal;
    } cases[] = {
        {{"x", "y"}, CIERTO},    {{"y", "x"}, FALSO}, {{"x"}, FALSO},
        {{"x", "y", ""}, FALSO}, {{"X", "y"}, FALSO}, {{}, FALSO},
    };
    for (const auto& c : cases) {
        StringArray* other = orv::plat::new_string_array(c.items);
        // Both argument orders matter: a comparison that walked only the first array would find
        // {"x"} equal to {"x", "y"}.
        EXPECT_EQ(StringArray_equal(a, other), c.equal) << c.items.size();
        EXPECT_EQ(StringArray_equal(other, a), c.equal) << c.items.size();
        StringArray_destroy(&other);
    }
    StringArray_destroy(&copy);
    StringArray_destroy(&a);
}

TEST(StringArray, ExistsGivesTheFirstIndex) {
    StringArray* arr = orv::plat::new_string_array({"a", "b", "a"});
    // 99 is no index of this array, so a value that was written can be told from one left alone.
    uint32_t index = 99;
    EXPECT_EQ(StringArray_exists(arr, "a", &index), CIERTO);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(StringArray_exists(arr, "b", &index), CIERTO);
    EXPECT_EQ(index, 1u);
    // A miss must leave the caller's index as it was, hence the reset. "A" does not match "a"
    // because the comparison heeds case.
    index = 99;
    EXPECT_EQ(StringArray_exists(arr, "A", &index), FALSO);
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(StringArray_exists(arr, "a", nullptr), CIERTO);
    StringArray_destroy(&arr);
}

TEST(StringArray, AppendOwnedTakesTheStringAndNullsThePointer) {
    StringArray* arr = StringArray_create(0);
    char* owned = Str_format("key-%d", 7);
    // The array now owns the heap string, so the test must not free it. The nulled pointer then
    // serves as the NULL string of the refused call.
    StringArray_append_owned(arr, &owned);
    EXPECT_EQ(owned, nullptr);
    EXPECT_STREQ(StringArray_get(arr, 0), "key-7");
    // A NULL string is refused before anything changes.
    EXPECT_API_FATAL(StringArray_append_owned(arr, &owned), "(*str) != NULL");
    EXPECT_EQ(StringArray_count(arr), 1u);
    StringArray_destroy(&arr);
}

TEST(StringArray, AppendWideConvertsToUtf8OrFailsUnchanged) {
    StringArray* arr = StringArray_create(0);
    // U+00F1 becomes the two bytes C3 B1 and U+1F600 the four bytes F0 9F 98 80.
    StringArray_append_wide(arr, L"a\xF1\x1F600");
    EXPECT_STREQ(StringArray_get(arr, 0), "a\xC3\xB1\xF0\x9F\x98\x80");
    // Half a surrogate pair has no UTF-8 form, so the conversion yields no value. That is found
    // before the append, and the count stays 1.
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    EXPECT_API_FATAL(StringArray_append_wide(arr, surrogate), "utf8.has_value()");
    EXPECT_EQ(StringArray_count(arr), 1u);
    StringArray_destroy(&arr);
}

TEST(StringArray, BadIndexesAndNullsAreFatal) {
    StringArray* arr = StringArray_create(2);
    EXPECT_API_FATAL(StringArray_get(arr, 2), "index < count");
    EXPECT_API_FATAL(StringArray_set(arr, 2, "x"), "index < count");
    // The largest index catches a check written as index + 1 <= count, where the sum would wrap to
    // 0 and pass.
    EXPECT_API_FATAL(StringArray_delete(arr, UINT32_MAX), "index < count");
    EXPECT_API_FATAL(StringArray_set(arr, 0, nullptr), "(str) != NULL");
    EXPECT_API_FATAL(StringArray_append(arr, nullptr), "(str) != NULL");
    EXPECT_API_FATAL(StringArray_count(nullptr), "(arr) != NULL");
    EXPECT_API_FATAL(StringArray_equal(arr, nullptr), "(b) != NULL");
    EXPECT_EQ(items_of(arr), (std::vector<std::string>{"", ""}));

    // The message must also carry the index and the count, which the expression alone does not
    // show.
    std::string text;
    orv::test::fatal_expression([&] { orv::diag::call_host([&] { StringArray_get(arr, 5); }); },
                                &text);
    EXPECT_NE(text.find("index 5, count 2"), std::string::npos) << text;
    StringArray_destroy(&arr);
}

// ---- PointerArray ----------------------------------------------------------

int compare_ints(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    // Gives -1, 0 or 1. Returning x - y could overflow for values far apart.
    return (x > y) - (x < y);
}

TEST(PointerArray, SlotsStartNullAndDeleteMovesLaterItemsDown) {
    int values[3] = {10, 20, 30};
    PointerArray* arr = PointerArray_create(2);
    ASSERT_EQ(PointerArray_count(arr), 2u);
    EXPECT_EQ(PointerArray_get(arr, 0), nullptr);
    EXPECT_EQ(PointerArray_get(arr, 1), nullptr);
    PointerArray_set(arr, 1, &values[0]);
    PointerArray_append(arr, &values[1]);
    PointerArray_append(arr, &values[2]);
    // The slots held NULL, 10, 20, 30 by address. The remaining NULL goes and the three pointers
    // each move down one.
    PointerArray_delete(arr, 0);
    ASSERT_EQ(PointerArray_count(arr), 3u);
    EXPECT_EQ(PointerArray_get(arr, 0), &values[0]);
    EXPECT_EQ(PointerArray_get(arr, 1), &values[1]);
    EXPECT_EQ(PointerArray_get(arr, 2), &values[2]);
    EXPECT_API_FATAL(PointerArray_get(arr, 3), "index < count");
    EXPECT_API_FATAL(PointerArray_set(arr, 3, nullptr), "index < count");
    EXPECT_API_FATAL(PointerArray_delete(arr, 3), "index < count");
    // Releases the array but not the items, which live on this test's stack.
    PointerArray_destroy(&arr);
    EXPECT_EQ(arr, nullptr);
}

TEST(PointerArray, FindWantsExactlyOneMatchExistsTakesTheFirst) {
    // 5 stands at indexes 0 and 2 and 7 only at 1, which gives a search with two matches and one
    // with a single match.
    int values[] = {5, 7, 5};
    PointerArray* arr = orv::plat::new_pointer_array({&values[0], &values[1], &values[2]});
    const int seven = 7, five = 5, nine = 9;
    uint32_t index = 99;
    // The key is another object than the stored one, so the match comes from the comparator
    // returning 0, not from equal addresses.
    EXPECT_EQ(PointerArray_find(arr, &seven, compare_ints, &index), CIERTO);
    EXPECT_EQ(index, 1u);
    index = 99;
    EXPECT_EQ(PointerArray_find(arr, &nine, compare_ints, &index), FALSO);
    EXPECT_EQ(index, 99u);
    // No match is an ordinary FALSO, but two matches are fatal. A caller that may hold duplicates
    // has to use PointerArray_exists.
    EXPECT_API_FATAL(PointerArray_find(arr, &five, compare_ints, &index), "matches == 1");

    EXPECT_EQ(PointerArray_exists(arr, &five, compare_ints, &index), CIERTO);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(PointerArray_exists(arr, &nine, compare_ints, nullptr), FALSO);
    EXPECT_API_FATAL(PointerArray_exists(arr, &five, nullptr, &index), "(cmp) != NULL");
    PointerArray_destroy(&arr);
}

// The destructor callback receives only the item, so the count has to be a global that the test
// resets before use.
int g_destroyed = 0;
void free_counting(void* item) {
    ++g_destroyed;
    std::free(item);
}

TEST(PointerArray, DestroyAllDestroysEachNonNullItemOnce) {
    PointerArray* arr = PointerArray_create(1);  // one NULL slot
    // Allocated with malloc because free_counting releases with std::free. With the NULL slot
    // there are four slots but only three calls.
    for (int i = 0; i < 3; ++i) PointerArray_append(arr, std::malloc(16));
    g_destroyed = 0;
    PointerArray_destroy_all(&arr, free_counting);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(g_destroyed, 3);

    // Without a destructor nothing is released, not even the array.
    PointerArray* kept = PointerArray_create(0);
    EXPECT_API_FATAL(PointerArray_destroy_all(&kept, nullptr), "(destroy) != NULL");
    EXPECT_NE(kept, nullptr);
    PointerArray_destroy(&kept);
}

// ---- SortedStringArray -----------------------------------------------------

TEST(SortedStringArray, KeepsUnsignedByteOrderWithoutDuplicates) {
    SortedStringArray* arr = SortedStringArray_create();
    // The order is scrambled on purpose, so the result cannot come from appending.
    for (const char* s : {"b", "\xC3\xA9", "B", "a", "\x7F", "ab", "", "\x80"})
        EXPECT_EQ(SortedStringArray_insert(arr, s), CIERTO) << s;
    EXPECT_EQ(SortedStringArray_insert(arr, "ab"), FALSO);
    EXPECT_EQ(SortedStringArray_insert(arr, "\xC3\xA9"), FALSO);
    // Bytes >= 0x80 sort after ASCII; upper case before lower case.
    const std::vector<std::string> expected = {"", "B", "a", "ab", "b", "\x7F", "\x80", "\xC3\xA9"};
    // "\x7F" before "\x80" pins the unsigned comparison: as a signed char 0x80 is -128 and would
    // sort before "B".
    EXPECT_EQ(items_of(arr), expected);

    uint32_t pos = 99;
    EXPECT_EQ(SortedStringArray_exists(arr, "ab", &pos), CIERTO);
    EXPECT_EQ(pos, 3u);
    // Absent: pos is where the string would go.
    EXPECT_EQ(SortedStringArray_exists(arr, "aa", &pos), FALSO);
    // "aa" belongs between "a" at 2 and "ab" at 3. The position equals that of the hit above, so
    // only the return value tells found from absent.
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(SortedStringArray_exists(arr, "\xFF", &pos), FALSO);
    // Past the last item the position is the count, 8, which is valid for inserting but not for
    // SortedStringArray_get.
    EXPECT_EQ(pos, 8u);

    StringArray* plain = SortedStringArray_to_string_array(arr);
    EXPECT_EQ(items_of(plain), expected);
    StringArray_destroy(&plain);

    EXPECT_API_FATAL(SortedStringArray_get(arr, 8), "index < count");
    EXPECT_API_FATAL(SortedStringArray_insert(arr, nullptr), "(str) != NULL");
    SortedStringArray_destroy(&arr);
    EXPECT_EQ(arr, nullptr);
}

TEST(SortedStringArray, BuildsFromOrderedOrScrambledInput) {
    std::vector<std::string> keys;
    // Starting at 100000 gives all keys six digits, so text order is number order. From 0, "10"
    // would sort before "9".
    for (int i = 0; i < 2000; ++i) keys.push_back(std::to_string(100000 + i));

    SortedStringArray in_order;
    for (const auto& k : keys) EXPECT_TRUE(orv::plat::sorted_insert(in_order, k));
    EXPECT_EQ(in_order.items, keys);

    // Reverse input with every key twice: each key once, in order.
    std::unique_ptr<SortedStringArray> reverse(orv::plat::new_sorted_string_array());
    // Each new key is smaller than those present and goes in at the front, the opposite extreme
    // from the ordered input above.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        EXPECT_TRUE(orv::plat::sorted_insert(*reverse, *it));
        EXPECT_FALSE(orv::plat::sorted_insert(*reverse, *it));
    }
    EXPECT_EQ(reverse->items, keys);

    std::vector<std::string> doubled = keys;
    // 4000 strings, first ascending and then descending, so the builder must both sort and drop
    // duplicates.
    doubled.insert(doubled.end(), keys.rbegin(), keys.rend());
    std::unique_ptr<SortedStringArray> built(orv::plat::new_sorted_string_array(doubled));
    EXPECT_EQ(built->items, keys);
}

// ---- ULongArray (internal) -------------------------------------------------

TEST(ULongArray, HoldsValuesAndChecksIndexes) {
    ULongArray* arr = ULongArray_create(2);
    // Goes in at index 2, after the two slots that start at 0. The largest 32-bit value must come
    // back whole.
    ULongArray_append(arr, 0xFFFFFFFF);
    ULongArray_set(arr, 0, 7);
    ASSERT_EQ(ULongArray_count(arr), 3u);
    EXPECT_EQ(ULongArray_get(arr, 0), 7u);
    EXPECT_EQ(ULongArray_get(arr, 1), 0u);
    EXPECT_EQ(ULongArray_get(arr, 2), 0xFFFFFFFFu);
    // Called directly, without the host frame that EXPECT_API_FATAL puts around exported
    // functions.
    EXPECT_FATAL(ULongArray_get(arr, 3), "index < count");
    EXPECT_FATAL(ULongArray_set(arr, 3, 1), "index < count");
    EXPECT_FATAL(ULongArray_count(nullptr), "(arr) != NULL");
    ULongArray_destroy(&arr);
    EXPECT_EQ(arr, nullptr);
}

}  // namespace
