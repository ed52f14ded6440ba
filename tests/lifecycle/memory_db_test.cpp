// In-memory databases: their handle, their memory-file image in both
// directions (including damaged images), and simulated writing.
#include "src/lifecycle/memory_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/data_buffer.h"
#include "platform/memory_file.h"
#include "src/core/handle.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace {

using orv::blqocup;
using orv::kNoSlot;
using Handle = std::unique_ptr<orvalo_s>;

// The slot field of a key without a relation block holds this value in an image, as for "B" in the
// layout test and "b" in good_image().
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The span only borrows the string's bytes, so the string must outlive every use of it. The length
// comes from size(), which keeps NUL bytes inside a block.
std::span<const unsigned char> span_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// ASSERT_EQ leaves only this helper when the write is refused; the calling test goes on. The
// buffer belongs to d and is freed when the helper ends.
void put(orvalo_s& h, const std::string& key, const std::string& bytes) {
    orv::plat::DataBufferPtr d(orv::plat::data_buffer_from(std::as_bytes(span_of(bytes))));
    ASSERT_EQ(orvalo_escribe_datos(&h, key.c_str(), d.get()), CIERTO);
}

// Copies the block by its length, so bytes after a NUL are kept, then destroys the buffer the
// operation handed over. An empty block gives an empty string.
std::string read(orvalo_s& h, const std::string& key) {
    DataBuffer* d = orvalo_lee_datos(&h, key.c_str());
    std::string s(reinterpret_cast<char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return s;
}

// Gives a key a relation block of raw bytes, as the relation operations do:
// the old block is released, a new place allocated and the bytes made pending.
void put_relations(orvalo_s& h, const std::string& key, const std::string& bytes) {
    blqocup* e = h.claves.get(key);
    ASSERT_NE(e, nullptr);
    // A size of 0 means the key has no relation block yet, and its offset is then no place in the
    // data, so there is nothing to release.
    if (e->tamanyo_relaciones != 0) orv::release_relation_block(h, *e);
    orv::Place p = orv::allocate(h, static_cast<uint32_t>(bytes.size()));
    // The entry must hold its new place and size before make_pending gets it. The bytes should not
    // be empty, because a size of 0 would mark the key as having no relation block.
    e->offset_relaciones = p.offset;
    e->tamanyo_relaciones = p.size;
    orv::make_pending(h, *e, true, span_of(bytes));
}

// Looks the entry up together with its position in claves, because read_block takes both. The
// string gets its full size first, since read_block writes through a bare pointer. The key must
// exist.
std::string read_relations(orvalo_s& h, const std::string& key) {
    uint32_t pos = 0;
    const blqocup* e = h.claves.get(key, &pos);
    std::string s(e->tamanyo_relaciones, '\0');
    EXPECT_TRUE(orv::read_block(h, *e, pos, true, reinterpret_cast<unsigned char*>(s.data())));
    return s;
}

// Goes straight to write_memory_image without a MemoryFile around it, so tests can compare raw
// bytes. The writer appends, hence the empty vector.
std::vector<unsigned char> image_of(const orvalo_s& h) {
    std::vector<unsigned char> out;
    orv::write_memory_image(h, out);
    return out;
}

// Rebuilds a database from raw image bytes and owns it through the Handle. The damaged-image tests
// rely on a fatal error being raised from inside this call.
Handle load(const std::vector<unsigned char>& image) { return orv::read_memory_image(image); }

// Every key with its data and relation bytes, as one comparable text.
std::string contents(orvalo_s& h) {
    std::string out;
    // The keys are copied out first, so that the block reads below run after the walk over claves
    // and not inside it. The lines follow key order: A with data "aaa" and relations "xyz" gives
    // "A=aaa rel=xyz".
    std::vector<std::string> keys;
    h.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        keys.emplace_back(e.key());
        return true;
    });
    for (const std::string& k : keys) {
        out += k + "=" + read(h, k);
        // A key without a relation block gets no " rel=" part at all, so gaining or losing the
        // block shows up in the comparison.
        if (h.claves.get(k)->tamanyo_relaciones != 0) out += " rel=" + read_relations(h, k);
        out += "\n";
    }
    return out;
}

