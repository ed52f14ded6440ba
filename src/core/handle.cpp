// The handle record, its state queries and its warnings callback.
#include "src/core/handle.h"

#include "platform/callback.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "platform/strings.h"
#include "src/core/events.h"
#include "src/storage/free_space.h"

orvalo_s::orvalo_s(uint32_t ind_copia)
    : libres(std::make_unique<orv::FreeList>()), indCopia(ind_copia) {}

orvalo_s::~orvalo_s() {
    // Locks go before the files they were taken on.
    bloqueo_idx.reset();
    zona_escritor.reset();
    // The handle has owned the callback since its registration, which cleared the caller's
    // pointer.
    if (callback_avisos != nullptr) Callback_destroy(&callback_avisos);
}

namespace orv {

// ORV_HANDLE_API runs this before its body and ORV_HANDLE_QUERY does not, so none of the functions
// exported below is stopped by a refused reopening.
void check_usable(const orvalo_s& h) {
    ORV_CHECK_AS_MSG(!h.reapertura_rechazada, "the handle was reopened after its temporary close",
                     h.base +
                         ": its reopening was refused; close the handle (without saving) "
                         "and open the database again");
}

// The event record lives on this function's stack, so a callback may read it only during the call.
void raise_event(orvalo_s& fichero, uint32_t codigo) {
    if (fichero.callback_avisos == nullptr) return;
    orvalo_aviso_t aviso{&fichero, codigo};
    plat::invoke(*fichero.callback_avisos, &aviso);
}

}  // namespace orv

static orvalo_bool as_bool(bool v) { return v ? CIERTO : FALSO; }

extern "C" {

// The copy is malloc'd and belongs to the caller, so it stays valid after the handle is closed.
ORVALO_API char* orvalo_ruta_completa_sin_ext(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return orv::plat::dup_cstr(fichero->base); });
}

ORVALO_API wchar_t* orvalo_ruta_completa_sin_ext_u(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return WideStr_copy(fichero->nombreBase.c_str()); });
}

// The version held for the index file, not the one chosen for the next save; the two can differ.
ORVALO_API uint16_t orvalo_version(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return fichero->version; });
}

ORVALO_API int orvalo_tipo_acceso(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&]() -> int {
        int32_t tipo_acceso = fichero->tipo_acceso;
        // A value outside 0 to 2 is a fatal error and never reaches the caller.
        ORV_CHECK(tipo_acceso >= 0 && tipo_acceso <= 2);
        return tipo_acceso;
    });
}

ORVALO_API orvalo_bool orvalo_emplea_offsets_64_bits(orvalo_t fichero) {
    // Exactly 1 counts; any other stored value gives FALSO.
    return ORV_HANDLE_QUERY(fichero, [&] { return as_bool(fichero->offsets_64 == 1); });
}

ORVALO_API orvalo_bool orvalo_hay_cambios(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return as_bool(fichero->hay_cambios); });
}

ORVALO_API orvalo_bool orvalo_esta_bloqueado(orvalo_t fichero) {
    // Reports the lock on the index file alone: a handle that holds only zona_escritor gives
    // FALSO.
    return ORV_HANDLE_QUERY(fichero, [&] { return as_bool(fichero->bloqueo_idx != nullptr); });
}

ORVALO_API orvalo_bool orvalo_es_fichero_en_memoria(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return as_bool(fichero->en_memoria); });
}

ORVALO_API orvalo_bool orvalo_es_fichero_en_servidor(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return as_bool(fichero->en_servidor); });
}

ORVALO_API orvalo_bool orvalo_tiene_activada_escritura_simulada(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return as_bool(fichero->impedir_escritura_a_fichero); });
}

ORVALO_API orvalo_t orvalo_set_realizar_copia_seguridad_antes_grabar(orvalo_t fichero,
                                                                     orvalo_bool realizar) {
    return ORV_HANDLE_QUERY(fichero, [&] {
        // Any value other than FALSO turns backups on.
        fichero->copia_seguridad = realizar != FALSO;
        return fichero;
    });
}

ORVALO_API orvalo_t orvalo_set_version_a_grabar(orvalo_t fichero, uint16_t version) {
    return ORV_HANDLE_QUERY(fichero, [&] {
        ORV_CHECK_MSG(version == 4 || version == 5, "an index file version to write: 4 or 5");
        // Choosing the version already set leaves the change flags alone, so it causes no save.
        // Going from 4 to 5 sets both flags, and going back to 4 does not clear them. A database
        // in memory only records the number.
        if (fichero->version_a_grabar != version) {
            fichero->version_a_grabar = version;
            // The next save writes the whole index file in the new version.
            if (!fichero->en_memoria) {
                fichero->hay_cambios = true;
                fichero->hay_cambios_en_idx = true;
            }
        }
        return fichero;
    });
}

ORVALO_API uint16_t orvalo_version_a_grabar(orvalo_t fichero) {
    return ORV_HANDLE_QUERY(fichero, [&] { return fichero->version_a_grabar; });
}

// Ownership moves from the caller to the handle: the caller's pointer is set to null and the
// handle's destructor destroys the callback. A handle takes one callback in its life, as a second
// registration is a fatal error. The checks come before the transfer, so a refused call leaves the
// caller's pointer as it was.
ORVALO_API void orvalo_registra_funcion_avisos(orvalo_t fichero, Callback** callback) {
    ORV_HANDLE_QUERY(fichero, [&] {
        ORV_CHECK_NN(callback);
        ORV_CHECK_NN(*callback);
        ORV_CHECK(fichero->callback_avisos == NULL);
        fichero->callback_avisos = *callback;
        *callback = nullptr;
    });
}

}  // extern "C"
