// The exported functions of undo records (idxundo.h) and transactions
// (idxtrans.h).
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "idxtrans.h"
#include "idxundo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "src/transactions/codec.h"
#include "src/transactions/save_stream_io.h"
#include "src/transactions/transaction.h"
#include "src/transactions/undo_record.h"

namespace {

using orv::diag::api_boundary;
namespace plat = orv::plat;
namespace undo = orv::undo;
namespace trans = orv::trans;

// Reads a caller's optional argument without taking it. A null address and an address holding null
// both give null, so an omitted value and an empty one are treated alike.
template <class T>
T* value_at(T** address) {
    return address != nullptr ? *address : nullptr;
}

// Moves ownership out of the caller's variable, leaving null there, so the caller can't free the
// value a second time.
template <class T>
T* take(T** address) {
    return address != nullptr ? std::exchange(*address, nullptr) : nullptr;
}

// Matches free_record, which also releases a record's strings with std::free; the guard covers the
// key until the record holds it.
struct FreeDeleter {
    void operator()(char* s) const { std::free(s); }
};

// A record made of the caller's values. Everything is checked on the
// caller's own pointers first: a refused record takes nothing over.
undo::UndoPtr make_taking(int32_t tipo, const char* clave, DataBuffer** datos_undo,
                          char** clave_secundaria, StringArray** claves_secundarias) {
    ORV_CHECK_NN(clave);
    // A stack record that only borrows the caller's pointers, so a refusal leaves every one of
    // them with the caller. For example, kind idxundo_MODIFICA_HIJOS with a data buffer fails on
    // datos_undo before anything has moved. The const_cast is harmless because check_record only
    // reads.
    idxundo probe{tipo, const_cast<char*>(clave), value_at(datos_undo), value_at(clave_secundaria),
                  value_at(claves_secundarias)};
    undo::check_record(&probe);
    // Copies first, takings last: nothing is taken unless all is made.
    std::unique_ptr<char, FreeDeleter> key(plat::dup_cstr(clave));
    // Value-initialised, so every pointer starts null and the deleter can free the record at any
    // stage. This is the last allocation: the assignments below only move pointers.
    undo::UndoPtr u(std::make_unique<idxundo>().release());
    u->tipo = tipo;
    u->clave = key.release();
    u->datos_undo = take(datos_undo);
    u->clave_secundaria = take(clave_secundaria);
    u->claves_secundarias = take(claves_secundarias);
    return u;
}

// Goes through apply_all even for one record, which gives it the applicability checks and switches
// recording off. Applying may rewrite the record: undoing an idxundo_CREA_CLAVE turns it into an
// idxundo_ELIMINA_CLAVE holding the deleted data, ready for a redo.
void apply_one(orvalo_t fichero, idxundo* u, undo::Direction d) {
    undo::check_record(u);
    idxundo* const one[] = {u};
    undo::apply_all(*fichero, std::span<idxundo* const>(one), d);
}

}  // namespace