// The places of a sound database: blocks and free ranges never overlap, and
// the data length is the extent of the blocks.
void expect_sound_places(const orvalo_s& h) {
    std::vector<std::pair<int64_t, int64_t>> ranges;  // [start, end)
    h.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        // A size of 0 means there is no block. Its offset is then INTSAFE_INT64_MAX, which is no
        // place to compare.
        if (e.tamanyo_datos) ranges.emplace_back(e.offset_datos, e.offset_datos + e.tamanyo_datos);
        if (e.tamanyo_relaciones)
            ranges.emplace_back(e.offset_relaciones, e.offset_relaciones + e.tamanyo_relaciones);
        return true;
    });
    h.libres->for_each(
        [&](const orv::blqlibre& b) { ranges.emplace_back(b.offset, b.offset + b.tamanyo); });
    // Once the ranges are sorted by start, comparing neighbours is enough to find an overlap.
    // Ranges may touch: [0, 3) and [3, 7) pass because 3 <= 3. The loop starts at 1, so an empty
    // list or a single range passes too.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "ranges overlap at " << ranges[i].first;
    // The stored length must follow the blocks alone: a free range after the last block would not
    // count towards it.
    EXPECT_EQ(h.tam_fdatos, h.claves.extent());
}

// Every entry and its pending slots agree, as the reads and the write-back
// require.
void expect_slots_consistent(const orvalo_s& h) {
    h.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        if (e.tamanyo_datos == 0) {  // empty data: no data block at all
            EXPECT_EQ(e.bloque_en_memoria, FALSO) << e.key();
            EXPECT_EQ(e.posicion_bloque, kNoSlot) << e.key();
            EXPECT_EQ(e.offset_datos, INTSAFE_INT64_MAX) << e.key();
        } else {
            // Holds for in-memory databases only: with no data file behind them, each block that
            // exists must be pending in memory.
            EXPECT_EQ(e.bloque_en_memoria, CIERTO) << e.key();
            EXPECT_LT(e.posicion_bloque, h.bloques_en_memoria.count()) << e.key();
        }
        // EXPECT_LT above records a failure but does not stop, so the bound is tested again before
        // slot() is called with the position.
        if (e.tamanyo_datos != 0 && e.posicion_bloque < h.bloques_en_memoria.count()) {
            // The link must hold in both directions. The entry names the slot, and the slot must
            // point back to this very entry, compared by address and not by key.
            EXPECT_EQ(h.bloques_en_memoria.slot(e.posicion_bloque).entry, &e) << e.key();
        }
        if (e.tamanyo_relaciones != 0) {
            EXPECT_EQ(e.relacion_en_memoria, CIERTO) << e.key();
            EXPECT_LT(e.posicion_relacion, h.relaciones_en_memoria.count()) << e.key();
            if (e.posicion_relacion < h.relaciones_en_memoria.count()) {
                EXPECT_EQ(h.relaciones_en_memoria.slot(e.posicion_relacion).entry, &e) << e.key();
            }
        } else {
            EXPECT_EQ(e.relacion_en_memoria, FALSO) << e.key();
            EXPECT_EQ(e.posicion_relacion, kNoSlot) << e.key();
            EXPECT_EQ(e.offset_relaciones, INTSAFE_INT64_MAX) << e.key();
        }
        return true;
    });
}

// ---- The handle -------------------------------------------------------------

TEST(MemoryDb, NewDatabaseIsAnEmptyWritableHandleWithoutFiles) {
    Handle h(orvalo_crea_fichero_en_memoria());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(orvalo_es_fichero_en_memoria(h.get()), CIERTO);
    EXPECT_EQ(orvalo_tipo_acceso(h.get()), ORVALO_ESCRITURA);
    EXPECT_EQ(orvalo_version(h.get()), 4);
    EXPECT_EQ(orvalo_esta_bloqueado(h.get()), FALSO);
    EXPECT_EQ(orvalo_hay_cambios(h.get()), FALSO);
    EXPECT_EQ(orvalo_tiene_activada_escritura_simulada(h.get()), FALSO);
    // The path is handed over as a string that the caller must destroy. It is empty, not null, for
    // a database without files.
    char* base = orvalo_ruta_completa_sin_ext(h.get());
    EXPECT_STREQ(base, "");
    Str_destroy(&base);
    EXPECT_EQ(h->fidx, nullptr);
    EXPECT_EQ(h->fdatos, nullptr);
    EXPECT_EQ(h->indCopia, orv::kNoCopy);
    EXPECT_TRUE(h->claves.empty());
    // exists() is checked rather than a count of 0: a new database has no pending arrays at all,
    // and reads and writes must cope with that.
    EXPECT_FALSE(h->bloques_en_memoria.exists());
    EXPECT_FALSE(h->relaciones_en_memoria.exists());
}

// ---- Images -------------------------------------------------------------------

