// Building notification sets from transactions.
#include "src/transactions/notifications.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/sorted_pointer_array.h"
#include "platform/strings.h"

namespace orv::notif {
namespace {

// Folds the undo records of a transaction into one notification per key. build_set walks the
// records in order, lets first_type classify the first record of a key and combine merge each
// later one, then turns the results into notifications and loads them into a sorted set. Ownership
// starts with the smart pointers and passes to the set, whose deleter destroys the items along
// with it.
bool relation_kind(int32_t kind) {
    return kind == idxundo_CREA_RELACION_CLAVES || kind == idxundo_ELIMINA_RELACION_CLAVES ||
           kind == idxundo_MODIFICA_HIJOS;
}

}  // namespace

void free_notification(idxnotif* n) {
    if (n == nullptr) return;
    std::unique_ptr<idxnotif> owned(n);
    // The clave goes back through std::free, so it must come from the C allocator; the struct
    // itself is deleted when owned leaves scope, after its clave.
    std::free(owned->clave);
}

void NotifDeleter::operator()(idxnotif* n) const { free_notification(n); }

void SetDeleter::operator()(SortedPointerArray* set) const {
    if (set == nullptr) return;
    std::unique_ptr<SortedPointerArray> owned(set);
    // The items go first, while owned still keeps the array alive; the array is deleted on return.
    plat::sorted_destroy_items(*owned);
}

void check_notification(const idxnotif* n) {
    ORV_CHECK_AS(n != nullptr, "(idxnotif) != NULL");
    ORV_CHECK_AS(n->clave != nullptr, "(idxnotif->clave) != NULL");
    ORV_CHECK_AS_MSG(n->tipo_notif >= IDXNOTIF_CLAVE_ELIMINADA &&
                         n->tipo_notif <= IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS,
                     "idxnotif->tipo_notif <= IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS",
                     std::to_string(n->tipo_notif));
}

NotifPtr make_notification(std::string_view key, int32_t tipo) {
    ORV_CHECK_AS(!key.empty(), "len_clave > 0");
    // The struct changes from the default deleter to NotifDeleter before clave is set, so a failed
    // check below frees both.
    NotifPtr n(std::make_unique<idxnotif>().release());
    n->clave = plat::dup_cstr(key);
    n->tipo_notif = tipo;
    check_notification(n.get());
    return n;
}

SetPtr make_set() {
    SetPtr set(std::make_unique<SortedPointerArray>().release());
    set->cmp = idxnotif_compara;
    set->destroy = idxnotif_destruye_item;
    return set;
}

int32_t first_type(int32_t kind) {
    switch (kind) {
        case idxundo_CREA_CLAVE:
            return IDXNOTIF_CLAVE_CREADA;
        case idxundo_MODIFICA_DATOS:
            return IDXNOTIF_DATOS_MODIFICADOS;
        case idxundo_ELIMINA_CLAVE:
            return IDXNOTIF_CLAVE_ELIMINADA;
        default:
            return IDXNOTIF_RELACIONES_MODIFICADAS;
    }
}

// A creation or deletion replaces whatever came before: deleted, then created, ends as
// IDXNOTIF_CLAVE_CREADA. Data and relation changes merge only with each other, and any other t
// stays, so a key created and then modified still counts as created.
int32_t combine(int32_t t, int32_t kind) {
    if (kind == idxundo_CREA_CLAVE) return IDXNOTIF_CLAVE_CREADA;
    if (kind == idxundo_ELIMINA_CLAVE) return IDXNOTIF_CLAVE_ELIMINADA;
    if (kind == idxundo_MODIFICA_DATOS)
        return t == IDXNOTIF_RELACIONES_MODIFICADAS ? IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS : t;
    if (relation_kind(kind))
        return t == IDXNOTIF_DATOS_MODIFICADOS ? IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS : t;
    ORV_FAIL("an undo record of kind " + std::to_string(kind));
}

SetPtr build_set(const idxtrans& t) {
    // std::string orders by unsigned byte value, as the set does.
    std::map<std::string, int32_t, std::less<>> types;
    for (const undo::UndoPtr& u : t.operaciones) {
        undo::check_record(u.get());
        auto it = types.find(std::string_view(u->clave));
        if (it == types.end())
            types.emplace(u->clave, first_type(u->tipo));
        else
            it->second = combine(it->second, u->tipo);
    }
    // Every notification is made before the set takes any: a fatal error on
    // the way leaks nothing.
    std::vector<NotifPtr> made;
    made.reserve(types.size());
    for (const auto& [key, type] : types) made.push_back(make_notification(key, type));
    std::vector<void*> items;
    items.reserve(made.size());
    for (NotifPtr& n : made) items.push_back(n.get());
    SetPtr set = make_set();
    set->items.bulk_load(std::span<void* const>(items));
    // The set holds the pointers by now. Releasing them before bulk_load could leak them on a
    // failure, and not releasing them would free each one twice.
    for (NotifPtr& n : made) n.release();
    return set;
}

}  // namespace orv::notif
