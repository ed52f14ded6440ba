// Reading the data and the parents of several keys in one call.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/relations/relation_store.h"
#include "src/storage/data_blocks.h"

extern "C" {

ORVALO_API PointerArray* orvalo_lee_datos_de_multiples_claves(orvalo_t fichero,
                                                              const SortedStringArray* claves,
                                                              PointerArray** padres_de_claves) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(claves);
        ORV_CHECK_NN(padres_de_claves);
        // Owned until the end: a key that is missing or cannot be read ends
        // the call with nothing handed out and nothing leaked.
        std::vector<orv::plat::DataBufferPtr> datos;
        std::vector<std::unique_ptr<StringArray>> padres;
        datos.reserve(claves->items.size());
        padres.reserve(claves->items.size());
        for (const std::string& clave : claves->items) {
            datos.emplace_back(orv::try_read_data(*fichero, clave));
            orv::rel::IdxrelPtr r =
                datos.back() != nullptr ? orv::rel::try_read_relations(*fichero, clave) : nullptr;
            if (r == nullptr) {
                // A block whose zone lock was refused (after the warning): no
                // partial result.
                *padres_de_claves = nullptr;
                return static_cast<PointerArray*>(nullptr);
            }
            padres.emplace_back(std::exchange(r->padres, nullptr));
        }
        std::unique_ptr<PointerArray> d(orv::plat::new_pointer_array());
        std::unique_ptr<PointerArray> p(orv::plat::new_pointer_array());
        d->items.reserve(datos.size());
        p->items.reserve(padres.size());
        for (auto& b : datos) d->items.push_back(b.release());
        for (auto& a : padres) p->items.push_back(a.release());
        *padres_de_claves = p.release();
        return d.release();
    });
}

}  // extern "C"
