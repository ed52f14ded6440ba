// The exported file utilities: a database as its pair of files, tested,
// copied, renamed, deleted and dated without opening it, and the copies of
// the files of an open database.
#include <memory>
#include <string>
#include <utility>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "platform/strings.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/lifecycle/lifecycle.h"
#include "src/maintenance/file_set.h"
#include "src/maintenance/maintenance.h"

namespace orv::maint {
namespace {

plat::Env& env() { return *plat::Env::current(); }

int64_t size_of(plat::OpenFile& f) {
    const int64_t size = f.file().size();
    ORV_CHECK_AS_MSG(size >= 0, "the length of the file could be read",
                     f.path() + ": " + plat::error_text(static_cast<int>(size)));
    return size;
}

int64_t date_of(plat::OpenFile& f) {
    int64_t ns = 0;
    const int rc = f.file().mtime_ns(&ns);
    ORV_CHECK_AS_MSG(rc >= 0, "the date of the file could be read",
                     f.path() + ": " + plat::error_text(rc));
    return ns;
}

// The checks every copy of an open database's files makes first.
void check_copyable(const orvalo_s& fichero) {
    ORV_CHECK_AS(!fichero.en_memoria, "fichero->en_memoria == FALSO");
    ORV_CHECK_AS(!fichero.impedir_escritura_a_fichero,
                 "fichero->impedir_escritura_a_fichero == FALSO");
    ORV_CHECK_NN(fichero.fidx);
    ORV_CHECK_NN(fichero.fdatos);
}

// Copies the database whose live files are idx and dat through copy, which
// is given the files the copy is made of and the backup to roll it back by.
// No save or restore of the database may run while its state is read and
// copied: unless the caller's own locks keep saves out already (held), both
// files are held shared first. After a save that was cut short the live
// files may be half written and the backups are the truth (the next open for
// writing restores them): the copy is made of them, so that it is the
// database that open would give, and not the torn files. has_backups: the
// files are the database's own, not a numbered copy's.
template <class Copy>
bool copy_held(plat::OpenFile& idx, plat::OpenFile& dat, const std::string& base, bool has_backups,
               bool held, Copy&& copy) {
    plat::RegionLock lock_idx, lock_dat;
    if (!held) {
        lock_idx = plat::lock_whole_file(idx, plat::LockMode::kShared, 100);
        if (!lock_idx.valid()) return false;
        lock_dat = plat::lock_whole_file(dat, plat::LockMode::kShared, 100);
        if (!lock_dat.valid()) return false;
    }
    CutShortSource truth;
    if (has_backups && save_was_interrupted(base) && !open_cut_short_source(base, false, &truth))
        return false;
    return copy(truth.idx(idx), truth.dat(dat), truth.rollback ? &*truth.rollback : nullptr) ==
           Outcome::kDone;
}

// The same for the database of an open handle. A reader that holds its lock,
// and the writer, keep every save out already: a save waiting for that
// reader's lock must not refuse the copy (it could never end before the copy
// does).
template <class Copy>
bool copy_held(orvalo_s& fichero, Copy&& copy) {
    return copy_held(*fichero.fidx, *fichero.fdatos, fichero.base, fichero.indCopia == kNoCopy,
                     fichero.bloqueo_idx != nullptr || fichero.zona_escritor != nullptr,
                     std::forward<Copy>(copy));
}

}  // namespace

std::string utf8_path(const wchar_t* path) {
    ORV_CHECK_NN(path);
    auto narrow = plat::to_utf8(path);
    ORV_CHECK_MSG(narrow.has_value(), "the path can be converted to UTF-8");
    return *narrow;
}

bool copy_with_other_name(orvalo_s& fichero, const std::string& nombreCopia) {
    check_copyable(fichero);
    const std::string idx = member_of(nombreCopia, kExtIndex);
    const std::string dat = member_of(nombreCopia, kExtData);
    // Copying a database onto itself would replace its files by themselves
    // at best; it is refused before anything is touched.
    if (normalised_path(idx) == normalised_path(fichero.fidx->path())) return false;

    plat::DiskSpace space;
    if (env().free_space(plat::dir_of(idx), &space) < 0) return false;
    const double sum =
        static_cast<double>(size_of(*fichero.fidx)) + static_cast<double>(size_of(*fichero.fdatos));
    if (sum + sum / 10.0 > space.free_bytes) return false;

    Replacement dst(nombreCopia);
    if (!dst.claim()) return false;
    return copy_held(fichero,
                     [&](plat::OpenFile& idx, plat::OpenFile& dat, const Journal* rollback) {
                         return copy_into(idx, dat, dst, rollback, Sources::kHeld);
                     });
}

bool copy_history(orvalo_s& fichero, uint32_t num) {
    ORV_CHECK(num < 100);
    check_copyable(fichero);
    const std::string idx = file_name(fichero.base, kExtIndex, num);
    const std::string dat = file_name(fichero.base, kExtData, num);
    if (normalised_path(idx) == normalised_path(fichero.fidx->path())) return false;
    CopyDates dates;
    dates.set = true;
    dates.index_ns = date_of(*fichero.fidx);
    dates.data_ns = date_of(*fichero.fdatos);
    // A numbered copy has no backups of its own: the names of backups are
    // those of the database itself, which must not be touched.
    return copy_held(
        fichero, [&](plat::OpenFile& src_idx, plat::OpenFile& src_dat, const Journal* rollback) {
            return copy_numbered(src_idx, src_dat, idx, dat, dates, rollback, Sources::kHeld);
        });
}

bool copy_if_exists(const std::string& base, const std::string& copy) {
    if (!database_exists(base) || same_base(base, copy)) return false;
    std::unique_ptr<plat::OpenFile> fidx, fdat;
    plat::request_access(member_of(base, kExtIndex), plat::OpenMode::kRead, &fidx);
    if (fidx == nullptr) return false;
    plat::request_access(member_of(base, kExtData), plat::OpenMode::kRead, &fdat);
    if (fdat == nullptr) return false;
    Replacement dst(copy);
    return copy_held(*fidx, *fdat, base, true, false,
                     [&](plat::OpenFile& idx, plat::OpenFile& dat, const Journal* rollback) {
                         return dst.claim() ? copy_into(idx, dat, dst, rollback, Sources::kHeld)
                                            : Outcome::kRefused;
                     });
}

}  // namespace orv::maint

