// The history file <base>.tra: the history and its position across a close
// and a reopening, the old versions it reads, damaged files, which handles
// may write it, and a write cut short by a power cut or a failed operation.
#include "src/transactions/history_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "idxinfotrans.h"
#include "orvalo.h"
#include "platform/env.h"
#include "platform/stream.h"
#include "platform/strings.h"
#include "src/transactions/codec.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "transactions/tx_support.h"

namespace {

using namespace orv::test::tx;
using orv::test::CrashMode;
using orv::test::FaultEnv;
using Bytes = std::vector<unsigned char>;
namespace trans = orv::trans;
namespace undo = orv::undo;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Doubles as the test for a file's existence: a failed open gives nullopt whatever its error code,
// while a file of no bytes gives an engaged, empty string. EXPECT_EQ on two results therefore also
// catches a file that has vanished.
std::optional<std::string> file_bytes(const std::string& path) {
    std::unique_ptr<orv::plat::File> f;
    if (orv::plat::Env::current()->open(path, orv::plat::OpenMode::kRead, &f) != 0)
        return std::nullopt;
    std::string s(static_cast<size_t>(f->size()), '\0');
    f->pread(0, s.data(), s.size());
    return s;
}

// Returns void because the ASSERT_ macros leave the enclosing function with a plain return. A
// failure here ends only this helper; the test that called it runs on.
void write_bytes(const std::string& path, const Bytes& bytes) {
    std::unique_ptr<orv::plat::File> f;
    ASSERT_EQ(orv::plat::Env::current()->open(path, orv::plat::OpenMode::kCreateReadWrite, &f), 0);
    // The open keeps no promise of an empty file, so the old length is cut first. A longer earlier
    // history would otherwise leave its tail behind the new bytes, and the decoder refuses bytes
    // after the end of the history.
    ASSERT_EQ(f->truncate(0), 0);
    ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

// A history of two transactions over keys "a" and "b".
std::vector<trans::TransPtr> sample_history() {
    std::vector<trans::TransPtr> h;
    // DamagedHistoriesAreFatalErrors computes byte offsets from this transaction: a name of four
    // letters, followed by a create-key record as the first one. Changing either moves the bytes
    // that test overwrites.
    h.push_back(trans::make_transaction(L"crea", 1));
    h.back()->operaciones.push_back(undo::make_create_key("a"));
    h.back()->operaciones.push_back(undo::make_create_key("b"));
    h.push_back(trans::make_transaction(L"relación", 2));
    h.back()->operaciones.push_back(undo::make_relation(idxundo_CREA_RELACION_CLAVES, "a", "b"));
    h.back()->operaciones.push_back(undo::make_children("b", {"a"}));
    const std::string bytes = "xyz";
    h.back()->operaciones.push_back(undo::make_data(
        idxundo_MODIFICA_DATOS, "a",
        orv::plat::DataBufferPtr(orv::plat::data_buffer_from(std::as_bytes(std::span(bytes))))));
    // Only the second transaction carries a memory file, so the history covers both the present
    // and the null case of fichmem.
    h.back()->fichmem = orv::plat::new_memory_file({1, 2, 3});
    return h;
}

using HistoryFile = TxDb;

TEST_F(HistoryFile, HistoryAndPositionSurviveACloseAndAReopening) {
    tx(L"uno", [&] {
        put(h, "a", "1");
        put(h, "b", "2");
    });
    // Ended by the direct call below instead of through tx(), since a memory file has to be
    // attached to the transaction; 100 is the limit of stored transactions, far above the three
    // made here.
    begin(h, L"dos", 22);
    relate(h, "a", "b");
    put(h, "a", "one");
    MemoryFile* mf = MemoryFile_create_from("m", 1);
    orvalo_fin_transaccion(h, 100, &mf);
    tx(L"tres", [&] {
        unrelate(h, "a", "b");
        del(h, "b");
    });
    // Takes back "tres" only. The history keeps its three entries and the position goes from 2 to
    // 1, so the file has to hold a transaction that can be redone as well as two that can be
    // undone.
    orvalo_deshacer_transaccion(h, nullptr);
    const Contents at_close = contents(h);
    orvalo_cierra_fichero(&h);
    ASSERT_TRUE(file_bytes(tra).has_value());
    EXPECT_FALSE(file_bytes(base + ".tr$").has_value());

    h = reopen();
    ASSERT_NE(h, nullptr);
    uint32_t pos = 0;
    EXPECT_EQ(count(h, &pos), 3u);
    // The position is the zero-based index of the newest transaction still done: 1 is "dos", with
    // "tres" waiting after it for a redo.
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(names(h), (Keys{"uno", "dos", "tres"}));
    EXPECT_EQ(contents(h), at_close);
    MemoryFile* back = nullptr;
    // Undoing "dos" with the reopened handle needs the old value "1" of "a" and the relation
    // record, which can only come from the file. The one-byte memory file attached before the
    // close comes back with it.
    ASSERT_EQ(orvalo_deshacer_transaccion(h, &back), CIERTO);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(MemoryFile_size(back), 1u);
    // The memory file handed back belongs to the caller, who has to destroy it.
    MemoryFile_destroy(&back);
    EXPECT_EQ(get(h, "a"), "1");
    EXPECT_EQ(children(h, "a"), Keys{});
    // Two redos walk the position from 0 to 2: "dos" relates "a" to "b" again, then "tres"
    // unrelates them and deletes "b". The checks below see the state after both.
    ASSERT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    ASSERT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_existe_clave(h, "b"), FALSO);
    EXPECT_EQ(children(h, "a"), Keys{});
}

TEST_F(HistoryFile, ATransactionInProgressAtASavingCloseJoinsTheHistory) {
    tx(L"uno", [&] { put(h, "a", "1"); });
    // Deliberately left without an end(), so it is the close that has to finish the transaction.
    begin(h, L"abierta");
    put(h, "b", "2");
    orvalo_cierra_fichero(&h);
    h = reopen();
    EXPECT_EQ(names(h), (Keys{"uno", "abierta"}));
    // The position sits on "abierta" after the reopening, so a single undo removes "b" and leaves
    // "uno" done.
    ASSERT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_existe_clave(h, "b"), FALSO);
}

