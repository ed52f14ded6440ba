// SortedPointerArray through the C interface: order, equal items, search,
// ownership of items, and what a failing host callback leaves behind.
#include "platform/sorted_pointer_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orvalo_platform.h"
#include "support/fatal.h"

// Calls an exported function as host code does, so that its fatal error comes
// back through the host frame to the test's guard.
#define EXPECT_API_FATAL(stmt, expr_text) \
    EXPECT_FATAL(::orv::diag::call_host([&] { stmt; }), expr_text)

namespace {

// A host item: ordered by key; serial tells equal keys apart.
struct Item {
    int key;
    int serial;
};

std::vector<int> g_destroyed;                 // serials, in destruction order
int g_fail_destroying = -1;                   // serial whose destructor fails
bool g_comparator_fails = false;              // the next comparison fails
const SortedPointerArray* g_array = nullptr;  // seen by the callbacks

const Item& item_of(const void* p) { return *static_cast<const Item*>(p); }

int compare_items(const void* a, const void* b) {
    if (g_comparator_fails) {
        g_comparator_fails = false;
        SortedPointerArray_get(g_array, UINT32_MAX);  // a library error inside the callback
    }
    return (item_of(a).key > item_of(b).key) - (item_of(a).key < item_of(b).key);
}

int compare_key(const void* key, const void* item) {
    const int k = *static_cast<const int*>(key);
    return (k > item_of(item).key) - (k < item_of(item).key);
}

// Host code: frees the item, then fails for the chosen one. Nothing that
// needs releasing may be alive here when the failing call returns over it.
void destroy_item(void* p) {
    const int serial = static_cast<Item*>(p)->serial;
    delete static_cast<Item*>(p);
    g_destroyed.push_back(serial);
    if (serial == g_fail_destroying) SortedPointerArray_count(nullptr);
}

Item* new_item(int key, int serial) { return std::make_unique<Item>(Item{key, serial}).release(); }

std::vector<std::pair<int, int>> contents(const SortedPointerArray* arr) {
    std::vector<std::pair<int, int>> out;
    for (uint32_t i = 0; i < SortedPointerArray_count(arr); ++i) {
        const Item& it = item_of(SortedPointerArray_get(arr, i));
        out.emplace_back(it.key, it.serial);
    }
    return out;
}

class SortedPointerArrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_destroyed.clear();
        g_fail_destroying = -1;
        g_comparator_fails = false;
        arr_ = SortedPointerArray_create(compare_items, nullptr, destroy_item);
        g_array = arr_;
    }
    void TearDown() override {
        g_fail_destroying = -1;
        SortedPointerArray_destroy(&arr_);
        g_array = nullptr;
    }

    // Inserts items with the given keys (serials from 0), mirroring them in
    // model_ with the documented placement: after every equal item.
    void insert_keys(const std::vector<int>& keys) {
        for (int key : keys) {
            const int serial = next_serial_++;
            auto at =
                std::upper_bound(model_.begin(), model_.end(), std::make_pair(key, INT32_MAX));
            const uint32_t expected = static_cast<uint32_t>(at - model_.begin());
            Item probe{key, -1};
            ASSERT_EQ(SortedPointerArray_insertion_position(arr_, &probe), expected);
            ASSERT_EQ(SortedPointerArray_insert(arr_, new_item(key, serial)), expected);
            model_.insert(at, {key, serial});
        }
    }

    SortedPointerArray* arr_ = nullptr;
    std::vector<std::pair<int, int>> model_;  // (key, serial) in array order
    int next_serial_ = 0;
};

