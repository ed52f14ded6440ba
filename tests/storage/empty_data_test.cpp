// Keys without a data block: the keys of old index files that have none
// (offset 0x7FFFFFFF, size 0), keys whose stored size is 0 beside an offset,
// and keys written with empty data. Every read path gives them empty data;
// a write gives them a block without releasing one they do not have; writing
// empty data releases the key's block, undoably.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "idxrel.h"
#include "maintenance/maintenance_support.h"
#include "orvalo.h"
#include "platform/env.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/index_fixtures.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

// The offset of a key that has no data block. The tests look for it together with size 0, since an
// offset of 0 is a real place in the file.
constexpr int64_t kNoBlock = INTSAFE_INT64_MAX;

// Replaces the whole file. Cutting it to nothing first matters because the loops below write
// different images to the same path, and a shorter one would otherwise keep the tail of the longer
// one before it.
void write_file(const std::string& path, const std::string& bytes) {
    std::unique_ptr<orv::plat::File> f;
    ASSERT_EQ(orv::plat::Env::current()->open(path, orv::plat::OpenMode::kCreateReadWrite, &f), 0);
    ASSERT_EQ(f->truncate(0), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(f->pwrite(0, bytes.data(), bytes.size()), int64_t(bytes.size()));
    }
}

// A data block's range as the index holds it. The defaulted comparison covers both fields, so a
// right offset with a wrong size still fails.
struct Place {
    int64_t offset;
    uint32_t size;
    bool operator==(const Place&) const = default;
};

// Lets a failed comparison print the two ranges as numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Place& p) {
    return os << "{" << p.offset << ", " << p.size << "}";
}

// Asks for the key's position and uses it at once, because positions shift when keys are added or
// removed. The relation range is not wanted, but the call insists on non-null pointers for it,
// hence ro and rs.
Place data_place(orvalo_t h, const std::string& key) {
    Place p{};
    int64_t ro = 0;
    uint32_t rs = 0;
    orvalo_datos_bloque(h, orvalo_indice_actual_clave(h, key.c_str()), &p.offset, &p.size, &ro,
                        &rs);
    return p;
}

// The size of the buffer a read gives, or -1 for none.
int64_t read_size(orvalo_t h, const std::string& key) {
    DataBuffer* d = orvalo_lee_datos(h, key.c_str());
    if (d == nullptr) return -1;
    EXPECT_EQ(d->ocupado, d->tamanyo);
    // Taken before the buffer is destroyed. An empty buffer gives 0 and a missing one gives -1,
    // and the tests depend on telling these apart.
    const int64_t n = d->ocupado;
    DataBuffer_destroy(&d);
    return n;
}

