// The key index's lookup places: an insert at the place a lookup found, and
// at a place the index has moved on from since.
#include "src/index/key_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fatal.h"

namespace orv {
namespace {

std::vector<std::string> keys_of(const KeyIndex& index) {
    std::vector<std::string> out;
    index.for_each_from(0, [&](uint32_t, const blqocup& e) {
        out.emplace_back(e.key());
        return true;
    });
    return out;
}

TEST(KeyIndexPlace, InsertGoesWhereTheLookupFoundItOrWhereItNowBelongs) {
    KeyIndex index;
    for (const char* k : {"b", "d", "f"}) index.insert(make_entry(k));

    KeyIndex::Place fresh;
    uint32_t pos = 99;
    EXPECT_EQ(index.get("c", &pos, &fresh), nullptr);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(index.insert_at(fresh, make_entry("c")), 1u);

    // A place taken before the index changed is looked up again.
    KeyIndex::Place stale;
    EXPECT_EQ(index.get("e", nullptr, &stale), nullptr);
    index.insert(make_entry("a"));
    EXPECT_EQ(index.insert_at(stale, make_entry("e")), 4u);
    EXPECT_EQ(keys_of(index), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

    // A place is for the key that was looked up, and only for an absent one.
    KeyIndex::Place other;
    EXPECT_EQ(index.get("g", nullptr, &other), nullptr);
    EXPECT_NE(orv::test::fatal_expression([&] { index.insert_at(other, make_entry("h")); }), "");
    KeyIndex::Place present;
    EXPECT_NE(index.get("d", nullptr, &present), nullptr);
    EXPECT_NE(orv::test::fatal_expression([&] { index.insert_at(present, make_entry("d")); }), "");
    EXPECT_EQ(keys_of(index), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

}  // namespace
}  // namespace orv
