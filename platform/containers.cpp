// StringArray, PointerArray, SortedStringArray and ULongArray.
#include "platform/containers.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/strings.h"

namespace orv::plat {

// Keeps each container as a struct around one vector called items, with functions over it that
// check their arguments before touching it. Counts and indexes are 32-bit, so growth stops at
// UINT32_MAX items and sizes are narrowed only after a check. The sorted string array depends on
// items staying ordered and free of duplicates: its constructor establishes that, sorted_insert
// preserves it and sorted_find needs it for its binary search. The exported functions run inside
// api_boundary, the ULongArray ones do not, and comparators and destructors supplied by the caller
// go through call_host.
uint32_t count_of(size_t size) {
    ORV_CHECK_MSG(size <= UINT32_MAX, std::to_string(size) + " items");
    return static_cast<uint32_t>(size);
}

// Must run before the insertion, so that a full array stays unchanged. A size of 4294967294 passes
// and grows to 4294967295, the largest count a uint32_t can report; at that size the strict
// comparison fails.
void check_room_for_one(size_t size) {
    ORV_CHECK_MSG(size < UINT32_MAX, std::to_string(size) + " items");
}

// An empty array rejects every index, 0 included. A caller's -1 arrives as 4294967295 and fails as
// well, since no array holds more items than that.
void check_index(uint32_t index, size_t count) {
    ORV_CHECK_MSG(index < count,
                  "index " + std::to_string(index) + ", count " + std::to_string(count));
}

// Takes the vector by value: a temporary is moved in, while passing another array's items makes a
// deep copy, which is what StringArray_copy relies on.
StringArray* new_string_array(std::vector<std::string> items) {
    count_of(items.size());
    return std::make_unique<StringArray>(StringArray{std::move(items)}).release();
}

PointerArray* new_pointer_array(std::vector<void*> items) {
    count_of(items.size());
    return std::make_unique<PointerArray>(PointerArray{std::move(items)}).release();
}

SortedStringArray* new_sorted_string_array(std::vector<std::string> items) {
    // std::string orders by char_traits<char>, which compares bytes as
    // unsigned char: the order of keys.
    std::sort(items.begin(), items.end());
    // std::unique drops only adjacent repeats, so the sort has to come first: b, a, b becomes a,
    // b, b and then a, b.
    items.erase(std::unique(items.begin(), items.end()), items.end());
    count_of(items.size());
    return std::make_unique<SortedStringArray>(SortedStringArray{std::move(items)}).release();
}

bool sorted_insert(SortedStringArray& arr, std::string_view s) {
    auto& items = arr.items;
    // Input that arrives in ascending order is appended here without a search or a shift. The
    // empty test guards back(), and a string equal to the last item fails the strict comparison
    // and is recognised as a duplicate below.
    if (items.empty() || std::string_view(items.back()) < s) {
        check_room_for_one(items.size());
        items.emplace_back(s);
        return true;
    }
    // Finds the first item not less than s. With a, c, e, the string c lands on position 1 and is
    // refused as equal, while d lands on position 2 and goes in before e.
    const auto it =
        std::lower_bound(items.begin(), items.end(), s,
                         [](const std::string& a, std::string_view b) { return a < b; });
    if (it != items.end() && *it == s) return false;
    // Room is checked only once the string is known to be new, so a duplicate offered to a full
    // array still returns false instead of failing.
    check_room_for_one(items.size());
    items.emplace(it, s);
    return true;
}

// The position is written whether or not the string is found. With a, c, looking for b gives 1 and
// looking for z gives 2, which equals the count and is therefore no valid index.
bool sorted_find(const SortedStringArray& arr, std::string_view s, uint32_t* pos_opt) {
    const auto& items = arr.items;
    const auto it =
        std::lower_bound(items.begin(), items.end(), s,
                         [](const std::string& a, std::string_view b) { return a < b; });
    if (pos_opt != nullptr) *pos_opt = static_cast<uint32_t>(it - items.begin());
    return it != items.end() && *it == s;
}

}  // namespace orv::plat

