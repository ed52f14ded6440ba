// The key index's lookup places: an insert at the place a lookup found, and
// at a place the index has moved on from since.
#include "src/index/key_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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

// Lookups in key order take the entry after the last one found; a change of
// the index in between, or a lookup out of order, must not mislead them.
TEST(KeyIndexPlace, LookupsInOrderStayRightAcrossChangesAndJumps) {
    KeyIndex index;
    for (const char* k : {"k1", "k3", "k5", "k7"}) index.insert(make_entry(k));
    struct Step {
        const char* key;
        bool found;
        uint32_t pos;
        const char* insert_after;  // a key inserted after the lookup, or nullptr
    };
    const Step steps[] = {
        {"k1", true, 0, nullptr}, {"k3", true, 1, "k4"},     {"k4", true, 2, nullptr},
        {"k5", true, 3, nullptr}, {"k6", false, 4, nullptr}, {"k7", true, 4, nullptr},
        {"k1", true, 0, "k0"},    {"k3", true, 2, nullptr},  {"k8", false, 6, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key);
        uint32_t pos = 99;
        blqocup* e = index.get(s.key, &pos, nullptr);
        EXPECT_EQ(e != nullptr, s.found);
        if (e != nullptr) {
            EXPECT_EQ(e->key(), s.key);
        }
        EXPECT_EQ(pos, s.pos);
        if (s.insert_after) index.insert(make_entry(s.insert_after));
    }
}

// Entries of a loader live as long as the index keeps them: erased one by
// one, copied out, or replaced by another load; a loader that is never
// installed destroys its own (a sanitizer build sees any misuse).
TEST(KeyIndexPlace, EntriesOfALoaderComeAndGoWithTheIndex) {
    KeyIndex index;
    for (int round = 0; round < 3; ++round) {
        KeyIndex::Loader loader;
        for (int i = 0; i < 5000; ++i)
            loader.push_back(loader.make("key" + std::to_string(100000 + i)));
        loader.push_back(loader.make(std::string(100000, 'z')));  // too long for a chunk
        EXPECT_NE(orv::test::fatal_expression([&] { loader.push_back(loader.make("key0")); }), "");
        if (round == 2) break;  // a load that fails: the index keeps the last one
        index.install(loader);
        EXPECT_EQ(loader.last(), nullptr);
        ASSERT_EQ(index.size(), 5001u);
        EntryPtr copy = copy_entry(*index.at(7));
        EXPECT_EQ(copy->en_lote, 0);
        EXPECT_EQ(copy->key(), "key100007");
        for (int i = 0; i < 100; ++i) index.erase_at(0);
        EXPECT_EQ(index.at(0)->key(), "key100100");
    }
    index.insert(make_entry("a"));
    EXPECT_EQ(index.size(), 4902u);
}

}  // namespace
}  // namespace orv
