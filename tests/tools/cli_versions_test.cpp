// The index file versions through the tool: create and compact in version 4
// or 5 (a compaction converts both ways), info shows the version, and in
// version 5 a flipped byte in a block is found by every command that reads
// it: get refuses it, check lists every damaged key, dump names it, repair
// drops it. Each test sets the versions it depends on, so that it holds in
// both runs of the suite (the second one with IDX_VERSION_5 set).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvalo.hpp"
#include "support/test_db.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;

using orv::test::Cli;
using orv::test::contents;
using orv::test::lines_of;
using orv::test::write_file;
using Result = orv::test::CliResult;

// Changes one bit of the byte at `into` bytes from where text stands in the
// file (which must hold it once); returns where text stands.
uint64_t flip_inside(const std::string& path, const std::string& text, size_t into = 1) {
    std::string bytes = contents(path);
    const size_t at = bytes.find(text);
    EXPECT_NE(at, std::string::npos) << text << " is not in " << path;
    EXPECT_EQ(bytes.find(text, at + 1), std::string::npos) << text << " is twice in " << path;
    if (at == std::string::npos) return 0;
    bytes[at + into] = static_cast<char>(bytes[at + into] ^ 0x04);
    write_file(path, bytes);
    return at;
}

// The "version" facts of `info --json` of a small database: version 5 keeps
// checksums and stores every offset in 64 bits.
std::string version_facts(uint16_t version) {
    const std::string v = std::to_string(version);
    return "\"version\":" + v + ",\"version_written\":" + v +
           ",\"block_checksums\":" + (version == 5 ? "true" : "false") +
           ",\"offset_bits\":" + (version == 5 ? "64" : "32") + ",";
}

// The offset of a key's data block, or of its relation block.
uint64_t block_of(const std::string& base, const std::string& key, bool relations) {
    auto d = orvalo::Database::open_reader(base);
    const std::vector<std::string> keys = d.keys();
    const auto pos = static_cast<uint32_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    const orvalo::KeyBlocks b = d.key_blocks(pos);
    return static_cast<uint64_t>(relations ? b.relations.offset : b.data.offset);
}

TEST_F(Cli, CreateMakesTheVersionAskedForAndInfoShowsIt) {
    const std::pair<std::vector<std::string>, uint16_t> cases[] = {
        {{"create", "--force", "DB", "--format", "4"}, 4},
        {{"create", "--force", "DB", "--format", "5"}, 5},
        // Without --format, the version the library gives a new database.
        {{"create", "--force", "DB"}, orv::test::index_version()},
    };
    for (const auto& [args, version] : cases) {
        SCOPED_TRACE(version);
        ok(args);
        // It opens at once, in its version: the index file says so.
        EXPECT_EQ(ok({"keys", "DB"}), "");
        EXPECT_EQ(contents(db + ".idx").substr(0, 4),
                  std::string("\xFF\xFF", 2) + static_cast<char>(version) + '\0');
        EXPECT_NE(ok({"info", "--json", "DB"}).find(version_facts(version)), std::string::npos);
        // Its version stays when keys come and go, down to none.
        ok({"put", "DB", "k"}, "v");
        ok({"del", "DB", "k"});
        EXPECT_EQ(ok({"keys", "DB"}), "");
        EXPECT_NE(ok({"info", "--json", "DB"}).find(version_facts(version)), std::string::npos);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "--force", "DB", "--format", "3"},
          {"create", "--force", "DB", "--format", "x"},
          {"compact", "DB", dir.file("dst"), "--format", "6"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 2) << args[3] << r.err;
        EXPECT_NE(r.err.find("--format"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.file("dst.idx")));
}