TEST(MemoryImage, LayoutIsVersionEntriesCountsThenBlocksInKeyOrder) {
    Handle h = orv::new_memory_db();
    // B is written before A so that slot order and key order differ. Otherwise the test could not
    // tell which of the two orders the image follows.
    put(*h, "B", "xy");  // slot 0
    put(*h, "A", "z");   // slot 1
    put_relations(*h, "A", "r");
    // Numbers are stored as four bytes, lowest first: 2 becomes 02 00 00 00. Building them by
    // shifts keeps the expected bytes independent of the machine's byte order.
    auto u32 = [](uint32_t v) {
        return std::vector<unsigned char>{
            static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    };
    // The first byte is the image's own version, 0, which is separate from the 4 that
    // orvalo_version() reports. The number of keys follows it.
    std::vector<unsigned char> want{0};
    auto add = [&](std::vector<unsigned char> v) { want.insert(want.end(), v.begin(), v.end()); };
    add(u32(2));
    // Each entry is key length, key, data size, relation size, data slot and relation slot. A has
    // 1 byte of each kind, in data slot 1 and relation slot 0.
    add(u32(1)), add({'A'}), add(u32(1)), add(u32(1)), add(u32(1)), add(u32(0));
    // B has 2 data bytes in slot 0 and no relations, so its relation size is 0 and its relation
    // slot is kNone.
    add(u32(1)), add({'B'}), add(u32(2)), add(u32(0)), add(u32(0)), add(u32(kNone));
    // The two slot counts come after the entries: 2 data slots, then 1 relation slot.
    add(u32(2)), add(u32(1));
    // Blocks go by key, each key's data before its relations: A gives z and r, then B gives x and
    // y, although B's data sits in slot 0.
    add({'z', 'r', 'x', 'y'});
    EXPECT_EQ(image_of(*h), want);
}

TEST(MemoryImage, RoundTripKeepsKeysDataAndRelations) {
    Handle src(orvalo_crea_fichero_en_memoria());
    put(*src, "beta", "second key");
    put(*src, "Alpha", "first, upper case sorts first");
    put(*src, "gamma", std::string(70000, 'g'));  // a block with an arena chunk of its own
    // The explicit length of 3 is needed because the data starts with a NUL byte. The key has
    // bytes above 0x7F, which must come back unchanged.
    put(*src, "\xc3\xa9t\xc3\xa9", std::string("\x00\xff\x01", 3));
    put(*src, "delta", "tmp");
    put_relations(*src, "beta", "parents|children");
    put_relations(*src, "gamma", std::string(1, '\0'));
    // Dead slots of both kinds: a rewrite with another length, a released
    // relation block replaced, a deleted key.
    put(*src, "beta", "second key, longer now");
    put_relations(*src, "beta", "p|c");
    put(*src, "zz", "gone");
    ASSERT_EQ(orvalo_borra_datos(src.get(), "zz"), CIERTO);
    // Client locks are never part of an image.
    StringArray* locked = StringArray_create(0);
    StringArray_append(locked, "delta");
    orvalo_bloquea_grupo_claves(src.get(), locked, 7);
    StringArray_destroy(&locked);
    // Taken once all writes, the deletion and the locks are done, so it describes exactly the
    // state that goes into the image.
    const std::string before = contents(*src);

    MemoryFile* mf = orvalo_graba_en_fichmem(src.get());
    ASSERT_NE(mf, nullptr);
    Handle back(orvalo_lee_desde_fichmem(mf));
    // The memory file is destroyed before the rebuilt database is examined, so the checks below
    // fail if that database still leans on the file's bytes.
    MemoryFile_destroy(&mf);
    ASSERT_NE(back, nullptr);

    EXPECT_EQ(contents(*back), before);
    EXPECT_EQ(contents(*src), before);  // writing the image changed nothing
    EXPECT_EQ(orvalo_es_fichero_en_memoria(back.get()), CIERTO);
    EXPECT_EQ(orvalo_tipo_acceso(back.get()), ORVALO_ESCRITURA);
    EXPECT_EQ(orvalo_version(back.get()), 4);
    EXPECT_EQ(orvalo_hay_cambios(back.get()), FALSO);
    EXPECT_TRUE(back->base.empty());
    EXPECT_EQ(back->libres->count(), 0u);
    // Only live blocks come back: 5 data blocks and 2 relation blocks.
    EXPECT_EQ(back->bloques_en_memoria.count(), 5u);
    // Beta and gamma are the two keys with relations. Beta's first relation block was replaced,
    // and only the second one may return.
    EXPECT_EQ(back->relaciones_en_memoria.count(), 2u);
    expect_slots_consistent(*back);

    // Places as if written afresh in key order: data then relations.
    int64_t next = 0;
    // Walks the keys while adding up sizes, so a gap or a wrong order shows at the first key
    // concerned. Beta has 22 data bytes, so its 3 relation bytes must start 22 past its data
    // offset.
    back->claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        EXPECT_EQ(e.offset_datos, next) << e.key();
        next += e.tamanyo_datos;
        if (e.tamanyo_relaciones != 0) {
            EXPECT_EQ(e.offset_relaciones, next) << e.key();
            next += e.tamanyo_relaciones;
        }
        EXPECT_EQ(e.num_bloqueos, 0u) << e.key();
        EXPECT_EQ(e.id_cliente, orv::kNoClient) << e.key();
        return true;
    });
    EXPECT_EQ(back->tam_fdatos, static_cast<uint64_t>(next));
    expect_sound_places(*back);

    // The rebuilt database writes an image that rebuilds the same database.
    const std::vector<unsigned char> again = image_of(*back);
    Handle third = load(again);
    EXPECT_EQ(contents(*third), before);
    // Byte equality is asked only between images of rebuilt databases. The image of src also
    // counts its dead slots, and loading closes those gaps and renumbers the live ones.
    EXPECT_EQ(image_of(*third), again);
}

