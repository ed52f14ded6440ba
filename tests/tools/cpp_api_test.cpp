// The header-only C++ interface: handles that save and close themselves,
// errors of the library as exceptions carrying its text (and leaving the
// database as it was), std::string_view keys, byte vectors for data, the
// undo/redo history with a transaction scope, compaction and repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo.hpp"
#include "support/fault_env.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using orv::test::TempDir;

orvalo::Bytes bytes_of(std::string_view s) { return orvalo::Bytes(s.begin(), s.end()); }

// Every byte value, so that no byte is taken for an end or an escape.
orvalo::Bytes all_bytes() {
    orvalo::Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<unsigned char>(i));
    return b;
}

// The message of the orvalo::Error that f throws, or "" when it throws none.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const orvalo::Error& e) {
        return e.what();
    }
    return "";
}

class CppApi : public ::testing::Test {
protected:
    TempDir dir;
    std::string db = dir.file("db");
};

TEST_F(CppApi, AHandleSavesWhenItGoesOutOfScope) {
    {
        auto d = orvalo::Database::create(db);
        EXPECT_EQ(d.access(), orvalo::Access::write);
        EXPECT_EQ(d.path(), db);
        d.put("k", all_bytes());
        EXPECT_TRUE(d.has_changes());
    }
    auto r = orvalo::Database::open(db);
    EXPECT_EQ(r.access(), orvalo::Access::read);
    EXPECT_EQ(r.get("k"), all_bytes());
    EXPECT_EQ(r.version(), 4);
    EXPECT_FALSE(r.offsets_64());
}

TEST_F(CppApi, CloseWithoutSavingDropsTheChanges) {
    orvalo::Database::create(db).put("kept", "1");
    {
        auto d = orvalo::Database::open(db, orvalo::Access::write);
        d.put("dropped", "2");
        d.close_without_saving();
        EXPECT_FALSE(d);
    }
    EXPECT_EQ(orvalo::Database::open(db).keys(), std::vector<std::string>{"kept"});
}

TEST_F(CppApi, AMovedHandleIsEmptyAndRefusesWork) {
    auto a = orvalo::Database::in_memory();
    a.put("k", "v");
    orvalo::Database b = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_TRUE(b);
    EXPECT_EQ(b.get("k"), bytes_of("v"));
    EXPECT_EQ(error_of([&] { (void)a.keys(); }), "the database is not open");
    orvalo::Database c;
    c = std::move(b);
    EXPECT_EQ(c.keys(), std::vector<std::string>{"k"});
}

// Each call fails with the library's own text and leaves the data as it was.
TEST_F(CppApi, ErrorsCarryTheLibraryTextAndChangeNothing) {
    auto d = orvalo::Database::create(db);
    d.put("a", "alpha");
    d.put("b", "beta");
    d.relate("a", "b");
    const std::string long_key(300, 'x');
    d.put(long_key, "long");
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"existe_clave", [&] { d.relate("a", "missing"); }},
        {"dato <= UCHAR_MAX", [&] { d.relate("a", long_key); }},
        {"existe_clave == CIERTO [missing]", [&] { (void)d.get("missing"); }},
        {"key holds a NUL byte", [&] { d.put(std::string_view("a\0b", 3), "x"); }},
        {"the data of key 'e' is empty", [&] { d.put("e", orvalo::Bytes{}); }},
        {"a history keeps at least one transaction",
         [&] {
             d.use_transactions(false);
             d.begin("t");
             (void)d.end(0);
         }},
    };
    for (const auto& [text, call] : cases) {
        const std::string message = error_of(call);
        EXPECT_NE(message.find(text), std::string::npos) << text << ": " << message;
    }
    d.rollback();
    EXPECT_EQ(d.get("a"), bytes_of("alpha"));
    EXPECT_EQ(d.children("a"), std::vector<std::string>{"b"});
    EXPECT_EQ(d.parents(long_key), std::vector<std::string>{});
    EXPECT_EQ(d.keys().size(), 3u);

    const std::string missing = dir.file("missing");
    EXPECT_EQ(error_of([&] { (void)orvalo::Database::open(missing); }),
              "cannot open database '" + missing + "'");
    EXPECT_FALSE(orvalo::exists(missing));
}

