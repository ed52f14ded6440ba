// Notifications: what a transaction did to each key, summarised one
// notification per key; the builders of a transaction state; and the
// serialised form, read back from a stream and refused when damaged.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "idxinfotrans.h"
#include "idxnotif.h"
#include "orvalo.h"
#include "support/fatal.h"
#include "transactions/tx_support.h"

namespace {

using namespace orv::test::tx;
using Notes = std::vector<std::pair<std::string, int>>;

// Takes the set over: its pairs are copied out in the order of the set and then it is destroyed. A
// null set gives an empty list just as an empty set does, so tests that need to tell them apart
// compare with nullptr themselves.
Notes take_set(SortedPointerArray* set) {
    Notes out;
    if (set == nullptr) return out;
    for (uint32_t i = 0; i < SortedPointerArray_count(set); ++i) {
        const auto* n = static_cast<const idxnotif*>(SortedPointerArray_get(set, i));
        out.emplace_back(n->clave, n->tipo_notif);
    }
    SortedPointerArray_destroy(&set);
    return out;
}

// Same contract as take_set: the array is destroyed here, and null reads as no keys.
Keys take_keys(SortedStringArray* a) {
    Keys out;
    if (a == nullptr) return out;
    for (uint32_t i = 0; i < SortedStringArray_count(a); ++i)
        out.emplace_back(SortedStringArray_get(a, i));
    SortedStringArray_destroy(&a);
    return out;
}

using Notifications = TxDb;

TEST_F(Notifications, EachKeyGetsOneNotificationFromItsRecordsInOrder) {
    tx(L"seed", [&] {
        put(h, "K", "1");
        put(h, "L", "1");
        put(h, "M", "1");
        relate(h, "K", "L");
    });
    struct Case {
        const char* what;
        std::function<void()> changes;
        Notes expected;
    };
    // The order matters, since the cases share one database and each starts from what the previous
    // ones left. The relation of "M" to "L" made in the third is removed in the fourth, and "N"
    // from the first is deleted in the fifth.
    const std::vector<Case> cases = {
        {"created, then related as principal",
         [&] {
             // The creation outweighs the later relation, and "M", which is only the child in it,
             // gets no notification.
             put(h, "N", "1");
             relate(h, "N", "M");
         },
         {{"N", IDXNOTIF_CLAVE_CREADA}}},
        {"data rewritten, then unrelated as principal",
         [&] {
             // Two different changes to one key merge into the combined type. The next case makes
             // them in the opposite order and expects the same type.
             put(h, "K", "2");
             unrelate(h, "K", "L");
         },
         {{"K", IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS}}},
        {"relations then data",
         [&] {
             relate(h, "M", "L");
             put(h, "M", "3");
         },
         {{"M", IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS}}},
        {"data rewritten, then deleted",
         [&] {
             // The deletion replaces the earlier data change of "L". "M" is listed too because it
             // loses its child.
             put(h, "L", "2");
             remove_children(h, "M");
             del(h, "L");
         },
         {{"L", IDXNOTIF_CLAVE_ELIMINADA}, {"M", IDXNOTIF_RELACIONES_MODIFICADAS}}},
        {"unrelated, deleted, then created again",
         [&] {
             // Deleting and creating again within one transaction ends as a creation: the last of
             // the two decides.
             unrelate(h, "N", "M");
             del(h, "N");
             put(h, "N", "again");
             put(h, "K", "4");
         },
         {{"K", IDXNOTIF_DATOS_MODIFICADOS}, {"N", IDXNOTIF_CLAVE_CREADA}}},
    };
    uint16_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        begin(h, L"case", ++id);
        c.changes();
        ASSERT_EQ(end(h), orvalo_TRANSACCION_ALMACENADA);
        // Reset for each case, so that an identifier left by the previous one cannot pass the
        // check.
        uint16_t got_id = 0;
        EXPECT_EQ(take_set(idxinfotrans_crea_notificacion_ultima_transaccion(
                      orvalo_dame_infotrans(h), &got_id)),
                  c.expected);
        EXPECT_EQ(got_id, id);
    }
}

