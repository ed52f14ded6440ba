// The exported transaction operations of a handle (orvalo.h, "Transactions").
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "idxinfotrans.h"
#include "orvalo.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "src/transactions/codec.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/transactions.h"

namespace {

namespace trans = orv::trans;
namespace plat = orv::plat;

// Exposes the transaction operations to C callers: each function runs its body through
// ORV_HANDLE_API, converts between C and C++ types and leaves the work to orv::trans. The
// operations share the handle's infotrans, which activation creates or a server lends. Starting,
// undoing and redoing also need usa_transacciones to be on, and a named transaction must be ended
// or rolled back before the next start, undo or redo.
orvalo_bool as_bool(bool v) { return v ? CIERTO : FALSO; }

std::wstring checked_name(const wchar_t* nombre) {
    // The pointer is checked before std::wstring reads it, and the text before a transaction is
    // started with it.
    ORV_CHECK_NN(nombre);
    std::wstring name(nombre);
    ORV_CHECK_MSG(orv::codec::valid_name(name), "the transaction name is text");
    return name;
}

wchar_t* name_copy(const idxtrans* t) {
    // Null means there is no such transaction; an unnamed one, made for changes outside any
    // transaction, has an empty name instead.
    return t == nullptr ? nullptr : plat::dup_wcstr(t->nombre);
}

}  // namespace

extern "C" {

ORVALO_API void orvalo_activacion_inicial_de_transacciones(orvalo_t fichero,
                                                           orvalo_bool con_fichero) {
    // The handle must not have a state yet. For a database in memory con_fichero has no effect.
    ORV_HANDLE_API(fichero, [&] { trans::activate(*fichero, con_fichero != FALSO); });
}

ORVALO_API void orvalo_activa_uso_transacciones(orvalo_t fichero) {
    ORV_HANDLE_API(fichero, [&] { trans::state_of(*fichero).usa_transacciones = true; });
}

ORVALO_API void orvalo_desactiva_uso_transacciones(orvalo_t fichero) {
    // The history stays, but until use is switched on again next_undo and next_redo find nothing,
    // and recording a change is a fatal error.
    ORV_HANDLE_API(fichero, [&] { trans::state_of(*fichero).usa_transacciones = false; });
}

ORVALO_API orvalo_bool orvalo_usa_transacciones(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] {
        // A handle without a state answers FALSO here, while the two switches above require one.
        return as_bool(fichero->infotrans != nullptr && fichero->infotrans->usa_transacciones);
    });
}

ORVALO_API struct infotrans* orvalo_dame_infotrans(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] { return fichero->infotrans; });
}

ORVALO_API void orvalo_inicio_transaccion(orvalo_t fichero, const wchar_t* nombre,
                                          uint16_t id_transaccion) {
    ORV_HANDLE_API(fichero, [&] { trans::begin(*fichero, checked_name(nombre), id_transaccion); });
}

ORVALO_API int orvalo_fin_transaccion(orvalo_t fichero, uint32_t max_transacciones,
                                      MemoryFile** fichmem_opc) {
    // Once its checks pass, end takes the memory file and sets the caller's pointer to null. A
    // transaction marked as not valid is rolled back instead of stored, and the result is
    // orvalo_TRANSACCION_ANULADA.
    return ORV_HANDLE_API(fichero,
                          [&] { return trans::end(*fichero, max_transacciones, fichmem_opc); });
}

ORVALO_API void orvalo_marca_transaccion_no_valida(orvalo_t fichero) {
    // This only sets the mark; the changes stay until end sees it and rolls back.
    ORV_HANDLE_API(fichero, [&] { trans::state_of(*fichero).no_valida = true; });
}

ORVALO_API void orvalo_rollback_transaccion(orvalo_t fichero) {
    ORV_HANDLE_API(fichero, [&] { trans::rollback(*fichero); });
}

ORVALO_API orvalo_bool orvalo_deshacer_transaccion(orvalo_t fichero, MemoryFile** fichmem_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        plat::MemoryFilePtr out;
        // The caller gets a copy of the memory file, and the transaction keeps its own for a later
        // redo. If nothing was undone, out is still null and so is *fichmem_opc. Each undo steps
        // posicion back: 1, 0, then kNoPosition.
        const bool done = trans::undo(*fichero, fichmem_opc != nullptr ? &out : nullptr);
        if (fichmem_opc != nullptr) *fichmem_opc = out.release();
        return as_bool(done);
    });
}

