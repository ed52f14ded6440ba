/*
 * Generates the data set and runs one workload as a timed step against a Store, checking the
 * answers it gets. Keys and values are computed from an index and a version, so expected contents
 * can be rebuilt at any time and need not be kept. Steps build on the database that earlier ones
 * left: load creates it, open_read, scan and prefix expect it as loaded, and the changing steps
 * each touch their own class of keys. A wrong answer throws StoreError and so yields no figures.
 * The final check recomputes what the loaded keys should hold after overwrite, delete and
 * small_commits.
 */
#include "work.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>

namespace cmp {
namespace {

using Clock = std::chrono::steady_clock;

// Advances the caller's state by a fixed odd step and returns a scrambled copy of it, so the same
// starting state gives the same sequence on each run.
uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A bijection of the 52-bit numbers: an odd multiplier and xor-shifts, both
// invertible modulo 2^52.
uint64_t mix52(uint64_t x) {
    // The mask after each multiplication is the reduction modulo 2^52. Distinct inputs below 2^52
    // therefore stay distinct, which the uniqueness of the keys depends on, and 52 bits fill
    // exactly 13 hex digits.
    constexpr uint64_t mask = (uint64_t(1) << 52) - 1;
    x = (x * 0x9E3779B97F4A7ull) & mask;
    x ^= x >> 23;
    x = (x * 0x5851F42D4C957ull) & mask;
    x ^= x >> 29;
    return x;
}

// The 10% classes of keys by i mod 10: which step changes them.
constexpr size_t kSameLength = 1;   // first overwrite (version 1)
constexpr size_t kOtherLength = 2;  // second overwrite (version 2)
constexpr size_t kDeleted = 3;      // delete

// The keys small_commits rewrites: 0, 10, 20 and so on, one for each commit. They lie in class 0,
// away from the classes that are overwritten or deleted.
bool is_small_commit_key(size_t i) { return i % 10 == 0 && i / 10 < kSmallCommits; }

// One commit of small_commits or small_inserts, timed on its own.
template <class Commit>
void time_commit(StepResult& r, Commit commit) {
    // Only the work inside commit is timed, so callers prepare keys and values beforehand. The sum
    // and the maximum together let the report separate the slowest commit from the rest.
    const auto t0 = Clock::now();
    commit();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.commit_seconds += seconds;
    r.commit_max_seconds = std::max(r.commit_max_seconds, seconds);
}

void fail(const std::string& what, std::string_view key) {
    throw StoreError(what + " (key " + std::string(key) + ")");
}

}  // namespace

// All keys lie in one buffer, in slots of equal size that each end in a zero byte, so key i is
// found by its offset without a separate allocation.
Keys::Keys(size_t n) : n_(n), buf_(n * (kKeyBytes + 1)) {
    for (size_t i = 0; i < n; ++i) {
        // "%03zu%013llx", written by hand: snprintf would dominate profiles.
        char* k = &buf_[i * (kKeyBytes + 1)];
        // Neighbouring indices go to different prefixes. Two keys that share a prefix differ in i
        // / kPrefixes, and mix52() keeps that difference, so no key occurs twice.
        const size_t p = i % kPrefixes;
        k[0] = char('0' + p / 100);
        k[1] = char('0' + p / 10 % 10);
        k[2] = char('0' + p % 10);
        uint64_t x = mix52(i / kPrefixes);
        // Fills positions 15 down to 3 from the lowest four bits up: 13 digits, with leading zeros
        // kept.
        for (int d = 15; d >= 3; --d, x >>= 4) k[d] = "0123456789abcdef"[x & 15];
        k[kKeyBytes] = 0;
    }
}

std::string Keys::prefix(size_t p) {
    char b[8];
    std::snprintf(b, sizeof b, "%03zu", p);
    return b;
}

size_t value_length(unsigned version) { return version == 2 ? kOtherValueBytes : kValueBytes; }

// The result is a view of out, so it lasts only until out is next changed; one buffer serves one
// value at a time.
std::string_view value_of(size_t i, unsigned version, std::string& out) {
    out.resize(value_length(version));
    // Versions run from 0 to 4, below the factor 8, so no two pairs of index and version start
    // from the same state.
    uint64_t s = i * 8 + version;
    for (size_t at = 0; at < out.size(); at += 8) {
        const uint64_t r = splitmix(s);
        // Each draw gives 8 bytes, lowest first by shifting, so the content does not depend on the
        // machine's byte order. The last draw is cut to fit: a length of 100 takes 13 draws and
        // uses 4 bytes of the last.
        for (size_t b = 0; b < 8 && at + b < out.size(); ++b) out[at + b] = char(r >> (8 * b));
    }
    return out;
}

bool present_at_end(size_t i) { return i % 10 != kDeleted; }

// nobackup_round must be true once the nobackup variant of small_commits has run, because it
// rewrites the same keys with version 4 over version 3.
unsigned version_at_end(size_t i, bool nobackup_round) {
    if (is_small_commit_key(i)) return nobackup_round ? 4 : 3;
    if (i % 10 == kSameLength) return 1;
    if (i % 10 == kOtherLength) return 2;
    return 0;
}

std::string inserted_key(size_t c, bool nobackup_round) {
    char b[24];
    // Loaded keys start with a digit, so these sort after them and cannot collide; the third
    // letter keeps the two rounds apart. The zero-padded hex number makes key order follow c.
    std::snprintf(b, sizeof b, "%s%013zx", nobackup_round ? "zzy" : "zzz", c);
    return b;
}

// A fixed seed repeats the same order for each store. Indices are 32 bits wide, which bounds n.
std::vector<uint32_t> shuffled(size_t n, uint64_t seed) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(seed));
    return v;
}