TEST_F(CppApi, KeysAreStringViewsAndPrefixesSelectThem) {
    auto d = orvalo::Database::in_memory();
    EXPECT_TRUE(d.empty());
    const std::string_view text = "apple,apricot,banana";
    // Views into one buffer, none of them NUL-terminated where it ends.
    d.put(text.substr(0, 5), "1");
    d.put(text.substr(6, 7), "2");
    d.put(text.substr(14), "3");
    d.put("ap\xff", "4");
    EXPECT_FALSE(d.empty());
    EXPECT_TRUE(d.contains(text.substr(0, 5)));
    EXPECT_FALSE(d.contains(text.substr(0, 4)));
    EXPECT_EQ(d.get(std::string_view("apricot!").substr(0, 7)), bytes_of("2"));
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"", {"apple", "apricot", "ap\xff", "banana"}},
        {"ap", {"apple", "apricot", "ap\xff"}},
        {"apple", {"apple"}},  // the prefix itself, when it is a key
        {"ap\xff", {"ap\xff"}},
        {"c", {}},
    };
    for (const auto& [prefix, want] : cases) EXPECT_EQ(d.keys(prefix), want) << prefix;
    d.erase(text.substr(14));
    EXPECT_FALSE(d.contains("banana"));
}

TEST_F(CppApi, RelationsAndTheirOrder) {
    auto d = orvalo::Database::in_memory();
    for (const char* k : {"p1", "p2", "c"}) d.put(k, k);
    d.relate("p1", "c");
    d.relate("p2", "c");
    EXPECT_EQ(d.parents("c"), (std::vector<std::string>{"p1", "p2"}));
    d.reorder_parents("c", {"p2", "p1"});
    EXPECT_EQ(d.parents("c"), (std::vector<std::string>{"p2", "p1"}));
    EXPECT_NE(error_of([&] { d.reorder_parents("c", {"p1"}); }), "");
    EXPECT_EQ(d.parents("c"), (std::vector<std::string>{"p2", "p1"}));
    d.unrelate("p2", "c");
    EXPECT_EQ(d.parents("c"), std::vector<std::string>{"p1"});
    EXPECT_EQ(d.children("p2"), std::vector<std::string>{});
}

