// Until the transaction state exists no handle records changes; these are the
// call sites the undo history plugs into.
#include "src/transactions/undo_hooks.h"

#include "orvalo_platform.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"

namespace orv::undo {

bool recording(const orvalo_s& fichero) { return fichero.infotrans != nullptr; }

void record_create_key(orvalo_s& fichero, std::string_view) {
    ORV_CHECK_AS(recording(fichero), "fichero->infotrans->usa_transacciones == CIERTO");
}

void record_modify_data(orvalo_s& fichero, std::string_view, DataBuffer* old_data) {
    DataBuffer_destroy(&old_data);
    ORV_CHECK_AS(recording(fichero), "fichero->infotrans->usa_transacciones == CIERTO");
}

void record_delete_key(orvalo_s& fichero, std::string_view, DataBuffer* old_data) {
    DataBuffer_destroy(&old_data);
    ORV_CHECK_AS(recording(fichero), "fichero->infotrans->usa_transacciones == CIERTO");
}

void record_relate(orvalo_s& fichero, std::string_view, std::string_view) {
    ORV_CHECK_AS(recording(fichero), "fichero->infotrans->usa_transacciones == CIERTO");
}

void record_unrelate(orvalo_s& fichero, std::string_view, std::string_view) {
    ORV_CHECK_AS(recording(fichero), "fichero->infotrans->usa_transacciones == CIERTO");
}

void record_children(orvalo_s& fichero, std::string_view, StringArray* children_before) {
    StringArray_destroy(&children_before);
    ORV_CHECK_AS(recording(fichero), "fichero->infotrans->usa_transacciones == CIERTO");
}

}  // namespace orv::undo
