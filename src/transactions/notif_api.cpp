// The exported functions of notifications (idxnotif.h) and of transaction
// states (idxinfotrans.h).
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "idxinfotrans.h"
#include "idxnotif.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/sorted_pointer_array.h"
#include "platform/strings.h"
#include "src/transactions/codec.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/notifications.h"
#include "src/transactions/save_stream_io.h"
#include "src/transactions/transactions.h"

namespace {

using orv::diag::api_boundary;
namespace plat = orv::plat;
namespace notif = orv::notif;
namespace trans = orv::trans;
namespace codec = orv::codec;

// Shared guard of the four history queries below. The null check comes first because the second
// check reads through the pointer. A state that is not recording is refused even when its history
// still holds transactions.
const infotrans& recording_state(const infotrans* estado) {
    ORV_CHECK_AS(estado != nullptr, "(infotrans) != NULL");
    ORV_CHECK_AS(estado->usa_transacciones, "infotrans->usa_transacciones == CIERTO");
    return *estado;
}

// Turns a target transaction into the result of a query. No target gives a null set and identifier
// 0, so having nothing to undo or redo is an answer and not an error. Otherwise the set passes to
// the caller, who owns it.
SortedPointerArray* notifications_of(const idxtrans* t, uint16_t* id_transaccion) {
    if (t == nullptr) {
        *id_transaccion = 0;
        return nullptr;
    }
    // The set is built before the identifier is stored, so a failure in build_set leaves the
    // caller's variable unwritten.
    notif::SetPtr set = notif::build_set(*t);
    *id_transaccion = t->id_transaccion;
    return set.release();
}

}  // namespace

extern "C" {

ORVALO_API idxnotif* idxnotif_crea(const char* clave, int32_t tipo_notif) {
    return api_boundary([&] {
        ORV_CHECK_AS(clave != nullptr, "(idxnotif->clave) != NULL");
        return notif::make_notification(clave, tipo_notif).release();
    });
}

ORVALO_API void idxnotif_destruye(idxnotif** n) {
    api_boundary([&] {
        ORV_CHECK_AS(n != nullptr, "(idxnotif) != NULL");
        // The caller's pointer is nulled before the notification is freed, so it is never left
        // dangling.
        notif::free_notification(std::exchange(*n, nullptr));
    });
}

ORVALO_API void idxnotif_destruye_item(void* n) {
    api_boundary([&] { notif::free_notification(static_cast<idxnotif*>(n)); });
}

// Order depends on the key bytes alone: two notifications with the same key and different types
// compare as equal, which fits a set that holds each key once.
ORVALO_API int idxnotif_compara(const void* a, const void* b) {
    return api_boundary([&] {
        const auto* na = static_cast<const idxnotif*>(a);
        const auto* nb = static_cast<const idxnotif*>(b);
        notif::check_notification(na);
        notif::check_notification(nb);
        return plat::compare_bytes(na->clave, nb->clave);
    });
}

ORVALO_API SortedPointerArray* idxnotif_crea_conjunto(void) {
    return api_boundary([&] { return notif::make_set().release(); });
}

ORVALO_API void idxnotif_graba(const idxnotif* n, SaveStream* stream) {
    api_boundary([&] {
        notif::check_notification(n);
        codec::SaveStreamOut w(stream);
        codec::write_notification(w, *n);
    });
}

ORVALO_API void idxnotif_graba_conjunto(const SortedPointerArray* notificaciones,
                                        SaveStream* stream) {
    api_boundary([&] {
        ORV_CHECK_NN(notificaciones);
        // Every item is checked before the stream is touched, so an invalid one cannot leave a
        // count or half a set written.
        std::vector<const idxnotif*> items;
        items.reserve(notificaciones->items.size());
        for (void* item : notificaciones->items) {
            const auto* n = static_cast<const idxnotif*>(item);
            notif::check_notification(n);
            items.push_back(n);
        }
        codec::SaveStreamOut w(stream);
        // The set is a count followed by its records. By the sizes behind kMinNotificationBytes,
        // keys "a" and "bc" take 4 + 8 + 9 = 21 bytes; an empty set is the count 0 alone.
        w.u32(plat::count_of(items.size()));
        for (const idxnotif* n : items) codec::write_notification(w, *n);
    });
}

ORVALO_API SortedPointerArray* idxnotif_lee_notificacion(SaveStream* stream) {
    return api_boundary([&] {
        codec::SaveStreamIn r(stream);
        const uint32_t count = r.read_count(codec::kMinNotificationBytes);
        // The map sorts by key, so the items reach bulk_load in ascending byte order whatever
        // their order in the stream.
        std::map<std::string, int32_t, std::less<>> read;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string where = r.where();
            auto [key, tipo] = codec::read_notification(r);
            // emplace keeps the first entry and reports false for a repeated key, so a duplicate
            // is refused instead of silently losing its type.
            const bool unica = read.emplace(std::move(key), tipo).second;
            ORV_CHECK_AS_MSG(unica, "a notification set holds each key once", where);
        }
        // made owns the notifications while the later allocations can still throw; items holds
        // only borrowed pointers to them.
        std::vector<notif::NotifPtr> made;
        made.reserve(read.size());
        for (const auto& [key, tipo] : read) made.push_back(notif::make_notification(key, tipo));
        std::vector<void*> items;
        items.reserve(made.size());
        for (notif::NotifPtr& n : made) items.push_back(n.get());
        notif::SetPtr set = notif::make_set();
        set->items.bulk_load(std::span<void* const>(items));
        // Ownership moves only once the set holds the pointers. Releasing earlier would leak them
        // if bulk_load threw; not releasing would leave the set pointing at freed notifications.
        for (notif::NotifPtr& n : made) n.release();
        return set.release();
    });
}

