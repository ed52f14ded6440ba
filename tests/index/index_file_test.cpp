// The index file: loading every version, writing version 4, the overlap
// validation and the read at open. Fixtures are built byte by byte
// (support/index_fixtures.h), so the reader is checked against the layout,
// and the writer's output is compared with the same builders.
#include "src/index/index_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/region_lock.h"
#include "platform/stream.h"
#include "src/storage/free_space.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "support/index_fixtures.h"
#include "support/test_db.h"

namespace orv {
namespace {

using test::build_index;
using test::build_old;
using test::build_v4;
using test::Bytes;
using test::ImageEntry;
using test::ImageFree;
using test::IndexImage;
using test::sample_image;

// The data file length at which a load starts to read 64-bit offsets; one byte less, 2147483646,
// still means 32-bit ones. A fixture with 64-bit offsets can be read back if its data file is at
// least this long.
constexpr uint64_t k64BitDataLength = 0x7FFFFFFF;

// ---- helpers ------------------------------------------------------------------

std::string none_or(int64_t v) {
    // INTSAFE_INT64_MAX is the offset of an entry that has no block, so it prints as a word and
    // not as a huge number.
    return v == INTSAFE_INT64_MAX ? std::string("none") : std::to_string(v);
}

// The same text for an image and for a loaded handle, so that a failing
// comparison shows the difference line by line.
std::string describe(uint16_t version, uint16_t tamClave, uint32_t offsets_64, uint64_t tam,
                     const std::vector<ImageEntry>& entries, const std::vector<ImageFree>& free) {
    // Keys and free blocks are printed in the order of their vectors, so a changed order shows as
    // a difference just as a changed value does.
    std::ostringstream out;
    out << "version " << version << " tamClave " << tamClave << " offsets_64 " << offsets_64
        << " tam_fdatos " << tam << "\n";
    for (const ImageEntry& e : entries) {
        out << "key " << e.clave << " data " << none_or(e.offset_datos) << "+" << e.tamanyo_datos
            << " rel " << none_or(e.offset_relaciones) << "+" << e.tamanyo_relaciones << "\n";
    }
    for (const ImageFree& f : free) out << "free " << f.offset << "+" << f.tamanyo << "\n";
    return out.str();
}

std::string describe(const IndexImage& img) {
    // The image keeps the offset width as a bool and the handle keeps it as a number; the bool
    // becomes 0 or 1 so that both give the same text.
    return describe(img.version, img.tamClave, img.offsets_64 ? 1 : 0, img.tam_fdatos, img.entries,
                    img.free);
}

std::string describe(const orvalo_s& h) {
    std::vector<ImageEntry> entries;
    // The walk starts at the first key and copies the entries in the index's own order. The
    // callback returns true so that the walk goes on to the next key.
    h.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        entries.push_back({std::string(e.key()), e.offset_datos, e.tamanyo_datos,
                           e.offset_relaciones, e.tamanyo_relaciones});
        return true;
    });
    std::vector<ImageFree> free;
    h.libres->for_each([&](const blqlibre& b) { free.push_back({b.offset, b.tamanyo}); });
    return describe(h.version, h.tamClave, h.offsets_64, h.tam_fdatos, entries, free);
}

// What a load of img gives: versions 0 to 3 take the data file's length
// when they have keys, and version 0 has no relations.
IndexImage as_loaded(IndexImage img, uint64_t data_length) {
    if (img.version < 4 && !img.entries.empty()) img.tam_fdatos = data_length;
    if (img.version == 0) {
        for (ImageEntry& e : img.entries) {
            e.offset_relaciones = INTSAFE_INT64_MAX;
            e.tamanyo_relaciones = 0;
        }
    }
    // Forced counts serve to damage a file. The expected image drops them, so an index built from
    // it carries the counts of its real entries.
    img.key_count.reset();
    img.free_count.reset();
    return img;
}

// What a save of a loaded image writes.
IndexImage as_saved(IndexImage img) {
    img.version = 4;
    // With no key left the writer resets the stored length and empties the free list, so the
    // expected image must do the same or the byte comparison would fail.
    if (img.entries.empty()) {
        img.tam_fdatos = 0;
        img.free.clear();
    }
    return img;
}

// Sets the variable to "1" for the life of the object. The destructor removes the variable and
// does not restore an earlier value, so one set outside the test run is gone after the first use.
class ScopedEnvFlag {
public:
    explicit ScopedEnvFlag(const char* name) : name_(name) { setenv(name, "1", 1); }
    ~ScopedEnvFlag() { unsetenv(name_); }
    // A copy would unset the variable when the first of the two objects ends, while the other
    // still counts on it.
    ScopedEnvFlag(const ScopedEnvFlag&) = delete;
    ScopedEnvFlag& operator=(const ScopedEnvFlag&) = delete;

private:
    // The pointer is kept, not the text, so the name must outlive the object, as a string literal
    // does.
    const char* name_;
};

