// The relation operations: relating and unrelating keys, setting and removing
// a key's children, reordering its parents, and the queries of the graph.
//
// Every relation is recorded on both sides (the principal's children and the
// secondary's parents), so a change touches several keys' relation blocks. An
// operation never stores one side before it knows the other can be stored: it
// reads every record it needs into a RelationEdit, checks everything and
// works the change out there, records the undo, and only then stores the
// records that changed. A fatal error on the way leaves every block as it was.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "idxrepara.h"
#include "include/idxrel.h"
#include "orvalo.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/relations/relation_block.h"
#include "src/relations/relation_store.h"
#include "src/storage/data_blocks.h"
#include "src/transactions/undo_hooks.h"

namespace orv::rel {
namespace {

using Keys = std::vector<std::string>;

// The first place of key in keys.
bool find_key(const Keys& keys, std::string_view key, size_t* at = nullptr) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return false;
    if (at) *at = static_cast<size_t>(it - keys.begin());
    return true;
}

void check_writable(const orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
}

void check_exists(const orvalo_s& fichero, std::string_view key) {
    const bool existe_clave = fichero.claves.get(key) != nullptr;
    ORV_CHECK_MSG(existe_clave == CIERTO, std::string(key));
}

void check_distinct(std::string_view principal, std::string_view secondary) {
    ORV_CHECK_AS_MSG(principal != secondary, "strcmp(clave_principal, clave_secundaria) != 0",
                     std::string(principal));
}

std::string pair_text(std::string_view parent, std::string_view child) {
    return "parent '" + std::string(parent) + "', child '" + std::string(child) + "'";
}

// The records of one operation. Each key's relations are read once, on first
// use, and every later use sees the record as the operation has changed it
// so far. commit() encodes every changed record (all the checks of storing),
// records the undo notes, and then stores the records in the order they
// first changed.
class RelationEdit {
public:
    explicit RelationEdit(orvalo_s& fichero) : fichero_(fichero) {}
    RelationEdit(const RelationEdit&) = delete;
    RelationEdit& operator=(const RelationEdit&) = delete;

    orvalo_s& handle() { return fichero_; }

    // The record of key (which must exist). The reference stays valid for
    // the life of the edit.
    idxrel& get(std::string_view key) {
        auto it = index_.find(key);
        if (it != index_.end()) return *items_[it->second].rel;
        blqocup* entry = nullptr;
        IdxrelPtr rel = read_relations(fichero_, key, &entry);
        items_.push_back(Item{std::string(key), entry, std::move(rel), false});
        index_.emplace(items_.back().key, items_.size() - 1);
        return *items_.back().rel;
    }
    Keys& parents(std::string_view key) { return get(key).padres->items; }
    Keys& children(std::string_view key) { return get(key).hijos->items; }

    // The record of key (already read) must be stored.
    void changed(std::string_view key) {
        auto it = index_.find(key);
        ORV_CHECK_MSG(it != index_.end(), "a changed record was read first");
        const size_t i = it->second;
        if (!items_[i].changed) {
            items_[i].changed = true;
            order_.push_back(i);
        }
    }

    // Undo notes, recorded at commit when the handle records changes.
    void note_relate(std::string_view p, std::string_view s) {
        if (undo::recording(fichero_))
            notes_.push_back({Note::kRelate, std::string(p), std::string(s), {}});
    }
    void note_unrelate(std::string_view p, std::string_view s) {
        if (undo::recording(fichero_))
            notes_.push_back({Note::kUnrelate, std::string(p), std::string(s), {}});
    }
    void note_children(std::string_view key, const Keys& before) {
        if (undo::recording(fichero_))
            notes_.push_back({Note::kChildren, std::string(key), {}, before});
    }

    void commit() {
        std::vector<PreparedStore> prepared;
        prepared.reserve(order_.size());
        for (size_t i : order_)
            prepared.push_back(prepare_store(fichero_, *items_[i].entry, items_[i].rel));
        for (Note& n : notes_) {
            switch (n.kind) {
                case Note::kRelate:
                    undo::record_relate(fichero_, n.key, n.secondary);
                    break;
                case Note::kUnrelate:
                    undo::record_unrelate(fichero_, n.key, n.secondary);
                    break;
                case Note::kChildren:
                    undo::record_children(fichero_, n.key,
                                          plat::new_string_array(std::move(n.children)));
                    break;
            }
        }
        for (PreparedStore& p : prepared) install(fichero_, std::move(p));
        order_.clear();
        notes_.clear();
    }

private:
    struct Item {
        std::string key;
        blqocup* entry;  // entries stay put: no key comes or goes meanwhile
        IdxrelPtr rel;
        bool changed;
    };
    struct Note {
        enum Kind { kRelate, kUnrelate, kChildren } kind;
        std::string key;
        std::string secondary;
        Keys children;
    };

