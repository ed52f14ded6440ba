// The orvalo tool driven as a user drives it: the built program runs as a
// process with its arguments, its stdin from a file, and its stdout, stderr
// and exit status compared with what each command line should give, bad input
// included (missing database, missing key, damaged files, a writer already
// present in another process).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvalo.hpp"
#include "support/index_fixtures.h"
#include "support/peer_process.h"
#include "support/test_db.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using orv::test::TempDir;

using orv::test::Cli;
using orv::test::contents;
using orv::test::write_file;
using Result = orv::test::CliResult;

// Every byte value, twice, so that encodings and copies are checked on all.
std::string all_bytes() {
    std::string s;
    // Two rounds give 512 bytes. Base64 takes its input three bytes at a time and 256 leaves a
    // remainder of 1, so each value falls on a different place of its group in the second round:
    // value 0 is at offset 0, then at offset 256, the second place.
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

// ---- A table of command lines on one database ------------------------------

struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // the whole stdout, or nullptr when not compared
    const char* err;  // a part of stderr ("{db}" for the database), or "" when it must be empty
};

// "{db}" in an expected text stands for the scratch database's base path.
std::string with_db(std::string text, const std::string& db) {
    // The search resumes where the path was just put in, not behind it, so db must not hold "{db}"
    // itself or the loop would not end. A text without the token comes back unchanged.
    for (size_t at = text.find("{db}"); at != std::string::npos; at = text.find("{db}", at))
        text.replace(at, 4, db);
    return text;
}

// What a check that found nothing says: in version 5 it checked every block's
// checksum too.
std::string check_ok(const std::string& counts) {
    // For "3 keys, 1 relation" in version 4 this gives "ok: 3 keys, 1 relation, every block
    // readable, every relation recorded on both sides" and a newline. The parentheses are needed
    // because ?: binds weaker than + and ==.
    return "ok: " + counts + ", every block readable" +
           (orv::test::index_version() == 5 ? " and matching its checksum" : "") +
           ", every relation recorded on both sides\n";
}

// The rows share one database and each runs the tool anew. The rows with status 0 only read and
// the others must fail, so no row depends on an earlier one, and the files can be compared once
// after the loop.
TEST_F(Cli, CommandLinesGiveTheirOutputAndExitStatus) {
    make_sample();
    // The table stores only the pointer from c_str(), so the string needs a name and a life as
    // long as the table's.
    const std::string checked = check_ok("3 keys, 1 relation");
    // In the graph row, b gets no line of its own since the relation already shows it, while c,
    // without relations, stands alone. Where a usage error has a null out, stdout is left open,
    // but the message must still appear in stderr.
    const Case cases[] = {
        {{"keys", "DB"}, 0, "a\nb\nc\n", ""},
        {{"keys", "DB", "--prefix", "b"}, 0, "b\n", ""},
        {{"keys", "DB", "--prefix", "z"}, 0, "", ""},
        {{"keys", "--json", "DB"}, 0, "[\"a\",\"b\",\"c\"]\n", ""},
        {{"get", "DB", "a"}, 0, "alpha", ""},
        {{"children", "DB", "a"}, 0, "b\n", ""},
        {{"children", "--json", "DB", "b"}, 0, "[]\n", ""},
        {{"parents", "DB", "b"}, 0, "a\n", ""},
        {{"parents", "--json", "DB", "b"}, 0, "[\"a\"]\n", ""},
        {{"tree", "DB", "a"}, 0, "a\n  b\n", ""},
        {{"graph", "DB"}, 0, "digraph orvalo {\n  \"a\" -> \"b\";\n  \"c\";\n}\n", ""},
        {{"check", "DB"}, 0, checked.c_str(), ""},
        {{"dump", "DB", "--skip-damaged"}, 0, nullptr, ""},
        // Global options go before or after the command.
        {{"--verbose", "get", "DB", "a"}, 0, "alpha", ""},
        {{"get", "DB", "a", "--verbose"}, 0, "alpha", ""},
        // Errors: one line that names the database, exit status 1, nothing
        // changed.
        {{"get", "DB", "zz"}, 1, "", "orvalo: key 'zz' does not exist in database '{db}'\n"},
        {{"children", "DB", "zz"}, 1, "", "key 'zz' does not exist in database '{db}'"},
        {{"tree", "DB", "zz"}, 1, "", "key 'zz' does not exist in database '{db}'"},
        {{"del", "DB", "zz"}, 1, "", "key 'zz' does not exist in database '{db}'"},
        {{"del", "DB", "a"},
         1,
         "",
         "orvalo: key 'a' of database '{db}' has relations (0 parents, 1 child): unrelate them "
         "first\n"},
        {{"relate", "DB", "a", "a"}, 1, "", "cannot be related to itself"},
        {{"relate", "DB", "a", "zz"}, 1, "", "key 'zz' does not exist in database '{db}'"},
        {{"unrelate", "DB", "a", "c"}, 1, "", "'c' is not a child of 'a' in database '{db}'"},
        {{"put", "DB", "k "}, 1, "", "cannot end in a blank"},
        {{"put", "DB", "k", "no-such-file"},
         1,
         "",
         "orvalo: cannot open no-such-file: No such file or directory\n"},
        {{"get", "DB", "a", "-o", "/nonexistent/dir/out"},
         1,
         "",
         "orvalo: cannot write /nonexistent/dir/out: No such file or directory\n"},
        {{"create", "DB"}, 1, "", "already exists (use --force to replace it)"},
        {{"load", "DB", "no-such-file"},
         1,
         "",
         "orvalo: cannot open no-such-file: No such file or directory\n"},
        {{"keys", "nowhere"}, 1, "", "orvalo: database 'nowhere' does not exist\n"},
        {{"undo", "nowhere"}, 1, "", "database 'nowhere' does not exist"},
        {{"restore", "DB", "7"}, 1, "", "database '{db}' has no copy 7 ({db}.i07 and {db}.d07)"},
        // A folder that is not there is named once, as what is wrong.
        {{"create", "/nonexistent/dir/db"},
         1,
         "",
         "orvalo: cannot create database '/nonexistent/dir/db': folder /nonexistent/dir does not "
         "exist\n"},
        {{"copy", "DB", "/nonexistent/dir/db"}, 1, "", "folder /nonexistent/dir does not exist\n"},
        // Usage errors: exit status 2.
        {{}, 2, nullptr, "orvalo: no command given\norvalo: commands: create, info, keys,"},
        {{"frobnicate", "DB"},
         2,
         "",
         "orvalo: unknown command 'frobnicate'\norvalo: commands: create, info, keys,"},
        {{"get", "DB"}, 2, nullptr, "KEY is required"},
        {{"relate", "DB", "a"}, 2, nullptr, "CHILD is required"},
        {{"history", "DB", "100"}, 2, nullptr, "100"},
        {{"keys", "DB", "--no-such-option"}, 2, nullptr, "--no-such-option"},
        {{"graph", "--json", "DB"}, 2, nullptr, "--json"},
        // A database name names the files: never empty, never a folder.
        {{"create", ""}, 2, nullptr, "a database name cannot be empty"},
        {{"keys", ""}, 2, nullptr, "a database name cannot be empty"},
        {{"copy", "DB", ""}, 2, nullptr, "a database name cannot be empty"},
        {{"create", "sub/"}, 2, nullptr, "'sub/' names a folder, not a database"},
        {{"compact", "DB", "."}, 2, nullptr, "'.' names a folder, not a database"},
    };
    const std::string before = contents(db + ".idx") + contents(db + ".dat");
    // The three stream files are left out because run_program writes them in this same directory.
    // Sorting matters: directory_iterator gives no fixed order, and the two lists are compared
    // element by element.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string n = e.path().filename().string();
            if (n != "stdin" && n != "stdout" && n != "stderr") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Taken after make_sample, so whatever the tool keeps beside a database counts as expected,
    // and only what the rows add shows up.
    const std::vector<std::string> files = listing();
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << line << r.err;
        if (c.out != nullptr) {
            EXPECT_EQ(r.out, c.out) << line;
        }
        // An empty text needs its own comparison: find("") succeeds on any string, so the search
        // below would let unexpected messages through.
        if (*c.err == '\0') {
            EXPECT_EQ(r.err, "") << line;
        } else {
            EXPECT_NE(r.err.find(with_db(c.err, db)), std::string::npos)
                << line << "stderr: " << r.err;
        }
    }
    EXPECT_EQ(contents(db + ".idx") + contents(db + ".dat"), before);
    // Nothing was made beside the database, nor where the tool ran (no
    // hidden ".idx" of an empty name).
    EXPECT_EQ(listing(), files);
    // The tool inherits the working directory of this process, so a relative ".idx" made by it
    // would be found here; the listing covers only the scratch directory.
    EXPECT_FALSE(fs::exists(".idx"));
}