void replace_contents(plat::File& f, const std::string& bytes) {
    // Cutting first matters when the new bytes are fewer than the old ones, whose tail would
    // otherwise stay behind them. An ASSERT that fails here leaves just this helper; the calling
    // test runs on.
    ASSERT_EQ(f.truncate(0), 0);
    ASSERT_EQ(f.pwrite(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

std::string contents(plat::File& f) {
    const int64_t n = f.size();
    // A negative size is an error and gives an empty string, since the cast to size_t would
    // otherwise ask for an enormous one.
    std::string out(static_cast<size_t>(n < 0 ? 0 : n), '\0');
    if (!out.empty()) {
        EXPECT_EQ(f.pread(0, out.data(), out.size()), n);
    }
    return out;
}

// Loads through the file the handle already has open, so whatever replace_contents put there is
// what the load sees.
void load(orvalo_s& h) { load_index(h, h.fidx->file()); }

// A database in a real temporary directory: the index file holds the given
// bytes and the data file has the given length (sparse when large).
class IndexFileTest : public ::testing::Test {
protected:
    std::unique_ptr<orvalo_s> open_with(const std::string& idx, uint64_t data_length) {
        {
            // Each stream is a temporary that closes at the end of its statement, so both files
            // exist and are complete before the resize and the open that follow.
            std::ofstream(base_ + ".idx", std::ios::binary | std::ios::trunc) << idx;
            std::ofstream(base_ + ".dat", std::ios::binary | std::ios::trunc);
        }
        std::filesystem::resize_file(base_ + ".dat", data_length);
        auto h = test::open_files(base_);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The handle may therefore be null, and the callers check it before use.
        EXPECT_NE(h, nullptr);
        return h;
    }

    // A handle loaded from img, with a data file long enough for its blocks.
    std::unique_ptr<orvalo_s> loaded(const IndexImage& img, uint64_t data_length = 100) {
        // A 64-bit image overrides the caller's length. The loader takes the width from the data
        // file, and with 100 bytes it would read the 8-byte offsets as 4-byte ones.
        if (img.offsets_64) data_length = k64BitDataLength;
        auto h = open_with(build_index(img), data_length);
        if (h) {
            EXPECT_NO_FATAL(load(*h));
        }
        return h;
    }

    test::TempDir dir_;
    // Members are initialised in the order they are declared, and this one uses dir_, so dir_ must
    // stay above it.
    std::string base_ = dir_.file("db");
};

// ---- loading ------------------------------------------------------------------

TEST_F(IndexFileTest, LoadsTheSampleOfEveryVersion) {
    struct Case {
        uint16_t version;
        bool offsets_64;
    } cases[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {3, true}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.offsets_64 ? " 64" : " 32"));
        const IndexImage img = sample_image(c.version, c.offsets_64);
        // For versions 0 to 3 this length is what tam_fdatos must show after the load, while
        // version 4 keeps the length stored in its index.
        const uint64_t data_length = c.offsets_64 ? k64BitDataLength : 123;
        auto h = open_with(build_index(img), data_length);
        ASSERT_NE(h, nullptr);
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_FATAL(load(*h)));
        EXPECT_EQ(describe(*h), describe(as_loaded(img, data_length)));
        // The fields that live only in memory start at their absent values.
        const blqocup* e = h->claves.at(0);
        EXPECT_EQ(e->bloque_en_memoria, FALSO);
        EXPECT_EQ(e->relacion_en_memoria, FALSO);
        EXPECT_EQ(e->posicion_bloque, kNoSlot);
        EXPECT_EQ(e->posicion_relacion, kNoSlot);
        EXPECT_EQ(e->num_bloqueos, 0u);
        EXPECT_EQ(e->id_cliente, kNoClient);
    }
}

TEST_F(IndexFileTest, OldKeysLoseTheirPaddingBlanks) {
    // Version 2, keys three characters wide: "A  " and "B  " are A and B.
    Bytes b;
    // After 0xFFFF come the version, 2, and the key width, 3. A version 0 file has neither of the
    // first two fields and starts directly with the width.
    b.u16(0xFFFF).u16(2).u16(3).u32(0);
    b.u32(2).u32(0);
    b.raw("A  ").i32(0).u32(4).u32(0);
    // B has no data block: a file with 32-bit offsets writes INTSAFE_INT64_MAX as 0x7FFFFFFF, and
    // the loader must turn it back into the wide value.
    b.raw("B  ").i32(0x7FFFFFFF).u32(0).u32(0);
    auto h = open_with(b.data(), 4);
    ASSERT_NE(h, nullptr);
    EXPECT_NO_FATAL(load(*h));
    ASSERT_EQ(h->claves.size(), 2u);
    EXPECT_EQ(h->claves.at(0)->key(), "A");
    EXPECT_EQ(h->claves.at(1)->key(), "B");
    EXPECT_EQ(h->claves.at(1)->offset_datos, INTSAFE_INT64_MAX);
    // Dropping the blanks shortens the keys, but the width recorded in the handle stays the one
    // from the file.
    EXPECT_EQ(h->tamClave, 3);
    EXPECT_EQ(h->version, 2);
}

TEST_F(IndexFileTest, OffsetWidthFollowsTheDataFileLength) {
    // One byte short of 0x7FFFFFFF keeps 32-bit offsets; 0x7FFFFFFF switches
    // to 64-bit ones. Each file is readable only with its own width.
    struct Case {
        uint64_t data_length;
        bool offsets_64;
    } cases[] = {{k64BitDataLength - 1, false}, {k64BitDataLength, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_length);
        IndexImage img = sample_image(4, c.offsets_64);
        // 0x1'0000'0000 is 2^32, which four bytes cannot hold, while 0x7000'0000 still lies under
        // the 32-bit limit. The larger one also lies past the end of its data file, and the load
        // must accept it: a plain load does not hold blocks against that length.
        img.entries[3].offset_datos = c.offsets_64 ? 0x1'0000'0000 : 0x7000'0000;
        auto h = open_with(build_v4(img), c.data_length);
        ASSERT_NE(h, nullptr);
        EXPECT_NO_FATAL(load(*h));
        EXPECT_EQ(h->offsets_64, c.offsets_64 ? 1u : 0u);
        EXPECT_EQ(describe(*h), describe(img));
    }
}

