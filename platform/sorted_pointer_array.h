// The record behind SortedPointerArray (orvalo_platform.h): the host's
// comparator, duplicator and destructor, and the items in an OrderedIndex, so
// that library code can reach the tree directly.
#pragma once

#include "orvalo_platform.h"
#include "platform/ordered_index.h"

struct SortedPointerArray {
    orvalo_item_comparator cmp = nullptr;
    orvalo_item_duplicator dup = nullptr;      // kept for copies; may be NULL
    orvalo_item_destructor destroy = nullptr;  // NULL: the array does not own its items
    orv::plat::OrderedIndex<void*> items;
};

namespace orv::plat {

// The position an item takes when inserted: after every item that does not
// order after it, so equal items keep their insertion order.
size_t sorted_insertion_position(const SortedPointerArray& arr, const void* item);

// The first position whose item does not order before key under key_cmp.
size_t sorted_lower_bound(const SortedPointerArray& arr, const void* key,
                          orvalo_key_comparator key_cmp);

// Destroys every item with the array's destructor and empties the array. When
// a destructor ends in a fatal error, the items not yet destroyed stay in the
// array, in order, and the error goes on.
void sorted_destroy_items(SortedPointerArray& arr);

}  // namespace orv::plat
