// What the data file held at the last save, as far as a save needs to know
// it: which bytes a save may write without backing them up first.
//
// A save overwrites a byte that the saved index names only where it writes a
// block in place (same offset, same length) or into space that held a live
// block at the last save and was freed since. Space that was free at the last
// save, or that lies past the data file's saved length, holds nothing the
// saved index names. This record follows the changes since the last save:
//   fresh       taken since from space that was free at the last save;
//   freed_live  freed since, of space that was live at the last save.
// A write over anything that is not fresh (and lies below the saved length)
// must be backed up; so must the live part of a tail the save cuts off.
// Intervals are kept merged; every operation is O(log n + pieces).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace orv {

struct ByteRange {
    uint64_t offset;
    uint64_t length;
    bool operator==(const ByteRange&) const = default;
};

// A set of disjoint, merged half-open intervals of byte offsets.
class IntervalSet {
public:
    void add(uint64_t begin, uint64_t end);
    void subtract(uint64_t begin, uint64_t end);
    // The parts of [begin, end) inside the set, appended in offset order.
    void intersect(uint64_t begin, uint64_t end, std::vector<ByteRange>* out) const;
    // The parts of [begin, end) outside the set, appended in offset order.
    void complement(uint64_t begin, uint64_t end, std::vector<ByteRange>* out) const;
    void clear() { runs_.clear(); }
    bool empty() const { return runs_.empty(); }

private:
    std::map<uint64_t, uint64_t> runs_;  // begin -> end
};

class SavedRanges {
public:
    // A range taken from the free space (or past the end of the file).
    void allocated(uint64_t offset, uint64_t length);
    // A range given back to the free space.
    void released(uint64_t offset, uint64_t length);
    // After a save or a load: the data file is what the index names.
    void reset();

    // The parts of a write over [offset, offset + length) whose old bytes a
    // save must keep: not fresh and below saved_length. Appended in order.
    void to_back_up(uint64_t offset, uint64_t length, uint64_t saved_length,
                    std::vector<ByteRange>* out) const;
    // The parts of [begin, end) that were live at the last save and were
    // freed since: what a save that cuts the file at begin must keep.
    void live_freed_in(uint64_t begin, uint64_t end, std::vector<ByteRange>* out) const;

private:
    IntervalSet fresh_;
    IntervalSet freed_live_;
};

}  // namespace orv
