// Reading and storing a key's relations: the block as it is held pending and
// as it lands in the data file, the older list format, refused zone locks,
// damaged blocks in the data file, and the checks of a store.
#include "src/relations/relation_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/idxrel.h"
#include "orvalo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/relations/relation_block.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"
#include "src/storage/write_back.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace {

using Keys = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// Gives the key its data. A failed ASSERT leaves only this helper, so the calling test carries on
// after it.
void put(orvalo_s& h, const std::string& key, const std::string& bytes) {
    orv::plat::DataBufferPtr d(orv::plat::data_buffer_from(std::as_bytes(std::span(bytes))));
    ASSERT_EQ(orvalo_escribe_datos(&h, key.c_str(), d.get()), CIERTO);
}

void save(orvalo_s& h) { orv::test::save_core(h); }

std::unique_ptr<orvalo_s> reopen(const std::string& base, int access = SEM_ACC_ESCRITURA) {
    return orv::test::reopen_files(base, access);
}

// The key's relation block as the handle holds it (pending or in the file).
Bytes block_of(orvalo_s& h, const std::string& key) {
    // get fills pos with the entry's position, which read_block needs beside the entry itself. The
    // key must exist, since the entry is used without a null check.
    uint32_t pos = 0;
    const orv::blqocup* e = h.claves.get(key, &pos);
    Bytes b(e->tamanyo_relaciones);
    EXPECT_TRUE(orv::read_block(h, *e, pos, true, b.data()));
    return b;
}

// Reads through a file handle of its own rather than through the database handle, so a block still
// pending does not show here; the result is what a save has put on disk.
Bytes file_range(const std::string& path, int64_t offset, uint32_t size) {
    std::unique_ptr<orv::plat::File> f;
    EXPECT_EQ(orv::plat::Env::current()->open(path, orv::plat::OpenMode::kRead, &f), 0);
    Bytes b(size);
    EXPECT_EQ(orv::plat::read_exact(*f, static_cast<uint64_t>(offset), b.data(), size), 0);
    return b;
}

// Whether a range of the data file is free: past the data file's logical end,
// or inside one free block.
bool range_is_free(const orvalo_s& h, int64_t offset, uint32_t size) {
    if (static_cast<uint64_t>(offset) >= h.tam_fdatos) return true;
    bool inside = false;
    // The whole range must fit in a single block: with a free block at 100 of size 50, the range
    // at 110 of size 40 ends at 150 and counts, while one of size 41 does not. Two free blocks
    // that cover it only together do not count either.
    h.libres->for_each([&](const orv::blqlibre& b) {
        if (b.offset <= offset && offset + int64_t{size} <= b.offset + int64_t{b.tamanyo})
            inside = true;
    });
    return inside;
}

// Stores one key's lists and leaves the keys they name untouched, so a test that wants both sides
// of a relation calls it for each. The record is released from its smart pointer because
// store_relations takes it over and sets the caller's pointer to null when it succeeds.
void store(orvalo_s& h, const std::string& key, const Keys& padres, const Keys& hijos) {
    idxrel* r = orv::rel::make_record(nullptr, padres, hijos).release();
    orv::rel::store_relations(h, key, &r);
    EXPECT_EQ(r, nullptr);
}

// The list is copied into the return value before the temporary record that holds it is destroyed.
Keys parents(orvalo_s& h, const std::string& key) {
    return orv::rel::read_relations(h, key)->padres->items;
}
Keys children(orvalo_s& h, const std::string& key) {
    return orv::rel::read_relations(h, key)->hijos->items;
}

// The block store_relations is expected to write for these lists. It comes from the encoder
// itself, so comparing with it shows which lists were stored and in which format, not that the
// layout is right; the literal bytes in the example test pin that.
Bytes encoded(const Keys& padres, const Keys& hijos) {
    orv::plat::DataBufferPtr buf(orv::plat::new_data_buffer(0));
    orv::rel::encode_block(*buf, padres, hijos);
    return Bytes(buf->datos, buf->datos + buf->ocupado);
}

class RelationStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The three keys start with data and no relations.
        for (const char* k : {"A", "B", "K"}) put(*h, k, std::string("data of ") + k);
    }

    // Declared before h, so that it is destroyed after it: the handle closes while its directory
    // still exists.
    orv::test::TempDir dir;
    std::string base = dir.file("db");
    std::unique_ptr<orvalo_s> h = orv::test::open_files(base);
};

TEST_F(RelationStore, ExampleBlockIsPendingThenLandsInTheDataFileAtItsPlace) {
    orvalo_relaciona_claves(h.get(), "A", "K");
    orvalo_relaciona_claves(h.get(), "B", "K");
    // Parents first, then children. Each list is four 0xFF bytes, a version byte 0, a four-byte
    // count with the low byte first, then each key as a length byte and its characters. Two
    // one-letter parents take 4+1+4+2+2 = 13 bytes and the empty child list 9, which gives 22.
    const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'A',
                            0x01, 'B',  0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    const orv::blqocup* k = h->claves.get("K");
    EXPECT_EQ(k->relacion_en_memoria, CIERTO);
    EXPECT_EQ(k->tamanyo_relaciones, 22u);
    EXPECT_EQ(block_of(*h, "K"), expected);
    // Taken while the block is still pending: its place in the file is settled before the save,
    // and the checks below expect the bytes at this same offset afterwards.
    const int64_t offset = k->offset_relaciones;

    save(*h);
    EXPECT_EQ(k->relacion_en_memoria, FALSO);
    EXPECT_EQ(h->relaciones_en_memoria.count(), 0u);
    EXPECT_EQ(file_range(base + ".dat", offset, 22), expected);
    h.reset();

    auto again = reopen(base);
    const orv::blqocup* k2 = again->claves.get("K");
    EXPECT_EQ(k2->offset_relaciones, offset);
    EXPECT_EQ(k2->tamanyo_relaciones, 22u);
    EXPECT_EQ(parents(*again, "K"), (Keys{"A", "B"}));
    // Relating A and B to K also wrote the other side, a child list in each parent.
    EXPECT_EQ(children(*again, "A"), (Keys{"K"}));
    EXPECT_EQ(children(*again, "B"), (Keys{"K"}));
}

TEST_F(RelationStore, ReadRecordKeepsTheBlockItWasDecodedFrom) {
    store(*h, "K", {"A"}, {"B"});
    orv::rel::IdxrelPtr r = orv::rel::read_relations(*h, "K");
    ASSERT_NE(r->bloque, nullptr);
    EXPECT_EQ(r->bloque->ocupado, r->bloque->tamanyo);
    EXPECT_EQ(Bytes(r->bloque->datos, r->bloque->datos + r->bloque->ocupado), block_of(*h, "K"));
    // A key without relations reads as an empty record with no block.
    orv::rel::IdxrelPtr none = orv::rel::read_relations(*h, "A");
    EXPECT_EQ(none->bloque, nullptr);
    EXPECT_TRUE(none->padres->items.empty() && none->hijos->items.empty());
}

TEST_F(RelationStore, EveryStoreTakesANewPlaceAndEmptyListsRemoveTheBlock) {
    store(*h, "K", {"A"}, {});
    store(*h, "A", {}, {"K"});
    save(*h);
    const orv::blqocup* k = h->claves.get("K");
    const orv::blqocup* a = h->claves.get("A");
    // 20 bytes: 11 for the list with one parent and 9 for the empty one. The two-parent block
    // stored further down needs 22, two more than this range has.
    const uint32_t old_size = k->tamanyo_relaciones;

    // Even the same lists go through a new pending block.
    store(*h, "K", {"A"}, {});
    EXPECT_EQ(k->relacion_en_memoria, CIERTO);
    EXPECT_TRUE(h->hay_cambios && h->hay_cambios_en_idx);
    save(*h);

    // A longer block cannot take the old range: that range is freed and the
    // block goes to the end of the file.
    store(*h, "K", {"A", "B"}, {});
    EXPECT_EQ(h->libres->total_size(), old_size);
    EXPECT_GE(k->offset_relaciones, a->offset_relaciones + a->tamanyo_relaciones);
    EXPECT_EQ(block_of(*h, "K"), encoded({"A", "B"}, {}));

    // Copied now because removing the block overwrites both fields of the entry that k points to.
    const int64_t offset = k->offset_relaciones;
    const uint32_t size = k->tamanyo_relaciones;
    store(*h, "K", {}, {});
    EXPECT_EQ(k->tamanyo_relaciones, 0u);
    // An entry without a relation block holds this offset together with size 0.
    EXPECT_EQ(k->offset_relaciones, INTSAFE_INT64_MAX);
    EXPECT_EQ(k->relacion_en_memoria, FALSO);
    // Its range is free again: in the free list, or cut off the file's end.
    EXPECT_TRUE(range_is_free(*h, offset, size));
    save(*h);
    auto again = reopen(base);
    EXPECT_EQ(again->claves.get("K")->tamanyo_relaciones, 0u);
    // Emptying K's lists did not touch A's block, which still names K as a child.
    EXPECT_EQ(children(*again, "A"), (Keys{"K"}));
}