TEST_F(Notifications, UndoAndRedoBuildersFollowThePosition) {
    // Borrowed from the handle, which keeps owning it; the same pointer serves for the whole test
    // while the history behind it changes.
    infotrans* st = orvalo_dame_infotrans(h);
    // Starts at 9 so that the check for 0 proves the builder writes the identifier even when there
    // is nothing to undo. On the same empty history the builder for the last transaction is a
    // fatal error instead.
    uint16_t id = 9;
    EXPECT_FATAL(idxinfotrans_crea_notificacion_ultima_transaccion(st, &id),
                 "num_transacciones > 0");
    EXPECT_EQ(idxinfotrans_crea_notificacion_deshacer_transaccion(st, &id), nullptr);
    EXPECT_EQ(id, 0u);
    begin(h, L"uno", 1);
    put(h, "a", "1");
    end(h);
    begin(h, L"dos", 2);
    put(h, "b", "1");
    put(h, "a", "2");
    end(h);
    EXPECT_EQ(take_set(idxinfotrans_crea_notificacion_deshacer_transaccion(st, &id)),
              (Notes{{"a", IDXNOTIF_DATOS_MODIFICADOS}, {"b", IDXNOTIF_CLAVE_CREADA}}));
    EXPECT_EQ(id, 2u);
    // Applying a transaction toggles its records: once undone, its
    // notifications tell what the undo did ("b" went).
    orvalo_deshacer_transaccion(h, nullptr);
    EXPECT_EQ(take_set(idxinfotrans_crea_notificacion_rehacer_transaccion(st, &id)),
              (Notes{{"a", IDXNOTIF_DATOS_MODIFICADOS}, {"b", IDXNOTIF_CLAVE_ELIMINADA}}));
    EXPECT_EQ(id, 2u);
    // With "dos" undone the position is on "uno", which is still done, so the undo builder now
    // describes that one: "a" created, identifier 1.
    EXPECT_EQ(take_set(idxinfotrans_crea_notificacion_deshacer_transaccion(st, &id)),
              (Notes{{"a", IDXNOTIF_CLAVE_CREADA}}));
    EXPECT_EQ(id, 1u);
    // The flag picks the direction. FALSO asks for the keys of the transaction a redo would apply,
    // "dos" with "a" and "b"; CIERTO for those of an undo, "uno" with "a" alone.
    EXPECT_EQ(take_keys(idxinfotrans_claves_afectadas_al_reponer_transaccion(st, FALSO)),
              (Keys{"a", "b"}));
    EXPECT_EQ(take_keys(idxinfotrans_claves_afectadas_al_reponer_transaccion(st, CIERTO)),
              (Keys{"a"}));
    orvalo_rehacer_transaccion(h, nullptr);
    EXPECT_EQ(take_keys(idxtrans_dame_claves_afectadas_ultima_transaccion(
                  orvalo_dame_ultima_transaccion_undo_redo(h, nullptr))),
              (Keys{"a", "b"}));
    // The redo put the position on the newest transaction, so nothing is left to redo and the
    // builder returns null.
    EXPECT_EQ(idxinfotrans_crea_notificacion_rehacer_transaccion(st, &id), nullptr);

    EXPECT_FATAL(idxinfotrans_crea_notificacion_deshacer_transaccion(st, nullptr),
                 "(id_transaccion) != NULL");
    EXPECT_FATAL(idxinfotrans_crea_notificacion_deshacer_transaccion(nullptr, &id),
                 "(infotrans) != NULL");
    // The same call succeeded above; with recording off it becomes a fatal error. Recording is
    // switched on again before the test ends.
    orvalo_desactiva_uso_transacciones(h);
    EXPECT_FATAL(idxinfotrans_claves_afectadas_al_reponer_transaccion(st, CIERTO),
                 "infotrans->usa_transacciones == CIERTO");
    orvalo_activa_uso_transacciones(h);
}

// ---- The serialised form ---------------------------------------------------

std::vector<unsigned char> bytes_of(MemoryFile* f) {
    // Two pointers in braces select the range constructor of vector, as a pointer does not convert
    // to unsigned char. The result is a copy and outlives the memory file.
    return {MemoryFile_data(f), MemoryFile_data(f) + MemoryFile_size(f)};
}

// Runs the callback on a writing stream over a new memory file and returns the bytes it produced.
// CIERTO opens the stream for writing, while read_set passes FALSO to read.
template <class F>
std::vector<unsigned char> written(F&& write) {
    MemoryFile* f = MemoryFile_create();
    SaveStream* s = SaveStream_open_memory(f, CIERTO);
    write(s);
    SaveStream_release(&s);
    std::vector<unsigned char> out = bytes_of(f);
    MemoryFile_destroy(&f);
    return out;
}

