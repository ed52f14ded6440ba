// Reads arbitrary bytes as a history file (<base>.tra). A fatal internal
// error is an expected outcome of a damaged file; a crash, a hang, an
// allocation out of proportion to the input or a sanitizer report is a bug.
//
// When a history loads, these properties must hold:
//   - writing it and reading that back gives a history that writes the very
//     same bytes (old versions are read into the current one, so the first
//     write may differ from the input, never the second);
//   - every transaction summarises into a notification set without error;
//   - given to a database in memory, its transactions may be undone and
//     redone: each step either applies or ends in a fatal error, and the
//     handle can always be destroyed afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/lifecycle/lifecycle.h"
#include "src/transactions/codec.h"
#include "src/transactions/history_file.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/notifications.h"
#include "src/transactions/transactions.h"

namespace {

namespace trans = orv::trans;

// Undoes or redoes up to steps transactions, stopping at the first that
// cannot be applied.
void walk(orvalo_s& h, bool undo, int steps) {
    for (int i = 0; i < steps; ++i) {
        bool applied = false;
        if (!orv::diag::guarded(
                [&] { applied = undo ? trans::undo(h, nullptr) : trans::redo(h, nullptr); }))
            return;
        if (!applied) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> input(data, size);
    orv::codec::History history;
    if (!orv::diag::guarded([&] { history = trans::decode_history(input); })) return 0;

    std::vector<unsigned char> first;
    std::vector<unsigned char> second;
    const bool ok = orv::diag::guarded([&] {
        first = trans::encode_history(history.posicion, history.transacciones);
        const orv::codec::History back = trans::decode_history(first);
        second = trans::encode_history(back.posicion, back.transacciones);
        for (const trans::TransPtr& t : back.transacciones) orv::notif::build_set(*t);
    });
    if (!ok || first != second) __builtin_trap();

    // A database in memory takes the history over and walks it.
    orvalo_t h = nullptr;
    if (!orv::diag::guarded([&] {
            h = orvalo_crea_fichero_en_memoria();
            trans::activate(*h, false);
        }))
        __builtin_trap();
    h->infotrans->historial = std::move(history.transacciones);
    h->infotrans->posicion = history.posicion;
    walk(*h, true, 8);
    walk(*h, false, 8);
    if (!orv::diag::guarded([&] { orv::destroy_handle(h); })) __builtin_trap();
    return 0;
}
