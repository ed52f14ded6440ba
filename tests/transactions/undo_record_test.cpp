// Undo records: the fields each kind carries, the serialised form read back
// field by field and refused when damaged, and applying a record, which
// toggles it so that applying it again reverses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "idxundo.h"
#include "orvalo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/strings.h"
#include "support/fatal.h"
#include "transactions/tx_support.h"

namespace {

using namespace orv::test::tx;

// The caller owns the result until an idxundo_crea call takes it over and nulls the pointer; a
// buffer that was not taken must go to DataBuffer_destroy.
DataBuffer* buffer(const std::string& s) {
    return orv::plat::data_buffer_from(std::as_bytes(std::span(s)));
}
// The length comes from ocupado, so zero bytes inside the data survive. A null buffer gives
// "(null)", which keeps it distinct from an empty one in comparisons.
std::string text(const DataBuffer* d) {
    return d == nullptr ? "(null)"
                        : std::string(reinterpret_cast<const char*>(d->datos), d->ocupado);
}

TEST(UndoRecord, EachKindCarriesExactlyItsFields) {
    struct Case {
        int32_t tipo;
        bool datos, secundaria, hijos;
        const char* expression;  // "" when the record is accepted
    };
    // Each refused row breaks one rule and expects the text of exactly that check. Kind 6 is the
    // first past idxundo_MODIFICA_HIJOS, which is 5. Kind -1 expects the same text although -1 <=
    // 5 holds for signed numbers, so the kind has to be compared as unsigned.
    const std::vector<Case> cases = {
        {idxundo_CREA_CLAVE, false, false, false, ""},
        {idxundo_CREA_CLAVE, true, false, false, "idxundo->datos_undo == NULL"},
        {idxundo_MODIFICA_DATOS, true, false, false, ""},
        {idxundo_MODIFICA_DATOS, false, false, false, "idxundo->datos_undo != NULL"},
        {idxundo_ELIMINA_CLAVE, true, true, false, "idxundo->clave_secundaria == NULL"},
        {idxundo_CREA_RELACION_CLAVES, false, true, false, ""},
        {idxundo_ELIMINA_RELACION_CLAVES, false, false, false, "idxundo->clave_secundaria != NULL"},
        {idxundo_MODIFICA_HIJOS, false, false, true, ""},
        {idxundo_MODIFICA_HIJOS, false, false, false, "idxundo->claves_secundarias != NULL"},
        {idxundo_CREA_RELACION_CLAVES, false, true, true, "idxundo->claves_secundarias == NULL"},
        {6, false, false, false, "idxundo->tipo <= idxundo_MODIFICA_HIJOS"},
        {-1, false, false, false, "idxundo->tipo <= idxundo_MODIFICA_HIJOS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tipo) + " " + c.expression);
        DataBuffer* d = c.datos ? buffer("x") : nullptr;
        char* s = c.secundaria ? orv::plat::dup_cstr("s") : nullptr;
        StringArray* hs = c.hijos ? orv::plat::new_string_array({"h"}) : nullptr;
        idxundo* u = nullptr;
        EXPECT_EQ(orv::test::fatal_expression([&] { u = idxundo_crea(c.tipo, "k", &d, &s, &hs); }),
                  c.expression);
        // A fatal error leaves the lambda before the assignment, so u is still null exactly when
        // the record was refused.
        if (u != nullptr) {
            // Taken over: the caller's pointers are nulled.
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(hs, nullptr);
            idxundo_destruye(&u);
            EXPECT_EQ(u, nullptr);
        } else {
            // A refused record takes nothing over.
            EXPECT_EQ(d != nullptr, c.datos);
            // Ownership stayed here, so whatever this case built is freed; the parts it did not
            // build are still null.
            DataBuffer_destroy(&d);
            std::free(s);
            StringArray_destroy(&hs);
        }
    }
    // The narrower constructors refuse kinds outside their own group, even kinds that idxundo_crea
    // would accept with the right fields.
    EXPECT_FATAL(idxundo_crea_relacion(idxundo_MODIFICA_DATOS, "a", "b"),
                 "tipo == idxundo_ELIMINA_RELACION_CLAVES");
    DataBuffer* d = buffer("x");
    EXPECT_FATAL(idxundo_crea_datos(idxundo_CREA_CLAVE, "a", &d), "tipo == idxundo_ELIMINA_CLAVE");
    // The refused call did not take d, so the test still has to free it.
    DataBuffer_destroy(&d);
}

// A stream on a memory file: what one record writes, read back.
idxundo* round_trip(const idxundo* u, std::vector<unsigned char>* bytes_out = nullptr) {
    MemoryFile* f = MemoryFile_create();
    SaveStream* w = SaveStream_open_memory(f, CIERTO);
    idxundo_graba(u, w);
    // The writer is released before the bytes are copied out and before a reader is opened on the
    // same memory file.
    SaveStream_release(&w);
    if (bytes_out) bytes_out->assign(MemoryFile_data(f), MemoryFile_data(f) + MemoryFile_size(f));
    SaveStream* r = SaveStream_open_memory(f, FALSO);
    idxundo* back = idxundo_lee(r);
    // The reader must use up exactly what the writer produced; a field written but not read would
    // leave bytes here.
    EXPECT_EQ(SaveStream_remaining(r), 0u);
    SaveStream_release(&r);
    MemoryFile_destroy(&f);
    return back;
}

// Gives "" when the bytes read as a record, otherwise the expression of the fatal error. In that
// case u was never assigned, and the cleanup below runs with it null.
std::string read_bytes(const std::vector<unsigned char>& bytes) {
    MemoryFile* f = MemoryFile_create_from(bytes.data(), bytes.size());
    SaveStream* r = SaveStream_open_memory(f, FALSO);
    idxundo* u = nullptr;
    const std::string e = orv::test::fatal_expression([&] { u = idxundo_lee(r); });
    idxundo_destruye(&u);
    SaveStream_release(&r);
    MemoryFile_destroy(&f);
    return e;
}

TEST(UndoRecord, ARecordReadBackEqualsTheOneWrittenFieldByField) {
    // The explicit length 5 keeps the zero byte in the middle; handling the data as a C string
    // would cut it to "da".
    DataBuffer* d = buffer(std::string("da\0ta", 5));
    StringArray* hs = orv::plat::new_string_array({"h1", "h2"});
    // Between them the four records cover every optional field: none, data, secondary key and list
    // of keys.
    std::vector<idxundo*> records = {
        idxundo_crea_clave("clave"),
        idxundo_crea_datos(idxundo_ELIMINA_CLAVE, "clave", &d),
        idxundo_crea_relacion(idxundo_ELIMINA_RELACION_CLAVES, "p", "s"),
        idxundo_crea_hijos("p", &hs),
    };
    for (idxundo* u : records) {
        SCOPED_TRACE(u->tipo);
        idxundo* back = round_trip(u);
        EXPECT_EQ(back->tipo, u->tipo);
        EXPECT_STREQ(back->clave, u->clave);
        EXPECT_EQ(text(back->datos_undo), text(u->datos_undo));
        // Presence is compared apart from the value, so an absent key or list cannot pass for an
        // empty one.
        EXPECT_EQ(back->clave_secundaria == nullptr, u->clave_secundaria == nullptr);
        if (u->clave_secundaria) {
            EXPECT_STREQ(back->clave_secundaria, u->clave_secundaria);
        }
        EXPECT_EQ(back->claves_secundarias == nullptr, u->claves_secundarias == nullptr);
        if (u->claves_secundarias) {
            EXPECT_EQ(back->claves_secundarias->items, u->claves_secundarias->items);
        }
        EXPECT_EQ(idxundo_solapan(back, u), CIERTO);
        idxundo_destruye(&back);
    }
    // Layout of a relation record: u8 0, u16 kind, key, secondary key.
    std::vector<unsigned char> bytes;
    idxundo* back = round_trip(records[2], &bytes);
    idxundo_destruye(&back);
    // Numbers are little-endian: 4, 0 is kind 4, and each key is a four-byte length (1, 0, 0, 0)
    // followed by its characters without a terminator. That makes 1 + 2 + 5 + 5 = 13 bytes.
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 4, 0, 1, 0, 0, 0, 'p', 1, 0, 0, 0, 's'}));
    // Overlap looks at the principal keys only.
    EXPECT_EQ(idxundo_solapan(records[2], records[3]), CIERTO);
    EXPECT_EQ(idxundo_solapan(records[0], records[2]), FALSO);

    // Damaged: another version, an unknown kind, a cut anywhere.
    std::vector<unsigned char> bad = bytes;
    bad[0] = 1;
    EXPECT_EQ(read_bytes(bad), "version == 0");
    bad = bytes;
    // Byte 1 is the low byte of the kind, so the record now claims kind 9, above the highest kind
    // 5.
    bad[1] = 9;
    EXPECT_EQ(read_bytes(bad), "idxundo->tipo <= idxundo_MODIFICA_HIJOS");
    // Cuts of 0 to 12 bytes are tried; the full 13 are left out because they form a good record.
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_NE(read_bytes({bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)}), "") << n;
    // The records live until here because the layout and overlap checks use them after the loop.
    for (idxundo* u : records) idxundo_destruye(&u);
}