TEST_F(Cli, EveryCommandHasHelp) {
    for (const char* cmd :
         {"create",   "info",    "keys", "get",   "put",   "del",     "relate",      "unrelate",
          "children", "parents", "tree", "graph", "check", "compact", "repair",      "copy",
          "history",  "restore", "dump", "load",  "undo",  "redo",    "transactions"}) {
        // No database is given, so --help must win over the missing required arguments; without
        // it, a command that lacks one ends with status 2.
        Result r = run({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd;
        EXPECT_NE(r.out.find("DB"), std::string::npos) << cmd;
    }
    Result all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("transactions"), std::string::npos);
    EXPECT_NE(all.out.find("--verbose"), std::string::npos);
}

TEST_F(Cli, FactsAsJson) {
    make_sample();
    // The rows run in order and build on each other. The two puts and the relation give check its
    // 2 keys and 1 relation; undo brings j back and redo deletes it again, so transactions shows
    // all five changes as done. Its list starts with "put k" as number 1: the sample's records do
    // not outlive the forced create.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"create", "--json", "--force", "DB"}, "{\"created\":\"" + db + "\"}\n"},
        {{"put", "--json", "DB", "k"}, "{\"key\":\"k\",\"bytes\":3}\n"},
        {{"put", "--json", "DB", "j"}, "{\"key\":\"j\",\"bytes\":3}\n"},
        {{"relate", "--json", "DB", "k", "j"}, "{\"parent\":\"k\",\"child\":\"j\"}\n"},
        {{"tree", "--json", "DB", "k"},
         "[{\"key\":\"k\",\"depth\":0,\"cycle\":false},{\"key\":\"j\",\"depth\":1,\"cycle\":false}]"
         "\n"},
        {{"check", "--json", "DB"},
         "{\"database\":\"" + db + "\",\"ok\":true,\"keys\":2,\"relations\":1,\"checksums\":" +
             (orv::test::index_version() == 5 ? "true" : "false") + ",\"problems\":[]}\n"},
        {{"unrelate", "--json", "DB", "k", "j"}, "{\"parent\":\"k\",\"child\":\"j\"}\n"},
        {{"del", "--json", "DB", "j"}, "{\"deleted\":\"j\"}\n"},
        {{"copy", "--json", "DB", dir.file("copy")},
         "{\"database\":\"" + db + "\",\"copy\":\"" + dir.file("copy") + "\"}\n"},
        {{"history", "--json", "DB", "7"},
         "{\"index\":\"" + db + ".i07\",\"data\":\"" + db + ".d07\"}\n"},
        {{"undo", "--json", "DB"}, "{\"undone\":\"del j\"}\n"},
        {{"redo", "--json", "DB"}, "{\"redone\":\"del j\"}\n"},
        {{"transactions", "--json", "DB"},
         "{\"database\":\"" + db +
             "\",\"transactions\":[{\"number\":1,\"name\":\"put k\",\"done\":true},"
             "{\"number\":2,\"name\":\"put j\",\"done\":true},"
             "{\"number\":3,\"name\":\"relate k j\",\"done\":true},"
             "{\"number\":4,\"name\":\"unrelate k j\",\"done\":true},"
             "{\"number\":5,\"name\":\"del j\",\"done\":true}]}\n"},
        {{"load", "--json", "DB", "-"}, "{\"database\":\"" + db + "\",\"keys\":0}\n"},
    };
    for (const auto& [args, want] : cases) {
        // stdin: the data of put, an empty dump for load.
        EXPECT_EQ(ok(args, args[0] == "load" ? "" : "abc"), want) << args[0];
    }
}

