// One transaction: applying it, and the keys it touched.
#include "src/transactions/transaction.h"

#include <algorithm>
#include <utility>

#include "platform/diagnostics.h"

namespace orv::trans {

// Builds transactions, applies their records in either direction and finds the keys they name.
// Applying works on a separate list of borrowed pointers, so the transaction keeps its records in
// their original order and can be undone and redone again.
TransPtr make_transaction(std::wstring nombre, uint16_t id) {
    TransPtr t = std::make_unique<idxtrans>();
    t->nombre = std::move(nombre);
    t->id_transaccion = id;
    return t;
}

void check_transaction(const idxtrans* t) { ORV_CHECK_AS(t != nullptr, "(transaccion) != NULL"); }

void apply_transaction(orvalo_s& fichero, idxtrans& t, undo::Direction d) {
    std::vector<idxundo*> in_order;
    in_order.reserve(t.operaciones.size());
    for (const undo::UndoPtr& u : t.operaciones) in_order.push_back(u.get());
    // Later changes may rest on earlier ones: records A, B, C are undone as C, B, A.
    if (d == undo::Direction::kUndo) std::reverse(in_order.begin(), in_order.end());
    undo::apply_all(fichero, in_order, d);
}

std::vector<std::string> touched_keys(const idxtrans& t) {
    std::vector<std::string> keys;
    keys.reserve(t.operaciones.size());
    for (const undo::UndoPtr& u : t.operaciones) {
        undo::check_record(u.get());
        keys.emplace_back(u->clave);
    }
    std::sort(keys.begin(), keys.end());
    // std::unique drops only neighbouring duplicates, hence the sort first: b, a, b becomes a, b,
    // b and then a, b.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool touches_any(const idxtrans& t, const std::vector<std::string>& sorted_keys) {
    for (const undo::UndoPtr& u : t.operaciones) {
        undo::check_record(u.get());
        // The search needs sorted_keys in byte order, as touched_keys returns them.
        if (std::binary_search(sorted_keys.begin(), sorted_keys.end(), std::string_view(u->clave)))
            return true;
    }
    return false;
}

}  // namespace orv::trans
