// The checksums of blocks in a database of index file version 5: a byte
// changed inside a data or relation block on disk is an error that names the
// key and the data file wherever the block is read (a writer, a reader under
// its lock, which reads through its view of the file, a reader without its
// lock), never the wrong bytes handed back; the other keys read as they
// were, and repair drops what no longer matches, with the report line of an
// unreadable block. The blocks' sums come from the writes that made them, or,
// for a database converted from version 4, from the blocks as the conversion
// read them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "idxrepara.h"
#include "orvalo.h"
#include "platform/message_catalog.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/file_bytes.h"
#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

constexpr char kSum[] = "the block's checksum matches";

struct Place {
    int64_t data_offset = 0, rel_offset = 0;
    uint32_t data_size = 0, rel_size = 0;
};

// How the database of version 5 came to be.
struct Making {
    const char* name;
    void (*make)(const std::string& base, void (*fill)(orvalo_t));
};

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const Making kMakings[] = {
    {"Written",
     [](const std::string& base, void (*fill)(orvalo_t)) {
         orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
         orvalo_set_version_a_grabar(h, 5);
         fill(h);
         orvalo_cierra_fichero_sin_progreso(&h);
     }},
    // Saved in version 4, then by a handle that writes version 5: the save
    // sums every block from the data file.
    {"Converted",
     [](const std::string& base, void (*fill)(orvalo_t)) {
         orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
         orvalo_set_version_a_grabar(h, 4);
         fill(h);
         orvalo_cierra_fichero_sin_progreso(&h);
         h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
         orvalo_set_version_a_grabar(h, 5);
         orvalo_cierra_fichero_sin_progreso(&h);
     }},
    {"Compacted",
     [](const std::string& base, void (*fill)(orvalo_t)) {
         const std::string v4 = base + "_v4";
         orvalo_t h = orvalo_crea_fichero(v4.c_str(), FALSO);
         orvalo_set_version_a_grabar(h, 4);
         fill(h);
         orvalo_cierra_fichero_sin_progreso(&h);
         ProgressWindow* w = ProgressWindow_create_silent();
         orvalo_compacta_base_datos_en_version(wide(v4).c_str(), wide(base).c_str(), CIERTO, w, 5);
         ProgressWindow_destroy(&w);
     }},
};

void PrintTo(const Making& m, std::ostream* os) { *os << m.name; }

// Keys A..F; P is the parent of C and D.
void fill(orvalo_t h) {
    for (const char* k : {"A", "B", "C", "D", "E", "F", "P"})
        put(h, k, std::string(100, *k) + " data of " + k);
    orvalo_relaciona_claves(h, "P", "C");
    orvalo_relaciona_claves(h, "P", "D");
}

class BlockSum : public ::testing::TestWithParam<Making> {
protected:
    void SetUp() override {
        orv::plat::set_language(orv::plat::kEnglishSlot);
        GetParam().make(base_, fill);
        orvalo_t h = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(orvalo_version(h), 5);
        before_ = read_state(h);
        b_ = place_of(h, "B");
        p_ = place_of(h, "P");
        orvalo_cierra_fichero(&h);
        ASSERT_GT(p_.rel_size, 0u);
    }
    void TearDown() override { orv::plat::reset_language(); }

    static Place place_of(orvalo_t h, const char* key) {
        Place p;
        orvalo_datos_bloque(h, orvalo_indice_actual_clave(h, key), &p.data_offset, &p.data_size,
                            &p.rel_offset, &p.rel_size);
        return p;
    }

    // Each way of reading the database, on a handle opened for it.
    struct Reader {
        const char* name;
        int mode;
        bool lock;
    };
    static constexpr Reader kReaders[] = {
        {"a writer", ORVALO_ESCRITURA, false},
        {"a reader under its lock", ORVALO_LECTURA, true},
        {"a reader without its lock", ORVALO_LECTURA, false},
    };

    // Runs f on a handle of each reader.
    void for_each_reader(const std::function<void(orvalo_t)>& f) {
        for (const Reader& r : kReaders) {
            SCOPED_TRACE(r.name);
            orvalo_t h = orvalo_abre_fichero(base_.c_str(), r.mode, FALSO);
            ASSERT_NE(h, nullptr);
            if (r.lock) {
                ASSERT_EQ(orvalo_bloquea(h), 1);
            }
            f(h);
            if (r.lock) orvalo_quita_bloqueo(h);
            orvalo_cierra_fichero_sin_guardar(&h);
        }
    }

    // The fatal error a read raises, whose text must name the key, the kind
    // of block and the data file.
    void expect_damage(const std::function<void()>& read, const std::string& block) {
        std::string text;
        EXPECT_EQ(fatal_expression(read, &text), kSum);
        EXPECT_NE(text.find(block), std::string::npos) << text;
        EXPECT_NE(text.find(base_ + ".dat"), std::string::npos) << text;
    }

