// Damaged index files of version 5: a base and the records later saves
// appended to it, cut, flipped, reordered, mixed with another base's records
// or followed by stray bytes. Every such file is refused with a fatal
// internal error that names the index file, by an open and by a reader that
// catches up by the records; never a crash, never a key set other than one a
// save wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/env.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/file_bytes.h"
#include "support/index_v5_layout.h"
#include "support/test_db.h"

namespace {

using namespace orv::test;

constexpr char kWhole[] = "a record of the index file is whole";
constexpr char kBegins[] = "a record of the index file begins here";
constexpr char kRecordSum[] = "the record's checksum matches";
constexpr char kFollows[] = "the record follows the base and the records before it";
constexpr char kBaseWhole[] = "the base of the index file is whole";
constexpr char kBaseSum[] = "the base's checksum matches";
// The body's fixed part: serial, number, tam_fdatos and the three counts.
constexpr size_t kBodyFixed = 8 + 8 + 8 + 4 + 4 + 4;

// Two states compared, with their first difference as the message.
::testing::AssertionResult same(const DbState& got, const DbState& want) {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << first_difference(got, want);
}

// Calls f(field, bytes) with the bytes of good changed in one bit of one
// byte of the field, for every byte of every field, a low and a high bit.
template <class F>
void for_each_flip(const std::string& good, const std::vector<V5Field>& fields, F&& f) {
    for (const V5Field& field : fields) {
        for (size_t i = 0; i < field.size; ++i) {
            for (unsigned char bit : {0x01, 0x80}) {
                SCOPED_TRACE(field.name + ", byte " + std::to_string(i) + ", bit " +
                             std::to_string(bit));
                std::string bad = good;
                bad[field.offset + i] = static_cast<char>(bad[field.offset + i] ^ bit);
                f(field, bad);
            }
        }
    }
}

std::string key(int i) { return (i < 10 ? "k0" : "k") + std::to_string(i); }

// A database in version 5 with a base of 60 keys and three records, and a
// reader that loaded it before the last save. What each save left on disk is
// kept: the index file's bytes and the state a reader sees.
class IndexV5 : public ::testing::Test {
protected:
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(base_.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_set_version_a_grabar(h, 5);
        for (int i = 0; i < 60; ++i) put(h, key(i), pattern(key(i), 1, 40 + i));
        orvalo_relaciona_claves(h, key(1).c_str(), key(2).c_str());
        orvalo_cierra_fichero_sin_progreso(&h);
        keep();

        h = orvalo_abre_fichero(base_.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        // A block rewritten in place: one entry set.
        put(h, key(10), pattern(key(10), 2, 50));
        save(h);
        // A new key, a key deleted (its block joins the free list), a relation.
        put(h, "n1", pattern("n1", 2, 300));
        orvalo_borra_datos(h, key(20).c_str());
        orvalo_relaciona_claves(h, key(3).c_str(), "n1");
        save(h);
        reader_ = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(reader_, nullptr);
        // The last save: a new key, a block grown out of its place and a key
        // deleted, in that order, so that no block of the save lands where
        // the reader's index still names a block.
        put(h, "n2", pattern("n2", 2, 60));
        put(h, key(40), pattern(key(40), 2, 400));
        orvalo_borra_datos(h, key(30).c_str());
        save(h);
        orvalo_cierra_fichero_sin_progreso(&h);

        const std::optional<V5Layout> l = v5_layout(files_.back());
        ASSERT_TRUE(l.has_value());
        ASSERT_EQ(l->records.size(), 3u) << "the saves must append, not write a new base";
        layout_ = *l;
        last_ = layout_.records.back();
        ASSERT_TRUE(same(reader_state(), states_[2]));
        // The last record holds every kind of field.
        std::set<std::string> kinds;
        for (const V5Field& f : v5_record_fields(good(), last_))
            kinds.insert(f.name.substr(0, f.name.find(' ')));
        for (const char* k : {"set", "removed", "change"}) ASSERT_TRUE(kinds.contains(k)) << k;
    }

    void TearDown() override {
        if (reader_ != nullptr) orvalo_cierra_fichero_sin_guardar(&reader_);
    }

    void save(orvalo_t h) {
        orvalo_flush_fichero_sin_progreso(h);
        keep();
    }
    void keep() {
        files_.push_back(file_bytes(idx_));
        orvalo_t r = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(r, nullptr);
        states_.push_back(read_state(r));
        orvalo_cierra_fichero_sin_guardar(&r);
    }

    const std::string& good() const { return files_.back(); }

    // The expression with which an open of the database refuses the index
    // file bytes ("" when it opens), in both modes; a refusal names the file.
    std::string open_refusal(const std::string& bytes) {
        replace_file(idx_, bytes);
        std::string result;
        for (int mode : {ORVALO_LECTURA, ORVALO_ESCRITURA}) {
            orvalo_t h = nullptr;
            std::string text;
            const std::string expr = fatal_expression(
                [&] { h = orvalo_abre_fichero(base_.c_str(), mode, FALSO); }, &text);
            if (h != nullptr) {
                EXPECT_EQ(expr, "");
                const DbState got = read_state(h);
                orvalo_cierra_fichero_sin_guardar(&h);
                // What opens is what one of the saves wrote.
                bool known = false;
                for (const DbState& s : states_) known = known || got == s;
                EXPECT_TRUE(known) << "a key set no save wrote";
            } else {
                EXPECT_NE(expr, "") << "no handle and no error";
                EXPECT_NE(text.find(idx_), std::string::npos) << text;
            }
            if (mode == ORVALO_LECTURA) {
                result = expr;
            } else {
                EXPECT_EQ(expr, result) << "the writer sees the file otherwise";
            }
        }
        return result;
    }

    // The expression with which the reader, which loaded the database before
    // the last save, refuses to catch up with the bytes ("" when it does).
    // A refusal leaves it as it was, without its lock.
    std::string catch_up_refusal(const std::string& bytes) {
        replace_file(idx_, bytes);
        int locked = 0;
        std::string text;
        const std::string expr = fatal_expression([&] { locked = orvalo_bloquea(reader_); }, &text);
        if (expr.empty()) {
            EXPECT_EQ(locked, 1);
            orvalo_quita_bloqueo(reader_);
        } else {
            EXPECT_NE(text.find(idx_), std::string::npos) << text;
            EXPECT_EQ(orvalo_esta_bloqueado(reader_), FALSO);
            DbState now;
            EXPECT_EQ(fatal_expression([&] { now = reader_state(); }), "");
            EXPECT_TRUE(same(now, states_[2])) << "a refused catch-up changed the reader";
            if (now != states_[2]) reload_reader();
        }
        return expr;
    }

    // A reader that loaded the file of the save before the last, anew.
    void reload_reader() {
        orvalo_cierra_fichero_sin_guardar(&reader_);
        replace_file(idx_, files_[2]);
        reader_ = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(reader_, nullptr);
    }

    // Both refusals, which must agree.
    std::string refusal(const std::string& bytes) {
        const std::string opened = open_refusal(bytes);
        EXPECT_EQ(catch_up_refusal(bytes), opened) << "the catch-up sees the file otherwise";
        // Back to the state the reader loaded, for the next case.
        replace_file(idx_, files_[2]);
        return opened;
    }

    DbState reader_state() { return read_state(reader_); }

    TempDir dir_;
    std::string base_ = dir_.file("db");
    std::string idx_ = base_ + ".idx";
    std::vector<std::string> files_;  // the index file after each save
    std::vector<DbState> states_;     // what a reader saw after each save
    orvalo_t reader_ = nullptr;       // loaded between the last two saves
    V5Layout layout_;
    V5RecordAt last_{};
};

TEST_F(IndexV5, SoundFilesLoadAndAReaderCatchesUpByTheRecords) {
    EXPECT_EQ(open_refusal(good()), "");
    EXPECT_EQ(catch_up_refusal(good()), "");
    EXPECT_TRUE(same(reader_state(), states_.back()));
    // The files of the last two saves read as those saves left them (the
    // last one wrote into space that older files name).
    for (size_t i = 2; i < files_.size(); ++i) {
        replace_file(idx_, files_[i]);
        orvalo_t h = orvalo_abre_fichero(base_.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(same(read_state(h), states_[i])) << "after save " << i;
        EXPECT_EQ(orvalo_version(h), 5);
        orvalo_cierra_fichero_sin_guardar(&h);
    }
}

TEST_F(IndexV5, TheLastRecordCutAtAnyByteIsRefused) {
    // Cut where the record begins, the file is the one the save before left.
    EXPECT_EQ(refusal(good().substr(0, last_.offset)), "");
    for (size_t n = 1; n < last_.size; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n) + " bytes into the last record");
        EXPECT_EQ(refusal(good().substr(0, last_.offset + n)), kWhole);
    }
}

TEST_F(IndexV5, AFlippedByteInAnyFieldOfTheLastRecordIsRefused) {
    const std::vector<V5Field> fields = v5_record_fields(good(), last_);
    ASSERT_FALSE(fields.empty());
    const size_t body = static_cast<size_t>(le_at(good(), last_.offset + 4, 4));
    for_each_flip(good(), fields, [&](const V5Field& f, const std::string& bad) {
        std::string want = kRecordSum;
        if (f.name == "tag") want = kBegins;
        if (f.name == "body length") {
            const size_t now = static_cast<size_t>(le_at(bad, last_.offset + 4, 4));
            if (now > body || now < kBodyFixed) want = kWhole;
        }
        EXPECT_EQ(refusal(bad), want);
    });
}

TEST_F(IndexV5, AFlippedByteInTheBaseIsRefusedByAnOpen) {
    std::vector<V5Field> fields;
    // Of the entries, the first and the last.
    for (const V5Field& f : layout_.base)
        if (!f.name.starts_with("entry ") || f.name.starts_with("entry 0 ") ||
            f.name.starts_with("entry 59 "))
            fields.push_back(f);
    for_each_flip(good(), fields, [&](const V5Field& f, const std::string& bad) {
        const std::string expr = open_refusal(bad);
        if (f.name == "mark" || f.name == "version") {
            // No longer a file of version 5: the readers of the other
            // versions refuse it.
            EXPECT_NE(expr, "");
        } else if (f.name == "base length") {
            EXPECT_TRUE(expr == kBaseWhole || expr == kBaseSum) << expr;
        } else {
            EXPECT_EQ(expr, kBaseSum);
        }
    });
}

TEST_F(IndexV5, RecordsOfAnotherBaseOrOutOfTurnAreRefused) {
    const std::string& f = good();
    const std::vector<V5RecordAt>& r = layout_.records;
    const auto record = [&](size_t i) { return f.substr(r[i].offset, r[i].size); };
    const auto with_last = [&](const std::function<void(std::string&)>& edit) {
        std::string rec = record(2);
        edit(rec);
        reseal_v5_record(rec, {0, rec.size()});
        return f.substr(0, r[2].offset) + rec;
    };
    // A base written anew, of another serial: the database converted to
    // version 4 and back, its blocks left where they are (the reader still
    // reads them).
    orvalo_t h = orvalo_abre_fichero(base_.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    orvalo_set_version_a_grabar(h, 4);
    orvalo_flush_fichero_sin_progreso(h);
    orvalo_set_version_a_grabar(h, 5);
    orvalo_flush_fichero_sin_progreso(h);
    orvalo_cierra_fichero_sin_progreso(&h);
    const std::string rebased = file_bytes(idx_);
    const std::optional<V5Layout> nl = v5_layout(rebased);
    ASSERT_TRUE(nl.has_value());
    ASSERT_TRUE(nl->records.empty());
    ASSERT_NE(nl->serial, layout_.serial);

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"the last record of another serial",
         with_last([&](std::string& b) { put_le(b, 8, layout_.serial + 1, 8); })},
        {"the last record numbered as the one before",
         with_last([&](std::string& b) { put_le(b, 16, 2, 8); })},
        {"the last record numbered one too far",
         with_last([&](std::string& b) { put_le(b, 16, 4, 8); })},
        {"the last two records swapped", f.substr(0, r[1].offset) + record(2) + record(1)},
        {"the last record twice", f + record(2)},
        {"the first record after the last", f + record(0)},
        {"a record of the old base after the new one", rebased + record(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_refusal(c.bytes), kFollows);
    }
    // The reader reads on from the end of what it loaded: where the file
    // still begins with that, it meets the record out of turn; where a new
    // base took its place, it reads the file whole and meets it there. Where
    // the records it read were moved, it finds no record where one ended.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool grown = c.bytes.starts_with(files_[2]) || c.bytes.starts_with(rebased);
        EXPECT_EQ(catch_up_refusal(c.bytes), grown ? kFollows : kBegins);
    }
}

