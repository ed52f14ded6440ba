// Data blocks: writes held in memory, reads, deletes, and the write-back.
#include "src/storage/data_blocks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/data_buffer.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/lifecycle/read_locks.h"
#include "src/storage/free_space.h"
#include "src/storage/write_back.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace {

using orv::test::TempDir;

// The byte count comes from the string's size and not from a terminator, so data may hold zero
// bytes. The returned pointer keeps the buffer; callers lend it to the library with get().
orv::plat::DataBufferPtr buffer(const std::string& bytes) {
    return orv::plat::DataBufferPtr(orv::plat::data_buffer_from(
        std::as_bytes(std::span<const char>(bytes.data(), bytes.size()))));
}

// Copies the bytes into a string before the buffer is destroyed, so the caller has nothing to
// free. Along the way it checks that a read gives a buffer with no slack: ocupado equals tamanyo.
std::string read(orvalo_s& h, const std::string& key) {
    DataBuffer* d = orvalo_lee_datos(&h, key.c_str());
    std::string s(reinterpret_cast<char*>(d->datos), d->ocupado);
    EXPECT_EQ(d->ocupado, d->tamanyo);
    DataBuffer_destroy(&d);
    return s;
}

// The ASSERT needs a void function and leaves this helper alone, not the test that called it:
// after a failed write the test runs on and its later checks fail too.
void put(orvalo_s& h, const std::string& key, const std::string& bytes) {
    auto d = buffer(bytes);
    ASSERT_EQ(orvalo_escribe_datos(&h, key.c_str(), d.get()), CIERTO);
}

void save(orvalo_s& h) { orv::test::save_core(h); }

std::unique_ptr<orvalo_s> reopen(const std::string& base, int access = SEM_ACC_ESCRITURA) {
    return orv::test::reopen_files(base, access);
}

std::string file_bytes(const std::string& path) {
    std::unique_ptr<orv::plat::File> f;
    if (orv::plat::Env::current()->open(path, orv::plat::OpenMode::kRead, &f) != 0) return "<none>";
    std::string s(static_cast<size_t>(f->size()), '\0');
    if (!s.empty()) f->pread(0, s.data(), s.size());
    return s;
}

// Callers drop their handle first and then cut the file, so that the reopened index describes more
// bytes than the data file holds.
void truncate_file(const std::string& path, uint64_t length) {
    std::unique_ptr<orv::plat::File> f;
    ASSERT_EQ(orv::plat::Env::current()->open(path, orv::plat::OpenMode::kReadWrite, &f), 0);
    ASSERT_EQ(f->truncate(length), 0);
}

class DataBlocks : public ::testing::Test {
protected:
    // Declaration order matters: base needs dir and h needs base, and destruction in reverse lets
    // go of the handle before the directory its files are in.
    TempDir dir;
    std::string base = dir.file("db");
    std::unique_ptr<orvalo_s> h = orv::test::open_files(base);
};

TEST_F(DataBlocks, ReadBackFromMemoryThenFromTheDataFileAtTheSameOffset) {
    put(*h, "K", "12345");
    // The pointer is kept across the save below and read again there, so the write-back has to
    // update this entry in place rather than replace it.
    const orv::blqocup* e = h->claves.get("K");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bloque_en_memoria, CIERTO);
    EXPECT_EQ(e->offset_datos, 0);
    EXPECT_TRUE(h->hay_cambios && h->hay_cambios_en_idx);
    EXPECT_EQ(read(*h, "K"), "12345");
    EXPECT_EQ(file_bytes(base + ".dat"), "");  // nothing reached the file yet

    save(*h);
    EXPECT_EQ(e->bloque_en_memoria, FALSO);
    EXPECT_EQ(h->bloques_en_memoria.count(), 0u);
    EXPECT_EQ(file_bytes(base + ".dat"), "12345");
    // Drop the first handle so that the bytes read below come from the files and not from its
    // memory.
    h.reset();
    auto again = reopen(base);
    const orv::blqocup* e2 = again->claves.get("K");
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->offset_datos, 0);
    EXPECT_EQ(e2->bloque_en_memoria, FALSO);
    EXPECT_EQ(read(*again, "K"), "12345");
}

