// Transactions of a handle: their end states, the history with its position
// (storing, trimming, undo, redo), intermediate transactions, rollback, the
// queries and edits of the history, lent states, and the checks that run
// before a transaction is applied.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "idxinfotrans.h"
#include "idxtrans.h"
#include "orvalo.h"
#include "platform/memory_file.h"
#include "support/fatal.h"
#include "transactions/tx_support.h"

namespace {

using namespace orv::test::tx;
using Tx = TxDb;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Five transactions, each writing its own key: t0 .. t4 write k0 .. k4.
void five(Tx& t, orvalo_t h) {
    for (int i = 0; i < 5; ++i) {
        const std::wstring name = L"t" + std::to_wstring(i);
        begin(h, name.c_str(), static_cast<uint16_t>(i));
        put(h, "k" + std::to_string(i), "v" + std::to_string(i));
        EXPECT_EQ(end(h), orvalo_TRANSACCION_ALMACENADA);
    }
    (void)t;
}

std::wstring take_name(wchar_t* w) {
    std::wstring s = w != nullptr ? std::wstring(w) : std::wstring(L"(none)");
    std::free(w);
    return s;
}

TEST_F(Tx, EndStatesOfEmptyStoredAndInvalidTransactions) {
    put(h, "a", "1");
    begin(h, L"first");  // closes the intermediate transaction of "a"
    put(h, "b", "2");
    EXPECT_EQ(end(h), orvalo_TRANSACCION_ALMACENADA);
    const Contents before = contents(h);

    begin(h, L"nothing");
    put(h, "b", "2");  // the same bytes: no change, nothing recorded
    EXPECT_EQ(end(h), orvalo_TRANSACCION_SIN_OPERACIONES);
    EXPECT_EQ(names(h), (Keys{"", "first"}));

    begin(h, L"invalid");
    put(h, "b", "changed");
    put(h, "c", "new");
    relate(h, "a", "c");
    orvalo_marca_transaccion_no_valida(h);
    EXPECT_EQ(end(h), orvalo_TRANSACCION_ANULADA);
    EXPECT_EQ(contents(h), before) << describe(contents(h));
    EXPECT_EQ(names(h), (Keys{"", "first"}));

    // The mark went with the rolled-back transaction.
    begin(h, L"valid");
    put(h, "c", "3");
    EXPECT_EQ(end(h), orvalo_TRANSACCION_ALMACENADA);
}

TEST_F(Tx, UndoAndRedoOfCreateWriteAndRelate) {
    tx(L"L", [&] { put(h, "L", "l"); });
    const Contents before = contents(h);
    tx(L"K", [&] {
        put(h, "K", "k");
        put(h, "K", "abc");
        relate(h, "K", "L");
    });
    const Contents after = contents(h);
    ASSERT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_existe_clave(h, "K"), FALSO);
    EXPECT_EQ(contents(h), before) << describe(contents(h));
    ASSERT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "K"), "abc");
    EXPECT_EQ(contents(h), after) << describe(contents(h));
    // Undo and redo again: the records toggled back and forth.
    ASSERT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(contents(h), before);
    ASSERT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(contents(h), after);
}

TEST_F(Tx, EndingAfterUndoingTwoOfFiveDiscardsTheRedoTail) {
    five(*this, h);
    orvalo_deshacer_transaccion(h, nullptr);
    orvalo_deshacer_transaccion(h, nullptr);
    tx(L"new", [&] { put(h, "n", "x"); });
    uint32_t pos = 0;
    EXPECT_EQ(count(h, &pos), 4u);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(names(h), (Keys{"t0", "t1", "t2", "new"}));
    EXPECT_EQ(orvalo_se_puede_rehacer(h), FALSO);
    EXPECT_EQ(orvalo_existe_clave(h, "k3"), FALSO);
}

TEST_F(Tx, TrimmingKeepsTheNewestAndMovesThePositionWithThem) {
    five(*this, h);
    const Contents after_t1 = [&] {
        // The state right after t1: k0 and k1 only.
        Contents c = contents(h);
        c.erase("k2"), c.erase("k3"), c.erase("k4");
        return c;
    }();
    begin(h, L"empty");
    EXPECT_EQ(end(h, 3), orvalo_TRANSACCION_SIN_OPERACIONES);
    uint32_t pos = 0;
    EXPECT_EQ(count(h, &pos), 3u);
    EXPECT_EQ(names(h), (Keys{"t2", "t3", "t4"}));
    EXPECT_EQ(pos, 2u);
    // Each of the three is undone once, newest first, and then nothing more.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), FALSO);
    EXPECT_EQ(contents(h), after_t1) << describe(contents(h));
}

