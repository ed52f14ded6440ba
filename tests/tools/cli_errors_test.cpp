// What the tool tells a user when something is in the way: files the user
// may not write or read, damaged files (in words, with what to do), keys that
// are not UTF-8, a dump that meets a key it cannot read, a repair that cannot
// start, and empty values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvalo.hpp"
#include "support/index_fixtures.h"
#include "support/peer_process.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using orv::test::Cli;
using orv::test::contents;
using orv::test::lines_of;
using orv::test::write_file;
using Result = orv::test::CliResult;

// ---- Permissions --------------------------------------------------------------

// Runs as a user who may not do what the modes forbid ("nobody" when the
// tests run as root): every refusal says which permission is missing.
class Permissions : public Cli {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so sub is never created, but gtest still calls
        // TearDown; the cleanup there has to cope with a missing folder.
        if (!orv::test::can_run_unprivileged()) GTEST_SKIP() << "no unprivileged user can run the build here";
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directory(sub);
        // "DB" in an argument list stands for the path held in db, so db has to point into sub
        // before make_sample and the history command run. Otherwise the files would land outside
        // the folder whose modes the tests change.
        db = sub + "/db";
        make_sample();
        ok({"history", "DB", "1"});  // a file of each kind
    }
    // The folder first: its files can be reached again.
    void TearDown() override {
        ::chmod(sub.c_str(), 0755);
        // Files may have been left with mode 0 or read-only, so their modes are put back as well.
        // The folder ends at 0755 because deleting its entries needs write permission on the
        // folder, not on the files.
        set_modes(0755, 0644);
    }

    // The files first, then the folder, which may close them off.
    void set_modes(mode_t folder, mode_t files) {
        // Errors go to ec and not into an exception: when the folder is missing, as after a
        // skipped SetUp, the iterator starts out equal to end and the loop does nothing. The
        // increment with ec keeps the later steps from throwing too.
        std::error_code ec;
        for (fs::directory_iterator e(sub, ec), end; !ec && e != end; e.increment(ec))
            ::chmod(e->path().c_str(), files);
        ::chmod(sub.c_str(), folder);
    }

    // The initializer uses dir, which belongs to the base class and is therefore constructed
    // before this member.
    std::string sub = dir.file("sub");
};

// Takes write permission from the files alone and checks that each changing command names the
// index file as the obstacle. The comparison is on the whole of stderr, so a message about a lock
// or another process would fail it.
TEST_F(Permissions, ReadOnlyFilesAreNotTakenForAnotherWriter) {
    set_modes(0755, 0444);
    // One text serves all six commands below: whatever the change is, the refusal speaks of
    // changing the database and names the .idx file first.
    const std::string refusal =
        "orvalo: cannot change database '" + db + "': no permission to write " + db + ".idx\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"put", "DB", "k"},
                                                 {"relate", "DB", "a", "c"},
                                                 {"del", "DB", "c"},
                                                 {"undo", "DB"},
                                                 {"repair", "DB"},
                                                 {"load", "DB"}}) {
        // All the commands get the same input, one dump line that only load needs in this form;
        // its data "eA==" is "x" in base64.
        Result r = run_unprivileged(args, "{\"key\":\"n\",\"data\":\"eA==\"}\n");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, refusal) << args[0];
    }
    // Replacing a database with --force is checked apart from the loop because its message says
    // "create" where the others say "change". The cause at the end is the same.
    Result create = run_unprivileged({"create", "--force", "DB"});
    EXPECT_EQ(create.err, "orvalo: cannot create database '" + db + "': no permission to write " +
                              db + ".idx\n");
    // Reading needs no more than reading.
    Result keys = run_unprivileged({"keys", "DB"});
    // Also shows that the refused commands left the database as it was: neither "k" nor "n" was
    // added, and "c" was not deleted.
    EXPECT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(keys.out, "a\nb\nc\n");
}

