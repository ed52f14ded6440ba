// Analysis and repair: real damage made to a database's files (data blocks
// cut off by a truncated data file, relation blocks overwritten so that they
// do not decode) is reported and dropped, everything else survives with
// symmetric relations, and the damaged database is replaced only when the
// analysis ran to its end, through steps that a crash at any instant leaves
// either wholly before or wholly after.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "idxrepara.h"
#include "maintenance/maintenance_support.h"
#include "orvalo.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "support/forwarding_env.h"
#include "support/index_fixtures.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

struct Blocks {
    int64_t data_offset = 0, rel_offset = 0;
    uint32_t data_size = 0, rel_size = 0;
};

Blocks blocks_of(const std::string& base, const std::string& key) {
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    Blocks b;
    orvalo_datos_bloque(h, orvalo_indice_actual_clave(h, key.c_str()), &b.data_offset, &b.data_size,
                        &b.rel_offset, &b.rel_size);
    orvalo_cierra_fichero(&h);
    return b;
}

// ---- The repair call and what it reports ------------------------------------

struct ProgressCall {
    std::string text;
    uint32_t value, limit;
    bool operator==(const ProgressCall&) const = default;
};
std::vector<ProgressCall> g_progress;
void record_progress(const char* texto, uint32_t valor, uint32_t limite) {
    g_progress.push_back({texto, valor, limite});
}

struct Outcome {
    bool repaired = false;
    std::vector<std::string> informe, sin_relaciones, eliminadas;
};

Outcome repair(const std::string& base) {
    g_progress.clear();
    StringArray* informe = StringArray_create(0);
    StringArray* sin_rel = StringArray_create(0);
    StringArray* eliminadas = StringArray_create(0);
    Outcome o;
    o.repaired = idxrepara_analiza_y_repara(base.c_str(), informe, sin_rel, eliminadas,
                                            record_progress) == CIERTO;
    o.informe = strings_of(informe);
    o.sin_relaciones = strings_of(sin_rel);
    o.eliminadas = strings_of(eliminadas);
    return o;
}

// Every member of the file set that must not be left behind by a repair.
std::vector<std::string> leftovers(const std::string& base) {
    std::vector<std::string> found;
    for (const std::string& p :
         {base + ".id$", base + ".da$", base + ".$$$", base + "_recup.idx", base + "_recup.dat",
          base + "_recup.id$", base + "_recup.da$", base + "_recup.$$$", base + "_recup.tra"})
        if (env().exists(p)) found.push_back(p);
    return found;
}

// ---- The database the tests damage -------------------------------------------
//
// Keys A..H with data; relations A-B, B-C (B is the parent of both, with A
// before B in key order so that a key that names B is visited before B's
// fault), D-E, E-F, and X-A, X-D, A-Y. X and Y are written last, with data
// large enough to be placed at the end of the data file, so that cutting the
// file cuts off their data and nothing else.
void build(const std::string& base) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    for (const char* k : {"A", "B", "C", "D", "E", "F", "G", "H", "X", "Y"})
        put_ok(h, k, std::string("data of ") + k);
    orvalo_relaciona_claves(h, "B", "A");
    orvalo_relaciona_claves(h, "B", "C");
    orvalo_relaciona_claves(h, "D", "E");
    orvalo_relaciona_claves(h, "E", "F");
    orvalo_relaciona_claves(h, "X", "A");
    orvalo_relaciona_claves(h, "X", "D");
    orvalo_relaciona_claves(h, "A", "Y");
    orvalo_cierra_fichero(&h);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    put_ok(h, "X", std::string(300, 'x'));
    put_ok(h, "Y", std::string(300, 'y'));
    orvalo_cierra_fichero(&h);
}