using orv::diag::api_boundary;
using orv::diag::call_host;
namespace plat = orv::plat;

// ---- ULongArray (internal) ------------------------------------------------

ULongArray* ULongArray_create(uint32_t count) {
    // The elements start at 0. Ownership passes to the caller, who gives it back through
    // ULongArray_destroy.
    return std::make_unique<ULongArray>(ULongArray{std::vector<uint32_t>(count)}).release();
}

void ULongArray_destroy(ULongArray** arr) {
    ORV_CHECK_NN(arr);
    std::unique_ptr<ULongArray> owned(*arr);
    *arr = nullptr;
}

uint32_t ULongArray_count(const ULongArray* arr) {
    ORV_CHECK_NN(arr);
    return plat::count_of(arr->items.size());
}

uint32_t ULongArray_get(const ULongArray* arr, uint32_t index) {
    ORV_CHECK_NN(arr);
    plat::check_index(index, arr->items.size());
    return arr->items[index];
}

// Replaces an existing element only; the array grows through ULongArray_append.
void ULongArray_set(ULongArray* arr, uint32_t index, uint32_t value) {
    ORV_CHECK_NN(arr);
    plat::check_index(index, arr->items.size());
    arr->items[index] = value;
}

void ULongArray_append(ULongArray* arr, uint32_t value) {
    ORV_CHECK_NN(arr);
    plat::check_room_for_one(arr->items.size());
    arr->items.push_back(value);
}

extern "C" {

// ---- StringArray -----------------------------------------------------------

ORVALO_API StringArray* StringArray_create(uint32_t count) {
    return api_boundary(
        [&]() -> StringArray* { return plat::new_string_array(std::vector<std::string>(count)); });
}

ORVALO_API void StringArray_destroy(StringArray** arr) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        // The array is deleted when owned leaves scope, after the caller's pointer has been
        // nulled. A pointer that is already null is accepted and nothing is deleted.
        std::unique_ptr<StringArray> owned(*arr);
        *arr = nullptr;
    });
}

// Receives the item itself, as orvalo_item_destructor requires, so it cannot null the caller's
// pointer. A null item has no effect.
ORVALO_API void StringArray_destroy_item(void* arr) {
    api_boundary([&] { std::unique_ptr<StringArray> owned(static_cast<StringArray*>(arr)); });
}

ORVALO_API StringArray* StringArray_copy(const StringArray* arr) {
    return api_boundary([&]() -> StringArray* {
        ORV_CHECK_NN(arr);
        return plat::new_string_array(arr->items);
    });
}

ORVALO_API uint32_t StringArray_count(const StringArray* arr) {
    return api_boundary([&]() -> uint32_t {
        ORV_CHECK_NN(arr);
        return plat::count_of(arr->items.size());
    });
}

ORVALO_API const char* StringArray_get(const StringArray* arr, uint32_t index) {
    return api_boundary([&]() -> const char* {
        ORV_CHECK_NN(arr);
        plat::check_index(index, arr->items.size());
        // The text belongs to the array and must not be freed. Changing this item, adding or
        // deleting items, or destroying the array can leave the pointer dangling.
        return arr->items[index].c_str();
    });
}

ORVALO_API void StringArray_set(StringArray* arr, uint32_t index, const char* str) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        plat::check_index(index, arr->items.size());
        arr->items[index] = str;
    });
}

ORVALO_API void StringArray_append(StringArray* arr, const char* str) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        plat::check_room_for_one(arr->items.size());
        arr->items.emplace_back(str);
    });
}

ORVALO_API void StringArray_append_owned(StringArray* arr, char** str) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        ORV_CHECK_NN(*str);
        plat::check_room_for_one(arr->items.size());
        // The item is copied first: if that fails, the caller still owns the
        // string.
        arr->items.emplace_back(*str);
        // The string is released with std::free, so it must come from the malloc family; memory
        // from new or a literal would break here.
        std::free(*str);
        *str = nullptr;
    });
}