// The reverse of the read-only files case: the files can be written but nothing can be created
// beside them, so the folder must be named and not a file.
TEST_F(Permissions, AReadOnlyFolderIsNamed) {
    set_modes(0555, 0666);
    const std::string folder = "no permission to write in folder " + sub;
    // Each entry pairs a command with its full stderr. The beginning tells what was being
    // attempted, with the source and the target where there are two, and the end is the shared
    // folder text.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"put", "DB", "k"}, "orvalo: cannot change database '" + db + "': " + folder + "\n"},
        {{"history", "DB", "3"},
         "orvalo: cannot write history copy 3 of database '" + db + "': " + folder + "\n"},
        {{"create", sub + "/other"},
         "orvalo: cannot create database '" + sub + "/other': " + folder + "\n"},
        {{"copy", "DB", sub + "/other"},
         "orvalo: cannot copy database '" + db + "' to '" + sub + "/other': " + folder + "\n"},
        {{"compact", "DB", sub + "/other", "--force"},
         "orvalo: cannot compact database '" + db + "' into '" + sub + "/other': " + folder + "\n"},
    };
    for (const auto& [args, err] : cases) {
        Result r = run_unprivileged(args, "x");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
    // A refused history command must not leave a partial copy. Copy 3 would have its index in
    // .i03, the number padded to two digits, and mode 0555 still lets the test look inside the
    // folder.
    EXPECT_FALSE(fs::exists(db + ".i03"));
}

// Covers two ways of being unreadable, a closed file and a closed folder. In both the database
// exists, so a message that it was not found would mislead the user.
TEST_F(Permissions, WhatCannotBeReadIsNotCalledMissing) {
    set_modes(0755, 0644);
    ::chmod((db + ".idx").c_str(), 0);
    // Only the index is closed here, while the data file stays readable, so the message has to
    // name the .idx file.
    Result unreadable = run_unprivileged({"keys", "DB"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err,
              "orvalo: cannot read database '" + db + "': no permission to read " + db + ".idx\n");
    // This also gives the index its 0644 back, which works because set_modes reaches the files
    // while the folder is still open. Afterwards the folder is the only obstacle.
    set_modes(0, 0644);
    // Behind a closed folder the tool cannot tell whether the files exist, so reading, changing
    // and copying all get the same message about the folder, without a beginning of their own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"keys", "DB"}, {"put", "DB", "k"}, {"history", "DB", "4"}}) {
        Result r = run_unprivileged(args, "x");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err,
                  "orvalo: no permission to enter folder " + sub + " (of database '" + db + "')\n")
            << args[0];
    }
}

// ---- Damaged files, in words ------------------------------------------------------

TEST_F(Cli, DamageIsToldInWordsWithWhatToDo) {
    using orv::test::IndexImage;
    // Ends the four cases with a damaged index. The data file case has other advice, since there
    // the index is whole and a repair can keep the keys that still read.
    const std::string idx_advice = "; the key names live only in that file: `orvalo repair " + db +
                                   "` lists the copies that could replace it\n";
    // Makes an image whose recorded data length is the one given; the cases then spoil a single
    // property each, so that the check under test is the one that reports.
    auto index_of = [](std::vector<orv::test::ImageEntry> entries, uint64_t length) {
        IndexImage img;
        img.tam_fdatos = length;
        img.entries = std::move(entries);
        return img;
    };
    // The two blocks do not overlap and fill the 2 bytes of data exactly; only the order of the
    // keys is wrong.
    IndexImage unordered = index_of({{"b", 0, 1}, {"a", 1, 1}}, 2);
    IndexImage overcounted = index_of({{"a", 0, 1}, {"b", 1, 1}}, 2);
    // The image still holds two entries. A count of 1000 at 16 bytes or more each would need at
    // least 16000 bytes, and 42 remain, so the count is refused before any entry is read by it.
    overcounted.key_count = 1000;
    IndexImage unended = index_of({{"a", 0, 1}}, 1);
    unended.end_mark = 7;
    struct Damage {
        const char* what;
        std::string idx;
        std::string dat;
        std::vector<std::string> args;
        std::string err;
    };
    // The expected texts hold exact byte positions, so they change with the layout that
    // build_index writes. The short index is given with an explicit length of 8 because its zero
    // bytes would end a plain literal early. In the last case "alpha" fills bytes 0 to 5, while b
    // needs 5 to 10: hence "5 of 10 bytes".
    const Damage damages[] = {
        {"keys out of order",
         orv::test::build_index(unordered),
         "xy",
         {"keys", "DB"},
         "orvalo: cannot open database '" + db + "': " + db +
             ".idx is damaged: keys out of order at byte 31 ('a' after 'b')" + idx_advice},
        {"a count past the end",
         orv::test::build_index(overcounted),
         "xy",
         {"keys", "DB"},
         "orvalo: cannot open database '" + db + "': " + db +
             ".idx is damaged: a count larger than the file can hold at byte 10 (1000 items of "
             "at least 16 bytes, 42 bytes remain)" +
             idx_advice},
        {"no end mark",
         orv::test::build_index(unended),
         "x",
         {"keys", "DB"},
         "orvalo: cannot open database '" + db + "': " + db +
             ".idx is damaged: no end mark at byte 35 (the file was cut or overwritten)" +
             idx_advice},
        {"a short index",
         std::string("\xFF\xFF\x04\x00\xFF\xFF\x00\x00", 8),
         "",
         {"keys", "DB"},
         "orvalo: cannot open database '" + db + "': " + db +
             ".idx is too short to be an index file (8 bytes)" + idx_advice},
        {"a short data file",
         orv::test::build_index(index_of({{"a", 0, 5}, {"b", 5, 5}}, 10)),
         "alpha",
         {"get", "DB", "b"},
         "orvalo: key 'b' of database '" + db + "' cannot be read: " + db +
             ".dat is shorter than its index needs: 5 of 10 bytes; `orvalo repair " + db +
             "` keeps every key that still reads\n"},
    };
    // Both files are written anew on each pass, so no database has to be created first and no
    // damage carries over from the case before.
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        write_file(db + ".idx", d.idx);
        write_file(db + ".dat", d.dat);
        Result r = run(d.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, d.err);
        // The library's own report follows with --verbose, on a line of its
        // own, when the library gave one.
        std::vector<std::string> args = d.args;
        args.push_back("--verbose");
        // The second run must open with the very same line: --verbose may add to the message but
        // not change it. The assertion on empty output guards the access to lines[0].
        const std::vector<std::string> lines = lines_of(run(args).err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0] + "\n", d.err);
        if (lines.size() > 1) {
            EXPECT_EQ(lines[1].find("orvalo: the library reported: fatal internal error: "), 0u)
                << lines[1];
        }
    }
}