// Cuts off X's and Y's data and makes B's relation block undecodable.
void damage(const std::string& base) {
    const Blocks x = blocks_of(base, "X");
    const Blocks y = blocks_of(base, "Y");
    const Blocks b = blocks_of(base, "B");
    ASSERT_LT(x.data_offset, y.data_offset);
    ASSERT_GT(b.rel_size, 5u);
    // Nothing but X's and Y's data lies past the cut.
    for (const char* k : {"A", "B", "C", "D", "E", "F", "G", "H"}) {
        const Blocks o = blocks_of(base, k);
        ASSERT_LE(o.data_offset + o.data_size, x.data_offset) << k;
        if (o.rel_size > 0) {
            ASSERT_LE(o.rel_offset + o.rel_size, x.data_offset) << k;
        }
    }
    ASSERT_LE(x.rel_offset + x.rel_size, x.data_offset);
    ASSERT_LE(y.rel_offset + y.rel_size, x.data_offset);
    // A list in the current format with list version 7: not a block.
    write_at(base + ".dat", static_cast<uint64_t>(b.rel_offset),
             std::string("\xFF\xFF\xFF\xFF\x07", 5));
    truncate_file(base + ".dat", static_cast<uint64_t>(x.data_offset) + 10);
}

// What must come out of the damaged database.
DbState expected_after_repair() {
    DbState s;
    for (const char* k : {"A", "B", "C", "D", "E", "F", "G", "H"})
        s[k].data = std::string("data of ") + k;
    s["D"].children = {"E"};
    s["E"].parents = {"D"};
    s["E"].children = {"F"};
    s["F"].parents = {"E"};
    return s;
}

class Repair : public ::testing::Test {
protected:
    void SetUp() override { orv::plat::set_language(orv::plat::kEnglishSlot); }
    void TearDown() override { orv::plat::reset_language(); }
    TempDir dir;
    std::string base = dir.file("db");
};

TEST_F(Repair, UndamagedDatabaseComesOutTheSameAndCompact) {
    build(base);
    const DbState want = state_on_disk(base);
    // Free blocks from the rewritten X and Y: the repaired files are compact.
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_GT(orvalo_num_bloques_libres(h), 0u);
    orvalo_cierra_fichero(&h);

    const Outcome o = repair(base);
    EXPECT_TRUE(o.repaired);
    EXPECT_TRUE(o.informe.empty());
    EXPECT_TRUE(o.sin_relaciones.empty());
    EXPECT_TRUE(o.eliminadas.empty());
    EXPECT_EQ(state_on_disk(base), want);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    EXPECT_EQ(orvalo_num_bloques_libres(h), 0u);
    EXPECT_EQ(orvalo_version(h), orv::test::index_version());
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});
}

TEST_F(Repair, DamagedKeysAreDroppedAndEveryOtherRelationSurvivesOnBothSides) {
    build(base);
    damage(base);
    write_at(base + ".tra", 0, "a history that names X and Y");

    const Outcome o = repair(base);
    EXPECT_TRUE(o.repaired);
    const std::vector<std::string> report = {
        "Err2: Key 'X' deleted due to containing incorrect data.",
        "Err2: Key 'Y' deleted due to containing incorrect data.",
        "Err1: Connections of key 'B' deleted.",
    };
    EXPECT_EQ(o.informe, report);
    EXPECT_EQ(o.eliminadas, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(o.sin_relaciones, std::vector<std::string>{"B"});
    // A names B (a key visited before B's fault) and X and Y (dropped): none
    // of these may remain anywhere.
    EXPECT_EQ(state_on_disk(base), expected_after_repair());
    EXPECT_FALSE(env().exists(base + ".tra"));
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});

    // The repaired database is sound: a second repair finds nothing.
    const Outcome again = repair(base);
    EXPECT_TRUE(again.repaired);
    EXPECT_TRUE(again.informe.empty());
    EXPECT_EQ(state_on_disk(base), expected_after_repair());
}

