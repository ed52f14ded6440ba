// The relation record: making, copying, handing over, serialising and
// comparing it.
#include "include/idxrel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "src/relations/idxrel.h"
#include "support/fatal.h"

namespace {

using Keys = std::vector<std::string>;
using orv::rel::IdxrelPtr;

StringArray* array(const Keys& keys) { return orv::plat::new_string_array(keys); }

// Makes a record from two key lists. The block is either the five characters of "block", which are
// no encoding of the lists, or a null pointer, so a test can check block and lists apart.
IdxrelPtr record(const Keys& padres, const Keys& hijos, bool with_block) {
    orv::plat::DataBufferPtr block;
    if (with_block) {
        const std::string bytes = "block";
        block.reset(orv::plat::data_buffer_from(std::as_bytes(std::span(bytes))));
    }
    return orv::rel::make_record(std::move(block), padres, hijos);
}

TEST(Idxrel, EmptyRecordHasTwoEmptyArraysAndNoBlock) {
    idxrel* r = idxrel_crea_vacio();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bloque, nullptr);
    EXPECT_EQ(StringArray_count(r->padres), 0u);
    EXPECT_EQ(StringArray_count(r->hijos), 0u);
    // The call takes the address of the pointer so that it can set the caller's copy to null,
    // which is what makes the second call below possible.
    idxrel_destruye(&r);
    EXPECT_EQ(r, nullptr);
    idxrel_destruye(&r);  // a null record is accepted
}

TEST(Idxrel, MadeFromPartsTakesAllThreeOver) {
    StringArray* padres = array({"P"});
    StringArray* hijos = array({"C1", "C2"});
    DataBuffer* block = DataBuffer_create(3);
    // All three pointers are passed by address and come back null. From here only r owns the
    // parts, so the test destroys r and none of them.
    idxrel* r = idxrel_crea(&block, &padres, &hijos);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(padres, nullptr);
    EXPECT_EQ(hijos, nullptr);
    ASSERT_NE(r->bloque, nullptr);
    EXPECT_EQ(r->bloque->tamanyo, 3u);
    EXPECT_EQ(r->hijos->items, (Keys{"C1", "C2"}));
    idxrel_destruye(&r);

    // Without a block.
    padres = array({});
    hijos = array({});
    // A null address for the block means that there is none. The two arrays have no such choice,
    // even when they are empty.
    r = idxrel_crea(nullptr, &padres, &hijos);
    EXPECT_EQ(r->bloque, nullptr);
    idxrel_destruye(&r);
}

TEST(Idxrel, MissingPartsAreRefusedAndNothingIsTaken) {
    StringArray* padres = array({"P"});
    StringArray* hijos = array({});
    StringArray* none = nullptr;
    // Each array can be missing in two ways: a null address, or the address of a null pointer. The
    // expected expression, with or without the star, tells which check stopped the call.
    EXPECT_FATAL(idxrel_crea(nullptr, nullptr, &hijos), "(padres) != NULL");
    EXPECT_FATAL(idxrel_crea(nullptr, &none, &hijos), "(*padres) != NULL");
    EXPECT_FATAL(idxrel_crea(nullptr, &padres, nullptr), "(hijos) != NULL");
    EXPECT_FATAL(idxrel_crea(nullptr, &padres, &none), "(*hijos) != NULL");
    // A refused call must leave both arrays with the caller. They are still set here, and the test
    // frees them itself.
    EXPECT_NE(padres, nullptr);
    EXPECT_NE(hijos, nullptr);
    StringArray_destroy(&padres);
    StringArray_destroy(&hijos);
}

