// The transaction operations of a handle.
#include "src/transactions/transactions.h"

#include <utility>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/process.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/lifecycle/lifecycle.h"
#include "src/transactions/history_file.h"

namespace orv::trans {
namespace {

using undo::Direction;

// No named transaction is in progress: none at all, or only an intermediate
// one (which the next start, undo or redo closes first).
bool no_named_in_progress(const infotrans& st) {
    return st.transaccion_en_curso == nullptr || st.transaccion_ops_intermedias != nullptr;
}

void check_no_named_in_progress(const infotrans& st) {
    ORV_CHECK_AS(no_named_in_progress(st), "fichero->infotrans->transaccion_en_curso == NULL");
}

plat::MemoryFilePtr copy_of(const plat::MemoryFilePtr& f) {
    if (f == nullptr) return nullptr;
    return plat::new_memory_file(f->bytes);
}

// Lets a handle go of its lent state.
void detach(orvalo_s& fichero) {
    infotrans* st = fichero.infotrans;
    ORV_CHECK(st != nullptr && !st->propio);
    st->handle = nullptr;
    fichero.infotrans = nullptr;
}

const char* const kNoTransactionText =
    "Se está intentando grabar en la BD sin preparar transacción.";

}  // namespace

infotrans& state_of(orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.infotrans != nullptr, "(fichero->infotrans) != NULL");
    return *fichero.infotrans;
}

infotrans& recording_state_of(orvalo_s& fichero) {
    infotrans& st = state_of(fichero);
    ORV_CHECK_AS(st.usa_transacciones, "fichero->infotrans->usa_transacciones == CIERTO");
    return st;
}

StatePtr make_state(bool con_fichero, std::string path) {
    StatePtr st = std::make_unique<infotrans>();
    if (con_fichero) {
        ORV_CHECK_MSG(!path.empty(), "a transaction file is named");
        codec::History h;
        if (read_history_file(path, &h)) {
            st->historial = std::move(h.transacciones);
            st->posicion = h.posicion;
        }
        st->huella_en_fichero = fingerprint(file_bytes_of(*st, false));
        st->en_fichero = true;
        st->path_fichero_transacciones = std::move(path);
    }
    return st;
}

void activate(orvalo_s& fichero, bool con_fichero) {
    ORV_CHECK_AS(fichero.infotrans == nullptr, "fichero->infotrans == NULL");
    // A database in memory has no files: its history lives in memory only.
    const bool in_file = con_fichero && !fichero.en_memoria;
    StatePtr st = make_state(in_file, in_file ? member(fichero, kExtTransactions) : std::string());
    st->handle = &fichero;
    st->propio = true;
    fichero.infotrans = st.release();
}

void record(orvalo_s& fichero, undo::UndoPtr u) {
    infotrans& st = recording_state_of(fichero);
    undo::check_record(u.get());
    if (st.transaccion_en_curso == nullptr) {
        // A change outside any transaction gets an unnamed one of its own,
        // which joins the history at the next start, undo or redo. A test
        // run hears of it: a caller that forgot to start a transaction
        // splits its changes over several undo steps.
        if (plat::test_mode() && !fichero.en_servidor) diag::internal_warning(kNoTransactionText);
        st.transaccion_en_curso = make_transaction(std::wstring(), 0);
        st.transaccion_ops_intermedias = st.transaccion_en_curso.get();
    }
    plat::check_room_for_one(st.transaccion_en_curso->operaciones.size());
    st.transaccion_en_curso->operaciones.push_back(std::move(u));
}

void close_intermediate(orvalo_s& fichero) {
    infotrans& st = recording_state_of(fichero);
    if (st.transaccion_ops_intermedias == nullptr) return;
    ORV_CHECK_AS(st.transaccion_ops_intermedias == st.transaccion_en_curso.get(),
                 "fichero->infotrans->transaccion_ops_intermedias == "
                 "fichero->infotrans->transaccion_en_curso");
    ORV_CHECK_AS(!st.transaccion_en_curso->operaciones.empty(),
                 "estado_fin_transaccion != orvalo_TRANSACCION_SIN_OPERACIONES");
    store_in_progress(st, nullptr);
}