// The damage a fuzzer found: one byte of an entry's data length zeroed in
// the index, its offset kept. The key reads as empty data wherever it is
// read, before and after the repair, which keeps it.
TEST_F(Repair, AKeyWhoseDataLengthWasZeroedIsKeptWithEmptyData) {
    IndexImage img;
    img.tam_fdatos = 10;
    img.entries = {{"A", 0, 5}, {"B", 5, 5}};
    std::string index = build_index(img);
    // u16 mark, u16 version, u16 tamClave, u32 length, u32 count, then A:
    // u32 key length, "A", i32 offset, and its u32 data length.
    const size_t length_of_a = 2 + 2 + 2 + 4 + 4 + 4 + 1 + 4;
    ASSERT_EQ(index[length_of_a], 5);
    index[length_of_a] = 0;
    write_at(base + ".idx", 0, index);
    write_at(base + ".dat", 0, "aaaaabbbbb");
    const DbState want = {{"A", {"", {}, {}}}, {"B", {"bbbbb", {}, {}}}};
    EXPECT_EQ(state_on_disk(base), want);  // a reader without its lock

    const Outcome o = repair(base);
    EXPECT_TRUE(o.repaired);
    EXPECT_EQ(o.informe, std::vector<std::string>{});
    EXPECT_EQ(state_on_disk(base), want);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    int64_t offset = 0, rel_offset = 0;
    uint32_t size = 1, rel_size = 0;
    orvalo_datos_bloque(h, 0, &offset, &size, &rel_offset, &rel_size);
    EXPECT_EQ(offset, INTSAFE_INT64_MAX);  // no block at all now
    EXPECT_EQ(size, 0u);
    orvalo_cierra_fichero(&h);
}

