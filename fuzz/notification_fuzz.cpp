// Reads arbitrary bytes through a SaveStream: as a notification set when the
// first byte is even, as an undo record when it is odd. A fatal internal
// error is an expected outcome of damaged input; a crash, a hang, an
// allocation out of proportion to the input or a sanitizer report is a bug.
//
// When a set loads, it is ordered by key with each key once and known types,
// and writing it and reading that back gives the same notifications. When a
// record loads, it satisfies its invariant and writing it and reading that
// back gives the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "idxnotif.h"
#include "idxundo.h"
#include "orvalo_platform.h"
#include "platform/diagnostics.h"
#include "platform/sorted_pointer_array.h"
#include "src/transactions/notifications.h"
#include "src/transactions/undo_record.h"

namespace {

// The notifications of a set as one comparable text, checking its order.
std::string describe(const SortedPointerArray* set) {
    std::string out;
    std::string previous;
    for (uint32_t i = 0; i < SortedPointerArray_count(set); ++i) {
        const auto* n = static_cast<const idxnotif*>(SortedPointerArray_get(set, i));
        orv::notif::check_notification(n);
        const std::string key = n->clave;
        if (i > 0 && !(previous < key)) __builtin_trap();
        previous = key;
        out += std::to_string(key.size()) + ":" + key + "=" + std::to_string(n->tipo_notif) + ";";
    }
    return out;
}

// Runs read on a stream over bytes; false when it ended in a fatal error.
template <class F>
bool read_from(const std::vector<unsigned char>& bytes, F&& read) {
    MemoryFile* f = MemoryFile_create_from(bytes.data(), bytes.size());
    SaveStream* s = SaveStream_open_memory(f, FALSO);
    const bool ok = orv::diag::guarded([&] { read(s); });
    SaveStream_release(&s);
    MemoryFile_destroy(&f);
    return ok;
}

template <class F>
std::vector<unsigned char> written(F&& write) {
    MemoryFile* f = MemoryFile_create();
    SaveStream* s = SaveStream_open_memory(f, CIERTO);
    write(s);
    SaveStream_release(&s);
    std::vector<unsigned char> out(MemoryFile_data(f), MemoryFile_data(f) + MemoryFile_size(f));
    MemoryFile_destroy(&f);
    return out;
}

void notifications(const std::vector<unsigned char>& input) {
    SortedPointerArray* set = nullptr;
    if (!read_from(input, [&](SaveStream* s) { set = idxnotif_lee_notificacion(s); })) return;
    const std::string first = describe(set);
    const std::vector<unsigned char> bytes =
        written([&](SaveStream* s) { idxnotif_graba_conjunto(set, s); });
    SortedPointerArray_destroy(&set);
    SortedPointerArray* back = nullptr;
    if (!read_from(bytes, [&](SaveStream* s) { back = idxnotif_lee_notificacion(s); }))
        __builtin_trap();
    if (describe(back) != first) __builtin_trap();
    SortedPointerArray_destroy(&back);
}

void undo_record(const std::vector<unsigned char>& input) {
    idxundo* u = nullptr;
    if (!read_from(input, [&](SaveStream* s) { u = idxundo_lee(s); })) return;
    orv::undo::check_record(u);
    const std::vector<unsigned char> bytes = written([&](SaveStream* s) { idxundo_graba(u, s); });
    idxundo_destruye(&u);
    idxundo* back = nullptr;
    if (!read_from(bytes, [&](SaveStream* s) { back = idxundo_lee(s); })) __builtin_trap();
    const std::vector<unsigned char> again =
        written([&](SaveStream* s) { idxundo_graba(back, s); });
    idxundo_destruye(&back);
    if (again != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<unsigned char> input(data + 1, data + size);
    if (data[0] % 2 == 0)
        notifications(input);
    else
        undo_record(input);
    return 0;
}