TEST_F(Tx, TrimmingDoneTransactionsAwayLeavesOnlyRedo) {
    five(*this, h);
    for (int i = 0; i < 3; ++i) orvalo_deshacer_transaccion(h, nullptr);  // t4, t3, t2
    const Contents now = contents(h);
    begin(h, L"empty");
    end(h, 2);  // t0, t1 and t2 go; t0 and t1 were done, t2 undone
    uint32_t pos = 0;
    EXPECT_EQ(count(h, &pos), 2u);
    EXPECT_EQ(names(h), (Keys{"t3", "t4"}));
    EXPECT_EQ(pos, kNone);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), FALSO);
    EXPECT_EQ(contents(h), now);
    // t3 and t4 were undone: redoing them writes k3 and k4 again.
    EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "k3"), "v3");
    EXPECT_EQ(get(h, "k4"), "v4");
    EXPECT_EQ(orvalo_existe_clave(h, "k2"), FALSO);
}

TEST_F(Tx, ALimitOfZeroDropsTheWholeHistory) {
    five(*this, h);
    tx(
        L"last", [&] { put(h, "z", "z"); }, 0);
    uint32_t pos = 0;
    EXPECT_EQ(count(h, &pos), 0u);
    EXPECT_EQ(pos, kNone);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_rehacer(h), FALSO);
    EXPECT_EQ(get(h, "z"), "z");
}

TEST_F(Tx, UndoAndRedoAvailabilityAndNames) {
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_rehacer(h), FALSO);
    EXPECT_EQ(orvalo_nombre_transaccion_deshacer(h), nullptr);
    tx(L"uno", [&] { put(h, "a", "1"); });
    tx(L"dos", [&] { put(h, "b", "2"); });
    EXPECT_EQ(take_name(orvalo_nombre_transaccion_deshacer(h)), L"dos");
    EXPECT_EQ(orvalo_nombre_transaccion_rehacer(h), nullptr);

    orvalo_deshacer_transaccion(h, nullptr);
    orvalo_deshacer_transaccion(h, nullptr);
    // Everything undone: nothing to undo, and the first can be redone.
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_rehacer(h), CIERTO);
    EXPECT_EQ(take_name(orvalo_nombre_transaccion_rehacer(h)), L"uno");
    EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(take_name(orvalo_nombre_transaccion_deshacer(h)), L"uno");
    EXPECT_EQ(take_name(orvalo_nombre_transaccion_rehacer(h)), L"dos");

    // While a named transaction is in progress neither applies.
    begin(h, L"open");
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_rehacer(h), FALSO);
    EXPECT_FATAL(orvalo_deshacer_transaccion(h, nullptr),
                 "fichero->infotrans->transaccion_en_curso == NULL");
    end(h);
    // With recording off neither applies either.
    orvalo_desactiva_uso_transacciones(h);
    EXPECT_EQ(orvalo_usa_transacciones(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_rehacer(h), FALSO);
    orvalo_activa_uso_transacciones(h);
    EXPECT_EQ(orvalo_se_puede_rehacer(h), CIERTO);
}

TEST_F(Tx, LastAppliedTransactionAndRemovingTheNewest) {
    tx(L"uno", [&] { put(h, "a", "1"); });
    tx(L"dos", [&] { put(h, "b", "2"); });
    orvalo_bool was_undo = CIERTO;
    EXPECT_EQ(orvalo_dame_ultima_transaccion_undo_redo(h, &was_undo), nullptr);
    EXPECT_EQ(was_undo, FALSO);
    orvalo_deshacer_transaccion(h, nullptr);
    const idxtrans* t = orvalo_dame_ultima_transaccion_undo_redo(h, &was_undo);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(idxtrans_nombre(t), L"dos");
    EXPECT_EQ(was_undo, CIERTO);
    orvalo_rehacer_transaccion(h, nullptr);
    EXPECT_EQ(orvalo_dame_ultima_transaccion_undo_redo(h, &was_undo), t);
    EXPECT_EQ(was_undo, FALSO);

    // Forgetting the newest (done) transaction keeps its changes and moves
    // the position back past it; it was the last applied one too.
    EXPECT_EQ(orvalo_quitar_ultima_transaccion(h), CIERTO);
    EXPECT_EQ(orvalo_dame_ultima_transaccion_undo_redo(h, nullptr), nullptr);
    uint32_t pos = 9;
    EXPECT_EQ(count(h, &pos), 1u);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(get(h, "b"), "2");
    EXPECT_EQ(orvalo_quitar_ultima_transaccion(h), CIERTO);
    EXPECT_EQ(count(h, &pos), 0u);
    EXPECT_EQ(pos, kNone);
    EXPECT_EQ(orvalo_quitar_ultima_transaccion(h), FALSO);
}