    TempDir dir_;
    std::string base_ = dir_.file("db");
    std::string dat_ = base_ + ".dat";
    DbState before_;
    Place b_, p_;
};

TEST_P(BlockSum, AChangedValueIsAnError) {
    flip_byte(dat_, static_cast<uint64_t>(b_.data_offset) + b_.data_size / 2);
    for_each_reader([&](orvalo_t h) {
        expect_damage(
            [&] {
                DataBuffer* d = orvalo_lee_datos(h, "B");
                DataBuffer_destroy(&d);
            },
            "the data block of key 'B'");
        // The other keys read as they were.
        for (const char* k : {"A", "C", "P"}) EXPECT_EQ(get(h, k), before_.at(k).data) << k;
        EXPECT_EQ(strings_of(orvalo_array_hijos_clave(h, "P")), before_.at("P").children);
    });
}

TEST_P(BlockSum, AChangedRelationBlockIsAnError) {
    flip_byte(dat_, static_cast<uint64_t>(p_.rel_offset) + p_.rel_size - 1, 0x80);
    for_each_reader([&](orvalo_t h) {
        expect_damage([&] { strings_of(orvalo_array_hijos_clave(h, "P")); },
                      "the relation block of key 'P'");
        expect_damage([&] { strings_of(orvalo_array_padres_clave(h, "P")); },
                      "the relation block of key 'P'");
        // P's data and the relation blocks of the keys it names read.
        EXPECT_EQ(get(h, "P"), before_.at("P").data);
        EXPECT_EQ(strings_of(orvalo_array_padres_clave(h, "C")), before_.at("C").parents);
    });
}

TEST_P(BlockSum, RepairDropsWhatNoLongerMatches) {
    flip_byte(dat_, static_cast<uint64_t>(b_.data_offset));
    flip_byte(dat_, static_cast<uint64_t>(p_.rel_offset) + 2);
    StringArray* informe = StringArray_create(0);
    StringArray* sin_relaciones = StringArray_create(0);
    StringArray* eliminadas = StringArray_create(0);
    EXPECT_EQ(idxrepara_analiza_y_repara(base_.c_str(), informe, sin_relaciones, eliminadas,
                                         [](const char*, uint32_t, uint32_t) {}),
              CIERTO);
    EXPECT_EQ(strings_of(informe),
              (std::vector<std::string>{"Err2: Key 'B' deleted due to containing incorrect data.",
                                        "Err1: Connections of key 'P' deleted."}));
    EXPECT_EQ(strings_of(eliminadas), std::vector<std::string>{"B"});
    EXPECT_EQ(strings_of(sin_relaciones), std::vector<std::string>{"P"});

    DbState want = before_;
    want.erase("B");
    for (const char* k : {"C", "D", "P"}) want[k].parents = want[k].children = {};
    orvalo_t h = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(orvalo_version(h), 5);
    DbState got;
    EXPECT_EQ(fatal_expression([&] { got = read_state(h); }), "");
    EXPECT_TRUE(got == want) << first_difference(got, want);
    orvalo_cierra_fichero(&h);
}

// A reader that reads without its lock reads from the index it loaded last.
// When another process has rewritten a block in place since, the bytes on
// disk are sound but no longer match the sum the reader's index holds: the
// read must not call the data file damaged (nor end the process that way).
// It may give the bytes on disk, as it does in version 4, or refuse the read.
TEST(StaleReader, ABlockRewrittenElsewhereIsNotCalledDamaged) {
    for (uint16_t version : {4, 5}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TempDir dir;
        const std::string base = dir.file("db");
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_set_version_a_grabar(h, version);
        put(h, "K", "old value");
        orvalo_cierra_fichero_sin_progreso(&h);

        orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(get(r, "K"), "old value");
        {
            PeerProcess peer{std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"),
                             120000};
            ASSERT_EQ(peer.ask("open " + base + " w"), "ok");
            ASSERT_EQ(peer.ask("put K new-value"), "ok");  // as long: in place
            ASSERT_EQ(peer.ask("save"), "ok");
            ASSERT_EQ(peer.ask("close"), "ok");
        }
        DataBuffer* d = nullptr;
        std::string text;
        EXPECT_EQ(fatal_expression([&] { d = orvalo_lee_datos(r, "K"); }, &text), "") << text;
        if (d != nullptr) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->datos), d->ocupado),
                      "new-value");
        }
        DataBuffer_destroy(&d);
        // Under its lock the reader reads the save's index, and the new bytes.
        ASSERT_EQ(orvalo_bloquea(r), 1);
        EXPECT_EQ(get(r, "K"), "new-value");
        orvalo_quita_bloqueo(r);
        orvalo_cierra_fichero_sin_guardar(&r);
    }
}

INSTANTIATE_TEST_SUITE_P(Made, BlockSum, ::testing::ValuesIn(kMakings),
                         [](const ::testing::TestParamInfo<Making>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