TEST_F(IndexFileTest, LoadEmptiesPendingBlocksAndReplacesTheIndex) {
    auto h = loaded(sample_image(4));
    ASSERT_NE(h, nullptr);
    const unsigned char bytes[] = {1, 2, 3};
    // Both lists tie a pending block to a key entry of the current index. The load replaces those
    // entries, so a block left in a list would refer to a key that is gone.
    h->bloques_en_memoria.add(h->claves.at(0), bytes);
    h->relaciones_en_memoria.add(h->claves.at(1), bytes);

    IndexImage other;
    other.tam_fdatos = 7;
    other.entries = {{"only", 0, 7}};
    replace_contents(h->fidx->file(), build_v4(other));
    EXPECT_NO_FATAL(load(*h));
    EXPECT_EQ(h->bloques_en_memoria.count(), 0u);
    EXPECT_EQ(h->relaciones_en_memoria.count(), 0u);
    EXPECT_EQ(describe(*h), describe(other));
}

TEST_F(IndexFileTest, OldIndexWithoutKeysMustStoreNothing) {
    struct Case {
        const char* name;
        uint64_t tam;
        std::vector<ImageFree> free;
        const char* fatal;  // "" loads
    } cases[] = {
        {"empty", 0, {}, ""},
        {"stored length", 50, {}, "fichero->tam_fdatos == 0"},
        {"free block", 0, {{0, 5}}, "fichero->num_bloques_libres == 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexImage img;
        img.version = 3;
        img.tamClave = 4;
        img.tam_fdatos = c.tam;
        img.free = c.free;
        // The data file has 100 bytes, yet the case that loads must end with tam_fdatos at 0:
        // without keys an old index does not take the data file's length.
        auto h = open_with(build_old(img), 100);
        ASSERT_NE(h, nullptr);
        EXPECT_FATAL(load(*h), c.fatal);
        if (*c.fatal == '\0') {
            EXPECT_EQ(h->tam_fdatos, 0u);
        }
    }
    // With keys, the data file must not be empty.
    IndexImage img = sample_image(2);
    auto h = open_with(build_old(img), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_FATAL(load(*h), "tamfich > 0");
}

// ---- damaged files ------------------------------------------------------------

struct Damage {
    const char* name;
    // The bytes are built when the case runs, so a failure inside a builder is reported under that
    // case's name.
    std::function<std::string()> bytes;
    // The text of the check that must stop the load. It is compared whole, so a file refused by
    // some other check fails the test.
    const char* fatal;
    // The offset width of the damaged bytes. The handle is first opened with a good index of the
    // same width, because replacing the index leaves alone the data file that decides the width.
    bool offsets_64 = false;
};

std::string sample_with(uint16_t version, const std::function<void(IndexImage&)>& change,
                        bool offsets_64 = false) {
    IndexImage img = sample_image(version, offsets_64);
    // The change is made on the image and not on the bytes, so the rest of the file stays well
    // formed and the load gets as far as the check under test. build_index then picks the layout
    // by the version.
    change(img);
    return build_index(img);
}

std::vector<Damage> damages() {
    const char* kCount = "count * item size <= bytes remaining";
    const char* kOrder = "strcmp(blqocup_ant->clave, blqocup->clave) < 0";
    // Old keys have one fixed width, so a single check covers both counts of an old file. Version
    // 4 keys carry their own lengths, and each count is checked against the bytes that remain.
    const char* kFits = "num_claves and num_bloques_libres fit in the file";
    return {
        {"version field 0",
         [] {
             IndexImage i = sample_image(4);
             // build_v4 is called directly here, because build_index would answer version 0 with
             // the version 0 layout, which has no version field to damage.
             i.version = 0;
             return build_v4(i);
         },
         "fichero->version >= 1"},
        {"version 6",
         [] {
             IndexImage i = sample_image(4);
             i.version = 6;
             return build_v4(i);
         },
         "fichero->version <= i_VERSION_ACTUAL"},
        {"v4 keys out of order",
         [] {
             // The order check is a strict less-than, so it catches a swapped pair and, in the
             // next case, two equal keys.
             return sample_with(4, [](IndexImage& i) { std::swap(i.entries[1], i.entries[2]); });
         },
         kOrder},
        {"v4 duplicate key",
         [] { return sample_with(4, [](IndexImage& i) { i.entries[2].clave = "beta"; }); }, kOrder},
        {"v3 keys out of order",
         [] {
             return sample_with(3, [](IndexImage& i) { std::swap(i.entries[0], i.entries[1]); });
         },
         kOrder},
        {"v0 duplicate key",
         [] { return sample_with(0, [](IndexImage& i) { i.entries[1].clave = "alpha"; }); },
         kOrder},
        {"v4 empty key",
         [] {
             // The empty key goes to the front, where it sorts correctly, so the length check is
             // what stops the load and not the order check.
             return sample_with(
                 4, [](IndexImage& i) { i.entries.insert(i.entries.begin(), ImageEntry{""}); });
         },
         "longitud_clave > 0"},
        {"v4 key with a NUL byte",
         [] {
             // The explicit length of 4 keeps the bytes after the NUL; a string made from the bare
             // literal would end at "ga".
             return sample_with(
                 4, [](IndexImage& i) { i.entries[2].clave = std::string("ga\0m", 4); });
         },
         "memchr(clave, 0, longitud_clave) == NULL"},
        {"v2 key with a NUL byte",
         [] {
             // In a fixed-width key the NUL shows through the string length: here it is 1, short
             // of the key width. Version 4 has a stored length and searches the key for the NUL
             // instead.
             return sample_with(
                 2, [](IndexImage& i) { i.entries[1].clave = std::string("b\0ta", 4); });
         },
         "cad_longitud_cadena(clave)==tamClave"},
        {"v1 blank key",
         [] { return sample_with(1, [](IndexImage& i) { i.entries[0].clave = "      "; }); },
         "longitud_clave > 0"},
        {"v4 negative data offset",
         [] { return sample_with(4, [](IndexImage& i) { i.entries[1].offset_datos = -30; }); },
         "offset_datos >= 0"},
        {"v3 negative data offset",
         [] { return sample_with(3, [](IndexImage& i) { i.entries[1].offset_datos = -1; }); },
         "offset_datos >= 0"},
        {"v4 size without a data block",
         [] { return sample_with(4, [](IndexImage& i) { i.entries[2].tamanyo_datos = 9; }); },
         "offset_datos != INTSAFE_INT64_MAX || tamanyo_datos == 0"},
        {"v4 relation size without a relation block",
         [] {
             // This entry has no relation block, so a size of 4 claims a relation whose offset is
             // the mark for none.
             return sample_with(4, [](IndexImage& i) {
                 i.entries[1].tamanyo_relaciones = 4;  // written as 0x7FFFFFFF
             });
         },
         "offset_relaciones >= 0 && offset_relaciones != INTSAFE_INT64_MAX"},
        {"v2 negative relation offset",
         [] { return sample_with(2, [](IndexImage& i) { i.entries[0].offset_relaciones = -8; }); },
         "offset_relaciones >= 0 && offset_relaciones != INTSAFE_INT64_MAX"},
        {"v4 data block past 2^63",
         [] {
             // The offset alone is valid, neither negative nor the mark for no block; adding the
             // block's size is what passes INT64_MAX. The same holds for the next two cases. They
             // need the 64-bit width, as such offsets do not fit in four bytes.
             return sample_with(
                 4, [](IndexImage& i) { i.entries[3].offset_datos = INT64_MAX - 5; }, true);
         },
         "offset_datos + tamanyo_datos <= INTSAFE_INT64_MAX", true},
        {"v4 relation block past 2^63",
         [] {
             return sample_with(
                 4, [](IndexImage& i) { i.entries[0].offset_relaciones = INT64_MAX - 1; }, true);
         },
         "offset_relaciones + tamanyo_relaciones <= INTSAFE_INT64_MAX", true},
        {"v4 free block past 2^63",
         [] {
             return sample_with(
                 4, [](IndexImage& i) { i.free[1].offset = INT64_MAX - 2; }, true);
         },
         "blqlibre->offset + blqlibre->tamanyo <= INTSAFE_INT64_MAX", true},
        {"v4 negative free offset",
         [] { return sample_with(4, [](IndexImage& i) { i.free[0].offset = -15; }); },
         "blqlibre->offset >= 0"},
        {"v1 negative free offset",
         [] { return sample_with(1, [](IndexImage& i) { i.free[1].offset = -1; }); },
         "blqlibre->offset >= 0"},
        {"v4 end mark", [] { return sample_with(4, [](IndexImage& i) { i.end_mark = 7; }); },
         "marca_final == 0"},
        {"v4 huge key count",
         [] { return sample_with(4, [](IndexImage& i) { i.key_count = 0xFFFFFFFF; }); }, kCount},
        {"v4 huge free count",
         [] { return sample_with(4, [](IndexImage& i) { i.free_count = 0xFFFFFFFF; }); }, kCount},
        {"v4 64-bit huge key count",
         [] {
             // 0x10000000 is 2^28: multiplied by an item size of 16 bytes or more it no longer
             // fits in 32 bits, so a product kept that narrow could wrap to a small number and
             // pass.
             return sample_with(
                 4, [](IndexImage& i) { i.key_count = 0x10000000; }, true);
         },
         kCount, true},
        {"v4 huge key length",
         [] {
             Bytes b;
             // One key claims 0xFFFFFFF0 bytes and three follow. The length starts at byte 14 and
             // its bytes would start at 18; 18 + 0xFFFFFFF0 wraps to 2 in 32 bits, which is why
             // the check compares the length with the bytes remaining.
             b.u16(0xFFFF).u16(4).u16(0xFFFF).u32(0).u32(1).u32(0xFFFFFFF0).raw("abc");
             // These fields fill up the entry, so the count of one key fits in the file and the
             // key length is what gets refused.
             b.i32(0).u32(0).u32(0).u32(0).u32(0);
             return b.data();
         },
         "length <= bytes remaining"},
        {"v3 huge key count",
         [] { return sample_with(3, [](IndexImage& i) { i.key_count = 0xFFFFFFFF; }); }, kFits},
        {"v0 huge free count",
         [] { return sample_with(0, [](IndexImage& i) { i.free_count = 0xFFFFFFFF; }); }, kFits},
        {"v2 key wider than the file",
         [] {
             return sample_with(2,
                                [](IndexImage& i) {
                                    // One key of 65535 characters and no free blocks, cut to 100
                                    // bytes: the count of 1 is harmless, and the width alone makes
                                    // the keys too big for the file.
                                    i.tamClave = 0xFFFF;
                                    i.entries.resize(1);
                                    i.free.clear();
                                    i.entries[0].clave = "x";
                                })
                 .substr(0, 100);
         },
         kFits},
    };
}

TEST_F(IndexFileTest, DamageIsFatalAndLeavesTheHandleAsItWas) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        const IndexImage good = sample_image(4, d.offsets_64);
        auto h = loaded(good);
        ASSERT_NE(h, nullptr);
        // A load must change nothing in the handle until the whole file has been accepted, and
        // this text is what proves it after the failure.
        const std::string before = describe(*h);
        replace_contents(h->fidx->file(), d.bytes());
        std::string text;
        // fatal_expression runs the load and gives the text of the check that stopped it, or an
        // empty string if none did; the full report goes to text.
        EXPECT_EQ(test::fatal_expression([&] { load(*h); }, &text), d.fatal);
        // The report says where: the file's path.
        EXPECT_NE(text.find(base_ + ".idx"), std::string::npos) << text;
        EXPECT_EQ(describe(*h), before);
    }
}

