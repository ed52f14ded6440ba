// The work every store does: the keys, their values at each step, and the
// steps themselves. Everything derives from N and fixed seeds, so each child
// process rebuilds the same keys and orders without being told them.
#ifndef ORVALO_COMPARE_WORK_H
#define ORVALO_COMPARE_WORK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace cmp {

inline constexpr size_t kKeyBytes = 16;
inline constexpr size_t kValueBytes = 100;
// The length of the values the second overwrite writes.
inline constexpr size_t kOtherValueBytes = 120;
inline constexpr size_t kPrefixes = 1000;
inline constexpr size_t kSmallCommits = 100;
// The smallest N: small_commits changes the keys 0, 10, ..., 990.
inline constexpr size_t kMinN = 1000;

// The workloads, in the order they run (each works on what the last left).
inline const std::vector<std::string>& workload_names() {
    static const std::vector<std::string> names{
        "load",   "open_read",     "scan",          "prefix",        "overwrite",
        "delete", "small_commits", "small_inserts", "reader_reload", "relations"};
    return names;
}

// N keys of 16 bytes: "ddd" (key i's prefix, i mod 1000, so that each of the
// 1000 prefixes holds N/1000 keys) and 13 hex digits of a bijective mix of
// i / 1000 (distinct within a prefix, in no order related to i). Held in one
// buffer, each key followed by a NUL for the stores that want C strings.
class Keys {
public:
    explicit Keys(size_t n);
    size_t size() const { return n_; }
    std::string_view key(size_t i) const { return {&buf_[i * (kKeyBytes + 1)], kKeyBytes}; }
    static std::string prefix(size_t p);  // "000" .. "999"

private:
    size_t n_;
    std::vector<char> buf_;
};

// The value key i holds after being written at a version: pseudo-random bytes
// of the version's length (version 2, the second overwrite, is longer).
std::string_view value_of(size_t i, unsigned version, std::string& out);
size_t value_length(unsigned version);

// What key i holds once every step has run: its last version, or absent.
// nobackup_round tells whether small_commits ran a second time (orvalo's
// round without backups writes version 4 over version 3).
bool present_at_end(size_t i);
unsigned version_at_end(size_t i, bool nobackup_round);

// 0..n-1 in a random order fixed by seed.
std::vector<uint32_t> shuffled(size_t n, uint64_t seed);

// The relations workload's pairs: min(10^4, N/10) parents (keys 0, 10, 20,
// ...), ten distinct children each among the keys never deleted nor parents.
struct Pair {
    uint32_t parent, child;
};
std::vector<Pair> relation_pairs(size_t n);

struct StepResult {
    double seconds = 0;
    uint64_t ops = 0;
    // The commits of small_commits and small_inserts alone, without the
    // open and close around them: what one durable commit costs.
    double commit_seconds = 0;
    // The slowest of those commits: the first after the open pays for what
    // the open left behind (freed memory, say), which the others do not.
    double commit_max_seconds = 0;
    // reader_reload: the reader's part alone (from the writer's commit
    // returned to the changed value read), and what it read through read
    // calls (pages of memory-mapped files are not counted).
    double reload_seconds = 0;
    uint64_t reload_read_bytes = 0;
};

// The keys small_inserts adds: outside the N keys and their prefixes ("zzz"
// or, in orvalo's round without backups, "zzy"), so that every other step
// and the final check see the database they expect.
std::string inserted_key(size_t c, bool nobackup_round);

// Runs one workload on a store whose database the earlier steps left. The
// time covers the whole step, from opening (or creating) to closing, so each
// store's commit and shutdown work is inside it. A value that reads back
// wrong throws StoreError. variant: "nobackup" runs small_commits with
// orvalo's backups off (version 4 instead of 3), and small_inserts with
// them off on keys of their own.
StepResult run_step(Store& store, const std::string& workload, const Keys& keys,
                    const std::string& variant);
// reader_reload, a branch of run_step: a reader opens the store and keeps it
// open; kSmallCommits times, a writer in another process (a fork of this
// one, its own handle) commits one changed key, then the reader is timed to
// see it: begin_read(), the key read and checked, end_read(). The keys are
// its own (outside the N keys and their prefixes, made by one commit first),
// so that no other step sees them. Leaves the store open as the reader.
void reader_reload(Store& store, const Keys& keys, StepResult& r);

// Checks every key's final state (untimed); throws StoreError on a mismatch.
void verify(Store& store, const Keys& keys, bool nobackup_round);

}  // namespace cmp

#endif
