// Opening, creating, saving and closing databases through the public
// operations, in one process.
#include <gtest/gtest.h>

#include <string>

#include "orvalo.h"
#include "platform/env.h"
#include "src/core/handle.h"
#include "src/core/registry.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace {

using orv::test::TempDir;

void put(orvalo_t h, const std::string& key, const std::string& bytes) {
    DataBuffer* d = DataBuffer_create_from(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(orvalo_escribe_datos(h, key.c_str(), d), CIERTO);
    DataBuffer_destroy(&d);
}

std::string get(orvalo_t h, const std::string& key) {
    DataBuffer* d = orvalo_lee_datos(h, key.c_str());
    std::string s(reinterpret_cast<char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return s;
}

bool exists(const std::string& path) { return orv::plat::Env::current()->exists(path); }

std::string contents(const std::string& path) {
    std::unique_ptr<orv::plat::File> f;
    if (orv::plat::Env::current()->open(path, orv::plat::OpenMode::kRead, &f) != 0) return "<none>";
    std::string s(static_cast<size_t>(f->size()), '\0');
    if (!s.empty()) f->pread(0, s.data(), s.size());
    return s;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::unique_ptr<orv::plat::File> f;
    ASSERT_EQ(orv::plat::Env::current()->open(path, orv::plat::OpenMode::kCreateReadWrite, &f), 0);
    ASSERT_EQ(f->truncate(0), 0);
    ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

class Lifecycle : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.file("db");
};

TEST_F(Lifecycle, CreateWriteCloseReopenRead) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(orvalo_tipo_acceso(h), ORVALO_ESCRITURA);
    EXPECT_EQ(orvalo_version(h), 4);
    EXPECT_TRUE(orv::is_registered(h));
    put(h, "alpha", "one");
    put(h, "beta", "two");
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(exists(base + ".id$"));
    EXPECT_FALSE(exists(base + ".$$$"));

    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(orvalo_tipo_acceso(r), ORVALO_LECTURA);
    EXPECT_EQ(get(r, "alpha"), "one");
    EXPECT_EQ(get(r, "beta"), "two");
    orvalo_cierra_fichero(&r);
}

TEST_F(Lifecycle, MissingDatabaseOpensAsNullAndCreatesNothing) {
    EXPECT_EQ(orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO), nullptr);
    uint32_t resultado = 99;
    EXPECT_EQ(orvalo_abre_lector_sin_escritor(base.c_str(), &resultado), nullptr);
    EXPECT_EQ(resultado, 4u);
    EXPECT_EQ(orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &resultado), nullptr);
    EXPECT_EQ(resultado, 4u);
    EXPECT_FALSE(exists(base + ".idx"));
    EXPECT_FALSE(exists(base + ".dat"));
}

TEST_F(Lifecycle, ACreateOfAFolderAloneMakesNothing) {
    // Neither "" (the current folder) nor "dir/" names a database: files
    // named ".idx" and ".dat" would be made there.
    for (const std::string& path : {std::string(), dir.path() + "/"}) {
        SCOPED_TRACE("'" + path + "'");
        uint32_t r = 99;
        EXPECT_EQ(orvalo_crea_fichero(path.c_str(), FALSO), nullptr);
        EXPECT_EQ(orvalo_crea_exclusivo(path.c_str(), &r), nullptr);
        EXPECT_FALSE(exists(path + ".idx"));
        EXPECT_FALSE(exists(path + ".dat"));
    }
}

TEST_F(Lifecycle, CreatedAndClosedUnchangedDoesNotOpen) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_cierra_fichero(&h);
    EXPECT_EQ(contents(base + ".idx"), "");
    EXPECT_FALSE(exists(base + ".dat"));
    // A failed open leaves the folder as it found it: no data file made for
    // a database that still does not open, in any mode.
    uint32_t r = 99;
    EXPECT_EQ(orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO), nullptr);
    EXPECT_EQ(orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO), nullptr);
    EXPECT_EQ(orvalo_abre_lector_sin_escritor(base.c_str(), &r), nullptr);
    EXPECT_EQ(orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &r), nullptr);
    EXPECT_FALSE(exists(base + ".dat"));
    EXPECT_EQ(orvalo_existe_fichero(base.c_str()), FALSO);
}