    orvalo_s& fichero_;
    std::vector<Item> items_;
    // Each key to its item (std::less<> looks keys up by string_view).
    std::map<std::string, size_t, std::less<>> index_;
    std::vector<size_t> order_;
    std::vector<Note> notes_;
};

// Relates secondary S to principal P, whose record the edit holds. Returns
// whether P's relations changed (S's are marked changed here).
bool relate_step(RelationEdit& edit, std::string_view p, std::string_view s) {
    const bool repairing = edit.handle().abierta_para_reparar;
    Keys& hijos_p = edit.children(p);
    Keys& padres_s = edit.parents(s);
    if (find_key(hijos_p, s)) {
        bool existe = find_key(padres_s, p);
        if (existe) return false;
        // One-sided: P lists S as a child, S does not list P as a parent.
        // Repair mends the missing side; anything else is damage.
        ORV_CHECK_AS_MSG(repairing, "existe == CIERTO",
                         pair_text(p, s) + ": the child lacks the parent");
        padres_s.emplace_back(p);
        edit.changed(s);
        return true;
    }
    edit.note_relate(p, s);
    hijos_p.emplace_back(s);
    if (find_key(padres_s, p)) {
        // One-sided the other way: S lists P as a parent already.
        ORV_CHECK_AS_MSG(repairing, "existe == FALSO",
                         pair_text(p, s) + ": the child already lists the parent");
    } else {
        padres_s.emplace_back(p);
    }
    edit.changed(s);
    return true;
}

}  // namespace

void relate(orvalo_s& fichero, std::string_view principal, std::string_view secondary) {
    check_writable(fichero);
    check_distinct(principal, secondary);
    RelationEdit edit(fichero);
    // Both keys must exist; each will be written into the other's block.
    edit.get(principal);
    edit.get(secondary);
    check_related_key(principal);
    check_related_key(secondary);
    if (relate_step(edit, principal, secondary)) edit.changed(principal);
    edit.commit();
}

void unrelate(orvalo_s& fichero, std::string_view principal, std::string_view secondary) {
    check_writable(fichero);
    check_distinct(principal, secondary);
    RelationEdit edit(fichero);
    edit.get(principal);
    edit.get(secondary);
    edit.note_unrelate(principal, secondary);
    size_t at = 0;
    Keys& hijos = edit.children(principal);
    Keys& padres = edit.parents(secondary);
    if (find_key(hijos, secondary, &at)) {
        hijos.erase(hijos.begin() + static_cast<ptrdiff_t>(at));
        edit.changed(principal);
    }
    if (find_key(padres, principal, &at)) {
        padres.erase(padres.begin() + static_cast<ptrdiff_t>(at));
        edit.changed(secondary);
    }
    edit.commit();
}

void set_children(orvalo_s& fichero, std::string_view principal,
                  std::span<const std::string> children, bool record_undo,
                  StringArray** before_opt) {
    check_writable(fichero);
    check_exists(fichero, principal);
    for (const std::string& c : children) {
        check_distinct(principal, c);
        check_exists(fichero, c);
        check_related_key(c);
    }
    if (!children.empty()) check_related_key(principal);

    RelationEdit edit(fichero);
    Keys& hijos = edit.children(principal);
    if (record_undo) edit.note_children(principal, hijos);
    Keys before;
    if (before_opt != nullptr) before = hijos;

    // Children that are not in the new list go, walking from the last.
    const std::unordered_set<std::string_view> wanted(children.begin(), children.end());
    bool removed = false;
    for (size_t i = hijos.size(); i-- > 0;) {
        if (wanted.count(hijos[i]) != 0) continue;
        const std::string c = hijos[i];
        Keys& padres_c = edit.parents(c);
        size_t at = 0;
        bool existe = find_key(padres_c, principal, &at);
        ORV_CHECK_AS_MSG(existe == CIERTO, "existe == CIERTO",
                         pair_text(principal, c) + ": the child lacks the parent");
        padres_c.erase(padres_c.begin() + static_cast<ptrdiff_t>(at));
        edit.changed(c);
        // The walk may have read c's record, but hijos is the principal's
        // and stays where it is.
        hijos.erase(hijos.begin() + static_cast<ptrdiff_t>(i));
        removed = true;
    }
    bool related = false;
    for (const std::string& c : children) related |= relate_step(edit, principal, c);
    if (removed || related) edit.changed(principal);
    edit.commit();
    if (before_opt != nullptr) *before_opt = plat::new_string_array(std::move(before));
}