// ---- info -------------------------------------------------------------------

TEST_F(Cli, InfoShowsSizesFreeSpaceAndAPicture) {
    make_sample();
    ok({"put", "DB", "c"}, std::string(100, 'x'));  // its old block is freed
    const std::string text = ok({"info", "DB"});
    EXPECT_NE(text.find(orv::test::index_version() == 5
                            ? "version        5 (a checksum of every block; saves append their "
                              "changes)\n"
                            : "version        4\n"),
              std::string::npos)
        << text;
    // Version 5 stores every offset in 64 bits, whatever the data file's length.
    EXPECT_NE(text.find(orv::test::index_version() == 5 ? "offsets        64-bit\n"
                                                        : "offsets        32-bit\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("keys           3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("data file      " + std::to_string(fs::file_size(db + ".dat")) + " bytes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("index file     " + std::to_string(fs::file_size(db + ".idx")) + " bytes"),
              std::string::npos)
        << text;
    // One free block is what the second put left: the 100 bytes replaced the 5 of "gamma", whose
    // place is now unused.
    EXPECT_NE(text.find("free blocks    1 ("), std::string::npos) << text;
    // The picture has both used and free cells, 64 of them.
    const size_t open = text.find("space          [");
    // Stop here when the label is missing: npos + 16 wraps round to 15, and the lines below would
    // then judge unrelated text.
    ASSERT_NE(open, std::string::npos) << text;
    // The label up to and including the bracket is 16 characters and the picture the next 64, so
    // the closing bracket must stand at open + 80.
    const std::string cells = text.substr(open + 16, 64);
    EXPECT_EQ(text[open + 16 + 64], ']');
    EXPECT_NE(cells.find('#'), std::string::npos) << cells;
    EXPECT_NE(cells.find_first_of(".+"), std::string::npos) << cells;
    EXPECT_EQ(cells.find_first_not_of("#.+"), std::string::npos) << cells;

    const std::string json = ok({"info", "--json", "DB"});
    EXPECT_NE(json.find("\"keys\":3,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"free_blocks\":1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"space\":\"" + cells + "\""), std::string::npos) << json;
}

// A database whose data file is past 4 GiB (a sparse file: one key whose
// block lies at 5 GiB, and a free block of almost 4 GiB at the start) shows
// its sizes in full and reads its key.
TEST_F(Cli, InfoOfADatabasePastFourGiB) {
    // 5 << 30 is 5368709120; with the 5 bytes of "hello" the data file is 5368709125 bytes long,
    // the number expected below. The ull suffix is needed, as the result does not fit in 32 bits.
    const uint64_t at = 5ull << 30;
    orv::test::IndexImage img;
    img.offsets_64 = true;
    img.tam_fdatos = at + 5;
    img.entries = {{"big", static_cast<int64_t>(at), 5}};
    // 0xFFFFFF00 is 4294967040, 256 less than 4 GiB, so this length still fits in 32 bits although
    // the offsets need 64. It is the free_bytes value expected below.
    img.free = {{0, 0xFFFFFF00u}};
    write_file(db + ".idx", orv::test::build_index(img));
    {
        // Writing after a seek past the end leaves a hole, which takes little disk space where the
        // file system supports sparse files. The inner scope closes the stream, so the bytes are
        // in the file before its size is read and the tool opens it.
        std::ofstream dat(db + ".dat", std::ios::binary);
        dat.seekp(static_cast<std::streamoff>(at));
        dat.write("hello", 5);
    }
    ASSERT_EQ(fs::file_size(db + ".dat"), at + 5);
    const std::string json = ok({"info", "--json", "DB"});
    EXPECT_NE(json.find("\"offset_bits\":64,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"data_bytes\":5368709125,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"free_bytes\":4294967040,"), std::string::npos) << json;
    EXPECT_NE(ok({"info", "DB"}).find("data file      5368709125 bytes"), std::string::npos);
    EXPECT_EQ(ok({"get", "DB", "big"}), "hello");
}

// ---- Data in and out ---------------------------------------------------------

TEST_F(Cli, PutAndGetCarryEveryByteThroughFilesAndPipes) {
    ok({"create", "DB"});
    const std::string bytes = all_bytes();
    write_file(dir.file("in"), bytes);
    ok({"put", "DB", "from-file", dir.file("in")});
    ok({"put", "DB", "from-stdin"}, bytes);
    ok({"put", "DB", "from-dash", "-"}, bytes);
    for (const char* key : {"from-file", "from-stdin", "from-dash"}) {
        EXPECT_EQ(ok({"get", "DB", key}), bytes) << key;
        // With -o the data goes to the file alone, so stdout must be empty. The file of the
        // previous key is overwritten on each pass.
        EXPECT_EQ(ok({"get", "DB", key, "-o", dir.file("out")}), "");
        EXPECT_EQ(contents(dir.file("out")), bytes) << key;
    }
    // A put replaces the data.
    ok({"put", "DB", "from-file"}, "short");
    // The new value is shorter than the 512 bytes it replaces, so a tail of the old data would
    // show.
    EXPECT_EQ(ok({"get", "DB", "from-file"}), "short");
}

TEST_F(Cli, DeleteAfterUnrelate) {
    make_sample();
    EXPECT_EQ(run({"del", "DB", "b"}).status, 1);
    ok({"unrelate", "DB", "a", "b"});
    EXPECT_EQ(ok({"children", "DB", "a"}), "");
    EXPECT_EQ(ok({"del", "DB", "b"}), "");
    EXPECT_EQ(ok({"keys", "DB"}), "a\nc\n");
}

// ---- Relations ------------------------------------------------------------------

TEST_F(Cli, TreeMarksACycleAndShowsSharedDescendantsOnEachPath) {
    ok({"create", "DB"});
    for (const char* k : {"a", "b", "c", "d"}) ok({"put", "DB", k}, k);
    ok({"relate", "DB", "a", "b"});
    ok({"relate", "DB", "b", "c"});
    ok({"relate", "DB", "c", "a"});  // a cycle back to the root
    ok({"relate", "DB", "a", "d"});
    ok({"relate", "DB", "b", "d"});  // d reached on two paths: no cycle
    // From a the walk goes down a, b, c and meets a again, which is on the current path: it is
    // printed with the mark and not followed. d comes under b and again under a; it is not on the
    // path at the second visit, so it is not a cycle. Each level adds two spaces.
    EXPECT_EQ(ok({"tree", "DB", "a"}),
              "a\n"
              "  b\n"
              "    c\n"
              "      a  (cycle: already on this path)\n"
              "    d\n"
              "  d\n");
    // Starting at c moves the mark: the path is now c, a, b, and c at depth 3 closes the cycle. d
    // follows at depth 3 under b and at depth 2 under a.
    EXPECT_EQ(ok({"tree", "--json", "DB", "c"}),
              "[{\"key\":\"c\",\"depth\":0,\"cycle\":false},"
              "{\"key\":\"a\",\"depth\":1,\"cycle\":false},"
              "{\"key\":\"b\",\"depth\":2,\"cycle\":false},"
              "{\"key\":\"c\",\"depth\":3,\"cycle\":true},"
              "{\"key\":\"d\",\"depth\":3,\"cycle\":false},"
              "{\"key\":\"d\",\"depth\":2,\"cycle\":false}]\n");
    // The graph prints each relation once, whatever the paths, and d has no line of its own
    // because it appears as a child.
    EXPECT_EQ(ok({"graph", "DB"}),
              "digraph orvalo {\n  \"a\" -> \"b\";\n  \"a\" -> \"d\";\n  \"b\" -> \"c\";\n"
              "  \"b\" -> \"d\";\n  \"c\" -> \"a\";\n}\n");
    // A cycle is allowed data, so check must not report it as a problem.
    EXPECT_EQ(run({"check", "DB"}).status, 0);
}

// A chain of relations far deeper than the tool's stack could follow by
// recursion prints in full.
TEST_F(Cli, TreeOfALongChainOnASmallStack) {
    constexpr int kKeys = 3000;
    std::string dump;
    auto key = [](int i) { return "\"k" + std::to_string(i) + "\""; };
    // Line i holds key ki with k(i+1) as its only child, and the last key has none. Each child is
    // named before its own line comes, so load has to accept relations to keys further down the
    // input.
    for (int i = 0; i < kKeys; ++i) {
        dump += "{\"key\":" + key(i) + ",\"data\":\"eA==\",\"children\":[" +
                (i + 1 < kKeys ? key(i + 1) : "") + "]}\n";
    }
    ok({"load", "DB"}, dump);
    // Set only after the load, so that the small stack applies to tree alone. 256 KiB shared by
    // 3000 levels leaves under 90 bytes for each.
    stack_limit = 256 * 1024;
    Result r = run({"tree", "DB", "k0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kKeys);
    // The last key, k2999, lies at depth 2999 and is indented by 5998 spaces; the newlines on both
    // sides tie the match to a whole line.
    EXPECT_NE(r.out.find("\n" + std::string(2 * (kKeys - 1), ' ') + "k" +
                         std::to_string(kKeys - 1) + "\n"),
              std::string::npos);
}

TEST_F(Cli, GraphQuotesKeysForDot) {
    ok({"create", "DB"});
    ok({"put", "DB", "say \"hi\""}, "1");
    ok({"put", "DB", "back\\slash"}, "2");
    ok({"relate", "DB", "say \"hi\"", "back\\slash"});
    // With the C++ escapes taken off, each quote in the first key has one backslash before it, and
    // the single backslash of the second key is written twice.
    EXPECT_EQ(ok({"graph", "DB"}),
              "digraph orvalo {\n  \"say \\\"hi\\\"\" -> \"back\\\\slash\";\n}\n");
}

// ---- dump and load --------------------------------------------------------------

TEST_F(Cli, DumpAndLoadRoundTripByteForByte) {
    ok({"create", "DB"});
    const std::string bytes = all_bytes();
    // These keys hold what JSON must escape or carry as UTF-8: quotes, a tab and a two-byte
    // character. They are listed in the byte order in which the tool gives keys.
    const std::vector<std::string> keys = {"bin", "caf\xc3\xa9 \"q\"", "tab\there", "z"};
    for (const auto& k : keys) ok({"put", "DB", k}, k == "bin" ? bytes : k);
    // bin gets its parents in the order z, tab, which is not key order. A load that only walked
    // the children of each key in turn would make it tab, z. The third relation closes a cycle
    // between bin and z, so no order of the keys puts parents first.
    ok({"relate", "DB", "z", "bin"});
    ok({"relate", "DB", "tab\there", "bin"});
    ok({"relate", "DB", "bin", "z"});
    const std::string dump = ok({"dump", "DB"});
    EXPECT_NE(
        dump.find(
            "{\"key\":\"z\",\"data\":\"eg==\",\"parents\":[\"bin\"],\"children\":[\"bin\"]}\n"),
        std::string::npos)
        << dump;

    write_file(dir.file("dump.jsonl"), dump);
    const std::string copy = dir.file("loaded");
    ok({"load", copy, dir.file("dump.jsonl")});  // creates the database
    EXPECT_EQ(ok({"dump", copy}), dump);         // parents keep their order too
    EXPECT_EQ(ok({"get", copy, "bin"}), bytes);
    EXPECT_EQ(ok({"parents", copy, "bin"}), "z\ntab\there\n");
    EXPECT_EQ(run({"check", copy}).status, 0);

    // From stdin into an existing database: the keys join it.
    const std::string other = dir.file("other");
    ok({"create", other});
    ok({"put", other, "own"}, "mine");
    ok({"load", other}, dump);
    EXPECT_EQ(ok({"keys", other}), "bin\ncaf\xc3\xa9 \"q\"\nown\ntab\there\nz\n");
}

TEST_F(Cli, LoadRefusesABadDumpAndChangesNothing) {
    make_sample();
    const std::string before = ok({"dump", "DB"});
    const std::pair<const char*, const char*> cases[] = {
        {"not json\n", "line 1: not JSON"},
        {"[1]\n", "line 1: not a JSON object"},
        {"{\"key\":\"n\"}\n", "line 1: \"data\" is missing"},
        {"{\"key\":\"n\",\"data\":\"***\"}\n", "line 1: \"data\" is not base64"},
        {"{\"key\":\"\",\"data\":\"eA==\"}\n", "line 1: \"key\" is missing or not a key"},
        {"{\"key\":\"n\",\"key_base64\":\"bg==\",\"data\":\"eA==\"}\n",
         "line 1: \"key\" is missing or not a key"},
        {"{\"key_base64\":\"*\",\"data\":\"eA==\"}\n",
         "line 1: \"key_base64\" holds something other than base64"},
        {"{\"key\":\"n\",\"data\":\"eA==\",\"children_base64\":[\"*\"]}\n",
         "line 1: \"children_base64\" holds something other than base64"},
        {"\n{\"key\":\"n\",\"data\":\"eA==\",\"children\":[\"nowhere\"]}\n",
         "line 2: child 'nowhere' of key 'n' is not a key"},
        {"{\"key\":\"n\",\"data\":\"eA==\",\"children\":[\"n\"]}\n", "cannot be related to itself"},
        {"{\"key\":\"n\",\"data\":\"eA==\",\"parents\":[\"a\"]}\n",
         "the parents of key 'n' do not match"},
    };
    for (const auto& [input, message] : cases) {
        Result r = run({"load", "DB"}, input);
        EXPECT_EQ(r.status, 1) << input;
        // The line names the input and the database, then the line of the
        // input and what is wrong with it.
        EXPECT_EQ(r.err.find("orvalo: cannot load stdin into database '" + db + "': "), 0u)
            << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << input << r.err;
    }
    EXPECT_EQ(ok({"dump", "DB"}), before);
    const std::string file = dir.file("bad.jsonl");
    write_file(file, "{\"key\":\"n\",\"data\":\"eA==\"}\n{\"key\":\"m\"}\n");
    EXPECT_EQ(run({"load", "DB", file}).err,
              "orvalo: cannot load " + file + " into database '" + db +
                  "': line 2: \"data\" is missing or not a string\n");
}

// A load that fails leaves the folder as it found it: the database it was
// to create is not there, whichever step failed.
TEST_F(Cli, AFailedLoadIntoANewDatabaseLeavesNothing) {
    // The dumps fail for different reasons: a child that is no key, a key related to itself,
    // stated parents that do not match since m lists no child n, and text that is not JSON at all.
    const std::string dumps[] = {
        "{\"key\":\"n\",\"data\":\"eA==\",\"children\":[\"x\"]}\n",  // a relation
        "{\"key\":\"n\",\"data\":\"eA==\",\"children\":[\"n\"]}\n",  // to itself
        "{\"key\":\"n\",\"data\":\"eA==\",\"parents\":[\"m\"]}\n"
        "{\"key\":\"m\",\"data\":\"eA==\"}\n",  // parents that disagree
        "not json\n",
    };
    const std::string fresh = dir.file("fresh");
    for (const std::string& dump : dumps) {
        EXPECT_EQ(run({"load", fresh}, dump).status, 1) << dump;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with("fresh")) left.push_back(n);
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << dump;
    }
}

// ---- Damaged and missing databases ------------------------------------------------

TEST_F(Cli, DamagedOrIncompleteDatabasesGetOneClearLine) {
    make_sample();
    const std::string good_idx = contents(db + ".idx");
    struct Damage {
        const char* what;
        void (*apply)(const std::string& db);
        const char* message;
        bool index;  // the index does not load: repair lists what could replace it
    };
    const Damage damages[] = {
        {"garbage index", [](const std::string& b) { write_file(b + ".idx", "not an index file"); },
         ".idx is damaged: a count larger than the file can hold at byte 6", true},
        {"empty index", [](const std::string& b) { write_file(b + ".idx", ""); }, ".idx is empty",
         true},
        {"no data file", [](const std::string& b) { fs::remove(b + ".dat"); }, ".dat is missing",
         false},
        {"no index file", [](const std::string& b) { fs::remove(b + ".idx"); }, ".idx is missing",
         false},
    };
    const std::string good_dat = contents(db + ".dat");
    for (const Damage& d : damages) {
        d.apply(db);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "DB"},
                                                     {"keys", "DB"},
                                                     {"check", "DB"},
                                                     {"dump", "DB"},
                                                     {"put", "DB", "k"},
                                                     {"repair", "DB"},
                                                     {"undo", "DB"}}) {
            SCOPED_TRACE(std::string(d.what) + ", " + args[0]);
            Result r = run(args, "x");
            EXPECT_EQ(r.status, 1);
            // One line that names the database and the problem; no trace.
            const std::vector<std::string> lines = orv::test::lines_of(r.err);
            // An assertion that stops the test, as lines[0] is read below and would not exist for
            // an empty stderr.
            ASSERT_FALSE(lines.empty());
            // For a damaged index repair adds lines about possible replacements, so there the
            // count is left open; the first line must still meet the checks below.
            if (!(d.index && args[0] == "repair")) {
                EXPECT_EQ(lines.size(), 1u) << r.err;
            }
            EXPECT_NE(lines[0].find(db), std::string::npos) << r.err;
            EXPECT_NE(lines[0].find(d.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
        }
        // Both files are written back whichever was damaged. The next damage then stands alone,
        // and the last keys command shows that the database opens again afterwards.
        write_file(db + ".idx", good_idx);
        write_file(db + ".dat", good_dat);
    }
    EXPECT_EQ(ok({"keys", "DB"}), "a\nb\nc\n");
}

// Blocks that overlap load without the validation of a check, and fail it.
TEST_F(Cli, CheckRefusesAnIndexWhoseBlocksOverlap) {
    orv::test::IndexImage img;
    img.tam_fdatos = 20;
    // a covers bytes 0 to 9 and b bytes 5 to 14. Both lie inside the 20 bytes of the file, so the
    // 5 bytes they share are the only thing wrong with them.
    img.entries = {{"a", 0, 10}, {"b", 5, 10}};
    write_file(db + ".idx", orv::test::build_index(img));
    write_file(db + ".dat", std::string(20, 'x'));
    EXPECT_EQ(ok({"keys", "DB"}), "a\nb\n");
    Result r = run({"check", "DB"});
    EXPECT_EQ(r.status, 1);
    // The whole message is fixed. Its ranges are half-open, from the offset to offset plus length,
    // so a gives [0, 10) and b gives [5, 15). The advice names repair because the key names cannot
    // be taken from the data file.
    EXPECT_EQ(r.err, "orvalo: cannot open database '" + db + "': " + db +
                         ".idx is damaged: blocks that overlap (data blocks [0, 10) and [5, 15)); "
                         "the key names live only in that file: `orvalo repair " +
                         db + "` lists the copies that could replace it\n");
    // The library's own report, with --verbose only.
    r = run({"check", "--verbose", "DB"});
    // The leading newline in the text searched for places the report after the first line, so
    // --verbose adds to the plain message and does not replace it.
    EXPECT_NE(r.err.find("\norvalo: the library reported: fatal internal error: "
                         "interseccionan_ocupados==FALSO"),
              std::string::npos)
        << r.err;
}

TEST_F(Cli, CheckAndRepairADamagedDataFile) {
    make_sample();
    // Compacting first fixes the layout that the cut relies on. --force is needed for a source
    // without free space, which would otherwise not be written at all.
    ok({"compact", "DB", dir.file("compact"), "--force"});
    const std::string base = dir.file("compact");
    // Blocks in key order: data a, b, c, then the relation blocks. Cut the
    // file inside b's data: b's and c's data and every relation block go.
    fs::resize_file(base + ".dat", 7);
    // "alpha" takes bytes 0 to 4, "beta" 5 to 8 and "gamma" 9 to 13, so the 7 bytes left keep a
    // whole and only "be" of b. Key a still has its data but has lost its relation block, hence
    // the two different messages.
    Result check = run({"check", base});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("key 'b': data cannot be read"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("key 'a': relations cannot be read"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("problems found\n"), std::string::npos) << check.out;
    Result json = run({"check", "--json", base});
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.out.find("\"ok\":false"), std::string::npos) << json.out;

    const std::string repaired = ok({"repair", base});
    EXPECT_NE(repaired.find("Err2: Key 'b' deleted due to containing incorrect data.\n"),
              std::string::npos)
        << repaired;
    EXPECT_NE(repaired.find("Err1: Connections of key 'a' deleted.\n"), std::string::npos)
        << repaired;
    EXPECT_NE(repaired.find("repaired " + base + ": 2 keys dropped, 1 key lost their relations\n"),
              std::string::npos)
        << repaired;
    EXPECT_EQ(ok({"keys", base}), "a\n");
    EXPECT_EQ(ok({"get", base, "a"}), "alpha");
    EXPECT_EQ(run({"check", base}).status, 0);
    // A second repair finds nothing more to do, and with --json it says so with empty lists
    // instead of leaving them out.
    EXPECT_EQ(ok({"repair", "--json", base}),
              "{\"database\":\"" + base +
                  "\",\"repaired\":true,\"report\":[],\"keys_dropped\":[],"
                  "\"keys_without_relations\":[]}\n");
}

// ---- Maintenance ---------------------------------------------------------------------

TEST_F(Cli, CompactWritesACopyWithoutFreeSpace) {
    make_sample();
    ok({"put", "DB", "c"}, std::string(200, 'x'));  // frees c's first block
    const std::string dst = dir.file("dst");
    const std::string out = ok({"compact", "DB", dst});
    EXPECT_NE(out.find("compacted " + db + " into " + dst + ": 3 keys, data file "),
              std::string::npos)
        << out;
    EXPECT_EQ(ok({"dump", dst}), ok({"dump", "DB"}));
    EXPECT_NE(ok({"info", "--json", dst}).find("\"free_blocks\":0,"), std::string::npos);
    EXPECT_LT(fs::file_size(dst + ".dat"), fs::file_size(db + ".dat"));

    // A compact source: nothing written, unless forced.
    const std::string again = dir.file("again");
    EXPECT_NE(ok({"compact", dst, again}).find("is compact already"), std::string::npos);
    EXPECT_FALSE(fs::exists(again + ".idx"));
    EXPECT_EQ(ok({"compact", "--json", dst, again}),
              "{\"source\":\"" + dst + "\",\"compacted\":false,\"free_blocks\":0}\n");
    // The destination is still free, as the two runs before wrote nothing, so --force here serves
    // only to copy a compact source.
    EXPECT_NE(ok({"compact", "--json", dst, again, "--force"}).find("\"compacted\":true"),
              std::string::npos);
    EXPECT_EQ(ok({"dump", again}), ok({"dump", "DB"}));

    // An existing destination is replaced only with --force; never the source.
    EXPECT_EQ(run({"compact", "DB", dst}).status, 1);
    EXPECT_EQ(run({"compact", "DB", "DB", "--force"}).status, 1);
    EXPECT_EQ(ok({"keys", "DB"}), "a\nb\nc\n");

    // A database without keys compacts into one that opens.
    const std::string empty = dir.file("empty"), empty_copy = dir.file("empty_copy");
    ok({"create", empty});
    ok({"compact", empty, empty_copy, "--force"});
    EXPECT_EQ(ok({"keys", empty_copy}), "");
}

TEST_F(Cli, CopyAndHistoryCopies) {
    make_sample();
    const std::string copy = dir.file("copy");
    ok({"copy", "DB", copy});
    EXPECT_EQ(ok({"dump", copy}), ok({"dump", "DB"}));
    EXPECT_EQ(run({"copy", "DB", copy}).status, 1);
    ok({"put", "DB", "new"}, "1");
    ok({"copy", "DB", copy, "--force"});
    EXPECT_EQ(ok({"keys", copy}), "a\nb\nc\nnew\n");
    EXPECT_EQ(run({"copy", "DB", "DB", "--force"}).status, 1);
    EXPECT_EQ(run({"copy", dir.file("nowhere"), dir.file("x")}).status, 1);

    // The copy number is written with two digits, so 3 gives the endings .i03 and .d03. The files
    // are then compared byte by byte, as such a copy must equal the database's own files.
    EXPECT_EQ(ok({"history", "DB", "3"}), "wrote " + db + ".i03 and " + db + ".d03\n");
    EXPECT_EQ(contents(db + ".i03"), contents(db + ".idx"));
    EXPECT_EQ(contents(db + ".d03"), contents(db + ".dat"));
}

// ---- The undo/redo history ---------------------------------------------------------------

TEST_F(Cli, EveryChangeCanBeUndoneAndRedone) {
    ok({"create", "DB"});
    ok({"put", "DB", "a"}, "v1");
    ok({"put", "DB", "a"}, "v2");
    ok({"put", "DB", "b"}, "b");
    ok({"relate", "DB", "a", "b"});
    // Undo goes back from the newest change and names the change it took back. The third undo
    // reverts the second put of a, so the value returns to v1 and the key stays.
    EXPECT_EQ(ok({"undo", "DB"}), "undid relate a b\n");
    EXPECT_EQ(ok({"children", "DB", "a"}), "");
    EXPECT_EQ(ok({"undo", "DB"}), "undid put b\n");
    EXPECT_EQ(ok({"undo", "DB"}), "undid put a\n");
    EXPECT_EQ(ok({"get", "DB", "a"}), "v1");
    // Undone changes stay on record until something new is done. After three undos the boundary
    // lies between 1 and 2: undo would take 1 next and redo 2.
    EXPECT_EQ(ok({"transactions", "DB"}),
              "1  done    put a  <- undo applies this\n"
              "2  undone  put a  <- redo applies this\n"
              "3  undone  put b\n"
              "4  undone  relate a b\n");
    EXPECT_EQ(ok({"redo", "DB"}), "redid put a\n");
    EXPECT_EQ(ok({"get", "DB", "a"}), "v2");
    // A new change drops what could still be redone.
    ok({"put", "DB", "c"}, "c");
    Result redo = run({"redo", "DB"});
    EXPECT_EQ(redo.status, 1);
    EXPECT_NE(redo.err.find("nothing to redo in database '" + db + "'"), std::string::npos);
    // The old changes 3 and 4 are gone, and the new put takes number 3. With nothing left to redo,
    // only the undo mark is shown.
    EXPECT_EQ(ok({"transactions", "DB"}),
              "1  done    put a\n2  done    put a\n3  done    put c  <- undo applies this\n");
}

// A program that changes the database without the history leaves records
// that no longer fit: the undo is refused and changes nothing.
TEST_F(Cli, AnUndoThatNoLongerFitsIsRefused) {
    ok({"create", "DB"});
    ok({"put", "DB", "a"}, "1");
    ok({"put", "DB", "b"}, "2");
    {
        // The library is called directly, so b goes without a record in the tool's history.
        // close() ends this write access before the tool runs; otherwise the undo would be refused
        // because of another writer, not because of the change.
        auto d = orvalo::Database::open(db, orvalo::Access::write);
        d.erase("b");
        d.close();
    }
    const std::string before = contents(db + ".idx") + contents(db + ".dat");
    Result r = run({"undo", "DB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err.find("orvalo: cannot undo 'put b' in database '" + db + "', which changed since: "),
        0u)
        << r.err;
    EXPECT_EQ(contents(db + ".idx") + contents(db + ".dat"), before);
    EXPECT_EQ(ok({"keys", "DB"}), "a\n");
}

TEST_F(Cli, ADamagedHistoryIsNamedAndStopsOnlyTheChanges) {
    make_sample();
    write_file(db + ".tra", "garbage!");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"put", "DB", "k"}, {"undo", "DB"}, {"transactions", "DB"}}) {
        Result r = run(args, "x");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err.find("orvalo: cannot read the undo/redo history " + db + ".tra: "), 0u)
            << args[0] << r.err;
        // The first newline being the last character means that the message is a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_EQ(ok({"get", "DB", "a"}), "alpha");
    // With the bad file out of the way a new history begins at number 1. The sample's three keys
    // are still there, but the new history knows nothing of the changes that made them.
    fs::rename(db + ".tra", db + ".tra.bad");
    ok({"put", "DB", "k"}, "x");
    EXPECT_EQ(ok({"transactions", "DB"}), "1  done    put k  <- undo applies this\n");
}

