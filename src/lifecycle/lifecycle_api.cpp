// The exported operations of opening, creating, saving, closing and read
// locks.
#include <string>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/core/registry.h"
#include "src/lifecycle/lifecycle.h"
#include "src/lifecycle/read_locks.h"

namespace {

using orv::diag::api_boundary;

// Text that cannot be converted fails the check, so no altered path is ever opened.
std::string utf8_path(const wchar_t* path) {
    auto narrow = orv::plat::to_utf8(path);
    ORV_CHECK_MSG(narrow.has_value(), "the path can be converted to UTF-8");
    return *narrow;
}

// Saves pending changes, but shows no progress.
void close_at_exit(orvalo_s** h) { orv::close_database(h, true, false); }

// Each opening or creating call runs this before it makes a handle, so the closer is in place by
// the time one exists. Repeating it sets the same function again.
void install_exit_closer() { orv::set_exit_closer(close_at_exit); }

// Opens for reading and takes a read lock; closes again unless it got one.
orvalo_s* open_reader(const std::string& base, uint32_t* resultado) {
    // The open does not insist on the requested mode; lock_after_open's code decides whether the
    // handle is kept.
    orv::OpenRefusal why = orv::OpenRefusal::kNone;
    orvalo_s* h = orv::open_database(base, orv::kNoCopy, ORVALO_LECTURA, false, false, &why);
    if (h == nullptr) {
        // A save of another process that outlasted the wait refused the read
        // lock the open takes to read the index, as a refused read lock does.
        *resultado = why == orv::OpenRefusal::kSaveInProgress ? orv::kReadLockRefused
                                                              : orv::kNotAccessible;
        return nullptr;
    }
    *resultado = orv::lock_after_open(*h);
    // Closed without saving. The function still returns h, so it relies on close_database to null
    // it through the pointer.
    if (*resultado != orv::kOpenedReader) orv::close_database(&h, false, false);
    return h;
}

}  // namespace

extern "C" {

// With the last argument true, the granted mode must be the requested one. No result code is
// reported and lock_after_open is not called; orvalo_bloquea is the call that takes a read lock.
ORVALO_API orvalo_t orvalo_abre_fichero_u(const wchar_t* path, int tipo_acceso,
                                          orvalo_bool exclusivo) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(path);
        install_exit_closer();
        return orv::open_database(utf8_path(path), orv::kNoCopy, tipo_acceso, exclusivo != FALSO,
                                  true);
    });
}

ORVALO_API orvalo_t orvalo_abre_fichero(const char* path, int tipo_acceso, orvalo_bool exclusivo) {
    return api_boundary([&]() -> orvalo_t {
        // Must come before the call below, which builds a std::string from path; doing that from a
        // null pointer is undefined.
        ORV_CHECK_NN(path);
        install_exit_closer();
        return orv::open_database(path, orv::kNoCopy, tipo_acceso, exclusivo != FALSO, true);
    });
}

// A copy is opened for reading and without exclusive access, whatever the caller would prefer.
ORVALO_API orvalo_t orvalo_abre_copia_seguridad(const char* path, uint32_t indCopia) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(path);
        // The number is unsigned, so a caller's -1 arrives as 4294967295 and fails here too.
        ORV_CHECK(indCopia <= 99);
        install_exit_closer();
        return orv::open_database(path, indCopia, ORVALO_LECTURA, false, true);
    });
}

// Tries to become the writer and falls back to reading when another handle already is. *resultado
// is set on each path that returns, so the caller can tell a writer (0) from a reader (1), and a
// refused read lock (2) from a database that is not accessible (4).
ORVALO_API orvalo_t orvalo_abre_escritor_exclusivo(const char* nombreBase, orvalo_bool en_servidor,
                                                   uint32_t* resultado) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(nombreBase);
        ORV_CHECK_NN(resultado);
        install_exit_closer();
        orv::OpenRefusal why = orv::OpenRefusal::kNone;
        orvalo_s* h =
            orv::open_database(nombreBase, orv::kNoCopy, ORVALO_ESCRITURA, false, false, &why);
        // Only this refusal leads to a second attempt. A save in progress or an unusable database
        // is reported at once.
        if (h == nullptr && why == orv::OpenRefusal::kOtherWriter) {
            // Another process is the writer: the database is still readable.
            h = open_reader(nombreBase, resultado);
            // open_reader may fail as well; it has then already set *resultado, and there is no
            // handle to mark.
            if (h != nullptr) h->en_servidor = en_servidor != FALSO;
            return h;
        }
        if (h == nullptr) {
            *resultado = why == orv::OpenRefusal::kSaveInProgress ? orv::kReadLockRefused
                                                                  : orv::kNotAccessible;
            return nullptr;
        }
        *resultado = orv::lock_after_open(*h);
        // A reader is accepted here too: the open was made without the mode check, so read mode
        // may be granted although writing was requested.
        if (*resultado == orv::kOpenedWriter || *resultado == orv::kOpenedReader) {
            h->en_servidor = en_servidor != FALSO;
            return h;
        }
        // Another writer was turned away when the database opened; what is
        // left is a handle without its lock, closed again.
        orv::close_database(&h, false, false);
        return nullptr;
    });
}

// Never asks for write access. A handle comes back only with result 1; otherwise *resultado says
// why there is none.
ORVALO_API orvalo_t orvalo_abre_lector_sin_escritor(const char* nombreBase, uint32_t* resultado) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(nombreBase);
        ORV_CHECK_NN(resultado);
        install_exit_closer();
        return open_reader(nombreBase, resultado);
    });
}

// Replaces a database already at this path. A null result carries no reason; orvalo_crea_exclusivo
// reports one.
ORVALO_API orvalo_t orvalo_crea_fichero_u(const wchar_t* path, orvalo_bool exclusivo) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(path);
        install_exit_closer();
        return orv::create_database(utf8_path(path), exclusivo != FALSO);
    });
}

