// The header-only C++ interface: handles that save and close themselves,
// typed exceptions with texts for people (and the database left as it was),
// std::string_view keys, byte vectors for data, readers that hold their read
// lock, the undo/redo history with a transaction scope, compaction and
// repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo.hpp"
#include "support/fault_env.h"
#include "support/index_fixtures.h"
#include "support/peer_process.h"
#include "support/test_db.h"
#include "tools/cli_support.h"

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
    EXPECT_EQ(r.version(), orv::test::index_version());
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

// A call that would fail is refused before the library is called, with an
// exception of its kind that names the key and the database; the data stays
// as it was.
TEST_F(CppApi, TypedExceptionsNameTheKeyAndTheDatabase) {
    auto d = orvalo::Database::create(db);
    d.put("a", "alpha");
    d.put("b", "beta");
    d.relate("a", "b");
    const std::string long_key(300, 'x');
    d.put(long_key, "long");
    const std::string in = "database '" + db + "'";
    auto not_found = [&](const std::string& key, const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << key;
        } catch (const orvalo::KeyNotFound& e) {
            EXPECT_EQ(e.key(), key);
            EXPECT_EQ(std::string(e.what()), "key '" + key + "' does not exist in " + in);
            EXPECT_EQ(e.internal(), "");  // refused before the library was called
        }
    };
    not_found("missing", [&] { (void)d.get("missing"); });
    not_found("missing", [&] { d.erase("missing"); });
    not_found("missing", [&] { d.relate("a", "missing"); });
    not_found("missing", [&] { d.unrelate("missing", "a"); });
    not_found("missing", [&] { (void)d.children("missing"); });
    not_found("missing", [&] { (void)d.parents("missing"); });
    try {
        d.erase("a");
        ADD_FAILURE() << "a key with relations was deleted";
    } catch (const orvalo::KeyHasRelations& e) {
        EXPECT_EQ(e.key(), "a");
        EXPECT_EQ(e.parents(), 0u);
        EXPECT_EQ(e.children(), 1u);
        EXPECT_EQ(std::string(e.what()),
                  "key 'a' of " + in + " has relations (0 parents, 1 child): unrelate them first");
    }
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"is longer than 255 bytes and cannot be related", [&] { d.relate("a", long_key); }},
        {"key 'a' cannot be related to itself", [&] { d.relate("a", "a"); }},
        {"a key holds a NUL byte", [&] { d.put(std::string_view("a\0b", 3), "x"); }},
        {"a key cannot be empty", [&] { d.put("", "x"); }},
        {"a key cannot end in a blank ('k ')", [&] { d.put("k ", "x"); }},
        {"a key is 8192 bytes at most; this one has 8193",
         [&] { d.put(std::string(8193, 'k'), "x"); }},
        {"a history keeps at least one transaction",
         [&] {
             d.use_transactions(false);
             d.begin("t");
             (void)d.end(0);
         }},
    };
    for (const auto& [text, call] : refused) {
        const std::string message = error_of(call);
        EXPECT_NE(message.find(text), std::string::npos) << text << ": " << message;
    }
    d.rollback();
    EXPECT_EQ(d.get("a"), bytes_of("alpha"));
    EXPECT_EQ(d.children("a"), std::vector<std::string>{"b"});
    EXPECT_EQ(d.parents(long_key), std::vector<std::string>{});
    EXPECT_EQ(d.keys().size(), 3u);
    // A lookup that may miss.
    EXPECT_EQ(d.find("a"), bytes_of("alpha"));
    EXPECT_EQ(d.find("missing"), std::nullopt);

    const std::string missing = dir.file("missing");
    EXPECT_EQ(error_of([&] { (void)orvalo::Database::open(missing); }),
              "cannot open database '" + missing + "': it does not exist");
    EXPECT_FALSE(orvalo::exists(missing));
}