TEST_F(IndexV5, BytesAfterTheLastRecordAreRefused) {
    struct Case {
        const char* name;
        std::string tail;
        const char* fatal;
    } cases[] = {
        {"one zero byte", std::string(1, '\0'), kWhole},
        {"a frame's worth of zeros", std::string(12, '\0'), kBegins},
        {"a block of zeros", std::string(4096, '\0'), kBegins},
        {"a tag alone", "ORLR", kWhole},
        {"a tag and a length past the end", std::string("ORLR\x40\0\0\0", 8) + "abcd", kWhole},
        {"a frame of an empty body", std::string("ORLR\0\0\0\0\0\0\0\0", 12), kWhole},
        {"text", "some bytes that are not a record", kBegins},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(good() + c.tail), c.fatal);
    }
}

// A frame and checksum that hold, around a body the decoder must refuse.
TEST_F(IndexV5, ASoundFrameAroundABadBodyIsRefused) {
    // The fourth record, after the last: of the base's serial, the data
    // file's length as the last record left it.
    V5RecordImage next;
    next.serial = layout_.serial;
    next.number = 4;
    next.tam_fdatos = le_at(good(), last_.offset + 8 + 16, 8);
    const auto with = [&](const std::function<void(V5RecordImage&)>& edit) {
        V5RecordImage r = next;
        edit(r);
        return good() + build_v5_record(r);
    };
    const auto entry = [](std::string k, int64_t offset, uint32_t size) {
        V5EntryImage e;
        e.key = std::move(k);
        e.offset_datos = offset;
        e.tamanyo_datos = size;
        return e;
    };
    const auto change = [](uint8_t kind, uint32_t pos, int64_t offset, uint32_t size) {
        return V5FreeChangeImage{kind, pos, offset, size};
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* fatal;
    } cases[] = {
        {"an empty record is sound", with([](V5RecordImage&) {}), ""},
        {"bytes after the fields", with([](V5RecordImage& r) { r.extra = "xy"; }),
         "the record ends where its length says"},
        {"a body shorter than its fixed part",
         [&] {
             std::string b = build_v5_record(next).substr(0, 8 + 20);
             put_le(b, 4, 20, 4);
             b.resize(b.size() + 4);
             reseal_v5_record(b, {0, b.size()});
             return good() + b;
         }(),
         kWhole},
        {"a count of entries past the body",
         [&] {
             std::string b = build_v5_record(next);
             put_le(b, 8 + 24, 1000, 4);  // the count of entries set
             reseal_v5_record(b, {0, b.size()});
             return good() + b;
         }(),
         "count * item size <= bytes remaining"},
        {"a removed key longer than the body",
         [&] {
             std::string b = build_v5_record([&] {
                 V5RecordImage r = next;
                 r.removed = {"abc"};
                 return r;
             }());
             put_le(b, 8 + 28 + 4, 1000, 4);  // the key's length
             reseal_v5_record(b, {0, b.size()});
             return good() + b;
         }(),
         "length <= bytes remaining"},
        {"an entry of an empty key", with([&](V5RecordImage& r) { r.sets = {entry("", 0, 0)}; }),
         "longitud_clave > 0"},
        {"a removed key with a NUL byte",
         with([](V5RecordImage& r) { r.removed = {std::string("a\0b", 3)}; }),
         "memchr(clave, 0, longitud_clave) == NULL"},
        {"an entry before the start of the data file",
         with([&](V5RecordImage& r) { r.sets = {entry("x", -5, 10)}; }), "offset_datos >= 0"},
        {"an entry of no block but a size",
         with([&](V5RecordImage& r) { r.sets = {entry("x", INT64_MAX, 10)}; }),
         "offset_datos != INTSAFE_INT64_MAX || tamanyo_datos == 0"},
        {"an entry with a relation size and no block", with([&](V5RecordImage& r) {
             r.sets = {entry("x", 0, 0)};
             r.sets[0].tamanyo_relaciones = 4;
         }),
         "offset_relaciones >= 0 && offset_relaciones != INTSAFE_INT64_MAX"},
        {"a free-list change of no known kind",
         with([&](V5RecordImage& r) { r.changes = {change(9, 0, 0, 0)}; }),
         "a known change of the free list"},
        {"a free block appended before the file",
         with([&](V5RecordImage& r) { r.changes = {change(0, 0, -1, 4)}; }),
         "blqlibre->offset >= 0"},
        {"a free block updated past the list",
         with([&](V5RecordImage& r) { r.changes = {change(1, 1000, 0, 4)}; }),
         "pos < fichero->num_bloques_libres"},
        {"a free block removed past the list",
         with([&](V5RecordImage& r) { r.changes = {change(2, 1000, 0, 0)}; }),
         "pos < fichero->num_bloques_libres"},
        {"a free block removed from a list emptied before", with([&](V5RecordImage& r) {
             r.changes = {change(3, 0, 0, 0), change(2, 0, 0, 0)};
         }),
         "pos < fichero->num_bloques_libres"},
    };
    // The reader loaded the file of the save before the last: the same bytes
    // come after the last record as the fourth one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_refusal(c.bytes), c.fatal);
        EXPECT_EQ(catch_up_refusal(c.bytes), c.fatal);
        if (*c.fatal == '\0') {
            EXPECT_TRUE(same(reader_state(), states_.back()));
            reload_reader();
        }
        replace_file(idx_, files_[2]);
    }
}

// With CHEQUEA_IDX a record whose entry lays a block over another key's is
// refused, by a load and by a catch-up alike.
TEST_F(IndexV5, AnOverlapInARecordIsRefusedUnderChequeaIdx) {
    V5RecordImage next;
    next.serial = layout_.serial;
    next.number = 4;
    next.tam_fdatos = le_at(good(), last_.offset + 8 + 16, 8);
    V5EntryImage over;
    over.key = "x";
    over.offset_datos = 0;  // where k00's block lies
    over.tamanyo_datos = 10;
    next.sets = {over};
    const std::string bytes = good() + build_v5_record(next);
    setenv("CHEQUEA_IDX", "1", 1);
    EXPECT_EQ(open_refusal(bytes), "interseccionan_ocupados==FALSO");
    EXPECT_EQ(catch_up_refusal(bytes), "interseccionan_ocupados==FALSO");
    unsetenv("CHEQUEA_IDX");
}

}  // namespace