TEST_F(Cli, UndoingDownToNoKeysLeavesADatabaseThatOpens) {
    ok({"create", "DB"});
    EXPECT_EQ(ok({"transactions", "DB"}), "no transactions recorded\n");
    ok({"put", "DB", "only"}, "1");
    ok({"undo", "DB"});
    EXPECT_EQ(ok({"keys", "DB"}), "");
    // The one recorded change is already undone, so a second undo has nothing to work on; the redo
    // after it must still succeed.
    EXPECT_EQ(run({"undo", "DB"}).status, 1);
    ok({"redo", "DB"});
    EXPECT_EQ(ok({"get", "DB", "only"}), "1");
    ok({"del", "DB", "only"});
    EXPECT_EQ(ok({"keys", "DB"}), "");
    ok({"undo", "DB"});
    EXPECT_EQ(ok({"get", "DB", "only"}), "1");
}

// ---- A writer in another process ------------------------------------------------------------

TEST_F(Cli, AWriterInAnotherProcessIsNamedAndReadingGoesOn) {
    make_sample();
    const std::string before = contents(db + ".idx") + contents(db + ".dat");
    orv::test::PeerProcess peer(std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"),
                                60000);
    // The test stops if the other process did not get write access, since the commands below would
    // then succeed or fail for other reasons.
    ASSERT_EQ(peer.ask("open_writer " + db), "ok 0");
    const std::string named = "database '" + db + "' is being written by process " +
                              std::to_string(peer.pid()) +
                              " (db_peer); it can still be read, but not changed until that "
                              "process closes it\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"put", "DB", "k"},
                                                 {"del", "DB", "c"},
                                                 {"relate", "DB", "a", "c"},
                                                 {"unrelate", "DB", "a", "b"},
                                                 {"load", "DB"},
                                                 {"undo", "DB"},
                                                 {"redo", "DB"},
                                                 {"repair", "DB"},
                                                 {"create", "--force", "DB"}}) {
        // One input serves all the commands: it is plain data for put and a well-formed dump for
        // load, so load has no reason to fail for its content.
        Result r = run(args, "{\"key\":\"n\",\"data\":\"eA==\"}\n");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "orvalo: " + named) << args[0];
    }
    EXPECT_EQ(ok({"keys", "DB"}), "a\nb\nc\n");
    EXPECT_EQ(ok({"get", "DB", "a"}), "alpha");
    EXPECT_EQ(run({"check", "DB"}).status, 0);
    EXPECT_EQ(contents(db + ".idx") + contents(db + ".dat"), before);
}