void set_children_without_undo(orvalo_s& fichero, std::string_view principal,
                               std::span<const std::string> children,
                               StringArray** copia_claves_secundarias) {
    ORV_CHECK_NN(copia_claves_secundarias);
    set_children(fichero, principal, children, false, copia_claves_secundarias);
}

void remove_children(orvalo_s& fichero, std::string_view key) {
    check_writable(fichero);
    RelationEdit edit(fichero);
    Keys& hijos = edit.children(key);
    if (hijos.empty()) return;
    edit.note_children(key, hijos);
    // Taking the first remaining child each time, as a list that shrinks
    // from the front: the walk over a copy gives the same order.
    const Keys before = hijos;
    for (const std::string& c : before) {
        Keys& padres_c = edit.parents(c);
        size_t at = 0;
        if (find_key(padres_c, key, &at))
            padres_c.erase(padres_c.begin() + static_cast<ptrdiff_t>(at));
        edit.changed(c);
    }
    edit.children(key).clear();
    edit.changed(key);
    edit.commit();
}

void reorder_parents(orvalo_s& fichero, std::string_view key, std::vector<std::string> padres_ord) {
    check_writable(fichero);
    RelationEdit edit(fichero);
    Keys& padres = edit.parents(key);
    const size_t num_padres = padres.size();
    const size_t num_padres_ord = padres_ord.size();
    ORV_CHECK_MSG(num_padres == num_padres_ord, std::to_string(num_padres) + " parents stored, " +
                                                    std::to_string(num_padres_ord) + " given");
    // The new order must hold the same keys, each as many times: any other
    // key would be a parent that does not list the key as its child.
    std::unordered_map<std::string_view, ptrdiff_t> balance;
    for (const std::string& p : padres) ++balance[p];
    for (const std::string& p : padres_ord) --balance[p];
    for (const std::string& p : padres) {
        const bool existe_en_ord = balance[p] <= 0;
        ORV_CHECK_MSG(existe_en_ord == CIERTO,
                      "the parent '" + p + "' of '" + std::string(key) + "'");
    }
    padres = std::move(padres_ord);
    edit.changed(key);
    edit.commit();
}

}  // namespace orv::rel

// ---- The exported operations ------------------------------------------------

namespace {

namespace rel = orv::rel;

}  // namespace

extern "C" {

ORVALO_API void orvalo_relaciona_claves(orvalo_t fichero, const char* clave_principal,
                                        const char* clave_secundaria) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave_principal);
        ORV_CHECK_NN(clave_secundaria);
        rel::relate(*fichero, clave_principal, clave_secundaria);
    });
}

ORVALO_API void orvalo_relaciona_varias_claves(orvalo_t fichero, const char* clave_principal,
                                               const StringArray* claves_secundarias) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave_principal);
        ORV_CHECK_NN(claves_secundarias);
        rel::set_children(*fichero, clave_principal, claves_secundarias->items, true, nullptr);
    });
}

ORVALO_API void orvalo_elimina_relacion_claves(orvalo_t fichero, const char* clave_principal,
                                               const char* clave_secundaria) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave_principal);
        ORV_CHECK_NN(clave_secundaria);
        rel::unrelate(*fichero, clave_principal, clave_secundaria);
    });
}

ORVALO_API void orvalo_elimina_relaciones_clave(orvalo_t fichero, const char* clave) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        rel::remove_children(*fichero, clave);
    });
}

ORVALO_API StringArray* orvalo_array_hijos_clave(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        rel::IdxrelPtr r = rel::try_read_relations(*fichero, clave);
        return r != nullptr ? std::exchange(r->hijos, nullptr) : nullptr;
    });
}