TEST_F(Tx, ChangesOutsideATransactionFormAnIntermediateOne) {
    put(h, "a", "1");
    put(h, "b", "2");
    EXPECT_EQ(orvalo_se_puede_deshacer(h), CIERTO);
    EXPECT_EQ(take_name(orvalo_nombre_transaccion_deshacer(h)), L"");
    EXPECT_FATAL(end(h), "fichero->infotrans->transaccion_ops_intermedias == NULL");
    // An undo closes it into the history first and then undoes both changes.
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_TRUE(contents(h).empty());
    EXPECT_EQ(names(h), (Keys{""}));
    EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "b"), "2");

    // A start closes one too, as a transaction of its own.
    put(h, "c", "3");
    tx(L"named", [&] { put(h, "d", "4"); });
    EXPECT_EQ(names(h), (Keys{"", "", "named"}));
}

// The choice for a change made with no transaction in progress, in test mode
// and outside a server: it is recorded in an intermediate transaction as
// always, and reported once per opening as an internal warning.
TEST_F(Tx, InTestModeAChangeWithoutATransactionIsReported) {
    struct Heard {
        std::vector<std::string> texts;
        static void handler(int kind, const char* text, void* datum) {
            if (kind == 1) static_cast<Heard*>(datum)->texts.emplace_back(text);
        }
    } heard;
    Diagnostics_set_warning_handler(&Heard::handler, &heard);
    setenv("ENPRUEBA", "1", 1);
    put(h, "a", "1");
    put(h, "b", "1");
    tx(L"named", [&] { put(h, "c", "1"); });
    unsetenv("ENPRUEBA");
    Diagnostics_set_warning_handler(nullptr, nullptr);
    EXPECT_EQ(
        heard.texts,
        (std::vector<std::string>{"Se está intentando grabar en la BD sin preparar transacción."}));
    EXPECT_EQ(names(h), (Keys{"", "named"}));
}

TEST_F(Tx, RollbackUndoesTheTransactionInProgressAndDropsIt) {
    tx(L"base", [&] {
        put(h, "a", "1");
        put(h, "b", "2");
        relate(h, "a", "b");
    });
    const Contents before = contents(h);
    begin(h, L"dropped");
    put(h, "a", "changed");
    unrelate(h, "a", "b");
    put(h, "c", "3");
    orvalo_marca_transaccion_no_valida(h);
    orvalo_rollback_transaccion(h);
    EXPECT_EQ(contents(h), before) << describe(contents(h));
    EXPECT_EQ(names(h), (Keys{"base"}));
    // Nothing is in progress now, and the invalid mark is gone.
    EXPECT_FATAL(end(h), "fichero->infotrans->transaccion_en_curso != NULL");
    orvalo_rollback_transaccion(h);  // none in progress: nothing happens
    tx(L"next", [&] { put(h, "d", "4"); });
    EXPECT_EQ(names(h), (Keys{"base", "next"}));
}

TEST_F(Tx, ChangesWhileRecordingIsOffAreNotRecorded) {
    orvalo_desactiva_uso_transacciones(h);
    put(h, "a", "1");
    EXPECT_EQ(count(h), 0u);
    EXPECT_FATAL(begin(h), "fichero->infotrans->usa_transacciones == CIERTO");
    orvalo_activa_uso_transacciones(h);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
}

