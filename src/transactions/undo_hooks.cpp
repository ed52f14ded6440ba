// The call sites of the data and relation operations: each makes the undo
// record of the change about to happen and hands it to the transaction in
// progress (transactions.h), which an intermediate one stands in for when
// none is.
#include "src/transactions/undo_hooks.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "orvalo_platform.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/relations/relation_store.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/transactions.h"
#include "src/transactions/undo_record.h"

namespace orv::undo {

bool recording(const orvalo_s& fichero) {
    return fichero.infotrans != nullptr && fichero.infotrans->usa_transacciones;
}

void record_create_key(orvalo_s& fichero, std::string_view key) {
    trans::record(fichero, make_create_key(key));
}

void record_modify_data(orvalo_s& fichero, std::string_view key, DataBuffer* old_data) {
    plat::DataBufferPtr owned(old_data);
    trans::record(fichero, make_data(idxundo_MODIFICA_DATOS, key, std::move(owned)));
}

void record_delete_key(orvalo_s& fichero, std::string_view key, DataBuffer* old_data) {
    plat::DataBufferPtr owned(old_data);
    trans::record(fichero, make_data(idxundo_ELIMINA_CLAVE, key, std::move(owned)));
}

void record_relate(orvalo_s& fichero, std::string_view principal, std::string_view secundaria) {
    trans::record(fichero, make_relation(idxundo_CREA_RELACION_CLAVES, principal, secundaria));
}

void record_unrelate(orvalo_s& fichero, std::string_view principal, std::string_view secundaria) {
    // Only a relation that exists is recorded: undoing the unrelate of two
    // keys that were not related would relate them. The principal's children
    // say whether it exists (the relation operations call this before they
    // store anything).
    rel::IdxrelPtr relations = rel::read_relations(fichero, principal);
    const std::vector<std::string>& hijos = relations->hijos->items;
    if (std::find(hijos.begin(), hijos.end(), secundaria) == hijos.end()) return;
    trans::record(fichero, make_relation(idxundo_ELIMINA_RELACION_CLAVES, principal, secundaria));
}

void record_children(orvalo_s& fichero, std::string_view key, StringArray* children_before) {
    std::unique_ptr<StringArray> owned(children_before);
    ORV_CHECK_AS(owned != nullptr, "(claves_secundarias) != NULL");
    trans::record(fichero, make_children(key, std::move(owned->items)));
}

}  // namespace orv::undo
