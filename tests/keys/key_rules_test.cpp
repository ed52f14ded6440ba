// Every operation that creates a key refuses, as orvalo_crea_clave does, a
// key that is not valid as it stands: empty, blanks only, longer than 8192
// bytes, or with a trailing blank. Keys that index and history files already
// hold stay loadable, readable, writable and deletable.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "idxundo.h"
#include "maintenance/maintenance_support.h"
#include "orvalo.h"
#include "platform/data_buffer.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/index_fixtures.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

// Writes bytes under key, with or without recording undo. The buffer is
// owned here, so that a refused write (a fatal error unwinding) leaks nothing.
void write(orvalo_t h, const std::string& key, const std::string& bytes, bool record) {
    orv::plat::DataBufferPtr d(
        DataBuffer_create_from(bytes.data(), static_cast<uint32_t>(bytes.size())));
    if (record)
        orvalo_escribe_datos(h, key.c_str(), d.get());
    else
        orvalo_escribe_datos_sin_transaccion(h, key.c_str(), d.get());
}

// A history file with one transaction whose one record is the deletion of
// key (kind idxundo_ELIMINA_CLAVE, with the data "x"): done when done is set
// (an undo creates the key again), else undone (a redo creates it).
std::string history_with_deletion(const std::string& key, bool done) {
    Bytes b;
    b.u8(2).u32(done ? 0 : 0xFFFFFFFFu).u32(1);
    b.u32(1).u32('T').u16(1).u32(1);  // the name "T", its identifier, one record
    b.u8(0).u16(idxundo_ELIMINA_CLAVE).str(key).str("x");
    b.u16(0);  // no memory file
    return b.data();
}

void truncate_file_if_exists(const std::string& path) {
    if (exists(path)) truncate_file(path, 0);
}

// Replaces the file's contents.
void write_whole(const std::string& path, const std::string& bytes) {
    truncate_file_if_exists(path);
    write_at(path, 0, bytes);
}

// A database written by an older library: its index holds "A " beside "A".
void write_old_database(const std::string& base) {
    IndexImage img;
    img.tam_fdatos = 3;
    img.entries = {{"A", 0, 1}, {"A ", 1, 2}};
    write_whole(base + ".idx", build_index(img));
    write_whole(base + ".dat", "a  ");
}

class KeyRules : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.file("db");
};

TEST_F(KeyRules, EveryOperationThatCreatesAKeyRefusesAnInvalidOne) {
    struct Key {
        std::string text;
        const char* refusal;  // the fatal error, or "" for a valid key
    };
    const Key keys[] = {
        {"", "len > 0"},
        {"   ", "len > 0"},
        {"A ", "a key has no trailing blanks"},
        {std::string(8192, 'k') + " ", "a key has no trailing blanks"},
        {std::string(8193, 'k'), "len <= 8 * 1024"},
        {"A", ""},
        {" A\t", ""},  // leading blanks and other white space are the key's own
        {std::string(8192, 'k'), ""},
    };
    struct Operation {
        const char* name;
        std::function<void(orvalo_t, const std::string&)> create;
        bool records;
    };
    const Operation operations[] = {
        {"orvalo_escribe_datos", [](orvalo_t h, const std::string& k) { write(h, k, "x", true); },
         true},
        {"with empty data", [](orvalo_t h, const std::string& k) { write(h, k, "", true); }, true},
        {"orvalo_escribe_datos_sin_transaccion",
         [](orvalo_t h, const std::string& k) { write(h, k, "x", false); }, false},
    };
    for (const Operation& op : operations) {
        for (const Key& k : keys) {
            SCOPED_TRACE(std::string(op.name) + ", key of " + std::to_string(k.text.size()) +
                         " bytes '" + k.text.substr(0, 8) + "'");
            orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
            ASSERT_NE(h, nullptr);
            orvalo_activacion_inicial_de_transacciones(h, FALSO);
            EXPECT_FATAL(op.create(h, k.text), k.refusal);
            const bool valid = k.refusal[0] == '\0';
            // The refusals of orvalo_crea_clave, which trims trailing blanks.
            if (!valid && std::string(k.refusal) != "a key has no trailing blanks") {
                EXPECT_FATAL(free(orvalo_crea_clave(k.text.c_str())), k.refusal);
            }
            EXPECT_EQ(orvalo_existe_clave(h, k.text.c_str()), valid ? CIERTO : FALSO);
            EXPECT_EQ(orvalo_hay_cambios(h), valid ? CIERTO : FALSO);
            EXPECT_EQ(orvalo_se_puede_deshacer(h), valid && op.records ? CIERTO : FALSO);
            orvalo_cierra_fichero_sin_guardar(&h);
        }
    }
}

TEST_F(KeyRules, KeysOfOldFilesStayUsableAndARedoRefusesToCreateOne) {
    write_old_database(base);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(get(h, "A "), "  ");
    EXPECT_EQ(put(h, "A ", "rewritten"), CIERTO);  // not a creation
    EXPECT_EQ(get(h, "A "), "rewritten");
    orvalo_relaciona_claves(h, "A", "A ");
    orvalo_elimina_relacion_claves(h, "A", "A ");
    EXPECT_EQ(orvalo_borra_datos(h, "A "), CIERTO);
    orvalo_cierra_fichero_sin_guardar(&h);

    // An undo gives back a key that existed; a redo would create it anew.
    for (bool done : {true, false}) {
        SCOPED_TRACE(done ? "undo of its deletion" : "redo of its creation");
        write_old_database(base);
        h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_EQ(orvalo_borra_datos(h, "A "), CIERTO);
        write_whole(base + ".tra", history_with_deletion("A ", done));
        orvalo_activacion_inicial_de_transacciones(h, CIERTO);
        if (done) {
            EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
            EXPECT_EQ(get(h, "A "), "x");
        } else {
            EXPECT_FATAL(orvalo_rehacer_transaccion(h, nullptr), "a key has no trailing blanks");
            EXPECT_EQ(orvalo_existe_clave(h, "A "), FALSO);
            EXPECT_EQ(orvalo_se_puede_rehacer(h), CIERTO);  // the position stays
        }
        orvalo_cierra_fichero_sin_guardar(&h);
    }
}

}  // namespace
