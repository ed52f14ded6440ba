/*
 * Two sets of byte runs follow the space taken and released since the last reset, and queries on
 * them yield the ranges to back up. Runs stay disjoint with gaps between them, so only the run
 * before the upper bound can reach into a queried range from the left. Taking space consults the
 * freed set to extend the fresh one and releasing does the reverse, so calls must come in the
 * order the changes happen.
 */
#include "src/storage/saved_ranges.h"

#include <algorithm>
#include <iterator>

namespace orv {

void IntervalSet::add(uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    // Runs that touch or overlap [begin, end) merge with it.
    auto it = runs_.upper_bound(begin);
    if (it != runs_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= begin) it = prev;
    }
    // Adding [10, 20) to [0, 10) and [20, 30) absorbs both and leaves the single run [0, 30).
    while (it != runs_.end() && it->first <= end) {
        begin = std::min(begin, it->first);
        end = std::max(end, it->second);
        it = runs_.erase(it);
    }
    runs_.emplace(begin, end);
}

void IntervalSet::subtract(uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    auto it = runs_.upper_bound(begin);
    if (it != runs_.begin() && std::prev(it)->second > begin) it = std::prev(it);
    while (it != runs_.end() && it->first < end) {
        // The bounds are copied because the erase destroys the run. Subtracting [10, 20) from [0,
        // 30) puts back [0, 10) and [20, 30).
        const uint64_t b = it->first, e = it->second;
        it = runs_.erase(it);
        if (b < begin) runs_.emplace(b, begin);
        if (e > end) {
            runs_.emplace(end, e);
            break;
        }
    }
}

void IntervalSet::intersect(uint64_t begin, uint64_t end, std::vector<ByteRange>* out) const {
    if (begin >= end) return;
    auto it = runs_.upper_bound(begin);
    if (it != runs_.begin() && std::prev(it)->second > begin) it = std::prev(it);
    for (; it != runs_.end() && it->first < end; ++it) {
        const uint64_t b = std::max(begin, it->first), e = std::min(end, it->second);
        if (b < e) out->push_back({b, e - b});
    }
}

void IntervalSet::complement(uint64_t begin, uint64_t end, std::vector<ByteRange>* out) const {
    if (begin >= end) return;
    uint64_t at = begin;
    auto it = runs_.upper_bound(begin);
    if (it != runs_.begin() && std::prev(it)->second > begin) it = std::prev(it);
    for (; it != runs_.end() && it->first < end; ++it) {
        if (it->first > at) out->push_back({at, it->first - at});
        at = std::max(at, it->second);
    }
    if (at < end) out->push_back({at, end - at});
}

void SavedRanges::allocated(uint64_t offset, uint64_t length) {
    // What is not live-and-freed was free at the last save (or lies past the
    // file's end): writing there overwrites nothing the saved index names.
    std::vector<ByteRange> was_free;
    // Bytes found in freed_live_ stay there and do not become fresh, so writing over them still
    // requires a backup.
    freed_live_.complement(offset, offset + length, &was_free);
    for (const ByteRange& r : was_free) fresh_.add(r.offset, r.offset + r.length);
}

void SavedRanges::released(uint64_t offset, uint64_t length) {
    // What was not fresh was live at the last save.
    std::vector<ByteRange> was_live;
    // This must precede the subtract below, or fresh bytes would count as live. With [100, 150)
    // fresh, releasing 80 bytes at 100 adds only [150, 180) to freed_live_.
    fresh_.complement(offset, offset + length, &was_live);
    for (const ByteRange& r : was_live) freed_live_.add(r.offset, r.offset + r.length);
    fresh_.subtract(offset, offset + length);
}

void SavedRanges::reset() {
    fresh_.clear();
    freed_live_.clear();
}

void SavedRanges::to_back_up(uint64_t offset, uint64_t length, uint64_t saved_length,
                             std::vector<ByteRange>* out) const {
    // A write starting at or past saved_length gives an empty range, and complement then appends
    // nothing.
    const uint64_t end = std::min(offset + length, saved_length);
    fresh_.complement(offset, end, out);
}

void SavedRanges::live_freed_in(uint64_t begin, uint64_t end, std::vector<ByteRange>* out) const {
    freed_live_.intersect(begin, end, out);
}

}  // namespace orv