TEST(MemoryImage, RebuiltDatabaseKeepsTheFreeListSoundThroughLaterChanges) {
    Handle src = orv::new_memory_db();
    put(*src, "A", "aaa");
    put(*src, "B", "bbbb");
    put(*src, "C", "ccccc");
    put_relations(*src, "B", "rel");
    // After loading, the places run without gaps: A at 0 to 3, B's data at 3 to 7, B's relations
    // at 7 to 10 and C at 10 to 15. The changes below start from there.
    Handle h = load(image_of(*src));
    expect_sound_places(*h);

    put(*h, "B", "bb");  // another length: B's old range is released
    expect_sound_places(*h);
    // B gives back 4 bytes and needs only 2, so some free range must remain wherever the new block
    // is placed.
    EXPECT_GT(h->libres->count(), 0u);
    // A gains a relation block and B's shrinks from 3 bytes to 1. With D's 10 bytes and the
    // removal of C, this mixes allocations and releases of both kinds on the rebuilt free list.
    put_relations(*h, "A", "12345678");
    put_relations(*h, "B", "r");
    put(*h, "D", "dddddddddd");
    ASSERT_EQ(orvalo_borra_datos(h.get(), "C"), CIERTO);
    expect_sound_places(*h);
    expect_slots_consistent(*h);
    EXPECT_EQ(read(*h, "A"), "aaa");
    EXPECT_EQ(read(*h, "B"), "bb");
    EXPECT_EQ(read(*h, "D"), "dddddddddd");
    EXPECT_EQ(read_relations(*h, "A"), "12345678");
    EXPECT_EQ(read_relations(*h, "B"), "r");

    // Images the database again while it has dead slots and free ranges, neither of which may
    // change what the keys hold.
    Handle back = load(image_of(*h));
    EXPECT_EQ(contents(*back), contents(*h));
}

TEST(MemoryImage, RebuiltDatabaseMakesACompactCopyOnDisk) {
    Handle src = orv::new_memory_db();
    put(*src, "A", "aaa");
    put(*src, "B", "bbbb");
    put_relations(*src, "A",
                  std::string("\xff\xff\xff\xff\x00\x00\x00\x00\x00"
                              "\xff\xff\xff\xff\x00\x00\x00\x00\x00",
                              18));  // two empty lists
    Handle h = load(image_of(*src));
    put(*h, "A", "a");  // releases A's range into the free list
    put(*h, "C", "cc");
    // This makes C an entry in B's second list and B an entry in C's first list, as the expected
    // state below shows.
    orvalo_relaciona_claves(h.get(), "B", "C");
    const std::string before = contents(*h);

    orv::test::TempDir dir;
    // The path is widened byte by byte for the copy operation, which gives the same path only for
    // ASCII characters.
    const std::string dst = dir.file("copy");
    ProgressWindow* window = ProgressWindow_create_silent();
    orvalo_crea_copia_compacta(h.get(), std::wstring(dst.begin(), dst.end()).c_str(), window);
    ProgressWindow_destroy(&window);
    orvalo_t copy = orvalo_abre_fichero(dst.c_str(), ORVALO_LECTURA, FALSO);
    ASSERT_NE(copy, nullptr);
    // The source has a free range left from A shrinking from 3 bytes to 1. The copy must have
    // none, because only live blocks are written to it.
    EXPECT_EQ(orvalo_num_bloques_libres(copy), 0u);
    EXPECT_EQ(orv::test::read_state(copy),
              (orv::test::DbState{
                  {"A", {"a", {}, {}}}, {"B", {"bbbb", {}, {"C"}}}, {"C", {"cc", {"B"}, {}}}}));
    orvalo_cierra_fichero(&copy);
    // Making the copy must leave the source as it was, so its contents are compared with the text
    // taken just before.
    EXPECT_EQ(contents(*h), before);
}

