// A read whose zone lock is refused (another process holds the data file
// whole, as a save in progress does) fails after the warning "Cannot be
// locked for reading": no read hands back zeros as data, and no change, undo
// or redo goes on from a read that did not happen. The other process is
// tests/helpers/db_peer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "idxrel.h"
#include "orvalo.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/file_bytes.h"
#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

constexpr const char* kRefused = "the data file could be locked for reading";

extern "C" void count_warning(int, const char* text, void* datum) {
    static_cast<std::vector<std::string>*>(datum)->push_back(text);
}

class RefusedRead : public ::testing::Test {
protected:
    void SetUp() override {
        MessageCatalog_set_language(8);
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        for (const char* k : {"K", "L", "P"})
            ASSERT_EQ(put(h, k, std::string("data of ") + k), CIERTO);
        orvalo_relaciona_claves(h, "P", "K");
        orvalo_cierra_fichero(&h);
        ASSERT_TRUE(peer.started());
        Diagnostics_set_warning_handler(count_warning, &warnings);
    }
    void TearDown() override { Diagnostics_set_warning_handler(nullptr, nullptr); }

    // The peer takes the whole data file exclusively, as a save does.
    void hold_data_file() { ASSERT_EQ(peer.ask("hold_save_lock " + base + " dat"), "ok"); }
    void release_data_file() { ASSERT_EQ(peer.ask("release_save_lock"), "ok"); }

    TempDir dir;
    std::string base = dir.file("db");
    PeerProcess peer{std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"), 120000};
    std::vector<std::string> warnings;
};

TEST_F(RefusedRead, EveryReadOfAReaderWithoutItsLockFails) {
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(orvalo_esta_bloqueado(h), FALSO);
    struct Case {
        const char* name;
        std::function<bool()> fails;  // whether the read gave its failure result
    };
    const Case cases[] = {
        {"orvalo_lee_datos", [&] { return orvalo_lee_datos(h, "K") == nullptr; }},
        {"orvalo_lee_datos_de_multiples_claves",
         [&] {
             SortedStringArray* keys = SortedStringArray_create();
             SortedStringArray_insert(keys, "K");
             PointerArray* parents = reinterpret_cast<PointerArray*>(1);
             PointerArray* datos = orvalo_lee_datos_de_multiples_claves(h, keys, &parents);
             SortedStringArray_destroy(&keys);
             return datos == nullptr && parents == nullptr;
         }},
        {"orvalo_array_padres_clave", [&] { return orvalo_array_padres_clave(h, "K") == nullptr; }},
        {"orvalo_array_hijos_clave", [&] { return orvalo_array_hijos_clave(h, "P") == nullptr; }},
        {"orvalo_array_padres_e_hijos_clave",
         [&] {
             StringArray* p = reinterpret_cast<StringArray*>(1);
             StringArray* c = reinterpret_cast<StringArray*>(1);
             orvalo_array_padres_e_hijos_clave(h, "K", &p, &c);
             return p == nullptr && c == nullptr;
         }},
        {"orvalo_claves_del_fichero_y_relaciones",
         [&] {
             PointerArray* d = reinterpret_cast<PointerArray*>(1);
             PointerArray* r = reinterpret_cast<PointerArray*>(1);
             return orvalo_claves_del_fichero_y_relaciones(h, &d, &r) == nullptr && d == nullptr &&
                    r == nullptr;
         }},
        // Relations that cannot be read are not known to be the same.
        {"orvalo_compara_relaciones",
         [&] { return orvalo_compara_relaciones(h, h, "K") == FALSO; }},
    };
    const auto every_read_fails = [&](const char* why) {
        SCOPED_TRACE(why);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            warnings.clear();
            bool failed = false;
            EXPECT_NO_FATAL(failed = c.fails());
            EXPECT_TRUE(failed);
            EXPECT_EQ(warnings, std::vector<std::string>{"Cannot be locked for reading"});
        }
    };
    hold_data_file();
    every_read_fails("another process is saving");
    release_data_file();
    // A save cut short leaves its backup under <base>.id$: what it wrote in
    // place is no data of the database until a writer has restored it.
    replace_file(base + ".id$", "a backup");
    every_read_fails("a save was cut short");
    ASSERT_EQ(orv::plat::Env::current()->remove(base + ".id$"), 0);
    EXPECT_EQ(get(h, "K"), "data of K");
    EXPECT_EQ(strings_of(orvalo_array_padres_clave(h, "K")), std::vector<std::string>{"P"});
    EXPECT_EQ(orvalo_compara_relaciones(h, h, "K"), CIERTO);
    orvalo_cierra_fichero(&h);
}

TEST_F(RefusedRead, ChangesThatNeedARefusedReadChangeNothing) {
    // The one writer holds the writer's zone, which keeps every save of
    // another process out: its reads are never refused. A reader in
    // simulated writing has no such zone and, outside its read lock, reads
    // its blocks under zone locks.
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_permitir_escritura_simulada(h, CIERTO);
    orvalo_activacion_inicial_de_transacciones(h, FALSO);

    hold_data_file();
    // The undo record of a change needs the data it replaces.
    EXPECT_EQ(put(h, "K", "other"), FALSO);
    EXPECT_EQ(orvalo_borra_datos(h, "L"), FALSO);
    EXPECT_FATAL(orvalo_relaciona_claves(h, "P", "L"), kRefused);
    EXPECT_FATAL(orvalo_elimina_relaciones_clave(h, "P"), kRefused);
    EXPECT_EQ(orvalo_hay_cambios(h), FALSO);
    EXPECT_EQ(orvalo_se_puede_deshacer(h), FALSO);
    release_data_file();

    EXPECT_EQ(read_state(h), (DbState{{"K", {"data of K", {"P"}, {}}},
                                      {"L", {"data of L", {}, {}}},
                                      {"P", {"data of P", {}, {"K"}}}}));
    orvalo_cierra_fichero_sin_guardar(&h);
}

}  // namespace