namespace {

using orv::diag::api_boundary;
namespace maint = orv::maint;

orvalo_bool to_bool(bool b) { return b ? CIERTO : FALSO; }

orv::plat::Env& env() { return *orv::plat::Env::current(); }

bool has_contents(const std::string& path) {
    const int64_t size = env().file_size(path);
    return size > 0;
}

orvalo_bool contains_data(const std::string& base) {
    return to_bool(has_contents(maint::member_of(base, orv::kExtIndex)) &&
                   has_contents(maint::member_of(base, orv::kExtData)));
}

}  // namespace

extern "C" {

ORVALO_API orvalo_bool orvalo_existe_fichero_u(const wchar_t* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return to_bool(maint::database_exists(maint::utf8_path(nombreBase)));
    });
}

ORVALO_API orvalo_bool orvalo_existe_fichero(const char* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return to_bool(maint::database_exists(nombreBase));
    });
}

ORVALO_API orvalo_bool orvalo_contiene_datos_fichero_u(const wchar_t* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return contains_data(maint::utf8_path(nombreBase));
    });
}

ORVALO_API orvalo_bool orvalo_contiene_datos_fichero(const char* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return contains_data(nombreBase);
    });
}

ORVALO_API orvalo_bool orvalo_se_puede_escribir(const char* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return to_bool(env().can_write(maint::member_of(nombreBase, orv::kExtData)) &&
                       env().can_write(maint::member_of(nombreBase, orv::kExtIndex)));
    });
}

ORVALO_API orvalo_bool orvalo_se_puede_leer(const char* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return to_bool(env().can_read(maint::member_of(nombreBase, orv::kExtData)) &&
                       env().can_read(maint::member_of(nombreBase, orv::kExtIndex)));
    });
}

ORVALO_API void orvalo_borra_fichero(const char* nombreBase) {
    api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        maint::delete_database(nombreBase);
    });
}

ORVALO_API orvalo_bool orvalo_borra_fichero_si_cerrado(const char* nombreBase) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return to_bool(maint::delete_database(nombreBase) == maint::Outcome::kDone);
    });
}

ORVALO_API orvalo_bool orvalo_copia_fichero_si_existe(const char* nombreBase,
                                                      const char* nombreCopia) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        ORV_CHECK_NN(nombreCopia);
        return to_bool(maint::copy_if_exists(nombreBase, nombreCopia));
    });
}

ORVALO_API orvalo_bool orvalo_renombra_fichero_si_existe(const char* nombreBase,
                                                         const char* nombreCopia) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        ORV_CHECK_NN(nombreCopia);
        if (!maint::database_exists(nombreBase)) return FALSO;
        if (maint::same_base(nombreBase, nombreCopia)) return CIERTO;
        return to_bool(maint::rename_database(nombreBase, nombreCopia) == maint::Outcome::kDone);
    });
}

ORVALO_API int64_t orvalo_dame_fecha_fichero(const char* nombreBase) {
    return api_boundary([&]() -> int64_t {
        ORV_CHECK_NN(nombreBase);
        int64_t ns = 0;
        if (env().mtime_ns(maint::member_of(nombreBase, orv::kExtData), &ns) < 0) return 0;
        return ns;
    });
}

ORVALO_API orvalo_bool orvalo_cambia_fecha_fichero(const char* nombreBase, int64_t fecha) {
    return api_boundary([&] {
        ORV_CHECK_NN(nombreBase);
        return to_bool(env().set_mtime_ns(maint::member_of(nombreBase, orv::kExtData), fecha) >= 0);
    });
}

ORVALO_API orvalo_bool orvalo_copia_fichero_con_otro_nombre_u(orvalo_t fichero,
                                                              const wchar_t* nombreCopia) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(nombreCopia);
        return to_bool(maint::copy_with_other_name(*fichero, maint::utf8_path(nombreCopia)));
    });
}

ORVALO_API orvalo_bool orvalo_copia_fichero_con_otro_nombre(orvalo_t fichero,
                                                            const char* nombreCopia) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(nombreCopia);
        return to_bool(maint::copy_with_other_name(*fichero, nombreCopia));
    });
}

ORVALO_API orvalo_bool orvalo_copia_fichero_historial(orvalo_t fichero, uint32_t num) {
    return ORV_HANDLE_API(fichero, [&] { return to_bool(maint::copy_history(*fichero, num)); });
}

}  // extern "C"