// A database converts to version 4 and back without a byte of its keys,
// data or relations changing; a compaction into the version the source is in
// still finds a compact source compact already.
TEST_F(Cli, CompactConvertsBothWaysAndKeepsEveryByte) {
    ok({"create", "DB", "--format", "5"});
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    ok({"put", "DB", "bin"}, every_byte);
    ok({"put", "DB", "empty"}, "");
    ok({"put", "DB", "p"}, "parent");
    ok({"relate", "DB", "p", "bin"});
    ok({"relate", "DB", "p", "empty"});
    const std::string dump = ok({"dump", "DB"});
    const std::string dst4 = dir.file("dst4"), dst5 = dir.file("dst5");

    // DB has no free block: the conversion is written all the same.
    EXPECT_EQ(ok({"compact", "DB", dst4, "--format", "4"})
                  .find("compacted " + db + " into " + dst4 + ": 3 keys, data file "),
              0u);
    EXPECT_NE(ok({"info", "--json", dst4}).find(version_facts(4)), std::string::npos);
    EXPECT_EQ(ok({"dump", dst4}), dump);
    const std::string back = ok({"compact", "--json", dst4, dst5, "--format", "5"});
    EXPECT_NE(back.find("\"compacted\":true,"), std::string::npos) << back;
    EXPECT_NE(back.find("\"version\":5}"), std::string::npos) << back;
    EXPECT_NE(ok({"info", "--json", dst5}).find(version_facts(5)), std::string::npos);
    EXPECT_EQ(ok({"dump", dst5}), dump);
    EXPECT_EQ(run({"check", dst5}).status, 0);

    // Into the version it is in, a compact source is compact already...
    const std::string again = dir.file("again");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"compact", dst5, again},
                                                 {"compact", dst5, again, "--format", "5"},
                                                 {"compact", dst4, again, "--format", "4"}}) {
        EXPECT_NE(ok(args).find("is compact already"), std::string::npos) << args[1];
        EXPECT_FALSE(fs::exists(again + ".idx"));
    }
    // ...and forced, the copy keeps the source's version.
    EXPECT_NE(ok({"compact", dst5, again, "--force"}).find(", index file version 5\n"),
              std::string::npos);
    EXPECT_NE(ok({"info", "--json", again}).find(version_facts(5)), std::string::npos);
    EXPECT_EQ(ok({"dump", again}), dump);
    EXPECT_NE(ok({"info", dst4}).find("\nversion        4\n"), std::string::npos);

    // A database without keys converts too, into one that opens.
    const std::string none = dir.file("none"), none5 = dir.file("none5");
    ok({"create", none, "--format", "4"});
    ok({"compact", none, none5, "--format", "5"});
    EXPECT_EQ(ok({"keys", none5}), "");
    EXPECT_NE(ok({"info", "--json", none5}).find(version_facts(5)), std::string::npos);
}