TEST(Idxrel, EveryOperationChecksTheRecord) {
    // Each record lacks one array and has the other, so a check of the wrong field would not stop
    // the call. Both live on the stack and must never reach a call that frees the record.
    idxrel broken_padres{nullptr, nullptr, array({})};
    idxrel broken_hijos{nullptr, array({}), nullptr};
    MemoryFile* mf = MemoryFile_create();
    SaveStream* s = SaveStream_open_memory(mf, CIERTO);
    StringArray* p = nullptr;
    StringArray* h = nullptr;
    idxrel* null_rel = nullptr;
    // The handing-over function takes the address of a record pointer, so the broken record needs
    // a pointer variable of its own.
    idxrel* bp = &broken_padres;

    EXPECT_FATAL(idxrel_copia(nullptr), "(idxrel) != NULL");
    EXPECT_FATAL(idxrel_copia(&broken_padres), "(idxrel->padres) != NULL");
    EXPECT_FATAL(idxrel_copia(&broken_hijos), "(idxrel->hijos) != NULL");
    EXPECT_FATAL(idxrel_graba(nullptr, s), "(idxrel) != NULL");
    EXPECT_FATAL(idxrel_graba(&broken_hijos, s), "(idxrel->hijos) != NULL");
    EXPECT_FATAL(idxrel_destruye(nullptr), "(idxrel) != NULL");
    EXPECT_FATAL(idxrel_dame_padres_e_hijos_y_destruye(nullptr, &p, &h), "(idxrel) != NULL");
    EXPECT_FATAL(idxrel_dame_padres_e_hijos_y_destruye(&null_rel, &p, &h), "(idxrel) != NULL");
    EXPECT_FATAL(idxrel_dame_padres_e_hijos_y_destruye(&bp, &p, &h), "(idxrel->padres) != NULL");
    // The refused call neither freed the record nor cleared the pointer to it.
    EXPECT_EQ(bp, &broken_padres);

    SaveStream_release(&s);
    MemoryFile_destroy(&mf);
    // Only the arrays were allocated, so they are freed one by one and not through
    // idxrel_destruye.
    StringArray_destroy(&broken_padres.hijos);
    StringArray_destroy(&broken_hijos.padres);
}

TEST(Idxrel, CopyIsDeepBlockIncluded) {
    IdxrelPtr a = record({"P"}, {"C"}, true);
    idxrel* b = idxrel_copia(a.get());
    ASSERT_NE(b->bloque, nullptr);
    EXPECT_NE(b->bloque, a->bloque);
    EXPECT_NE(b->padres, a->padres);
    // The text is built from datos and ocupado, so it needs no zero byte at the end of the buffer.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->bloque->datos), b->bloque->ocupado), "block");
    // Changing the source after the copy shows that array and block are not shared: different
    // pointers alone would not prove it for what they point to.
    a->padres->items[0] = "changed";
    a->bloque->datos[0] = 'X';
    EXPECT_EQ(b->padres->items, (Keys{"P"}));
    EXPECT_EQ(b->bloque->datos[0], 'b');
    idxrel_destruye(&b);
}

TEST(Idxrel, HandsOverBothArraysAndFreesTheRest) {
    // The smart pointer gives the record up, because the function under test destroys it and a
    // second owner would free it again.
    idxrel* r = record({"P1", "P2"}, {"C"}, true).release();
    StringArray* p = nullptr;
    StringArray* h = nullptr;
    EXPECT_FATAL(idxrel_dame_padres_e_hijos_y_destruye(&r, nullptr, &h), "(padres) != NULL");
    EXPECT_FATAL(idxrel_dame_padres_e_hijos_y_destruye(&r, &p, nullptr), "(hijos) != NULL");
    // Both refused calls must leave the record whole, since the accepted call below still needs
    // it.
    ASSERT_NE(r, nullptr);
    idxrel_dame_padres_e_hijos_y_destruye(&r, &p, &h);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(p->items, (Keys{"P1", "P2"}));
    EXPECT_EQ(h->items, (Keys{"C"}));
    // The arrays outlive the record they came from and now belong to the caller.
    StringArray_destroy(&p);
    StringArray_destroy(&h);
}

TEST(Idxrel, WrittenAndReadBackFieldByField) {
    // Both forms go through the stream: without a block the reader must give back a null pointer,
    // not an empty block.
    for (bool with_block : {false, true}) {
        IdxrelPtr a = record({"P1", "P2"}, {"C"}, with_block);
        MemoryFile* mf = MemoryFile_create();
        SaveStream* w = SaveStream_open_memory(mf, CIERTO);
        idxrel_graba(a.get(), w);
        // The writer is released before the bytes are looked at and before the same memory file is
        // opened for reading.
        SaveStream_release(&w);
        EXPECT_EQ(MemoryFile_data(mf)[0], 0u);  // the record's version

        SaveStream* r = SaveStream_open_memory(mf, FALSO);
        idxrel* b = idxrel_lee(r);
        // Nothing left over means that the reader consumed exactly what the writer produced, field
        // for field.
        EXPECT_EQ(SaveStream_remaining(r), 0u);
        SaveStream_release(&r);
        MemoryFile_destroy(&mf);
        EXPECT_EQ(b->padres->items, a->padres->items);
        EXPECT_EQ(b->hijos->items, a->hijos->items);
        // This is an ASSERT because the lines below follow the block pointer.
        ASSERT_EQ(b->bloque != nullptr, with_block);
        if (with_block) {
            EXPECT_EQ(b->bloque->ocupado, a->bloque->ocupado);
            EXPECT_EQ(std::memcmp(b->bloque->datos, a->bloque->datos, a->bloque->ocupado), 0);
        }
        idxrel_destruye(&b);
    }
}