using ApplyRecord = TxDb;

TEST_F(ApplyRecord, ApplyingToggles) {
    // Recording is switched off so that the setup and the direct applications below leave no
    // history; the count near the end relies on this.
    orvalo_desactiva_uso_transacciones(h);
    put(h, "k", "now");
    put(h, "c1", "1");
    put(h, "c2", "2");
    relate(h, "k", "c1");

    // Kind 0 deletes the key and keeps its data as kind 2; applying that
    // creates it again.
    put(h, "new", "bytes");
    // The record holds only the key name. Its data is fetched from the database at the moment the
    // record is applied.
    idxundo* u = idxundo_crea_clave("new");
    idxundo_aplica_deshacer(h, u);
    EXPECT_EQ(orvalo_existe_clave(h, "new"), FALSO);
    EXPECT_EQ(u->tipo, idxundo_ELIMINA_CLAVE);
    EXPECT_EQ(text(u->datos_undo), "bytes");
    // The record is now of kind 2, so applying it creates the key, hands the data back and returns
    // the record to kind 0 with no data.
    idxundo_aplica_rehacer(h, u);
    EXPECT_EQ(get(h, "new"), "bytes");
    EXPECT_EQ(u->tipo, idxundo_CREA_CLAVE);
    EXPECT_EQ(u->datos_undo, nullptr);
    idxundo_destruye(&u);

    // Kind 1 swaps the data.
    DataBuffer* d = buffer("before");
    // The record carries the old value; after one application the database holds "before" and the
    // record holds "now".
    u = idxundo_crea_datos(idxundo_MODIFICA_DATOS, "k", &d);
    idxundo_aplica_deshacer(h, u);
    EXPECT_EQ(get(h, "k"), "before");
    EXPECT_EQ(text(u->datos_undo), "now");
    idxundo_destruye(&u);

    // Kind 5 swaps the children; the new ones are appended.
    StringArray* hs = orv::plat::new_string_array({"c2", "c1"});
    u = idxundo_crea_hijos("k", &hs);
    idxundo_aplica_deshacer(h, u);
    // The list asked for c2 first, but c1 was already a child and keeps its place, so c2 lands
    // after it.
    EXPECT_EQ(children(h, "k"), (Keys{"c1", "c2"}));
    // The record now holds the children from before the swap, which is what the next application
    // needs to reverse it.
    EXPECT_EQ(u->claves_secundarias->items, Keys{"c1"});
    idxundo_aplica_rehacer(h, u);
    EXPECT_EQ(children(h, "k"), Keys{"c1"});
    // Dropping c2 from the children of k must also drop k from the parents of c2.
    EXPECT_EQ(parents(h, "c2"), Keys{});
    idxundo_destruye(&u);

    // Kinds 3 and 4 keep their kind.
    u = idxundo_crea_relacion(idxundo_ELIMINA_RELACION_CLAVES, "c2", "k");
    // Undoing a removal makes the relation, and redoing it removes the relation again. The
    // direction comes from the call, since the kind does not change.
    idxundo_aplica_deshacer(h, u);
    EXPECT_EQ(children(h, "c2"), Keys{"k"});
    EXPECT_EQ(parents(h, "k"), Keys{"c2"});
    EXPECT_EQ(u->tipo, idxundo_ELIMINA_RELACION_CLAVES);
    idxundo_aplica_rehacer(h, u);
    EXPECT_EQ(children(h, "c2"), Keys{});
    idxundo_destruye(&u);

    // Nothing was recorded: recording was off, and applying never records.
    orvalo_activa_uso_transacciones(h);
    EXPECT_EQ(count(h), 0u);
    // A key the record needs must exist; the record is left as it was.
    u = idxundo_crea_relacion(idxundo_CREA_RELACION_CLAVES, "k", "absent");
    // The missing key must be noticed before anything is changed, which the unchanged children on
    // the next line confirm.
    EXPECT_FATAL(idxundo_aplica_rehacer(h, u), "existe_clave == CIERTO");
    EXPECT_EQ(children(h, "k"), Keys{"c1"});
    idxundo_destruye(&u);
}

}  // namespace
