// Analysis and repair of a damaged database.
//
// Only the index file is read at open, so a database whose data or relation
// blocks are damaged still opens. Repair reads it key by key under guarded
// calls (a read that faults is caught instead of ending the process), copies
// what reads correctly into a recovery database "<base>_recup", and only when
// that analysis ran to its end puts the recovery database in place of the
// damaged one.
//
// Putting it in place must survive a crash at any instant, and two files
// cannot be renamed at once. It therefore goes through the backups of a
// save, whose rule the next open for writing already follows: the recovered
// files are renamed into <base>.id$ / <base>.da$ while the marker <base>.$$$
// says that the backups are incomplete (the damaged files are still the
// truth); removing the marker makes them the truth; copying them over the
// live files is then the restore of an interrupted save, which an open for
// writing repeats should this process stop before it is done.
//
// Relations. The record of each key holds both directions of its relations.
// A key that is dropped (its data cannot be read) or loses its relations (its
// block does not decode) must vanish from the relations of every other key,
// whichever key comes first in key order; and a relation that some damage
// left recorded on one side only is put back on both. The recovered database
// has symmetric relations: every relation recorded by a key that kept its
// relations, with another such key, is recorded on both sides, and nothing
// else is.
#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "idxrepara.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/index/entry.h"
#include "src/lifecycle/backups.h"
#include "src/lifecycle/lifecycle.h"
#include "src/maintenance/file_set.h"
#include "src/maintenance/maintenance.h"
#include "src/maintenance/owned_handle.h"
#include "src/relations/relation_store.h"
#include "src/storage/data_blocks.h"
#include "src/transactions/transaction.h"
#include "src/transactions/transactions.h"