TEST_F(DataBlocks, SameLengthRewriteKeepsItsPlaceOtherLengthMoves) {
    put(*h, "A", "aaaa");
    put(*h, "B", "bbbb");
    save(*h);
    const orv::blqocup* a = h->claves.get("A");
    // Four bytes over a range of four: the place (0, 4) still fits exactly, so the index entry has
    // nothing new to store.
    put(*h, "A", "AAAA");
    EXPECT_EQ(a->offset_datos, 0);
    EXPECT_TRUE(h->hay_cambios);
    EXPECT_FALSE(h->hay_cambios_en_idx);  // only the bytes changed
    EXPECT_EQ(read(*h, "A"), "AAAA");

    put(*h, "A", "longer!");  // released (0, 4), allocated at the end
    // The file is 8 bytes long. The free range (0, 4) is too small for 7 bytes and does not reach
    // the end, so the block goes to offset 8.
    EXPECT_EQ(a->offset_datos, 8);
    EXPECT_EQ(orvalo_num_bloques_libres(h.get()), 1u);
    int64_t off = 0;
    uint32_t size = 0;
    orvalo_datos_bloque_libre(h.get(), 0, &off, &size);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(size, 4u);
    save(*h);
    EXPECT_EQ(read(*h, "A"), "longer!");
    EXPECT_EQ(read(*h, "B"), "bbbb");
}

TEST_F(DataBlocks, PendingBlocksStayWithTheirKeysWhenKeysComeAndGoBeforeThem) {
    put(*h, "m", "M-data");
    put(*h, "z", "Z-data");
    put(*h, "b", "B-data");  // inserted before both pending keys
    put(*h, "a", "A-data");
    ASSERT_EQ(orvalo_borra_datos(h.get(), "b"), CIERTO);  // removed before them
    EXPECT_EQ(read(*h, "m"), "M-data");
    // Turns on the library's consistency checks for this save. It is unset right after, because
    // the environment is shared with the tests that run later in the process.
    setenv("CHEQUEA_BLOQUES_MEMORIA", "1", 1);
    EXPECT_NO_FATAL(save(*h));
    unsetenv("CHEQUEA_BLOQUES_MEMORIA");
    auto again = reopen(base);
    EXPECT_EQ(read(*again, "a"), "A-data");
    EXPECT_EQ(read(*again, "m"), "M-data");
    EXPECT_EQ(read(*again, "z"), "Z-data");
    EXPECT_FALSE(again->claves.get("b"));
}

TEST_F(DataBlocks, ReleasedSlotIsSkippedByTheWriteBack) {
    put(*h, "K", "first");
    put(*h, "K", "second, longer");  // the first slot is now dead
    // A dead slot still counts until the write-back empties the table; it is told apart by its
    // null entry.
    EXPECT_EQ(h->bloques_en_memoria.count(), 2u);
    EXPECT_EQ(h->bloques_en_memoria.slot(0).entry, nullptr);
    save(*h);
    EXPECT_EQ(h->bloques_en_memoria.count(), 0u);
    EXPECT_EQ(read(*h, "K"), "second, longer");
    // The first block was (0, 5). Releasing it lowers the length to 0 and leaves the range listed;
    // since that range reaches the end, the 14 new bytes start at 0 again. Without the reuse the
    // length would be 19.
    EXPECT_EQ(h->tam_fdatos, 14u);  // the released range at the end was reused
}

TEST_F(DataBlocks, WriteBackWithNothingPendingTouchesNothing) {
    put(*h, "K", "data");
    save(*h);
    // Make the data file longer behind the handle's back: a write-back with
    // nothing pending must not truncate it.
    {
        // The inner scope closes this second file object before the write-back runs.
        std::unique_ptr<orv::plat::File> f;
        ASSERT_EQ(
            orv::plat::Env::current()->open(base + ".dat", orv::plat::OpenMode::kReadWrite, &f), 0);
        ASSERT_EQ(f->pwrite(4, "tail", 4), 4);
    }
    // A planted value: it survives the call below only if the write-back leaves the field alone.
    h->offsets_64 = 1;  // not recomputed either
    orv::write_back(*h);
    EXPECT_EQ(file_bytes(base + ".dat"), "datatail");
    EXPECT_EQ(h->offsets_64, 1u);
}

