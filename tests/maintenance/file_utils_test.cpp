// File utilities: a database as its set of files, tested, deleted, copied,
// renamed and dated without opening it, and the copies of the files of an
// open database (to another base path, and numbered history copies).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/maintenance_support.h"
#include "orvalo.h"
#include "platform/env.h"
#include "platform/progress.h"
#include "src/core/handle.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

// Every member of a database's file set besides the two live files.
const std::vector<std::string> kCompanions = {".id$", ".da$", ".$$$", ".tra"};

// A saved database with data and a relation.
DbState make_db(const std::string& base, const std::string& tag = "") {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    EXPECT_NE(h, nullptr) << base;
    if (h == nullptr) return {};
    put_ok(h, "alpha", "first" + tag);
    put_ok(h, "beta", std::string(200, 'b') + tag);
    orvalo_relaciona_claves(h, "alpha", "beta");
    const DbState state = read_state(h);
    orvalo_cierra_fichero(&h);
    return state;
}

std::vector<std::string> present(const std::string& base, const std::vector<std::string>& exts) {
    std::vector<std::string> found;
    for (const std::string& e : exts)
        if (exists(base + e)) found.push_back(e);
    return found;
}

// The database at copy is exactly the files idx and dat, has none of the
// companions (which would be restored or replayed over it), and an open for
// writing shows state.
void expect_copy(const std::string& copy, const std::string& idx, const std::string& dat,
                 const DbState& state) {
    EXPECT_EQ(contents(copy + ".idx"), idx);
    EXPECT_EQ(contents(copy + ".dat"), dat);
    EXPECT_EQ(present(copy, kCompanions), std::vector<std::string>{});
    orvalo_t h = orvalo_abre_fichero(copy.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_state(h), state);
    orvalo_cierra_fichero_sin_guardar(&h);
}

class FileUtils : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.file("db");
    std::string copy = dir.file("copy");
};

// ---- Tests of a file set ---------------------------------------------------

TEST_F(FileUtils, ExistenceAndContentsOfTheTwoFiles) {
    struct Case {
        const char* what;
        const char* idx;  // contents, or nullptr for no file
        const char* dat;
        bool existe, contiene;
    };
    const Case cases[] = {
        {"no file", nullptr, nullptr, false, false},
        {"both files with contents", "i", "d", true, true},
        {"index file only", "i", nullptr, false, false},
        {"data file only", nullptr, "d", false, false},
        {"both files empty", "", "", true, false},
        {"empty data file", "i", "", true, false},
        {"empty index file", "", "d", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string b = d.file("db");
        if (c.idx != nullptr) write_at(b + ".idx", 0, c.idx);
        if (c.dat != nullptr) write_at(b + ".dat", 0, c.dat);
        const orvalo_bool existe = c.existe ? CIERTO : FALSO;
        const orvalo_bool contiene = c.contiene ? CIERTO : FALSO;
        EXPECT_EQ(orvalo_existe_fichero(b.c_str()), existe);
        EXPECT_EQ(orvalo_existe_fichero_u(wide(b).c_str()), existe);
        EXPECT_EQ(orvalo_contiene_datos_fichero(b.c_str()), contiene);
        EXPECT_EQ(orvalo_contiene_datos_fichero_u(wide(b).c_str()), contiene);
    }
    EXPECT_FATAL(orvalo_existe_fichero(nullptr), "(nombreBase) != NULL");
    EXPECT_FATAL(orvalo_existe_fichero_u(nullptr), "(nombreBase) != NULL");
    EXPECT_FATAL(orvalo_contiene_datos_fichero(nullptr), "(nombreBase) != NULL");
    EXPECT_FATAL(orvalo_contiene_datos_fichero_u(nullptr), "(nombreBase) != NULL");
}

TEST_F(FileUtils, ReadAndWriteAccess) {
    make_db(base);
    EXPECT_EQ(orvalo_se_puede_leer(base.c_str()), CIERTO);
    EXPECT_EQ(orvalo_se_puede_escribir(base.c_str()), CIERTO);
    const std::string absent = dir.file("absent");
    EXPECT_EQ(orvalo_se_puede_leer(absent.c_str()), FALSO);
    EXPECT_EQ(orvalo_se_puede_escribir(absent.c_str()), FALSO);
    // One file missing is enough.
    ASSERT_EQ(env().remove(base + ".idx"), 0);
    EXPECT_EQ(orvalo_se_puede_leer(base.c_str()), FALSO);
    EXPECT_EQ(orvalo_se_puede_escribir(base.c_str()), FALSO);
}

TEST_F(FileUtils, ReadOnlyFilesCannotBeWritten) {
    // Through the platform seam, whoever runs the test.
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    for (const char* ro : {".dat", ".idx"}) {
        SCOPED_TRACE(ro);
        const std::string b = "/fs/" + std::string(ro + 1);
        make_db(b);
        fenv.set_read_only(b + ro, true);
        EXPECT_EQ(orvalo_se_puede_escribir(b.c_str()), FALSO);
        EXPECT_EQ(orvalo_se_puede_leer(b.c_str()), CIERTO);
    }
}

TEST_F(FileUtils, ReadOnlyFilesOnDisk) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    make_db(base);
    ASSERT_EQ(chmod((base + ".dat").c_str(), 0444), 0);
    EXPECT_EQ(orvalo_se_puede_escribir(base.c_str()), FALSO);
    EXPECT_EQ(orvalo_se_puede_leer(base.c_str()), CIERTO);
    ASSERT_EQ(chmod((base + ".dat").c_str(), 0000), 0);
    EXPECT_EQ(orvalo_se_puede_leer(base.c_str()), FALSO);
    chmod((base + ".dat").c_str(), 0644);
}