TEST_F(RelationStore, OlderFormatBlockIsReadTrimmedAndStoredInTheCurrentFormat) {
    // A database whose old index had keys 4 bytes wide.
    h->tamClave = 4;
    // This format has no 0xFF marker, version byte or key lengths: each list is a four-byte count
    // followed by keys of tamClave bytes filled up with spaces. The whole block is 4+8+4+4 = 20
    // bytes.
    Bytes old = {2, 0, 0, 0};  // parents: count 2, keys padded to 4 bytes
    for (char c : std::string("A   B   ")) old.push_back(static_cast<unsigned char>(c));
    for (unsigned char c : Bytes{1, 0, 0, 0}) old.push_back(c);  // one child
    for (char c : std::string("K   ")) old.push_back(static_cast<unsigned char>(c));
    orv::blqocup* e = h->claves.get("B");
    // The block is placed by hand, with the entry pointed at its range and the bytes made pending,
    // because store_relations would write the lists in the current format.
    const orv::Place place = orv::allocate(*h, static_cast<uint32_t>(old.size()));
    e->offset_relaciones = place.offset;
    e->tamanyo_relaciones = place.size;
    orv::make_pending(*h, *e, true, old);
    save(*h);
    h.reset();

    auto again = reopen(base);
    EXPECT_EQ(again->tamClave, 4u);
    orv::rel::IdxrelPtr r = orv::rel::read_relations(*again, "B");
    EXPECT_EQ(r->padres->items, (Keys{"A", "B"}));
    EXPECT_EQ(r->hijos->items, (Keys{"K"}));
    // Only the decoded keys are trimmed; the block kept in the record still has the padded bytes
    // as read.
    EXPECT_EQ(Bytes(r->bloque->datos, r->bloque->datos + r->bloque->ocupado), old);

    idxrel* raw = r.release();
    orv::rel::store_relations(*again, "B", &raw);
    // The store encodes the lists anew instead of writing back the old block that the record
    // carries, so 20 bytes become 24.
    EXPECT_EQ(block_of(*again, "B"), encoded({"A", "B"}, {"K"}));
    save(*again);
    again.reset();
    auto third = reopen(base);
    EXPECT_EQ(parents(*third, "B"), (Keys{"A", "B"}));
    EXPECT_EQ(block_of(*third, "B"), encoded({"A", "B"}, {"K"}));
}