TEST(MemoryImage, KeysWithEmptyDataRoundTripWithoutADataBlock) {
    Handle src = orv::new_memory_db();
    put(*src, "E", "");
    put(*src, "F", "f");
    put_relations(*src, "E", "rel");
    put(*src, "G", "was here");
    put(*src, "G", "");  // its block released: a dead slot
    const std::vector<unsigned char> image = image_of(*src);
    Handle h = load(image);
    EXPECT_EQ(contents(*h), "E= rel=rel\nF=f\nG=\n");
    expect_slots_consistent(*h);
    expect_sound_places(*h);
    EXPECT_EQ(h->claves.get("E")->offset_relaciones, 0);  // E has no data block before it
    // E's 3 relation bytes take offsets 0 to 3, so F's single data byte comes right after them.
    EXPECT_EQ(h->claves.get("F")->offset_datos, 3);
    EXPECT_EQ(h->bloques_en_memoria.count(), 1u);  // G's dead slot is not recreated
    const std::vector<unsigned char> second = image_of(*h);
    // The comparison starts from the second image, because the first one still counts the dead
    // slot that G left behind.
    EXPECT_EQ(image_of(*load(second)), second);

    // Written again, a key with empty data gets a block and releases none.
    put(*h, "E", "now data");
    // E had no data block, so writing it must not release a range at the INTSAFE_INT64_MAX offset
    // that stood for "no block". A count above 0 would mean that it did.
    EXPECT_EQ(h->libres->count(), 0u);
    expect_sound_places(*h);
    EXPECT_EQ(contents(*load(image_of(*h))), "E=now data rel=rel\nF=f\nG=\n");
}

TEST(MemoryImage, EmptyDatabaseRoundTripsWithoutPendingArraysAndTakesWrites) {
    // One never written, and one whose keys were all deleted (dead slots
    // only): both come back empty, without pending arrays.
    Handle fresh = orv::new_memory_db();
    Handle emptied = orv::new_memory_db();
    put(*emptied, "K", "v");
    ASSERT_EQ(orvalo_borra_datos(emptied.get(), "K"), CIERTO);
    for (orvalo_s* src : {fresh.get(), emptied.get()}) {
        MemoryFile* mf = orvalo_graba_en_fichmem(src);
        Handle h(orvalo_lee_desde_fichmem(mf));
        MemoryFile_destroy(&mf);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(h->claves.empty());
        EXPECT_FALSE(h->bloques_en_memoria.exists());
        EXPECT_FALSE(h->relaciones_en_memoria.exists());
        EXPECT_EQ(h->tam_fdatos, 0u);

        // The first writes after loading an empty image must create the pending arrays that were
        // just found missing, for data and relations alike.
        put(*h, "new", "data");
        put_relations(*h, "new", "rel");
        EXPECT_EQ(read(*h, "new"), "data");
        EXPECT_EQ(read_relations(*h, "new"), "rel");
        Handle back = load(image_of(*h));
        EXPECT_EQ(contents(*back), "new=data rel=rel\n");
    }
}

TEST(MemoryImage, WritingRefusesHandlesItCannotImage) {
    orvalo_s on_disk(orv::kNoCopy);
    // Write access is set so that the missing en_memoria mark is what the operation refuses, not
    // the access mode.
    on_disk.tipo_acceso = SEM_ACC_ESCRITURA;
    EXPECT_FATAL(orvalo_graba_en_fichmem(&on_disk), "fichero->en_memoria == CIERTO");
    EXPECT_FATAL(orvalo_graba_en_fichmem(nullptr), "(fichero) != NULL");

    // A key whose data block is not pending (it would be in a data file).
    Handle h = orv::new_memory_db();
    put(*h, "A", "a");
    // This entry is put in by hand, bypassing the write operation. It claims 1 byte at offset 1,
    // right after A's, but has no pending block to copy from.
    orv::EntryPtr e = orv::make_entry("B");
    e->offset_datos = 1;
    e->tamanyo_datos = 1;
    h->claves.insert(std::move(e));
    // The 9 is a marker. A comes before B and could be imaged, so finding the vector unchanged
    // shows that every entry is checked before the first byte is appended.
    std::vector<unsigned char> out{9};
    EXPECT_FATAL(orv::write_memory_image(*h, out), "blqocup->bloque_en_memoria == CIERTO");
    EXPECT_EQ(out, std::vector<unsigned char>{9});  // nothing was appended
}

TEST(MemoryImage, ReadingRefusesAMissingOrUnfinishedMemoryFile) {
    EXPECT_FATAL(orvalo_lee_desde_fichmem(nullptr), "(fichmem) != NULL");
    Handle h = orv::new_memory_db();
    put(*h, "A", "a");
    MemoryFile* mf = orvalo_graba_en_fichmem(h.get());
    // An open writer marks the memory file as unfinished, and reading is refused as long as that
    // lasts. The stream is released before the file it writes to is destroyed.
    SaveStream* s = SaveStream_open_memory(mf, CIERTO);
    EXPECT_FATAL(orvalo_lee_desde_fichmem(mf), "!fichmem->open_writer");
    SaveStream_release(&s);
    MemoryFile_destroy(&mf);
}

