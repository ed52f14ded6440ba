// Which bytes a save must back up: the interval sets and the record of what
// was free or live at the last save.
#include "src/storage/saved_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

using orv::ByteRange;
using orv::IntervalSet;
using orv::SavedRanges;
using Ranges = std::vector<ByteRange>;

// The set as a plain set of bytes, for a model to compare against.
std::set<uint64_t> bytes_of(const Ranges& rs) {
    std::set<uint64_t> out;
    for (const ByteRange& r : rs)
        for (uint64_t b = r.offset; b < r.offset + r.length; ++b) out.insert(b);
    return out;
}

TEST(IntervalSet, MatchesASetOfBytesUnderRandomAddsAndSubtracts) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint64_t> at(0, 200), len(0, 30);
    IntervalSet set;
    std::set<uint64_t> model;
    for (int step = 0; step < 3000; ++step) {
        const uint64_t b = at(rng), e = b + len(rng);
        if (rng() % 3 == 0) {
            set.subtract(b, e);
            for (uint64_t x = b; x < e; ++x) model.erase(x);
        } else {
            set.add(b, e);
            for (uint64_t x = b; x < e; ++x) model.insert(x);
        }
        const uint64_t qb = at(rng), qe = qb + len(rng) * 3;
        Ranges in, out;
        set.intersect(qb, qe, &in);
        set.complement(qb, qe, &out);
        std::set<uint64_t> want_in, want_out;
        for (uint64_t x = qb; x < qe; ++x) (model.count(x) ? want_in : want_out).insert(x);
        ASSERT_EQ(bytes_of(in), want_in) << step;
        ASSERT_EQ(bytes_of(out), want_out) << step;
        // Answers come merged and in order.
        for (const Ranges* rs : {&in, &out})
            for (size_t i = 1; i < rs->size(); ++i)
                ASSERT_LT((*rs)[i - 1].offset + (*rs)[i - 1].length, (*rs)[i].offset + 1) << step;
    }
}

// Each row: the changes since the last save, then a write (or a cut) and the
// bytes it must back up. The saved data file is 1000 bytes long.
TEST(SavedRanges, BacksUpExactlyWhatTheSavedIndexMayName) {
    struct Row {
        const char* name;
        void (*changes)(SavedRanges&);
        ByteRange write;
        Ranges expected;
    };
    const std::vector<Row> rows = {
        {"a block rewritten in place", [](SavedRanges&) {}, {100, 50}, {{100, 50}}},
        {"into space free at the last save",
         [](SavedRanges& s) { s.allocated(300, 40); },
         {300, 40},
         {}},
        {"across the saved end", [](SavedRanges&) {}, {990, 40}, {{990, 10}}},
        {"past the saved end", [](SavedRanges& s) { s.allocated(1000, 40); }, {1000, 40}, {}},
        {"into space freed since",
         [](SavedRanges& s) {
             s.released(400, 100);
             s.allocated(400, 60);
         },
         {400, 60},
         {{400, 60}}},
        {"freed, taken, freed and taken again",
         [](SavedRanges& s) {
             s.allocated(500, 20);  // was free
             s.released(500, 20);
             s.allocated(500, 20);
         },
         {500, 20},
         {}},
        {"partly fresh, partly freed since",
         [](SavedRanges& s) {
             s.released(600, 10);   // was live: 600..610
             s.allocated(600, 30);  // 610..630 was free
         },
         {600, 30},
         {{600, 10}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SavedRanges s;
        row.changes(s);
        Ranges got;
        s.to_back_up(row.write.offset, row.write.length, 1000, &got);
        EXPECT_EQ(got, row.expected);
    }
    // A cut of the file keeps what was live at the last save and went since;
    // after a save (reset) nothing of it is remembered.
    SavedRanges s;
    s.released(800, 100);  // live
    s.allocated(950, 50);  // free before
    s.released(950, 50);
    Ranges cut;
    s.live_freed_in(700, 1000, &cut);
    EXPECT_EQ(cut, (Ranges{{800, 100}}));
    s.reset();
    cut.clear();
    s.live_freed_in(700, 1000, &cut);
    EXPECT_TRUE(cut.empty());
}

}  // namespace