TEST_F(IndexFileTest, EveryTruncationIsFatalAndLeavesTheHandleAsItWas) {
    struct Case {
        uint16_t version;
        bool offsets_64;
    } cases[] = {{0, false}, {1, false}, {3, false}, {4, false}, {4, true}};
    for (const Case& c : cases) {
        const IndexImage img = sample_image(c.version, c.offsets_64);
        const std::string full = build_index(img);
        auto h = loaded(sample_image(4, c.offsets_64));
        ASSERT_NE(h, nullptr);
        const std::string before = describe(*h);
        // Starts with the empty file and ends one byte short of the full one, so a cut falls
        // inside each field and on each border between fields.
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE("version " + std::to_string(c.version) + " cut at " + std::to_string(n));
            replace_contents(h->fidx->file(), full.substr(0, n));
            // Which check fires depends on where the cut falls, so the test asks just that one
            // does.
            EXPECT_NE(test::fatal_expression([&] { load(*h); }), "");
            // ASSERT ends the test at the first change; a handle altered by one cut would
            // otherwise fail again for each later one.
            ASSERT_EQ(describe(*h), before);
        }
        // The uncut bytes must load into the same handle, which shows that the cuts were refused
        // and not the image, and that the failed loads left the handle usable.
        replace_contents(h->fidx->file(), full);
        EXPECT_NO_FATAL(load(*h));
    }
}