TEST(Idxrel, DamagedStreamsAreRefusedAndLeakNothing) {
    IdxrelPtr a = record({"P"}, {"C"}, true);
    MemoryFile* mf = MemoryFile_create();
    SaveStream* w = SaveStream_open_memory(mf, CIERTO);
    idxrel_graba(a.get(), w);
    SaveStream_release(&w);
    // The bytes are copied out so that the memory file can go and each case can damage a copy of
    // its own.
    std::vector<unsigned char> good(MemoryFile_data(mf), MemoryFile_data(mf) + MemoryFile_size(mf));
    MemoryFile_destroy(&mf);

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* expression;
    };
    std::vector<Case> cases;
    auto bad_version = good;
    // Byte 0 holds the version, which is 0 in a good stream.
    bad_version[0] = 1;
    cases.push_back({"version", bad_version, "version == 0"});
    auto bad_flag = good;
    // Byte 1 says whether a block follows. It may be 0 or 1, so 2 is the smallest value to refuse.
    bad_flag[1] = 2;
    cases.push_back({"presence flag", bad_flag, "present <= 1"});
    // Cut inside the children: the block and the parents were already read.
    cases.push_back({"cut short", std::vector<unsigned char>(good.begin(), good.end() - 1),
                     "length <= bytes remaining"});
    for (const Case& c : cases) {
        MemoryFile* f = MemoryFile_create_from(c.bytes.data(), c.bytes.size());
        SaveStream* r = SaveStream_open_memory(f, FALSO);
        // The stream and its file still belong to the test after the fatal error, so both are
        // released for every case.
        EXPECT_FATAL(idxrel_lee(r), c.expression) << c.what;
        SaveStream_release(&r);
        MemoryFile_destroy(&f);
    }
}

TEST(Idxrel, RecordsCompareByListsWhenBothHaveABlock) {
    struct Case {
        const char* what;
        IdxrelPtr a, b;
        bool equal;
    };
    std::vector<Case> cases;
    // The lists differ, {P} against {} and {} against {X}, and yet the records are equal: without
    // blocks on either side the lists do not count.
    cases.push_back(
        {"neither has a block", record({"P"}, {}, false), record({}, {"X"}, false), true});
    // Here the lists are the same and the records still differ, because a block on one side only
    // decides the result.
    cases.push_back(
        {"only one has a block", record({"P"}, {}, true), record({"P"}, {}, false), false});
    cases.push_back(
        {"same lists", record({"P", "Q"}, {"C"}, true), record({"P", "Q"}, {"C"}, true), true});
    // Blanks at the end are ignored in parents ("P  " and "P") and in children ("C" and "C "), and
    // on either side of the comparison.
    cases.push_back({"trailing blanks ignored", record({"P  "}, {"C"}, true),
                     record({"P"}, {"C "}, true), true});
    cases.push_back(
        {"leading blanks count", record({" P"}, {}, true), record({"P"}, {}, true), false});
    cases.push_back(
        {"order counts", record({"P", "Q"}, {}, true), record({"Q", "P"}, {}, true), false});
    cases.push_back(
        {"children count too", record({}, {"C"}, true), record({}, {"C", "D"}, true), false});
    for (const Case& c : cases) {
        EXPECT_EQ(orv::rel::records_equal(*c.a, *c.b), c.equal) << c.what;
        // The comparison must give the same answer with its arguments exchanged, which matters
        // most where only one record has a block.
        EXPECT_EQ(orv::rel::records_equal(*c.b, *c.a), c.equal) << c.what;
    }
}

}  // namespace