// Writes with or without recording a transaction and hands back the library's answer unchecked,
// because one test expects FALSO. The buffer belongs to this helper, which destroys it once the
// write returns.
orvalo_bool put_with(orvalo_t h, const std::string& key, const std::string& bytes, bool record) {
    DataBuffer* d = DataBuffer_create_from(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const orvalo_bool ok = record ? orvalo_escribe_datos(h, key.c_str(), d)
                                  : orvalo_escribe_datos_sin_transaccion(h, key.c_str(), d);
    DataBuffer_destroy(&d);
    return ok;
}

// The two kinds of keys without a block that index files hold.
struct Fixture {
    const char* name;
    IndexImage image;
    std::string data;
};

std::vector<Fixture> fixtures() {
    // Here "E" is given a name and nothing else, so it keeps the image's defaults for a key
    // without a block, and "F" owns the three bytes of the data file.
    IndexImage v2;  // a version 2 file: "E" has no data block
    v2.version = 2;
    v2.tamClave = 3;
    v2.tam_fdatos = 3;
    v2.entries = {{"E"}, {"F", 0, 3}};
    // Here "E" is (0, 0) and "F" is (5, 3). The first five bytes of "eeeeefff" are in the file but
    // belong to no key, and offset 0 looks like a real block unless the size is looked at.
    IndexImage zeroed;  // a version 4 file whose entry "E" lost its length
    zeroed.tam_fdatos = 8;
    zeroed.entries = {{"E", 0, 0}, {"F", 5, 3}};
    return {{"version 2 key without a block", v2, "fff"},
            {"version 4 key of length 0 at an offset", zeroed, "eeeeefff"}};
}

class EmptyData : public ::testing::Test {
protected:
    // Writes both files afresh under the same base. The loops close their handle before they come
    // round to this again.
    void make(const Fixture& f) {
        write_file(base + ".idx", build_index(f.image));
        write_file(base + ".dat", f.data);
    }

    TempDir dir;
    std::string base = dir.file("db");
};

TEST_F(EmptyData, KeysWithoutABlockReadAsEmptyOnEveryPath) {
    // One way to open the file. The functions return the handle or null, and the loop asserts on
    // it before use.
    struct Opening {
        const char* name;
        std::function<orvalo_t(const std::string&)> open;
    };
    const Opening openings[] = {
        {"writer without its zone",
         [](const std::string& b) {
             return orvalo_abre_fichero(b.c_str(), ORVALO_ESCRITURA, FALSO);
         }},
        {"writer with its zone",
         [](const std::string& b) {
             uint32_t r = 0;
             // The call wants a place for its result code; the test goes by the handle alone.
             return orvalo_abre_escritor_exclusivo(b.c_str(), FALSO, &r);
         }},
        {"reader without a lock",
         [](const std::string& b) {
             return orvalo_abre_fichero(b.c_str(), ORVALO_LECTURA, FALSO);
         }},
        {"reader with its lock",
         [](const std::string& b) {
             uint32_t r = 0;
             return orvalo_abre_lector_sin_escritor(b.c_str(), &r);
         }},
    };
    for (const Fixture& f : fixtures()) {
        for (const Opening& o : openings) {
            SCOPED_TRACE(std::string(f.name) + ", " + o.name);
            // Two fixtures and four openings make eight runs, and each starts from newly written
            // files.
            make(f);
            orvalo_t h = o.open(base);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(read_size(h, "E"), 0);
            EXPECT_EQ(get(h, "F"), "fff");

            // The keys are held sorted, so the answers below line up as position 0 for "E" and
            // position 1 for "F".
            SortedStringArray* keys = SortedStringArray_create();
            SortedStringArray_insert(keys, "E");
            SortedStringArray_insert(keys, "F");
            // Both start as null so that, if the call stops with a fatal error before assigning,
            // the ASSERT ends the test instead of reading a stray pointer.
            PointerArray* parents = nullptr;
            PointerArray* datos = nullptr;
            EXPECT_NO_FATAL(datos = orvalo_lee_datos_de_multiples_claves(h, keys, &parents));
            ASSERT_NE(datos, nullptr);
            EXPECT_EQ(static_cast<DataBuffer*>(PointerArray_get(datos, 0))->ocupado, 0u);
            EXPECT_EQ(static_cast<DataBuffer*>(PointerArray_get(datos, 1))->ocupado, 3u);
            // The caller owns the arrays and what they hold, so each is destroyed together with
            // its items, using the destroyer that suits the item type.
            PointerArray_destroy_all(&datos, DataBuffer_destroy_item);
            PointerArray_destroy_all(&parents, StringArray_destroy_item);
            SortedStringArray_destroy(&keys);

            PointerArray* all = nullptr;
            PointerArray* rels = nullptr;
            SortedStringArray* every = nullptr;
            // Reads the whole file in one call, a different path from the lookup by key. "E" sorts
            // before "F", so its data is the first item.
            EXPECT_NO_FATAL(every = orvalo_claves_del_fichero_y_relaciones(h, &all, &rels));
            ASSERT_NE(every, nullptr);
            EXPECT_EQ(static_cast<DataBuffer*>(PointerArray_get(all, 0))->ocupado, 0u);
            PointerArray_destroy_all(&all, DataBuffer_destroy_item);
            PointerArray_destroy_all(&rels, idxrel_destruye_item);
            SortedStringArray_destroy(&every);
            // Closes without saving, since nothing was changed and two of the openings are
            // writers.
            orvalo_cierra_fichero_sin_guardar(&h);
        }
    }
}

TEST_F(EmptyData, AWriteGivesAKeyWithoutABlockOneAndReleasesNothing) {
    for (const Fixture& f : fixtures()) {
        for (bool record : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (record ? ", with transactions" : ", without"));
            make(f);
            orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            ASSERT_NE(h, nullptr);
            // Activated after opening and before the write, so that the write is the one step
            // there is to undo.
            if (record) orvalo_activacion_inicial_de_transacciones(h, FALSO);
            // The fragmentation call is used for its second result, the length of the data file: 3
            // for the version 2 fixture and 8 for the version 4 one.
            uint64_t length = 0;
            orvalo_fragmentacion(h, &length);
            EXPECT_EQ(put_with(h, "E", "xy", record), CIERTO);
            // At the end of the data file: the key had no range to give back.
            EXPECT_EQ(data_place(h, "E"), (Place{int64_t(length), 2}));
            // A release of the stored (0, 0), or of the missing block, would show up here as a
            // free entry or stop the write with a fatal error.
            EXPECT_EQ(orvalo_num_bloques_libres(h), 0u);
            EXPECT_EQ(get(h, "E"), "xy");
            if (record) {
                // The undo gives the key back its empty data (and no block);
                // the redo writes it again.
                EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
                EXPECT_EQ(read_size(h, "E"), 0);
                EXPECT_EQ(data_place(h, "E"), (Place{kNoBlock, 0}));
                EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
                EXPECT_EQ(get(h, "E"), "xy");
            }
            // This close saves. With transactions the redo has just put "xy" back, so the checks
            // after reopening are the same for both runs.
            orvalo_cierra_fichero(&h);
            h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
            EXPECT_EQ(get(h, "E"), "xy");
            EXPECT_EQ(get(h, "F"), "fff");
            orvalo_cierra_fichero(&h);
        }
    }
}