// ---- Deleting --------------------------------------------------------------

TEST_F(FileUtils, DeletingTakesTheWholeFileSetAndNothingElse) {
    make_db(base);
    for (const std::string& e : kCompanions) write_at(base + e, 0, "member");
    make_db(copy);
    write_at(base + ".i05", 0, "a numbered copy is not a member");

    orvalo_borra_fichero(base.c_str());
    EXPECT_EQ(present(base, {".idx", ".dat", ".id$", ".da$", ".$$$", ".tra"}),
              std::vector<std::string>{});
    EXPECT_TRUE(exists(base + ".i05"));
    EXPECT_EQ(orvalo_existe_fichero(copy.c_str()), CIERTO);

    // A database that is not there: nothing happens, nothing fails.
    orvalo_borra_fichero(base.c_str());
    orvalo_borra_fichero(dir.file("never").c_str());
    EXPECT_FATAL(orvalo_borra_fichero(nullptr), "(nombreBase) != NULL");
}

// A database open anywhere is not deleted under its handle: not while a
// writer of another process has changes saved or not, nor while a reader
// holds its lock, nor during a save, nor while this process has it open.
// Once they close, it is.
TEST_F(FileUtils, DeletingIsRefusedWhileTheDatabaseIsOpenAnywhere) {
    struct Step {
        std::string command, answer;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string close;
    };
    const Case cases[] = {
        {"a writer with changes not saved",
         {{"open_writer " + base, "ok 0"}, {"put gamma g", "ok"}},
         "close"},
        {"a writer whose changes are saved",
         {{"open_writer " + base, "ok 0"}, {"put gamma g", "ok"}, {"save", "ok"}},
         "close"},
        {"a reader holding its lock", {{"open_reader " + base, "ok 1"}}, "close"},
        {"a save in progress", {{"hold_save_lock " + base, "ok"}}, "release_save_lock"},
    };
    const std::vector<std::string> set = {".idx", ".dat", ".tra"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_db(base);
        write_at(base + ".tra", 0, "history");
        auto peer = start_peer(dir.path());
        for (const Step& s : c.steps) ASSERT_EQ(peer->ask(s.command), s.answer);
        EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), FALSO);
        orvalo_borra_fichero(base.c_str());
        EXPECT_EQ(present(base, set), set);
        EXPECT_EQ(peer->ask(c.close), "ok");
        // The writer's work went into the files that are still there.
        if (c.steps.size() > 1) {
            EXPECT_EQ(state_on_disk(base).at("gamma").data, "g");
        }
        EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), CIERTO);
        EXPECT_EQ(present(base, set), std::vector<std::string>{});
    }

    // This process's own handle counts as well.
    make_db(base);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), FALSO);
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), CIERTO);
    // Nothing there: nothing is left, which is what the caller asked for.
    EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), CIERTO);
    EXPECT_FATAL(orvalo_borra_fichero_si_cerrado(nullptr), "(nombreBase) != NULL");
}

// A folder that refuses the deletion of the index file refuses it all.
TEST(FileUtilsOnFaultDisk, DeletingInAFolderThatRefusesDeletesNothing) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string base = "/ro/db";
    make_db(base);
    const std::vector<std::string> files = fenv.list();
    fenv.add_fault(FaultRule{fenv.mutating_ops() + 1, EACCES, 100, "/ro/", OpKind::kRemove});
    EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), FALSO);
    orvalo_borra_fichero(base.c_str());
    EXPECT_EQ(fenv.list(), files);
    fenv.clear_faults();
    EXPECT_EQ(orvalo_borra_fichero_si_cerrado(base.c_str()), CIERTO);
    EXPECT_EQ(fenv.list(), std::vector<std::string>{});
}

// ---- Copying and renaming a closed database ----------------------------------

TEST_F(FileUtils, CopyIfExists) {
    const DbState want = make_db(base);
    const std::string idx = contents(base + ".idx"), dat = contents(base + ".dat");
    // A database that was at the copy's name, with the backups of a save cut
    // short: they would be restored over the copy at its next open for
    // writing, and must go with the old database.
    make_db(copy, "old");
    write_at(copy + ".id$", 0, contents(copy + ".idx"));
    write_at(copy + ".da$", 0, contents(copy + ".dat"));
    write_at(copy + ".tra", 0, "the history of the old database");

    EXPECT_EQ(orvalo_copia_fichero_si_existe(base.c_str(), copy.c_str()), CIERTO);
    expect_copy(copy, idx, dat, want);
    // The source is as it was.
    EXPECT_EQ(contents(base + ".idx"), idx);
    EXPECT_EQ(contents(base + ".dat"), dat);
    EXPECT_EQ(present(dir.path() + "/", {"copy.idx.part", "copy.dat.part"}),
              std::vector<std::string>{});
}

