// Speed and memory of the ordered index that holds the database's keys.
//
// For N = 10^4, 10^5 and 10^6 random string keys held by pointer it times:
// random inserts placed by lower_bound, finds, select (item at a position),
// rank (position of an item), a full cursor walk, random erases, and loading
// in order (push_back, bulk_load); it prints ns per operation, bytes per item
// and how the total time grew from the previous N (n log n growth from N to
// 10N is a factor of about 10 * log(10N) / log(N), i.e. 12-13). Two
// references run alongside: std::multiset (no positions) for insert, find
// and erase, and SortedPointerArray, the C interface on top of the index
// (its comparator is a host function called through call_host).
//
// Usage: ordered_index_bench [max_n]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvalo_platform.h"
#include "platform/ordered_index.h"

namespace {

using Key = const std::string*;
using Index = orv::plat::OrderedIndex<Key>;

class Timer {
public:
    Timer() : start_(std::chrono::steady_clock::now()) {}
    double ns() const {
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

std::vector<std::string> make_keys(size_t n, std::mt19937_64& rng) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> keys(n);
    for (auto& k : keys) {
        k.resize(16);
        for (char& c : k) c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    }
    return keys;
}

// The pointer itself: the walks measure the index, not the strings.
uint64_t address_of(Key k) { return reinterpret_cast<uintptr_t>(k); }

size_t lower_bound_of(const Index& index, const std::string& key) {
    return index.lower_bound([&](const Key& item) { return *item < key; });
}

int compare_strings(const void* a, const void* b) {
    return static_cast<const std::string*>(a)->compare(*static_cast<const std::string*>(b));
}

struct KeyLess {
    bool operator()(Key a, Key b) const { return *a < *b; }
};

// Counts the bytes a standard container asks for, to compare memory.
size_t g_allocated = 0;
template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t count) {
        g_allocated += count * sizeof(T);
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* p, size_t count) {
        g_allocated -= count * sizeof(T);
        std::allocator<T>().deallocate(p, count);
    }
    template <class U>
    bool operator==(const CountingAllocator<U>&) const {
        return true;
    }
};

// Results by operation name and N, for the growth column.
std::map<std::string, std::map<size_t, double>> g_total_ns;
uint64_t g_sink = 0;  // keeps the measured work from being optimised away

void report(const char* op, size_t n, size_t ops, double total_ns) {
    double growth = 0;
    auto& by_n = g_total_ns[op];
    if (auto prev = by_n.find(n / 10); prev != by_n.end() && prev->second > 0)
        growth = total_ns / prev->second;
    by_n[n] = total_ns;
    if (growth > 0)
        std::printf("  %-34s %10.1f ns/op   total x%.1f vs N/10\n", op, total_ns / ops, growth);
    else
        std::printf("  %-34s %10.1f ns/op\n", op, total_ns / ops);
}

void report_memory(const char* what, const Index& index) {
    std::printf("  %-34s %10.2f bytes/item (height %zu)\n", what,
                static_cast<double>(index.memory_bytes()) / static_cast<double>(index.size()),
                index.height());
}

void run(size_t n) {
    std::printf("N = %zu\n", n);
    std::mt19937_64 rng(n);
    const std::vector<std::string> keys = make_keys(n, rng);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);

    Index index;
    {
        Timer t;
        for (size_t i : order) index.insert_at(lower_bound_of(index, keys[i]), &keys[i]);
        report("insert (lower_bound + insert_at)", n, n, t.ns());
    }
    report_memory("memory after random inserts", index);

    std::shuffle(order.begin(), order.end(), rng);
    {
        Timer t;
        for (size_t i : order) {
            const size_t pos = lower_bound_of(index, keys[i]);
            g_sink += (pos < index.size() && *index.at(pos) == keys[i]) ? pos : 0;
        }
        report("find (lower_bound + at)", n, n, t.ns());
    }
    std::vector<size_t> positions(n);
    for (auto& p : positions) p = rng() % n;
    {
        Timer t;
        for (size_t p : positions) g_sink += address_of(index.at(p));
        report("select (at)", n, n, t.ns());
    }
    {
        Timer t;
        for (size_t i : order) g_sink += lower_bound_of(index, keys[i]);
        report("rank (lower_bound)", n, n, t.ns());
    }
    {
        Timer t;
        for (Key k : index) g_sink += address_of(k);
        report("cursor walk, per item", n, n, t.ns());
    }
    {
        // Short walks from random positions, as a prefix scan does.
        size_t calls = 0;
        Timer t;
        for (size_t p : positions) {
            if (++calls > n / 100) break;
            size_t walked = 0;
            index.for_each_from(p, [&](const Key& k) {
                g_sink += address_of(k);
                return ++walked < 100;
            });
        }
        report("for_each_from, 100 items per call", n, n / 100, t.ns());
    }
    std::shuffle(order.begin(), order.end(), rng);
    {
        Timer t;
        for (size_t j = 0; j < n / 2; ++j) index.erase_at(lower_bound_of(index, keys[order[j]]));
        report("erase half (lower_bound + erase_at)", n, n / 2, t.ns());
    }
    report_memory("memory after erasing half", index);

    std::vector<Key> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = &keys[i];
    std::sort(sorted.begin(), sorted.end(), KeyLess());
    {
        Index appended;
        Timer t;
        for (Key k : sorted) appended.push_back(k);
        report("push_back in order", n, n, t.ns());
        report_memory("memory after push_back", appended);
    }
    {
        Index loaded;
        Timer t;
        loaded.bulk_load(sorted);
        report("bulk_load, per item", n, n, t.ns());
        report_memory("memory after bulk_load", loaded);
    }

    // References.
    {
        std::multiset<Key, KeyLess, CountingAllocator<Key>> set;
        Timer t;
        for (size_t i : order) set.insert(&keys[i]);
        report("std::multiset insert", n, n, t.ns());
        std::printf("  %-34s %10.2f bytes/item (requested, before malloc overhead)\n",
                    "std::multiset memory", static_cast<double>(g_allocated) / n);
        Timer f;
        for (size_t i : order) g_sink += set.count(&keys[i]);
        report("std::multiset find", n, n, f.ns());
        Timer e;
        for (size_t j = 0; j < n / 2; ++j) set.erase(set.find(&keys[order[j]]));
        report("std::multiset erase half", n, n / 2, e.ns());
    }
    {
        SortedPointerArray* arr = SortedPointerArray_create(compare_strings, nullptr, nullptr);
        Timer t;
        for (size_t i : order) SortedPointerArray_insert(arr, const_cast<std::string*>(&keys[i]));
        report("SortedPointerArray_insert", n, n, t.ns());
        SortedPointerArray_destroy(&arr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t max_n = 1000000;
    if (argc > 1) max_n = std::strtoull(argv[1], nullptr, 10);
    for (size_t n = 10000; n <= max_n; n *= 10) run(n);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink));
    return 0;
}