TEST_F(EmptyData, AKeyWithoutABlockIsDeletedAndItsDeletionUndone) {
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        make(f);
        orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        orvalo_activacion_inicial_de_transacciones(h, FALSO);
        // The deletion has no range to release. Releasing the no-block offset is a fatal error in
        // the free-space code, so the delete has to notice the missing block first.
        EXPECT_EQ(orvalo_borra_datos(h, "E"), CIERTO);
        EXPECT_EQ(orvalo_existe_clave(h, "E"), FALSO);
        EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
        // 0 and not -1: the undo brings back the key itself, with empty data.
        EXPECT_EQ(read_size(h, "E"), 0);
        orvalo_cierra_fichero_sin_guardar(&h);
    }
}

// ---- Writing empty data ------------------------------------------------------

TEST_F(EmptyData, WritingEmptyDataLeavesTheKeyWithoutABlockUndoably) {
    struct Case {
        const char* name;
        const char* before;  // the key's data before, or nullptr for a new key
        // Whether the write is recorded, which also decides if the undo and redo part runs.
        bool record;
    };
    const Case cases[] = {
        {"a key with data, without transactions", "old", false},
        {"a key with data, with transactions", "old", true},
        {"a new key, without transactions", nullptr, false},
        {"a new key, with transactions", nullptr, true},
        {"a key with empty data, without transactions", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        // With "old" in place the blocks are A (0, 4), K (4, 3) and Z (7, 2). K lies between two
        // used blocks, so releasing it adds one free entry that has nothing to merge with and
        // leaves the file's length alone.
        put_ok(h, "A", "aaaa");
        if (c.before != nullptr) {
            ASSERT_EQ(put_with(h, "K", c.before, false), CIERTO);
        }
        put_ok(h, "Z", "zz");
        orvalo_flush_fichero_sin_progreso(h);
        // The setup is written before this, so a single undo takes back the empty write and
        // nothing else.
        if (c.record) orvalo_activacion_inicial_de_transacciones(h, FALSO);

        // CIERTO in all five cases, even for empty data over empty data. Under transactions that
        // last combination answers FALSO; a test below covers it.
        EXPECT_EQ(put_with(h, "K", "", c.record), CIERTO);
        EXPECT_EQ(read_size(h, "K"), 0);
        EXPECT_EQ(data_place(h, "K"), (Place{kNoBlock, 0}));
        // The old block went to the free list.
        const bool had_block = c.before != nullptr && c.before[0] != '\0';
        EXPECT_EQ(orvalo_num_bloques_libres(h), had_block ? 1u : 0u);
        if (c.record) {
            EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
            // For a key that was new, undoing the write has to remove the key, not leave it there
            // with empty data.
            EXPECT_EQ(get(h, "K"), c.before != nullptr ? c.before : "<missing>");
            // The redo ends in the same state as an unrecorded write, so the checks after
            // reopening hold for all the cases.
            EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
            EXPECT_EQ(read_size(h, "K"), 0);
        }
        orvalo_cierra_fichero(&h);

        h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
        EXPECT_EQ(read_size(h, "K"), 0);
        EXPECT_EQ(get(h, "A"), "aaaa");
        EXPECT_EQ(get(h, "Z"), "zz");
        orvalo_cierra_fichero(&h);
    }
}

TEST_F(EmptyData, EmptyDataWrittenAgainUnderTransactionsChangesNothing) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    // Written before transactions are active, so this first write leaves no undo step that could
    // hide one made by the second.
    ASSERT_EQ(put_with(h, "K", "", false), CIERTO);
    orvalo_activacion_inicial_de_transacciones(h, FALSO);
    // FALSO reports that nothing was written. The next line makes sure that no empty transaction
    // was kept, since the user would otherwise have an undo step with no effect.
    EXPECT_EQ(put_with(h, "K", "", true), FALSO);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    orvalo_cierra_fichero_sin_guardar(&h);
}