TEST_F(FileUtils, CopyIfExistsAfterASaveCutShortIsMadeOfTheBackups) {
    const DbState want = make_db(base);
    const std::string idx = contents(base + ".idx"), dat = contents(base + ".dat");
    write_at(base + ".id$", 0, idx);
    write_at(base + ".da$", 0, dat);
    // The save was writing the live files when it stopped.
    write_at(base + ".dat", 0, std::string(64, '\xEE'));
    write_at(base + ".idx", 20, std::string(16, '\xEE'));
    EXPECT_EQ(orvalo_copia_fichero_si_existe(base.c_str(), copy.c_str()), CIERTO);
    expect_copy(copy, idx, dat, want);
    // The database itself is left for its next open to restore.
    EXPECT_TRUE(exists(base + ".id$"));
    EXPECT_EQ(state_on_disk(copy), want);
}

TEST_F(FileUtils, CopyIfExistsRefusals) {
    make_db(base);
    const std::string idx = contents(base + ".idx"), dat = contents(base + ".dat");
    const std::string half = dir.file("half");
    write_at(half + ".idx", 0, idx);
    struct Case {
        const char* what;
        std::string from, to;
    };
    const Case cases[] = {
        {"no database", dir.file("absent"), copy},
        {"index file without its data file", half, copy},
        {"the copy is the database", base, base},
        {"the database spelled another way", base, dir.path() + "/./x/../db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvalo_copia_fichero_si_existe(c.from.c_str(), c.to.c_str()), FALSO);
        EXPECT_FALSE(exists(copy + ".idx"));
        EXPECT_FALSE(exists(copy + ".dat"));
        EXPECT_EQ(contents(base + ".idx"), idx);
        EXPECT_EQ(contents(base + ".dat"), dat);
    }
    EXPECT_FATAL(orvalo_copia_fichero_si_existe(nullptr, copy.c_str()), "(nombreBase) != NULL");
    EXPECT_FATAL(orvalo_copia_fichero_si_existe(base.c_str(), nullptr), "(nombreCopia) != NULL");
}

TEST_F(FileUtils, CopyIfExistsIsRefusedWhileTheDestinationIsOpen) {
    make_db(base);
    const DbState old = make_db(copy, "old");
    auto peer = start_peer(dir.path());
    ASSERT_EQ(peer->ask("open_reader " + copy), "ok 1");
    EXPECT_EQ(orvalo_copia_fichero_si_existe(base.c_str(), copy.c_str()), FALSO);
    EXPECT_EQ(peer->ask("get alpha"), "ok firstold");
    EXPECT_EQ(peer->ask("close_nosave"), "ok");
    EXPECT_EQ(state_on_disk(copy), old);
}

// What moves is the database as an open would give it: after a save cut
// short, the backups (the truth), copied into clean files under the new
// name; while a save was still making its backups, the live files (the
// incomplete backups are worth nothing). What stood under the new name goes,
// whatever it was: a database that opens, or files that make none.
TEST_F(FileUtils, RenameTakesTheFileSetAlong) {
    struct Case {
        const char* what;
        bool marker;     // a save was making its backups when it stopped
        bool old_opens;  // the database under the new name opens
    };
    const Case cases[] = {
        {"backups of a save cut short, over a database", false, true},
        {"backups still being made, over a database", true, true},
        {"backups of a save cut short, over what does not open", false, false},
        {"backups still being made, over what does not open", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string from = d.file("db"), to = d.file("moved");
        const DbState want = make_db(from);
        const std::string idx = contents(from + ".idx"), dat = contents(from + ".dat");
        write_at(from + ".id$", 0, idx);
        write_at(from + ".da$", 0, dat);
        if (c.marker) {
            write_at(from + ".$$$", 0, "");
        } else {
            // The save was writing the live files when it stopped.
            write_at(from + ".idx", 20, std::string(8, '\xEE'));
        }
        write_at(from + ".tra", 0, "history");
        make_db(to, "old");
        write_at(to + ".tra", 0, "the old database's history");
        // A backup without its data backup: the database does not open.
        if (!c.old_opens) write_at(to + ".id$", 0, "stale");

        EXPECT_EQ(orvalo_renombra_fichero_si_existe(from.c_str(), to.c_str()), CIERTO);
        EXPECT_EQ(present(from, {".idx", ".dat", ".id$", ".da$", ".$$$", ".tra"}),
                  std::vector<std::string>{});
        EXPECT_EQ(present(to, {".id$", ".da$", ".$$$"}), std::vector<std::string>{});
        EXPECT_EQ(contents(to + ".idx"), idx);
        EXPECT_EQ(contents(to + ".dat"), dat);
        EXPECT_EQ(contents(to + ".tra"), "history");
        EXPECT_EQ(state_on_disk(to), want);
    }
}

TEST_F(FileUtils, RenameOfWhatIsNotADatabase) {
    write_at(base + ".idx", 0, "an index file without its data file");
    EXPECT_EQ(orvalo_renombra_fichero_si_existe(base.c_str(), copy.c_str()), FALSO);
    EXPECT_TRUE(exists(base + ".idx"));
    EXPECT_FALSE(exists(copy + ".idx"));
    EXPECT_EQ(orvalo_renombra_fichero_si_existe(dir.file("absent").c_str(), copy.c_str()), FALSO);

    // Renaming a database to its own name leaves it in place.
    ASSERT_EQ(env().remove(base + ".idx"), 0);
    const DbState want = make_db(base);
    EXPECT_EQ(orvalo_renombra_fichero_si_existe(base.c_str(), (dir.path() + "/./db").c_str()),
              CIERTO);
    EXPECT_EQ(state_on_disk(base), want);
    EXPECT_FATAL(orvalo_renombra_fichero_si_existe(nullptr, copy.c_str()), "(nombreBase) != NULL");
    EXPECT_FATAL(orvalo_renombra_fichero_si_existe(base.c_str(), nullptr), "(nombreCopia) != NULL");
}

// A database that another process has open is neither moved away from it
// nor replaced under it: the rename is refused and both stay as they were.
TEST_F(FileUtils, RenameIsRefusedWhileEitherDatabaseIsOpen) {
    const DbState mine = make_db(base);
    const DbState theirs = make_db(copy, "old");
    for (const std::string& held : {base, copy}) {
        SCOPED_TRACE(held);
        auto peer = start_peer(dir.path());
        ASSERT_EQ(peer->ask("open_reader " + held), "ok 1");
        EXPECT_EQ(orvalo_renombra_fichero_si_existe(base.c_str(), copy.c_str()), FALSO);
        EXPECT_EQ(peer->ask("close_nosave"), "ok");
        EXPECT_EQ(state_on_disk(base), mine);
        EXPECT_EQ(state_on_disk(copy), theirs);
    }
    EXPECT_EQ(orvalo_renombra_fichero_si_existe(base.c_str(), copy.c_str()), CIERTO);
    EXPECT_EQ(state_on_disk(copy), mine);
}

// ---- Dates -----------------------------------------------------------------

TEST_F(FileUtils, DateOfTheDataFile) {
    make_db(base);
    int64_t dat_ns = 0;
    ASSERT_EQ(env().mtime_ns(base + ".dat", &dat_ns), 0);
    EXPECT_EQ(orvalo_dame_fecha_fichero(base.c_str()), dat_ns);

    const int64_t fecha = 1'234'567'890'123'456'789;
    int64_t idx_before = 0;
    ASSERT_EQ(env().mtime_ns(base + ".idx", &idx_before), 0);
    EXPECT_EQ(orvalo_cambia_fecha_fichero(base.c_str(), fecha), CIERTO);
    EXPECT_EQ(orvalo_dame_fecha_fichero(base.c_str()), fecha);
    int64_t idx_after = 0;
    ASSERT_EQ(env().mtime_ns(base + ".idx", &idx_after), 0);
    EXPECT_EQ(idx_after, idx_before);

    const std::string absent = dir.file("absent");
    EXPECT_EQ(orvalo_dame_fecha_fichero(absent.c_str()), 0);
    EXPECT_EQ(orvalo_cambia_fecha_fichero(absent.c_str(), fecha), FALSO);
    EXPECT_FALSE(exists(absent + ".dat"));
}

// ---- Copies of an open database --------------------------------------------

// An open database with a change that is not saved yet.
class OpenCopies : public FileUtils {
protected:
    void SetUp() override {
        saved = make_db(base);
        saved_idx = contents(base + ".idx");
        saved_dat = contents(base + ".dat");
        h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        put_ok(h, "gamma", "not saved yet");
        put_ok(h, "alpha", "rewritten, not saved");
    }
    void TearDown() override {
        if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
    }

    DbState saved;
    std::string saved_idx, saved_dat;
    orvalo_t h = nullptr;
};

TEST_F(OpenCopies, CopyWithOtherNameHoldsTheFilesAsLastSaved) {
    const std::string copy_u = dir.file("copy_u");
    // A stale backup at the copy's name would be restored over the copy.
    write_at(copy + ".id$", 0, "stale");
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), CIERTO);
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre_u(h, wide(copy_u).c_str()), CIERTO);
    for (const std::string& c : {copy, copy_u}) {
        SCOPED_TRACE(c);
        expect_copy(c, saved_idx, saved_dat, saved);
    }
    // The handle keeps its changes and goes on.
    EXPECT_EQ(read_state(h).size(), 3u);
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(state_on_disk(base).at("gamma").data, "not saved yet");
}