extern "C" {

// On success the caller's variables are null and the caller owns the returned record. The key is
// copied, so clave stays with the caller.
ORVALO_API idxundo* idxundo_crea(int32_t tipo, const char* clave, DataBuffer** datos_undo_opc,
                                 char** clave_secundaria_opc,
                                 StringArray** claves_secundarias_opc) {
    return api_boundary([&] {
        return make_taking(tipo, clave, datos_undo_opc, clave_secundaria_opc,
                           claves_secundarias_opc)
            .release();
    });
}

ORVALO_API idxundo* idxundo_crea_clave(const char* clave) {
    return api_boundary([&] {
        ORV_CHECK_NN(clave);
        return undo::make_create_key(clave).release();
    });
}

ORVALO_API idxundo* idxundo_crea_datos(int32_t tipo, const char* clave, DataBuffer** datos_undo) {
    return api_boundary([&] {
        ORV_CHECK_AS(tipo == idxundo_MODIFICA_DATOS || tipo == idxundo_ELIMINA_CLAVE,
                     "tipo == idxundo_ELIMINA_CLAVE");
        // Tests only the address; a null buffer behind it is refused by check_record, since both
        // kinds must carry data.
        ORV_CHECK_NN(datos_undo);
        return make_taking(tipo, clave, datos_undo, nullptr, nullptr).release();
    });
}

ORVALO_API idxundo* idxundo_crea_relacion(int32_t tipo, const char* clave_principal,
                                          const char* clave_secundaria) {
    return api_boundary([&] {
        ORV_CHECK_AS(
            tipo == idxundo_CREA_RELACION_CLAVES || tipo == idxundo_ELIMINA_RELACION_CLAVES,
            "tipo == idxundo_ELIMINA_RELACION_CLAVES");
        // Both keys must be tested before make_relation, whose string_view parameters can't be
        // built from null.
        ORV_CHECK_NN(clave_principal);
        ORV_CHECK_NN(clave_secundaria);
        return undo::make_relation(tipo, clave_principal, clave_secundaria).release();
    });
}

ORVALO_API idxundo* idxundo_crea_hijos(const char* clave, StringArray** claves_secundarias) {
    return api_boundary([&] {
        ORV_CHECK_NN(claves_secundarias);
        return make_taking(idxundo_MODIFICA_HIJOS, clave, nullptr, nullptr, claves_secundarias)
            .release();
    });
}

// The copy shares nothing with its source: strings, used data bytes and children are duplicated,
// so either can be applied or freed alone.
ORVALO_API idxundo* idxundo_copia(const idxundo* u) {
    return api_boundary([&] {
        undo::check_record(u);
        return undo::copy_record(*u).release();
    });
}

ORVALO_API void idxundo_destruye(idxundo** u) {
    api_boundary([&] {
        ORV_CHECK_AS(u != nullptr, "(idxundo) != NULL");
        // The variable is cleared before the record is freed, so a repeated call finds null and
        // does nothing.
        undo::free_record(std::exchange(*u, nullptr));
    });
}

// Takes the record itself rather than the address of a variable, so the caller's pointer isn't
// cleared. Null is accepted.
ORVALO_API void idxundo_destruye_item(void* u) {
    api_boundary([&] { undo::free_record(static_cast<idxundo*>(u)); });
}

ORVALO_API void idxundo_graba(const idxundo* u, SaveStream* stream) {
    api_boundary([&] {
        // Checked before the stream is touched, so a malformed record leaves no partial output.
        undo::check_record(u);
        orv::codec::SaveStreamOut w(stream);
        orv::codec::write_record(w, *u);
    });
}

ORVALO_API idxundo* idxundo_lee(SaveStream* stream) {
    return api_boundary([&] {
        orv::codec::SaveStreamIn r(stream);
        return orv::codec::read_record(r).release();
    });
}

// The direction decides what a relation record does: idxundo_CREA_RELACION_CLAVES unrelates its
// keys here and relates them in a redo. Key, data and children records swap their own contents
// instead.
ORVALO_API void idxundo_aplica_deshacer(orvalo_t fichero, idxundo* u) {
    ORV_HANDLE_API(fichero, [&] { apply_one(fichero, u, undo::Direction::kUndo); });
}

ORVALO_API void idxundo_aplica_rehacer(orvalo_t fichero, idxundo* u) {
    ORV_HANDLE_API(fichero, [&] { apply_one(fichero, u, undo::Direction::kRedo); });
}

ORVALO_API orvalo_bool idxundo_solapan(const idxundo* a, const idxundo* b) {
    return api_boundary([&] {
        undo::check_record(a);
        undo::check_record(b);
        // Compares the principal keys alone: a relation from A to B doesn't overlap a data change
        // on B.
        return undo::overlap(*a, *b) ? CIERTO : FALSO;
    });
}

ORVALO_API const wchar_t* idxtrans_nombre(const idxtrans* t) {
    return api_boundary([&] {
        trans::check_transaction(t);
        // Points into the transaction's own string, so it's valid only while the transaction lives
        // and its name is unchanged.
        return t->nombre.c_str();
    });
}

ORVALO_API uint16_t idxtrans_id(const idxtrans* t) {
    return api_boundary([&] {
        trans::check_transaction(t);
        return t->id_transaccion;
    });
}

ORVALO_API uint32_t idxtrans_num_operaciones(const idxtrans* t) {
    return api_boundary([&] {
        trans::check_transaction(t);
        return plat::count_of(t->operaciones.size());
    });
}

ORVALO_API const idxundo* idxtrans_operacion(const idxtrans* t, uint32_t pos) {
    return api_boundary([&]() -> const idxundo* {
        trans::check_transaction(t);
        // Valid positions run from 0 to the count minus one; the subscript below does no checking
        // itself.
        plat::check_index(pos, t->operaciones.size());
        // Lent, not given: the transaction still owns the record, so it must not be passed to
        // idxundo_destruye.
        return t->operaciones[pos].get();
    });
}

ORVALO_API const MemoryFile* idxtrans_fichero_memoria(const idxtrans* t) {
    return api_boundary([&]() -> const MemoryFile* {
        trans::check_transaction(t);
        // Also lent; null when the transaction holds no memory file.
        return t->fichmem.get();
    });
}

ORVALO_API SortedStringArray* idxtrans_dame_claves_afectadas_ultima_transaccion(const idxtrans* t) {
    return api_boundary([&] {
        trans::check_transaction(t);
        return plat::new_sorted_string_array(trans::touched_keys(*t));
    });
}

ORVALO_API orvalo_bool idxtrans_solapan(const idxtrans* a, const idxtrans* b) {
    return api_boundary([&] {
        trans::check_transaction(a);
        trans::check_transaction(b);
        // Gathers the keys of a once and tests b against that set, rather than comparing records
        // pair by pair with idxundo_solapan.
        return trans::touches_any(*b, trans::touched_keys(*a)) ? CIERTO : FALSO;
    });
}

}  // extern "C"
