// SortedPointerArray: host items kept in the order of the host's comparator,
// on an OrderedIndex so that insert, delete, search and access by position
// are all O(log n). The comparators and the destructor are host functions and
// are always called through call_host.
#include "platform/sorted_pointer_array.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/diagnostics.h"

namespace orv::plat {

size_t sorted_insertion_position(const SortedPointerArray& arr, const void* item) {
    const orvalo_item_comparator cmp = arr.cmp;
    return arr.items.lower_bound([&](void* const& existing) {
        return diag::call_host(cmp, static_cast<const void*>(existing), item) <= 0;
    });
}

size_t sorted_lower_bound(const SortedPointerArray& arr, const void* key,
                          orvalo_key_comparator key_cmp) {
    return arr.items.lower_bound([&](void* const& existing) {
        return diag::call_host(key_cmp, key, static_cast<const void*>(existing)) > 0;
    });
}

void sorted_destroy_items(SortedPointerArray& arr) {
    if (arr.destroy == nullptr) {
        arr.items.clear();
        return;
    }
    // Take the items out first: a destructor may call back into the library
    // and must find a consistent array.
    std::vector<void*> owned(arr.items.begin(), arr.items.end());
    arr.items.clear();
    size_t done = 0;
    try {
        for (; done < owned.size(); ++done) diag::call_host(arr.destroy, owned[done]);
    } catch (...) {
        // The item whose destructor failed is gone; the others stay owned.
        arr.items.bulk_load(std::span<void* const>(owned).subspan(done + 1));
        throw;
    }
}

}  // namespace orv::plat

namespace {

using orv::diag::api_boundary;

// Positions cross the interface as uint32_t.
constexpr size_t kMaxItems = UINT32_MAX;

uint32_t to_position(size_t pos) { return static_cast<uint32_t>(pos); }

}  // namespace

extern "C" {

ORVALO_API SortedPointerArray* SortedPointerArray_create(orvalo_item_comparator cmp,
                                                         orvalo_item_duplicator dup_opt,
                                                         orvalo_item_destructor destroy_opt) {
    return api_boundary([&]() -> SortedPointerArray* {
        ORV_CHECK_NN(cmp);
        auto arr = std::make_unique<SortedPointerArray>();
        arr->cmp = cmp;
        arr->dup = dup_opt;
        arr->destroy = destroy_opt;
        return arr.release();
    });
}

ORVALO_API void SortedPointerArray_destroy(SortedPointerArray** arr) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        if (*arr == nullptr) return;
        // On a failed destructor the array survives with the items left, so
        // it can still be destroyed.
        orv::plat::sorted_destroy_items(**arr);
        std::unique_ptr<SortedPointerArray> owned(*arr);
        *arr = nullptr;
    });
}

ORVALO_API void SortedPointerArray_empty(SortedPointerArray* arr) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        orv::plat::sorted_destroy_items(*arr);
    });
}

ORVALO_API uint32_t SortedPointerArray_count(const SortedPointerArray* arr) {
    return api_boundary([&]() -> uint32_t {
        ORV_CHECK_NN(arr);
        return to_position(arr->items.size());
    });
}

ORVALO_API void* SortedPointerArray_get(const SortedPointerArray* arr, uint32_t pos) {
    return api_boundary([&]() -> void* {
        ORV_CHECK_NN(arr);
        ORV_CHECK_MSG(pos < arr->items.size(), std::to_string(pos));
        return arr->items.at(pos);
    });
}

ORVALO_API uint32_t SortedPointerArray_insert(SortedPointerArray* arr, void* item) {
    return api_boundary([&]() -> uint32_t {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(item);
        ORV_CHECK(arr->items.size() < kMaxItems);
        // All comparisons happen before the array changes: a comparator that
        // fails leaves the array as it was and the item with the caller.
        const size_t pos = orv::plat::sorted_insertion_position(*arr, item);
        arr->items.insert_at(pos, item);
        return to_position(pos);
    });
}

ORVALO_API void SortedPointerArray_delete(SortedPointerArray* arr, uint32_t pos) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        ORV_CHECK_MSG(pos < arr->items.size(), std::to_string(pos));
        // Out of the array before the destructor runs, so a destructor that
        // fails cannot leave a destroyed item behind.
        void* item = arr->items.erase_at(pos);
        if (arr->destroy != nullptr) orv::diag::call_host(arr->destroy, item);
    });
}

ORVALO_API orvalo_bool SortedPointerArray_exists(const SortedPointerArray* arr, const void* key,
                                                 orvalo_key_comparator key_cmp, uint32_t* pos) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(key_cmp);
        ORV_CHECK_NN(pos);
        const size_t found = orv::plat::sorted_lower_bound(*arr, key, key_cmp);
        const bool equal =
            found < arr->items.size() &&
            orv::diag::call_host(key_cmp, key, static_cast<const void*>(arr->items.at(found))) == 0;
        *pos = to_position(found);
        return equal ? CIERTO : FALSO;
    });
}

ORVALO_API uint32_t SortedPointerArray_insertion_position(const SortedPointerArray* arr,
                                                          const void* item) {
    return api_boundary([&]() -> uint32_t {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(item);
        return to_position(orv::plat::sorted_insertion_position(*arr, item));
    });
}

}  // extern "C"
