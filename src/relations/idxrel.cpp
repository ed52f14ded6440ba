// The relation record and its C functions.
#include "src/relations/idxrel.h"

#include <cstring>
#include <utility>

#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"

namespace orv::rel {
namespace {

using StringArrayPtr = std::unique_ptr<StringArray>;

// Compares position by position, so order counts: {"A ", "B"} matches {"A", "B"} but not {"B",
// "A"}. The size test comes first because the loop indexes b with a's length.
bool arrays_equal_trimmed(const StringArray& a, const StringArray& b) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (plat::rtrim_blanks_view(a.items[i]) != plat::rtrim_blanks_view(b.items[i]))
            return false;
    }
    return true;
}

}  // namespace

// Makes no check of the record's fields, so it also takes one whose arrays were already moved out
// and nulled, as idxrel_dame_padres_e_hijos_y_destruye leaves it. The three local owners release
// the arrays and then the record on return.
void free_record(idxrel* rel) {
    if (rel == nullptr) return;
    std::unique_ptr<idxrel> owned(rel);
    plat::free_data_buffer(owned->bloque);
    StringArrayPtr padres(owned->padres);
    StringArrayPtr hijos(owned->hijos);
}

void IdxrelDeleter::operator()(idxrel* rel) const { free_record(rel); }

IdxrelPtr make_record(plat::DataBufferPtr block, std::vector<std::string> padres,
                      std::vector<std::string> hijos) {
    // Both arrays are made before the record takes anything over, so running
    // out of memory on the way leaks nothing.
    StringArrayPtr p(plat::new_string_array(std::move(padres)));
    StringArrayPtr h(plat::new_string_array(std::move(hijos)));
    // Releasing and rewrapping swaps the default deleter for IdxrelDeleter. This is the last
    // allocation, and the pointer moves below cannot fail.
    IdxrelPtr rel(std::make_unique<idxrel>().release());
    rel->bloque = block.release();
    rel->padres = p.release();
    rel->hijos = h.release();
    return rel;
}

IdxrelPtr make_empty_record() { return make_record(nullptr, {}, {}); }

void check_record(const idxrel* rel) {
    ORV_CHECK_AS(rel != nullptr, "(idxrel) != NULL");
    ORV_CHECK_AS(rel->padres != nullptr, "(idxrel->padres) != NULL");
    ORV_CHECK_AS(rel->hijos != nullptr, "(idxrel->hijos) != NULL");
    // The block is optional, so a null one passes; only a block that is there is checked.
    if (rel->bloque != nullptr) plat::check_data_buffer(rel->bloque);
}

// The copy shares no storage with the source: the block is rebuilt here, and the by-value
// parameters of make_record duplicate the two lists.
IdxrelPtr copy_record(const idxrel& rel) {
    check_record(&rel);
    plat::DataBufferPtr block;
    if (rel.bloque != nullptr) {
        // Sized by tamanyo, not ocupado, so the copy has the same capacity as the source and not
        // just room for its used part.
        block.reset(plat::new_data_buffer(rel.bloque->tamanyo));
        // memcpy requires valid pointers even for a length of zero, so an empty buffer skips it.
        if (rel.bloque->tamanyo > 0)
            std::memcpy(block->datos, rel.bloque->datos, rel.bloque->tamanyo);
        block->ocupado = rel.bloque->ocupado;
        block->posicion = rel.bloque->posicion;
    }
    return make_record(std::move(block), rel.padres->items, rel.hijos->items);
}

// The presence of a block decides first and its contents are never compared. Two records without
// blocks are equal even if one lists "A" as a parent and the other lists nothing.
bool records_equal(const idxrel& a, const idxrel& b) {
    check_record(&a);
    check_record(&b);
    const bool block_a = a.bloque != nullptr;
    const bool block_b = b.bloque != nullptr;
    if (!block_a && !block_b) return true;
    if (block_a != block_b) return false;
    return arrays_equal_trimmed(*a.padres, *b.padres) && arrays_equal_trimmed(*a.hijos, *b.hijos);
}

}  // namespace orv::rel

using orv::diag::api_boundary;
namespace rel = orv::rel;