// Calls a first program gets wrong are refused in words before the library
// is called, never with the library's internal check, and change nothing.
TEST_F(CppApi, MisuseIsToldInWords) {
    {
        auto d = orvalo::Database::create(db);
        d.put("a", "alpha");
        d.put("b", "beta");
        d.relate("a", "b");
    }
    auto reader = orvalo::Database::open(db);  // reading is the default
    auto writer_in_memory = orvalo::Database::in_memory();
    const std::string in = "database '" + db + "'";
    const std::string reading = in + " is open for reading: open it with orvalo::Access::write";
    const std::string no_history = "transactions are not in use on " + in;
    const std::string folder = dir.file("missing");
    const std::pair<std::string, std::function<void()>> refused[] = {
        {reading, [&] { reader.put("c", "x"); }},
        {reading, [&] { reader.erase("b"); }},
        {reading, [&] { reader.relate("b", "a"); }},
        {reading, [&] { reader.unrelate("a", "b"); }},
        {reading, [&] { reader.reorder_parents("b", {"a"}); }},
        {reading, [&] { reader.set_index_version(5); }},
        {no_history, [&] { (void)reader.undo(); }},
        {no_history, [&] { (void)reader.redo(); }},
        {no_history, [&] { reader.begin("t"); }},
        {no_history, [&] { (void)reader.end(5); }},
        {no_history, [&] { reader.rollback(); }},
        {"a numbered copy is 0 to 99, not 100", [&] { (void)reader.history_copy(100); }},
        {"cannot open copy 7 of database '" + db + "': " + db + ".i07 does not exist",
         [&] { (void)orvalo::Database::open_copy(db, 7); }},
        {"a numbered copy needs files: the database in memory has none",
         [&] { (void)writer_in_memory.history_copy(1); }},
        {"a copy needs files: the database in memory has none",
         [&] { (void)writer_in_memory.copy_to(dir.file("copy")); }},
        {"cannot create database '" + folder + "/db': folder " + folder + " does not exist",
         [&] { (void)orvalo::Database::create(folder + "/db"); }},
        {"a database path cannot be empty", [&] { (void)orvalo::Database::create(""); }},
        {"a database path cannot be empty", [&] { (void)orvalo::Database::open(""); }},
        {"a database path cannot be empty", [&] { (void)orvalo::compact(db, "", true); }},
        {"a database path names its files without extension, not a folder",
         [&] { (void)orvalo::Database::create(dir.path() + "/"); }},
    };
    for (const auto& [text, call] : refused) {
        try {
            call();
            ADD_FAILURE() << "no refusal: " << text;
        } catch (const orvalo::Error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
                << text << ": " << e.what();
            EXPECT_EQ(e.internal(), "") << text;
        }
    }
    {
        auto w = orvalo::Database::open(db, orvalo::Access::write);
        w.put("c", "gamma");
        w.relate("c", "b");
        const std::string message = error_of([&] { w.reorder_parents("b", {"a", "a"}); });
        EXPECT_EQ(message, "the parents of key 'b' in " + in +
                               " are reordered by a list of each of them once");
        w.reorder_parents("b", {"c", "a"});
    }
    EXPECT_EQ(orvalo::Database::open(db).parents("b"), (std::vector<std::string>{"c", "a"}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir.file("copy.idx")));
    EXPECT_FALSE(fs::exists(".idx"));
    EXPECT_FALSE(fs::exists(dir.file(".idx")));
}

// An open for writing that the library refuses because the backups of a save
// cut short do not check is told so, not taken for another writer.
TEST_F(CppApi, ABackupThatDoesNotCheckIsNotCalledLocked) {
    {
        auto d = orvalo::Database::create(db);
        d.put("a", "alpha");
    }
    orv::test::write_file(db + ".id$", "not a backup of anything");
    try {
        (void)orvalo::Database::open(db, orvalo::Access::write);
        ADD_FAILURE() << "opened over backups that do not check";
    } catch (const orvalo::DatabaseLocked& e) {
        ADD_FAILURE() << e.what();
    } catch (const orvalo::Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open database '" + db +
                                             "' for writing: a save of it was cut short and its "
                                             "backups could not be put back (the library's "
                                             "warning says why)");
    }
    EXPECT_EQ(orv::test::contents(db + ".id$"), "not a backup of anything");
}