TEST_F(Tx, MemoryFileAttachedAtTheEndIsHandedBackOnUndoAndRedo) {
    begin(h, L"with file");
    put(h, "a", "1");
    MemoryFile* mf = MemoryFile_create_from("info", 4);
    EXPECT_EQ(orvalo_fin_transaccion(h, 10, &mf), orvalo_TRANSACCION_ALMACENADA);
    EXPECT_EQ(mf, nullptr);
    MemoryFile* back = nullptr;
    ASSERT_EQ(orvalo_deshacer_transaccion(h, &back), CIERTO);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(MemoryFile_data(back)), MemoryFile_size(back)),
        "info");
    MemoryFile_destroy(&back);
    ASSERT_EQ(orvalo_rehacer_transaccion(h, &back), CIERTO);
    ASSERT_NE(back, nullptr);
    MemoryFile_destroy(&back);
    // A transaction without one hands back NULL.
    tx(L"without", [&] { put(h, "b", "2"); });
    MemoryFile* stale = MemoryFile_create();
    back = stale;  // an out parameter: what it held is not the library's
    ASSERT_EQ(orvalo_deshacer_transaccion(h, &back), CIERTO);
    EXPECT_EQ(back, nullptr);
    MemoryFile_destroy(&stale);
}

TEST_F(Tx, MisuseIsAFatalErrorThatChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(orvalo_t)> call;
        const char* expression;
    };
    const std::vector<Case> cases = {
        {"activating twice",
         [](orvalo_t db) { orvalo_activacion_inicial_de_transacciones(db, FALSO); },
         "fichero->infotrans == NULL"},
        {"starting inside a transaction",
         [](orvalo_t db) {
             begin(db);
             begin(db);
         },
         "fichero->infotrans->transaccion_en_curso == NULL"},
        {"ending without a start", [](orvalo_t db) { end(db); },
         "fichero->infotrans->transaccion_en_curso != NULL"},
        {"a null name", [](orvalo_t db) { orvalo_inicio_transaccion(db, nullptr, 0); },
         "(nombre) != NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvalo_rollback_transaccion(h);
        EXPECT_FATAL(c.call(h), c.expression);
    }
    orvalo_rollback_transaccion(h);

    orvalo_t plain = orvalo_crea_fichero(dir.file("plain").c_str(), FALSO);
    ASSERT_NE(plain, nullptr);
    EXPECT_FATAL(begin(plain), "(fichero->infotrans) != NULL");
    EXPECT_FATAL(orvalo_activa_uso_transacciones(plain), "(fichero->infotrans) != NULL");
    EXPECT_EQ(orvalo_usa_transacciones(plain), FALSO);
    EXPECT_EQ(orvalo_se_puede_deshacer(plain), FALSO);
    put(plain, "a", "1");  // no state: nothing is recorded, nothing fails
    orvalo_cierra_fichero_sin_guardar(&plain);
}

TEST_F(Tx, UnrelatingKeysThatAreNotRelatedRecordsNothing) {
    tx(L"keys", [&] {
        put(h, "p", "1");
        put(h, "s", "2");
    });
    EXPECT_EQ(tx(L"noop", [&] { unrelate(h, "p", "s"); }), orvalo_TRANSACCION_SIN_OPERACIONES);
    // In a transaction with other changes its undo relates nothing.
    tx(L"mixed", [&] {
        unrelate(h, "p", "s");
        put(h, "p", "changed");
    });
    orvalo_deshacer_transaccion(h, nullptr);
    EXPECT_EQ(children(h, "p"), Keys{});
    EXPECT_EQ(parents(h, "s"), Keys{});
    EXPECT_EQ(get(h, "p"), "1");
    // A real relation's unrelate is undone into the relation again.
    tx(L"rel", [&] { relate(h, "p", "s"); });
    tx(L"unrel", [&] { unrelate(h, "p", "s"); });
    orvalo_deshacer_transaccion(h, nullptr);
    EXPECT_EQ(children(h, "p"), Keys{"s"});
    EXPECT_EQ(parents(h, "s"), Keys{"p"});
}

TEST_F(Tx, ATransactionThatCannotBeAppliedChangesNothing) {
    tx(L"a", [&] { put(h, "a", "1"); });
    tx(L"b and c", [&] {
        put(h, "c", "3");
        put(h, "a", "2");
        put(h, "b", "2");
    });
    // Behind the history's back: "c" goes, so undoing the creation of "c"
    // (the last record undone) cannot run.
    orvalo_desactiva_uso_transacciones(h);
    del(h, "c");
    orvalo_activa_uso_transacciones(h);
    const Contents before = contents(h);
    EXPECT_FATAL(orvalo_deshacer_transaccion(h, nullptr), "existe_clave == CIERTO");
    EXPECT_EQ(contents(h), before) << describe(contents(h));
    uint32_t pos = 0;
    count(h, &pos);
    EXPECT_EQ(pos, 1u);

    // A key in the way of a redo that creates it is refused the same way.
    orvalo_desactiva_uso_transacciones(h);
    put(h, "c", "back");
    orvalo_activa_uso_transacciones(h);
    ASSERT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "a"), "1");
    orvalo_desactiva_uso_transacciones(h);
    put(h, "b", "in the way");
    orvalo_activa_uso_transacciones(h);
    const Contents undone = contents(h);
    EXPECT_FATAL(orvalo_rehacer_transaccion(h, nullptr), "existe_clave == FALSO");
    EXPECT_EQ(contents(h), undone) << describe(contents(h));
}