TEST_F(Lifecycle, CreateOverExistingDatabaseLeavesNothingOfIt) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "v");
    orvalo_cierra_fichero(&h);
    write_file(base + ".id$", "stale");
    write_file(base + ".da$", "stale");
    write_file(base + ".tra", "old history");
    write_file(base + ".$$$", "");
    // A history an old save prepared, which an open for writing would put in
    // place as the new database's.
    write_file(base + ".tr#", "old prepared history");
    h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(contents(base + ".dat"), "");
    for (const char* ext : {".id$", ".da$", ".tra", ".tr#", ".$$$"})
        EXPECT_FALSE(exists(base + ext)) << ext;
    // The index file is that of the empty database, not one cut to nothing:
    // a reader opens it, as would any open after a crash or a close without
    // a save.
    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(orvalo_existe_clave(r, "k"), FALSO);
    orvalo_cierra_fichero(&r);
    // Nor does a later open for writing put an old history in place.
    put(h, "n", "new");
    orvalo_cierra_fichero(&h);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_FALSE(exists(base + ".tra"));
}

TEST_F(Lifecycle, DeletedDataFileIsRecreatedEmpty) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "v");
    orvalo_cierra_fichero(&h);
    // Empty the database through a reopen: its data file goes at the close.
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_EQ(orvalo_borra_datos(h, "k"), CIERTO);
    orvalo_cierra_fichero(&h);
    EXPECT_FALSE(exists(base + ".dat"));
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(exists(base + ".dat"));
    orvalo_cierra_fichero_sin_guardar(&h);
}

TEST_F(Lifecycle, CloseWithoutSavingNeverDeletesDataTheIndexStillLists) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "v");
    orvalo_cierra_fichero(&h);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_EQ(orvalo_borra_datos(h, "k"), CIERTO);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_EQ(contents(base + ".dat"), "v");
    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get(r, "k"), "v");
    orvalo_cierra_fichero(&r);
}

TEST_F(Lifecycle, InterruptedSaveIsRestoredByAWriterAndRefusedToAReader) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "good");
    orvalo_cierra_fichero(&h);
    std::string good_idx = contents(base + ".idx"), good_dat = contents(base + ".dat");
    // A save cut short after its backups: the live files are half written.
    write_file(base + ".id$", good_idx);
    write_file(base + ".da$", good_dat);
    write_file(base + ".dat", "ba");
    EXPECT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), CIERTO);

    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);  // a reader gets an inaccessible handle
    EXPECT_EQ(orvalo_tipo_acceso(r), ORVALO_NO_ACCESIBLE);
    orvalo_cierra_fichero(&r);
    EXPECT_TRUE(exists(base + ".id$"));

    orvalo_t w = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(get(w, "k"), "good");
    EXPECT_FALSE(exists(base + ".id$"));
    EXPECT_FALSE(exists(base + ".da$"));
    EXPECT_EQ(contents(base + ".dat"), good_dat);
    orvalo_cierra_fichero(&w);

    // With the marker present the backups are incomplete: nothing restored.
    write_file(base + ".$$$", "");
    write_file(base + ".id$", "partial");
    EXPECT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), FALSO);
    w = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(get(w, "k"), "good");
    EXPECT_EQ(contents(base + ".id$"), "partial");
    orvalo_cierra_fichero(&w);
}

TEST_F(Lifecycle, SavesMakeNoBackupsWhenOffAndTouchNothingWithoutChanges) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "v");
    orvalo_flush_fichero(h);
    int64_t before = 0;
    orv::plat::Env::current()->mtime_ns(base + ".idx", &before);
    orvalo_flush_fichero(h);  // no changes: nothing is written
    int64_t after = 0;
    orv::plat::Env::current()->mtime_ns(base + ".idx", &after);
    EXPECT_EQ(before, after);
    orvalo_set_realizar_copia_seguridad_antes_grabar(h, FALSO);
    put(h, "k2", "v2");
    orvalo_flush_fichero(h);
    EXPECT_FALSE(exists(base + ".id$"));
    orvalo_cierra_fichero(&h);
}

TEST_F(Lifecycle, WriterZoneAndResultCodes) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "v");
    orvalo_cierra_fichero(&h);
    uint32_t r1 = 99, r2 = 99;
    orvalo_t w = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &r1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(orvalo_esta_bloqueado(w), CIERTO);
    // A second writer, as another process would: a read handle.
    orvalo_t second = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &r2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(r2, 1u);
    EXPECT_EQ(orvalo_tipo_acceso(second), ORVALO_LECTURA);
    orvalo_cierra_fichero(&second);
    orvalo_cierra_fichero(&w);
}

TEST_F(Lifecycle, NestedReadLocks) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "v");
    orvalo_cierra_fichero(&h);
    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(orvalo_bloquea(r), 1);
    for (int i = 0; i < 3; ++i) orvalo_quita_bloqueo(r);
    EXPECT_EQ(orvalo_esta_bloqueado(r), FALSO);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(orvalo_bloquea(r), 1);
    EXPECT_FATAL(orvalo_bloquea(r), "fichero->numNiveles<=10");
    for (int i = 0; i < 10; ++i) orvalo_quita_bloqueo(r);
    EXPECT_FATAL(orvalo_quita_bloqueo(r), "(fichero->bloqueo_idx) != NULL");
    orvalo_cierra_fichero(&r);
}