// After a save cut short a reader would read nothing of the files: it is
// refused, saying why, rather than handed out as a database without keys.
TEST_F(CppApi, AReaderAfterASaveCutShortIsRefused) {
    {
        auto d = orvalo::Database::create(db);
        d.put("a", "alpha");
    }
    // Whole-file backups without a marker: a save that was cut short.
    fs::copy_file(db + ".idx", db + ".id$");
    fs::copy_file(db + ".dat", db + ".da$");
    const std::string refusal = "cannot open database '" + db +
                                "': its last save was cut short and its backups are there (an "
                                "open for writing restores it)";
    EXPECT_EQ(error_of([&] { (void)orvalo::Database::open(db); }), refusal);
    EXPECT_EQ(error_of([&] { (void)orvalo::Database::open_reader(db); }), refusal);
    EXPECT_EQ(orvalo::Database::open(db, orvalo::Access::write).get("a"), bytes_of("alpha"));
    EXPECT_EQ(orvalo::Database::open(db).keys(), std::vector<std::string>{"a"});
}

// A damaged file is DatabaseDamaged, named in words, with the library's own
// text kept apart.
TEST_F(CppApi, DamageIsDatabaseDamagedInWords) {
    orv::test::IndexImage img;
    img.tam_fdatos = 10;
    img.entries = {{"b", 0, 5}, {"a", 5, 5}};
    orv::test::write_file(db + ".idx", orv::test::build_index(img));
    orv::test::write_file(db + ".dat", "0123456789");
    try {
        (void)orvalo::Database::open(db);
        ADD_FAILURE() << "a damaged index loaded";
    } catch (const orvalo::DatabaseDamaged& e) {
        EXPECT_EQ(e.file(), db + ".idx");
        EXPECT_EQ(std::string(e.what()),
                  db + ".idx is damaged: keys out of order at byte 31 ('a' after 'b')");
        EXPECT_NE(e.internal().find("strcmp(blqocup_ant->clave, blqocup->clave) < 0"),
                  std::string::npos)
            << e.internal();
    }
    img.entries = {{"a", 0, 5}, {"b", 5, 5}};
    orv::test::write_file(db + ".idx", orv::test::build_index(img));
    orv::test::write_file(db + ".dat", "01234");
    auto r = orvalo::Database::open_reader(db);
    EXPECT_EQ(r.get("a"), bytes_of("01234"));
    try {
        (void)r.get("b");
        ADD_FAILURE() << "a block past the end of the data file was read";
    } catch (const orvalo::DatabaseDamaged& e) {
        EXPECT_EQ(e.file(), db + ".dat");
        EXPECT_EQ(std::string(e.what()),
                  db + ".dat is shorter than its index needs: 5 of 10 bytes");
    }
}

// Values of any length, 0 bytes included (a key without a data block).
TEST_F(CppApi, EmptyValues) {
    {
        auto d = orvalo::Database::create(db);
        d.put("e", orvalo::Bytes{});
        d.put("f", "x");
        d.put("f", std::string_view());
    }
    auto r = orvalo::Database::open_reader(db);
    EXPECT_EQ(r.get("e"), orvalo::Bytes{});
    EXPECT_EQ(r.find("f"), orvalo::Bytes{});
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"e", "f"}));
}

// ---- Readers and other processes -------------------------------------------

class CppApiPeer : public CppApi {
protected:
    void SetUp() override {
        {
            auto d = orvalo::Database::create(db);
            d.put("k", "v1");
        }
        ASSERT_EQ(peer.ask("open_writer " + db), "ok 0");
        // The peer's saves give up at once when a reader holds them off.
        ASSERT_EQ(peer.ask("retries 0"), "ok");
    }
    // Whether the peer's save of k = value was held off by a lock.
    bool save_held_off(const std::string& value) {
        EXPECT_EQ(peer.ask("put k " + value), "ok");
        return peer.ask("save").starts_with("fatal ");
    }
    orv::test::PeerProcess peer{std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"),
                                60000};
};

// A handle from open_reader reads one saved state from its opening to its
// close: no other process saves meanwhile.
TEST_F(CppApiPeer, OpenReaderHoldsTheReadLockUntilItCloses) {
    {
        auto r = orvalo::Database::open_reader(db);
        EXPECT_TRUE(r.locked());
        EXPECT_TRUE(save_held_off("v2"));
        EXPECT_EQ(r.get("k"), bytes_of("v1"));
    }
    EXPECT_EQ(peer.ask("save"), "ok");
    EXPECT_EQ(orvalo::Database::open_reader(db).get("k"), bytes_of("v2"));
}

