// Free-space management: first fit in list order, merging released ranges
// with their neighbours, the free list's order, the extent checks and the
// exported space operations.
#include "src/storage/free_space.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/index/entry.h"
#include "support/fatal.h"
#include "support/test_db.h"

// Calls an exported function as host code does, so that its fatal error comes
// back through the host frame to the test's guard.
#define EXPECT_API_FATAL(stmt, expr_text) \
    EXPECT_FATAL(::orv::diag::call_host([&] { stmt; }), expr_text)

namespace orv {

// This and PrintTo stand in blqlibre's own namespace, outside the unnamed one, because the vector
// comparison and the test library find them through the type of their argument.
bool operator==(const blqlibre& a, const blqlibre& b) {
    return a.offset == b.offset && a.tamanyo == b.tamanyo;
}
void PrintTo(const blqlibre& b, std::ostream* os) {
    *os << "(" << b.offset << ", " << b.tamanyo << ")";
}

namespace {

using List = std::vector<blqlibre>;

// A copy in list order. The order is part of what is tested, since first fit depends on it.
List list_of(const orvalo_s& h) {
    List out;
    h.libres->for_each([&](const blqlibre& b) { out.push_back(b); });
    return out;
}

// Appends the ranges as given, with no merging, so a test can start from overlapping or touching
// ranges. It leaves tam_fdatos alone; a test that depends on the length sets it separately.
void set_list(orvalo_s& h, const List& list) {
    h.libres->clear();
    for (const blqlibre& b : list) h.libres->append(b);
}

// ---- The free-space rules, written as plain walks of a vector ------------
//
// This model follows the rules word for word: every search walks the list
// from its first entry. The library must give exactly its answers, in every
// case, including damaged lists with overlapping ranges and shared ends.
class LinearModel {
public:
    // The order of the entries decides which one an allocation takes.
    List list;
    // The logical length of the data file, kept in step with the handle's tam_fdatos.
    uint64_t tam = 0;

    // Adds in double because the library does, and the rounding has to match. Between 2^62 and
    // 2^63 neighbouring doubles are 1024 apart, so small sizes can vanish in the sum.
    static double end(int64_t o, uint32_t s) {
        return static_cast<double>(o) + static_cast<double>(s);
    }
    // The integer a double sum converts back to; none at 2^63 or beyond.
    static std::optional<int64_t> as_int(double v) {
        // The constant is 2^63. Converting a double that large to int64_t is undefined, so it has
        // to be turned away before the cast.
        if (!(v < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    // The parameters are 64 bits wide so that the sum of two 32-bit sizes cannot wrap before it is
    // compared.
    static bool fits32(uint64_t a, uint64_t b) { return a + b <= 0xFFFFFFFFu; }
    bool tam_ok() const { return tam <= static_cast<uint64_t>(INT64_MAX); }
    // The length in double, like the ends it is compared with. INT64_MAX becomes 2^63 here.
    double limit() const { return static_cast<double>(static_cast<int64_t>(tam)); }

    // An entry qualifies if it is large enough or if it reaches the end of the file, where the
    // block can grow past it. The first to qualify wins, even over a later and better fit. The
    // entry count means that none did.
    uint32_t choose(uint32_t size) const {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].tamanyo >= size || end(list[i].offset, list[i].tamanyo) >= limit())
                return static_cast<uint32_t>(i);
        return static_cast<uint32_t>(list.size());
    }

    // The place, or none when the operation is a fatal error (nothing
    // changes then).
    std::optional<Place> allocate(uint32_t size) {
        if (!tam_ok()) return std::nullopt;
        const uint32_t i = choose(size);
        if (i == list.size()) {
            // No entry will do: the block goes at the end of the file and the length grows by its
            // size.
            Place p{static_cast<int64_t>(tam), size};
            tam += size;
            return p;
        }
        // A copy, because the entry is changed or erased below while its offset is still needed
        // for the answer.
        const blqlibre e = list[i];
        // The end of the new block, not of the entry. With an entry (92, 8), a length of 100 and a
        // size of 20 it is 112, which becomes the new length.
        const double e_end = end(e.offset, size);
        uint64_t new_tam = tam;
        if (e_end > limit()) {
            if (!as_int(e_end)) return std::nullopt;
            new_tam = static_cast<uint64_t>(*as_int(e_end));
        }
        if (size < e.tamanyo) {
            // Not covered by the test above: when the length rounds to 2^63, an end of exactly
            // 2^63 does not exceed it and would get this far.
            if (!(e_end < 9223372036854775808.0)) return std::nullopt;
            // The block takes the front and the rest keeps the entry's position in the list: 4
            // bytes from (100, 5) leave (104, 1).
            list[i] = blqlibre{e.offset + size, e.tamanyo - size};
        } else {
            // Reached for an exact fit and for a smaller entry at the end of the file. Either way
            // the entry is used up and the later ones move one place forward.
            list.erase(list.begin() + i);
        }
        // Stored last, so that the refusals above leave the length as it was.
        tam = new_tam;
        return Place{e.offset, size};
    }

    // False when the operation is a fatal error (nothing changes then).
    bool release(int64_t o, uint32_t s) {
        if (!tam_ok()) return false;
        uint64_t new_tam = tam;
        // A range that reaches the end gives its bytes back to the file's length but is still
        // listed below. A range wholly beyond the end raises the length instead: (50, 5) with a
        // length of 10 gives 50.
        if (end(o, s) >= limit()) new_tam = static_cast<uint64_t>(o);
        std::optional<size_t> prev;
        for (size_t i = 0; i < list.size() && !prev; ++i)
            if (as_int(end(list[i].offset, list[i].tamanyo)) == o) prev = i;
        // A merge that would not fit in 32 bits is dropped, and the release goes on as if there
        // were no previous neighbour, so the next one still gets its chance.
        if (prev && !fits32(list[*prev].tamanyo, s)) prev.reset();
        if (!prev) {
            // The neighbour that starts where the released range stops. Merging moves its start
            // back and keeps its list position: releasing (40, 10) before (50, 10) gives (40, 20).
            std::optional<size_t> next;
            const auto o_end = as_int(end(o, s));
            for (size_t i = 0; i < list.size() && !next && o_end; ++i)
                if (list[i].offset == *o_end) next = i;
            if (next && !fits32(list[*next].tamanyo, s)) next.reset();
            if (next)
                list[*next] = blqlibre{o, list[*next].tamanyo + s};
            else
                list.push_back(blqlibre{o, s});
            tam = new_tam;
            return true;
        }
        blqlibre p = list[*prev];
        p.tamanyo += s;
        // The released range reached the end, and so does the merged one, so the length drops
        // further to the merged start. With (20, 10) listed and a length of 40, releasing (30, 10)
        // gives 30 first and then 20.
        if (new_tam == static_cast<uint64_t>(o)) {
            // Damaged lists can hold negative offsets, which cannot serve as a length. This is
            // tested before the list is written, so the refusal changes nothing.
            if (p.offset < 0) return false;
            new_tam = static_cast<uint64_t>(p.offset);
        }
        list[*prev] = p;
        // The grown entry may now touch a following one, which closes a gap between two entries:
        // (0, 100) and (110, 40) become (0, 150) once (100, 10) is released.
        const auto p_end = as_int(end(p.offset, p.tamanyo));
        for (size_t i = 0; i < list.size() && p_end; ++i) {
            if (list[i].offset != *p_end) continue;
            if (fits32(list[*prev].tamanyo, list[i].tamanyo)) {
                list[*prev].tamanyo += list[i].tamanyo;
                // The sizes are added before the erase, since the absorbed entry may stand earlier
                // in the list and removing it would shift the position in prev.
                list.erase(list.begin() + i);
            }
            // The first entry with that offset settles the matter, whether or not it could be
            // merged; a second one with the same offset stays as it is.
            break;
        }
        tam = new_tam;
        return true;
    }
};

class FreeSpaceTest : public ::testing::Test {
protected:
    // Some tests set the variable that turns on the extent checks. Clearing it here keeps it from
    // reaching later tests, even when a test stops early.
    void TearDown() override { unsetenv("CHEQUEA_BLOQUES_MEMORIA"); }