TEST_F(HistoryFile, OnlyAWriterWithEverythingSavedReplacesTheFile) {
    tx(L"uno", [&] { put(h, "a", "1"); });
    tx(L"dos", [&] { put(h, "b", "2"); });
    orvalo_cierra_fichero(&h);
    // The reference for the cases below: each one must leave exactly these bytes on disk.
    const std::optional<std::string> written = file_bytes(tra);
    ASSERT_TRUE(written.has_value());

    struct Case {
        const char* what;
        std::function<orvalo_t()> open;
        std::function<void(orvalo_t*)> close;
    };
    // Three handles that must not write the history back. The simulating reader is opened by hand
    // because simulated writing is switched on between the open and the activation of
    // transactions.
    const std::vector<Case> cases = {
        {"a reader", [this] { return reopen(ORVALO_LECTURA); },
         [](orvalo_t* db) { orvalo_cierra_fichero(db); }},
        {"a simulating reader",
         [this] {
             orvalo_t db = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
             orvalo_permitir_escritura_simulada(db, CIERTO);
             orvalo_activacion_inicial_de_transacciones(db, CIERTO);
             return db;
         },
         [](orvalo_t* db) { orvalo_cierra_fichero(db); }},
        {"a writer closed without saving", [this] { return reopen(); },
         [](orvalo_t* db) { orvalo_cierra_fichero_sin_guardar(db); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvalo_t db = c.open();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(count(db), 2u);
        // Each handle gets a history in memory that differs from the file, so a wrong write at the
        // close would show in the bytes. Those that can record changes go from two transactions to
        // three; the plain reader drops its newest and goes to one.
        if (orvalo_tipo_acceso(db) == ORVALO_ESCRITURA ||
            orvalo_tiene_activada_escritura_simulada(db) == CIERTO) {
            begin(db, L"otra");
            put(db, "c", "3");
            end(db);
        } else {
            orvalo_quitar_ultima_transaccion(db);
        }
        c.close(&db);
        EXPECT_EQ(file_bytes(tra), written);
    }

    // The writer that saves does replace it.
    h = reopen();
    tx(L"tres", [&] { put(h, "c", "3"); });
    orvalo_cierra_fichero(&h);
    h = reopen();
    EXPECT_EQ(names(h), (Keys{"uno", "dos", "tres"}));
}

TEST_F(HistoryFile, DeletingTheFileDropsTheHistoryAndAnEmptyOneLeavesNoFile) {
    tx(L"uno", [&] { put(h, "a", "1"); });
    orvalo_cierra_fichero(&h);
    h = reopen();
    EXPECT_EQ(orvalo_elimina_fichero_transacciones(h), CIERTO);
    EXPECT_FALSE(file_bytes(tra).has_value());
    EXPECT_EQ(count(h), 0u);
    // With the file already gone the call reports FALSO instead of failing, so the result tells
    // whether there was a file to delete.
    EXPECT_EQ(orvalo_elimina_fichero_transacciones(h), FALSO);
    // This close does save, but the history is empty by now, and that must not bring the file
    // back.
    orvalo_cierra_fichero(&h);
    EXPECT_FALSE(file_bytes(tra).has_value());
    // A database in memory keeps its history in memory only.
    orvalo_t mem = orvalo_crea_fichero_en_memoria();
    orvalo_activacion_inicial_de_transacciones(mem, CIERTO);
    begin(mem, L"m");
    put(mem, "a", "1");
    EXPECT_EQ(end(mem), orvalo_TRANSACCION_ALMACENADA);
    orvalo_cierra_fichero(&mem);
    // The bare name .tra, relative to the working directory, is what a path built from the suffix
    // alone would give.
    EXPECT_FALSE(file_bytes(".tra").has_value());
}

TEST(HistoryFileOfAState, ACallersStateIsReadAtCreationAndWrittenAtItsEnd) {
    orv::test::TempDir dir;
    const std::string base = dir.file("srv");
    orvalo_t w = orvalo_crea_fichero(base.c_str(), FALSO);
    put(w, "seed", "0");
    orvalo_cierra_fichero(&w);
    uint32_t result = 9;
    orvalo_t h = orvalo_abre_escritor_exclusivo(base.c_str(), CIERTO, &result);
    ASSERT_NE(h, nullptr);
    const std::wstring client_file = orv::plat::to_wide(dir.file("client.tra")).value();
    // Builds a state tied to the same client file each time. The creation takes the path over and
    // sets the pointer to null, so nothing is freed here. The first call finds no file yet; the
    // second reads what the first state left.
    auto make = [&] {
        wchar_t* path = orv::plat::dup_wcstr(client_file);
        infotrans* st = idxinfotrans_crea(CIERTO, &path);
        EXPECT_EQ(path, nullptr);
        return st;
    };
    infotrans* st = make();
    orvalo_inicio_transaccion_remota(h, st, L"cliente", 3);
    put(h, "a", "1");
    end(h);
    // Possible only because end(h) has already let the state go: destroying one that is still lent
    // to a handle is a fatal error. The client file is looked for after this call.
    idxinfotrans_destruye(&st);
    ASSERT_TRUE(file_bytes(dir.file("client.tra")).has_value());

    st = make();
    // Lends the state without starting a transaction, which is enough to list its history and undo
    // from it.
    orvalo_set_infotrans_remota(h, st);
    EXPECT_EQ(names(h), Keys{"cliente"});
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(orvalo_existe_clave(h, "a"), FALSO);
    // Takes the state back from the handle first, since the destruction below refuses a lent
    // state.
    orvalo_set_infotrans_remota(h, nullptr);
    idxinfotrans_destruye(&st);
    orvalo_cierra_fichero(&h);
}

// Files of versions 0 and 1 hold narrow names (UTF-8, or single bytes of an
// old code page); version 2 wide ones.
TEST_F(HistoryFile, VersionsZeroOneAndTwoAreRead) {
    // The keys have to exist in the database, as the record written below relates "a" to "b" when
    // it is redone.
    tx(L"seed", [&] {
        put(h, "a", "1");
        put(h, "b", "2");
    });
    orvalo_cierra_fichero(&h);
    struct Case {
        uint8_t version;
        std::string narrow;  // versions 0 and 1
        std::wstring name;
    };
    // Both version 1 cases must give the same name. The lone byte e9 is not valid UTF-8 and falls
    // back to the single-byte reading, U+00E9; the pair c3 a9 is valid UTF-8 for that same
    // character.
    const std::vector<Case> cases = {
        {0, "vieja", L"vieja"},
        {1, "caf\xe9", L"caf\u00e9"},
        {1, "caf\xc3\xa9", L"caf\u00e9"},
        {2, "", L"nueva \u00f1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Bytes bytes;
        orv::plat::StreamWriter w(bytes);
        w.u8(c.version);
        // Position 0 in a history of one marks the transaction as done, although the database
        // holds no such relation. That is why the test undoes first and redoes afterwards: the
        // undo only moves the position, and the redo is what creates the relation.
        w.u32(0);
        w.u32(1);
        if (c.version < 2)
            w.string(c.narrow);
        else
            w.wstring(c.name);
        w.u16(5);
        w.u32(1);
        orv::codec::write_record(w, *undo::make_relation(idxundo_CREA_RELACION_CLAVES, "a", "b"));
        w.boolean(false);
        w.finish();
        write_bytes(tra, bytes);

        h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        orvalo_activacion_inicial_de_transacciones(h, CIERTO);
        ASSERT_EQ(count(h), 1u);
        // The name is a copy the caller owns and releases with free(), not through the library.
        wchar_t* name = orvalo_nombre_transaccion_deshacer(h);
        EXPECT_EQ(std::wstring(name), c.name);
        std::free(name);
        // Its record applies: redo relates, undo unrelates.
        orvalo_deshacer_transaccion(h, nullptr);
        orvalo_rehacer_transaccion(h, nullptr);
        EXPECT_EQ(children(h, "a"), Keys{"b"});
        orvalo_deshacer_transaccion(h, nullptr);
        // Not saving keeps the changes of this case out of the database, so the next one starts
        // again from "a" and "b" unrelated. The history file is overwritten by hand at the start
        // of each case.
        orvalo_cierra_fichero_sin_guardar(&h);
    }
}

TEST(HistoryFileFormat, EncodingRoundTripsFieldByField) {
    const std::vector<trans::TransPtr> h = sample_history();
    const Bytes bytes = trans::encode_history(1, h);
    // The fields compared below are a selection. The second encoding at the end covers the rest,
    // such as the records, because a field lost or altered in reading would change the bytes.
    const orv::codec::History back = trans::decode_history(bytes);
    EXPECT_EQ(back.posicion, 1u);
    ASSERT_EQ(back.transacciones.size(), 2u);
    EXPECT_EQ(back.transacciones[1]->nombre, L"relación");
    EXPECT_EQ(back.transacciones[1]->id_transaccion, 2u);
    ASSERT_NE(back.transacciones[1]->fichmem, nullptr);
    EXPECT_EQ(back.transacciones[1]->fichmem->bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(back.transacciones[0]->fichmem, nullptr);
    // Encoding what was read gives the same bytes.
    EXPECT_EQ(trans::encode_history(back.posicion, back.transacciones), bytes);
}

TEST(HistoryFileFormat, DamagedHistoriesAreFatalErrors) {
    const Bytes good = trans::encode_history(1, sample_history());
    // Gives the text of the check that failed, or an empty string when the bytes were accepted.
    auto fatal = [](const Bytes& b) {
        return orv::test::fatal_expression([&] { trans::decode_history(b); });
    };
    // The bytes of the first record of the first transaction: after the
    // header (9), the name (4 + 4 * 4), the identifier (2) and the count (4).
    const size_t record = 9 + 4 + 4 * 4 + 2 + 4;
    // A row holds a label, an offset, the bytes written over that place and the check that must
    // refuse them. Here record is 9 + 20 + 2 + 4 = 35, so the undo kind is the two bytes at 36 and
    // the length of the key the four at 38. Position 2 is refused because two transactions allow
    // only 0 and 1, and the count becomes 65535, which is refused by comparing it with the bytes
    // left.
    expect_refused(
        good,
        {
            {"a newer version", 0, {3}, "version <= 2"},
            {"a position past the history", 1, {2, 0, 0, 0}, "posicion_valida"},
            {"a count of transactions past the bytes",
             5,
             {0xff, 0xff, 0, 0},
             "count * item size <= bytes remaining"},
            {"a record version", record, {1}, "version == 0"},
            {"an unknown undo kind", record + 1, {6, 0}, "idxundo->tipo <= idxundo_MODIFICA_HIJOS"},
            {"an empty key", record + 3, {0, 0, 0, 0}, "len_clave > 0"},
        },
        fatal);
    // One zero byte after a complete history is enough for a refusal: decoding has to use up its
    // input exactly.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(fatal(longer), "the history ends the file");
}

TEST_F(HistoryFile, ADamagedFileIsFatalAtActivationAndTheHandleStaysUsable) {
    tx(L"uno", [&] { put(h, "a", "1"); });
    orvalo_cierra_fichero(&h);
    Bytes bad = trans::encode_history(0, sample_history());
    // The first byte is the version, and 7 is above the newest one that is read, 2.
    bad[0] = 7;
    write_bytes(tra, bad);
    // Opening does not touch the history, so it succeeds; the damage shows only when transactions
    // are activated.
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    std::string text;
    EXPECT_EQ(orv::test::fatal_expression(
                  [&] { orvalo_activacion_inicial_de_transacciones(h, CIERTO); }, &text),
              "version <= 2");
    // The message has to name the file, so that a user can tell which one is damaged.
    EXPECT_NE(text.find(tra), std::string::npos) << text;
    EXPECT_EQ(orvalo_dame_infotrans(h), nullptr);
    EXPECT_EQ(get(h, "a"), "1");
    orvalo_cierra_fichero(&h);
    // The failed activation left the handle without a transaction state, so this close has no
    // history to write and the damaged file stays as it was.
    EXPECT_EQ(file_bytes(tra), std::string(bad.begin(), bad.end()));
}

// A write cut short leaves the old history or the new one, never a mix.
TEST(HistoryFileWrite, APowerCutAtAnyPointLeavesTheOldOrTheNewHistory) {
    FaultEnv env;
    // Declared after env so that it is destroyed first; the current environment never points to a
    // FaultEnv that no longer exists.
    orv::test::ScopedCurrentEnv scope(&env);
    const std::string path = "/d/db.tra";
    // The old file holds one transaction at position 0, the new one two at position 1. Their bytes
    // differ, so a mixture of both matches neither.
    std::vector<trans::TransPtr> old_history = sample_history();
    old_history.pop_back();
    trans::write_history_file(path, 0, old_history);
    const std::vector<trans::TransPtr> new_history = sample_history();
    const std::string old_bytes = [&] {
        Bytes b = trans::encode_history(0, old_history);
        return std::string(b.begin(), b.end());
    }();
    const std::string new_bytes = [&] {
        Bytes b = trans::encode_history(1, new_history);
        return std::string(b.begin(), b.end());
    }();
    const FaultEnv::Snapshot before = env.snapshot();
    // An undisturbed write is run once to count its mutating operations, which sets how many cut
    // points the loop has to try.
    const uint64_t start = env.mutating_ops();
    trans::write_history_file(path, 1, new_history);
    const uint64_t ops = env.mutating_ops() - start;
    // Guards against a loop that tests nothing: with ops at 0 the body would never run and the
    // test would pass.
    ASSERT_GT(ops, 3u);

    for (uint64_t k = 0; k < ops; ++k) {
        for (CrashMode mode :
             {CrashMode::kNone, CrashMode::kAll, CrashMode::kRandomSubset, CrashMode::kTornLast}) {
            SCOPED_TRACE("cut after operation " + std::to_string(k) + ", mode " +
                         std::to_string(static_cast<int>(mode)));
            env.restore(before);
            // Counted from start, because the first write had already used up operations of this
            // environment. As k goes from 0 to ops - 1 the argument goes from start + 1 to start +
            // ops.
            env.cut_power_after(start + k + 1);
            // The result is ignored on purpose. Whether the write noticed the cut does not matter,
            // only what the file holds after the reboot.
            orv::test::fatal_expression([&] { trans::write_history_file(path, 1, new_history); });
            env.reboot(mode, k);
            const std::optional<std::string> got = env.read_file(path);
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == old_bytes || *got == new_bytes);
            orv::codec::History read;
            // An empty string means no fatal error, so the surviving file is also read through the
            // normal path and not merely compared.
            EXPECT_EQ(orv::test::fatal_expression([&] { trans::read_history_file(path, &read); }),
                      "");
        }
    }
}

TEST(HistoryFileWrite, AFailedOperationIsAFatalErrorThatKeepsTheOldFile) {
    FaultEnv env;
    orv::test::ScopedCurrentEnv scope(&env);
    const std::string path = "/d/db.tra";
    std::vector<trans::TransPtr> history = sample_history();
    trans::write_history_file(path, 0, history);
    const std::optional<std::string> old_bytes = env.read_file(path);
    const FaultEnv::Snapshot before = env.snapshot();
    const uint64_t start = env.mutating_ops();
    // Same transactions, other position: the two files differ only in the position field, 0
    // against 1. That is enough for the comparison below to tell whether the old file was
    // replaced.
    trans::write_history_file(path, 1, history);
    const uint64_t ops = env.mutating_ops() - start;
    for (uint64_t k = 1; k <= ops; ++k) {
        SCOPED_TRACE("operation " + std::to_string(k));
        env.restore(before);
        // Unlike in the power cut test k starts at 1, so start + k names the operations of this
        // write from its first to its last.
        env.fail_op(start + k, EIO);
        const std::string e =
            orv::test::fatal_expression([&] { trans::write_history_file(path, 1, history); });
        const std::optional<std::string> now = env.read_file(path);
        // Only the commit of the directory comes after the rename.
        if (e.empty() || e == "the directory could be committed to disk") continue;
        // A failure up to and including the rename must leave the old bytes under the real name,
        // and the temporary file must have been removed as well.
        EXPECT_EQ(now, old_bytes) << e;
        EXPECT_FALSE(env.read_file(trans::temporary_name(path)).has_value()) << e;
    }
}

}  // namespace