ORVALO_API orvalo_bool orvalo_rehacer_transaccion(orvalo_t fichero, MemoryFile** fichmem_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        plat::MemoryFilePtr out;
        // A redo steps posicion forward again, from kNoPosition to 0 and from 0 to 1.
        const bool done = trans::redo(*fichero, fichmem_opc != nullptr ? &out : nullptr);
        if (fichmem_opc != nullptr) *fichmem_opc = out.release();
        return as_bool(done);
    });
}

ORVALO_API orvalo_bool orvalo_se_puede_deshacer(orvalo_t fichero) {
    // An open unnamed transaction with records counts as undoable; an open named one makes the
    // answer FALSO.
    return ORV_HANDLE_API(fichero, [&] { return as_bool(trans::next_undo(*fichero) != nullptr); });
}

ORVALO_API orvalo_bool orvalo_se_puede_rehacer(orvalo_t fichero) {
    // Any open transaction rules out a redo, even an unnamed one, since closing it discards what
    // could be redone.
    return ORV_HANDLE_API(fichero, [&] { return as_bool(trans::next_redo(*fichero) != nullptr); });
}

ORVALO_API wchar_t* orvalo_nombre_transaccion_deshacer(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] { return name_copy(trans::next_undo(*fichero)); });
}

ORVALO_API wchar_t* orvalo_nombre_transaccion_rehacer(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] { return name_copy(trans::next_redo(*fichero)); });
}

ORVALO_API const struct idxtrans* orvalo_dame_ultima_transaccion_undo_redo(
    orvalo_t fichero, orvalo_bool* fue_deshacer_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        const infotrans& st = trans::state_of(*fichero);
        // The direction means something only when a transaction was applied, so it is FALSO
        // otherwise. Starting a transaction clears both.
        if (fue_deshacer_opc != nullptr)
            *fue_deshacer_opc = as_bool(st.ultima_aplicada != nullptr && st.ultima_fue_deshacer);
        return st.ultima_aplicada;
    });
}

ORVALO_API orvalo_bool orvalo_quitar_ultima_transaccion(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] { return as_bool(trans::remove_newest(*fichero)); });
}

ORVALO_API uint32_t orvalo_informacion_transacciones_realizadas(orvalo_t fichero,
                                                                StringArray** nombres_opc,
                                                                uint32_t* posicion_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        const infotrans& st = trans::state_of(*fichero);
        if (nombres_opc != nullptr) {
            // The names are gathered locally, so a failed conversion leaves *nombres_opc
            // untouched.
            std::vector<std::string> names;
            names.reserve(st.historial.size());
            for (const trans::TransPtr& t : st.historial) {
                std::optional<std::string> name = plat::to_utf8(t->nombre);
                ORV_CHECK_MSG(name.has_value(), "the transaction name is text");
                names.push_back(std::move(*name));
            }
            *nombres_opc = plat::new_string_array(std::move(names));
        }
        // This is the index of the last done transaction, not a count: with three stored and one
        // undone it is 1, while the function returns 3.
        if (posicion_opc != nullptr) *posicion_opc = st.posicion;
        return plat::count_of(st.historial.size());
    });
}

ORVALO_API void orvalo_set_infotrans_remota(orvalo_t fichero, struct infotrans* estado) {
    // A null estado takes a lent state back from the handle.
    ORV_HANDLE_API(fichero, [&] { trans::set_remote(*fichero, estado); });
}

ORVALO_API void orvalo_inicio_transaccion_remota(orvalo_t fichero, struct infotrans* estado,
                                                 const wchar_t* nombre, uint16_t id_transaccion) {
    ORV_HANDLE_API(fichero, [&] {
        // The name is checked before begin_remote lends the state, so a bad name leaves estado
        // unattached.
        std::wstring name = checked_name(nombre);
        trans::begin_remote(*fichero, estado, std::move(name), id_transaccion);
    });
}

ORVALO_API orvalo_bool orvalo_elimina_fichero_transacciones(orvalo_t fichero) {
    // The history held in memory is emptied too when it is kept in that same file.
    return ORV_HANDLE_API(fichero, [&] { return as_bool(trans::delete_history_file(*fichero)); });
}

}  // extern "C"
