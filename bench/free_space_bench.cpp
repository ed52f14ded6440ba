// Free-space management under the loads that mass deletes leave behind: a
// data file with 10^5 or 10^6 free ranges, and the release of 10% of 10^6
// blocks. Prints the cost of each operation in nanoseconds.
//
//   free_space_bench [scale]   (scale 1 runs both sizes; 0.1 a tenth of them)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "src/core/handle.h"
#include "src/storage/free_space.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_op(Clock::time_point start, size_t ops) {
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ops ? ns / static_cast<double>(ops) : 0.0;
}

uint32_t block_size(std::mt19937_64& rng) { return 16 + static_cast<uint32_t>(rng() % 496); }

// A handle whose data file holds `blocks` blocks back to back.
std::vector<orv::Place> fill(orvalo_s& h, size_t blocks, std::mt19937_64& rng) {
    std::vector<orv::Place> used;
    used.reserve(blocks);
    for (size_t i = 0; i < blocks; ++i) used.push_back(orv::allocate(h, block_size(rng)));
    return used;
}

void release_place(orvalo_s& h, orv::Place p) { orv::release(h, &p.offset, &p.size); }

// Frees every other block: `free_ranges` free ranges, none touching another.
std::vector<orv::Place> fragment(orvalo_s& h, size_t free_ranges, std::mt19937_64& rng) {
    std::vector<orv::Place> all = fill(h, 2 * free_ranges + 1, rng);
    std::vector<orv::Place> kept;
    kept.reserve(free_ranges + 1);
    for (size_t i = 0; i < all.size(); ++i) {
        if (i % 2 == 0 && i + 1 < all.size())
            release_place(h, all[i]);
        else
            kept.push_back(all[i]);
    }
    return kept;
}

void shuffle_prefix(std::vector<orv::Place>& v, size_t n, std::mt19937_64& rng) {
    for (size_t i = 0; i < n && i + 1 < v.size(); ++i)
        std::swap(v[i], v[i + rng() % (v.size() - i)]);
}

void run_fragmented(size_t free_ranges) {
    std::mt19937_64 rng(42);
    orvalo_s h(orv::kNoCopy);
    std::vector<orv::Place> used = fragment(h, free_ranges, rng);
    std::printf("free ranges %zu (tam_fdatos %llu)\n", static_cast<size_t>(h.libres->count()),
                static_cast<unsigned long long>(h.tam_fdatos));

    // First fit for requests that mostly fit nowhere near the start.
    const size_t allocs = free_ranges / 10;
    auto t = Clock::now();
    for (size_t i = 0; i < allocs; ++i) used.push_back(orv::allocate(h, block_size(rng)));
    std::printf("  allocate (first fit)          %8.1f ns/op\n", ns_per_op(t, allocs));

    // Releases between free ranges: each merges with both neighbours.
    shuffle_prefix(used, allocs, rng);
    t = Clock::now();
    for (size_t i = 0; i < allocs; ++i) release_place(h, used[i]);
    std::printf("  release (merging neighbours)  %8.1f ns/op\n", ns_per_op(t, allocs));
    used.erase(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(allocs));

    // A steady mix, as a database rewriting its keys with new lengths does.
    const size_t mix = free_ranges / 5;
    t = Clock::now();
    for (size_t i = 0; i < mix; ++i) {
        const size_t k = rng() % used.size();
        release_place(h, used[k]);
        used[k] = orv::allocate(h, block_size(rng));
    }
    std::printf("  release + allocate mix        %8.1f ns/op\n", ns_per_op(t, 2 * mix));
    std::printf("  free ranges now %u\n", h.libres->count());
}

void run_mass_delete(size_t blocks) {
    std::mt19937_64 rng(7);
    orvalo_s h(orv::kNoCopy);
    std::vector<orv::Place> used = fill(h, blocks, rng);
    const size_t deletes = blocks / 10;
    shuffle_prefix(used, deletes, rng);
    const auto t = Clock::now();
    for (size_t i = 0; i < deletes; ++i) release_place(h, used[i]);
    std::printf("deleting 10%% of %zu blocks      %8.1f ns/op (%u free ranges)\n", blocks,
                ns_per_op(t, deletes), h.libres->count());
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    for (size_t n : {size_t{100000}, size_t{1000000}}) {
        const size_t scaled = static_cast<size_t>(static_cast<double>(n) * scale);
        if (scaled < 10) continue;
        run_fragmented(scaled);
        run_mass_delete(scaled);
    }
    return 0;
}