// A repair cannot start from a data file alone: it says why, and lists the
// numbered copies that could take the database's place; restore puts one in.
TEST_F(Cli, RepairOfAnUnloadableIndexListsTheCopies) {
    // In this first part no numbered copy exists yet, so the answer has three lines: the damage,
    // why the data file alone is not enough, and how copies are made.
    make_sample();
    write_file(db + ".idx", "not an index file");
    Result none = run({"repair", "DB"});
    EXPECT_EQ(none.status, 1);
    std::vector<std::string> lines = lines_of(none.err);
    // Fatal on purpose, since the checks below index into lines and would run past its end if the
    // report were shorter.
    ASSERT_EQ(lines.size(), 3u) << none.err;
    EXPECT_EQ(
        lines[0].find("orvalo: cannot repair database '" + db + "': " + db + ".idx is damaged: "),
        0u);
    EXPECT_NE(lines[1].find("the one place where the key names are kept"), std::string::npos);
    EXPECT_EQ(lines[2], "orvalo: no copy is there to replace it: `orvalo history " + db +
                            " N` makes numbered copies while a database opens");

    // Starts afresh over the unloadable index. The copies are then taken between the puts, so they
    // differ: copy 3 holds only a, copy 5 holds a and b, and c is in neither.
    ok({"create", "--force", "DB"});
    ok({"put", "DB", "a"}, "alpha");
    ok({"history", "DB", "3"});
    ok({"put", "DB", "b"}, "beta");
    ok({"history", "DB", "5"});
    ok({"put", "DB", "c"}, "gamma");
    // The length of 6 keeps the zero byte inside the first literal. The escape \x03 ends at the
    // "g", which is not a hexadecimal digit.
    const std::string damaged = std::string("\xFF\xFF\x04\x00\xFF\xFF", 6) + "\x03garbage";
    write_file(db + ".idx", damaged);
    Result listed = run({"repair", "DB"});
    EXPECT_EQ(listed.status, 1);
    lines = lines_of(listed.err);
    ASSERT_EQ(lines.size(), 5u) << listed.err;
    EXPECT_EQ(lines[2], "orvalo: copies that could replace it (`orvalo restore " + db +
                            " N` puts copy N in its place):");
    // Copies are listed by rising number, 3 and then 5, each with its key count, so a user can
    // choose; "1 key" and "2 keys" check the singular and the plural.
    EXPECT_EQ(lines[3].find("orvalo:   " + db + ".i03  "), 0u) << lines[3];
    EXPECT_TRUE(lines[3].ends_with("  1 key")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with("  2 keys")) << lines[4];
    EXPECT_EQ(contents(db + ".idx"), damaged);  // nothing was changed

    // Restoring refuses while another process has the database open.
    write_file(db + ".idx", contents(db + ".i05"));
    // The peer can only open a database that loads, so copy 5 is put in place by hand, index and
    // data together, as one belongs to the other.
    write_file(db + ".dat", contents(db + ".d05"));
    {
        // The block bounds the peer's life: its destructor ends the process, and the restore
        // further down needs the database free again.
        orv::test::PeerProcess peer(std::string(ORVALO_HELPER_DIR) + "/db_peer",
                                    dir.file("peer.err"), 60000);
        ASSERT_EQ(peer.ask("open_reader " + db), "ok 1");
        Result busy = run({"restore", "DB", "3"});
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.err.find("the database is open in another process"), std::string::npos)
            << busy.err;
        // The peer still reads both keys through its open handle after the refusal. A restore of
        // copy 3 would have left only a.
        EXPECT_EQ(peer.ask("keys"), "ok a b");
    }
    // The index is damaged again so that the restore below starts from a database that does not
    // load, the case in which a user needs it.
    write_file(db + ".idx", damaged);
    EXPECT_EQ(ok({"restore", "DB", "5"}),
              "restored " + db + " from " + db + ".i05 and " + db +
                  ".d05: 2 keys\nits undo/redo history (" + db +
                  ".tra) named the state it replaced and was dropped\n");
    // The key c is gone, since it was put after copy 5 was made. The value of b shows that the
    // data file came back along with the index.
    EXPECT_EQ(ok({"keys", "DB"}), "a\nb\n");
    EXPECT_EQ(ok({"get", "DB", "b"}), "beta");
    EXPECT_EQ(run({"check", "DB"}).status, 0);
    // The recorded steps belonged to the replaced state, and applying one to the restored files
    // would be wrong. So the file is removed, and the history reads as empty.
    EXPECT_FALSE(fs::exists(db + ".tra"));
    EXPECT_EQ(ok({"transactions", "DB"}), "no transactions recorded\n");
}