// ---- Damaged images -----------------------------------------------------------

// An image built field by field, so that a test can damage any one field.
struct ImageKey {
    std::string key;
    // The sizes are stored apart from the actual data and relations strings, so a test can make a
    // size disagree with the bytes that follow.
    uint32_t tamanyo_datos;
    uint32_t tamanyo_relaciones;
    uint32_t posicion_bloque;
    uint32_t posicion_relacion;
    std::string data;
    std::string relations;
};

struct Image {
    uint8_t version = 0;
    std::vector<ImageKey> keys;
    uint32_t num_bloques = 0;
    uint32_t num_relaciones = 0;
    std::string trailing;
    // When set, count is written instead of the real number of keys, while all the entries are
    // still emitted.
    bool override_count = false;
    uint32_t count = 0;
    std::vector<std::pair<size_t, uint32_t>> patches;  // u32 values written over the bytes

    // Emits the fields in the layout of a real image without checking any of them, so
    // contradictory values go through as they are.
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> out{version};
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        auto raw = [&](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
        u32(override_count ? count : static_cast<uint32_t>(keys.size()));
        for (const ImageKey& k : keys) {
            u32(static_cast<uint32_t>(k.key.size()));
            raw(k.key);
            u32(k.tamanyo_datos);
            u32(k.tamanyo_relaciones);
            u32(k.posicion_bloque);
            u32(k.posicion_relacion);
        }
        u32(num_bloques);
        u32(num_relaciones);
        for (const ImageKey& k : keys) {
            raw(k.data);
            raw(k.relations);
        }
        raw(trailing);
        // Patches overwrite finished bytes, so they change a value without moving anything after
        // it. at() throws if a test gives an offset outside the image.
        for (auto [at, v] : patches)
            for (int i = 0; i < 4; ++i) out.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
        return out;
    }
};

// Three keys; slot 1 of the data blocks is dead, as a rewrite leaves it.
Image good_image() {
    Image img;
    // The fields are key, data size, relation size, data slot, relation slot, data and relations.
    // The image has 87 bytes: 1 of version, 4 of key count, 3 entries of 21, 8 of slot counts and
    // 11 of blocks.
    img.keys = {{"a", 2, 3, 2, 0, "A1", "r-a"},
                {"b", 1, 0, 0, kNone, "B", ""},
                {"c", 4, 1, 3, 1, "CCCC", "r"}};
    img.num_bloques = 4;
    img.num_relaciones = 2;
    return img;
}