TEST_F(RelationStore, StoreChecksEverythingBeforeAnythingChanges) {
    store(*h, "K", {"A"}, {});
    const Bytes before = block_of(*h, "K");
    // Together with the block's bytes, this count shows whether a refused store left anything
    // behind.
    const uint32_t pending = h->relaciones_en_memoria.count();

    idxrel* none = nullptr;
    EXPECT_FATAL(orv::rel::store_relations(*h, "K", nullptr), "(relaciones) != NULL");
    EXPECT_FATAL(orv::rel::store_relations(*h, "K", &none), "(*relaciones) != NULL");
    // The members are the block, the parents and the children, in that order. The record lives on
    // the stack, so only its one array is destroyed afterwards.
    idxrel no_padres{nullptr, nullptr, StringArray_create(0)};
    idxrel* p = &no_padres;
    EXPECT_FATAL(orv::rel::store_relations(*h, "K", &p), "((*relaciones)->padres) != NULL");
    StringArray_destroy(&no_padres.hijos);
    idxrel no_hijos{nullptr, StringArray_create(0), nullptr};
    p = &no_hijos;
    EXPECT_FATAL(orv::rel::store_relations(*h, "K", &p), "((*relaciones)->hijos) != NULL");
    StringArray_destroy(&no_hijos.padres);

    struct Case {
        const char* what;
        std::string key;
        Keys padres;
        const char* expression;
    };
    // A key's length is stored in one byte, so 256 characters is the first length that does not
    // fit. The valid "A" before it means the refusal comes at the second key, and still nothing
    // may have changed.
    const std::vector<Case> cases = {
        {"missing key", "missing", {"A"}, "existe_clave == CIERTO"},
        {"key too long for a list", "K", {"A", std::string(256, 'x')}, "dato <= UCHAR_MAX"},
        {"empty key in a list", "K", {""}, "len_clave > 0"},
    };
    for (const Case& c : cases) {
        idxrel* r = orv::rel::make_record(nullptr, c.padres, {}).release();
        EXPECT_FATAL(orv::rel::store_relations(*h, c.key, &r), c.expression) << c.what;
        // Refused: the caller keeps the record, the key its block.
        ASSERT_NE(r, nullptr) << c.what;
        // After a refusal the record still belongs to the caller, so it has to be freed here.
        idxrel_destruye(&r);
        EXPECT_EQ(block_of(*h, "K"), before) << c.what;
        EXPECT_EQ(h->relaciones_en_memoria.count(), pending) << c.what;
    }
}

TEST_F(RelationStore, ReadOnlyHandleReadsButNeverStores) {
    store(*h, "K", {"A"}, {});
    store(*h, "A", {}, {"K"});
    save(*h);
    h.reset();
    auto reader = reopen(base, SEM_ACC_LECTURA);
    EXPECT_EQ(parents(*reader, "K"), (Keys{"A"}));
    // Even empty lists, for a key that has relations to remove, are refused by the access check.
    idxrel* r = orv::rel::make_record(nullptr, {}, {}).release();
    EXPECT_FATAL(orv::rel::store_relations(*reader, "K", &r),
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    idxrel_destruye(&r);
    EXPECT_FATAL(orvalo_relaciona_claves(reader.get(), "B", "K"),
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    EXPECT_FATAL(orvalo_elimina_relacion_claves(reader.get(), "A", "K"),
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    EXPECT_EQ(parents(*reader, "K"), (Keys{"A"}));
}

TEST_F(RelationStore, ADamagedBlockIsFatalAndRelatingItChangesNothing) {
    orvalo_relaciona_claves(h.get(), "A", "K");
    save(*h);
    // Points into the index of h, so the offset must be used before h is reset below.
    const orv::blqocup* k = h->claves.get("K");
    {
        // The version byte of K's parents' list.
        std::unique_ptr<orv::plat::File> f;
        ASSERT_EQ(
            orv::plat::Env::current()->open(base + ".dat", orv::plat::OpenMode::kReadWrite, &f), 0);
        const unsigned char bad = 7;
        // Offset 4 skips the four 0xFF bytes that open the parents' list. The marker stays intact,
        // so the block is still taken for the current format and fails on its version.
        ASSERT_EQ(f->pwrite(static_cast<uint64_t>(k->offset_relaciones) + 4, &bad, 1), 1);
    }
    h.reset();
    auto again = reopen(base);
    std::string text;
    EXPECT_EQ(orv::test::fatal_expression(
                  [&] {
                      StringArray* p = orvalo_array_padres_clave(again.get(), "K");
                      StringArray_destroy(&p);
                  },
                  &text),
              "version_relaciones == 0");
    EXPECT_NE(text.find("relation block of key 'K'"), std::string::npos) << text;

    // B's side would be stored first: it must not change when K's fails.
    EXPECT_FATAL(orvalo_relaciona_claves(again.get(), "B", "K"), "version_relaciones == 0");
    // B had no relations before the call, so size 0, no pending block and no change flag together
    // mean that its side was never stored.
    EXPECT_EQ(again->claves.get("B")->tamanyo_relaciones, 0u);
    EXPECT_EQ(again->relaciones_en_memoria.count(), 0u);
    EXPECT_FALSE(again->hay_cambios);
}

}  // namespace