// Files that make no database that opens are replaced too; the failed open
// of them is no failure of the copy, whose handle keeps its standing (it is
// still saved at exit).
TEST_F(OpenCopies, CopyOverFilesThatDoNotOpen) {
    write_at(copy + ".idx", 0, std::string(64, '\xEE'));
    write_at(copy + ".dat", 0, "junk");
    write_at(copy + ".tra", 0, "junk");
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), CIERTO);
    expect_copy(copy, saved_idx, saved_dat, saved);
    EXPECT_FALSE(h->interrumpida);
}

TEST_F(OpenCopies, CopyWithOtherNameRefusals) {
    // Onto itself, under any spelling.
    for (const std::string& self : {base, dir.path() + "/./x/../db"}) {
        SCOPED_TRACE(self);
        EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, self.c_str()), FALSO);
        EXPECT_EQ(contents(base + ".idx"), saved_idx);
        EXPECT_EQ(contents(base + ".dat"), saved_dat);
    }
    // A copy whose files another process has open.
    const DbState old = make_db(copy, "old");
    auto peer = start_peer(dir.path());
    ASSERT_EQ(peer->ask("open_reader " + copy), "ok 1");
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), FALSO);
    EXPECT_EQ(peer->ask("close_nosave"), "ok");
    EXPECT_EQ(state_on_disk(copy), old);
    // Into a folder that does not exist: its free space cannot be read.
    const std::string nowhere = dir.file("no/such/folder/copy");
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, nowhere.c_str()), FALSO);
}