namespace orv::maint {
namespace {

constexpr const char* kRecoverySuffix = "_recup";
constexpr uint32_t kMsgObtainingKeys = 94791;
constexpr uint32_t kMsgDataAnalysis = 94792;
constexpr uint32_t kMsgRelationAnalysis = 94793;
constexpr uint32_t kMsgKeyDeleted = 94794;
constexpr uint32_t kMsgConnectionsDeleted = 94795;

plat::Env& env() { return *plat::Env::current(); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

// Runs f under a guard: true when it ran to its end. Besides fatal internal
// errors, an exception of the C++ library (memory refused for a block whose
// damaged length is absurd) is a fault of the read too.
template <class F>
bool attempt(F&& f, std::string* error) {
    return diag::guarded(
        [&] {
            try {
                f();
            } catch (const diag::FatalError&) {
                throw;
            } catch (const std::exception& e) {
                ORV_FAIL(e.what());
            }
        },
        error);
}

// The caller's progress function, with the text of the current phase.
class Progress {
public:
    explicit Progress(idxrepara_funcion_proceso fn) : fn_(fn) {}
    void phase(uint32_t message_id) { text_ = std::string(plat::message_text(message_id)); }
    void report(uint32_t value, uint32_t limit) {
        diag::call_host(fn_, static_cast<const char*>(text_.c_str()), value, limit);
    }

private:
    idxrepara_funcion_proceso fn_;
    std::string text_;
};

// A block the index places in the data file must lie inside it: otherwise
// it is cut off (a truncated data file), and no buffer is made for it, whose
// length a damaged index may have made absurd.
void check_block_in_file(orvalo_s& fichero, const blqocup& e, bool relation) {
    const bool pending = relation ? e.relacion_en_memoria == CIERTO : e.bloque_en_memoria == CIERTO;
    if (pending || fichero.fdatos == nullptr) return;
    const int64_t offset = relation ? e.offset_relaciones : e.offset_datos;
    const uint32_t size = relation ? e.tamanyo_relaciones : e.tamanyo_datos;
    if (size == 0) return;
    const int64_t length = fichero.fdatos->file().size();
    must(length, "the length of the data file could be read", fichero.fdatos->path());
    const bool inside =
        offset >= 0 && static_cast<uint64_t>(offset) + size <= static_cast<uint64_t>(length);
    ORV_CHECK_AS_MSG(inside, "the block lies within the data file",
                     std::string(e.key()) + ": " + std::to_string(size) + " bytes at " +
                         std::to_string(offset) + ", data file of " + std::to_string(length));
}

struct Lists {
    std::vector<std::string> padres;
    std::vector<std::string> hijos;
};

// The relations the recovered database gets. keys are the keys that kept
// their data, in key order; read[i] tells whether key i's relations were
// read, and lists[i] holds them. Every relation that a key whose relations
// were read records with another such key is kept, on both sides: in the
// order each key recorded it, then the relations only the other side
// recorded, in key order. Names of other keys, of the key itself and
// repeated names go.
std::vector<Lists> symmetric_relations(const std::vector<std::string>& keys,
                                       const std::vector<bool>& read,
                                       const std::vector<Lists>& lists) {
    const auto index_of = [&](const std::string& k) -> int64_t {
        auto it = std::lower_bound(
            keys.begin(), keys.end(), k,
            [](const std::string& a, const std::string& b) { return compare_keys(a, b) < 0; });
        if (it == keys.end() || *it != k) return -1;
        const auto i = static_cast<size_t>(it - keys.begin());
        return read[i] ? static_cast<int64_t>(i) : -1;
    };
    const size_t n = keys.size();
    std::vector<Lists> out(n);
    std::vector<std::unordered_set<uint32_t>> parents_of(n), children_of(n);
    std::set<std::pair<uint32_t, uint32_t>> relations;  // (parent, child)
    for (size_t i = 0; i < n; ++i) {
        if (!read[i]) continue;
        const auto me = static_cast<uint32_t>(i);
        for (const std::string& p : lists[i].padres) {
            const int64_t j = index_of(p);
            if (j < 0 || j == me) continue;
            const auto pj = static_cast<uint32_t>(j);
            if (parents_of[i].insert(pj).second) out[i].padres.push_back(p);
            relations.emplace(pj, me);
        }
        for (const std::string& c : lists[i].hijos) {
            const int64_t j = index_of(c);
            if (j < 0 || j == me) continue;
            const auto cj = static_cast<uint32_t>(j);
            if (children_of[i].insert(cj).second) out[i].hijos.push_back(c);
            relations.emplace(me, cj);
        }
    }
    // The sides that only the other key recorded.
    for (const auto& [p, c] : relations) {
        if (parents_of[c].insert(p).second) out[c].padres.push_back(keys[p]);
        if (children_of[p].insert(c).second) out[p].hijos.push_back(keys[c]);
    }
    return out;
}

// The report of a key dropped, and of a key that lost its relations.
void report_dropped(RepairReport& report, const std::string& key) {
    report.informe.push_back("Err2: " + plat::message_format(kMsgKeyDeleted, key.c_str()));
    report.claves_eliminadas.push_back(key);
}

void report_without_relations(RepairReport& report, const std::string& key) {
    report.informe.push_back("Err1: " + plat::message_format(kMsgConnectionsDeleted, key.c_str()));
    report.claves_sin_relaciones.push_back(key);
}

// The analysis: copies from the damaged database into the recovery one
// whatever reads correctly. False when it could not run to its end (the keys
// could not be taken); a failure to write the recovery database is a fatal
// error that ends the caller's guarded call.
bool analyse(orvalo_s& origen, orvalo_s& destino, RepairReport& report, Progress& progress) {
    std::string error;
    progress.phase(kMsgObtainingKeys);
    progress.report(0, 0);
    std::vector<std::string> keys;
    const bool listed = attempt(
        [&] {
            keys.reserve(origen.claves.size());
            for (auto c = origen.claves.cursor_at(0); c.valid(); c.next())
                keys.emplace_back(c.entry().key());
        },
        &error);
    if (!listed) {
        report.informe.push_back(error);
        return false;
    }

    // Data: a key whose data cannot be read is dropped.
    progress.phase(kMsgDataAnalysis);
    const auto n = static_cast<uint32_t>(keys.size());
    std::vector<std::string> good;
    good.reserve(keys.size());
    for (uint32_t i = 0; i < n; ++i) {
        const std::string& key = keys[i];
        plat::DataBufferPtr datos;
        const bool read = attempt(
            [&] {
                const blqocup* e = origen.claves.get(key);
                ORV_CHECK_NN(e);
                check_block_in_file(origen, *e, false);
                // A key without a data block (size 0, whatever its offset
                // says) reads as empty data and is copied as such.
                datos.reset(read_data(origen, key));
            },
            &error);
        if (read) {
            write_data(destino, key, *datos, false);
            good.push_back(key);
        } else {
            report_dropped(report, key);
        }
        progress.report(i + 1, n);
    }

    // Relations: a key whose relations cannot be decoded keeps its data.
    progress.phase(kMsgRelationAnalysis);
    const auto m = static_cast<uint32_t>(good.size());
    std::vector<bool> relations_read(good.size(), false);
    std::vector<Lists> lists(good.size());
    for (uint32_t i = 0; i < m; ++i) {
        const std::string& key = good[i];
        const bool read = attempt(
            [&] {
                const blqocup* e = origen.claves.get(key);
                ORV_CHECK_NN(e);
                check_block_in_file(origen, *e, true);
                rel::IdxrelPtr r = rel::read_relations(origen, key);
                lists[i].padres = r->padres->items;
                lists[i].hijos = r->hijos->items;
            },
            &error);
        if (read) {
            relations_read[i] = true;
        } else {
            report_without_relations(report, key);
        }
        progress.report(i + 1, m);
    }

    std::vector<Lists> relations = symmetric_relations(good, relations_read, lists);
    for (uint32_t i = 0; i < m; ++i) {
        Lists& l = relations[i];
        if (l.padres.empty() && l.hijos.empty()) continue;
        rel::IdxrelPtr record = rel::make_record(nullptr, std::move(l.padres), std::move(l.hijos));
        rel::install(destino, rel::prepare_store(destino, good[i], record));
    }
    // The recovered database is written in full, in the current version,
    // even when no key survived.
    destino.hay_cambios = true;
    destino.hay_cambios_en_idx = true;
    return true;
}

// The keys of a saved database whose data or relations do not read back
// from its files, each read under a guarded call.
std::vector<std::string> unreadable_keys(orvalo_s& fichero) {
    std::vector<std::string> keys;
    keys.reserve(fichero.claves.size());
    for (auto c = fichero.claves.cursor_at(0); c.valid(); c.next())
        keys.emplace_back(c.entry().key());
    std::vector<std::string> unreadable;
    std::string ignored;
    for (const std::string& key : keys) {
        const bool reads = attempt(
            [&] {
                const blqocup* e = fichero.claves.get(key);
                ORV_CHECK_NN(e);
                check_block_in_file(fichero, *e, false);
                plat::DataBufferPtr datos(read_data(fichero, key));
                check_block_in_file(fichero, *e, true);
                rel::read_relations(fichero, key);
            },
            &ignored);
        if (!reads) unreadable.push_back(key);
    }
    return unreadable;
}

// Saves the recovery database and reads every key back from its files. A
// key that read from the damaged database but not from the copy was lost by
// the copy, not by the damage: dropping it would delete data that the
// damaged database still holds. The repair then fails (a fatal error that
// names the keys), and the damaged database stays as it was.
void save_and_read_back(orvalo_s& destino) {
    save(destino, false);
    const std::vector<std::string> unreadable = unreadable_keys(destino);
    std::string names;
    for (const std::string& key : unreadable) names += (names.empty() ? "'" : ", '") + key + "'";
    ORV_CHECK_AS_MSG(unreadable.empty(), "the recovered database reads back",
                     destino.base + ": " + names);
}

// Whether the undo/redo history at path must go with the keys a repair
// dropped or left without relations: undoing or redoing a transaction that
// names one of them (as the key changed, the other key of a relation, or a
// child) would touch what is no longer there. A history that cannot be read
// cannot be cleared of them and goes too; one that names none of them stays.
bool history_must_go(const std::string& path, std::vector<std::string> keys) {
    if (keys.empty() || !env().exists(path)) return false;
    std::sort(keys.begin(), keys.end());  // byte order, as the key index
    const auto named = [&](const char* k) {
        return k != nullptr && std::binary_search(keys.begin(), keys.end(), std::string_view(k));
    };
    const auto names_any = [&](const idxtrans& t) {
        for (const undo::UndoPtr& u : t.operaciones) {
            if (named(u->clave) || named(u->clave_secundaria)) return true;
            if (u->claves_secundarias == nullptr) continue;
            for (const std::string& c : u->claves_secundarias->items)
                if (named(c.c_str())) return true;
        }
        return false;
    };
    bool must_go = true;
    std::string ignored;
    attempt(
        [&] {
            trans::StatePtr history = trans::make_state(true, path);
            must_go = std::any_of(history->historial.begin(), history->historial.end(),
                                  [&](const trans::TransPtr& t) { return names_any(*t); });
        },
        &ignored);
    return must_go;
}

// Puts the recovered files (the closed recovery database at recovery) in
// place of the live files of the damaged database, which fichero holds open
// with exclusive access. See the top of this file for why each step comes in
// its order.
void install_recovered(orvalo_s& fichero, const std::string& recovery, bool drop_history) {
    install_as_backups(fichero.base, member_of(recovery, kExtIndex), member_of(recovery, kExtData),
                       drop_history);
    // The restore of an interrupted save, done now, under the locks of a
    // change like every restore.
    const ChangeLocks held = hold_for_change(fichero, "the locks of a restore could be obtained");
    restore_from_backups(fichero, held);
}

}  // namespace

bool analyse_and_repair(const std::string& base, RepairReport& report,
                        idxrepara_funcion_proceso funcion_proceso) {
    Progress progress(funcion_proceso);
    std::string error;

    // Exclusive access: no other handle, reader or writer, may see the files
    // replaced under it, nor save over the repaired database afterwards.
    OwnedHandle damaged;
    bool ok = attempt(
        [&] {
            damaged.reset(open_database(base, kNoCopy, ORVALO_ESCRITURA, true, false));
            if (damaged && lock_after_open(*damaged) != kOpenedWriter) damaged.discard();
        },
        &error);
    if (!ok) {
        report.informe.push_back(error);
        return false;
    }
    if (!damaged) {
        report.informe.push_back("The database " + base +
                                 " cannot be repaired: it does not exist, it cannot be written, "
                                 "or another handle has it open.");
        return false;
    }
    damaged->abierta_para_reparar = true;

    const std::string recovery = base + kRecoverySuffix;
    OwnedHandle recovered;
    bool complete = false;
    bool refused = false;
    ok = attempt(
        [&] {
            // Creating it with exclusive access replaces a leftover of an
            // earlier run (its files cut, its backups, marker and history
            // deleted), and is refused, touching nothing, while another
            // handle has a database of that name open: its files are never
            // deleted under it.
            recovered.reset(create_database(recovery, true));
            refused = recovered.get() == nullptr;
            ORV_CHECK_MSG(!refused, "the recovery database " + recovery + " could be created");
            // The recovery database is not the truth until it is put in
            // place: a crash while it is written leaves a leftover that the
            // next repair deletes, so its saves need no backups.
            recovered->copia_seguridad = false;
            // In the version the damaged database was written in.
            recovered->version_a_grabar = damaged->version_a_grabar;
            complete = analyse(*damaged, *recovered, report, progress);
            if (complete) save_and_read_back(*recovered);
            recovered.close_saving();
        },
        &error);
    if (!ok || !complete) {
        if (!ok) report.informe.push_back(error);
        // What was made of the recovery database is worth nothing; the
        // damaged database was not touched.
        recovered.discard();
        if (!refused) attempt([&] { delete_file_set(recovery); }, &error);
        return false;
    }

    std::vector<std::string> gone = report.claves_eliminadas;
    gone.insert(gone.end(), report.claves_sin_relaciones.begin(),
                report.claves_sin_relaciones.end());
    const bool drop_history = history_must_go(member_of(base, kExtTransactions), gone);
    ok = attempt([&] { install_recovered(*damaged, recovery, drop_history); }, &error);
    damaged.discard();
    if (!ok) {
        report.informe.push_back(error);
        return false;
    }
    // Nothing of the recovery database should be left; a failure here does
    // not undo the repair.
    attempt([&] { delete_file_set(recovery); }, &error);
    return true;
}

void remove_key_relations(orvalo_s& fichero, std::string_view clave) {
    ORV_CHECK_AS(fichero.abierta_para_reparar, "fichero->abierta_para_reparar == CIERTO");
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    blqocup* own = fichero.claves.get(clave);
    const bool existe_clave = own != nullptr;
    ORV_CHECK_MSG(existe_clave == CIERTO, std::string(clave));

    // The keys that may name this one: those its own block names, or, when
    // that block does not decode, every key that has relations.
    std::vector<std::string> others;
    std::string ignored;
    const bool decoded = attempt(
        [&] {
            rel::IdxrelPtr r = rel::read_relations(fichero, clave);
            others = r->padres->items;
            others.insert(others.end(), r->hijos->items.begin(), r->hijos->items.end());
        },
        &ignored);
    if (!decoded) {
        others.clear();
        for (auto c = fichero.claves.cursor_at(0); c.valid(); c.next())
            if (c.entry().has_relations()) others.emplace_back(c.entry().key());
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());

    // Every record is read and prepared before any is stored: a fatal error
    // leaves all of them as they were.
    std::vector<rel::PreparedStore> prepared;
    for (const std::string& other : others) {
        if (other == clave || fichero.claves.get(other) == nullptr) continue;
        rel::IdxrelPtr r;
        if (!attempt([&] { r = rel::read_relations(fichero, other); }, &ignored)) continue;
        auto drop = [&](std::vector<std::string>& v) {
            const size_t before = v.size();
            std::erase(v, std::string(clave));
            return v.size() != before;
        };
        const bool changed_p = drop(r->padres->items);
        const bool changed_h = drop(r->hijos->items);
        if (changed_p || changed_h) prepared.push_back(rel::prepare_store(fichero, other, r));
    }
    if (own->tamanyo_relaciones > 0) {
        rel::IdxrelPtr none = rel::make_empty_record();
        prepared.push_back(rel::prepare_store(fichero, *own, none));
    }
    for (rel::PreparedStore& p : prepared) rel::install(fichero, std::move(p));
}

}  // namespace orv::maint

namespace {

void append_all(StringArray* arr, const std::vector<std::string>& items) {
    if (arr == nullptr) return;
    arr->items.insert(arr->items.end(), items.begin(), items.end());
}

}  // namespace

extern "C" {

ORVALO_API orvalo_bool idxrepara_analiza_y_repara(const char* ruta_sin_ext, StringArray* informe,
                                                  StringArray* claves_sin_relaciones,
                                                  StringArray* claves_eliminadas,
                                                  idxrepara_funcion_proceso funcionProceso) {
    return orv::diag::api_boundary([&] {
        ORV_CHECK_NN(ruta_sin_ext);
        ORV_CHECK_NN(informe);
        ORV_CHECK_NN(funcionProceso);
        orv::maint::RepairReport report;
        const bool repaired = orv::maint::analyse_and_repair(ruta_sin_ext, report, funcionProceso);
        append_all(informe, report.informe);
        append_all(claves_sin_relaciones, report.claves_sin_relaciones);
        append_all(claves_eliminadas, report.claves_eliminadas);
        return repaired ? CIERTO : FALSO;
    });
}

ORVALO_API void idxrepara_elimina_relaciones_clave(orvalo_t fichero, const char* clave) {
    ORV_HANDLE_API(fichero, [&] {
        ORV_CHECK_NN(clave);
        orv::maint::remove_key_relations(*fichero, clave);
    });
}

}  // extern "C"