// Gives each parent ten different children: n = 1000 makes 100 parents and 1000 pairs. A group of
// ten keys offers six candidates, so finding ten takes n of at least 20; below 10 there are no
// parents and the list is empty.
std::vector<Pair> relation_pairs(size_t n) {
    const size_t parents = std::min<size_t>(10000, n / 10);
    const size_t groups = n / 10;
    std::vector<Pair> pairs;
    pairs.reserve(parents * 10);
    uint64_t s = 77;
    for (size_t j = 0; j < parents; ++j) {
        const uint32_t parent = uint32_t(j * 10);
        size_t first = pairs.size();
        while (pairs.size() - first < 10) {
            // Children come from the classes 4..9: never deleted, never a
            // parent, never changed by another step.
            const uint32_t child = uint32_t((splitmix(s) % groups) * 10 + 4 + splitmix(s) % 6);
            if (child >= n) continue;
            // The search covers this parent's children only, since a child may have several
            // parents.
            bool seen = false;
            for (size_t k = first; k < pairs.size(); ++k) seen = seen || pairs[k].child == child;
            if (!seen) pairs.push_back({parent, child});
        }
    }
    return pairs;
}

StepResult run_step(Store& store, const std::string& workload, const Keys& keys,
                    const std::string& variant) {
    const size_t n = keys.size();
    std::string value;
    StepResult r;
    // Orders and pair lists are made before the clock starts.
    std::vector<uint32_t> order;
    std::vector<Pair> pairs;
    // load and open_read use different seeds, so reading does not simply repeat the order of
    // insertion.
    if (workload == "load") order = shuffled(n, 1);
    if (workload == "open_read") order = shuffled(n, 2);
    if (workload == "overwrite" || workload == "delete") order = shuffled(n, 3);
    if (workload == "relations") pairs = relation_pairs(n);
    std::vector<std::string> listed;
    // Reserved before the clock starts, so that growing the list is not charged to the store.
    listed.reserve(n / kPrefixes + 16);

    const auto t0 = Clock::now();
    if (workload == "load") {
        store.create();
        // value is overwritten for the next key, so put() must be done with the bytes when it
        // returns.
        for (uint32_t i : order) store.put(keys.key(i), value_of(i, 0, value));
        store.commit();
        r.ops = n;
    } else if (workload == "open_read") {
        store.open(false);
        for (uint32_t i : order)
            if (!store.check(keys.key(i), value_of(i, 0, value)))
                fail("open_read: value differs", keys.key(i));
        r.ops = n;
    } else if (workload == "scan") {
        store.open(false);
        std::string prev;
        uint64_t seen = 0;
        const bool ordered = store.ordered();
        store.scan([&](std::string_view k, std::string_view v) {
            if (v.size() != kValueBytes) fail("scan: value of a wrong length", k);
            // The strict comparison catches a repeated key as well as a wrong order. prev is a
            // copy because the view may not outlive the callback, and its being empty marks the
            // first key.
            if (ordered && !prev.empty() && !(prev < k)) fail("scan: out of key order", k);
            if (ordered) prev.assign(k);
            ++seen;
        });
        if (seen != n) throw StoreError("scan: visited " + std::to_string(seen) + " keys");
        r.ops = n;
    } else if (workload == "prefix") {
        store.open(false);
        for (size_t p = 0; p < kPrefixes; ++p) {
            const std::string pre = Keys::prefix(p);
            listed.clear();
            const size_t count = store.prefix(pre, listed);
            // Indices are dealt out in turn, so the first n % kPrefixes prefixes hold one key
            // more. With n = 2500 and 1000 prefixes, prefixes 0 to 499 hold 3 keys and the others
            // 2.
            const size_t expect = n / kPrefixes + (p < n % kPrefixes ? 1 : 0);
            if (count != expect || listed.size() != expect)
                throw StoreError("prefix " + pre + ": " + std::to_string(count) + " keys");
        }
        r.ops = kPrefixes;
    } else if (workload == "overwrite") {
        store.open(true);
        for (uint32_t i : order)
            if (i % 10 == kSameLength) store.put(keys.key(i), value_of(i, 1, value));
        store.commit();
        for (uint32_t i : order)
            if (i % 10 == kOtherLength) store.put(keys.key(i), value_of(i, 2, value));
        store.commit();
        // Counts the indices below n in classes 1 and 2. For n = 12 that is 2 (keys 1 and 11) plus
        // 1 (key 2).
        r.ops = (n + 8) / 10 + (n + 7) / 10;
    } else if (workload == "delete") {
        store.open(true);
        for (uint32_t i : order)
            if (i % 10 == kDeleted) store.del(keys.key(i));
        store.commit();
        // The same count for class 3: n = 14 gives 2, for keys 3 and 13.
        r.ops = (n + 6) / 10;
    } else if (workload == "small_commits") {
        const bool nobackup = variant == "nobackup";
        store.open(true);
        if (nobackup) store.set_backups(false);
        for (size_t c = 0; c < kSmallCommits; ++c) {
            // Filled outside the timed part. The key index c * 10 has to stay below n, so n must
            // exceed (kSmallCommits - 1) * 10.
            value_of(c * 10, nobackup ? 4 : 3, value);
            time_commit(r, [&] {
                store.put(keys.key(c * 10), value);
                store.commit();
            });
        }
        r.ops = kSmallCommits;
    } else if (workload == "small_inserts") {
        const bool nobackup = variant == "nobackup";
        store.open(true);
        if (nobackup) store.set_backups(false);
        for (size_t c = 0; c < kSmallCommits; ++c) {
            const std::string key = inserted_key(c, nobackup);
            // Indices from n upward belong to no loaded key, so the inserted values repeat none of
            // the loaded ones.
            value_of(n + c, 0, value);
            time_commit(r, [&] {
                store.put(key, value);
                store.commit();
            });
        }
        // Reads the inserts back after the last commit. This adds to the step's seconds but not to
        // commit_seconds.
        for (size_t c = 0; c < kSmallCommits; ++c)
            if (!store.check(inserted_key(c, nobackup), value_of(n + c, 0, value)))
                fail("small_inserts: value differs", inserted_key(c, nobackup));
        r.ops = kSmallCommits;
    } else if (workload == "reader_reload") {
        reader_reload(store, keys, r);
    } else if (workload == "relations") {
        store.open(true);
        for (const Pair& p : pairs) store.relate(keys.key(p.parent), keys.key(p.child));
        store.commit();
        uint64_t kids = 0, pars = 0;
        for (size_t i = 0; i < n; ++i) {
            // Pairs use classes 0 and 4 to 9 only, so leaving out the deleted class loses none of
            // them.
            if (!present_at_end(i)) continue;
            kids += store.children(keys.key(i));
            pars += store.parents(keys.key(i));
            r.ops += 2;
        }
        // Each pair is met once from its parent and once from its child, so both sums must equal
        // the number of pairs.
        if (kids != pairs.size() || pars != pairs.size())
            throw StoreError("relations: " + std::to_string(kids) + " children and " +
                             std::to_string(pars) + " parents for " + std::to_string(pairs.size()) +
                             " pairs");
        r.ops += pairs.size();
    } else {
        throw StoreError("unknown workload " + workload);
    }
    // Closed before the clock is read, so work that a store puts off until close still counts.
    store.close();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

// Expects overwrite, delete and small_commits to have run. It walks the loaded keys only, so what
// small_inserts added is not looked at.
void verify(Store& store, const Keys& keys, bool nobackup_round) {
    std::string value;
    store.open(false);
    for (size_t i = 0; i < keys.size(); ++i) {
        const bool present = store.contains(keys.key(i));
        if (present != present_at_end(i)) fail("verify: presence differs", keys.key(i));
        // Deleted keys have no value to compare, and check() is meant for keys known to be
        // present.
        if (present &&
            !store.check(keys.key(i), value_of(i, version_at_end(i, nobackup_round), value)))
            fail("verify: value differs", keys.key(i));
    }
    store.close();
}

}  // namespace cmp