TEST_F(SortedPointerArrayTest, InsertKeepsOrderAndEqualItemsInArrivalOrder) {
    std::mt19937 rng(11);
    std::vector<int> keys(5000);
    for (int& k : keys) k = static_cast<int>(rng() % 300);
    insert_keys(keys);
    EXPECT_EQ(contents(arr_), model_);
    SortedPointerArray_destroy(&arr_);
    EXPECT_EQ(arr_, nullptr);
    std::sort(g_destroyed.begin(), g_destroyed.end());
    std::vector<int> all(keys.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    EXPECT_EQ(g_destroyed, all);  // each item exactly once
}

TEST_F(SortedPointerArrayTest, ExistsGivesFirstEqualItemOrInsertionPosition) {
    insert_keys({10, 20, 20, 20, 30, 40});
    struct Case {
        int key;
        bool found;
        uint32_t pos;
    };
    for (const Case& c :
         {Case{5, false, 0}, Case{10, true, 0}, Case{15, false, 1}, Case{20, true, 1},
          Case{25, false, 4}, Case{40, true, 5}, Case{99, false, 6}}) {
        SCOPED_TRACE(c.key);
        uint32_t pos = 12345;
        EXPECT_EQ(SortedPointerArray_exists(arr_, &c.key, compare_key, &pos),
                  c.found ? CIERTO : FALSO);
        EXPECT_EQ(pos, c.pos);
    }
    SortedPointerArray* empty = SortedPointerArray_create(compare_items, nullptr, nullptr);
    uint32_t pos = 12345;
    const int key = 1;
    EXPECT_EQ(SortedPointerArray_exists(empty, &key, compare_key, &pos), FALSO);
    EXPECT_EQ(pos, 0u);
    SortedPointerArray_destroy(&empty);
}

TEST_F(SortedPointerArrayTest, DeleteDestroysExactlyThatItem) {
    std::mt19937 rng(5);
    std::vector<int> keys(500);
    for (int& k : keys) k = static_cast<int>(rng() % 50);
    insert_keys(keys);
    while (!model_.empty()) {
        const uint32_t pos = rng() % model_.size();
        SortedPointerArray_delete(arr_, pos);
        ASSERT_EQ(g_destroyed.back(), model_[pos].second);
        model_.erase(model_.begin() + pos);
        ASSERT_EQ(SortedPointerArray_count(arr_), model_.size());
    }
    EXPECT_EQ(contents(arr_), model_);
    EXPECT_EQ(g_destroyed.size(), keys.size());
}

TEST_F(SortedPointerArrayTest, WithoutDestructorItemsStayWithTheCaller) {
    SortedPointerArray* borrowed = SortedPointerArray_create(compare_items, nullptr, nullptr);
    std::vector<std::unique_ptr<Item>> mine;
    for (int k : {3, 1, 2}) {
        mine.push_back(std::make_unique<Item>(Item{k, k}));
        SortedPointerArray_insert(borrowed, mine.back().get());
    }
    SortedPointerArray_delete(borrowed, 0);
    EXPECT_EQ(contents(borrowed), (std::vector<std::pair<int, int>>{{2, 2}, {3, 3}}));
    SortedPointerArray_empty(borrowed);
    EXPECT_EQ(SortedPointerArray_count(borrowed), 0u);
    SortedPointerArray_destroy(&borrowed);
    EXPECT_TRUE(g_destroyed.empty());
}

TEST_F(SortedPointerArrayTest, EmptyDestroysEverythingAndTheArrayIsReusable) {
    insert_keys({4, 1, 3, 1});
    SortedPointerArray_empty(arr_);
    EXPECT_EQ(SortedPointerArray_count(arr_), 0u);
    EXPECT_EQ(g_destroyed.size(), 4u);
    model_.clear();
    insert_keys({7, 6});
    EXPECT_EQ(contents(arr_), model_);
    SortedPointerArray* none = nullptr;
    SortedPointerArray_destroy(&none);  // a null handle is accepted
    EXPECT_EQ(none, nullptr);
}

TEST_F(SortedPointerArrayTest, BadArgumentsAreFatalAndChangeNothing) {
    insert_keys({1, 2, 3});
    const int key = 2;
    uint32_t pos = 0;
    EXPECT_API_FATAL(SortedPointerArray_create(nullptr, nullptr, nullptr), "(cmp) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_count(nullptr), "(arr) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_get(arr_, 3), "pos < arr->items.size()");
    EXPECT_API_FATAL(SortedPointerArray_delete(arr_, 3), "pos < arr->items.size()");
    EXPECT_API_FATAL(SortedPointerArray_delete(nullptr, 0), "(arr) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_insert(arr_, nullptr), "(item) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_insertion_position(arr_, nullptr), "(item) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_exists(arr_, &key, nullptr, &pos), "(key_cmp) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_exists(arr_, &key, compare_key, nullptr), "(pos) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_empty(nullptr), "(arr) != NULL");
    EXPECT_API_FATAL(SortedPointerArray_destroy(nullptr), "(arr) != NULL");
    EXPECT_EQ(contents(arr_), model_);
    EXPECT_TRUE(g_destroyed.empty());
}

// The comparator is host code; a library error raised inside it comes back
// through the insert to the guard, and the insert changes nothing.
TEST_F(SortedPointerArrayTest, FailingComparatorLeavesTheArrayAsItWas) {
    insert_keys({10, 20, 30, 40, 50});
    std::unique_ptr<Item> rejected(new_item(25, 99));
    g_comparator_fails = true;
    EXPECT_API_FATAL(SortedPointerArray_insert(arr_, rejected.get()), "pos < arr->items.size()");
    EXPECT_EQ(contents(arr_), model_);
    EXPECT_TRUE(g_destroyed.empty());  // the rejected item stays with the caller
    EXPECT_EQ(orv::diag::guard_depth(), 0);
    insert_keys({25});
    EXPECT_EQ(contents(arr_), model_);
}

// A destructor that ends in a fatal error: the items not yet destroyed stay
// in the array, in order, and destroying the array later releases them.
TEST_F(SortedPointerArrayTest, FailingDestructorKeepsTheItemsNotYetDestroyed) {
    insert_keys({1, 2, 3, 4, 5, 6});
    g_fail_destroying = 2;  // the item with key 3
    EXPECT_API_FATAL(SortedPointerArray_empty(arr_), "(arr) != NULL");
    EXPECT_EQ(g_destroyed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(contents(arr_), (std::vector<std::pair<int, int>>{{4, 3}, {5, 4}, {6, 5}}));

    g_fail_destroying = 4;  // the item with key 5, during destroy
    SortedPointerArray* arr = arr_;
    EXPECT_API_FATAL(SortedPointerArray_destroy(&arr), "(arr) != NULL");
    EXPECT_EQ(arr, arr_);  // still there, holding the last item
    EXPECT_EQ(contents(arr_), (std::vector<std::pair<int, int>>{{6, 5}}));

    g_fail_destroying = 5;  // a failing destructor in delete: the item is out all the same
    EXPECT_API_FATAL(SortedPointerArray_delete(arr_, 0), "(arr) != NULL");
    EXPECT_EQ(SortedPointerArray_count(arr_), 0u);
    EXPECT_EQ(g_destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