// ---- the overlap validation -----------------------------------------------------

TEST_F(IndexFileTest, OverlapsAreFatalUnderChequeaIdx) {
    struct Case {
        const char* name;
        std::function<void(IndexImage&)> change;
        const char* fatal;
    } cases[] = {
        {"sound sample", [](IndexImage&) {}, ""},
        {"data blocks", [](IndexImage& i) { i.entries[3].offset_datos = 45; },
         "interseccionan_ocupados==FALSO"},
        {"data block and free block", [](IndexImage& i) { i.free[0].offset = 5; },
         "interseccionan_ocupados_libres == FALSO"},
        {"free blocks",
         [](IndexImage& i) {
             // Bytes 20 and 21 lie in the gap between the data blocks, which runs from 10 to 30,
             // so this block can collide with another free block but not with data.
             i.free.push_back({20, 2});
         },
         "interseccionan_libres == FALSO"},
        {"relation block over a data block, not checked",
         [](IndexImage& i) { i.entries[0].offset_relaciones = 35; }, ""},
        {"free block touching data blocks on both sides",
         [](IndexImage& i) {
             // The block covers bytes 10 to 29, between a data block that ends at 10 and one that
             // starts at 30. Ranges exclude their end, so touching is not overlapping.
             i.free[0] = {10, 20};
         },
         ""},
        {"empty free block at the start of a data block",
         [](IndexImage& i) {
             // The data block is the first of the pair, and both start at 30. An empty block there
             // counts as an overlap, because 30 is not at or past the end of the data block.
             i.free[1] = {30, 0};
         },
         "interseccionan_ocupados_libres == FALSO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexImage img = sample_image(4);
        c.change(img);
        auto h = open_with(build_v4(img), 100);
        ASSERT_NE(h, nullptr);
        {
            // The inner braces end the flag before the load that follows. The same process loads
            // with and without the variable, so the loader has to look it up at each load.
            ScopedEnvFlag flag("CHEQUEA_IDX");
            EXPECT_FATAL(load(*h), c.fatal);
        }
        // Without the variable the file loads, and the check finds the same.
        EXPECT_NO_FATAL(load(*h));
        // check_index works on the loaded handle and does not depend on the variable, so it must
        // give the verdict that the load gave under it.
        EXPECT_FATAL(check_index(*h), c.fatal);
    }
}

// Every pair compared in list order, as the validation is defined.
Overlap pairwise(const std::vector<BlockRange>& data, const std::vector<BlockRange>& free) {
    // The result depends on which range comes first when one is empty. For {5,3} and {5,0}, 5 >= 8
    // is false, so they intersect; for {5,0} and {5,3}, 5 >= 5 is true, so they do not.
    const auto intersect = [](const BlockRange& a, const BlockRange& b) {
        if (a.offset > b.offset) return !(b.offset + b.length <= a.offset);
        return !(b.offset >= a.offset + a.length);
    };
    // The three groups are tried in a fixed order and the first hit decides, so a set with
    // overlaps of several kinds gives kDataData before kDataFree, and that before kFreeFree.
    for (size_t i = 0; i < data.size(); ++i)
        for (size_t j = i + 1; j < data.size(); ++j)
            if (intersect(data[i], data[j])) return Overlap::kDataData;
    // The data block is the first argument here, whatever the offsets, which settles the cases
    // where one of the two is empty.
    for (const BlockRange& d : data)
        for (const BlockRange& f : free)
            if (intersect(d, f)) return Overlap::kDataFree;
    for (size_t i = 0; i < free.size(); ++i)
        for (size_t j = i + 1; j < free.size(); ++j)
            if (intersect(free[i], free[j])) return Overlap::kFreeFree;
    return Overlap::kNone;
}

TEST(FindOverlap, GivesTheVerdictOfComparingEveryPair) {
    // Cases where the order of a pair matters, spelt out.
    struct Case {
        std::vector<BlockRange> data, free;
        Overlap expected;
    } cases[] = {
        {{{5, 0}, {5, 3}}, {}, Overlap::kNone},       // the empty one comes first
        {{{5, 3}, {5, 0}}, {}, Overlap::kDataData},   // the empty one lies at its start
        {{{0, 10}, {5, 0}}, {}, Overlap::kDataData},  // empty inside
        {{{0, 10}, {10, 0}}, {}, Overlap::kNone},     // empty at the end
        {{{0, 5}, {5, 5}}, {{10, 5}}, Overlap::kNone},
        {{{5, 0}}, {{5, 3}}, Overlap::kNone},  // a data block counts first
        {{{5, 3}}, {{5, 0}}, Overlap::kDataFree},
        {{{9, 2}}, {{0, 10}}, Overlap::kDataFree},
        {{}, {{0, 3}, {2, 1}}, Overlap::kFreeFree},
    };
    for (const Case& c : cases) EXPECT_EQ(find_overlap(c.data, c.free), c.expected);

    // The fixed seed gives the same sequence in each run, so a case number reported on failure can
    // be reproduced.
    std::mt19937 rng(1234);
    const auto ranges = [&](int max_count) {
        std::vector<BlockRange> out(rng() % (max_count + 1));
        // Offsets run from 0 to 23 and lengths from 0 to 4. The small ranges make equal offsets,
        // touching blocks and empty blocks frequent, which is where the order of a pair matters.
        for (BlockRange& r : out) r = {rng() % 24, rng() % 5};
        return out;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::vector<BlockRange> data = ranges(6);
        const std::vector<BlockRange> free = ranges(4);
        ASSERT_EQ(find_overlap(data, free), pairwise(data, free)) << "case " << i;
    }
}

// ---- writing ------------------------------------------------------------------

TEST_F(IndexFileTest, WritesVersion4ThatLoadsBackAlike) {
    struct Case {
        uint16_t version;
        bool offsets_64;
    } cases[] = {{4, false}, {4, true}, {0, false}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.offsets_64 ? " 64" : " 32"));
        const IndexImage img = sample_image(c.version, c.offsets_64);
        const uint64_t data_length = c.offsets_64 ? k64BitDataLength : 100;
        auto h = open_with(build_index(img), data_length);
        ASSERT_NE(h, nullptr);
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_FATAL(load(*h)));
        // write_index refuses to run unless both flags are set, and a load alone does not count as
        // a change.
        h->hay_cambios = h->hay_cambios_en_idx = true;
        EXPECT_NO_FATAL(write_index(*h));

        // The expected file goes through both steps: a version 0 image first loses its relations
        // and takes the data file's 100 bytes as its length, and then becomes version 4.
        const IndexImage expected = as_saved(as_loaded(img, data_length));
        EXPECT_EQ(contents(h->fidx->file()), build_v4(expected));
        EXPECT_EQ(h->version, 4);

        // A second handle reads the path afresh, so the comparison rests on what was written and
        // not on what the first handle still has in memory.
        auto again = test::open_files(base_);
        ASSERT_NE(again, nullptr);
        EXPECT_NO_FATAL(load(*again));
        EXPECT_EQ(describe(*again), describe(expected));
    }
}