TEST_F(EmptyData, TheHistoryFileCarriesEmptyDataBothWays) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put_ok(h, "K", "old");
    put_ok(h, "L", "l");
    orvalo_flush_fichero_sin_progreso(h);
    // CIERTO here and again after reopening, unlike the other tests: the undo steps below run on a
    // new handle, so they have to come from the stored history.
    orvalo_activacion_inicial_de_transacciones(h, CIERTO);
    orvalo_inicio_transaccion(h, L"empty K", 1);
    ASSERT_EQ(put_with(h, "K", "", true), CIERTO);
    ASSERT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    // Two writes in one transaction, so one undo has to reverse both: E goes away and K returns to
    // empty data.
    orvalo_inicio_transaccion(h, L"new E, K again", 2);
    ASSERT_EQ(put_with(h, "E", "", true), CIERTO);
    ASSERT_EQ(put_with(h, "K", "new", true), CIERTO);
    ASSERT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    orvalo_inicio_transaccion(h, L"delete E", 3);
    ASSERT_EQ(orvalo_borra_datos(h, "E"), CIERTO);
    ASSERT_EQ(orvalo_fin_transaccion(h, 10, nullptr), orvalo_TRANSACCION_ALMACENADA);
    orvalo_cierra_fichero(&h);  // writes the history

    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    orvalo_activacion_inicial_de_transacciones(h, CIERTO);
    // The steps are undone from the newest: first the deletion of E, then the pair that made E and
    // gave K "new", and last the write that emptied K.
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);  // E comes back, empty
    EXPECT_EQ(read_size(h, "E"), 0);
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "E"), "<missing>");
    EXPECT_EQ(read_size(h, "K"), 0);
    EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "K"), "old");
    // Three redos replay the steps in their first order, ending where the first handle was closed:
    // K holds "new" and E is deleted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(orvalo_rehacer_transaccion(h, nullptr), CIERTO);
    EXPECT_EQ(get(h, "K"), "new");
    EXPECT_EQ(get(h, "E"), "<missing>");
    orvalo_cierra_fichero_sin_guardar(&h);
}

TEST_F(EmptyData, ACompactCopyKeepsKeysWithEmptyData) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    put_ok(h, "A", "aaaa");
    ASSERT_EQ(put_with(h, "E", "", false), CIERTO);
    put_ok(h, "Z", "zz");
    // A shrinks from (0, 4) to (0, 1), which leaves (1, 3) free.
    put_ok(h, "A", "a");  // a free block, so that the copy is not compact already
    // Gives the key without data a parent, so the copy also has to carry relations over for an
    // entry with no data block.
    orvalo_relaciona_claves(h, "A", "E");
    orvalo_cierra_fichero(&h);

    const std::string dst = dir.file("copy");
    ProgressWindow* window = ProgressWindow_create_silent();
    const std::wstring wsrc(base.begin(), base.end()), wdst(dst.begin(), dst.end());
    EXPECT_EQ(orvalo_compacta_base_datos(wsrc.c_str(), wdst.c_str(), FALSO, window), CIERTO);
    ProgressWindow_destroy(&window);
    h = orvalo_abre_fichero(dst.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_size(h, "E"), 0);
    // The copy must write the no-block values as well, not a size of 0 beside some offset in the
    // new file.
    EXPECT_EQ(data_place(h, "E"), (Place{kNoBlock, 0}));
    EXPECT_EQ(strings_of(orvalo_array_padres_clave(h, "E")), std::vector<std::string>{"A"});
    EXPECT_EQ(get(h, "Z"), "zz");
    orvalo_cierra_fichero(&h);
}

}  // namespace