TEST_F(DataBlocks, BlanksInFreeRangesUnderTalvotest) {
    put(*h, "A", "aaaa");
    put(*h, "B", "bbbb");
    put(*h, "C", "cc");
    save(*h);
    ASSERT_EQ(orvalo_borra_datos(h.get(), "A"), CIERTO);
    // The length is 10 before this. Releasing (8, 2) lowers it to 8; (0, 4) is too small for 6
    // bytes, while (8, 2) reaches the end and may grow, so C starts at 8 again and the length
    // becomes 14.
    put(*h, "C", "cccccc");  // releases (8, 2) at the end, allocates anew
    setenv("TALVOTEST", "1", 1);
    save(*h);
    unsetenv("TALVOTEST");
    std::string bytes = file_bytes(base + ".dat");
    EXPECT_EQ(bytes.substr(0, 4), "    ");
    EXPECT_EQ(bytes.substr(4, 4), "bbbb");
    EXPECT_EQ(read(*h, "C"), "cccccc");
}

TEST_F(DataBlocks, ChecksRunBeforeAnythingChanges) {
    put(*h, "K", "data");
    auto over = buffer("abc");
    over->ocupado = over->tamanyo + 1;
    EXPECT_FATAL(orvalo_escribe_datos(h.get(), "K", over.get()),
                 "datos->ocupado <= datos->tamanyo");
    EXPECT_EQ(read(*h, "K"), "data");  // the old block was not released
    EXPECT_EQ(orvalo_num_bloques_libres(h.get()), 0u);
    // The buffer is still overfull here, so the expected text also shows that the key is checked
    // before the buffer's sizes.
    EXPECT_FATAL(orvalo_escribe_datos(h.get(), nullptr, over.get()), "(clave) != NULL");
    EXPECT_FATAL(orvalo_escribe_datos(h.get(), "K", nullptr), "(datos) != NULL");
    EXPECT_FATAL(orvalo_lee_datos(h.get(), "missing"), "existe_clave == CIERTO");
    EXPECT_FATAL(orvalo_borra_datos(h.get(), "missing"), "existe_clave == CIERTO");

    h->claves.get("K")->tamanyo_relaciones = 3;  // pretend it has relations
    h->claves.get("K")->offset_relaciones = 100;
    EXPECT_FATAL(orvalo_borra_datos(h.get(), "K"), "blqocup->tamanyo_relaciones == 0");
    // Put back the "no relations" values, so that the later deletion can fail on the access type
    // alone.
    h->claves.get("K")->tamanyo_relaciones = 0;
    h->claves.get("K")->offset_relaciones = INTSAFE_INT64_MAX;

    // Changes the access of the open handle instead of reopening, so the same entries are still
    // there. The refused write must not leave an entry for L behind.
    h->tipo_acceso = SEM_ACC_LECTURA;
    EXPECT_FATAL(put(*h, "L", "x"), "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    EXPECT_FATAL(orvalo_borra_datos(h.get(), "K"), "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    EXPECT_FALSE(h->claves.get("L"));
}

TEST_F(DataBlocks, ReadOfABlockPastTheEndOfTheDataFileIsFatalAndNamesTheFile) {
    put(*h, "K", "0123456789");
    save(*h);
    h.reset();
    // The index still gives K the range (0, 10), but 4 bytes remain. Opening succeeds regardless;
    // the error comes when the block is read.
    truncate_file(base + ".dat", 4);
    auto again = reopen(base, SEM_ACC_LECTURA);
    std::string text;
    EXPECT_EQ(orv::test::fatal_expression([&] { orv::read_data(*again, "K"); }, &text),
              "the data block could be read");
    EXPECT_NE(text.find(base + ".dat"), std::string::npos) << text;
}

TEST_F(DataBlocks, ALockedReaderReadsItsViewAndAShortFileStaysAnError) {
    put(*h, "A", "first");
    put(*h, "B", "0123456789");
    save(*h);
    h.reset();
    // A is (0, 5) and B is (5, 10), so a file of 8 bytes holds 3 of B's 10.
    truncate_file(base + ".dat", 8);  // A whole, B cut short
    auto r = reopen(base, SEM_ACC_LECTURA);
    ASSERT_EQ(orv::take_read_lock(*r, nullptr), 1u);
    EXPECT_EQ(read(*r, "A"), "first");
    EXPECT_NE(r->vista_fdatos, nullptr);
    // A block the file does not hold whole is never read through the view
    // (a fault): the pread reports it.
    EXPECT_EQ(orv::test::fatal_expression([&] { orv::read_data(*r, "B"); }),
              "the data block could be read");
    // Releasing the lock also drops the view, so the next read has to take the other path and
    // still give the same bytes.
    orv::release_read_lock(*r);
    EXPECT_EQ(r->vista_fdatos, nullptr);
    EXPECT_EQ(read(*r, "A"), "first");  // without the lock: a locked pread
}

}  // namespace