extern "C" {

ORVALO_API idxrel* idxrel_crea_vacio(void) {
    return api_boundary([&] { return rel::make_empty_record().release(); });
}

// Takes ownership of what the arguments point to and sets the caller's pointers to null. A failed
// check leaves them untouched, since all the checks come before the first exchange.
ORVALO_API idxrel* idxrel_crea(DataBuffer** bloque_opc, StringArray** padres, StringArray** hijos) {
    return api_boundary([&] {
        ORV_CHECK_NN(padres);
        ORV_CHECK_NN(*padres);
        ORV_CHECK_NN(hijos);
        ORV_CHECK_NN(*hijos);
        // With one array in both fields, free_record would delete it twice.
        ORV_CHECK_MSG(*padres != *hijos, "one array given as both padres and hijos");
        // A null bloque_opc and a pointer to null mean the same: a record without a block.
        if (bloque_opc != nullptr && *bloque_opc != nullptr)
            orv::plat::check_data_buffer(*bloque_opc);
        // Allocated before anything is taken, so if memory runs out the caller still owns the
        // block and both arrays.
        rel::IdxrelPtr r(std::make_unique<idxrel>().release());
        r->bloque = bloque_opc != nullptr ? std::exchange(*bloque_opc, nullptr) : nullptr;
        r->padres = std::exchange(*padres, nullptr);
        r->hijos = std::exchange(*hijos, nullptr);
        return r.release();
    });
}

ORVALO_API idxrel* idxrel_copia(const idxrel* rel) {
    return api_boundary([&] {
        // Must come before the call below, because copy_record takes a reference and rel may be
        // null here.
        rel::check_record(rel);
        return rel::copy_record(*rel).release();
    });
}

ORVALO_API void idxrel_destruye(idxrel** rel) {
    api_boundary([&] {
        ORV_CHECK_AS(rel != nullptr, "(idxrel) != NULL");
        // The caller's pointer is cleared before the record goes, so a second call on the same
        // variable finds null and does nothing.
        rel::free_record(std::exchange(*rel, nullptr));
    });
}

// Receives the record itself, not the address of a pointer to it, so the caller's pointer is not
// cleared and must not be used afterwards.
ORVALO_API void idxrel_destruye_item(void* rel) {
    api_boundary([&] { rel::free_record(static_cast<idxrel*>(rel)); });
}

ORVALO_API void idxrel_dame_padres_e_hijos_y_destruye(idxrel** rel, StringArray** padres,
                                                      StringArray** hijos) {
    api_boundary([&] {
        ORV_CHECK_AS(rel != nullptr, "(idxrel) != NULL");
        rel::check_record(*rel);
        ORV_CHECK_NN(padres);
        ORV_CHECK_NN(hijos);
        // Taken over only once every check has passed. The arrays are then moved out and nulled,
        // so the deleter frees just the block and the record.
        rel::IdxrelPtr owned(std::exchange(*rel, nullptr));
        *padres = std::exchange(owned->padres, nullptr);
        *hijos = std::exchange(owned->hijos, nullptr);
    });
}

// Writes the version, the presence flag, the block if there is one, then padres and hijos.
// idxrel_lee reads in this same order, so a change to one needs the same change in the other. A
// record without a block starts with the bytes 0, 0; one with a block starts with 0, 1.
ORVALO_API void idxrel_graba(const idxrel* rel, SaveStream* stream) {
    api_boundary([&] {
        rel::check_record(rel);
        ORV_CHECK_NN(stream);
        SaveStream_write_u8(stream, 0);
        SaveStream_write_u8(stream, rel->bloque != nullptr ? 1 : 0);
        if (rel->bloque != nullptr) SaveStream_write_data_buffer(stream, rel->bloque);
        SaveStream_write_string_array(stream, rel->padres);
        SaveStream_write_string_array(stream, rel->hijos);
    });
}

ORVALO_API idxrel* idxrel_lee(SaveStream* stream) {
    return api_boundary([&] {
        ORV_CHECK_NN(stream);
        const uint8_t version = SaveStream_read_u8(stream);
        ORV_CHECK_MSG(version == 0, "version " + std::to_string(version));
        const uint8_t present = SaveStream_read_u8(stream);
        // The writer produces only 0 or 1, so a larger value means the stream is damaged or out of
        // step.
        ORV_CHECK_MSG(present <= 1, "presence flag " + std::to_string(present));
        // Each part is owned as soon as it is read, so a damaged stream that
        // ends the read halfway leaks nothing.
        orv::plat::DataBufferPtr block(present ? SaveStream_read_data_buffer(stream) : nullptr);
        rel::StringArrayPtr padres(SaveStream_read_string_array(stream));
        rel::StringArrayPtr hijos(SaveStream_read_string_array(stream));
        rel::IdxrelPtr r(std::make_unique<idxrel>().release());
        r->bloque = block.release();
        r->padres = padres.release();
        r->hijos = hijos.release();
        return r.release();
    });
}

}  // extern "C"