void begin(orvalo_s& fichero, std::wstring nombre, uint16_t id) {
    infotrans& st = recording_state_of(fichero);
    check_no_named_in_progress(st);
    close_intermediate(fichero);
    st.transaccion_en_curso = make_transaction(std::move(nombre), id);
    st.no_valida = false;
    st.ultima_aplicada = nullptr;
    st.ultima_fue_deshacer = false;
}

int end(orvalo_s& fichero, uint32_t max_transacciones, MemoryFile** fichmem_opc) {
    infotrans& st = state_of(fichero);
    ORV_CHECK_AS(st.transaccion_ops_intermedias == nullptr,
                 "fichero->infotrans->transaccion_ops_intermedias == NULL");
    ORV_CHECK_AS(st.transaccion_en_curso != nullptr,
                 "fichero->infotrans->transaccion_en_curso != NULL");
    plat::MemoryFilePtr fichmem(fichmem_opc != nullptr ? std::exchange(*fichmem_opc, nullptr)
                                                       : nullptr);
    int result = 0;
    if (st.no_valida) {
        rollback(fichero);
        result = orvalo_TRANSACCION_ANULADA;
    } else {
        result = store_in_progress(st, std::move(fichmem));
    }
    trim(st, max_transacciones);
    // A server lends each client's state for the client's transaction only.
    if (fichero.en_servidor && !st.propio) detach(fichero);
    return result;
}

void rollback(orvalo_s& fichero) {
    infotrans& st = state_of(fichero);
    if (st.transaccion_en_curso != nullptr) {
        apply_transaction(fichero, *st.transaccion_en_curso, Direction::kUndo);
        st.transaccion_en_curso.reset();
        st.transaccion_ops_intermedias = nullptr;
    }
    st.no_valida = false;
}

bool undo(orvalo_s& fichero, plat::MemoryFilePtr* out) {
    infotrans& st = recording_state_of(fichero);
    check_no_named_in_progress(st);
    close_intermediate(fichero);
    idxtrans* t = undo_target(st);
    if (t == nullptr) return false;
    apply_transaction(fichero, *t, Direction::kUndo);
    st.posicion = st.posicion == 0 ? kNoPosition : st.posicion - 1;
    if (out != nullptr) *out = copy_of(t->fichmem);
    st.ultima_aplicada = t;
    st.ultima_fue_deshacer = true;
    return true;
}

bool redo(orvalo_s& fichero, plat::MemoryFilePtr* out) {
    infotrans& st = recording_state_of(fichero);
    check_no_named_in_progress(st);
    close_intermediate(fichero);
    idxtrans* t = redo_target(st);
    if (t == nullptr) return false;
    apply_transaction(fichero, *t, Direction::kRedo);
    st.posicion = st.posicion == kNoPosition ? 0 : st.posicion + 1;
    if (out != nullptr) *out = copy_of(t->fichmem);
    st.ultima_aplicada = t;
    st.ultima_fue_deshacer = false;
    return true;
}

const idxtrans* next_undo(const orvalo_s& fichero) {
    const infotrans* st = fichero.infotrans;
    if (st == nullptr || !st->usa_transacciones) return nullptr;
    // An open intermediate transaction joins the history first and is then
    // the one undone.
    if (st->transaccion_ops_intermedias != nullptr)
        return st->transaccion_ops_intermedias->operaciones.empty()
                   ? nullptr
                   : st->transaccion_ops_intermedias;
    if (st->transaccion_en_curso != nullptr) return nullptr;
    return undo_target(*st);
}

const idxtrans* next_redo(const orvalo_s& fichero) {
    const infotrans* st = fichero.infotrans;
    if (st == nullptr || !st->usa_transacciones) return nullptr;
    // Closing an intermediate transaction discards what could be redone.
    if (st->transaccion_en_curso != nullptr) return nullptr;
    return redo_target(*st);
}

bool remove_newest(orvalo_s& fichero) {
    infotrans& st = state_of(fichero);
    if (st.historial.empty()) return false;
    erase_transactions(st, st.historial.size() - 1, st.historial.size());
    return true;
}