TEST_F(OpenCopies, ArgumentChecks) {
    EXPECT_FATAL(orvalo_copia_fichero_con_otro_nombre(nullptr, copy.c_str()), "(fichero) != NULL");
    EXPECT_FATAL(orvalo_copia_fichero_con_otro_nombre(h, nullptr), "(nombreCopia) != NULL");
    EXPECT_FATAL(orvalo_copia_fichero_con_otro_nombre_u(h, nullptr), "(nombreCopia) != NULL");
    EXPECT_FATAL(orvalo_copia_fichero_historial(nullptr, 1), "(fichero) != NULL");
    EXPECT_FATAL(orvalo_copia_fichero_historial(h, 100), "num < 100");

    orvalo_t mem = orvalo_crea_fichero_en_memoria();
    EXPECT_FATAL(orvalo_copia_fichero_con_otro_nombre(mem, copy.c_str()),
                 "fichero->en_memoria == FALSO");
    EXPECT_FATAL(orvalo_copia_fichero_historial(mem, 1), "fichero->en_memoria == FALSO");
    orvalo_cierra_fichero(&mem);

    orvalo_cierra_fichero_sin_guardar(&h);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_permitir_escritura_simulada(h, CIERTO);
    EXPECT_FATAL(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()),
                 "fichero->impedir_escritura_a_fichero == FALSO");
    EXPECT_FATAL(orvalo_copia_fichero_historial(h, 1),
                 "fichero->impedir_escritura_a_fichero == FALSO");
    EXPECT_FALSE(exists(copy + ".idx"));
    EXPECT_FALSE(exists(base + ".i01"));
}

TEST_F(OpenCopies, HistoryCopiesAreNumberedAndDated) {
    struct Case {
        uint32_t num;
        const char* idx_ext;
        const char* dat_ext;
    };
    for (const Case& c :
         {Case{0, ".i00", ".d00"}, Case{5, ".i05", ".d05"}, Case{99, ".i99", ".d99"}}) {
        SCOPED_TRACE(c.num);
        EXPECT_EQ(orvalo_copia_fichero_historial(h, c.num), CIERTO);
        EXPECT_EQ(contents(base + c.idx_ext), saved_idx);
        EXPECT_EQ(contents(base + c.dat_ext), saved_dat);
        for (const auto& [from, to] :
             {std::pair{".idx", c.idx_ext}, std::pair{".dat", c.dat_ext}}) {
            int64_t a = 0, b = 0;
            ASSERT_EQ(env().mtime_ns(base + from, &a), 0);
            ASSERT_EQ(env().mtime_ns(base + to, &b), 0);
            EXPECT_EQ(b, a) << to;
        }
        orvalo_t o = orvalo_abre_copia_seguridad(base.c_str(), c.num);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(read_state(o), saved);
        orvalo_cierra_fichero(&o);
    }
    // The database's own backups and companions are not touched.
    EXPECT_EQ(present(base, kCompanions), std::vector<std::string>{});

    // A later copy under a number replaces the earlier one; one that is open
    // (here by this process) is refused and kept.
    orvalo_flush_fichero(h);
    const std::string newer_dat = contents(base + ".dat");
    ASSERT_NE(newer_dat, saved_dat);
    EXPECT_EQ(orvalo_copia_fichero_historial(h, 5), CIERTO);
    EXPECT_EQ(contents(base + ".d05"), newer_dat);
    orvalo_t o = orvalo_abre_copia_seguridad(base.c_str(), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(orvalo_copia_fichero_historial(h, 0), FALSO);
    EXPECT_EQ(contents(base + ".d00"), saved_dat);
    orvalo_cierra_fichero(&o);
}

// ---- Destinations that refuse ------------------------------------------------

// A copy, a compaction or a rename into a folder that refuses its files (it
// cannot be written, is not there, the name cannot be one there) is FALSO
// with nothing changed, and the open handle goes on; a fault of the disk
// stays a fatal error that leaves nothing behind.
TEST(DestinationRefusals, AFolderThatRefusesGivesFalseAndChangesNothing) {
    const std::string base = "/fs/db", ro = "/ro/copy";
    struct Op {
        const char* what;
        std::function<orvalo_bool(orvalo_t)> run;
        const char* path;  // the names the refusal applies to
    };
    const Op ops[] = {
        {"copy with another name",
         [&](orvalo_t h) { return orvalo_copia_fichero_con_otro_nombre(h, ro.c_str()); }, "/ro/"},
        {"history copy", [](orvalo_t h) { return orvalo_copia_fichero_historial(h, 4); }, "db.i04"},
        {"copy if it exists",
         [&](orvalo_t) { return orvalo_copia_fichero_si_existe(base.c_str(), ro.c_str()); },
         "/ro/"},
        {"compaction",
         [&](orvalo_t) {
             return orvalo_compacta_base_datos(wide(base).c_str(), wide(ro).c_str(), CIERTO,
                                               &orv::plat::silent_progress());
         },
         "/ro/"},
        {"rename",
         [&](orvalo_t) { return orvalo_renombra_fichero_si_existe(base.c_str(), ro.c_str()); },
         "/ro/"},
    };
    for (const int error : {EACCES, EPERM, EROFS, ENOENT, ENOTDIR, ENAMETOOLONG}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.what) + ", " + std::strerror(error));
            FaultEnv fenv;
            ScopedCurrentEnv scoped(&fenv);
            const DbState saved = make_db(base);
            const std::vector<std::string> files = fenv.list();
            // The rename needs the database closed; the others work on it open.
            const bool rename = std::string(op.what) == "rename";
            orvalo_t h =
                rename ? nullptr : orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            if (!rename) {
                ASSERT_NE(h, nullptr);
                put_ok(h, "pending", "not saved");
            }
            for (OpKind kind : {OpKind::kCreate, OpKind::kRename, OpKind::kRemove})
                fenv.add_fault(FaultRule{fenv.mutating_ops() + 1, error, 1000, op.path, kind});
            EXPECT_EQ(op.run(h), FALSO);
            fenv.clear_faults();
            EXPECT_EQ(fenv.list(), files);
            if (!rename) {
                EXPECT_EQ(read_state(h).size(), 3u);
                orvalo_cierra_fichero_sin_guardar(&h);
            }
            EXPECT_EQ(state_on_disk(base), saved);
        }
    }
    // A fault of the disk at the same place is no refusal.
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    make_db(base);
    const std::vector<std::string> files = fenv.list();
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    fenv.add_fault(FaultRule{fenv.mutating_ops() + 1, EIO, 1000, "/ro/", OpKind::kCreate});
    EXPECT_FATAL(orvalo_copia_fichero_con_otro_nombre(h, ro.c_str()), "the copy could be created");
    EXPECT_FATAL(orvalo_compacta_base_datos(wide(base).c_str(), wide(ro).c_str(), CIERTO,
                                            &orv::plat::silent_progress()),
                 "the copy could be created");
    fenv.clear_faults();
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(fenv.list(), files);
}

