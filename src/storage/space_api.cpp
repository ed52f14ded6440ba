// The exported operations that report on the space of a database's files.
#include <string>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/numconv.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/storage/free_space.h"

namespace {

const orv::FreeList& free_list(const orvalo_s* fichero) {
    ORV_CHECK_NN(fichero->libres);
    return *fichero->libres;
}

// The length on disk of one of the handle's files, narrowed to 32 bits. A
// handle without that file (a database held in memory) has none: 0.
uint32_t length_on_disk(orv::plat::OpenFile* file) {
    if (file == nullptr) return 0;
    const int64_t tamfich = file->file().size();
    ORV_CHECK_MSG(tamfich >= 0,
                  file->path() + ": " + orv::plat::error_text(static_cast<int>(tamfich)));
    return orv::plat::narrow<uint32_t>(tamfich);
}

}  // namespace

extern "C" {

ORVALO_API uint32_t orvalo_num_bloques_libres(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] { return free_list(fichero).count(); });
}

ORVALO_API void orvalo_datos_bloque_libre(orvalo_t fichero, uint32_t pos, int64_t* offset_bloque,
                                          uint32_t* tamanyo_bloque) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(offset_bloque);
        ORV_CHECK_NN(tamanyo_bloque);
        const orv::FreeList& libres = free_list(fichero);
        ORV_CHECK_AS(pos < libres.count(), "pos < fichero->num_bloques_libres");
        const orv::blqlibre entry = libres.at(pos);
        *offset_bloque = entry.offset;
        *tamanyo_bloque = entry.tamanyo;
    });
}

ORVALO_API void orvalo_datos_bloque(orvalo_t fichero, uint32_t pos, int64_t* offset_bloque,
                                    uint32_t* tamanyo_bloque, int64_t* offset_relacion,
                                    uint32_t* tamanyo_relacion) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(offset_bloque);
        ORV_CHECK_NN(tamanyo_bloque);
        ORV_CHECK_NN(offset_relacion);
        ORV_CHECK_NN(tamanyo_relacion);
        ORV_CHECK(pos < fichero->claves.size());
        const orv::blqocup* blqocup = fichero->claves.at(pos);
        *offset_bloque = blqocup->offset_datos;
        *tamanyo_bloque = blqocup->tamanyo_datos;
        *offset_relacion = blqocup->offset_relaciones;
        *tamanyo_relacion = blqocup->tamanyo_relaciones;
    });
}

// The share of the data file that is free. Without keys the whole file is
// free space: 1.0 when any free block is listed, else 0.0. With keys, the free
// bytes (an unsigned 32-bit sum, as the measure has always been computed)
// over tam_fdatos; with keys and no free block, 0.0. With keys, free blocks
// and a tam_fdatos of 0 (every free range lies at the end of the file, past
// every block) the quotient has no value: 1.0 when the free blocks hold any
// byte, like an empty file, else 0.0.
ORVALO_API double orvalo_fragmentacion(orvalo_t fichero, uint64_t* tam_fdatos_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        const orv::FreeList& libres = free_list(fichero);
        if (tam_fdatos_opc != nullptr) *tam_fdatos_opc = fichero->tam_fdatos;
        if (fichero->claves.empty()) return libres.count() > 0 ? 1.0 : 0.0;
        if (libres.count() == 0) return 0.0;
        if (fichero->tam_fdatos == 0) return libres.total_size() > 0 ? 1.0 : 0.0;
        // The free bytes are summed in 64 bits: a 32-bit sum would wrap once
        // more than 4 GiB are free and report a large file as compact.
        return static_cast<double>(libres.total_size()) / static_cast<double>(fichero->tam_fdatos);
    });
}

ORVALO_API void orvalo_dame_tamanyo_ficheros(orvalo_t fichero, uint32_t* tam_idx_opc,
                                             uint32_t* tam_datos_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        // Both lengths are taken before either is stored, so a failure leaves
        // the caller's values as they were.
        const uint32_t tam_idx = tam_idx_opc ? length_on_disk(fichero->fidx.get()) : 0;
        const uint32_t tam_datos = tam_datos_opc ? length_on_disk(fichero->fdatos.get()) : 0;
        if (tam_idx_opc != nullptr) *tam_idx_opc = tam_idx;
        if (tam_datos_opc != nullptr) *tam_datos_opc = tam_datos;
    });
}

}  // extern "C"
