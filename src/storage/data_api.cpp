// The exported operations on the data of keys.
#include <string>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/storage/data_blocks.h"

extern "C" {

// FALSO is not always a failure: while undo is being recorded, data equal to the stored bytes are
// not written and give FALSO, as does a refused read of the old data.
ORVALO_API orvalo_bool orvalo_escribe_datos(orvalo_t fichero, const char* clave,
                                            const DataBuffer* datos) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(clave);
        ORV_CHECK_NN(datos);
        return orv::write_data(*fichero, clave, *datos, true, orv::NewKey::kMustBeValid) ? CIERTO
                                                                                         : FALSO;
    });
}

// Without undo the old data are neither read nor compared, so writing the same bytes again still
// returns CIERTO.
ORVALO_API orvalo_bool orvalo_escribe_datos_sin_transaccion(orvalo_t fichero, const char* clave,
                                                            const DataBuffer* datos) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(clave);
        ORV_CHECK_NN(datos);
        return orv::write_data(*fichero, clave, *datos, false, orv::NewKey::kMustBeValid) ? CIERTO
                                                                                          : FALSO;
    });
}

// A key with empty data gives a buffer with ocupado 0; nullptr means the read was refused.
ORVALO_API DataBuffer* orvalo_lee_datos(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        return orv::try_read_data(*fichero, clave);
    });
}

// A key that still has a relation block is a fatal error; FALSO leaves the key in place.
ORVALO_API orvalo_bool orvalo_borra_datos(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(clave);
        return orv::delete_key(*fichero, clave) ? CIERTO : FALSO;
    });
}

}  // extern "C"