// The same refusals on the real disk: a folder that is not there, a
// directory where a file of the copy would go.
TEST_F(OpenCopies, RefusedByTheFileSystemGivesFalse) {
    const std::string nowhere = dir.file("no/such/folder/copy");
    EXPECT_EQ(orvalo_copia_fichero_si_existe(base.c_str(), nowhere.c_str()), FALSO);
    EXPECT_EQ(orvalo_compacta_base_datos(wide(base).c_str(), wide(nowhere).c_str(), CIERTO,
                                         &orv::plat::silent_progress()),
              FALSO);
    ASSERT_EQ(mkdir((base + ".i04").c_str(), 0755), 0);
    EXPECT_EQ(orvalo_copia_fichero_historial(h, 4), FALSO);
    ASSERT_EQ(mkdir((copy + ".idx").c_str(), 0755), 0);
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), FALSO);
    EXPECT_EQ(orvalo_copia_fichero_si_existe(base.c_str(), copy.c_str()), FALSO);
    EXPECT_FALSE(exists(nowhere + ".idx"));
    EXPECT_FALSE(exists(base + ".d04"));
    EXPECT_FALSE(exists(copy + ".dat"));
    EXPECT_EQ(read_state(h).size(), 3u);
}

// ---- Free space for a copy with another name --------------------------------

// The copy needs 1.1 times the two files' lengths on the copy's volume: with
// exactly that it is made, with any less nothing is created.
TEST(CopyFreeSpace, ThresholdIsOnePointOneTimesTheTwoFiles) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string base = "/fs/db", copy = "/fs/copy";
    const DbState saved = make_db(base);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    const double sum = static_cast<double>(size_of(base + ".idx") + size_of(base + ".dat"));
    ASSERT_GT(sum, 100.0);
    const double needed = sum + sum / 10.0;

    for (const double below : {std::nextafter(needed, 0.0), needed - 1.0, sum, 0.0}) {
        SCOPED_TRACE(below);
        fenv.set_free_space(below);
        EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), FALSO);
        EXPECT_EQ(present(copy, {".idx", ".dat", ".idx.part", ".dat.part"}),
                  std::vector<std::string>{});
    }
    fenv.set_free_space(needed);
    EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), CIERTO);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_EQ(state_on_disk(copy), saved);
}

