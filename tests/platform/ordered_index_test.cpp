#include "platform/ordered_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "support/fatal.h"

namespace orv::plat {
namespace {

// Items are ordered 64-bit values: a small key in the high half (so many
// items share a key) and a serial in the low half (so every item is
// distinct and a misplaced one shows).
using Value = uint64_t;
constexpr int kSerialBits = 32;
Value make_value(uint64_t key, uint64_t serial) { return (key << kSerialBits) | serial; }
uint64_t key_of(Value v) { return v >> kSerialBits; }

// Tiny nodes give deep trees, so a few thousand items exercise splits and
// merges on many levels; an odd capacity checks the halving arithmetic; the
// default shape is what the library uses.
using TinyIndex = OrderedIndex<Value, 4, 4>;
using OddIndex = OrderedIndex<Value, 7, 5>;
using DefaultIndex = OrderedIndex<Value>;

static_assert(std::forward_iterator<DefaultIndex::Cursor>);

template <class Index>
void expect_matches(const Index& index, const std::vector<Value>& model) {
    ASSERT_EQ(orv::test::fatal_expression([&] { index.check_invariants(); }), "");
    ASSERT_EQ(index.size(), model.size());
    ASSERT_EQ(index.empty(), model.empty());
    std::vector<Value> walked(index.begin(), index.end());
    ASSERT_EQ(walked, model);
}

template <class Index>
std::vector<Value> contents(const Index& index) {
    return std::vector<Value>(index.begin(), index.end());
}

// Drives an index and a sorted std::vector with the same random operations
// and compares every answer.
template <class Index>
class ModelRun {
public:
    ModelRun(uint64_t seed, uint64_t key_range) : rng_(seed), key_range_(key_range) {}

    void insert() {
        const Value v = make_value(rng_() % key_range_, serial_++);
        const size_t pos = std::lower_bound(model_.begin(), model_.end(), v) - model_.begin();
        index_.insert_at(pos, v);
        model_.insert(model_.begin() + pos, v);
    }

    void push_back() {
        const uint64_t key = model_.empty() ? 0 : key_of(model_.back()) + rng_() % 2;
        const Value v = make_value(key, serial_++);
        if (!model_.empty() && v < model_.back()) return;
        index_.push_back(v);
        model_.push_back(v);
    }

    void erase() {
        if (model_.empty()) return;
        const size_t pos = rng_() % model_.size();
        ASSERT_EQ(index_.erase_at(pos), model_[pos]);
        model_.erase(model_.begin() + pos);
    }

    // Replaces an item by another value that keeps the order, so that a key
    // left stale in an inner node would misdirect later searches.
    void set() {
        if (model_.empty()) return;
        const size_t pos = rng_() % model_.size();
        const Value low = pos == 0 ? 0 : model_[pos - 1];
        const Value high = pos + 1 == model_.size() ? model_[pos] + 1000 : model_[pos + 1];
        const Value v = low + (high - low) / 2;
        index_.set_at(pos, v);
        model_[pos] = v;
        ASSERT_TRUE(pos == 0 || model_[pos - 1] <= v);
    }

    void search() {
        const uint64_t probe = rng_() % (key_range_ + 1);
        const size_t lower = std::partition_point(model_.begin(), model_.end(),
                                                  [&](Value v) { return key_of(v) < probe; }) -
                             model_.begin();
        const size_t upper = std::partition_point(model_.begin(), model_.end(),
                                                  [&](Value v) { return key_of(v) <= probe; }) -
                             model_.begin();
        ASSERT_EQ(index_.lower_bound([&](const Value& v) { return key_of(v) < probe; }), lower);
        ASSERT_EQ(index_.lower_bound([&](const Value& v) { return key_of(v) <= probe; }), upper);
        if (!model_.empty()) {
            const Value exact = model_[rng_() % model_.size()];
            ASSERT_EQ(index_.lower_bound([&](const Value& v) { return v < exact; }),
                      std::lower_bound(model_.begin(), model_.end(), exact) - model_.begin());
        }
    }

    void select() {
        if (model_.empty()) return;
        const size_t pos = rng_() % model_.size();
        ASSERT_EQ(index_.at(pos), model_[pos]);
    }