void set_remote(orvalo_s& fichero, infotrans* estado) {
    ORV_CHECK_AS(fichero.en_servidor, "fichero->en_servidor == CIERTO");
    infotrans* current = fichero.infotrans;
    ORV_CHECK_AS(current == nullptr || !current->propio,
                 "the handle has no transaction state of its own");
    if (estado != nullptr) {
        ORV_CHECK_AS(!estado->propio, "the transaction state belongs to no handle");
        ORV_CHECK_AS(estado->handle == nullptr || estado->handle == &fichero,
                     "the transaction state is lent to no other handle");
    }
    if (current != nullptr && current != estado) current->handle = nullptr;
    fichero.infotrans = estado;
    if (estado != nullptr) estado->handle = &fichero;
}

void begin_remote(orvalo_s& fichero, infotrans* estado, std::wstring nombre, uint16_t id) {
    ORV_CHECK_AS(estado != nullptr, "(infotrans) != NULL");
    // Every check of the start runs before the state is lent.
    ORV_CHECK_AS(estado->usa_transacciones, "fichero->infotrans->usa_transacciones == CIERTO");
    check_no_named_in_progress(*estado);
    set_remote(fichero, estado);
    begin(fichero, std::move(nombre), id);
}

bool delete_history_file(orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    ORV_CHECK_AS(!fichero.impedir_escritura_a_fichero,
                 "fichero->impedir_escritura_a_fichero == FALSO");
    if (fichero.en_memoria) return false;
    const std::string path = member(fichero, kExtTransactions);
    const bool removed = remove_history_file(path);
    infotrans* st = fichero.infotrans;
    if (st != nullptr && st->en_fichero && st->path_fichero_transacciones == path) {
        erase_transactions(*st, 0, st->historial.size());
        st->posicion = kNoPosition;
    }
    return removed;
}

uint32_t remove_overlapping(infotrans& st, const std::vector<std::string>& sorted_keys) {
    uint32_t removed = 0;
    for (size_t i = st.historial.size(); i-- > 0;) {
        if (!touches_any(*st.historial[i], sorted_keys)) continue;
        erase_transactions(st, i, i + 1);
        ++removed;
    }
    return removed;
}

std::vector<unsigned char> file_bytes_of(const infotrans& st, bool with_in_progress) {
    // The changes of a transaction still in progress (named or intermediate)
    // are on disk once saved: it joins the history the file holds, right
    // after the last done one (what could be redone is gone), so that the
    // history stays in step with the files and undoing them stays possible.
    const idxtrans* in_progress = with_in_progress && st.transaccion_en_curso != nullptr &&
                                          !st.transaccion_en_curso->operaciones.empty()
                                      ? st.transaccion_en_curso.get()
                                      : nullptr;
    const size_t next = st.posicion == kNoPosition ? 0 : size_t{st.posicion} + 1;
    const size_t kept = in_progress != nullptr ? next : st.historial.size();
    std::vector<const idxtrans*> view;
    view.reserve(kept + 1);
    for (size_t i = 0; i < kept; ++i) view.push_back(st.historial[i].get());
    uint32_t posicion = st.posicion;
    if (in_progress != nullptr) {
        view.push_back(in_progress);
        posicion = static_cast<uint32_t>(next);
    }
    // An empty history is no file at all (reading one gives none), so that a
    // database whose history was dropped keeps no file of it.
    if (view.empty()) return {};
    return encode_history(posicion, view);
}

uint64_t fingerprint(std::span<const unsigned char> bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h ^ bytes.size();
}

void write_state_file(infotrans& st) {
    if (!st.en_fichero) return;
    if (st.transaccion_en_curso != nullptr) store_in_progress(st, nullptr);
    const std::vector<unsigned char> bytes = file_bytes_of(st, false);
    const uint64_t print = fingerprint(bytes);
    if (print == st.huella_en_fichero &&
        !bytes.empty() == plat::Env::current()->exists(st.path_fichero_transacciones))
        return;
    write_history_bytes(st.path_fichero_transacciones, bytes);
    st.huella_en_fichero = print;
}

bool may_write_history(const orvalo_s& fichero) {
    return fichero.tipo_acceso == SEM_ACC_ESCRITURA && !fichero.impedir_escritura_a_fichero &&
           !fichero.en_memoria && !fichero.hay_cambios;
}

}  // namespace orv::trans
