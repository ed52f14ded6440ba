// Compaction and emptying: the compact copy holds exactly the source's keys,
// data and relations packed with no free block; what is refused is refused
// before anything is written; emptying cuts both files and keeps the handle
// usable and locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/maintenance_support.h"
#include "orvalo.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/progress.h"
#include "src/core/handle.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "support/forwarding_env.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

// 24 keys of different lengths; k00 is the parent and k02 the child of every
// key whose number is a multiple of 4 (from k04). Only even keys take part in relations, so that
// every odd key can be deleted (a key with relations cannot).
void fill(orvalo_t h) {
    for (int i = 0; i < 24; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%02d", i);
        put_ok(h, key, std::string(static_cast<size_t>(10 + 7 * i), static_cast<char>('a' + i)));
    }
    for (int i = 4; i < 24; i += 4) {
        char key[8];
        std::snprintf(key, sizeof key, "k%02d", i);
        orvalo_relaciona_claves(h, "k00", key);
        orvalo_relaciona_claves(h, key, "k02");
    }
}

// A progress window that keeps every call.
struct RecordingWindow final : ProgressWindow {
    struct Text {
        std::string text;
        int position;
        bool permanent;
        bool operator==(const Text&) const = default;
    };
    std::vector<Text> texts;
    std::vector<uint64_t> limits, values;
    std::vector<bool> bar;

    void open(std::string_view, int) override {}
    void close() override {}
    void show_bar(bool visible) override { bar.push_back(visible); }
    void set_limit(uint64_t limit) override { limits.push_back(limit); }
    void set_value(uint64_t value) override { values.push_back(value); }
    void text(std::string_view t, int position, bool permanent) override {
        texts.push_back({std::string(t), position, permanent});
    }
    bool cancelled() override { return false; }
};