    void walk() {
        const size_t pos = rng_() % (model_.size() + 1);
        const size_t steps = rng_() % 200;
        auto it = index_.cursor_at(pos);
        for (size_t i = pos; i < model_.size() && i < pos + steps; ++i, ++it) {
            ASSERT_NE(it, index_.end());
            ASSERT_EQ(*it, model_[i]);
        }
        if (pos + steps >= model_.size()) {
            ASSERT_EQ(it, index_.end());
        }

        std::vector<Value> seen;
        index_.for_each_from(pos, [&](const Value& v) {
            seen.push_back(v);
            return seen.size() < steps;
        });
        const size_t expected = std::min(std::max<size_t>(steps, 1), model_.size() - pos);
        ASSERT_EQ(seen, std::vector<Value>(model_.begin() + pos, model_.begin() + pos + expected));
    }

    // One random operation; grow_bias tilts inserts against erases.
    void step(int grow_bias) {
        const int roll = static_cast<int>(rng_() % 100);
        if (roll < 30 + grow_bias)
            insert();
        else if (roll < 35 + grow_bias)
            push_back();
        else if (roll < 70)
            erase();
        else if (roll < 76)
            set();
        else if (roll < 88)
            search();
        else if (roll < 97)
            select();
        else
            walk();
    }