// A disk that does not read back what was written: reads of a range of the
// recovery database's data file fail.
class UnreadableRecovery final : public ForwardingEnv {
public:
    UnreadableRecovery(uint64_t from, uint64_t to) : from_(from), to_(to) {}
    int open(const std::string& path, orv::plat::OpenMode mode,
             std::unique_ptr<orv::plat::File>* out, bool* created_opt) override {
        const int rc = sys_->open(path, mode, out, created_opt);
        const std::string suffix = "_recup.dat";
        if (rc == 0 && path.size() > suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            *out = std::make_unique<File>(std::move(*out), from_, to_);
        return rc;
    }

private:
    class File final : public ForwardingFile {
    public:
        File(std::unique_ptr<orv::plat::File> f, uint64_t from, uint64_t to)
            : ForwardingFile(std::move(f)), from_(from), to_(to) {}
        int64_t pread(uint64_t offset, void* buf, size_t n) override {
            if (offset < to_ && offset + n > from_) return -EIO;
            return f_->pread(offset, buf, n);
        }

    private:
        uint64_t from_, to_;
    };
    uint64_t from_, to_;
};

TEST_F(Repair, AKeyThatDoesNotReadBackFromTheRecoveredFilesFailsIt) {
    struct Case {
        const char* name;
        uint64_t from, to;  // the unreadable bytes of the recovered data file
        const char* keys;   // the keys the report names
    };
    // The recovered data file holds the keys' data first, in key order (A at
    // 0, B at 4, C at 8), then their relation blocks.
    const Case cases[] = {
        {"B's data", 4, 8, "'B'"},
        {"the relation blocks", 12, UINT64_MAX, "'A', 'B', 'C'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        for (const char* k : {"A", "B", "C"}) put_ok(h, k, std::string(4, k[0] + 32));
        orvalo_relaciona_claves(h, "A", "B");
        orvalo_relaciona_claves(h, "B", "C");
        orvalo_cierra_fichero(&h);
        const std::string damaged_idx = contents(base + ".idx");
        const std::string damaged_dat = contents(base + ".dat");

        UnreadableRecovery disk(c.from, c.to);
        Outcome o;
        {
            ScopedCurrentEnv use(&disk);
            o = repair(base);
        }
        // The damaged database still holds what the copy lost: it stays.
        EXPECT_FALSE(o.repaired);
        ASSERT_EQ(o.informe.size(), 1u);
        EXPECT_NE(o.informe[0].find("the recovered database reads back"), std::string::npos)
            << o.informe[0];
        EXPECT_NE(o.informe[0].find(std::string("_recup: ") + c.keys), std::string::npos)
            << o.informe[0];
        EXPECT_TRUE(o.eliminadas.empty());
        EXPECT_EQ(contents(base + ".idx"), damaged_idx);
        EXPECT_EQ(contents(base + ".dat"), damaged_dat);
        EXPECT_EQ(leftovers(base), std::vector<std::string>{});
    }
}

TEST_F(Repair, ProgressGoesThroughEachPhase) {
    build(base);
    damage(base);
    ASSERT_TRUE(repair(base).repaired);
    std::vector<ProgressCall> want = {{"Obtaining keys", 0, 0}};
    for (uint32_t i = 1; i <= 10; ++i) want.push_back({"Reading and data analysis", i, 10});
    for (uint32_t i = 1; i <= 8; ++i)
        want.push_back({"Reading and analysis of connection between keys", i, 8});
    EXPECT_EQ(g_progress, want);
}

TEST_F(Repair, HistoryStaysWhenNothingWasDropped) {
    build(base);
    write_at(base + ".tra", 0, "a history");
    ASSERT_TRUE(repair(base).repaired);
    EXPECT_EQ(contents(base + ".tra"), "a history");
}

// The history file of a database with the keys of build() whose one
// transaction made change.
std::string history_of(const std::function<void(orvalo_t)>& change) {
    TempDir d;
    const std::string other = d.file("other");
    orvalo_t h = orvalo_crea_fichero(other.c_str(), FALSO);
    for (const char* k : {"A", "B", "C", "D", "E", "F", "G", "H", "X", "Y"}) put_ok(h, k, "old");
    orvalo_cierra_fichero(&h);
    h = orvalo_abre_fichero(other.c_str(), ORVALO_ESCRITURA, FALSO);
    orvalo_activacion_inicial_de_transacciones(h, CIERTO);
    orvalo_inicio_transaccion(h, L"change", 1);
    change(h);
    EXPECT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    orvalo_cierra_fichero(&h);
    return contents(other + ".tra");
}

// After damage, the history goes when one of its transactions names a key
// that was dropped or lost its relations, in any field of a record; it stays
// when it names only keys that came through whole.
TEST_F(Repair, HistoryGoesWhenItNamesWhatWasDropped) {
    struct Case {
        const char* what;
        std::function<void(orvalo_t)> change;
        bool goes;
    };
    const Case cases[] = {
        {"data of a dropped key", [](orvalo_t h) { put_ok(h, "X", "new"); }, true},
        {"a relation with a key that lost its relations",
         [](orvalo_t h) { orvalo_relaciona_claves(h, "G", "B"); }, true},
        {"only keys that came through", [](orvalo_t h) { put_ok(h, "G", "new"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string b = d.file("db");
        build(b);
        damage(b);
        const std::string history = history_of(c.change);
        ASSERT_FALSE(history.empty());
        write_at(b + ".tra", 0, history);
        ASSERT_TRUE(repair(b).repaired);
        if (c.goes) {
            EXPECT_FALSE(env().exists(b + ".tra"));
        } else {
            EXPECT_EQ(contents(b + ".tra"), history);
        }
    }
}

TEST_F(Repair, LeftoverRecoveryDatabaseIsRemovedFirst) {
    build(base);
    const DbState want = state_on_disk(base);
    for (const char* ext : {".idx", ".dat", ".id$", ".da$", ".tra"})
        write_at(base + "_recup" + ext, 0, "left over from an earlier run");
    ASSERT_TRUE(repair(base).repaired);
    EXPECT_EQ(state_on_disk(base), want);
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});
}

TEST_F(Repair, WhatCannotBeRepairedIsReportedAndLeftAlone) {
    struct Case {
        const char* what;
        bool make_database;
        bool damage_index;
    };
    for (const Case& c : {Case{"missing database", false, false},
                          Case{"index file that does not load", true, true}}) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string b = d.file("db");
        if (c.make_database) build(b);
        if (c.damage_index) write_at(b + ".idx", 0, std::string(40, '\xEE'));
        const std::string idx = contents(b + ".idx"), dat = contents(b + ".dat");
        const Outcome o = repair(b);
        EXPECT_FALSE(o.repaired);
        ASSERT_EQ(o.informe.size(), 1u);
        EXPECT_FALSE(o.informe[0].empty());
        EXPECT_EQ(contents(b + ".idx"), idx);
        EXPECT_EQ(contents(b + ".dat"), dat);
        EXPECT_FALSE(env().exists(b + "_recup.idx"));
    }
}

TEST_F(Repair, ArgumentChecks) {
    StringArray* informe = StringArray_create(0);
    EXPECT_FATAL(idxrepara_analiza_y_repara(nullptr, informe, nullptr, nullptr, record_progress),
                 "(ruta_sin_ext) != NULL");
    EXPECT_FATAL(
        idxrepara_analiza_y_repara(base.c_str(), nullptr, nullptr, nullptr, record_progress),
        "(informe) != NULL");
    EXPECT_FATAL(idxrepara_analiza_y_repara(base.c_str(), informe, nullptr, nullptr, nullptr),
                 "(funcionProceso) != NULL");
    StringArray_destroy(&informe);
}

// ---- Removing a key's relations on a handle opened for repair ---------------

TEST_F(Repair, RemovingAKeysRelationsClearsBothSides) {
    build(base);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_FATAL(idxrepara_elimina_relaciones_clave(h, "A"),
                 "fichero->abierta_para_reparar == CIERTO");
    idxrepara_marca_para_reparar(h, CIERTO);
    idxrepara_elimina_relaciones_clave(h, "A");
    DbState s = read_state(h);
    EXPECT_TRUE(s["A"].parents.empty());
    EXPECT_TRUE(s["A"].children.empty());
    EXPECT_EQ(s["B"].children, std::vector<std::string>{"C"});
    EXPECT_EQ(s["X"].children, std::vector<std::string>{"D"});
    EXPECT_TRUE(s["Y"].parents.empty());
    EXPECT_EQ(s["D"].parents, std::vector<std::string>{"X"});
    EXPECT_FATAL(idxrepara_elimina_relaciones_clave(h, nullptr), "(clave) != NULL");
    EXPECT_FATAL(idxrepara_elimina_relaciones_clave(nullptr, "A"), "(fichero) != NULL");
    orvalo_cierra_fichero_sin_guardar(&h);
}

TEST_F(Repair, RemovingTheRelationsOfAKeyWhoseBlockDoesNotDecode) {
    build(base);
    damage(base);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    idxrepara_marca_para_reparar(h, CIERTO);
    // B's block cannot say whom it names: every key with relations is
    // visited, and A and C forget B.
    idxrepara_elimina_relaciones_clave(h, "B");
    EXPECT_EQ(strings_of(orvalo_array_padres_clave(h, "A")), std::vector<std::string>{"X"});
    EXPECT_TRUE(strings_of(orvalo_array_padres_clave(h, "C")).empty());
    EXPECT_TRUE(strings_of(orvalo_array_hijos_clave(h, "B")).empty());
    orvalo_cierra_fichero_sin_guardar(&h);
}

// ---- Another process has the database open -----------------------------------

TEST_F(Repair, RefusedWhileAnotherProcessHasTheDatabaseOpen) {
    build(base);
    damage(base);
    const std::string idx = contents(base + ".idx"), dat = contents(base + ".dat");
    for (const char* open : {"open_writer ", "open_reader "}) {
        SCOPED_TRACE(open);
        auto peer = start_peer(dir.path());
        ASSERT_EQ(peer->ask(open + base).substr(0, 2), "ok");
        const Outcome o = repair(base);
        EXPECT_FALSE(o.repaired);
        EXPECT_EQ(o.informe.size(), 1u);
        EXPECT_EQ(contents(base + ".idx"), idx);
        EXPECT_EQ(contents(base + ".dat"), dat);
        EXPECT_FALSE(env().exists(base + "_recup.idx"));
        EXPECT_EQ(peer->ask("close_nosave"), "ok");
    }
    EXPECT_TRUE(repair(base).repaired);
}

// A database under the recovery name that another process has open is not
// deleted under it: the repair is refused and both databases stay as they
// were.
TEST_F(Repair, ARecoveryNameOpenInAnotherProcessIsLeftAlone) {
    build(base);
    damage(base);
    const std::string idx = contents(base + ".idx"), dat = contents(base + ".dat");
    const std::string recup = base + "_recup";
    build(recup);
    const DbState theirs = state_on_disk(recup);
    auto peer = start_peer(dir.path());
    ASSERT_EQ(peer->ask("open_reader " + recup), "ok 1");
    const Outcome o = repair(base);
    EXPECT_FALSE(o.repaired);
    EXPECT_EQ(o.informe.size(), 1u);
    EXPECT_EQ(contents(base + ".idx"), idx);
    EXPECT_EQ(contents(base + ".dat"), dat);
    EXPECT_EQ(peer->ask("close_nosave"), "ok");
    EXPECT_EQ(state_on_disk(recup), theirs);
}

// ---- The damaged database on a disk that fails or loses power ------------------

class DamagedOnFaultDisk : public ::testing::Test {
protected:
    void SetUp() override {
        orv::plat::set_language(orv::plat::kEnglishSlot);
        build(base);
        damage(base);
        before = fenv.snapshot();
        damaged_idx = *fenv.read_file(base + ".idx");
        damaged_dat = *fenv.read_file(base + ".dat");
    }
    void TearDown() override { orv::plat::reset_language(); }

    FaultEnv fenv;
    ScopedCurrentEnv scoped{&fenv};
    const std::string base = "/disk/db";
    FaultEnv::Snapshot before;
    std::string damaged_idx, damaged_dat;
};

// ---- A failure while the recovery database is written ---------------------------

// An I/O error at any write or commit of the recovery database (a full disk)
// fails the repair with the error in the report; the damaged database is
// left exactly as it was and nothing of the recovery database remains.
TEST_F(DamagedOnFaultDisk, AFailedRecoveryLeavesTheDamagedDatabaseAlone) {
    for (OpKind kind : {OpKind::kWrite, OpKind::kSync, OpKind::kTruncate}) {
        SCOPED_TRACE(std::string(op_kind_name(kind)));
        fenv.restore(before);
        FaultRule rule;
        rule.first = fenv.mutating_ops() + 1;
        rule.error = ENOSPC;
        rule.path_contains = "_recup.";
        rule.kind = kind;
        fenv.add_fault(rule);
        const Outcome o = repair(base);
        fenv.clear_faults();
        EXPECT_FALSE(o.repaired);
        ASSERT_FALSE(o.informe.empty());
        EXPECT_NE(o.informe.back().find("No space left on device"), std::string::npos)
            << o.informe.back();
        EXPECT_EQ(*fenv.read_file(base + ".idx"), damaged_idx);
        EXPECT_EQ(*fenv.read_file(base + ".dat"), damaged_dat);
        EXPECT_EQ(leftovers(base), std::vector<std::string>{});
    }
}

// ---- A crash at any instant of the repair -------------------------------------

// The repair under a power cut after each of its operations in turn, with
// every way the disk may keep what was not committed: after the reboot and
// the recovery of the next open for writing, the database holds either the
// damaged files exactly as they were or the repaired ones, never a mixture
// and never less.
TEST_F(DamagedOnFaultDisk, EveryInstantLeavesTheDamagedOrTheRepairedDatabase) {
    const uint64_t first_op = fenv.mutating_ops();
    ASSERT_TRUE(repair(base).repaired);
    const uint64_t ops = fenv.mutating_ops() - first_op;
    const std::string repaired_idx = *fenv.read_file(base + ".idx");
    const std::string repaired_dat = *fenv.read_file(base + ".dat");
    ASSERT_NE(repaired_dat, damaged_dat);
    ASSERT_GT(ops, 10u);

    int saw_damaged = 0, saw_repaired = 0;
    under_every_power_cut(
        fenv, before, ops, [] {}, [&] { repair(base); },
        [&] {
            // The next open for writing finishes or discards what was begun.
            orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            ASSERT_NE(h, nullptr);
            orvalo_cierra_fichero_sin_guardar(&h);
            const std::string idx = *fenv.read_file(base + ".idx");
            const std::string dat = *fenv.read_file(base + ".dat");
            const bool damaged = idx == damaged_idx && dat == damaged_dat;
            const bool repaired = idx == repaired_idx && dat == repaired_dat;
            EXPECT_TRUE(damaged || repaired);
            saw_damaged += damaged;
            saw_repaired += repaired;
            if (repaired) {
                EXPECT_EQ(state_on_disk(base), expected_after_repair());
            }
        });
    EXPECT_GT(saw_damaged, 0);
    EXPECT_GT(saw_repaired, 0);
}

}  // namespace