ORVALO_API void StringArray_append_wide(StringArray* arr, const wchar_t* str) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        // The conversion is finished and checked before the array is touched, so text that cannot
        // be converted adds no item.
        std::optional<std::string> utf8 = plat::to_utf8(str);
        ORV_CHECK_MSG(utf8.has_value(), "wide text that is not Unicode");
        plat::check_room_for_one(arr->items.size());
        arr->items.push_back(std::move(*utf8));
    });
}

ORVALO_API void StringArray_delete(StringArray* arr, uint32_t index) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        plat::check_index(index, arr->items.size());
        // Later items move down by one: deleting index 1 of a, b, c puts c at index 1. A loop that
        // deletes while counting upwards would skip items.
        arr->items.erase(arr->items.begin() + index);
    });
}

ORVALO_API orvalo_bool StringArray_exists(const StringArray* arr, const char* str,
                                          uint32_t* index_opt) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        const auto& items = arr->items;
        // The items are in no particular order, so this scans from the start and compares whole
        // strings, case included. When nothing matches, index_opt is left unwritten.
        const auto it = std::find(items.begin(), items.end(), std::string_view(str));
        if (it == items.end()) return FALSO;
        if (index_opt != nullptr) *index_opt = static_cast<uint32_t>(it - items.begin());
        return CIERTO;
    });
}

ORVALO_API orvalo_bool StringArray_equal(const StringArray* a, const StringArray* b) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(a);
        ORV_CHECK_NN(b);
        return a->items == b->items ? CIERTO : FALSO;
    });
}

// ---- PointerArray ----------------------------------------------------------

ORVALO_API PointerArray* PointerArray_create(uint32_t null_slots) {
    return api_boundary([&]() -> PointerArray* {
        // The null slots count as items, so PointerArray_append adds after them; they are filled
        // with PointerArray_set.
        return plat::new_pointer_array(std::vector<void*>(null_slots, nullptr));
    });
}

ORVALO_API uint32_t PointerArray_count(const PointerArray* arr) {
    return api_boundary([&]() -> uint32_t {
        ORV_CHECK_NN(arr);
        return plat::count_of(arr->items.size());
    });
}

ORVALO_API void* PointerArray_get(const PointerArray* arr, uint32_t index) {
    return api_boundary([&]() -> void* {
        ORV_CHECK_NN(arr);
        plat::check_index(index, arr->items.size());
        return arr->items[index];
    });
}

ORVALO_API void PointerArray_set(PointerArray* arr, uint32_t index, void* item) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        plat::check_index(index, arr->items.size());
        // The previous pointer is overwritten without being destroyed, so a caller who owns that
        // item must fetch it first.
        arr->items[index] = item;
    });
}

ORVALO_API void PointerArray_append(PointerArray* arr, void* item) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        plat::check_room_for_one(arr->items.size());
        arr->items.push_back(item);
    });
}

ORVALO_API void PointerArray_delete(PointerArray* arr, uint32_t index) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        plat::check_index(index, arr->items.size());
        arr->items.erase(arr->items.begin() + index);
    });
}

ORVALO_API orvalo_bool PointerArray_find(const PointerArray* arr, const void* item,
                                         orvalo_item_comparator cmp, uint32_t* index) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(cmp);
        ORV_CHECK_NN(index);
        // Every item is compared: a second match is an error, not a choice.
        uint32_t matches = 0;
        uint32_t found = 0;
        const auto& items = arr->items;
        for (size_t i = 0; i < items.size(); ++i) {
            const void* candidate = items[i];
            // The searched item is the first argument and the slot's content the second. Null
            // slots are not skipped, so the comparator has to cope with a null candidate.
            if (call_host(cmp, item, candidate) != 0) continue;
            ++matches;
            // With matches at 2 and 5, the second one fails here while found still holds 2, so the
            // message names both indexes. Updating found before the check would lose the first.
            ORV_CHECK_MSG(matches == 1,
                          "indexes " + std::to_string(found) + " and " + std::to_string(i));
            found = static_cast<uint32_t>(i);
        }
        // Without a match, the caller's index keeps its old value.
        if (matches == 0) return FALSO;
        *index = found;
        return CIERTO;
    });
}