// Reads a notification set from bytes; "" or the fatal error's expression.
std::string read_set(const std::vector<unsigned char>& bytes, Notes* out = nullptr) {
    MemoryFile* f = MemoryFile_create_from(bytes.data(), bytes.size());
    SaveStream* s = SaveStream_open_memory(f, FALSO);
    // Stays null when the read ends in a fatal error, so the clean-up below also works for refused
    // bytes, and out then receives an empty list.
    SortedPointerArray* set = nullptr;
    const std::string e = orv::test::fatal_expression([&] { set = idxnotif_lee_notificacion(s); });
    if (out != nullptr)
        *out = take_set(set);
    else
        SortedPointerArray_destroy(&set);
    SaveStream_release(&s);
    MemoryFile_destroy(&f);
    return e;
}

TEST(NotificationStream, WrittenNotificationsReadBack) {
    idxnotif* a = idxnotif_crea("alfa", IDXNOTIF_CLAVE_CREADA);
    idxnotif* b = idxnotif_crea("beta", IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS);
    // One by one with their count in front, as a set is read.
    const auto one_by_one = written([&](SaveStream* s) {
        // The set format starts with a count that single notifications do not write. "beta" goes
        // in before "alfa", yet the list read back is in key order, so reading sorts whatever
        // order the stream had.
        SaveStream_write_u32(s, 2);
        idxnotif_graba(b, s);
        idxnotif_graba(a, s);
    });
    Notes got;
    EXPECT_EQ(read_set(one_by_one, &got), "");
    const Notes expected = {{"alfa", IDXNOTIF_CLAVE_CREADA},
                            {"beta", IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS}};
    EXPECT_EQ(got, expected);
    // A whole set, as idxnotif_graba_conjunto writes it.
    SortedPointerArray* set = idxnotif_crea_conjunto();
    SortedPointerArray_insert(set, b);
    SortedPointerArray_insert(set, a);
    const auto whole = written([&](SaveStream* s) { idxnotif_graba_conjunto(set, s); });
    EXPECT_EQ(read_set(whole, &got), "");
    EXPECT_EQ(got, expected);
    SortedPointerArray_destroy(&set);
    // Layout: count, then per notification u8 0, the key, u16 type.
    const std::vector<unsigned char> beta = {0, 4, 0, 0, 0, 'b', 'e', 't', 'a', 4, 0};
    // A notification for "beta" takes 1 + 4 + 4 + 2 = 11 bytes, and it comes last because the set
    // is sorted by key, although it was inserted first.
    EXPECT_TRUE(std::equal(beta.begin(), beta.end(), whole.end() - 11));
}

TEST(NotificationStream, DamagedStreamsAreFatalErrors) {
    // Twelve bytes: the count at 0, the version at 4, the length of the key at 5, "k" at 9 and the
    // type at 10. The offsets of the rows below refer to this layout. With the count raised to 2,
    // the 8 bytes after it are too few for two notifications.
    const auto good = written([](SaveStream* s) {
        SaveStream_write_u32(s, 1);
        SaveStream_write_u8(s, 0);
        SaveStream_write_string(s, "k");
        SaveStream_write_u16(s, 2);
    });
    expect_refused(good,
                   {
                       {"a count past the bytes", 0, {2}, "the count fits the bytes that remain"},
                       {"a version", 4, {1}, "version == 0"},
                       {"a type past the last",
                        10,
                        {5},
                        "idxnotif->tipo_notif <= IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS"},
                   },
                   [](const std::vector<unsigned char>& b) { return read_set(b); });
    // The count says 2 and a second full copy of the notification follows, so sizes, versions and
    // types are all valid and only the repeated key is left to refuse.
    auto twice = good;
    twice[0] = 2;
    twice.insert(twice.end(), good.begin() + 4, good.end());
    EXPECT_EQ(read_set(twice), "a notification set holds each key once");

    // The limit that guards reading also holds when a notification is built: 4 is the last type, 5
    // is refused.
    EXPECT_FATAL(idxnotif_crea("k", 5),
                 "idxnotif->tipo_notif <= IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS");
    // Both arguments are null; the expected text shows that the notification is checked before the
    // stream.
    EXPECT_FATAL(idxnotif_graba(nullptr, nullptr), "(idxnotif) != NULL");
}

}  // namespace