    // A handle with no files open: the tests work on its list, keys and length in memory.
    orvalo_s h{kNoCopy};
};

// ---- The list itself -------------------------------------------------------

TEST_F(FreeSpaceTest, ListKeepsOrderThroughAppendsAndRemovals) {
    FreeList& l = *h.libres;
    List model;
    // A fixed seed, so a failure repeats with the same sequence.
    std::mt19937 rng(7);
    // Enough entries for a deep tree, dead slots and several compactions.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 700; ++i) {
            blqlibre b{static_cast<int64_t>(rng() % 100000), static_cast<uint32_t>(rng() % 90)};
            l.append(b);
            model.push_back(b);
        }
        // Round 0 empties the list and the later rounds leave 50 more entries each time, up to
        // 250, so appends are tried on an empty list and behind survivors.
        while (model.size() > 50u * static_cast<size_t>(round)) {
            uint32_t pos = static_cast<uint32_t>(rng() % model.size());
            // Both sides count positions among live entries, so a slot that was removed but is
            // still stored must not shift the answer.
            l.remove_at(pos);
            model.erase(model.begin() + pos);
        }
        ASSERT_EQ(l.count(), model.size());
        ASSERT_EQ(list_of(h), model);
        uint64_t total = 0;
        for (size_t i = 0; i < model.size(); ++i) {
            // Looks entries up by position, a separate path from the walk that list_of makes.
            ASSERT_EQ(l.at(static_cast<uint32_t>(i)), model[i]) << i;
            total += model[i].tamanyo;
        }
        EXPECT_EQ(l.total_size(), total);
    }
    l.clear();
    EXPECT_EQ(l.count(), 0u);
    EXPECT_EQ(l.total_size(), 0u);
    EXPECT_TRUE(list_of(h).empty());
    // An emptied list has to accept entries again, starting from position 0.
    l.append({5, 6});
    EXPECT_EQ(list_of(h), (List{{5, 6}}));
}

// Sizes grow along the list, so a request for an entry's own size is first
// met by that entry: the first-fit answer is its position, whatever dead
// slots lie before it.
TEST_F(FreeSpaceTest, FirstFitPositionsCountOnlyLiveEntries) {
    List model;
    for (uint32_t i = 0; i < 5000; ++i) {
        // Sizes run from 1 to 5000 at offsets 100 apart. The furthest end is 504900, far below the
        // file length of 2^30 used in the searches, so no entry qualifies by reaching the end.
        model.push_back({int64_t{i} * 100, i + 1});
        h.libres->append(model.back());
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 1800; ++i) {
        const uint32_t pos = static_cast<uint32_t>(rng() % model.size());
        h.libres->remove_at(pos);
        model.erase(model.begin() + pos);
    }
    for (uint32_t k = 0; k < model.size(); ++k)
        ASSERT_EQ(choose_free_block(1u << 30, *h.libres, model[k].tamanyo), k);
    // One more than the largest size there has been, so nothing fits and the answer is the entry
    // count.
    EXPECT_EQ(choose_free_block(1u << 30, *h.libres, 5001), model.size());
}

TEST_F(FreeSpaceTest, PositionsOutOfRangeAreFatal) {
    set_list(h, {{0, 4}, {10, 4}});
    EXPECT_FATAL(h.libres->at(2), "pos < fichero->num_bloques_libres");
    EXPECT_FATAL(h.libres->remove_at(2), "pos < fichero->num_bloques_libres");
    // The handle-level call has to refuse the same positions as the list's own methods, and leave
    // the list whole.
    EXPECT_FATAL(remove_free_entry(h, 2), "pos < fichero->num_bloques_libres");
    EXPECT_EQ(list_of(h), (List{{0, 4}, {10, 4}}));
    remove_free_entry(h, 0);
    EXPECT_EQ(list_of(h), (List{{10, 4}}));
    remove_free_entry(h, 0);
    EXPECT_EQ(h.libres->count(), 0u);
    // In an empty list position 0 is already out of range.
    EXPECT_FATAL(remove_free_entry(h, 0), "pos < fichero->num_bloques_libres");
}

// ---- The rules, case by case ----------------------------------------------

struct Op {
    bool allocate;
    int64_t offset;  // released range, or the offset the allocation must give
    uint32_t size;
};
// The arguments follow the direction of the call: alloc takes the size and then the offset it must
// yield, while rel takes offset and then size, as a range is written.
Op alloc(uint32_t size, int64_t expect_offset) { return {true, expect_offset, size}; }
Op rel(int64_t offset, uint32_t size) { return {false, offset, size}; }

// A starting list and length, the operations to run in turn, and the exact list and length they
// must leave. The order of the entries in end counts.
struct RuleCase {
    const char* name;
    List start;
    uint64_t tam;
    std::vector<Op> ops;
    List end;
    uint64_t end_tam;
};

class RuleTest : public FreeSpaceTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, Applies) {
    const RuleCase& c = GetParam();
    set_list(h, c.start);
    h.tam_fdatos = c.tam;
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        if (op.allocate) {
            Place p = allocate(h, op.size);
            EXPECT_EQ(p.offset, op.offset) << "operation " << i;
            EXPECT_EQ(p.size, op.size);
        } else {
            // Copies, because release overwrites what it is pointed at and the case is const.
            int64_t o = op.offset;
            uint32_t s = op.size;
            release(h, &o, &s);
            // A release leaves the caller's place as "no block", so an entry passed in directly
            // cannot go on pointing at freed space.
            EXPECT_EQ(o, INTSAFE_INT64_MAX);
            EXPECT_EQ(s, 0u);
        }
    }
    EXPECT_EQ(list_of(h), c.end);
    EXPECT_EQ(h.tam_fdatos, c.end_tam);
}