TEST(MemoryImage, GoodFixtureLoads) {
    Handle h;
    EXPECT_NO_FATAL(h = load(good_image().bytes()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(contents(*h), "a=A1 rel=r-a\nb=B\nc=CCCC rel=r\n");
    expect_slots_consistent(*h);
    expect_sound_places(*h);
    // Blocks keep the writer's slot order: b (slot 0), a (2), c (3).
    EXPECT_EQ(h->claves.get("b")->posicion_bloque, 0u);
    // Dropping dead slot 1 closes the gap: a moves from slot 2 to 1 and c from 3 to 2, while b
    // stays at 0.
    EXPECT_EQ(h->claves.get("a")->posicion_bloque, 1u);
    EXPECT_EQ(h->claves.get("c")->posicion_bloque, 2u);
}

TEST(MemoryImage, DeadSlotCountsAreNotRecreated) {
    // Dead slots take no bytes in an image, so their count says nothing about
    // its size: a count near 2^32 must not turn into 2^32 slots.
    Image img = good_image();
    img.num_bloques = 0xFFFFFFF0u;
    img.num_relaciones = 0xFFFFFFF0u;
    // The highest slot that the count still allows, 0xFFFFFFF0 - 1. It must be accepted, and it
    // puts a last in slot order.
    img.keys[0].posicion_bloque = 0xFFFFFFEFu;
    Handle h;
    EXPECT_NO_FATAL(h = load(img.bytes()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->bloques_en_memoria.count(), 3u);
    EXPECT_EQ(h->relaciones_en_memoria.count(), 2u);
    EXPECT_EQ(h->claves.get("a")->posicion_bloque, 2u);  // after b (0) and c (3)
    EXPECT_EQ(contents(*h), "a=A1 rel=r-a\nb=B\nc=CCCC rel=r\n");

    Image none;
    // With no keys, even the largest counts describe dead slots only, so no pending array may be
    // created.
    none.num_bloques = none.num_relaciones = 0xFFFFFFFFu;
    EXPECT_NO_FATAL(h = load(none.bytes()));
    EXPECT_FALSE(h->bloques_en_memoria.exists());
}

TEST(MemoryImage, TruncatedAtAnyByteIsAFatalError) {
    const std::vector<unsigned char> full = good_image().bytes();
    // Covers every length from 0, where even the version is missing, to 86, where only the last
    // relation byte is. An empty expression means that no fatal error was raised.
    for (size_t n = 0; n < full.size(); ++n) {
        const std::vector<unsigned char> cut(full.begin(), full.begin() + n);
        std::string text;
        EXPECT_NE(orv::test::fatal_expression([&] { load(cut); }, &text), "") << "cut at " << n;
    }
}

TEST(MemoryImage, DamagedFieldsAreFatalErrors) {
    struct Case {
        const char* name;
        // Changes one aspect of a fresh good image, so that the check named in expression is the
        // first to fail.
        std::function<void(Image&)> damage;
        const char* expression;
    };
    // Two values need tracing. The patch offset 1 + 4 + 21 + 21 = 47 skips the version, the key
    // count and two entries, and lands on the key length of "c". Raising a's data size from 2 to 3
    // makes the entries ask for 12 block bytes where 11 remain.
    const Case cases[] = {
        {"another version", [](Image& i) { i.version = 1; }, "version_idx_mem == 0"},
        {"a byte after the last block", [](Image& i) { i.trailing = "x"; },
         "the image ends after its last block"},
        {"more keys than bytes",
         [](Image& i) {
             // The fixed fields of an entry alone take 20 bytes, so this many keys cannot fit in
             // what follows and the count is refused by itself.
             i.override_count = true;
             i.count = 0x10000000u;
         },
         "count * item size <= bytes remaining"},
        {"one key fewer than stored",  // the third entry is read as the two counts
         [](Image& i) {
             // With two keys read, the key length 1 of "c" is taken as the number of data slots.
             // Key a names slot 2, which is not below 1, so the slot check fails.
             i.override_count = true;
             i.count = 2;
         },
         "blqocup->posicion_bloque < fichero->num_bloques_en_memoria"},
        {"a key length past the end",
         [](Image& i) { i.patches.emplace_back(1 + 4 + 21 + 21, 0xFFFFu); },  // the length of "c"
         "length <= bytes remaining"},
        {"keys out of order", [](Image& i) { std::swap(i.keys[0], i.keys[1]); },
         "the keys of the image are in ascending order"},
        {"a key twice", [](Image& i) { i.keys[1].key = "a"; },
         "the keys of the image are in ascending order"},
        {"an empty key", [](Image& i) { i.keys[0].key = ""; }, "a key of the image is not empty"},
        {"a key with a NUL byte", [](Image& i) { i.keys[1].key = std::string("b\0x", 3); },
         "a key of the image has no NUL byte"},
        {"empty data that names a data slot",
         [](Image& i) {
             // Size and bytes are both emptied, so the blocks still add up and the only
             // contradiction left is that b names slot 0.
             i.keys[1].tamanyo_datos = 0;
             i.keys[1].data = "";
         },
         "a key without data block names no data slot"},
        {"a data slot at the count", [](Image& i) { i.keys[1].posicion_bloque = 4; },
         "blqocup->posicion_bloque < fichero->num_bloques_en_memoria"},
        {"no data slots", [](Image& i) { i.num_bloques = 0; },
         "blqocup->posicion_bloque < fichero->num_bloques_en_memoria"},
        {"a data slot named twice", [](Image& i) { i.keys[2].posicion_bloque = 2; },
         "a pending data slot is named by one key only"},
        {"relation blocks with no relation slots", [](Image& i) { i.num_relaciones = 0; },
         "fichero->num_relaciones_en_memoria != 0"},
        {"a relation slot at the count", [](Image& i) { i.keys[2].posicion_relacion = 2; },
         "blqocup->posicion_relacion < fichero->num_relaciones_en_memoria"},
        {"a relation slot named twice", [](Image& i) { i.keys[2].posicion_relacion = 0; },
         "a pending relation slot is named by one key only"},
        {"a relation slot of a key without relations",
         [](Image& i) { i.keys[1].posicion_relacion = 1; },
         "a key without relation block names no relation slot"},
        {"a data size past the end", [](Image& i) { i.keys[2].tamanyo_datos = 1000; },
         "bytes needed <= bytes remaining"},
        {"a relation size past the end", [](Image& i) { i.keys[2].tamanyo_relaciones = 1000; },
         "bytes needed <= bytes remaining"},
        {"sizes that shift the blocks", [](Image& i) { i.keys[0].tamanyo_datos = 3; },
         "bytes needed <= bytes remaining"},
    };
    for (const Case& c : cases) {
        Image img = good_image();
        c.damage(img);
        const std::vector<unsigned char> bytes = img.bytes();
        std::string text;
        EXPECT_EQ(orv::test::fatal_expression([&] { load(bytes); }, &text), c.expression)
            << c.name << ": " << text;
        // The public operation reports the same error and hands back nothing.
        MemoryFile* mf = MemoryFile_create_from(bytes.data(), bytes.size());
        // Starts as null and is assigned only if the call returns, so it is still null after the
        // fatal error.
        orvalo_t h = nullptr;
        EXPECT_EQ(orv::test::fatal_expression([&] { h = orvalo_lee_desde_fichmem(mf); }),
                  c.expression)
            << c.name;
        EXPECT_EQ(h, nullptr);
        MemoryFile_destroy(&mf);
    }
}

// ---- Simulated writing ----------------------------------------------------------

TEST(SimulatedWriting, SwitchesAReadHandleToWritingAndBack) {
    // A bare handle in read mode with no files attached is enough here: the switch depends only on
    // the access mode and the simulation flag.
    orvalo_s h(orv::kNoCopy);
    h.tipo_acceso = SEM_ACC_LECTURA;
    EXPECT_FATAL(put(h, "K", "v"), "fichero->tipo_acceso == SEM_ACC_ESCRITURA");

    EXPECT_EQ(orvalo_permitir_escritura_simulada(&h, CIERTO), &h);
    EXPECT_EQ(orvalo_tipo_acceso(&h), ORVALO_ESCRITURA);
    EXPECT_EQ(orvalo_tiene_activada_escritura_simulada(&h), CIERTO);
    put(h, "K", "v");  // accepted as on a handle open for writing
    EXPECT_EQ(read(h, "K"), "v");
    // Both conditions are broken now, since the access is writing and the flag is already set. The
    // expected text shows that the flag is tested before the access mode.
    EXPECT_FATAL(orvalo_permitir_escritura_simulada(&h, CIERTO),
                 "orvalo->impedir_escritura_a_fichero == FALSO");
    EXPECT_EQ(h.tipo_acceso, SEM_ACC_ESCRITURA);  // the refused switch changed nothing
    EXPECT_EQ(h.impedir_escritura_a_fichero, true);

    EXPECT_EQ(orvalo_permitir_escritura_simulada(&h, FALSO), &h);
    EXPECT_EQ(orvalo_tipo_acceso(&h), ORVALO_LECTURA);
    EXPECT_EQ(orvalo_tiene_activada_escritura_simulada(&h), FALSO);
    // Again both conditions fail, as the handle is back to reading with the flag clear, and again
    // the flag is reported first.
    EXPECT_FATAL(orvalo_permitir_escritura_simulada(&h, FALSO),
                 "orvalo->impedir_escritura_a_fichero == CIERTO");
}

TEST(SimulatedWriting, RefusesHandlesInTheWrongState) {
    struct Case {
        // Each row breaks exactly one of the two conditions, so the expected text does not depend
        // on the order of the checks. Switching on needs read access and a clear flag; switching
        // off needs write access and a set flag.
        int32_t tipo_acceso;
        bool simulating;
        orvalo_bool permitir;
        const char* expression;
    };
    const Case cases[] = {
        {SEM_ACC_ESCRITURA, false, CIERTO, "orvalo->tipo_acceso == SEM_ACC_LECTURA"},
        {ORVALO_NO_ACCESIBLE, false, CIERTO, "orvalo->tipo_acceso == SEM_ACC_LECTURA"},
        {SEM_ACC_LECTURA, true, CIERTO, "orvalo->impedir_escritura_a_fichero == FALSO"},
        {SEM_ACC_ESCRITURA, false, FALSO, "orvalo->impedir_escritura_a_fichero == CIERTO"},
        {SEM_ACC_LECTURA, true, FALSO, "orvalo->tipo_acceso == SEM_ACC_ESCRITURA"},
    };
    for (const Case& c : cases) {
        orvalo_s h(orv::kNoCopy);
        h.tipo_acceso = c.tipo_acceso;
        h.impedir_escritura_a_fichero = c.simulating;
        EXPECT_FATAL(orvalo_permitir_escritura_simulada(&h, c.permitir), c.expression);
        // A refused switch must leave both fields alone, so the handle never ends up half
        // switched.
        EXPECT_EQ(h.tipo_acceso, c.tipo_acceso);
        EXPECT_EQ(h.impedir_escritura_a_fichero, c.simulating);
    }
    EXPECT_FATAL(orvalo_permitir_escritura_simulada(nullptr, CIERTO), "(orvalo) != NULL");
    // An in-memory database is open for writing already.
    Handle mem = orv::new_memory_db();
    EXPECT_FATAL(orvalo_permitir_escritura_simulada(mem.get(), CIERTO),
                 "orvalo->tipo_acceso == SEM_ACC_LECTURA");
}

}  // namespace