// A copy that fails half-way (an I/O error at any of its writes) leaves no
// file at the copy's names and the database as it was.
TEST(CopyFaults, AFailedCopyLeavesNothingBehind) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string base = "/fs/db", copy = "/fs/copy";
    const DbState saved = make_db(base);
    const std::string idx = *fenv.read_file(base + ".idx");
    const std::string dat = *fenv.read_file(base + ".dat");
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    const FaultEnv::Snapshot before = fenv.snapshot();
    const uint64_t first = fenv.mutating_ops();
    ASSERT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), CIERTO);
    const uint64_t ops = fenv.mutating_ops() - first;
    ASSERT_GT(ops, 3u);
    orvalo_cierra_fichero_sin_guardar(&h);

    for (uint64_t n = 1; n <= ops; ++n) {
        SCOPED_TRACE("failure at operation " + std::to_string(n) + " of " + std::to_string(ops));
        fenv.restore(before);
        h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        fenv.fail_op(fenv.mutating_ops() + n, EIO);
        std::string error;
        const bool ran = orv::diag::guarded(
            [&] { orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()); }, &error);
        fenv.clear_faults();
        orvalo_cierra_fichero_sin_guardar(&h);
        EXPECT_EQ(*fenv.read_file(base + ".idx"), idx);
        EXPECT_EQ(*fenv.read_file(base + ".dat"), dat);
        if (ran) {
            // The failure struck after the copy was in place (a commit of
            // the directory): the copy is whole.
            EXPECT_EQ(state_on_disk(copy), saved);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_FALSE(exists(copy + ".idx.part"));
            EXPECT_FALSE(exists(copy + ".dat.part"));
            // Either no copy, or the whole copy.
            if (exists(copy + ".idx")) {
                EXPECT_EQ(state_on_disk(copy), saved);
            }
        }
    }
}

}  // namespace

// ---- Power cuts --------------------------------------------------------------

// A rename into another folder cut short at any instant leaves the database
// whole under one of its two names, never torn; the one exception is the
// window between its two renames, when the data file stands (whole) under
// the new name and the index file (whole) under the old one.
TEST(FileSetPowerCut, RenameIntoAnotherFolderNeverLosesTheDatabase) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string from = "/one/db", to = "/two/moved";
    const DbState want = make_db(from);
    const std::optional<std::string> idx = fenv.read_file(from + ".idx");
    const std::optional<std::string> dat = fenv.read_file(from + ".dat");
    write_at(from + ".tra", 0, "history");
    const FaultEnv::Snapshot before = fenv.snapshot();
    const uint64_t first = fenv.mutating_ops();
    ASSERT_EQ(orvalo_renombra_fichero_si_existe(from.c_str(), to.c_str()), CIERTO);
    const uint64_t ops = fenv.mutating_ops() - first;
    ASSERT_GT(ops, 2u);
    EXPECT_EQ(fenv.list(), (std::vector<std::string>{to + ".dat", to + ".idx", to + ".tra"}));

    under_every_power_cut(
        fenv, before, ops, [] {},
        [&] { orvalo_renombra_fichero_si_existe(from.c_str(), to.c_str()); },
        [&] {
            const bool window = !exists(from + ".dat") && !exists(to + ".idx") &&
                                fenv.read_file(from + ".idx") == idx &&
                                fenv.read_file(to + ".dat") == dat;
            const std::optional<DbState> at_from = opened_state(from);
            const std::optional<DbState> at_to = opened_state(to);
            EXPECT_TRUE(at_from == want || at_to == want || window)
                << "no whole database under either name; files: "
                << ::testing::PrintToString(fenv.list());
        });
}

// Across file systems the files cannot be renamed: the rename copies, over
// a database that stands there or to a new name, and then deletes the old
// set; it never deletes the destination before finding that out. A power
// cut at any instant leaves the destination old or new and the database
// whole under one of the names.
TEST(FileSetPowerCut, RenameAcrossFileSystemsCopiesAndLosesNothing) {
    for (const bool over : {true, false}) {
        SCOPED_TRACE(over ? "over a database" : "to a new name");
        FaultEnv fenv;
        ScopedCurrentEnv scoped(&fenv);
        const std::string from = "/one/db", to = "/two/moved";
        const DbState want = make_db(from);
        write_at(from + ".tra", 0, "history");
        const std::optional<DbState> old =
            over ? std::optional<DbState>(make_db(to, "old")) : std::nullopt;
        const FaultEnv::Snapshot before = fenv.snapshot();
        // Every rename of a file of the old name into the other file system.
        auto other_file_system = [&] {
            fenv.add_fault(
                FaultRule{fenv.mutating_ops() + 1, EXDEV, 1000, from + ".", OpKind::kRename});
        };
        other_file_system();
        const uint64_t first = fenv.mutating_ops();
        ASSERT_EQ(orvalo_renombra_fichero_si_existe(from.c_str(), to.c_str()), CIERTO);
        const uint64_t ops = fenv.mutating_ops() - first;
        fenv.clear_faults();
        EXPECT_EQ(fenv.list(), (std::vector<std::string>{to + ".dat", to + ".idx", to + ".tra"}));
        EXPECT_EQ(*fenv.read_file(to + ".tra"), "history");
        EXPECT_EQ(opened_state(to), want);

        under_every_power_cut(
            fenv, before, ops, other_file_system,
            [&] { orvalo_renombra_fichero_si_existe(from.c_str(), to.c_str()); },
            [&] {
                const std::optional<DbState> at_to = opened_state(to);
                EXPECT_TRUE(at_to == want || at_to == old) << ::testing::PrintToString(fenv.list());
                // No index file comes without its data file.
                if (!over && exists(to + ".idx")) {
                    EXPECT_EQ(at_to, want);
                }
                EXPECT_TRUE(at_to == want || opened_state(from) == want);
            });
    }
}