ORVALO_API infotrans* idxinfotrans_crea(orvalo_bool con_fichero, wchar_t** path) {
    return api_boundary([&] {
        std::string utf8;
        if (con_fichero != FALSO) {
            ORV_CHECK_NN(path);
            ORV_CHECK_NN(*path);
            std::optional<std::string> converted = plat::to_utf8(*path);
            ORV_CHECK_MSG(converted.has_value(), "the path is text");
            ORV_CHECK_MSG(!converted->empty(), "a transaction file is named");
            utf8 = std::move(*converted);
        }
        // Reading the history may fail: the caller keeps the path then.
        trans::StatePtr st = trans::make_state(con_fichero != FALSO, std::move(utf8));
        // A path passed in is consumed on success, even when con_fichero is FALSO and it went
        // unread. It is released with free, so it must come from malloc or its kin.
        if (path != nullptr && *path != nullptr) std::free(std::exchange(*path, nullptr));
        return st.release();
    });
}

ORVALO_API void idxinfotrans_destruye(infotrans** estado) {
    api_boundary([&] {
        ORV_CHECK_NN(estado);
        // A null state is accepted and nothing is written; only a null estado is an error.
        if (*estado == nullptr) return;
        infotrans* st = *estado;
        ORV_CHECK_AS(st->handle == nullptr && !st->propio,
                     "the transaction state is lent to no handle");
        // The history is written while the state is still the caller's: a
        // failed write leaves it, and the file, as they were.
        trans::write_state_file(*st);
        // The caller's pointer is cleared here and the state is destroyed as owned leaves scope.
        trans::StatePtr owned(std::exchange(*estado, nullptr));
    });
}

ORVALO_API SortedPointerArray* idxinfotrans_crea_notificacion_deshacer_transaccion(
    const infotrans* estado, uint16_t* id_transaccion) {
    return api_boundary([&] {
        const infotrans& st = recording_state(estado);
        ORV_CHECK_NN(id_transaccion);
        return notifications_of(trans::undo_target(st), id_transaccion);
    });
}

ORVALO_API SortedPointerArray* idxinfotrans_crea_notificacion_rehacer_transaccion(
    const infotrans* estado, uint16_t* id_transaccion) {
    return api_boundary([&] {
        const infotrans& st = recording_state(estado);
        ORV_CHECK_NN(id_transaccion);
        // build_set is given the transaction but not the direction, so undo and redo differ only
        // in the target chosen. With three transactions and posicion 0, undo takes index 0 and
        // redo index 1; with kNoPosition, undo has none and redo takes index 0.
        return notifications_of(trans::redo_target(st), id_transaccion);
    });
}

ORVALO_API SortedPointerArray* idxinfotrans_crea_notificacion_ultima_transaccion(
    const infotrans* estado, uint16_t* id_transaccion) {
    return api_boundary([&] {
        const infotrans& st = recording_state(estado);
        ORV_CHECK_NN(id_transaccion);
        const size_t num_transacciones = st.historial.size();
        // back() on an empty vector is undefined, so an empty history is an error here, unlike in
        // the undo and redo queries. The position is ignored: the newest transaction is used even
        // if it has been undone.
        ORV_CHECK(num_transacciones > 0);
        return notifications_of(st.historial.back().get(), id_transaccion);
    });
}

ORVALO_API SortedStringArray* idxinfotrans_claves_afectadas_al_reponer_transaccion(
    const infotrans* estado, orvalo_bool deshacer) {
    // The return type is spelled out because the nullptr and pointer returns would otherwise
    // deduce different types.
    return api_boundary([&]() -> SortedStringArray* {
        const infotrans& st = recording_state(estado);
        const idxtrans* t = deshacer != FALSO ? trans::undo_target(st) : trans::redo_target(st);
        if (t == nullptr) return nullptr;
        return plat::new_sorted_string_array(trans::touched_keys(*t));
    });
}

ORVALO_API uint32_t idxinfotrans_eliminar_transacciones_con_solapamiento(
    infotrans* estado, const idxtrans* transaccion) {
    return api_boundary([&] {
        // Only a state is required, not a recording one, so overlapping transactions can also be
        // removed while recording is off.
        ORV_CHECK_AS(estado != nullptr, "(infotrans) != NULL");
        trans::check_transaction(transaccion);
        // The keys are taken before anything goes: the transaction may be
        // one of this history's own.
        const std::vector<std::string> keys = trans::touched_keys(*transaccion);
        return trans::remove_overlapping(*estado, keys);
    });
}

}  // extern "C"