    Index& index() { return index_; }
    std::vector<Value>& model() { return model_; }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    uint64_t key_range_;
    uint32_t serial_ = 0;
    Index index_;
    std::vector<Value> model_;
};

template <class Index>
class OrderedIndexModelTest : public ::testing::Test {};
using Shapes = ::testing::Types<TinyIndex, OddIndex, DefaultIndex>;
TYPED_TEST_SUITE(OrderedIndexModelTest, Shapes);

// Grows the index, churns it at a steady size, then shrinks it to empty and
// grows it again, checking every answer against the model and the whole
// structure at intervals.
TYPED_TEST(OrderedIndexModelTest, RandomOperationsMatchVectorModel) {
    const size_t target =
        std::max<size_t>(3000, TypeParam::kLeafCapacity * TypeParam::kInnerCapacity * 4);
    ModelRun<TypeParam> run(20240611, target / 8 + 1);
    size_t ops = 0;
    auto checkpoint = [&] {
        if (++ops % 2000 != 0) return;
        ASSERT_TRUE(std::is_sorted(run.model().begin(), run.model().end()));
        expect_matches(run.index(), run.model());
    };
    for (int round = 0; round < 2; ++round) {
        while (run.model().size() < target) {
            run.step(40);
            checkpoint();
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (int i = 0; i < 150000; ++i) {
            run.step(run.model().size() < target ? 2 : -2);
            checkpoint();
            if (::testing::Test::HasFatalFailure()) return;
        }
        while (!run.model().empty()) {
            run.step(-28);
            checkpoint();
            if (::testing::Test::HasFatalFailure()) return;
        }
        expect_matches(run.index(), run.model());
        EXPECT_EQ(run.index().height(), 0u);
        EXPECT_EQ(run.index().memory_bytes(), sizeof(TypeParam));
    }
}

TEST(OrderedIndexTest, EmptyIndexAnswersWithoutTouchingItems) {
    TinyIndex index;
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.begin(), index.end());
    EXPECT_EQ(index.cursor_at(0), index.end());
    int calls = 0;
    EXPECT_EQ(index.lower_bound([&](const Value&) { return ++calls, true; }), 0u);
    index.for_each_from(0, [&](const Value&) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    expect_matches(index, {});
}

TEST(OrderedIndexTest, OutOfRangePositionsAreFatalAndChangeNothing) {
    TinyIndex index;
    EXPECT_FATAL(index.at(0), "pos < size_");
    EXPECT_FATAL(index.erase_at(0), "pos < size_");
    EXPECT_FATAL(index.set_at(0, 1), "pos < size_");
    EXPECT_FATAL(index.insert_at(1, 1), "pos <= size_");
    for (Value v = 0; v < 10; ++v) index.push_back(v);
    const std::vector<Value> before = contents(index);
    EXPECT_FATAL(index.at(10), "pos < size_");
    EXPECT_FATAL(index.erase_at(10), "pos < size_");
    EXPECT_FATAL(index.set_at(10, 99), "pos < size_");
    EXPECT_FATAL(index.insert_at(11, 99), "pos <= size_");
    EXPECT_FATAL(index.cursor_at(11), "pos <= size_");
    EXPECT_FATAL(index.for_each_from(11, [](const Value&) { return true; }), "pos <= size_");
    EXPECT_FATAL(*index.end(), "leaf_ != nullptr");
    EXPECT_FATAL(++index.cursor_at(10), "leaf_ != nullptr");
    expect_matches(index, before);
}

// Where items go decides which nodes split: at the front, at the back
// (push_back and insert_at(size)), and in the middle. Each pattern grows the
// tree to three inner levels and shrinks it back to a single leaf, erasing
// from the front, checking the structure after every change. Positions alone
// matter here, so the values are just distinct serials.
TEST(OrderedIndexTest, SplitsAndMergesAtTheRoot) {
    enum class Where { kFront, kBack, kPushBack, kMiddle };
    for (Where where : {Where::kFront, Where::kBack, Where::kPushBack, Where::kMiddle}) {
        SCOPED_TRACE(static_cast<int>(where));
        TinyIndex index;
        std::vector<Value> model;
        Value serial = 0;
        size_t max_height = 0;
        while (index.height() < 3) {
            const Value v = serial++;
            const size_t pos = where == Where::kFront    ? 0
                               : where == Where::kMiddle ? model.size() / 2
                                                         : model.size();
            if (where == Where::kPushBack)
                index.push_back(v);
            else
                index.insert_at(pos, v);
            model.insert(model.begin() + pos, v);
            ASSERT_GE(index.height(), max_height);  // the tree only grows
            max_height = index.height();
            expect_matches(index, model);
            if (::testing::Test::HasFatalFailure()) return;
        }
        while (!model.empty()) {
            ASSERT_EQ(index.erase_at(0), model.front());
            model.erase(model.begin());
            expect_matches(index, model);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(index.height(), 0u);
        EXPECT_EQ(index.memory_bytes(), sizeof(TinyIndex));
    }
}

TEST(OrderedIndexTest, ErasedToEmptyIndexFreesItsNodesAndCanBeReused) {
    std::mt19937_64 rng(7);
    TinyIndex index;
    std::vector<Value> model;
    for (int round = 0; round < 3; ++round) {
        for (Value v = 0; v < 1000; ++v) {
            const Value item = v * 3 + round;
            const size_t pos = std::lower_bound(model.begin(), model.end(), item) - model.begin();
            index.insert_at(pos, item);
            model.insert(model.begin() + pos, item);
        }
        expect_matches(index, model);
        while (!model.empty()) {
            const size_t pos = rng() % model.size();
            ASSERT_EQ(index.erase_at(pos), model[pos]);
            model.erase(model.begin() + pos);
        }
        expect_matches(index, model);
        EXPECT_EQ(index.memory_bytes(), sizeof(TinyIndex));
    }
}

TEST(OrderedIndexTest, InOrderAppendsBuildPackedLeaves) {
    DefaultIndex appended, inserted;
    constexpr Value kCount = 100000;
    for (Value v = 0; v < kCount; ++v) {
        appended.push_back(v);
        inserted.insert_at(inserted.size(), v);
    }
    std::vector<Value> model(kCount);
    for (Value v = 0; v < kCount; ++v) model[v] = v;
    expect_matches(appended, model);
    expect_matches(inserted, model);
    // Packed: within 10% of the items' own size (half-full leaves would
    // take about twice as much).
    EXPECT_LT(appended.memory_bytes(), kCount * sizeof(Value) * 11 / 10);
    EXPECT_EQ(inserted.memory_bytes(), appended.memory_bytes());
}

TEST(OrderedIndexTest, BulkLoadBuildsEveryShapeAndReplacesContents) {
    // Sizes around the leaf and inner capacities (4) and their products.
    for (size_t n : {0, 1, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 63, 64, 65, 66, 257, 1000}) {
        SCOPED_TRACE(n);
        TinyIndex index;
        for (Value v = 0; v < 5; ++v) index.push_back(v);
        std::vector<Value> model(n);
        for (size_t i = 0; i < n; ++i) model[i] = 100 + 2 * i;
        index.bulk_load(model);
        expect_matches(index, model);
        if (::testing::Test::HasFatalFailure()) return;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(index.at(i), model[i]);
        // The loaded tree takes further changes like any other.
        std::mt19937_64 rng(n);
        for (int i = 0; i < 200; ++i) {
            if (rng() % 2 == 0 && !model.empty()) {
                const size_t pos = rng() % model.size();
                ASSERT_EQ(index.erase_at(pos), model[pos]);
                model.erase(model.begin() + pos);
            } else {
                const Value v = rng() % (100 + 2 * n + 10);
                const size_t pos = std::lower_bound(model.begin(), model.end(), v) - model.begin();
                index.insert_at(pos, v);
                model.insert(model.begin() + pos, v);
            }
        }
        expect_matches(index, model);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The key an inner node keeps for a child is that child's first item; a
// change of a first item (set_at, erasing it, inserting before it) must reach
// every level, or searches go down the wrong child.
TEST(OrderedIndexTest, ChangesOfFirstItemsKeepSearchesRight) {
    TinyIndex index;
    std::vector<Value> model;
    for (Value v = 0; v < 200; ++v) model.push_back(v * 10);
    index.bulk_load(model);
    auto lower = [&](Value probe) {
        return index.lower_bound([&](const Value& v) { return v < probe; });
    };
    for (size_t pos = 0; pos < model.size(); pos += 3) {
        // Move the item down to just above its predecessor.
        const Value v = pos == 0 ? 0 : model[pos - 1] + 1;
        index.set_at(pos, v);
        model[pos] = v;
        ASSERT_EQ(lower(v), pos);
        ASSERT_EQ(lower(v + 1), pos + 1);
    }
    expect_matches(index, model);
    for (size_t pos = 0; pos < model.size(); pos += 7) {
        index.erase_at(pos);
        model.erase(model.begin() + pos);
        for (size_t probe = pos > 2 ? pos - 2 : 0; probe < std::min(model.size(), pos + 3); ++probe)
            ASSERT_EQ(lower(model[probe]), probe);
    }
    expect_matches(index, model);
    index.insert_at(0, 0);
    model.insert(model.begin(), 0);
    expect_matches(index, model);
    EXPECT_EQ(lower(0), 0u);
    EXPECT_EQ(lower(1), 1u);
}

TEST(OrderedIndexTest, LowerBoundDescendsOnce) {
    DefaultIndex index;
    std::vector<Value> model(100000);
    for (size_t i = 0; i < model.size(); ++i) model[i] = 2 * i;
    index.bulk_load(model);
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; ++i) {
        const Value probe = rng() % (2 * model.size() + 2);
        int calls = 0;
        const size_t pos = index.lower_bound([&](const Value& v) { return ++calls, v < probe; });
        ASSERT_EQ(pos, (probe + 1) / 2);
        // A binary search per level: log2(64) per inner level, log2(124)
        // in the leaf; a second descent or a scan would show.
        ASSERT_LE(calls, 6 * static_cast<int>(index.height()) + 7);
    }
}

// The item a lower bound hands back is the one at its position, also when
// the position is the first of the next leaf or the end; in tiny nodes after
// random inserts and erases, every probe meets a leaf boundary somewhere.
TEST(OrderedIndexTest, LowerBoundGivesTheItemAtItsPosition) {
    TinyIndex index;
    std::vector<Value> model;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 600; ++i) {
        const Value v = make_value(rng() % 300, static_cast<uint64_t>(i));
        const auto at = std::lower_bound(model.begin(), model.end(), v);
        index.insert_at(static_cast<size_t>(at - model.begin()), v);
        model.insert(at, v);
        if (i % 3 == 0) {
            const size_t gone = rng() % model.size();
            index.erase_at(gone);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(gone));
        }
    }
    for (uint64_t key = 0; key <= 300; ++key) {
        const Value probe = make_value(key, 0);
        TinyIndex::Cursor found;
        const size_t pos = index.lower_bound([&](const Value& v) { return v < probe; }, &found);
        const auto want = std::lower_bound(model.begin(), model.end(), probe);
        ASSERT_EQ(pos, static_cast<size_t>(want - model.begin()));
        if (want == model.end()) {
            EXPECT_TRUE(found == index.end());
        } else {
            ASSERT_TRUE(found != index.end());
            EXPECT_EQ(*found, *want);
        }
    }
}

TEST(OrderedIndexTest, MovedFromIndexIsEmptyAndUsable) {
    TinyIndex a;
    for (Value v = 0; v < 100; ++v) a.push_back(v);
    TinyIndex b(std::move(a));
    EXPECT_EQ(b.size(), 100u);
    expect_matches(a, {});
    a.push_back(7);
    expect_matches(a, {7});
    TinyIndex c;
    c.push_back(1);
    c = std::move(b);
    EXPECT_EQ(c.size(), 100u);
    EXPECT_EQ(c.at(99), 99u);
    expect_matches(b, {});
    EXPECT_NO_FATAL(c.check_invariants());
}

}  // namespace
}  // namespace orv::plat