// A database that another process holds with exclusive access (a repair,
// or a compaction or copy replacing it) is in use, not damaged: the tool
// names the process and sends nobody to repair or restore it.
TEST_F(Cli, ADatabaseHeldExclusivelyIsToldAsInUseNotDamaged) {
    make_sample();
    // The helper takes the hold on the index file, and the test goes on only once it has answered
    // "locked"; a command started earlier could still get in.
    orv::test::PeerProcess holder(std::string(ORVALO_HELPER_DIR) + "/lock_holder",
                                  {db + ".idx", "exclusive-access"}, dir.file("holder.err"), 60000);
    ASSERT_EQ(holder.reply(), "locked");
    const std::string told = "orvalo: cannot open database '" + db + "': it is in use by process " +
                             std::to_string(holder.pid()) +
                             " (lock_holder), which holds it exclusively (a repair, compaction, "
                             "copy or delete in progress?); try again when it is done\n";
    // Reading commands are in the list too: this hold shuts out readers, unlike a writer, beside
    // whom keys and get go on working.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"keys", "DB"},
                                                 {"get", "DB", "a"},
                                                 {"put", "DB", "k"},
                                                 {"repair", "DB"}}) {
        Result r = run(args, "x");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, told) << args[0];
    }
}

// A save in progress in another process holds the whole index file: the
// tool's open gives up after its wait and says that the file is locked.
TEST_F(Cli, ASaveInProgressElsewhereIsToldAsALock) {
    make_sample();
    orv::test::PeerProcess peer(std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"),
                                60000);
    ASSERT_EQ(peer.ask("hold_save_lock " + db), "ok");
    // The reader waits as the library's read lock waits (30 s), then gives up.
    Result r = run({"keys", "DB"});
    // A status of 1 shows that the tool gave up by itself. Its wait of 30 s is well inside the 120
    // s after which run_program kills a program, and a killed one would show -1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvalo: database '" + db +
                         "' is locked by another process: a save in progress there did not end "
                         "within the wait; try again (Cannot be locked for reading)\n");
    // Once the lock is released the same command works, so the failure came from the lock and not
    // from the state of the files.
    ASSERT_EQ(peer.ask("release_save_lock"), "ok");
    EXPECT_EQ(ok({"keys", "DB"}), "a\nb\nc\n");
}

}  // namespace