// One such size fits in 32 bits but the sum of two, 0x1E0000000, does not.
const uint32_t kBig = 0xF0000000u;

// The first case shows the rules together. Ten bytes go to 0 and the length is 10; releasing them
// lowers it to 0 but leaves (0, 10) listed. Allocating 4 takes the front of that range, leaving
// (4, 6) and a length of 4, so the rest lies beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleTest,
    ::testing::Values(
        RuleCase{"EmptyFileGrowsThenReusesItsStart",
                 {},
                 0,
                 {alloc(10, 0), rel(0, 10), alloc(4, 0)},
                 {{4, 6}},
                 4},
        RuleCase{"ReleaseAtTheEndLowersTheLengthAndStaysListed",
                 {},
                 0,
                 {alloc(10, 0), rel(0, 10)},
                 {{0, 10}},
                 0},
        RuleCase{"SmallEntryAtTheEndGrowsPastTheEnd", {{92, 8}}, 100, {alloc(20, 92)}, {}, 112},
        RuleCase{"FirstFitSplitsTheFirstLargeEnoughEntry",
                 {{100, 5}, {200, 50}},
                 1000,
                 {alloc(4, 100)},
                 {{104, 1}, {200, 50}},
                 1000},
        RuleCase{"FirstFitSkipsEntriesTooSmall",
                 {{100, 5}, {200, 50}},
                 1000,
                 {alloc(10, 200)},
                 {{100, 5}, {210, 40}},
                 1000},
        RuleCase{"AnExactFitRemovesTheEntryAndClosesTheGap",
                 {{100, 5}, {200, 50}, {300, 7}},
                 1000,
                 {alloc(50, 200)},
                 {{100, 5}, {300, 7}},
                 1000},
        RuleCase{"NoBestFitTheEndCriterionWinsWhenFirst",
                 {{500, 8}, {100, 50}},
                 508,
                 {alloc(20, 500)},
                 {{100, 50}},
                 520},
        RuleCase{"NothingFitsTheBlockGoesAtTheEnd",
                 {{100, 5}},
                 1000,
                 {alloc(6, 1000)},
                 {{100, 5}},
                 1006},
        RuleCase{"ReleaseBetweenTwoEntriesMergesAllThree",
                 {{300, 10}, {0, 100}, {110, 40}},
                 1000,
                 {rel(100, 10)},
                 {{300, 10}, {0, 150}},
                 1000},
        RuleCase{"ReleaseTouchingOnlyTheNextEntryMovesItBack",
                 {{7, 1}, {50, 10}},
                 1000,
                 {rel(40, 10)},
                 {{7, 1}, {40, 20}},
                 1000},
        RuleCase{"ReleaseTouchingOnlyThePreviousEntryGrowsIt",
                 {{50, 10}, {7, 1}},
                 1000,
                 {rel(60, 5)},
                 {{50, 15}, {7, 1}},
                 1000},
        RuleCase{"ReleaseTouchingNothingIsAppended",
                 {{50, 10}},
                 1000,
                 {rel(70, 5)},
                 {{50, 10}, {70, 5}},
                 1000},
        RuleCase{"ReleaseOfTheLastBlockAfterFreeSpaceLowersLength",
                 {{20, 10}},
                 40,
                 {rel(30, 10)},
                 {{20, 20}},
                 20},
        RuleCase{
            "ReleaseAtTheEndWithANextEntryBeyondIt", {{40, 8}}, 40, {rel(30, 10)}, {{30, 18}}, 30},
        RuleCase{"MergeIntoTheFirstOfTwoEntriesSharingAnEnd",
                 {{0, 10}, {5, 5}, {20, 3}},
                 100,
                 {rel(10, 10)},
                 {{0, 23}, {5, 5}},
                 100},
        RuleCase{"NextNeighbourIsTheFirstOfTwoSharingAnOffset",
                 {{30, 2}, {30, 9}},
                 100,
                 {rel(20, 10)},
                 {{20, 12}, {30, 9}},
                 100},
        RuleCase{"TheEndNeighbourAbsorbedIsTheFirstWithThatOffset",
                 {{0, 10}, {20, 1}, {20, 2}},
                 100,
                 {rel(10, 10)},
                 {{0, 21}, {20, 2}},
                 100},
        RuleCase{"MergesThatWouldPass32BitsAreNotMade",
                 {{0, kBig}},
                 0x200000000ull,
                 {rel(kBig, kBig)},
                 {{0, kBig}, {kBig, kBig}},
                 0x200000000ull},
        RuleCase{"AFailedPreviousMergeStillTriesTheNext",
                 {{0, 0xFFFFFFF0u}, {int64_t{0xFFFFFFF0} + 100, 5}},
                 0x200000000ull,
                 {rel(0xFFFFFFF0, 100)},
                 {{0, 0xFFFFFFF0u}, {0xFFFFFFF0, 105}},
                 0x200000000ull},
        RuleCase{"ASecondMergeThatWouldPass32BitsIsLeftOut",
                 {{0, 1000}, {2000, 0xFFFFFF00u}},
                 0x200000000ull,
                 {rel(1000, 1000)},
                 {{0, 2000}, {2000, 0xFFFFFF00u}},
                 0x200000000ull},
        RuleCase{
            "AReleaseBeyondTheEndSetsTheLengthToItsStart", {}, 10, {rel(50, 5)}, {{50, 5}}, 50},
        RuleCase{"AllocatingFromAnEntryBeyondTheEndMovesTheEnd",
                 {{50, 5}},
                 10,
                 {alloc(3, 50)},
                 {{53, 2}},
                 53}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST_F(FreeSpaceTest, AllocateMarksTheHandleChangedAndReleaseDoesNot) {
    int64_t o = 0;
    uint32_t s = 8;
    // The range (0, 8) reaches the end, so the release does change the list and the length. Both
    // flags stay down all the same: a caller cannot count on release to mark the handle.
    h.tam_fdatos = 8;
    release(h, &o, &s);
    EXPECT_FALSE(h.hay_cambios);
    EXPECT_FALSE(h.hay_cambios_en_idx);
    allocate(h, 4);
    EXPECT_TRUE(h.hay_cambios);
    EXPECT_TRUE(h.hay_cambios_en_idx);
}

TEST_F(FreeSpaceTest, ChooseFreeBlockReportsThePositionOrTheCount) {
    // The last entry ends at exactly 1000, so it qualifies for any size when that is the length
    // and for none above 3 when the length is 2000.
    const List l{{100, 5}, {200, 50}, {997, 3}};
    set_list(h, l);
    EXPECT_EQ(choose_free_block(1000, *h.libres, 4), 0u);
    EXPECT_EQ(choose_free_block(1000, *h.libres, 10), 1u);
    EXPECT_EQ(choose_free_block(1000, *h.libres, 60), 2u);  // reaches the end
    EXPECT_EQ(choose_free_block(2000, *h.libres, 60), 3u);  // nothing qualifies
    EXPECT_EQ(choose_free_block(2000, *h.libres, 0), 0u);
    h.libres->clear();
    // For an empty list 0 is the count and not a position, so a caller has to compare the answer
    // with the count before using it.
    EXPECT_EQ(choose_free_block(2000, *h.libres, 1), 0u);
}

TEST_F(FreeSpaceTest, ARestThatWouldStartAt2To63IsFatalAndChangesNothing) {
    // The entry is large enough for 200 bytes, but its offset plus 200 comes to 2^63 in double,
    // which no int64_t offset for the rest could hold.
    const int64_t near = INT64_MAX - 100;
    set_list(h, {{near, 1000}});
    h.tam_fdatos = 10;
    EXPECT_FATAL(allocate(h, 200), "blqlibre->offset + (double) *tamanyo < INTSAFE_INT64_MAX");
    EXPECT_EQ(list_of(h), (List{{near, 1000}}));
    EXPECT_EQ(h.tam_fdatos, 10u);
    EXPECT_FALSE(h.hay_cambios);
}

TEST_F(FreeSpaceTest, ReleasingNoBlockIsFatal) {
    // INTSAFE_INT64_MAX is what an entry without a block holds, so releasing the same block twice
    // also ends here. After the error the caller's values are as they were.
    for (int64_t bad : {INTSAFE_INT64_MAX, int64_t{-1}}) {
        int64_t o = bad;
        uint32_t s = 4;
        EXPECT_FATAL(release(h, &o, &s), "o >= 0 && o != INTSAFE_INT64_MAX");
        EXPECT_EQ(o, bad);
        EXPECT_EQ(h.libres->count(), 0u);
    }
    uint32_t s = 1;
    EXPECT_FATAL(release(h, nullptr, &s), "(offset) != NULL");
}

// ---- Randomised comparison with the linear model ---------------------------

struct Scenario {
    const char* name;
    uint32_t seed;
    int operations;
    // The starting list: damaged lists have overlapping ranges, shared ends
    // and offsets, empty entries and negative offsets.
    int start_entries;
    // Also decides what may be released: sound runs give back blocks they allocated, while damaged
    // runs mix in arbitrary ranges.
    bool damaged;
    int64_t base;  // offsets are base + small values; large bases exercise rounding
};

class ModelTest : public FreeSpaceTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ModelTest, MatchesTheLinearRules) {
    const Scenario& sc = GetParam();
    std::mt19937_64 rng(sc.seed);
    // Gives 0 to n - 1. n must not be zero, so the calls that pass a container's size first make
    // sure it is not empty.
    auto pick = [&](uint64_t n) { return rng() % n; };
    LinearModel m;
    // Room for the starting entries, which a sound list places 20 apart. With a base of INT64_MAX
    // - 6000 and 300 entries the length is INT64_MAX itself, the largest that the operations
    // accept.
    m.tam = static_cast<uint64_t>(sc.base) + std::max(4000, sc.start_entries * 20);
    for (int i = 0; i < sc.start_entries; ++i) {
        blqlibre b;
        if (sc.damaged) {
            // Offsets and sizes are multiples of 10 in a narrow span, so shared starts, shared
            // ends and empty entries turn up often. One offset in about forty is made negative.
            b = {sc.base + static_cast<int64_t>(pick(400)) * 10,
                 static_cast<uint32_t>(pick(5) * 10)};
            if (pick(40) == 0) b.offset = -static_cast<int64_t>(pick(100));
        } else {
            // Sizes of 1 to 10 at steps of 20 leave a gap after each entry, so no two ranges touch
            // at the start.
            b = {sc.base + static_cast<int64_t>(i) * 20, static_cast<uint32_t>(1 + pick(10))};
        }
        m.list.push_back(b);
    }
    set_list(h, m.list);
    h.tam_fdatos = m.tam;

