// Per-key client locks: a caller serving several clients marks keys as locked
// by one of them. The locks live only in the key entries of the handle (a
// count and the holder); they are never written to the index file and have
// nothing to do with the byte-range locks between processes. The library
// counts and reports them; refusing a change is the caller's decision. A key
// has one holder: a lock of a group in which another client holds a key is
// refused as a whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/process.h"
#include "src/core/handle.h"

namespace orv {
namespace {

constexpr uint32_t kMaxLocks = 1000;

bool locked(const blqocup& e) { return e.num_bloqueos > 0; }

void unlock_entirely(blqocup& e) {
    e.num_bloqueos = 0;
    e.id_cliente = kNoClient;
}

// The entries to lock, one per occurrence of an existing key in claves,
// after every check (a key may occur more than once and then counts twice).
// *refused is set when a key is held by another client: then nothing may be
// locked, or that client would hold a count it can never release.
std::vector<blqocup*> entries_to_lock(const KeyIndex& index, const StringArray& claves,
                                      uint32_t id_cliente, bool* refused) {
    const bool en_prueba = plat::test_mode();
    std::vector<blqocup*> entries;
    entries.reserve(claves.items.size());
    std::unordered_map<const blqocup*, uint32_t> added;
    for (const std::string& clave : claves.items) {
        blqocup* e = index.get(clave);
        if (e == nullptr) {
            ORV_CHECK_AS_MSG(!en_prueba, "existe_clave_a_bloquear == CIERTO", clave);
            continue;  // outside test mode a missing key is skipped
        }
        if (en_prueba) {
            const uint64_t bloqueos = static_cast<uint64_t>(e->num_bloqueos) + added[e]++;
            ORV_CHECK_AS_MSG(bloqueos < kMaxLocks, "blqocup->num_bloqueos < 1000", clave);
        }
        if (locked(*e) && e->id_cliente != id_cliente) *refused = true;
        entries.push_back(e);
    }
    return entries;
}

// The entries to unlock, one per occurrence of an existing key that is still
// locked at that point of the walk, after every check.
std::vector<blqocup*> entries_to_unlock(const KeyIndex& index, const StringArray& claves,
                                        uint32_t id_cliente) {
    const bool en_prueba = plat::test_mode();
    std::vector<blqocup*> entries;
    entries.reserve(claves.items.size());
    std::unordered_map<const blqocup*, uint32_t> removed;
    for (const std::string& clave : claves.items) {
        blqocup* e = index.get(clave);
        if (e == nullptr) continue;
        uint32_t& ya = removed[e];
        if (e->num_bloqueos > ya) {
            ORV_CHECK_AS_MSG(e->id_cliente == id_cliente, "blqocup->id_cliente == id_cliente",
                             clave + ": held by " + std::to_string(e->id_cliente) +
                                 ", unlocked by " + std::to_string(id_cliente));
            ++ya;
            entries.push_back(e);
        } else {
            ORV_CHECK_AS_MSG(!en_prueba, "blqocup->num_bloqueos > 0", clave);
        }
    }
    return entries;
}

}  // namespace
}  // namespace orv

extern "C" {

ORVALO_API orvalo_bool orvalo_bloquea_grupo_claves(orvalo_t fichero, const StringArray* claves,
                                                   uint32_t id_cliente) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(claves);
        bool refused = false;
        const std::vector<orv::blqocup*> entries =
            orv::entries_to_lock(fichero->claves, *claves, id_cliente, &refused);
        if (refused) return FALSO;
        for (orv::blqocup* e : entries) {
            if (!orv::locked(*e)) e->id_cliente = id_cliente;
            // Outside test mode nothing bounds the count; it never wraps to 0,
            // which would leave a holder on an unlocked key.
            if (e->num_bloqueos < UINT32_MAX) ++e->num_bloqueos;
        }
        return CIERTO;
    });
}

ORVALO_API void orvalo_desbloquea_grupo_claves(orvalo_t fichero, const StringArray* claves,
                                               uint32_t id_cliente) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(claves);
        for (orv::blqocup* e : orv::entries_to_unlock(fichero->claves, *claves, id_cliente)) {
            if (--e->num_bloqueos == 0) e->id_cliente = orv::kNoClient;
        }
    });
}

ORVALO_API void orvalo_elimina_bloqueos_cliente(orvalo_t fichero, uint32_t id_cliente) {
    return ORV_HANDLE_API(fichero, [&] {
        fichero->claves.for_each_from(0, [&](uint32_t, orv::blqocup& e) {
            if (orv::locked(e) && e.id_cliente == id_cliente) orv::unlock_entirely(e);
            return true;
        });
    });
}

ORVALO_API orvalo_bool orvalo_esta_bloqueada_clave(orvalo_t fichero, const char* clave,
                                                   uint32_t id_cliente) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(clave);
        const orv::blqocup* e = fichero->claves.get(clave);
        return e != nullptr && orv::locked(*e) && e->id_cliente != id_cliente ? CIERTO : FALSO;
    });
}

ORVALO_API orvalo_bool orvalo_hay_alguna_clave_bloqueada(
    orvalo_t fichero, const StringArray* claves, uint32_t id_cliente, uint32_t* id_cliente_bloqueo,
    orvalo_bool* alguna_clave_bloqueada_por_otro_usuario, orvalo_bool* alguna_clave_inexistente) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(claves);
        ORV_CHECK_NN(id_cliente_bloqueo);
        ORV_CHECK_NN(alguna_clave_bloqueada_por_otro_usuario);
        ORV_CHECK_NN(alguna_clave_inexistente);
        *id_cliente_bloqueo = orv::kNoClient;
        *alguna_clave_bloqueada_por_otro_usuario = FALSO;
        *alguna_clave_inexistente = FALSO;
        orvalo_bool alguna_bloqueada = FALSO;
        for (const std::string& clave : claves->items) {
            const orv::blqocup* e = fichero->claves.get(clave);
            if (e == nullptr) {
                *alguna_clave_inexistente = CIERTO;
                break;
            }
            if (!orv::locked(*e)) continue;
            alguna_bloqueada = CIERTO;
            *id_cliente_bloqueo = e->id_cliente;
            if (e->id_cliente != id_cliente) {
                *alguna_clave_bloqueada_por_otro_usuario = CIERTO;
                break;
            }
        }
        return alguna_bloqueada;
    });
}

ORVALO_API orvalo_bool orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(orvalo_t fichero,
                                                                          uint32_t id_cliente) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        orvalo_bool hay = FALSO;
        fichero->claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
            if (orv::locked(e) && e.id_cliente != id_cliente) hay = CIERTO;
            return hay == FALSO;
        });
        return hay;
    });
}

ORVALO_API void orvalo_libera_clave(char** clave) {
    orv::diag::api_boundary([&] {
        ORV_CHECK_NN(clave);
        std::free(*clave);
        *clave = nullptr;
    });
}

}  // extern "C"