TEST_F(Lifecycle, ReaderSeesAnotherHandlesSaveWhenItLocksAgain) {
    orvalo_t w = orvalo_crea_fichero(base.c_str(), FALSO);
    put(w, "a", "1");
    orvalo_flush_fichero(w);
    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    put(w, "b", "2");
    orvalo_flush_fichero(w);  // within the same clock tick as the first, most likely
    orvalo_bool changed = FALSO;
    EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r, &changed), 1);
    EXPECT_EQ(changed, CIERTO);
    EXPECT_EQ(get(r, "b"), "2");
    orvalo_quita_bloqueo(r);
    EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r, &changed), 1);
    EXPECT_EQ(changed, FALSO);
    orvalo_quita_bloqueo(r);
    orvalo_cierra_fichero(&r);
    orvalo_cierra_fichero(&w);
}

// Write access goes to one handle at a time: a second open for writing is
// refused without a fatal error, the first writer's work stays its own, and
// once it closed the next writer may open.
TEST_F(Lifecycle, ASecondWriterIsRefusedUntilTheFirstCloses) {
    orvalo_t a = orvalo_crea_fichero(base.c_str(), FALSO);
    put(a, "k", "v");
    orvalo_flush_fichero(a);
    EXPECT_EQ(orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO), nullptr);
    uint32_t res = 9;
    orvalo_t reader = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(res, 1u);
    EXPECT_EQ(orvalo_tipo_acceso(reader), ORVALO_LECTURA);
    orvalo_quita_bloqueo(reader);
    orvalo_cierra_fichero(&reader);
    put(a, "from-a", "y");
    orvalo_cierra_fichero(&a);
    orvalo_t b = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(get(b, "from-a"), "y");
    orvalo_cierra_fichero(&b);
}

TEST_F(Lifecycle, TemporaryCloseAndReopenReadOnly) {
    uint32_t res = 0;
    orvalo_t h = orvalo_crea_exclusivo(base.c_str(), &res);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(res, 0u);
    put(h, "k", "v");
    orvalo_cierra_temporalmente(h);
    EXPECT_EQ(orvalo_esta_bloqueado(h), FALSO);
    orvalo_reabre_tras_cierre_temporal(h);
    EXPECT_EQ(orvalo_esta_bloqueado(h), CIERTO);
    EXPECT_EQ(get(h, "k"), "v");
    EXPECT_EQ(orvalo_reabre_en_modo_solo_lectura(&h), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(orvalo_tipo_acceso(h), ORVALO_LECTURA);
    EXPECT_EQ(orvalo_esta_bloqueado(h), CIERTO);
    EXPECT_EQ(get(h, "k"), "v");
    orvalo_quita_bloqueo(h);
    orvalo_cierra_fichero(&h);
}

TEST_F(Lifecycle, ANumberedCopyOpensWhateverBackupsTheDatabaseHas) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "copy");
    orvalo_cierra_fichero(&h);
    write_file(base + ".i05", contents(base + ".idx"));
    write_file(base + ".d05", contents(base + ".dat"));
    // The database itself has a pending restore; the copy is not concerned.
    write_file(base + ".id$", contents(base + ".idx"));
    write_file(base + ".da$", contents(base + ".dat"));
    orvalo_t c = orvalo_abre_copia_seguridad(base.c_str(), 5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(orvalo_tipo_acceso(c), ORVALO_LECTURA);
    EXPECT_EQ(get(c, "k"), "copy");
    orvalo_cierra_fichero(&c);
    EXPECT_TRUE(exists(base + ".id$"));
    EXPECT_FATAL(orvalo_abre_copia_seguridad(base.c_str(), 100), "indCopia <= 99");
}

TEST_F(Lifecycle, ExclusiveCreateRefusedWhileOpenElsewhereCutsNothing) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put(h, "k", "kept");
    orvalo_flush_fichero(h);
    const std::string idx = contents(base + ".idx");
    Diagnostics_set_warning_handler([](int, const char*, void*) {}, nullptr);
    EXPECT_EQ(orvalo_crea_fichero(base.c_str(), CIERTO), nullptr);
    Diagnostics_set_warning_handler(nullptr, nullptr);
    EXPECT_EQ(contents(base + ".idx"), idx);
    EXPECT_EQ(contents(base + ".dat"), "kept");
    orvalo_cierra_fichero(&h);
}

