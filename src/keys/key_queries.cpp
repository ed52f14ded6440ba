// Key enumeration and queries, answered from the in-memory key index alone:
// existence and position of a key, its neighbours, the keys of a prefix (as
// an array, a count, a range of positions or a walk with the caller's
// function), all keys, and the keys that meet the caller's condition.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "src/keys/prefix_range.h"

namespace orv {
namespace {

// Steps through the keys in order from a position while host code, run
// between the steps, may insert or delete keys.
//
// Each step remembers a copy of the key it stands on. Moving on, it looks at
// the position again: when the same key is still there, the next key is the
// next position (what a plain position counter does); when keys were inserted
// or deleted before it, the position is found again from the remembered key.
// So a key that exists throughout is visited once, however the host changes
// the index, and a key inserted past the current one is still reached. One
// descent of the index per step.
class KeyStepper {
public:
    KeyStepper(const KeyIndex& claves, uint32_t pos) : claves_(claves) { load(pos); }

    bool valid() const { return valid_; }
    // A copy of the current key, NUL-terminated (safe to hand to host code,
    // which may delete the key meanwhile).
    const std::string& key() const { return key_; }

    void advance() {
        // Nothing was inserted or removed since the last step: the next key
        // is the next item of the tree, O(1).
        if (cursor_ok_ && claves_.changes() == changes_) {
            cursor_.next();
            ++pos_;
            take_cursor();
            return;
        }
        if (!step_from(pos_)) {
            uint32_t pos = 0;
            const bool still_there = claves_.find(key_, &pos);
            if (still_there) {
                step_from(pos);
            } else {
                load(pos);  // the key went: its successor now stands at its place
            }
        }
    }

private:
    // Loads the key at pos.
    void load(uint32_t pos) {
        pos_ = pos;
        cursor_ = claves_.cursor_at(pos);
        take_cursor();
    }

    void take_cursor() {
        changes_ = claves_.changes();
        cursor_ok_ = true;
        valid_ = cursor_.valid();
        if (valid_) key_.assign(cursor_.entry().key());
    }

    // When the current key stands at pos, moves to the one after it (one
    // descent for both) and returns true.
    bool step_from(uint32_t pos) {
        if (pos >= claves_.size()) return false;
        bool here = false;
        valid_ = false;
        claves_.for_each_from(pos, [&](uint32_t p, const blqocup& e) {
            if (p == pos) {
                here = e.key() == key_;
                return here;
            }
            key_.assign(e.key());
            valid_ = true;
            return false;
        });
        if (here) {
            pos_ = pos + 1;
            cursor_ = claves_.cursor_at(pos_);
            changes_ = claves_.changes();
            cursor_ok_ = true;
        } else {
            valid_ = true;  // the key copy is untouched
        }
        return here;
    }

    const KeyIndex& claves_;
    uint32_t pos_ = 0;
    bool valid_ = false;
    std::string key_;
    KeyIndex::Cursor cursor_;
    uint64_t changes_ = 0;
    bool cursor_ok_ = false;
};

char* copy_of_key_at(const KeyIndex& claves, uint32_t pos) {
    if (pos >= claves.size()) return nullptr;
    return plat::dup_cstr(claves.at(pos)->key());
}

// The keys from position first to last, in order.
std::vector<std::string> keys_between(const KeyIndex& claves, uint32_t first, uint32_t last) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(last) - first + 1);
    claves.for_each_from(first, [&](uint32_t pos, const blqocup& e) {
        if (pos > last) return false;
        keys.emplace_back(e.key());
        return true;
    });
    return keys;
}

void walk_prefix(const KeyIndex& claves, std::string_view prefijo, orvalo_accion_clave accion,
                 void* datos) {
    orvalo_bool parar = FALSO;
    // Keys that start with the prefix sort at or after it, in one run: the
    // walk starts at the prefix's place and ends at the first key past the
    // run (an empty prefix starts at 0 and runs to the end).
    KeyStepper paso(claves, prefijo.empty() ? 0 : claves.lower_bound(prefijo));
    for (; paso.valid(); paso.advance()) {
        const std::string& clave = paso.key();
        if (!clave.starts_with(prefijo)) break;
        if (prefijo.empty()) {
            diag::call_host(accion, clave.c_str(), datos, &parar);
        } else {
            std::string resto = clave.substr(prefijo.size());
            plat::rtrim_blanks(resto);
            diag::call_host(accion, resto.c_str(), datos, &parar);
        }
        if (parar == CIERTO) break;
    }
}

}  // namespace
}  // namespace orv

namespace plat = orv::plat;

extern "C" {

ORVALO_API orvalo_bool orvalo_existe_clave(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&]() -> orvalo_bool {
        ORV_CHECK_NN(clave);
        return fichero->claves.get(clave) != nullptr ? CIERTO : FALSO;
    });
}

ORVALO_API uint32_t orvalo_indice_actual_clave(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&]() -> uint32_t {
        ORV_CHECK_NN(clave);
        return orv::position_of_existing(fichero->claves, clave);
    });
}