ORVALO_API StringArray* orvalo_array_padres_clave(orvalo_t fichero, const char* clave) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        rel::IdxrelPtr r = rel::try_read_relations(*fichero, clave);
        return r != nullptr ? std::exchange(r->padres, nullptr) : nullptr;
    });
}

ORVALO_API void orvalo_array_padres_e_hijos_clave(orvalo_t fichero, const char* clave,
                                                  StringArray** padres, StringArray** hijos) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        ORV_CHECK_NN(padres);
        ORV_CHECK_NN(hijos);
        rel::IdxrelPtr r = rel::try_read_relations(*fichero, clave);
        *padres = r != nullptr ? std::exchange(r->padres, nullptr) : nullptr;
        *hijos = r != nullptr ? std::exchange(r->hijos, nullptr) : nullptr;
    });
}

ORVALO_API void orvalo_ordenada_relacion_padres_clave(orvalo_t fichero, const char* clave,
                                                      StringArray** padres_ord) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        ORV_CHECK_NN(padres_ord);
        ORV_CHECK_NN(*padres_ord);
        rel::reorder_parents(*fichero, clave, (*padres_ord)->items);
        // Accepted: the array now lives on as the stored order.
        std::unique_ptr<StringArray> taken(std::exchange(*padres_ord, nullptr));
    });
}

ORVALO_API orvalo_bool orvalo_compara_relaciones(orvalo_t fichero_a, orvalo_t fichero_b,
                                                 const char* clave) {
    return ORV_HANDLE_API(fichero_a, [&]() -> orvalo_bool {
        ORV_CHECK_NN(fichero_b);
        ORV_CHECK_NN(clave);
        orv::HandleOp op_b(fichero_b);
        rel::IdxrelPtr a = rel::try_read_relations(*fichero_a, clave);
        rel::IdxrelPtr b = a != nullptr ? rel::try_read_relations(*fichero_b, clave) : nullptr;
        // Relations that could not be read are not known to be the same.
        if (a == nullptr || b == nullptr) return FALSO;
        return rel::records_equal(*a, *b) ? CIERTO : FALSO;
    });
}

ORVALO_API SortedStringArray* orvalo_claves_del_fichero_y_relaciones(
    orvalo_t fichero, PointerArray** out_datos_claves, PointerArray** out_relaciones_claves_opc) {
    return ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(out_datos_claves);
        ORV_CHECK_NN(out_relaciones_claves_opc);
        std::vector<std::string> keys;
        keys.reserve(fichero->claves.size());
        fichero->claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
            keys.emplace_back(e.key());
            return true;
        });
        // Everything is read into owners first: a key whose block cannot be
        // read ends the call with nothing handed out and nothing leaked.
        std::vector<orv::plat::DataBufferPtr> datos;
        std::vector<rel::IdxrelPtr> relaciones;
        datos.reserve(keys.size());
        relaciones.reserve(keys.size());
        for (const std::string& k : keys) {
            datos.emplace_back(orv::try_read_data(*fichero, k));
            if (datos.back() != nullptr) relaciones.push_back(rel::try_read_relations(*fichero, k));
            if (datos.back() == nullptr || relaciones.back() == nullptr) {
                *out_datos_claves = nullptr;
                *out_relaciones_claves_opc = nullptr;
                return static_cast<SortedStringArray*>(nullptr);
            }
        }
        std::unique_ptr<SortedStringArray> sorted(
            orv::plat::new_sorted_string_array(std::move(keys)));
        std::unique_ptr<PointerArray> d(orv::plat::new_pointer_array());
        std::unique_ptr<PointerArray> r(orv::plat::new_pointer_array());
        d->items.reserve(datos.size());
        r->items.reserve(relaciones.size());
        for (auto& p : datos) d->items.push_back(p.release());
        for (auto& p : relaciones) r->items.push_back(p.release());
        *out_datos_claves = d.release();
        *out_relaciones_claves_opc = r.release();
        return sorted.release();
    });
}

ORVALO_API void idxrepara_marca_para_reparar(orvalo_t fichero, orvalo_bool para_reparar) {
    ORV_HANDLE_API(fichero, [&] { fichero->abierta_para_reparar = para_reparar != FALSO; });
}

}  // extern "C"