TEST_F(CppApiPeer, AReadSnapshotSeesTheLastSaveAndHoldsTheNextOff) {
    auto r = orvalo::Database::open(db);
    EXPECT_FALSE(r.locked());
    EXPECT_FALSE(save_held_off("v2"));  // a reader without its lock holds nothing
    {
        orvalo::ReadSnapshot snapshot(r);
        EXPECT_TRUE(snapshot.reloaded());
        EXPECT_TRUE(r.locked());
        EXPECT_EQ(r.get("k"), bytes_of("v2"));
        EXPECT_TRUE(save_held_off("v3"));
        {
            orvalo::ReadSnapshot nested(r);
            EXPECT_FALSE(nested.reloaded());
        }
        EXPECT_TRUE(r.locked());
        EXPECT_EQ(r.get("k"), bytes_of("v2"));
    }
    EXPECT_FALSE(r.locked());
    EXPECT_EQ(peer.ask("save"), "ok");
}

// Opening for writing a database another process writes is DatabaseLocked,
// in words; it still opens for reading.
TEST_F(CppApiPeer, OpeningForWritingBesideAWriterIsDatabaseLocked) {
    for (bool exclusive : {false, true}) {
        try {
            (void)orvalo::Database::open(db, orvalo::Access::write, exclusive);
            ADD_FAILURE() << "a second writer, exclusive " << exclusive;
        } catch (const orvalo::DatabaseLocked& e) {
            EXPECT_NE(std::string(e.what()).find("cannot open database '" + db +
                                                 "' for writing: another "),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(orvalo::Database::open(db).get("k"), bytes_of("v1"));
}

// A save that another process's lock holds off is DatabaseLocked, and the
// handle keeps its changes.
TEST_F(CppApiPeer, ASaveHeldOffIsDatabaseLocked) {
    ASSERT_EQ(peer.ask("close"), "ok");
    ASSERT_EQ(peer.ask("open_reader " + db), "ok 1");
    Diagnostics_set_retry_prompt([](const char*, uint32_t, void*) -> orvalo_bool { return FALSO; },
                                 nullptr);
    auto w = orvalo::Database::open(db, orvalo::Access::write);
    w.put("k", "mine");
    try {
        w.flush();
        ADD_FAILURE() << "saved under a reader's lock";
    } catch (const orvalo::DatabaseLocked& e) {
        EXPECT_NE(std::string(e.what()).find("another process holds a lock"), std::string::npos)
            << e.what();
        EXPECT_NE(e.internal().find("the locks of a save could be obtained"), std::string::npos);
    }
    Diagnostics_set_retry_prompt(nullptr, nullptr);
    EXPECT_TRUE(w.has_changes());
    ASSERT_EQ(peer.ask("close"), "ok");
    w.close();
    EXPECT_EQ(orvalo::Database::open_reader(db).get("k"), bytes_of("mine"));
}

// A read lock that a save in progress keeps from being taken, until the host
// gives up waiting, is DatabaseLocked.
TEST_F(CppApiPeer, ASnapshotRefusedIsDatabaseLocked) {
    auto r = orvalo::Database::open(db);
    ASSERT_EQ(peer.ask("close"), "ok");
    ASSERT_EQ(peer.ask("hold_save_lock " + db), "ok");
    ProgressWindowOps ops{};
    ops.cancelled = [](void*) -> orvalo_bool { return CIERTO; };
    ProgressWindow* impatient = ProgressWindow_create_host(&ops);
    orvalo_usa_ventana_progreso(impatient);
    EXPECT_THROW(orvalo::ReadSnapshot snapshot(r), orvalo::DatabaseLocked);
    orvalo_usa_ventana_progreso(nullptr);
    ProgressWindow_destroy(&impatient);
    EXPECT_FALSE(r.locked());
    ASSERT_EQ(peer.ask("release_save_lock"), "ok");
    orvalo::ReadSnapshot snapshot(r);
    EXPECT_EQ(r.get("k"), bytes_of("v1"));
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

// The version a handle writes is chosen and then the database's own; a
// compaction converts both ways.
TEST_F(CppApi, IndexVersionsAndConversions) {
    {
        auto d = orvalo::Database::create(db);
        EXPECT_EQ(d.index_version_written(), orv::test::index_version());
        EXPECT_EQ(error_of([&] { d.set_index_version(3); }),
                  "an index file version is 4 or 5, not 3");
        d.set_index_version(5);
        d.put("a", "alpha");
        d.put("a2", "x");
        d.relate("a", "a2");
    }
    {
        auto r = orvalo::Database::open(db);
        EXPECT_EQ(r.version(), 5);
        EXPECT_EQ(r.index_version_written(), 5);
    }
    const std::string dst4 = dir.file("dst4"), dst5 = dir.file("dst5");
    // No free block, but another version: the copy is written.
    EXPECT_TRUE(orvalo::compact(db, dst4, false, 4));
    EXPECT_FALSE(orvalo::compact(dst4, dir.file("x"), false, 4));  // compact already
    EXPECT_TRUE(orvalo::compact(dst4, dst5, false, 5));
    for (const auto& [base, version] : {std::pair{dst4, 4}, std::pair{dst5, 5}}) {
        auto r = orvalo::Database::open(base);
        EXPECT_EQ(r.version(), version) << base;
        EXPECT_EQ(r.get("a"), bytes_of("alpha")) << base;
        EXPECT_EQ(r.children("a"), std::vector<std::string>{"a2"}) << base;
    }
    EXPECT_EQ(error_of([&] { orvalo::compact(db, dir.file("x"), true, 6); }),
              "an index file version is 4 or 5, not 6");
    EXPECT_FALSE(orvalo::exists(dir.file("x")));
}

// In version 5 a block whose bytes no longer match its checksum is
// BlockDamaged, which names the file, the key and the block; the other keys
// read on.
TEST_F(CppApi, ABlockThatFailsItsChecksumIsBlockDamaged) {
    {
        auto d = orvalo::Database::create(db);
        d.set_index_version(5);
        d.put("a", "alpha-value");
        d.put("b", "beta-value");
        d.put("c", "c");
        d.relate("c", "b");
    }
    std::string dat = orv::test::contents(db + ".dat");
    const size_t at = dat.find("beta-value");
    ASSERT_NE(at, std::string::npos);
    dat[at + 3] = static_cast<char>(dat[at + 3] ^ 0x10);
    // "b", the child named in c's relation block, is its only byte "b".
    const size_t rel = dat.rfind('b');
    ASSERT_GT(rel, at + 10);
    dat[rel] = static_cast<char>(dat[rel] ^ 0x01);
    orv::test::write_file(db + ".dat", dat);

    auto r = orvalo::Database::open_reader(db);
    EXPECT_EQ(r.get("a"), bytes_of("alpha-value"));
    struct Want {
        std::function<void()> read;
        std::string key;
        bool relations;
        int64_t offset;
    };
    const Want wants[] = {
        {[&] { (void)r.get("b"); }, "b", false, r.key_blocks(1).data.offset},
        {[&] { (void)r.children("c"); }, "c", true, r.key_blocks(2).relations.offset},
    };
    for (const Want& w : wants) {
        try {
            w.read();
            ADD_FAILURE() << "damaged bytes of key " << w.key << " were read";
        } catch (const orvalo::BlockDamaged& e) {
            EXPECT_EQ(e.file(), db + ".dat");
            EXPECT_EQ(e.key(), w.key);
            EXPECT_EQ(e.relations(), w.relations);
            EXPECT_EQ(e.offset(), static_cast<uint64_t>(w.offset));
            EXPECT_EQ(std::string(e.what()),
                      db + ".dat is damaged: the " + (w.relations ? "relation" : "data") +
                          " block of key '" + w.key + "' at byte " + std::to_string(w.offset) +
                          " does not match its checksum");
            EXPECT_NE(e.internal().find("the block's checksum matches"), std::string::npos);
        }
    }
    EXPECT_EQ(r.parents("b"), std::vector<std::string>{"c"});
    EXPECT_EQ(r.get("c"), bytes_of("c"));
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