// A database opened for writing by a server, which lends each client's
// transaction state to the handle.
orvalo_t server_handle(const orv::test::TempDir& dir, uint32_t* result) {
    const std::string base = dir.file("srv");
    orvalo_t w = orvalo_crea_fichero(base.c_str(), FALSO);
    put(w, "seed", "0");
    orvalo_cierra_fichero(&w);
    return orvalo_abre_escritor_exclusivo(base.c_str(), CIERTO, result);
}

TEST(TxRemote, ALentStateServesOneTransactionAtATime) {
    orv::test::TempDir dir;
    uint32_t result = 9;
    orvalo_t h = server_handle(dir, &result);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(result, 0u);
    infotrans* client = idxinfotrans_crea(FALSO, nullptr);
    ASSERT_NE(client, nullptr);

    orvalo_inicio_transaccion_remota(h, client, L"client", 7);
    EXPECT_EQ(orvalo_dame_infotrans(h), client);
    EXPECT_FATAL(idxinfotrans_destruye(&client), "the transaction state is lent to no handle");
    put(h, "a", "1");
    EXPECT_EQ(end(h), orvalo_TRANSACCION_ALMACENADA);
    // The end let the state go: the handle records nothing now.
    EXPECT_EQ(orvalo_dame_infotrans(h), nullptr);
    put(h, "b", "2");

    orvalo_set_infotrans_remota(h, client);
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_existe_clave(h, "a"), FALSO);
    orvalo_set_infotrans_remota(h, nullptr);
    EXPECT_FATAL(orvalo_activacion_inicial_de_transacciones(h, FALSO);
                 orvalo_set_infotrans_remota(h, client),
                 "the handle has no transaction state of its own");

    idxinfotrans_destruye(&client);
    EXPECT_EQ(client, nullptr);
    orvalo_cierra_fichero_sin_guardar(&h);
}

TEST(TxRemote, OverlappingTransactionsAreRemovedFromAnotherHistory) {
    orv::test::TempDir dir;
    uint32_t result = 9;
    orvalo_t h = server_handle(dir, &result);
    ASSERT_NE(h, nullptr);
    infotrans* one = idxinfotrans_crea(FALSO, nullptr);
    infotrans* two = idxinfotrans_crea(FALSO, nullptr);
    auto run = [&](infotrans* st, const wchar_t* name, const std::string& key) {
        orvalo_inicio_transaccion_remota(h, st, name, 0);
        put(h, key, name == std::wstring(L"x") ? "x" : "y");
        end(h);
    };
    run(one, L"a", "a");
    run(one, L"b", "b");
    run(one, L"c", "c");
    run(two, L"x", "b");
    orvalo_set_infotrans_remota(h, two);
    const idxtrans* theirs = orvalo_dame_ultima_transaccion_undo_redo(h, nullptr);
    EXPECT_EQ(theirs, nullptr);  // nothing applied yet: take it from the history
    orvalo_set_infotrans_remota(h, nullptr);

    // "two"'s transaction touched "b": "one" forgets its transaction on "b",
    // and its position moves back over it.
    orvalo_set_infotrans_remota(h, two);
    orvalo_deshacer_transaccion(h, nullptr);
    theirs = orvalo_dame_ultima_transaccion_undo_redo(h, nullptr);
    ASSERT_NE(theirs, nullptr);
    orvalo_set_infotrans_remota(h, nullptr);
    EXPECT_EQ(idxinfotrans_eliminar_transacciones_con_solapamiento(one, theirs), 1u);
    orvalo_set_infotrans_remota(h, one);
    EXPECT_EQ(names(h), (Keys{"a", "c"}));
    uint32_t pos = 0;
    count(h, &pos);
    EXPECT_EQ(pos, 1u);
    orvalo_set_infotrans_remota(h, nullptr);
    idxinfotrans_destruye(&one);
    idxinfotrans_destruye(&two);
    orvalo_cierra_fichero_sin_guardar(&h);
}

}  // namespace
