// Undo records: making, checking, copying and applying them.
#include "src/transactions/undo_record.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "src/keys/key_rules.h"
#include "src/relations/relation_block.h"
#include "src/relations/relation_store.h"
#include "src/storage/data_blocks.h"
#include "src/transactions/infotrans.h"

namespace orv::undo {
namespace {

using StringArrayPtr = std::unique_ptr<StringArray>;

struct CStrDeleter {
    void operator()(char* s) const { std::free(s); }
};
using CStrPtr = std::unique_ptr<char, CStrDeleter>;

bool carries_data(int32_t tipo) {
    return tipo == idxundo_MODIFICA_DATOS || tipo == idxundo_ELIMINA_CLAVE;
}
bool carries_secondary(int32_t tipo) {
    return tipo == idxundo_CREA_RELACION_CLAVES || tipo == idxundo_ELIMINA_RELACION_CLAVES;
}
bool carries_children(int32_t tipo) { return tipo == idxundo_MODIFICA_HIJOS; }

// Switches the handle's recording off for a scope: applying a record makes
// changes through the ordinary operations, which must not record them again.
class RecordingOff {
public:
    explicit RecordingOff(orvalo_s& fichero)
        : state_(fichero.infotrans), was_(state_ != nullptr && state_->usa_transacciones) {
        if (state_ != nullptr) state_->usa_transacciones = false;
    }
    ~RecordingOff() {
        if (state_ != nullptr) state_->usa_transacciones = was_;
    }
    RecordingOff(const RecordingOff&) = delete;
    RecordingOff& operator=(const RecordingOff&) = delete;

private:
    infotrans* state_;
    bool was_;
};

void check_distinct(std::string_view principal, std::string_view secondary) {
    ORV_CHECK_AS_MSG(principal != secondary, "strcmp(clave_principal, clave_secundaria) != 0",
                     std::string(principal));
}

// Whether this application of the record relates its two keys (rather than
// unrelating them).
bool relates(const idxundo& u, Direction d) {
    return (u.tipo == idxundo_CREA_RELACION_CLAVES) == (d == Direction::kRedo);
}

// One record, already checked. The record changes only once the change to
// the database is done, so a fatal error leaves it as it was.
void apply_one(orvalo_s& fichero, idxundo& u, Direction d) {
    switch (u.tipo) {
        case idxundo_CREA_CLAVE: {
            plat::DataBufferPtr current(read_data(fichero, u.clave));
            delete_key(fichero, u.clave);
            u.datos_undo = current.release();
            u.tipo = idxundo_ELIMINA_CLAVE;
            break;
        }
        case idxundo_ELIMINA_CLAVE: {
            write_data(fichero, u.clave, *u.datos_undo, false);
            plat::free_data_buffer(std::exchange(u.datos_undo, nullptr));
            u.tipo = idxundo_CREA_CLAVE;
            break;
        }
        case idxundo_MODIFICA_DATOS: {
            plat::DataBufferPtr current(read_data(fichero, u.clave));
            write_data(fichero, u.clave, *u.datos_undo, false);
            plat::free_data_buffer(std::exchange(u.datos_undo, current.release()));
            break;
        }
        case idxundo_CREA_RELACION_CLAVES:
        case idxundo_ELIMINA_RELACION_CLAVES:
            if (relates(u, d))
                rel::relate(fichero, u.clave, u.clave_secundaria);
            else
                rel::unrelate(fichero, u.clave, u.clave_secundaria);
            break;
        case idxundo_MODIFICA_HIJOS: {
            StringArray* before = nullptr;
            rel::set_children_without_undo(fichero, u.clave, u.claves_secundarias->items, &before);
            StringArrayPtr replaced(std::exchange(u.claves_secundarias, before));
            break;
        }
        default:
            ORV_FAIL("an undo record of kind " + std::to_string(u.tipo));
    }
}

}  // namespace

void free_record(idxundo* undo) {
    if (undo == nullptr) return;
    std::unique_ptr<idxundo> owned(undo);
    CStrPtr clave(owned->clave);
    plat::DataBufferPtr datos(owned->datos_undo);
    CStrPtr secundaria(owned->clave_secundaria);
    StringArrayPtr hijos(owned->claves_secundarias);
}

void UndoDeleter::operator()(idxundo* undo) const { free_record(undo); }

void check_record(const idxundo* undo) {
    ORV_CHECK_AS(undo != nullptr, "(idxundo) != NULL");
    const int32_t tipo = undo->tipo;
    ORV_CHECK_AS_MSG(tipo >= idxundo_CREA_CLAVE && tipo <= idxundo_MODIFICA_HIJOS,
                     "idxundo->tipo <= idxundo_MODIFICA_HIJOS", std::to_string(tipo));
    ORV_CHECK_AS(undo->clave != nullptr, "(idxundo->clave) != NULL");
    ORV_CHECK_AS(undo->clave[0] != '\0', "idxundo->clave[0] != '\\0'");
    if (carries_data(tipo)) {
        ORV_CHECK_AS(undo->datos_undo != nullptr, "idxundo->datos_undo != NULL");
        plat::check_data_buffer(undo->datos_undo);
    } else {
        ORV_CHECK_AS(undo->datos_undo == nullptr, "idxundo->datos_undo == NULL");
    }
    if (carries_secondary(tipo)) {
        ORV_CHECK_AS(undo->clave_secundaria != nullptr, "idxundo->clave_secundaria != NULL");
        ORV_CHECK_AS(undo->clave_secundaria[0] != '\0', "idxundo->clave_secundaria[0] != '\\0'");
    } else {
        ORV_CHECK_AS(undo->clave_secundaria == nullptr, "idxundo->clave_secundaria == NULL");
    }
    if (carries_children(tipo)) {
        ORV_CHECK_AS(undo->claves_secundarias != nullptr, "idxundo->claves_secundarias != NULL");
    } else {
        ORV_CHECK_AS(undo->claves_secundarias == nullptr, "idxundo->claves_secundarias == NULL");
    }
}

UndoPtr make_record(int32_t tipo, std::string_view key, plat::DataBufferPtr datos,
                    const std::string* secondary, std::vector<std::string>* children) {
    // Everything is made before the record takes anything over, so a fatal
    // error on the way leaks nothing.
    CStrPtr clave(plat::dup_cstr(key));
    CStrPtr secundaria(secondary != nullptr ? plat::dup_cstr(*secondary) : nullptr);
    StringArrayPtr hijos(children != nullptr ? plat::new_string_array(std::move(*children))
                                             : nullptr);
    UndoPtr u(std::make_unique<idxundo>().release());
    u->tipo = tipo;
    u->clave = clave.release();
    u->datos_undo = datos.release();
    u->clave_secundaria = secundaria.release();
    u->claves_secundarias = hijos.release();
    check_record(u.get());
    return u;
}

UndoPtr make_create_key(std::string_view key) {
    return make_record(idxundo_CREA_CLAVE, key, nullptr, nullptr, nullptr);
}

UndoPtr make_data(int32_t tipo, std::string_view key, plat::DataBufferPtr datos) {
    ORV_CHECK_AS(carries_data(tipo), "tipo == idxundo_ELIMINA_CLAVE");
    return make_record(tipo, key, std::move(datos), nullptr, nullptr);
}

UndoPtr make_relation(int32_t tipo, std::string_view principal, std::string_view secondary) {
    ORV_CHECK_AS(carries_secondary(tipo), "tipo == idxundo_ELIMINA_RELACION_CLAVES");
    const std::string s(secondary);
    return make_record(tipo, principal, nullptr, &s, nullptr);
}

UndoPtr make_children(std::string_view key, std::vector<std::string> children) {
    return make_record(idxundo_MODIFICA_HIJOS, key, nullptr, nullptr, &children);
}

UndoPtr copy_record(const idxundo& undo) {
    check_record(&undo);
    plat::DataBufferPtr datos;
    if (undo.datos_undo != nullptr)
        datos.reset(plat::data_buffer_from(plat::used_bytes(*undo.datos_undo)));
    const std::string secondary = undo.clave_secundaria ? undo.clave_secundaria : "";
    std::vector<std::string> children;
    if (undo.claves_secundarias != nullptr) children = undo.claves_secundarias->items;
    return make_record(undo.tipo, undo.clave, std::move(datos),
                       undo.clave_secundaria ? &secondary : nullptr,
                       undo.claves_secundarias ? &children : nullptr);
}

bool overlap(const idxundo& a, const idxundo& b) {
    check_record(&a);
    check_record(&b);
    return std::strcmp(a.clave, b.clave) == 0;
}

void check_applicable(const orvalo_s& fichero, std::span<idxundo* const> in_order, Direction d) {
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    // Keys the records before have created (true) or deleted (false), and
    // keys whose relations they have changed. Replacing a key's children
    // changes the relations of children not known here: after one, the
    // relations of every key are left to the operations' own checks.
    std::map<std::string, bool, std::less<>> created;
    std::set<std::string, std::less<>> relations_changed;
    bool children_replaced = false;
    auto exists = [&](std::string_view key) {
        auto it = created.find(key);
        if (it != created.end()) return it->second;
        return fichero.claves.get(key) != nullptr;
    };
    auto need = [&](std::string_view key) {
        const bool existe_clave = exists(key);
        ORV_CHECK_MSG(existe_clave == CIERTO, std::string(key));
    };
    for (idxundo* u : in_order) {
        check_record(u);
        const std::string_view key = u->clave;
        switch (u->tipo) {
            case idxundo_CREA_CLAVE: {
                // Deleting the key: it must exist and, unless records before
                // change its relations, have none now.
                need(key);
                if (!children_replaced && !created.contains(key) &&
                    !relations_changed.contains(key)) {
                    const blqocup* blqocup = fichero.claves.get(key);
                    ORV_CHECK(blqocup->tamanyo_relaciones == 0);
                    ORV_CHECK(blqocup->offset_relaciones == INTSAFE_INT64_MAX);
                }
                created[std::string(key)] = false;
                break;
            }
            case idxundo_ELIMINA_CLAVE: {
                // Creating the key again: it must not exist by then, or the
                // record would overwrite a key it never deleted.
                const bool existe_clave = exists(key);
                ORV_CHECK_MSG(existe_clave == FALSO, std::string(key));
                // A redo creates the key anew, as the write it repeats did,
                // and refuses what a write refuses; an undo gives back a key
                // that existed, whatever an older file let it be.
                if (d == Direction::kRedo) check_new_key(key);
                created[std::string(key)] = true;
                break;
            }
            case idxundo_MODIFICA_DATOS:
                need(key);
                break;
            case idxundo_CREA_RELACION_CLAVES:
            case idxundo_ELIMINA_RELACION_CLAVES:
                check_distinct(key, u->clave_secundaria);
                need(key);
                need(u->clave_secundaria);
                if (relates(*u, d)) {
                    rel::check_related_key(key);
                    rel::check_related_key(u->clave_secundaria);
                }
                relations_changed.emplace(key);
                relations_changed.emplace(u->clave_secundaria);
                break;
            case idxundo_MODIFICA_HIJOS:
                need(key);
                for (const std::string& c : u->claves_secundarias->items) {
                    check_distinct(key, c);
                    need(c);
                    rel::check_related_key(c);
                    relations_changed.emplace(c);
                }
                if (!u->claves_secundarias->items.empty()) rel::check_related_key(key);
                children_replaced = true;
                break;
        }
    }
}

void apply_all(orvalo_s& fichero, std::span<idxundo* const> in_order, Direction d) {
    check_applicable(fichero, in_order, d);
    RecordingOff off(fichero);
    size_t done = 0;
    try {
        for (; done < in_order.size(); ++done) apply_one(fichero, *in_order[done], d);
    } catch (...) {
        // Put back what was applied, newest first; the first error is the
        // one to report, whatever happens on the way back.
        try {
            for (size_t i = done; i-- > 0;) apply_one(fichero, *in_order[i], opposite(d));
        } catch (...) {
        }
        throw;
    }
}

}  // namespace orv::undo