// A reader under its lock reads through a view of the data file: a create
// must not cut the files under it (a fault at its next read), so it waits for
// the lock like a save does and is refused while the reader keeps it.
TEST_F(Lifecycle, CreateOverADatabaseWhoseReaderHoldsItsLockCutsNothing) {
    orvalo_t w = orvalo_crea_fichero(base.c_str(), FALSO);
    const std::string a(20000, 'a'), b(20000, 'b');
    put(w, "a", a);
    put(w, "b", b);
    orvalo_cierra_fichero(&w);
    uint32_t res = 9;
    orvalo_t r = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(res, 1u);
    EXPECT_EQ(get(r, "a"), a);
    const std::string idx = contents(base + ".idx");
    Diagnostics_set_warning_handler([](int, const char*, void*) {}, nullptr);
    EXPECT_EQ(orvalo_crea_fichero(base.c_str(), FALSO), nullptr);
    Diagnostics_set_warning_handler(nullptr, nullptr);
    EXPECT_EQ(contents(base + ".idx"), idx);
    EXPECT_EQ(get(r, "b"), b);
    // A reader that let go of its lock still has the database open, with
    // an index that names the old blocks: still refused.
    orvalo_quita_bloqueo(r);
    Diagnostics_set_warning_handler([](int, const char*, void*) {}, nullptr);
    EXPECT_EQ(orvalo_crea_fichero(base.c_str(), FALSO), nullptr);
    Diagnostics_set_warning_handler(nullptr, nullptr);
    EXPECT_EQ(contents(base + ".idx"), idx);
    // Once the reader closed, the create goes ahead.
    orvalo_cierra_fichero_sin_guardar(&r);
    orvalo_t c = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(contents(base + ".dat"), "");
    orvalo_cierra_fichero_sin_guardar(&c);
}

// A reload that finds the index damaged is a fatal error that leaves the
// handle as it was: unlocked, so that it can lock again and writers can save.
TEST_F(Lifecycle, ReaderWhoseReloadFailsIsLeftWithoutItsLock) {
    orvalo_t w = orvalo_crea_fichero(base.c_str(), FALSO);
    put(w, "k", "v");
    orvalo_cierra_fichero(&w);
    orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(r, nullptr);
    const std::string good = contents(base + ".idx");
    // Version 4: the end mark spoilt. Version 5, where a reader reads on
    // from what it read: a record cut short after it.
    std::string bad = good;
    const bool v5 = orv::test::index_version() == 5;
    if (v5)
        bad += std::string("ORLR\x40\0\0\0", 8);
    else
        bad.back() = '\x01';
    write_file(base + ".idx", bad);
    int64_t date = 0;
    ASSERT_EQ(orv::plat::Env::current()->mtime_ns(base + ".idx", &date), 0);
    ASSERT_EQ(orv::plat::Env::current()->set_mtime_ns(base + ".idx", date + 1000000000), 0);
    EXPECT_FATAL(orvalo_bloquea(r),
                 v5 ? "a record of the index file is whole" : "marca_final == 0");
    EXPECT_EQ(orvalo_esta_bloqueado(r), FALSO);
    EXPECT_EQ(get(r, "k"), "v");
    write_file(base + ".idx", good);
    ASSERT_EQ(orv::plat::Env::current()->set_mtime_ns(base + ".idx", date + 2000000000), 0);
    EXPECT_EQ(orvalo_bloquea(r), 1);
    EXPECT_EQ(get(r, "k"), "v");
    orvalo_quita_bloqueo(r);
    EXPECT_EQ(orvalo_esta_bloqueado(r), FALSO);
    orvalo_cierra_fichero(&r);
}

TEST_F(Lifecycle, ReopeningAfterATemporaryCloseChecksForAnotherWritersSave) {
    orvalo_t a = orvalo_crea_fichero(base.c_str(), FALSO);
    put(a, "k", "v");
    orvalo_flush_fichero(a);
    orvalo_cierra_temporalmente(a);
    orvalo_t b = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    put(b, "other", "w");
    orvalo_cierra_fichero(&b);
    // Without changes the handle catches up with the other save...
    orvalo_reabre_tras_cierre_temporal(a);
    EXPECT_EQ(get(a, "other"), "w");
    // ...with changes made before the other save, it refuses to go on.
    put(a, "mine", "x");
    orvalo_cierra_temporalmente(a);  // saves "mine"
    b = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    put(b, "again", "y");
    orvalo_cierra_fichero(&b);
    put(a, "late", "z");  // a change on the closed handle, in memory
    EXPECT_FATAL(orvalo_reabre_tras_cierre_temporal(a),
                 "the index file is the one this handle loaded or last wrote");
    orvalo_cierra_fichero_sin_guardar(&a);
}

}  // namespace
