/*
 * Turns a key's relation block into a record that can be edited, and a changed record back into a
 * block. Reading looks up the entry, copies the block out and decodes it into two lists; the
 * record keeps the buffer, so a later store encodes into it again. Storing has two halves:
 * prepare_store checks and encodes while the entry stays untouched, then install swaps the blocks.
 * A change that spans several keys must prepare every record before installing the first, or a
 * failed check could leave a relation stored on one side only.
 */
#include "src/relations/relation_store.h"

#include <string>
#include <utility>

#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "platform/numconv.h"
#include "src/core/handle.h"
#include "src/relations/relation_block.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"

namespace orv::rel {
namespace {

// Every check of storing rel in an entry, before anything changes.
void check_store(const orvalo_s& fichero, const idxrel* record) {
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    check_record(record);
    const idxrel& rel = *record;
    for (const std::string& k : rel.padres->items) check_related_key(k);
    for (const std::string& k : rel.hijos->items) check_related_key(k);
    // The encoding's length is a u32 and a block's size too.
    const uint64_t size = encoded_size(rel.padres->items, rel.hijos->items);
    // Held in 64 bits, so 4294967296 bytes, one past the limit, is refused here instead of
    // becoming 0 as a u32.
    ORV_CHECK_MSG(size <= UINT32_MAX, "relations of " + std::to_string(size) + " bytes");
}

blqocup& existing_entry(const orvalo_s& fichero, std::string_view key) {
    blqocup* entry = fichero.claves.get(key);
    const bool existe_clave = entry != nullptr;
    ORV_CHECK_MSG(existe_clave == CIERTO, std::string(key));
    return *entry;
}

}  // namespace

IdxrelPtr try_read_relations(orvalo_s& fichero, std::string_view key, blqocup** entry_opt) {
    uint32_t pos = 0;
    blqocup* entry = fichero.claves.get(key, &pos);
    const bool existe_clave = entry != nullptr;
    ORV_CHECK_MSG(existe_clave == CIERTO, std::string(key));
    if (entry_opt != nullptr) *entry_opt = entry;
    // entry_opt is already set here, so the caller gets the entry for a key without a block, and
    // also when the read below is refused.
    if (entry->tamanyo_relaciones == 0) return make_empty_record();
    plat::DataBufferPtr block(plat::new_data_buffer(entry->tamanyo_relaciones));
    if (!read_block(fichero, *entry, pos, true, block->datos)) return nullptr;
    block->ocupado = block->tamanyo;
    RelationLists lists =
        decode_block({block->datos, block->ocupado}, fichero.tamClave, entry->key());
    return make_record(std::move(block), std::move(lists.padres), std::move(lists.hijos));
}

IdxrelPtr read_relations(orvalo_s& fichero, std::string_view key, blqocup** entry_opt) {
    IdxrelPtr record = try_read_relations(fichero, key, entry_opt);
    // A key without relations still yields a record, so nullptr can only mean a refused read.
    if (record == nullptr) fail_refused_read(fichero, key);
    return record;
}

PreparedStore prepare_store(orvalo_s& fichero, std::string_view key, IdxrelPtr& record) {
    return prepare_store(fichero, existing_entry(fichero, key), record);
}

PreparedStore prepare_store(orvalo_s& fichero, blqocup& entry, IdxrelPtr& record) {
    check_store(fichero, record.get());
    PreparedStore prepared{&entry, std::move(record)};
    idxrel& rel = *prepared.record;
    if (rel.padres->items.empty() && rel.hijos->items.empty()) {
        // A null bloque tells install to remove the old block and allocate nothing.
        plat::free_data_buffer(std::exchange(rel.bloque, nullptr));
        return prepared;
    }
    if (rel.bloque == nullptr) {
        // 2 bytes a key and the two list headers: what a block of one-byte
        // keys needs; encode_block grows it to the exact length.
        const uint64_t keys = rel.padres->items.size() + rel.hijos->items.size();
        // One parent and two children give 2 * 3 = 6 bytes plus the two headers.
        rel.bloque = plat::new_data_buffer(plat::narrow<uint32_t>(2 * keys + 2 * kListHeader));
    }
    encode_block(*rel.bloque, rel.padres->items, rel.hijos->items);
    return prepared;
}

void install(orvalo_s& fichero, PreparedStore prepared) {
    blqocup& e = *prepared.entry;
    const DataBuffer* block = prepared.record->bloque;
    // Checks of the entry and the block, before the old block goes.
    if (e.tamanyo_relaciones == 0)
        ORV_CHECK_AS(e.offset_relaciones == INTSAFE_INT64_MAX,
                     "blqocup->offset_relaciones == INTSAFE_INT64_MAX");
    if (block != nullptr) {
        ORV_CHECK_AS(block->ocupado > 0, "datos->ocupado > 0");
        ORV_CHECK_AS(block->ocupado <= block->tamanyo, "datos->ocupado <= datos->tamanyo");
    }
    // Releasing also clears the entry's in-memory flag, so make_pending below takes a new slot
    // instead of replacing one.
    if (e.tamanyo_relaciones > 0) release_relation_block(fichero, e);
    ORV_CHECK_AS(e.offset_relaciones == INTSAFE_INT64_MAX,
                 "blqocup->offset_relaciones == INTSAFE_INT64_MAX");
    ORV_CHECK_AS(e.tamanyo_relaciones == 0, "blqocup->tamanyo_relaciones == 0");
    if (block != nullptr) {
        const Place place = allocate(fichero, block->ocupado);
        e.offset_relaciones = place.offset;
        e.tamanyo_relaciones = place.size;
        make_pending(fichero, e, true, {block->datos, block->ocupado});
    }
    fichero.hay_cambios = true;
    // The index changes even when a block is only removed, because the entry's place and size did.
    fichero.hay_cambios_en_idx = true;
}

void store_relations(orvalo_s& fichero, std::string_view key, idxrel** relaciones) {
    ORV_CHECK_NN(relaciones);
    ORV_CHECK_NN(*relaciones);
    ORV_CHECK_NN((*relaciones)->padres);
    ORV_CHECK_NN((*relaciones)->hijos);
    blqocup& entry = existing_entry(fichero, key);
    // prepare_store repeats these checks, but by then owned holds the record and would free it on
    // failure; running them first leaves *relaciones with the caller.
    check_store(fichero, *relaciones);
    IdxrelPtr owned(std::exchange(*relaciones, nullptr));
    install(fichero, prepare_store(fichero, entry, owned));
}

}  // namespace orv::rel
