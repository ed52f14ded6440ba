// The simple containers of the interface: StringArray, PointerArray and
// SortedStringArray, plus the internal ULongArray.
//
// The records are plain wrappers over standard vectors so that library code
// can build and read them directly (arr->items) without going through the
// exported functions. Objects handed to the host are made with the new_*
// helpers below (or std::make_unique(...).release()) and released by the
// matching *_destroy, which deletes them.
//
// Arrays are indexed by uint32_t: a container never holds more than
// UINT32_MAX items (growing past that is a fatal error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo_platform.h"

// Owned narrow strings, indexed from 0. An item is never NULL.
struct StringArray {
    std::vector<std::string> items;
};

// Pointers owned as the caller decides; slots may be NULL.
struct PointerArray {
    std::vector<void*> items;
};

// Strings in unsigned byte order, without duplicates.
struct SortedStringArray {
    std::vector<std::string> items;
};

// u32 values, indexed from 0 (internal: not exported).
struct ULongArray {
    std::vector<uint32_t> items;
};

ULongArray* ULongArray_create(uint32_t count);  // count zero items
void ULongArray_destroy(ULongArray** arr);
uint32_t ULongArray_count(const ULongArray* arr);
uint32_t ULongArray_get(const ULongArray* arr, uint32_t index);
void ULongArray_set(ULongArray* arr, uint32_t index, uint32_t value);
void ULongArray_append(ULongArray* arr, uint32_t value);

namespace orv::plat {

// The count of a container as the interface's uint32_t; more is fatal.
uint32_t count_of(size_t size);
// Fatal unless one more item still leaves the count within uint32_t.
void check_room_for_one(size_t size);
// Fatal unless index < count (the report shows both).
void check_index(uint32_t index, size_t count);

StringArray* new_string_array(std::vector<std::string> items = {});
PointerArray* new_pointer_array(std::vector<void*> items = {});
// Sorts the strings by unsigned byte value and drops duplicates.
SortedStringArray* new_sorted_string_array(std::vector<std::string> items = {});

// Inserts s in order; false when it was already there. Inserting a string
// greater than every item appends it in amortised O(1), so building the
// array from strings that arrive in order is linear.
bool sorted_insert(SortedStringArray& arr, std::string_view s);
// Whether s is an item; pos receives its position, or the position where it
// would be inserted.
bool sorted_find(const SortedStringArray& arr, std::string_view s, uint32_t* pos_opt);

}  // namespace orv::plat