// The names of the files in a folder, sorted.
std::vector<std::string> dir_files(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Compaction : public ::testing::Test {
protected:
    void SetUp() override { orv::plat::set_language(orv::plat::kEnglishSlot); }
    void TearDown() override { orv::plat::reset_language(); }

    // The source with every odd key deleted: free blocks all over its file.
    void make_fragmented_source() {
        orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        fill(h);
        orvalo_cierra_fichero(&h);
        h = orvalo_abre_fichero(src.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        for (int i = 1; i < 24; i += 2) {
            char key[8];
            std::snprintf(key, sizeof key, "k%02d", i);
            ASSERT_EQ(orvalo_borra_datos(h, key), CIERTO);
        }
        orvalo_cierra_fichero(&h);
    }

    TempDir dir;
    std::string src = dir.file("src");
    std::string dst = dir.file("dst");
    RecordingWindow window;
};

TEST_F(Compaction, CopyIsPackedAndEqualToTheSource) {
    make_fragmented_source();
    const std::string src_idx = contents(src + ".idx"), src_dat = contents(src + ".dat");
    const DbState want = state_on_disk(src);
    ASSERT_EQ(want.size(), 12u);

    ASSERT_EQ(orvalo_compacta_base_datos(wide(src).c_str(), wide(dst).c_str(), FALSO, &window),
              CIERTO);

    // The source is never changed.
    EXPECT_EQ(contents(src + ".idx"), src_idx);
    EXPECT_EQ(contents(src + ".dat"), src_dat);

    orvalo_t h = orvalo_abre_fichero(dst.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_state(h), want);
    EXPECT_EQ(orvalo_num_bloques_libres(h), 0u);
    EXPECT_EQ(orvalo_version(h), orv::test::index_version());
    // Every key's data block, then its relation block, one after the other
    // in key order from offset 0; the file ends with the last block.
    int64_t expected_offset = 0;
    for (uint32_t pos = 0; pos < want.size(); ++pos) {
        int64_t od = 0, orl = 0;
        uint32_t td = 0, tr = 0;
        orvalo_datos_bloque(h, pos, &od, &td, &orl, &tr);
        EXPECT_EQ(od, expected_offset) << pos;
        expected_offset += td;
        if (tr > 0) {
            EXPECT_EQ(orl, expected_offset) << pos;
            expected_offset += tr;
        }
    }
    EXPECT_EQ(size_of(dst + ".dat"), expected_offset);
    EXPECT_EQ(orvalo_fragmentacion(h, nullptr), 0.0);
    orvalo_cierra_fichero(&h);
    EXPECT_FALSE(exists(dst + ".id$"));
    EXPECT_FALSE(exists(dst + ".$$$"));
}

TEST_F(Compaction, ProgressRunsOverEveryKey) {
    make_fragmented_source();
    ASSERT_EQ(orvalo_compacta_base_datos(wide(src).c_str(), wide(dst).c_str(), FALSO, &window),
              CIERTO);
    const std::vector<RecordingWindow::Text> texts = {
        {"Compressing database: " + src, 2, true},
        {"Compressing database: " + src, 2, true},
        {"Compressing database...", 1, true},
        {"Saving database...", 1, true},
    };
    EXPECT_EQ(window.texts, texts);
    EXPECT_EQ(window.limits, std::vector<uint64_t>{11});
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < 12; ++i) values.push_back(i);
    EXPECT_EQ(window.values, values);
    EXPECT_EQ(window.bar, (std::vector<bool>{true, false}));
}

TEST_F(Compaction, CompactSourceIsCopiedOnlyWhenForced) {
    // Growing relation blocks leave free ranges behind; a forced copy gives
    // a source without any.
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    fill(h);
    orvalo_cierra_fichero(&h);
    const DbState want = state_on_disk(src);
    const std::string compact = dir.file("compact");
    ASSERT_EQ(orvalo_compacta_base_datos(wide(src).c_str(), wide(compact).c_str(), CIERTO, &window),
              CIERTO);
    h = orvalo_abre_fichero(compact.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(orvalo_num_bloques_libres(h), 0u);
    orvalo_cierra_fichero(&h);

    EXPECT_EQ(orvalo_compacta_base_datos(wide(compact).c_str(), wide(dst).c_str(), FALSO, &window),
              FALSO);
    EXPECT_FALSE(exists(dst + ".idx"));
    EXPECT_FALSE(exists(dst + ".dat"));

    EXPECT_EQ(orvalo_compacta_base_datos(wide(compact).c_str(), wide(dst).c_str(), CIERTO, &window),
              CIERTO);
    EXPECT_EQ(state_on_disk(dst), want);
}

TEST_F(Compaction, CopyOfAnOpenHandleHoldsItsPendingChanges) {
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    fill(h);
    orvalo_cierra_fichero(&h);
    const std::string src_idx = contents(src + ".idx"), src_dat = contents(src + ".dat");

    h = orvalo_abre_fichero(src.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    put_ok(h, "new", "not saved yet");
    orvalo_relaciona_claves(h, "new", "k03");
    const DbState want = read_state(h);
    orvalo_crea_copia_compacta(h, wide(dst).c_str(), &window);
    EXPECT_EQ(state_on_disk(dst), want);
    // The copy is made from the handle: nothing of it reached the source.
    EXPECT_EQ(contents(src + ".idx"), src_idx);
    EXPECT_EQ(contents(src + ".dat"), src_dat);
    orvalo_cierra_fichero_sin_guardar(&h);
}

TEST_F(Compaction, CopyOfADatabaseInMemoryGoesToDisk) {
    orvalo_t h = orvalo_crea_fichero_en_memoria();
    fill(h);
    const DbState want = read_state(h);
    orvalo_crea_copia_compacta(h, wide(dst).c_str(), &window);
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(state_on_disk(dst), want);
}

TEST_F(Compaction, EmptySourceGivesAnOpenableEmptyCopy) {
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    orvalo_crea_copia_compacta(h, wide(dst).c_str(), &window);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_EQ(window.limits, std::vector<uint64_t>{0});
    EXPECT_TRUE(window.values.empty());
    h = orvalo_abre_fichero(dst.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(read_state(h).empty());
    orvalo_cierra_fichero(&h);
}

// What is refused gives FALSO and leaves every file as it was.
TEST_F(Compaction, RefusedSourcesAndDestinations) {
    make_fragmented_source();
    const std::string src_idx = contents(src + ".idx"), src_dat = contents(src + ".dat");
    struct Case {
        const char* what;
        std::string origen, destino;
    };
    const std::string rel_dir = dir.path().substr(1);  // relative to "/"
    const std::string link = dir.file("link");
    std::filesystem::create_directory_symlink(dir.path(), link);
    const Case cases[] = {
        {"the source through a link", src, link + "/src"},
        {"missing source", dir.file("absent"), dst},
        {"destination is the source", src, src},
        {"the source spelled another way", src, dir.path() + "/./sub/../src"},
        {"the source by a relative path", src, "../../../../../../../../" + rel_dir + "/src"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvalo_compacta_base_datos(wide(c.origen).c_str(), wide(c.destino).c_str(),
                                             CIERTO, &window),
                  FALSO);
        EXPECT_EQ(contents(src + ".idx"), src_idx);
        EXPECT_EQ(contents(src + ".dat"), src_dat);
        EXPECT_FALSE(exists(dst + ".idx"));
    }

    // The handle's own copy onto itself writes nothing either.
    orvalo_t h = orvalo_abre_fichero(src.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    put_ok(h, "pending", "x");
    orvalo_crea_copia_compacta(h, wide(src).c_str(), &window);
    // Through a link the paths differ, but the destination is open (it is
    // the source): the copy that must always be made cannot be.
    EXPECT_FATAL(orvalo_crea_copia_compacta(h, wide(link + "/src").c_str(), &window),
                 "(idx_destino) != NULL");
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_EQ(contents(src + ".idx"), src_idx);
    EXPECT_EQ(contents(src + ".dat"), src_dat);
}

TEST_F(Compaction, UnopenableSourcesGiveFalse) {
    make_fragmented_source();
    // A save cut short: a reader cannot open it (the backups are pending).
    const std::string idx = contents(src + ".idx"), dat = contents(src + ".dat");
    {
        std::unique_ptr<orv::plat::File> f;
        ASSERT_EQ(orv::plat::Env::current()->open(src + ".id$",
                                                  orv::plat::OpenMode::kCreateReadWrite, &f),
                  0);
        ASSERT_EQ(f->pwrite(0, idx.data(), idx.size()), static_cast<int64_t>(idx.size()));
        ASSERT_EQ(orv::plat::Env::current()->open(src + ".da$",
                                                  orv::plat::OpenMode::kCreateReadWrite, &f),
                  0);
        ASSERT_EQ(f->pwrite(0, dat.data(), dat.size()), static_cast<int64_t>(dat.size()));
    }
    EXPECT_EQ(orvalo_compacta_base_datos(wide(src).c_str(), wide(dst).c_str(), CIERTO, &window),
              FALSO);
    EXPECT_FALSE(exists(dst + ".idx"));

    // An index file that is not one.
    orv::plat::Env::current()->remove(src + ".id$");
    orv::plat::Env::current()->remove(src + ".da$");
    {
        std::unique_ptr<orv::plat::File> f;
        ASSERT_EQ(
            orv::plat::Env::current()->open(src + ".idx", orv::plat::OpenMode::kReadWrite, &f), 0);
        const std::string junk(64, '\xEE');
        ASSERT_EQ(f->pwrite(0, junk.data(), junk.size()), 64);
    }
    EXPECT_EQ(orvalo_compacta_base_datos(wide(src).c_str(), wide(dst).c_str(), CIERTO, &window),
              FALSO);
    EXPECT_FALSE(exists(dst + ".idx"));
}

// A copy that cannot be completed leaves no half-made database behind, and
// the database that stood under the destination's name is still there: it
// is replaced only by a complete copy.
// Runs a step just before the second open of one path.
class BeforeSecondOpen final : public orv::test::ForwardingEnv {
public:
    BeforeSecondOpen(std::string path, std::function<void()> step)
        : path_(std::move(path)), step_(std::move(step)) {}
    int open(const std::string& path, orv::plat::OpenMode mode,
             std::unique_ptr<orv::plat::File>* out, bool* created) override {
        if (path == path_ && ++opens_ == 2) step_();
        return sys_->open(path, mode, out, created);
    }

private:
    std::string path_;
    std::function<void()> step_;
    int opens_ = 0;
};

// A compaction whose copy aside was taken by another process between its
// check of the name and its create (another compaction into the same
// destination) gives FALSO and leaves that process's copy alone.
TEST_F(Compaction, ACopyAsideTakenByAnotherProcessIsLeftToIt) {
    make_fragmented_source();
    const std::string aside = dst + "$compacting";
    auto peer = start_peer(dir.path());
    BeforeSecondOpen env(aside + ".idx", [&] { EXPECT_EQ(peer->ask("create " + aside), "ok"); });
    orv::plat::Env::set_current(&env);
    const orvalo_bool made =
        orvalo_compacta_base_datos(wide(src).c_str(), wide(dst).c_str(), CIERTO, &window);
    orv::plat::Env::set_current(nullptr);
    EXPECT_EQ(made, FALSO);
    EXPECT_TRUE(std::filesystem::exists(aside + ".idx"));
    EXPECT_EQ(peer->ask("put k theirs"), "ok");
    EXPECT_EQ(peer->ask("close"), "ok");
    EXPECT_EQ(peer->ask("open_reader " + aside), "ok 1");
    EXPECT_EQ(peer->ask("get k"), "ok theirs");
}

TEST_F(Compaction, ASourceBlockThatCannotBeReadLeavesTheDestinationAsItWas) {
    make_fragmented_source();
    // k00's relation block no longer decodes.
    orvalo_t h = orvalo_abre_fichero(src.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    int64_t od = 0, orl = 0;
    uint32_t td = 0, tr = 0;
    orvalo_datos_bloque(h, orvalo_indice_actual_clave(h, "k00"), &od, &td, &orl, &tr);
    orvalo_cierra_fichero(&h);
    ASSERT_GT(tr, 5u);
    write_at(src + ".dat", static_cast<uint64_t>(orl), std::string("\xFF\xFF\xFF\xFF\x07", 5));
    // An old database stood under the destination's name.
    h = orvalo_crea_fichero(dst.c_str(), FALSO);
    put_ok(h, "old", "database");
    orvalo_cierra_fichero(&h);
    const DbState old = state_on_disk(dst);
    const std::vector<std::string> files_before = dir_files(dir.path());

    std::string error;
    EXPECT_FALSE(orv::diag::guarded(
        [&] { orvalo_compacta_base_datos(wide(src).c_str(), wide(dst).c_str(), CIERTO, &window); },
        &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(state_on_disk(dst), old);
    EXPECT_EQ(dir_files(dir.path()), files_before);
}

// A compaction over an older database cut short at any instant leaves the
// older database or the complete copy under the destination's name, never a
// mix of the two nor no database, and the source as it was. (The other
// replacing operations and destinations: replacement_test.)
TEST(CompactionCrash, EveryInstantLeavesTheOldOrTheNewDestination) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string src = "/disk/src", dst = "/disk/dst";
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    fill(h);
    orvalo_cierra_fichero(&h);
    const DbState source = state_on_disk(src);
    h = orvalo_crea_fichero(dst.c_str(), FALSO);
    put_ok(h, "old", "database");
    orvalo_cierra_fichero(&h);
    const DbState old = state_on_disk(dst);
    const FaultEnv::Snapshot before = fenv.snapshot();
    RecordingWindow window;
    const std::wstring s = wide(src), d = wide(dst);
    const uint64_t first = fenv.mutating_ops();
    ASSERT_EQ(orvalo_compacta_base_datos(s.c_str(), d.c_str(), CIERTO, &window), CIERTO);
    const uint64_t ops = fenv.mutating_ops() - first;
    ASSERT_EQ(state_on_disk(dst), source);

    under_every_power_cut(
        fenv, before, ops, [] {},
        [&] { orvalo_compacta_base_datos(s.c_str(), d.c_str(), CIERTO, &window); },
        [&] {
            EXPECT_EQ(state_on_disk(src), source);
            orvalo_t o = nullptr;
            std::string ignored;
            orv::diag::guarded(
                [&] { o = orvalo_abre_fichero(dst.c_str(), ORVALO_ESCRITURA, FALSO); }, &ignored);
            ASSERT_NE(o, nullptr) << "no database under the destination's name";
            const DbState got = read_state(o);
            orvalo_cierra_fichero_sin_guardar(&o);
            EXPECT_TRUE(got == old || got == source) << got.size() << " keys";
        });
}

TEST_F(Compaction, ArgumentChecks) {
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    const std::wstring s = wide(src), d = wide(dst);
    EXPECT_FATAL(orvalo_compacta_base_datos(nullptr, d.c_str(), FALSO, &window),
                 "(nombreBase_origen) != NULL");
    EXPECT_FATAL(orvalo_compacta_base_datos(s.c_str(), nullptr, FALSO, &window),
                 "(nombreBase_destino) != NULL");
    EXPECT_FATAL(orvalo_compacta_base_datos(s.c_str(), d.c_str(), FALSO, nullptr),
                 "(progreso) != NULL");
    EXPECT_FATAL(orvalo_crea_copia_compacta(nullptr, d.c_str(), &window), "(idx_origen) != NULL");
    EXPECT_FATAL(orvalo_crea_copia_compacta(h, nullptr, &window), "(nombreBase_destino) != NULL");
    EXPECT_FATAL(orvalo_crea_copia_compacta(h, d.c_str(), nullptr), "(progreso) != NULL");
    orvalo_cierra_fichero_sin_guardar(&h);
}

// ---- Emptying ----------------------------------------------------------------

class Emptying : public Compaction {
protected:
    // The filled source open for writing, with transactions in use (the
    // history in memory).
    orvalo_t open_filled_with_transactions() {
        orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
        fill(h);
        orvalo_cierra_fichero(&h);
        h = orvalo_abre_fichero(src.c_str(), ORVALO_ESCRITURA, FALSO);
        EXPECT_NE(h, nullptr);
        if (h != nullptr) orvalo_activacion_inicial_de_transacciones(h, FALSO);
        return h;
    }
};

TEST_F(Emptying, CutsBothFilesAndKeepsTheHandleLockedAndUsable) {
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    fill(h);
    orvalo_cierra_fichero(&h);
    {
        std::unique_ptr<orv::plat::File> f;
        ASSERT_EQ(orv::plat::Env::current()->open(src + ".tra",
                                                  orv::plat::OpenMode::kCreateReadWrite, &f),
                  0);
        ASSERT_EQ(f->pwrite(0, "history", 7), 7);
    }
    uint32_t resultado = 99;
    h = orvalo_abre_escritor_exclusivo(src.c_str(), FALSO, &resultado);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(resultado, static_cast<uint32_t>(ORVALO_FICHERO_ABIERTO_ESCRITURA));
    put_ok(h, "pending", "never written");
    ASSERT_EQ(orvalo_esta_bloqueado(h), CIERTO);

    const uint64_t date_before = h->fecha_idx;
    orvalo_vacia(h);
    EXPECT_EQ(size_of(src + ".dat"), 0);
    EXPECT_FALSE(exists(src + ".tra"));
    // The index file on disk is that of an empty database, with a new date
    // that readers of other processes notice.
    EXPECT_TRUE(state_on_disk(src).empty());
    EXPECT_GT(h->fecha_idx, date_before);
    EXPECT_TRUE(read_state(h).empty());
    EXPECT_EQ(orvalo_fragmentacion(h, nullptr), 0.0);
    EXPECT_EQ(orvalo_num_bloques_libres(h), 0u);
    EXPECT_EQ(orvalo_esta_bloqueado(h), CIERTO);
    EXPECT_EQ(h->bloquear_al_reabrir, nullptr);
    // A second emptying is accepted.
    orvalo_vacia(h);

    // The handle goes on as a database without keys: a later save is not
    // taken for a save of another process, and writes from offset 0.
    put_ok(h, "after", "emptied");
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(state_on_disk(src), (DbState{{"after", {"emptied", {}, {}}}}));
    EXPECT_EQ(size_of(src + ".dat"), 7);
}

TEST_F(Emptying, SimulatedWritingAndMemoryLeaveNoTraceOnDisk) {
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    fill(h);
    orvalo_cierra_fichero(&h);
    const std::string idx = contents(src + ".idx"), dat = contents(src + ".dat");

    h = orvalo_abre_fichero(src.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_permitir_escritura_simulada(h, CIERTO);
    orvalo_vacia(h);
    EXPECT_TRUE(read_state(h).empty());
    put_ok(h, "x", "y");
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(contents(src + ".idx"), idx);
    EXPECT_EQ(contents(src + ".dat"), dat);

    h = orvalo_crea_fichero_en_memoria();
    fill(h);
    orvalo_vacia(h);
    EXPECT_TRUE(read_state(h).empty());
    put_ok(h, "x", "y");
    EXPECT_EQ(read_state(h), (DbState{{"x", {"y", {}, {}}}}));
    orvalo_cierra_fichero(&h);
}

TEST_F(Emptying, ForgetsTheUndoRedoHistory) {
    orvalo_t h = open_filled_with_transactions();
    ASSERT_NE(h, nullptr);
    orvalo_inicio_transaccion(h, L"first", 1);
    put_ok(h, "k03", "rewritten");
    ASSERT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    orvalo_inicio_transaccion(h, L"second", 2);
    put_ok(h, "k05", "rewritten");

    orvalo_vacia(h);
    // The save of the empty database does not write the old history back.
    EXPECT_FALSE(orv::plat::Env::current()->exists(src + ".tra"));
    // Neither the stored transaction nor the one in progress may bring back
    // a key of the emptied database.
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    EXPECT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_SIN_OPERACIONES);
    EXPECT_TRUE(read_state(h).empty());

    // The history goes on from there.
    orvalo_inicio_transaccion(h, L"third", 3);
    put_ok(h, "new", "after the emptying");
    ASSERT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    ASSERT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_TRUE(read_state(h).empty());
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);

    // Files cut to length 0 are an empty database.
    orvalo_cierra_fichero_sin_guardar(&h);
    h = orvalo_abre_fichero(src.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(read_state(h).empty());
    orvalo_cierra_fichero_sin_guardar(&h);
}

// Changes made outside any transaction open an unnamed one; emptying drops
// it with its records, and the next transaction starts as usual.
TEST_F(Emptying, DropsAnUnnamedTransactionInProgress) {
    orvalo_t h = open_filled_with_transactions();
    ASSERT_NE(h, nullptr);
    put_ok(h, "k03", "outside any transaction");

    orvalo_vacia(h);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    orvalo_inicio_transaccion(h, L"after", 1);
    put_ok(h, "new", "after the emptying");
    EXPECT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_TRUE(read_state(h).empty());
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    orvalo_cierra_fichero_sin_guardar(&h);
}

// A power cut after any operation of an emptying, with every way the disk
// may keep what was not committed: the database opens again and holds either
// every key it had or none.
TEST(EmptyingCrash, EveryInstantLeavesTheOldOrTheEmptyDatabase) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string base = "/disk/db";
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    fill(h);
    orvalo_cierra_fichero(&h);
    const DbState full = state_on_disk(base);
    ASSERT_EQ(full.size(), 24u);
    const FaultEnv::Snapshot before = fenv.snapshot();

    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    const uint64_t first = fenv.mutating_ops();
    orvalo_vacia(h);
    const uint64_t ops = fenv.mutating_ops() - first;
    orvalo_cierra_fichero_sin_guardar(&h);
    ASSERT_GT(ops, 2u);

    int saw_full = 0, saw_empty = 0;
    under_every_power_cut(
        fenv, before, ops,
        [&] {
            h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            ASSERT_NE(h, nullptr);
        },
        [&] { orvalo_vacia(h); },
        [&] {
            std::string ignored;
            orv::diag::guarded([&] { orvalo_cierra_fichero_sin_guardar(&h); }, &ignored);
            orvalo_t o = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            ASSERT_NE(o, nullptr);
            const DbState s = read_state(o);
            orvalo_cierra_fichero_sin_guardar(&o);
            EXPECT_TRUE(s == full || s.empty()) << s.size() << " keys";
            saw_full += s == full;
            saw_empty += s.empty();
        });
    EXPECT_GT(saw_full, 0);
    EXPECT_GT(saw_empty, 0);
}

TEST_F(Emptying, Checks) {
    orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
    put_ok(h, "k", "v");
    orvalo_cierra_fichero(&h);
    h = orvalo_abre_fichero(src.c_str(), ORVALO_LECTURA, FALSO);
    EXPECT_FATAL(orvalo_vacia(h), "orvalo->tipo_acceso == SEM_ACC_ESCRITURA");
    orvalo_cierra_fichero(&h);
    EXPECT_FATAL(orvalo_vacia(nullptr), "(orvalo) != NULL");
    // Closed for a while, the handle keeps its lock's data for the reopening.
    uint32_t resultado = 99;
    h = orvalo_abre_escritor_exclusivo(src.c_str(), FALSO, &resultado);
    ASSERT_NE(h, nullptr);
    orvalo_cierra_temporalmente(h);
    ASSERT_NE(h->bloquear_al_reabrir, nullptr);
    EXPECT_FATAL(orvalo_vacia(h), "orvalo->bloquear_al_reabrir == NULL");
    orvalo_reabre_tras_cierre_temporal(h);
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(state_on_disk(src), (DbState{{"k", {"v", {}, {}}}}));
}

// ---- Emptying under another process's locks ----------------------------------

// Another process that reads under its lock, or saves: the
// emptying holds everything it needs before it looks at or deletes anything,
// so its refusal (a fatal error) leaves every file as it was, the undo/redo
// history included, and the handle with its keys.
TEST_F(Emptying, RefusedUnderAnotherProcessAndNothingChanges) {
    struct Case {
        const char* what;
        bool peer_first;  // the peer takes its lock before this process opens
        std::string command, answer;
    };
    const Case cases[] = {
        {"a reader holding its lock", true, "open_reader " + src, "ok 1"},
        {"a save in progress", false, "hold_save_lock " + src, "ok"},
    };
    // One round of waiting for the locks, then the prompt gives up.
    Diagnostics_set_retry_prompt([](const char*, uint32_t, void*) -> orvalo_bool { return FALSO; },
                                 nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvalo_t h = orvalo_crea_fichero(src.c_str(), FALSO);
        fill(h);
        orvalo_cierra_fichero(&h);
        write_at(src + ".tra", 0, "the history");
        const std::string idx = contents(src + ".idx"), dat = contents(src + ".dat");

        auto peer = start_peer(dir.path());
        if (c.peer_first) {
            ASSERT_EQ(peer->ask(c.command), c.answer);
        }
        h = orvalo_abre_fichero(src.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        if (!c.peer_first) {
            ASSERT_EQ(peer->ask(c.command), c.answer);
        }
        EXPECT_FATAL(orvalo_vacia(h), "the locks of the emptying could be obtained");
        EXPECT_EQ(contents(src + ".idx"), idx);
        EXPECT_EQ(contents(src + ".dat"), dat);
        EXPECT_EQ(contents(src + ".tra"), "the history");
        EXPECT_EQ(read_state(h).size(), 24u);
        orvalo_cierra_fichero_sin_guardar(&h);
        if (c.peer_first) {
            EXPECT_EQ(peer->ask("get k05"), "ok " + std::string(45, 'f'));
        }
    }
    Diagnostics_set_retry_prompt(nullptr, nullptr);
}

}  // namespace