// ---- dump of a damaged database ---------------------------------------------------

TEST_F(Cli, DumpWritesOnlyWholeLinesAndNamesWhatItSkips) {
    // The values take 5, 4 and 5 bytes, 14 in all: a at 0 to 5, b at 5 to 9, c at 9 to 14. A cut
    // at 7 leaves a whole, half of b and nothing of c.
    ok({"create", "DB"});
    ok({"put", "DB", "a"}, "alpha");
    ok({"put", "DB", "b"}, "beta");
    ok({"put", "DB", "c"}, "gamma");
    // Cut the data file inside b's block: a reads, b and c do not.
    fs::resize_file(db + ".dat", 7);
    const std::string a_line =
        "{\"key\":\"a\",\"data\":\"YWxwaGE=\",\"parents\":[],\"children\":[]}\n";

    // Without the option the dump ends at the first key that does not read. The line already
    // written for a stays on stdout, and nothing of b follows it, not even a partial line.
    Result stop = run({"dump", "DB"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, a_line);
    EXPECT_EQ(stop.err,
              "orvalo: the dump stops: key 'b' of database '" + db + "' cannot be read: " + db +
                  ".dat is shorter than its index needs: 7 of 14 bytes; `orvalo repair " + db +
                  "` keeps every key that still reads (--skip-damaged dumps the "
                  "other keys)\n");

    // Skipping goes on past b and finds c unreadable too. The status is still 1, so a script can
    // tell that the dump is incomplete although every line in it is whole.
    Result skip = run({"dump", "DB", "--skip-damaged"});
    EXPECT_EQ(skip.status, 1);
    EXPECT_EQ(skip.out, a_line);
    EXPECT_EQ(skip.err, "orvalo: 2 keys of database '" + db +
                            "' cannot be read and are not in the dump: 'b', 'c'; `orvalo repair " +
                            db + "` keeps every key that still reads\n");
    // What was dumped loads.
    const std::string copy = dir.file("copy");
    ok({"load", copy}, skip.out);
    EXPECT_EQ(ok({"get", copy, "a"}), "alpha");
}

// ---- Keys are bytes -----------------------------------------------------------------

TEST_F(Cli, KeysThatAreNotUtf8WorkEverywhere) {
    // The bytes FF and FE cannot occur in UTF-8 text, and the space checks that the key is kept as
    // one word. The escape \xFE ends at that space.
    const std::string key = "bad\xFF\xFE key";
    ok({"create", "DB"});
    ok({"put", "DB", key}, "v");
    ok({"put", "DB", "ok"}, "w");
    ok({"relate", "DB", key, "ok"});
    EXPECT_EQ(ok({"get", "DB", key}), "v");
    // Listings write the key's raw bytes, unlike the history, so their output can be passed back
    // to the tool as a key.
    EXPECT_EQ(ok({"keys", "DB"}), key + "\nok\n");
    EXPECT_EQ(ok({"children", "DB", key}), "ok\n");
    // The history names the change with the bytes shown escaped.
    EXPECT_EQ(ok({"transactions", "DB"}),
              "1  done    put bad\\xFF\\xFE key\n2  done    put ok\n"
              "3  done    relate bad\\xFF\\xFE key ok  <- undo applies this\n");
    // JSON text is UTF-8: such a key is dumped in base64, as its data is, and
    // so is a list of keys that holds one.
    const std::string dump = ok({"dump", "DB"});
    // The encoded key is made of three groups: "bad" gives YmFk, the bytes FF FE and the space
    // give //4g, and "key" gives a2V5. The choice is made per field: ok keeps a plain "key" but
    // has its parents in base64, while the children of the first key stay plain.
    EXPECT_EQ(dump,
              "{\"key_base64\":\"YmFk//4ga2V5\",\"data\":\"dg==\",\"parents\":[],\"children\":"
              "[\"ok\"]}\n"
              "{\"key\":\"ok\",\"data\":\"dw==\",\"parents_base64\":[\"YmFk//4ga2V5\"],"
              "\"children\":[]}\n");
    const std::string copy = dir.file("copy");
    ok({"load", copy}, dump);
    // Equal dumps show that both forms of key, and the relation between them, survive a load.
    EXPECT_EQ(ok({"dump", copy}), dump);
    EXPECT_EQ(ok({"undo", "DB"}), "undid relate bad\\xFF\\xFE key ok\n");
    // The undo above was made in DB, so the copy still has the relation, and it can be removed
    // there by giving the raw bytes of the key.
    ok({"unrelate", copy, key, "ok"});
    ok({"del", copy, key});
    EXPECT_EQ(ok({"keys", copy}), "ok\n");
}

// ---- Empty values -------------------------------------------------------------------

// An empty value is a key without a data block: stored, read back as
// nothing, dumped and loaded.
TEST_F(Cli, EmptyValuesAreStoredReadDumpedAndLoaded) {
    ok({"create", "DB"});
    // The report counts 0 bytes, which confirms that empty input was stored as a value and not
    // refused as missing.
    EXPECT_EQ(ok({"put", "--json", "DB", "e"}, ""), "{\"key\":\"e\",\"bytes\":0}\n");
    ok({"put", "DB", "f"}, "x");
    ok({"put", "DB", "f"}, "");  // a value becomes empty
    // The two keys reach the same state by different ways: e was empty from the start, f lost the
    // block it had for "x".
    for (const char* key : {"e", "f"}) {
        Result r = run({"get", "DB", key});
        EXPECT_EQ(r.status, 0) << r.err;
        // Nothing at all is printed, not even a line end. Status 0 and an empty stderr are what
        // tell an empty value from a failed read.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    const std::string dump = ok({"dump", "DB"});
    EXPECT_EQ(dump,
              "{\"key\":\"e\",\"data\":\"\",\"parents\":[],\"children\":[]}\n"
              "{\"key\":\"f\",\"data\":\"\",\"parents\":[],\"children\":[]}\n");
    const std::string copy = dir.file("copy");
    // An empty "data" string has to load as a key with an empty value. The equal dump and the
    // check that follows show that the copy is consistent without any data block.
    ok({"load", copy}, dump);
    EXPECT_EQ(ok({"dump", copy}), dump);
    EXPECT_EQ(run({"check", copy}).status, 0);
    // The last change to DB is the put that emptied f, as the load went into the copy. Undoing it
    // has to bring back the block that held "x".
    ok({"undo", "DB"});
    EXPECT_EQ(ok({"get", "DB", "f"}), "x");
}

}  // namespace