TEST_F(IndexFileTest, EmptyDatabaseWritesNoLengthAndDropsItsFreeBlock) {
    auto h = loaded(IndexImage{});
    ASSERT_NE(h, nullptr);
    h->tam_fdatos = 77;
    // One free block covers the whole stored length of 77, the state in which a database without
    // keys may be saved.
    h->libres->append({0, 77});
    h->hay_cambios = h->hay_cambios_en_idx = true;
    EXPECT_NO_FATAL(write_index(*h));
    EXPECT_EQ(contents(h->fidx->file()), build_v4(IndexImage{}));
    EXPECT_EQ(h->tam_fdatos, 0u);
    EXPECT_EQ(h->libres->count(), 0u);

    // Two free blocks in a database without keys is a broken state.
    h->libres->append({0, 7});
    h->libres->append({9, 7});
    // Taken before the refused write, to show that the check comes ahead of any change to the
    // file.
    const std::string written = contents(h->fidx->file());
    EXPECT_FATAL(write_index(*h), "fichero->num_bloques_libres == 1");
    EXPECT_EQ(h->libres->count(), 2u);
    EXPECT_EQ(contents(h->fidx->file()), written);
}

TEST_F(IndexFileTest, RefusedValuesLeaveFileAndHandleAsTheyWere) {
    // Enough keys that the stream's buffer fills many times before the last
    // one: a value refused at the end must still leave the file untouched.
    IndexImage big;
    big.tam_fdatos = 0;
    // The blocks lie end to end, 10 bytes each, so the keys cover 1,200,000 bytes and the free
    // block below sits at 1,200,000 to 1,200,005. The data file of 2,000,000 bytes holds them all
    // and keeps the offsets at 32 bits.
    for (uint32_t i = 0; i < 120000; ++i) {
        char key[16];
        // The zeros make the text order equal the number order, which the loader demands: without
        // them "key10" would sort before "key9". The key has 11 characters and fits in the buffer
        // with its NUL.
        std::snprintf(key, sizeof key, "key%08u", i);
        big.entries.push_back({key, static_cast<int64_t>(big.tam_fdatos), 10});
        big.tam_fdatos += 10;
    }
    big.free = {{static_cast<int64_t>(big.tam_fdatos), 5}};
    auto h = open_with(build_v4(big), 2000000);
    ASSERT_NE(h, nullptr);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_FATAL(load(*h)));
    const std::string file = contents(h->fidx->file());
    ASSERT_GT(file.size(), 2 * plat::kStreamBufferSize);
    // Points into the loaded index, so the cases may change this entry, but nothing in them may
    // load again and replace it.
    blqocup* last = h->claves.at(h->claves.size() - 1);

    struct Case {
        const char* name;
        std::function<void()> damage;
        // Empty for the two flag cases, because the loop sets both flags again after each undo.
        std::function<void()> undo;
        const char* fatal;
    } cases[] = {
        {"no index change", [&] { h->hay_cambios_en_idx = false; }, [] {},
         "fichero->hay_cambios_en_idx == CIERTO"},
        {"no change", [&] { h->hay_cambios = false; }, [] {}, "fichero->hay_cambios == CIERTO"},
        {"length over 32 bits", [&] { h->tam_fdatos = 0x1'0000'0000; },
         [&] { h->tam_fdatos = big.tam_fdatos; }, "dato <= ULONG_MAX"},
        {"offset over 32 bits", [&] { last->offset_datos = 0x8000'0000; },
         [&] { last->offset_datos = big.entries.back().offset_datos; },
         "dato >= LONG_MIN && dato <= LONG_MAX"},
        {"offset that reads back as no block", [&] { last->offset_datos = 0x7FFF'FFFF; },
         [&] { last->offset_datos = big.entries.back().offset_datos; }, "dato != 0x7FFFFFFF"},
        {"negative offset", [&] { last->offset_datos = -4; },
         [&] { last->offset_datos = big.entries.back().offset_datos; }, "offset_datos >= 0"},
        {"relation offset without size", [&] { last->offset_relaciones = 3; },
         [&] { last->offset_relaciones = INTSAFE_INT64_MAX; },
         "tamanyo_relaciones != 0 || offset_relaciones == INTSAFE_INT64_MAX"},
        {"free offset over 32 bits",
         [&] {
             h->libres->clear();
             // 0x9000'0000 is 2415919104, above the 32-bit maximum of 2147483647, though it is a
             // valid offset in memory. The free block is written from the handle's list, so the
             // value is refused there.
             h->libres->append({0x9000'0000, 1});
         },
         [&] {
             h->libres->clear();
             h->libres->append({big.free[0].offset, big.free[0].tamanyo});
         },
         "dato >= LONG_MIN && dato <= LONG_MAX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are set before the damage, since two of the cases consist in clearing one of
        // them.
        h->hay_cambios = h->hay_cambios_en_idx = true;
        const std::string handle_before = describe(*h);
        const uint64_t date_before = h->fecha_idx;
        c.damage();
        EXPECT_FATAL(write_index(*h), c.fatal);
        // EXPECT_TRUE on the comparison keeps a failure short: EXPECT_EQ would print both files,
        // whose keys alone take 1,320,000 bytes.
        EXPECT_TRUE(contents(h->fidx->file()) == file);
        EXPECT_EQ(h->fecha_idx, date_before);
        c.undo();
        h->hay_cambios = h->hay_cambios_en_idx = true;
        // Shows two things at once: the undo put the damaged value back, and the refused write
        // changed nothing else that describe prints.
        EXPECT_EQ(describe(*h), handle_before);
    }
    // Undone, the same handle writes the same file.
    EXPECT_NO_FATAL(write_index(*h));
    EXPECT_TRUE(contents(h->fidx->file()) == file);
}

TEST_F(IndexFileTest, DatesOfSuccessiveSavesDifferAndMatchTheFile) {
    auto h = loaded(sample_image(4));
    ASSERT_NE(h, nullptr);
    uint64_t previous = h->fecha_idx;
    for (int i = 0; i < 3; ++i) {
        h->hay_cambios = h->hay_cambios_en_idx = true;
        EXPECT_NO_FATAL(write_index(*h));
        int64_t on_disk = 0;
        ASSERT_EQ(h->fidx->file().mtime_ns(&on_disk), 0);
        // fecha_idx holds the index file's modification time in nanoseconds, so it must be taken
        // after the last operation that touches the file.
        EXPECT_EQ(h->fecha_idx, static_cast<uint64_t>(on_disk));
        EXPECT_NE(h->fecha_idx, previous);
        previous = h->fecha_idx;
    }
}

// ---- with the in-memory file system: faults, clocks, locks ---------------------

class IndexFileFaultTest : public ::testing::Test {
protected:
    IndexFileFaultTest() {
        // The files are put straight into the in-memory system, which is already the current one
        // because the members are constructed before this body runs.
        env_.write_file("d/db.idx", build_v4(sample_image(4)));
        env_.write_file("d/db.dat", std::string(100, 'x'));
    }

    std::unique_ptr<orvalo_s> open() {
        auto h = test::open_files("d/db");
        EXPECT_NE(h, nullptr);
        return h;
    }

    test::FaultEnv env_;
    // Declared after env_, whose address it takes, and so destroyed before it; the order of the
    // two must stay.
    test::ScopedCurrentEnv current_{&env_};
};

TEST_F(IndexFileFaultTest, FailedWriteCutOrSyncIsFatalNamingFileAndError) {
    struct Case {
        test::OpKind kind;
        const char* fatal;
    } cases[] = {
        {test::OpKind::kWrite, "write of the file succeeded"},
        {test::OpKind::kTruncate, "truncate of the index file succeeded"},
        {test::OpKind::kSync, "sync of the index file succeeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(test::op_kind_name(c.kind)));
        auto h = open();
        ASSERT_NE(h, nullptr);
        // Each round opens the files that the previous fault left behind. They still load, because
        // the interrupted save was writing the same bytes that were already there.
        ASSERT_EQ(read_index_at_open(*h, false), IndexRead::kLoaded);
        h->hay_cambios = h->hay_cambios_en_idx = true;
        const uint64_t date = h->fecha_idx;
        test::FaultRule rule;
        // Counting from the operations done so far places the fault at the next change, whatever
        // opening and loading needed. The path and the kind then narrow it to one step of the
        // save.
        rule.first = env_.mutating_ops() + 1;
        rule.error = ENOSPC;
        rule.path_contains = "db.idx";
        rule.kind = c.kind;
        env_.add_fault(rule);
        std::string text;
        EXPECT_EQ(test::fatal_expression([&] { write_index(*h); }, &text), c.fatal);
        EXPECT_NE(text.find("d/db.idx"), std::string::npos) << text;
        // error_text takes the error as a negative number, while the rule above takes the positive
        // ENOSPC.
        EXPECT_NE(text.find(plat::error_text(-ENOSPC)), std::string::npos) << text;
        // The save did not finish, so the handle must keep the date it had and not take one from a
        // file in an unknown state.
        EXPECT_EQ(h->fecha_idx, date);
        // The rule would otherwise still be in force when the next round saves, and its kind of
        // failure could come first.
        env_.clear_faults();
    }
}

TEST_F(IndexFileFaultTest, CoarseClockStillGivesEverySaveANewerDate) {
    // The clock moves in steps of one second, so without further care the three saves would all
    // carry the same date.
    env_.set_clock_granularity_ns(1'000'000'000);
    auto h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(read_index_at_open(*h, false), IndexRead::kLoaded);
    uint64_t previous = h->fecha_idx;
    for (int i = 0; i < 3; ++i) {
        h->hay_cambios = h->hay_cambios_en_idx = true;
        EXPECT_NO_FATAL(write_index(*h));
        int64_t on_disk = 0;
        ASSERT_EQ(env_.mtime_ns("d/db.idx", &on_disk), 0);
        EXPECT_EQ(h->fecha_idx, static_cast<uint64_t>(on_disk));
        // The clock has not moved past its second: each save steps by 1 ns.
        EXPECT_EQ(h->fecha_idx, previous + 1);
        previous = h->fecha_idx;
    }
}

TEST_F(IndexFileFaultTest, ReadAtOpenRefusesShortFiles) {
    // 14 bytes: a version 0 file without keys, the shortest loadable one.
    Bytes shortest;
    // The first field is the key width, 8, and not a version: 2 bytes plus three times 4 make the
    // 14.
    shortest.u16(8).u32(0).u32(0).u32(0);
    ASSERT_EQ(shortest.size(), TAM_MIN_FICH_IDX);
    env_.write_file("d/db.idx", shortest.data());
    {
        auto h = open();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(read_index_at_open(*h, true), IndexRead::kLoaded);
        EXPECT_EQ(h->version, 0);
        EXPECT_EQ(h->tamClave, 8);
        EXPECT_EQ(h->claves.size(), 0u);
        int64_t date = 0;
        ASSERT_EQ(env_.mtime_ns("d/db.idx", &date), 0);
        EXPECT_EQ(h->fecha_idx, static_cast<uint64_t>(date));
    }

    // One byte under the minimum, so the length check has to refuse the file before any field is
    // read.
    env_.write_file("d/db.idx", shortest.data().substr(0, 13));
    {
        auto h = open();
        ASSERT_NE(h, nullptr);
        // The second argument decides how a short file is reported: with true the caller gets
        // kTooShort back, with false the same file is fatal.
        EXPECT_EQ(read_index_at_open(*h, true), IndexRead::kTooShort);
        EXPECT_FATAL(read_index_at_open(*h, false), "tam_fichero >= TAM_MIN_FICH_IDX");
    }
}

}  // namespace
}  // namespace orv
