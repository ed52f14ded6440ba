// What one save of a version 5 database appends says exactly what the save
// did, however its changes undo or repeat one another: a fresh open, and a
// reader that catches up by the record, see the writer's state.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvalo.h"
#include "support/db_contents.h"
#include "support/file_bytes.h"
#include "support/index_v5_layout.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

struct Case {
    const char* name;
    std::function<void(orvalo_t)> changes;
};

void del(orvalo_t h, const char* key) { ASSERT_EQ(orvalo_borra_datos(h, key), CIERTO) << key; }

// A fresh open of base, and reader (open since before the saves) once it
// catches up, both see want; reader is closed.
void expect_seen_by_all(const std::string& base, orvalo_t& reader, const DbState& want) {
    orvalo_t fresh = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(read_state(fresh), want) << first_difference(read_state(fresh), want);
    orvalo_cierra_fichero_sin_guardar(&fresh);
    ASSERT_EQ(orvalo_bloquea(reader), 1);
    EXPECT_EQ(read_state(reader), want) << first_difference(read_state(reader), want);
    orvalo_quita_bloqueo(reader);
    orvalo_cierra_fichero_sin_guardar(&reader);
}

const Case kCases[] = {
    {"deleted then made again, another length",
     [](orvalo_t h) {
         del(h, "a");
         put(h, "a", pattern("a", 2, 300));
     }},
    {"made, deleted, made again",
     [](orvalo_t h) {
         del(h, "b");
         put(h, "b", pattern("b", 2, 10));
         del(h, "b");
         put(h, "b", pattern("b", 3, 20));
     }},
    {"new then deleted in the same save",
     [](orvalo_t h) {
         put(h, "new", pattern("new", 1, 50));
         del(h, "new");
     }},
    {"deleted, made, deleted",
     [](orvalo_t h) {
         del(h, "c");
         put(h, "c", pattern("c", 2, 30));
         del(h, "c");
     }},
    {"rewritten in place twice",
     [](orvalo_t h) {
         put(h, "d", pattern("d", 2, 40));
         put(h, "d", pattern("d", 3, 40));
     }},
    {"a relation made and undone, another made",
     [](orvalo_t h) {
         orvalo_relaciona_claves(h, "a", "b");
         orvalo_elimina_relacion_claves(h, "a", "b");
         orvalo_relaciona_claves(h, "c", "d");
     }},
};

TEST(RecordContents, UndoneAndRepeatedChangesReadBackAsWritten) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string base = dir.file("db");
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_set_version_a_grabar(h, 5);
        // Enough keys that one save's record stays well below the base.
        for (int i = 0; i < 200; ++i) put(h, "k" + std::to_string(i), pattern("k", i, 40));
        for (const char* k : {"a", "b", "c", "d"}) put(h, k, pattern(k, 1, 40));
        orvalo_cierra_fichero_sin_progreso(&h);

        orvalo_t reader = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(reader, nullptr);
        h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        c.changes(h);
        orvalo_flush_fichero_sin_progreso(h);
        const DbState want = read_state(h);
        orvalo_cierra_fichero_sin_progreso(&h);

        const std::optional<V5Layout> layout = v5_layout(file_bytes(base + ".idx"));
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->records.size(), 1u) << "the save must append one record";

        expect_seen_by_all(base, reader, want);
    }
}

// Records of several saves name the same keys in turn: a load folds them to
// the last state of each, as does a reader that catches up over all of them.
TEST(RecordContents, SavesThatNameTheSameKeysInTurnFoldToTheLast) {
    TempDir dir;
    const std::string base = dir.file("db");
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_set_version_a_grabar(h, 5);
    for (int i = 0; i < 200; ++i) put(h, "k" + std::to_string(i), pattern("k", i, 40));
    orvalo_cierra_fichero_sin_progreso(&h);
    orvalo_t reader = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(reader, nullptr);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    const std::vector<std::function<void()>> saves = {
        [&] {
            put(h, "k5", pattern("k5", 2, 70));
            put(h, "z", pattern("z", 1, 10));
        },
        [&] {
            del(h, "k5");
            put(h, "a", pattern("a", 1, 10));
        },
        [&] {
            put(h, "k5", pattern("k5", 3, 20));
            del(h, "z");
        },
        [&] {
            put(h, "z", pattern("z", 2, 30));
            del(h, "a");
            put(h, "k5", pattern("k5", 4, 20));
        },
    };
    for (const auto& save : saves) {
        save();
        orvalo_flush_fichero_sin_progreso(h);
    }
    const DbState want = read_state(h);
    orvalo_cierra_fichero_sin_progreso(&h);
    const std::optional<V5Layout> layout = v5_layout(file_bytes(base + ".idx"));
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->records.size(), saves.size());

    expect_seen_by_all(base, reader, want);
}

}  // namespace