    std::vector<Place> used;  // blocks allocated and not yet released
    for (int step = 0; step < sc.operations; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const uint64_t kind = pick(100);
        // About half the steps allocate. A sound run with no block in use has to, as it has
        // nothing it may release.
        if (kind < 50 || (used.empty() && !sc.damaged)) {
            // Up to 40 bytes as a rule and up to 400 about one time in eight, so that searches
            // also run past the small ranges.
            uint32_t size = static_cast<uint32_t>(1 + pick(pick(8) == 0 ? 400 : 40));
            if (sc.damaged && pick(50) == 0) size = 0;
            // Asked before the model allocates, because that changes the list the search walks.
            const uint32_t expect_pos = m.choose(size);
            if (m.tam_ok()) {
                ASSERT_EQ(choose_free_block(h.tam_fdatos, *h.libres, size), expect_pos);
            }
            const std::optional<Place> want = m.allocate(size);
            Place got{0, 0};
            const std::string err = test::fatal_expression([&] { got = allocate(h, size); });
            // Model and library must agree on whether the operation is refused; got means
            // something only when it is not.
            ASSERT_EQ(err.empty(), want.has_value()) << err;
            if (want) {
                ASSERT_EQ(got.offset, want->offset);
                ASSERT_EQ(got.size, want->size);
                // Empty blocks are not kept for release, as they occupy no bytes.
                if (size > 0) used.push_back(got);
            }
        } else {
            int64_t o;
            uint32_t s;
            if (!used.empty() && (!sc.damaged || pick(2) == 0)) {
                const size_t i = pick(used.size());
                o = used[i].offset;
                s = used[i].size;
                // Fills the hole with the last block and shortens the vector; the order of the
                // blocks in use does not matter.
                used[i] = used.back();
                used.pop_back();
            } else {
                // Any range at all, overlapping whatever is there.
                o = sc.base + static_cast<int64_t>(pick(450)) * 10 + static_cast<int64_t>(pick(3));
                s = static_cast<uint32_t>(pick(6) * 10 + pick(3));
            }
            // The library refuses a negative offset outright, a rule the model does not have, so
            // the two cannot be compared on it. Allocating from a damaged entry can produce one.
            if (o < 0) continue;
            const bool want = m.release(o, s);
            int64_t ro = o;
            uint32_t rs = s;
            const std::string err = test::fatal_expression([&] { release(h, &ro, &rs); });
            ASSERT_EQ(err.empty(), want) << err;
            if (want) {
                ASSERT_EQ(ro, INTSAFE_INT64_MAX);
                ASSERT_EQ(rs, 0u);
            }
        }
        // Compared after refused operations too, so a fatal error that had changed the length or
        // the number of entries would show here.
        ASSERT_EQ(h.tam_fdatos, m.tam);
        ASSERT_EQ(h.libres->count(), m.list.size());
        // Comparing a long list in full at each step would be slow, so that happens every
        // sixteenth step; short ones are compared each time. The lookup below tests one random
        // position in between.
        if (step % 16 == 0 || m.list.size() < 64) {
            ASSERT_EQ(list_of(h), m.list);
        }
        if (!m.list.empty()) {
            const uint32_t pos = static_cast<uint32_t>(pick(m.list.size()));
            ASSERT_EQ(h.libres->at(pos), m.list[pos]);
        }
    }
    EXPECT_EQ(list_of(h), m.list);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ModelTest,
    ::testing::Values(Scenario{"SoundFromEmpty", 1, 20000, 0, false, 0},
                      Scenario{"SoundWithManyFreeRanges", 2, 20000, 3000, false, 0},
                      Scenario{"DamagedOverlappingList", 3, 20000, 600, true, 0},
                      Scenario{"DamagedSmallList", 4, 20000, 20, true, 0},
                      // Offsets near 2^62 and 2^63 where sums round in double
                      // precision and rests may pass 2^63.
                      Scenario{"RoundingNear2To62", 5, 6000, 300, true, int64_t{1} << 62},
                      Scenario{"RoundingBelow2To63", 6, 6000, 300, true, INT64_MAX - (1 << 22)},
                      Scenario{"RestsPassing2To63", 7, 6000, 300, true, INT64_MAX - 6000}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A list that grows to thousands of ranges and drains back, so that the
// answers survive dead slots and compaction.
TEST_F(FreeSpaceTest, FillAndDrainMatchesTheModel) {
    LinearModel m;
    std::vector<Place> blocks;
    for (uint32_t i = 0; i < 6000; ++i) {
        // Sizes cycle through 1 to 7. The free list is empty, so the blocks lie end to end in
        // order.
        const uint32_t size = 1 + i % 7;
        blocks.push_back(allocate(h, size));
        ASSERT_EQ(m.allocate(size)->offset, blocks.back().offset);
    }
    // Every other block: no two free ranges touch.
    for (size_t i = 0; i < blocks.size(); i += 2) {
        // The model has to go first: the library's release overwrites the offset and size of this
        // very block with the "no block" values.
        ASSERT_TRUE(m.release(blocks[i].offset, blocks[i].size));
        release(h, &blocks[i].offset, &blocks[i].size);
    }
    ASSERT_EQ(list_of(h), m.list);
    // Exact fits drain the list from its front.
    for (uint32_t i = 0; i < 2900; ++i) {
        // The size block 2i was made with. That block's range is now at the front of the list, so
        // it fits exactly and is removed whole; 100 of the 3000 ranges are left after the loop.
        const uint32_t size = 1 + (2 * i) % 7;
        ASSERT_EQ(allocate(h, size).offset, m.allocate(size)->offset) << i;
    }
    ASSERT_EQ(list_of(h), m.list);
    // The rest of the blocks go back, merging everything.
    for (size_t i = 1; i < blocks.size(); i += 2) {
        ASSERT_TRUE(m.release(blocks[i].offset, blocks[i].size));
        release(h, &blocks[i].offset, &blocks[i].size);
    }
    // The odd blocks up to 5797 stay apart, as their neighbours are in use again. Blocks 5799 to
    // 5999 join into one range that reaches the end, so the length falls to the start of block
    // 5799.
    EXPECT_EQ(list_of(h), m.list);
    EXPECT_EQ(h.tam_fdatos, m.tam);
}

// ---- The extent check ------------------------------------------------------

class ExtentCheckTest : public FreeSpaceTest {
protected:
    // Adds an entry and returns the one the handle holds, not the one passed in, so that changes
    // made through the pointer are seen by the extent check.
    blqocup* add_key(const char* key) {
        h.claves.insert(make_entry(key));
        return h.claves.get(key);
    }
    void give_data(blqocup* e, uint32_t size) {
        // The entry gets its place after the allocation returns, so the check inside allocate sees
        // the keys' blocks as they were before this one.
        Place p = allocate(h, size);
        e->offset_datos = p.offset;
        e->tamanyo_datos = p.size;
    }
};

TEST_F(ExtentCheckTest, KeepsQuietWhileTheLengthMatchesTheBlocks) {
    setenv("CHEQUEA_BLOQUES_MEMORIA", "", 1);
    blqocup* a = add_key("a");
    blqocup* b = add_key("b");
    // Passing the entries' own fields to release matters here: they are reset as the range is
    // freed, so the check no longer counts a block that is gone.
    EXPECT_NO_FATAL({
        give_data(a, 10);
        give_data(b, 20);
        Place relation = allocate(h, 5);  // a relation block at the end
        b->offset_relaciones = relation.offset;
        b->tamanyo_relaciones = relation.size;
        release(h, &a->offset_datos, &a->tamanyo_datos);
        release(h, &b->offset_relaciones, &b->tamanyo_relaciones);
        give_data(a, 4);  // reuses the start of the file
        release(h, &b->offset_datos, &b->tamanyo_datos);
        release(h, &a->offset_datos, &a->tamanyo_datos);
    });
    // The blocks were (0, 10), (10, 20) and (30, 5), 35 bytes in all. When b's data goes, the
    // length falls to 4 and the free ranges join as (4, 31); the last release joins a's four bytes
    // to that.
    EXPECT_EQ(h.tam_fdatos, 0u);
    EXPECT_EQ(list_of(h), (List{{0, 35}}));
}

TEST_F(ExtentCheckTest, AnAllocationThatDisagreesIsFatalAndChangesNothing) {
    blqocup* a = add_key("a");
    a->offset_datos = 0;
    a->tamanyo_datos = 50;
    h.tam_fdatos = 10;                // the handle lost track of a's block
    EXPECT_NO_FATAL(allocate(h, 5));  // not checked without the variable
    setenv("CHEQUEA_BLOQUES_MEMORIA", "1", 1);
    // The unchecked allocation above raised the flag and made the length 15. Lowering it lets the
    // last line show that the refused allocation did not raise it again.
    h.hay_cambios = false;
    // The length is 15 but a's block ends at 50.
    EXPECT_FATAL(allocate(h, 5), "fichero->tam_fdatos == tamanyo_bloque");
    EXPECT_EQ(h.tam_fdatos, 15u);
    EXPECT_FALSE(h.hay_cambios);
}

TEST_F(ExtentCheckTest, AReleaseThatDisagreesIsFatal) {
    blqocup* a = add_key("a");
    blqocup* b = add_key("b");
    give_data(a, 10);
    give_data(b, 10);
    setenv("CHEQUEA_BLOQUES_MEMORIA", "1", 1);
    // Releasing b's range while b still holds it leaves the length short.
    int64_t o = b->offset_datos;
    // Copies on purpose: release resets these two, while the entry keeps its range (10, 10). The
    // length drops to 10 though b still ends at 20, and the check objects.
    uint32_t s = b->tamanyo_datos;
    EXPECT_FATAL(release(h, &o, &s), "fichero->tam_fdatos == tam_datos");
}

// ---- Exported operations ---------------------------------------------------

TEST_F(FreeSpaceTest, ReportsTheFreeEntriesAndTheKeysBlocks) {
    set_list(h, {{100, 5}, {200, 50}});
    EXPECT_EQ(orvalo_num_bloques_libres(&h), 2u);
    int64_t o = 0;
    uint32_t s = 0;
    orvalo_datos_bloque_libre(&h, 1, &o, &s);
    EXPECT_EQ(o, 200);
    EXPECT_EQ(s, 50u);
    // The count itself is the first position out of range.
    EXPECT_API_FATAL(orvalo_datos_bloque_libre(&h, orvalo_num_bloques_libres(&h), &o, &s),
                     "pos < fichero->num_bloques_libres");
    EXPECT_API_FATAL(orvalo_datos_bloque_libre(&h, 0, nullptr, &s), "(offset_bloque) != NULL");
    EXPECT_API_FATAL(orvalo_datos_bloque_libre(&h, 0, &o, nullptr), "(tamanyo_bloque) != NULL");

    h.claves.insert(make_entry("k"));
    blqocup* e = h.claves.get("k");
    e->offset_datos = 7;
    e->tamanyo_datos = 3;
    e->offset_relaciones = 10;
    e->tamanyo_relaciones = 2;
    int64_t od = 0, orl = 0;
    // Four separate results with four different values expected, so swapped fields would show.
    uint32_t sd = 0, srl = 0;
    orvalo_datos_bloque(&h, 0, &od, &sd, &orl, &srl);
    EXPECT_EQ(od, 7);
    EXPECT_EQ(sd, 3u);
    EXPECT_EQ(orl, 10);
    EXPECT_EQ(srl, 2u);
    EXPECT_API_FATAL(orvalo_datos_bloque(&h, 0, nullptr, &sd, &orl, &srl),
                     "(offset_bloque) != NULL");
    EXPECT_API_FATAL(orvalo_datos_bloque(&h, 0, &od, nullptr, &orl, &srl),
                     "(tamanyo_bloque) != NULL");
    EXPECT_API_FATAL(orvalo_datos_bloque(&h, 0, &od, &sd, nullptr, &srl),
                     "(offset_relacion) != NULL");
    EXPECT_API_FATAL(orvalo_datos_bloque(&h, 0, &od, &sd, &orl, nullptr),
                     "(tamanyo_relacion) != NULL");
    // There is one key, at position 0, so 1 is out of range.
    EXPECT_API_FATAL(orvalo_datos_bloque(&h, 1, &od, &sd, &orl, &srl),
                     "pos < fichero->claves.size()");
}

TEST_F(FreeSpaceTest, ANullHandleIsFatalEverywhere) {
    int64_t o = 0;
    uint32_t s = 0;
    uint64_t t = 0;
    EXPECT_API_FATAL(orvalo_num_bloques_libres(nullptr), "(fichero) != NULL");
    EXPECT_API_FATAL(orvalo_datos_bloque_libre(nullptr, 0, &o, &s), "(fichero) != NULL");
    // The same two variables serve for both ranges, since the null handle has to be caught before
    // any result is written.
    EXPECT_API_FATAL(orvalo_datos_bloque(nullptr, 0, &o, &s, &o, &s), "(fichero) != NULL");
    EXPECT_API_FATAL(orvalo_fragmentacion(nullptr, &t), "(fichero) != NULL");
    EXPECT_API_FATAL(orvalo_dame_tamanyo_ficheros(nullptr, &s, &s), "(fichero) != NULL");
}

struct FragmentationCase {
    const char* name;
    int keys;
    List free;
    uint64_t tam;
    // The share of the file's length that is free, from 0 to 1.
    double expected;
};

class FragmentationTest : public FreeSpaceTest,
                          public ::testing::WithParamInterface<FragmentationCase> {};

TEST_P(FragmentationTest, FreeShare) {
    const FragmentationCase& c = GetParam();
    // The keys have no blocks; what counts for the result is whether there are any.
    for (int i = 0; i < c.keys; ++i) h.claves.insert(make_entry("k" + std::to_string(i)));
    set_list(h, c.free);
    h.tam_fdatos = c.tam;
    // A value that no case expects, so a length that was not written would be noticed even where
    // the right one is 0.
    uint64_t tam = 12345;
    EXPECT_DOUBLE_EQ(orvalo_fragmentacion(&h, &tam), c.expected);
    EXPECT_EQ(tam, c.tam);
    // The length is optional: a null pointer gives the same share.
    EXPECT_DOUBLE_EQ(orvalo_fragmentacion(&h, nullptr), c.expected);
}

// Free bytes are summed and divided by the length, as in (10 + 15) / 100 = 0.25. With no length
// there is nothing to divide by: any free byte then gives 1, and a listed but empty range gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FragmentationTest,
    ::testing::Values(FragmentationCase{"NoKeysNoFreeBlock", 0, {}, 0, 0.0},
                      FragmentationCase{"NoKeysWithFreeBlocks", 0, {{0, 10}}, 0, 1.0},
                      FragmentationCase{"KeysNoFreeBlock", 2, {}, 100, 0.0},
                      FragmentationCase{"KeysWithFreeBlocks", 2, {{0, 10}, {50, 15}}, 100, 0.25},
                      FragmentationCase{"KeysFreeBytesAndNoLength", 1, {{0, 10}}, 0, 1.0},
                      FragmentationCase{"KeysEmptyFreeEntryAndNoLength", 1, {{0, 0}}, 0, 0.0},
                      // More than 4 GiB free: the sum must not wrap.
                      FragmentationCase{"FreeBytesPast4GiB",
                                        1,
                                        {{0, 0x80000000u}, {0x80000000, 0x80000010u}},
                                        0x200000000ull,
                                        (0x100000010ull) / static_cast<double>(0x200000000ull)}),
    [](const ::testing::TestParamInfo<FragmentationCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(FreeSpaceTest, ReportsTheLengthsOfTheOpenFiles) {
    test::TempDir dir;
    auto db = test::open_files(dir.file("db"));
    ASSERT_NE(db, nullptr);
    const std::string idx(123, 'i'), dat(4567, 'd');
    // Written straight to the handle's files, past the index and data code, so the lengths are
    // known exactly and have no meaning to the library.
    ASSERT_EQ(db->fidx->file().pwrite(0, idx.data(), idx.size()), 123);
    ASSERT_EQ(db->fdatos->file().pwrite(0, dat.data(), dat.size()), 4567);
    db->tam_fdatos = 99;  // the lengths on disk count, not the logical one
    uint32_t ti = 0, td = 0;
    orvalo_dame_tamanyo_ficheros(db.get(), &ti, &td);
    EXPECT_EQ(ti, 123u);
    EXPECT_EQ(td, 4567u);
    // Planted so that the call with a null data pointer is seen to fill in the index length.
    // Either pointer may be null when the caller does not want that length.
    ti = 7;
    orvalo_dame_tamanyo_ficheros(db.get(), nullptr, &td);
    orvalo_dame_tamanyo_ficheros(db.get(), &ti, nullptr);
    EXPECT_EQ(ti, 123u);

    // A data file beyond 32 bits cannot be reported; the index length the
    // caller asked for alongside stays unwritten.
    ASSERT_EQ(db->fdatos->file().truncate(uint64_t{5} << 30), 0);
    ti = 1;
    EXPECT_API_FATAL(orvalo_dame_tamanyo_ficheros(db.get(), &ti, &td), "dato <= ULONG_MAX");
    EXPECT_EQ(ti, 1u);

    // A handle without files (held in memory) has nothing on disk.
    orvalo_dame_tamanyo_ficheros(&h, &ti, &td);
    EXPECT_EQ(ti, 0u);
    EXPECT_EQ(td, 0u);
}

}  // namespace
}  // namespace orv