ORVALO_API char* orvalo_clave_siguiente(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&]() -> char* {
        ORV_CHECK_NN(clave);
        // The key at the given key's place, unless that is the key itself:
        // then the one after it. Both come from one descent.
        const std::string_view dada(clave);
        const orv::KeyIndex& claves = fichero->claves;
        char* siguiente = nullptr;
        claves.for_each_from(claves.lower_bound(dada), [&](uint32_t, const orv::blqocup& e) {
            if (e.key() == dada) return true;
            siguiente = plat::dup_cstr(e.key());
            return false;
        });
        return siguiente;
    });
}

ORVALO_API char* orvalo_clave_anterior(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&]() -> char* {
        ORV_CHECK_NN(clave);
        const uint32_t pos = fichero->claves.lower_bound(clave);
        return pos == 0 ? nullptr : orv::copy_of_key_at(fichero->claves, pos - 1);
    });
}

ORVALO_API char* orvalo_clave_primera_con_prefijo(orvalo_t fichero, const char* prefijo) {
    return ORV_HANDLE_API(fichero, [&]() -> char* {
        ORV_CHECK_NN(prefijo);
        // The prefix itself when it is a key, else the key at its place when
        // that one extends it: both are the key at the prefix's place.
        const std::string_view pre(prefijo);
        const uint32_t pos = fichero->claves.lower_bound(pre);
        if (pos >= fichero->claves.size()) return nullptr;
        const std::string_view clave = fichero->claves.at(pos)->key();
        return clave.starts_with(pre) ? plat::dup_cstr(clave) : nullptr;
    });
}

ORVALO_API SortedStringArray* orvalo_claves_del_fichero_con_prefijo(orvalo_t fichero,
                                                                    const char* prefijo) {
    return ORV_HANDLE_API(fichero, [&]() -> SortedStringArray* {
        ORV_CHECK_NN(prefijo);
        const orv::PrefixRange range = orv::prefix_range(fichero->claves, prefijo);
        if (!range.any) return plat::new_sorted_string_array();
        ORV_CHECK_AS(range.ultimo >= range.primero, "pos_ultima_clave >= pos_primera_clave");
        // The keys arrive in order and unique: the array takes them as they are.
        auto arr = std::make_unique<SortedStringArray>();
        arr->items = orv::keys_between(fichero->claves, range.primero, range.ultimo);
        return arr.release();
    });
}

ORVALO_API uint32_t orvalo_numero_de_claves_con_prefijo(orvalo_t fichero, const char* prefijo) {
    return ORV_HANDLE_API(fichero, [&]() -> uint32_t {
        ORV_CHECK_NN(prefijo);
        const orv::PrefixRange range = orv::prefix_range(fichero->claves, prefijo);
        if (!range.any) return 0;
        ORV_CHECK_AS(range.ultimo >= range.primero, "pos_ultima_clave >= pos_primera_clave");
        return range.ultimo - range.primero + 1;
    });
}

ORVALO_API void orvalo_rango_claves_del_fichero_con_prefijo(orvalo_t fichero, const char* prefijo,
                                                            uint32_t* primero, uint32_t* ultimo) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(prefijo);
        ORV_CHECK_NN(primero);
        ORV_CHECK_NN(ultimo);
        const orv::PrefixRange range = orv::prefix_range(fichero->claves, prefijo);
        if (!range.any) {
            *primero = 0xFFFFFFFFu;
            *ultimo = 0xFFFFFFFFu;
            return;
        }
        ORV_CHECK_AS(range.ultimo >= range.primero, "*ultimo >= *primero");
        *primero = range.primero;
        *ultimo = range.ultimo;
    });
}

ORVALO_API void orvalo_recorre_claves_del_fichero_con_prefijo(orvalo_t fichero, const char* prefijo,
                                                              orvalo_accion_clave accion,
                                                              void* datos) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(prefijo);
        ORV_CHECK_NN(accion);
        orv::walk_prefix(fichero->claves, prefijo, accion, datos);
    });
}

ORVALO_API StringArray* orvalo_obtener_claves_del_fichero(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&]() -> StringArray* {
        const orv::KeyIndex& claves = fichero->claves;
        if (claves.empty()) return plat::new_string_array();
        return plat::new_string_array(orv::keys_between(claves, 0, claves.size() - 1));
    });
}

ORVALO_API StringArray* orvalo_obtener_claves_que_cumplen_clave(
    orvalo_t fichero, orvalo_condicion_clave fncptr_condicion_clave) {
    return ORV_HANDLE_API(fichero, [&]() -> StringArray* {
        ORV_CHECK_NN(fncptr_condicion_clave);
        std::vector<std::string> keys;
        for (orv::KeyStepper paso(fichero->claves, 0); paso.valid(); paso.advance()) {
            const std::string& clave = paso.key();
            if (orv::diag::call_host(fncptr_condicion_clave, clave.c_str()) == CIERTO)
                keys.push_back(clave);
        }
        return plat::new_string_array(std::move(keys));
    });
}

}  // extern "C"
