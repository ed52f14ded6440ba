// What changed in a handle's key index since its index file was last read or
// written: the entries set (new, or with other places, sizes or checksums)
// and the keys removed. A save of an index file of version 5 appends exactly
// these as one record instead of rewriting the file.
//
// Tracking is on only while an append is possible (the file on disk is of
// version 5 and the handle follows it); it stops, and the next save rewrites
// the whole file, when the changes grow past what a record is worth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "src/index/entry.h"

namespace orv {

class IndexChanges {
public:
    // After a load or a write of a version 5 file: nothing changed since.
    void start();
    // The next save rewrites the whole file: nothing is tracked until then.
    void stop();
    bool tracking() const { return tracking_; }

    // An entry that was set: made, or given other blocks.
    void changed(const blqocup& e) {
        if (tracking_) note(e);
    }
    // An entry about to be removed from the index.
    void erased(const blqocup& e);

    template <class F>
    void for_each_changed(F&& f) const {
        for (const blqocup* e : changed_) f(*e);
    }
    // The keys removed and not made again since.
    template <class F>
    void for_each_removed(F&& f) const {
        for (const std::string& k : removed_) f(k);
    }
    size_t changed_count() const { return changed_.size(); }
    size_t removed_count() const { return removed_.size(); }
    // The bytes the changes take in a record, as they stand.
    uint64_t record_bytes() const { return bytes_; }

private:
    void note(const blqocup& e);

    bool tracking_ = false;
    std::unordered_set<const blqocup*> changed_;
    std::unordered_set<std::string> removed_;
    uint64_t bytes_ = 0;
};

}  // namespace orv