namespace {

// Output that cannot be written (a full disk) is a failure, never a success
// with the facts lost.
TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure) {
    // /dev/full is a Linux device on which writes fail as on a full disk; without it there is
    // nothing to test with.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    make_sample();
    // Set after make_sample, which runs the tool through the same fixture and whose commands must
    // be able to write.
    stdout_path = "/dev/full";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"keys", "DB"},
                                                 {"info", "DB", "--json"},
                                                 {"graph", "DB"},
                                                 {"tree", "DB", "a"},
                                                 {"get", "DB", "a"},
                                                 {"dump", "DB"}}) {
        SCOPED_TRACE(args[0]);
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// A database that another process is reading is not replaced under it, not
// even with --force: the command fails and the reader reads on.
TEST_F(Cli, ReplacingADatabaseThatAnotherProcessReadsIsRefused) {
    make_sample();
    // compact needs a second database as its source. It is made before the reader opens DB, and
    // having no keys it could not be mistaken for the sample if it took its place.
    const std::string empty_src = dir.file("empty");
    ok({"create", empty_src});
    const std::string before = contents(db + ".idx") + contents(db + ".dat");
    orv::test::PeerProcess peer(std::string(ORVALO_HELPER_DIR) + "/db_peer", dir.file("peer.err"),
                                60000);
    ASSERT_EQ(peer.ask("open_reader " + db), "ok 1");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "--force", "DB"},
          {"compact", "--force", empty_src, "DB"}}) {
        SCOPED_TRACE(args[0]);
        Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err, "");
        // Asking after each command shows that the reader still gets its data; the comparison
        // after it shows that the files on disk are the same as well.
        EXPECT_EQ(peer.ask("get a"), "ok alpha");
        EXPECT_EQ(contents(db + ".idx") + contents(db + ".dat"), before);
    }
}

}  // namespace