// A copy with another name over an older database, cut short at any
// instant, leaves the old copy or the new one, never a mix nor none.
TEST(FileSetPowerCut, CopyWithOtherNameLeavesTheOldOrTheNewCopy) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const std::string base = "/fs/db", copy = "/fs/copy";
    const DbState saved = make_db(base);
    const DbState old = make_db(copy, "old");
    const FaultEnv::Snapshot before = fenv.snapshot();
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    const uint64_t first = fenv.mutating_ops();
    ASSERT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), CIERTO);
    const uint64_t ops = fenv.mutating_ops() - first;
    orvalo_cierra_fichero_sin_guardar(&h);

    under_every_power_cut(
        fenv, before, ops,
        [&] {
            h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            ASSERT_NE(h, nullptr);
        },
        [&] { orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()); },
        [&] {
            std::string ignored;
            orv::diag::guarded([&] { orvalo_cierra_fichero_sin_guardar(&h); }, &ignored);
            EXPECT_EQ(opened_state(base), saved);
            const std::optional<DbState> c = opened_state(copy);
            EXPECT_TRUE(c == old || c == saved) << ::testing::PrintToString(fenv.list());
        });
}

namespace {

// A save cut short after it overwrote live bytes in place, with its backup of
// what it overwrote standing: a copy or a rename of the closed database, and
// the copies made through a reader that had the database open before that
// save, give the database that its next open for writing would restore,
// never the half written live files; the source is left for that open. A
// compact copy through such a reader, which reads the blocks its index
// names, is refused.
TEST(CutShortSources, CopiesGiveTheDatabaseAsItWillBeRestored) {
    enum class Op { kCopy, kRename, kCopyOfReader, kNumberedCopyOfReader, kCompactCopyOfReader };
    const std::pair<Op, const char*> ops[] = {{Op::kCopy, "copy"},
                                              {Op::kRename, "rename"},
                                              {Op::kCopyOfReader, "copy of a reader"},
                                              {Op::kNumberedCopyOfReader, "numbered copy"},
                                              {Op::kCompactCopyOfReader, "compact copy"}};
    for (const auto& [op, name] : ops) {
        SCOPED_TRACE(name);
        FaultEnv fenv;
        ScopedCurrentEnv scoped(&fenv);
        const std::string base = "/fs/db", copy = "/fs/copy";
        const DbState saved = make_db(base);
        orvalo_t reader = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(reader, nullptr);
        orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        put_ok(h, "beta", std::string(200, 'B'));  // in place: same length
        put_ok(h, "gamma", "new");                 // the index is rewritten
        FaultRule rule;
        rule.first = fenv.mutating_ops() + 1;
        rule.count = 1000;
        rule.path_contains = "db.idx";
        rule.kind = OpKind::kWrite;
        fenv.add_fault(rule);
        EXPECT_NE(fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }), "");
        fenv.clear_faults();
        orvalo_cierra_fichero_sin_guardar(&h);
        ASSERT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), CIERTO);
        ASSERT_NE(fenv.read_file(base + ".dat")->find(std::string(200, 'B')), std::string::npos);

        std::string made = copy;
        switch (op) {
            case Op::kCopy:
                ASSERT_EQ(orvalo_copia_fichero_si_existe(base.c_str(), copy.c_str()), CIERTO);
                break;
            case Op::kRename:
                orvalo_cierra_fichero(&reader);
                ASSERT_EQ(orvalo_renombra_fichero_si_existe(base.c_str(), copy.c_str()), CIERTO);
                EXPECT_FALSE(fenv.exists(base + ".idx"));
                break;
            case Op::kCopyOfReader:
                ASSERT_EQ(orvalo_copia_fichero_con_otro_nombre(reader, copy.c_str()), CIERTO);
                break;
            case Op::kNumberedCopyOfReader:
                ASSERT_EQ(orvalo_copia_fichero_historial(reader, 4), CIERTO);
                made.clear();
                break;
            case Op::kCompactCopyOfReader: {
                const std::wstring to = wide(copy);
                EXPECT_EQ(fatal_expression([&] {
                              orvalo_crea_copia_compacta(reader, to.c_str(),
                                                         &orv::plat::silent_progress());
                          }),
                          "the source could be locked for reading");
                EXPECT_FALSE(fenv.exists(copy + ".idx"));
                made.clear();
                break;
            }
        }
        if (op != Op::kRename) {
            EXPECT_TRUE(fenv.exists(base + ".id$"));
            EXPECT_EQ(opened_state(base), saved);
        }
        if (op == Op::kNumberedCopyOfReader) {
            orvalo_t c = orvalo_abre_copia_seguridad(base.c_str(), 4);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(read_state(c), saved);
            orvalo_cierra_fichero(&c);
        }
        if (!made.empty()) {
            EXPECT_EQ(opened_state(made), saved);
            EXPECT_EQ(present(made, kCompanions), std::vector<std::string>{});
        }
        if (reader != nullptr) orvalo_cierra_fichero(&reader);
    }
}

}  // namespace