// Version 5: one flipped byte in each of two values and in one relation
// block. Every command that reads a damaged block says which key and which
// file, never hands back the wrong bytes, and goes on where it can.
TEST_F(Cli, FlippedBytesInBlocksAreFoundNamedAndDropped) {
    ok({"create", "DB", "--format", "5"});
    ok({"put", "DB", "a"}, "alpha-value");
    ok({"put", "DB", "b"}, "beta-value");
    ok({"put", "DB", "c"}, "gamma-value");
    ok({"put", "DB", "p"}, "1");
    ok({"put", "DB", "kid"}, "2");
    ok({"relate", "DB", "a", "b"});
    ok({"relate", "DB", "p", "kid"});
    const std::string dat = db + ".dat";
    const uint64_t b_at = flip_inside(dat, "beta-value");
    const uint64_t c_at = flip_inside(dat, "gamma-value", 4);
    flip_inside(dat, "kid");  // the child named in p's relation block
    const uint64_t p_at = block_of(db, "p", true);
    const std::string repair = "; `orvalo repair " + db + "` keeps every key that still reads";
    auto data_damage = [&](const char* key, uint64_t at) {
        return dat + " is damaged: the data block of key '" + key + "' at byte " +
               std::to_string(at) + " does not match its checksum";
    };
    auto listed = [&](const char* key, const char* what, uint64_t at) {
        return "key '" + std::string(key) + "': " + what + " damaged: the block at byte " +
               std::to_string(at) + " of " + dat + " does not match its checksum\n";
    };
    const std::string a_line =
        "{\"key\":\"a\",\"data\":\"YWxwaGEtdmFsdWU=\",\"parents\":[],\"children\":[\"b\"]}\n";
    const std::string kid_line =
        "{\"key\":\"kid\",\"data\":\"Mg==\",\"parents\":[\"p\"],\"children\":[]}\n";
    const std::string dst = dir.file("dst");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"get", "DB", "b"},
         1,
         "",
         "orvalo: key 'b' of database '" + db + "' cannot be read: " + data_damage("b", b_at) +
             repair + "\n"},
        {{"get", "DB", "a"}, 0, "alpha-value", ""},
        {{"get", "DB", "p"}, 0, "1", ""},
        {{"children", "DB", "p"},
         1,
         "",
         "orvalo: the relations of key 'p' of database '" + db + "' cannot be read: " + dat +
             " is damaged: the relation block of key 'p' at byte " + std::to_string(p_at) +
             " does not match its checksum" + repair + "\n"},
        {{"del", "DB", "p"},
         1,
         "",
         "orvalo: cannot delete key 'p' of database '" + db + "': " + dat +
             " is damaged: the relation block of key 'p' at byte " + std::to_string(p_at) +
             " does not match its checksum" + repair + "\n"},
        {{"check", "DB"},
         1,
         listed("b", "data", b_at) + listed("c", "data", c_at) + listed("p", "relations", p_at) +
             "3 problems found\n",
         ""},
        {{"dump", "DB"},
         1,
         a_line,
         "orvalo: the dump stops: key 'b' of database '" + db + "' cannot be read: " +
             data_damage("b", b_at) + repair + " (--skip-damaged dumps the other keys)\n"},
        {{"dump", "DB", "--skip-damaged"},
         1,
         a_line + kid_line,
         "orvalo: 3 keys of database '" + db +
             "' cannot be read and are not in the dump: 'b', 'c', 'p'" + repair + "\n"},
        {{"compact", "DB", dst, "--format", "4"},
         1,
         "",
         "orvalo: cannot compact database '" + db + "' into '" + dst +
             "': " + data_damage("b", b_at) + repair + "\n"},
    };
    const std::string before = contents(db + ".idx") + contents(dat);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    const std::string json = run({"check", "--json", "DB"}).out;
    EXPECT_NE(json.find("\"ok\":false,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"checksums\":true,"), std::string::npos) << json;
    EXPECT_EQ(contents(db + ".idx") + contents(dat), before);
    EXPECT_FALSE(fs::exists(dst + ".idx"));

    // Repair drops the keys whose data is damaged and the relations of the
    // key whose relation block is; the rest stays, in version 5.
    const std::string report = ok({"repair", "DB"});
    for (const std::string& line :
         {std::string("Err2: Key 'b' deleted due to containing incorrect data.\n"),
          std::string("Err2: Key 'c' deleted due to containing incorrect data.\n"),
          std::string("Err1: Connections of key 'p' deleted.\n"),
          "repaired " + db + ": 2 keys dropped, 1 key lost their relations\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    }
    EXPECT_EQ(ok({"keys", "DB"}), "a\nkid\np\n");
    EXPECT_EQ(ok({"get", "DB", "a"}), "alpha-value");
    EXPECT_EQ(ok({"get", "DB", "p"}), "1");
    EXPECT_EQ(ok({"children", "DB", "p"}), "");
    EXPECT_EQ(ok({"check", "DB"}),
              "ok: 3 keys, 0 relations, every block readable and matching its checksum, every "
              "relation recorded on both sides\n");
    EXPECT_NE(ok({"info", "--json", "DB"}).find(version_facts(5)), std::string::npos);
}

// Version 4 keeps no checksums: a flipped byte reads as data, and check says
// only what it could verify.
TEST_F(Cli, InVersion4CheckClaimsNoChecksums) {
    ok({"create", "DB", "--format", "4"});
    ok({"put", "DB", "b"}, "beta-value");
    flip_inside(db + ".dat", "beta-value");
    EXPECT_EQ(ok({"get", "DB", "b"}), "bata-value");
    EXPECT_EQ(ok({"check", "DB"}),
              "ok: 1 key, 0 relations, every block readable, every relation recorded on both "
              "sides\n");
    EXPECT_NE(ok({"check", "--json", "DB"}).find("\"checksums\":false,"), std::string::npos);
}

// A damaged index file of version 5, its base or the change records that
// saves append to it, is told in one line that says what is wrong and where.
TEST_F(Cli, ADamagedVersion5IndexIsToldInWords) {
    ok({"create", "DB", "--format", "5"});
    std::string dump;
    for (int i = 0; i < 30; ++i) {
        dump += "{\"key\":\"k" + std::to_string(i) + "\",\"data\":\"eA==\"}\n";
    }
    ok({"load", "DB"}, dump);          // one save: a base of 30 keys
    ok({"put", "DB", "one"}, "more");  // appended as a change record
    const std::string good = contents(db + ".idx");
    uint64_t base = 0;
    for (int i = 7; i >= 0; --i) base = base << 8 | static_cast<unsigned char>(good[14 + i]);
    ASSERT_LT(base, good.size()) << "the last save wrote a new base";
    using orvalo::detail::grouped;
    const std::string record_at = grouped(base);
    auto flipped = [&](size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 1);
        return s;
    };
    const std::pair<std::string, std::string> cases[] = {
        {flipped(40), "its base (the keys as last written whole) does not match its checksum"},
        {good.substr(0, base - 3),
         "its base (the keys as last written whole) is cut short (a base "
         "of " +
             std::to_string(base) + " bytes in " + std::to_string(base - 3) + ")"},
        {good.substr(0, good.size() - 1), "a change record cut short at byte " + record_at + " ("},
        {good.substr(0, base + 4),
         "a change record cut short at byte " + record_at + " (4 bytes remain)"},
        {flipped(good.size() - 20),
         "the change record at byte " + record_at + " does not match its checksum"},
        {good + "garbage-garbage",
         "bytes that are no change record at byte " + grouped(good.size())},
    };
    const std::string head =
        "orvalo: cannot open database '" + db + "': " + db + ".idx is damaged: ";
    const std::string advice = "; the key names live only in that file: `orvalo repair " + db +
                               "` lists the copies that could replace it\n";
    for (const auto& [idx, problem] : cases) {
        SCOPED_TRACE(problem);
        write_file(db + ".idx", idx);
        Result r = run({"keys", "DB"});
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.find(head + problem), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(advice)) << r.err;
    }
    write_file(db + ".idx", good);
    EXPECT_EQ(ok({"get", "DB", "one"}), "more");
}

}  // namespace
