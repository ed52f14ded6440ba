// The history of a transaction state: storing, trimming and removing
// transactions, always keeping the position on the same done transaction.
#include "src/transactions/infotrans.h"

#include <utility>

#include "platform/containers.h"
#include "platform/diagnostics.h"

namespace orv::trans {

void erase_transactions(infotrans& st, size_t from, size_t to) {
    ORV_CHECK(from <= to && to <= st.historial.size());
    if (from == to) return;
    for (size_t i = from; i < to; ++i)
        if (st.historial[i].get() == st.ultima_aplicada) st.ultima_aplicada = nullptr;
    // The done transactions removed are those up to the position; the
    // position keeps naming the same transaction, or the newest done one
    // left before the removed range.
    if (st.posicion != kNoPosition) {
        const size_t pos = st.posicion;
        if (pos >= to)
            st.posicion = static_cast<uint32_t>(pos - (to - from));
        else if (pos >= from)
            st.posicion = from == 0 ? kNoPosition : static_cast<uint32_t>(from - 1);
    }
    st.historial.erase(st.historial.begin() + static_cast<ptrdiff_t>(from),
                       st.historial.begin() + static_cast<ptrdiff_t>(to));
}

int store_in_progress(infotrans& st, plat::MemoryFilePtr fichmem) {
    TransPtr t = std::move(st.transaccion_en_curso);
    st.transaccion_ops_intermedias = nullptr;
    if (t == nullptr || t->operaciones.empty()) return orvalo_TRANSACCION_SIN_OPERACIONES;
    // The new transaction goes right after the last done one: whatever could
    // still be redone is gone.
    const size_t next = st.posicion == kNoPosition ? 0 : size_t{st.posicion} + 1;
    ORV_CHECK(next <= st.historial.size());
    erase_transactions(st, next, st.historial.size());
    plat::check_room_for_one(st.historial.size());
    t->fichmem = std::move(fichmem);
    st.historial.push_back(std::move(t));
    st.posicion = static_cast<uint32_t>(next);
    return orvalo_TRANSACCION_ALMACENADA;
}

void trim(infotrans& st, uint32_t max_transacciones) {
    if (max_transacciones == 0) {
        erase_transactions(st, 0, st.historial.size());
        st.posicion = kNoPosition;
        return;
    }
    if (st.historial.size() > max_transacciones)
        erase_transactions(st, 0, st.historial.size() - max_transacciones);
}

idxtrans* undo_target(const infotrans& st) {
    if (st.posicion == kNoPosition || st.posicion >= st.historial.size()) return nullptr;
    return st.historial[st.posicion].get();
}

idxtrans* redo_target(const infotrans& st) {
    const size_t next = st.posicion == kNoPosition ? 0 : size_t{st.posicion} + 1;
    if (next >= st.historial.size()) return nullptr;
    return st.historial[next].get();
}

}  // namespace orv::trans