ORVALO_API orvalo_t orvalo_crea_fichero(const char* path, orvalo_bool exclusivo) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(path);
        install_exit_closer();
        return orv::create_database(path, exclusivo != FALSO);
    });
}

// Despite the name, exclusive access is not requested (the false below). What is reported is
// whether the new handle got its writer's zone or read lock.
ORVALO_API orvalo_t orvalo_crea_exclusivo(const char* path, uint32_t* resultado) {
    return api_boundary([&]() -> orvalo_t {
        ORV_CHECK_NN(path);
        ORV_CHECK_NN(resultado);
        install_exit_closer();
        bool other_writer = false;
        // other_writer starts false, so a refusal for another cause gives 4 and only a known
        // writer gives 3.
        orvalo_s* h = orv::create_database(path, false, &other_writer);
        if (h == nullptr) {
            *resultado = other_writer ? orv::kOtherWriter : orv::kNotAccessible;
            return nullptr;
        }
        *resultado = orv::lock_after_open(*h);
        if (*resultado == orv::kOpenedWriter || *resultado == orv::kOpenedReader) return h;
        // Without its lock the handle is of no use to the caller, so it is closed unsaved and
        // *resultado keeps the code from lock_after_open.
        orv::close_database(&h, false, false);
        return nullptr;
    });
}

// Works from the path alone and returns no handle, so the exit closer is not installed. A save
// still running elsewhere answers FALSO.
ORVALO_API orvalo_bool orvalo_con_grabacion_interrumpida(const char* path) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(path);
        return orv::save_was_cut_short(path) ? CIERTO : FALSO;
    });
}

// Saves with the progress window; the handle stays open. The next function does the same without
// it.
ORVALO_API void orvalo_flush_fichero(orvalo_t fichero) {
    ORV_HANDLE_API(fichero, [&] { orv::save(*fichero, true); });
}

ORVALO_API void orvalo_flush_fichero_sin_progreso(orvalo_t fichero) {
    ORV_HANDLE_API(fichero, [&] { orv::save(*fichero, false); });
}

ORVALO_API void orvalo_cierra_fichero(orvalo_t* fichero) {
    api_boundary([&] {
        ORV_CHECK_NN(fichero);
        orvalo_s* h = *fichero;
        // The save runs as an operation on the handle, while the close, which destroys the handle,
        // stays outside that call. The close is told not to save because it has just been done.
        ORV_HANDLE_API(h, [&] { orv::save(*h, true); });
        orv::close_database(fichero, false, false);
    });
}

ORVALO_API void orvalo_cierra_fichero_sin_progreso(orvalo_t* fichero) {
    api_boundary([&] {
        ORV_CHECK_NN(fichero);
        orvalo_s* h = *fichero;
        ORV_HANDLE_API(h, [&] { orv::save(*h, false); });
        orv::close_database(fichero, false, false);
    });
}

// Changes made since the last save are lost.
ORVALO_API void orvalo_cierra_fichero_sin_guardar(orvalo_t* fichero) {
    api_boundary([&] { orv::close_database(fichero, false, false); });
}

// Saves before closing the files, and keeps the handle and its lock data. Pair it with
// orvalo_reabre_tras_cierre_temporal before using the files again.
ORVALO_API void orvalo_cierra_temporalmente(orvalo_t fichero) {
    ORV_HANDLE_API(fichero, [&] { orv::close_temporarily(*fichero); });
}

ORVALO_API void orvalo_reabre_tras_cierre_temporal(orvalo_t fichero) {
    // May be tried again after a refusal.
    ORV_HANDLE_QUERY(fichero, [&] { orv::reopen_after_temporary_close(*fichero); });
}

// Takes the handle's address because a refusal destroys the handle and nulls the caller's pointer.
// After a result of 0 there is nothing left to close.
ORVALO_API int orvalo_reabre_en_modo_solo_lectura(orvalo_t* orvalo) {
    return api_boundary([&]() -> int {
        ORV_CHECK_NN(orvalo);
        // The usability test is made here directly, before the call that may destroy the handle.
        if (*orvalo != nullptr) orv::check_usable(**orvalo);
        return static_cast<int>(orv::reopen_read_only(orvalo));
    });
}

// Passing nullptr asks for no report of changed data; the next function is the variant that gives
// one.
ORVALO_API int orvalo_bloquea(orvalo_t fichero) {
    return ORV_HANDLE_API(
        fichero, [&]() -> int { return static_cast<int>(orv::take_read_lock(*fichero, nullptr)); });
}

ORVALO_API int orvalo_bloquea_y_dime_si_datos_cambiados(orvalo_t fichero,
                                                        orvalo_bool* datos_cambiados) {
    return ORV_HANDLE_API(fichero, [&]() -> int {
        ORV_CHECK_NN(datos_cambiados);
        // Starts false and is copied out whatever take_read_lock returns, so the caller's variable
        // is set even when the lock is refused.
        bool changed = false;
        int r = static_cast<int>(orv::take_read_lock(*fichero, &changed));
        *datos_cambiados = changed ? CIERTO : FALSO;
        return r;
    });
}

ORVALO_API void orvalo_quita_bloqueo(orvalo_t fichero) {
    ORV_HANDLE_API(fichero, [&] { orv::release_read_lock(*fichero); });
}

// The window belongs to no one handle: it serves the saves and lock waits of them all. Null brings
// back the built-in one.
ORVALO_API void orvalo_usa_ventana_progreso(ProgressWindow* ventana) {
    api_boundary([&] { orv::set_progress_window(ventana); });
}

}  // extern "C"