TEST_F(CppApi, TransactionsUndoRedoAndAScopeThatRollsBack) {
    {
        auto d = orvalo::Database::create(db);
        d.put("seed", "0");
        d.close();
    }
    {
        auto d = orvalo::Database::open(db, orvalo::Access::write);
        d.use_transactions(true);
        EXPECT_TRUE(d.uses_transactions());
        {
            orvalo::Transaction t(d, "first");
            d.put("k", "v1");
            EXPECT_EQ(t.commit(10), orvalo::TransactionEnd::stored);
        }
        {
            orvalo::Transaction t(d, "second");
            d.put("k", "v2");
            EXPECT_EQ(t.commit(10), orvalo::TransactionEnd::stored);
        }
        {
            orvalo::Transaction t(d, "dropped");
            d.put("k", "never");
        }  // rolled back
        EXPECT_EQ(d.get("k"), bytes_of("v2"));
        {
            orvalo::Transaction t(d, "nothing");
            EXPECT_EQ(t.commit(10), orvalo::TransactionEnd::empty);
        }
        EXPECT_EQ(d.undo_name(), "second");
        EXPECT_FALSE(d.redo_name());
        EXPECT_TRUE(d.undo());
        EXPECT_EQ(d.get("k"), bytes_of("v1"));
        EXPECT_TRUE(d.can_redo());
        d.close();
    }
    // The history was kept in the database's history file.
    auto d = orvalo::Database::open(db, orvalo::Access::write);
    d.use_transactions(true);
    const orvalo::History h = d.history();
    EXPECT_EQ(h.names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(h.position, 0u);
    EXPECT_TRUE(d.redo());
    EXPECT_EQ(d.get("k"), bytes_of("v2"));
    EXPECT_FALSE(d.redo());
    EXPECT_TRUE(d.undo());
    EXPECT_TRUE(d.undo());
    EXPECT_FALSE(d.contains("k"));
    EXPECT_FALSE(d.undo());
    EXPECT_FALSE(d.history().position);
}

TEST_F(CppApi, CompactAndRepair) {
    {
        auto d = orvalo::Database::create(db);
        d.put("a", "alpha");
        d.put("b", "beta");
        d.relate("a", "b");
        d.close();
        auto w = orvalo::Database::open(db, orvalo::Access::write);
        w.put("a", std::string(50, 'x'));  // a's first block is freed
    }
    const std::string dst = dir.file("dst");
    EXPECT_TRUE(orvalo::compact(db, dst, false));
    {
        auto c = orvalo::Database::open(dst);
        EXPECT_EQ(c.free_block_count(), 0u);
        EXPECT_EQ(c.get("a"), bytes_of(std::string(50, 'x')));
        EXPECT_EQ(c.children("a"), std::vector<std::string>{"b"});
    }
    // Compact already: nothing written unless forced.
    const std::string again = dir.file("again");
    EXPECT_FALSE(orvalo::compact(dst, again, false));
    EXPECT_FALSE(orvalo::exists(again));
    EXPECT_TRUE(orvalo::compact(dst, again, true));
    EXPECT_FALSE(orvalo::compact(dir.file("missing"), dir.file("x"), true));

    // Cut the data file inside b's block: b is dropped, a keeps its data.
    fs::resize_file(dst + ".dat", 52);
    const orvalo::RepairReport report = orvalo::repair(dst);
    EXPECT_TRUE(report.repaired);
    EXPECT_EQ(report.keys_dropped, std::vector<std::string>{"b"});
    EXPECT_EQ(report.lines.front(), "Err2: Key 'b' deleted due to containing incorrect data.");
    auto r = orvalo::Database::open(dst);
    EXPECT_EQ(r.keys(), std::vector<std::string>{"a"});
    EXPECT_EQ(r.parents("a"), std::vector<std::string>{});
    EXPECT_EQ(r.children("a"), std::vector<std::string>{});

    EXPECT_FALSE(orvalo::repair(dir.file("missing")).repaired);
}

TEST_F(CppApi, FileUtilitiesAndCopies) {
    {
        auto d = orvalo::Database::create(db);
        d.put("k", all_bytes());
        d.flush();
        EXPECT_TRUE(d.copy_to(dir.file("saved")));
        EXPECT_TRUE(d.history_copy(12));
    }
    EXPECT_TRUE(fs::exists(db + ".i12"));
    EXPECT_TRUE(orvalo::copy(db, dir.file("copy")));
    EXPECT_FALSE(orvalo::copy(dir.file("missing"), dir.file("x")));
    for (const char* name : {"saved", "copy"}) {
        EXPECT_EQ(orvalo::Database::open(dir.file(name)).get("k"), all_bytes()) << name;
    }
    EXPECT_FALSE(orvalo::save_interrupted(db));
    orvalo::remove(dir.file("copy"));
    EXPECT_FALSE(orvalo::exists(dir.file("copy")));
}

// A close whose save fails (here every write of the index backup) reports it
// and keeps the handle with its changes, as the library does: the caller can
// try again, or drop them knowingly.
TEST(CppApiSave, AFailedSaveKeepsTheChangesForAnotherTry) {
    orv::test::FaultEnv fenv;
    orv::test::ScopedCurrentEnv scoped(&fenv);
    const std::string base = "/fs/db";
    orvalo::Database::create(base).put("old", "1");
    auto d = orvalo::Database::open(base, orvalo::Access::write);
    d.put("new", "2");
    orv::test::FaultRule rule;
    rule.first = fenv.mutating_ops() + 1;
    rule.count = 1000;
    rule.path_contains = "db.jn$";  // the backup, as it is written
    rule.kind = orv::test::OpKind::kWrite;
    fenv.add_fault(rule);
    EXPECT_NE(error_of([&] { d.close(); }), "");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d.has_changes());
    EXPECT_EQ(d.get("new"), bytes_of("2"));
    fenv.clear_faults();
    d.close();
    EXPECT_FALSE(d);
    EXPECT_EQ(orvalo::Database::open(base).keys(), (std::vector<std::string>{"new", "old"}));
}

}  // namespace