ORVALO_API orvalo_bool PointerArray_exists(const PointerArray* arr, const void* item,
                                           orvalo_item_comparator cmp, uint32_t* index_opt) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(cmp);
        const auto& items = arr->items;
        for (size_t i = 0; i < items.size(); ++i) {
            const void* candidate = items[i];
            if (call_host(cmp, item, candidate) != 0) continue;
            // Stops at the first match, so unlike PointerArray_find it accepts repeated items and
            // does not notice them.
            if (index_opt != nullptr) *index_opt = static_cast<uint32_t>(i);
            return CIERTO;
        }
        return FALSO;
    });
}

ORVALO_API void PointerArray_destroy(PointerArray** arr) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        std::unique_ptr<PointerArray> owned(*arr);
        *arr = nullptr;
    });
}

ORVALO_API void PointerArray_destroy_all(PointerArray** arr, orvalo_item_destructor destroy) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(destroy);
        // The caller's pointer is nulled before any item goes, so a failing
        // destructor never leaves it pointing at a half-destroyed array.
        std::unique_ptr<PointerArray> owned(*arr);
        *arr = nullptr;
        if (!owned) return;
        // Destroys once per slot, so an item stored in two slots would be destroyed twice. The
        // array itself goes last, when owned leaves scope.
        for (void* item : owned->items)
            if (item != nullptr) call_host(destroy, item);
    });
}

// ---- SortedStringArray -----------------------------------------------------

ORVALO_API SortedStringArray* SortedStringArray_create(void) {
    return api_boundary([&]() -> SortedStringArray* { return plat::new_sorted_string_array(); });
}

ORVALO_API void SortedStringArray_destroy(SortedStringArray** arr) {
    api_boundary([&] {
        ORV_CHECK_NN(arr);
        std::unique_ptr<SortedStringArray> owned(*arr);
        *arr = nullptr;
    });
}

ORVALO_API uint32_t SortedStringArray_count(const SortedStringArray* arr) {
    return api_boundary([&]() -> uint32_t {
        ORV_CHECK_NN(arr);
        return plat::count_of(arr->items.size());
    });
}

ORVALO_API const char* SortedStringArray_get(const SortedStringArray* arr, uint32_t pos) {
    return api_boundary([&]() -> const char* {
        ORV_CHECK_NN(arr);
        plat::check_index(pos, arr->items.size());
        // Points into the array's own storage; a later insertion can shift or reallocate the
        // strings, so the pointer must not be kept across one.
        return arr->items[pos].c_str();
    });
}

ORVALO_API orvalo_bool SortedStringArray_insert(SortedStringArray* arr, const char* str) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        return plat::sorted_insert(*arr, str) ? CIERTO : FALSO;
    });
}

ORVALO_API orvalo_bool SortedStringArray_exists(const SortedStringArray* arr, const char* str,
                                                uint32_t* pos_opt) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(arr);
        ORV_CHECK_NN(str);
        return plat::sorted_find(*arr, str, pos_opt) ? CIERTO : FALSO;
    });
}

ORVALO_API StringArray* SortedStringArray_to_string_array(const SortedStringArray* arr) {
    return api_boundary([&]() -> StringArray* {
        ORV_CHECK_NN(arr);
        // Copies the strings in their sorted order. The result is independent: later changes to
        // either array do not show in the other.
        return plat::new_string_array(arr->items);
    });
}

}  // extern "C"
