/*
 * Carries out the subcommands that create, inspect and change one database, from filled-in Args to
 * printed result and exit status. The reading commands work on a database from open_for_reading;
 * put, del, relate and unrelate hold a WriteSession, change the database through its db() and
 * print only after commit. Their checks throw before commit is reached. cmd_check returns 1 when
 * it finds problems, while the other commands here return 0 or leave by an exception. cmd_tree and
 * cmd_graph write as they read, so an error midway comes after part of the output.
 */
#include "tools/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "orvalo.hpp"
#include "tools/command_support.h"
#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace {

// A one-line picture of the data file: each cell stands for an equal share
// of its bytes, '#' all used, '.' all free, '+' both.
std::string space_picture(const std::vector<orvalo::Block>& free, uint64_t length, int cells) {
    if (length == 0) return "(empty)";
    std::string out;
    for (int c = 0; c < cells; ++c) {
        // Multiplying before dividing keeps rounding from adding up, and the last cell ends
        // exactly at length. With 1000 bytes and 64 cells, cell 1 covers bytes 15 up to but not
        // including 31.
        uint64_t a = length * static_cast<uint64_t>(c) / cells;
        uint64_t b = length * static_cast<uint64_t>(c + 1) / cells;
        // A file with fewer bytes than cells gives some cells no bytes of their own. With 10 bytes
        // and 64 cells, cell 0 would be 0 to 0; it is widened to byte 0, so neighbouring cells
        // show the same byte.
        if (b == a) b = a + 1;
        uint64_t freed = 0;
        for (const auto& f : free) {
            uint64_t fa = static_cast<uint64_t>(f.offset);
            uint64_t fb = fa + f.size;
            uint64_t lo = std::max(a, fa);
            uint64_t hi = std::min(b, fb);
            // The overlap of two half-open ranges runs from the larger start to the smaller end.
            // The test also keeps the unsigned subtraction from wrapping when they do not meet.
            // For cell 15 to 31 and a free block at 20 of 100 bytes, it is 31 - 20 = 11 of 16
            // bytes, which draws '+'.
            if (hi > lo) freed += hi - lo;
        }
        out.push_back(freed == 0 ? '#' : freed >= b - a ? '.' : '+');
    }
    return out;
}

// Prints the descendants of root, depth first and indented. The walk keeps
// its own stack, so a long chain of relations cannot exhaust the call stack;
// a key already on the path from the root is marked and not followed.
void tree_walk(const orvalo::Database& db, const std::string& base, const std::string& root,
               std::ostream& out, bool json) {
    bool first = true;
    auto emit = [&](const std::string& key, size_t depth, bool cycle) {
        if (json) {
            out << (first ? "" : ",") << "{\"key\":" << json_quote(key) << ",\"depth\":" << depth
                << ",\"cycle\":" << (cycle ? "true" : "false") << '}';
            // The root is the first object, so each later one is preceded by a comma. The caller
            // writes the enclosing brackets.
            first = false;
        } else {
            out << std::string(depth * 2, ' ') << key
                << (cycle ? "  (cycle: already on this path)" : "") << '\n';
        }
    };
    // One key on the current path, with its children read once when it is pushed and the index of
    // the next one to visit. The frames from bottom to top spell the path from the root, and
    // on_path holds the same keys for quick lookup.
    struct Frame {
        std::string key;
        std::vector<std::string> children;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::set<std::string> on_path;
    emit(root, 0, false);
    stack.push_back({root, read_relations(db, base, root).second});
    on_path.insert(root);
    while (!stack.empty()) {
        // The reference is good only until the stack changes: the key leaves on_path before the
        // pop, and nothing uses top after the push below.
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            on_path.erase(top.key);
            stack.pop_back();
            continue;
        }
        std::string child = top.children[top.next++];
        // Only the current path counts, so a key reached by two branches is printed and expanded
        // under both. If A has children B and C and both have child D, D appears twice, unmarked.
        // If A has child B and B has child A, the lines are A at depth 0, B at 1 and A at 2,
        // marked.
        const bool cycle = on_path.count(child) != 0;
        // The stack still ends at the parent, so its size is the child's depth: 1 when only the
        // root is on it.
        emit(child, stack.size(), cycle);
        if (cycle) continue;
        std::vector<std::string> grandchildren = read_relations(db, base, child).second;
        // Has to come before the push, which moves the string out of child.
        on_path.insert(child);
        stack.push_back({std::move(child), std::move(grandchildren)});
    }
}

// The quoted form of a DOT identifier.
std::string dot_id(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Quotes and backslashes get a backslash in front, so a key cannot end the quoted form
        // early: a"b becomes "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// What the version of an index file means for the user: version 5 keeps a
// checksum of every block; an older one is saved in another.
std::string version_note(uint16_t version, uint16_t written) {
    // Tested first, so a version 5 file gets this note whatever version is written.
    if (version == 5) return " (a checksum of every block; saves append their changes)";
    if (written != version) return " (saved as version " + std::to_string(written) + ")";
    return "";
}

}  // namespace

int cmd_create(const Args& a, std::ostream& out) {
    create_empty(a.db, a.force, a.format);
    if (a.json) {
        out << "{\"created\":" << json_quote(a.db) << "}\n";
    } else {
        out << "created " << a.db << '\n';
    }
    return 0;
}

int cmd_info(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    const uint16_t version = db.version();
    const uint16_t written = db.index_version_written();
    // A version 5 index stores every offset in 64 bits; older versions in 32
    // bits until the data file reaches 2 GiB.
    const bool wide = version == 5 || db.offsets_64();
    const size_t keys = db.keys().size();
    uint64_t logical = 0;
    double fragmentation = db.fragmentation(&logical);
    if (!std::isfinite(fragmentation)) fragmentation = 0;  // JSON has no NaN
    std::vector<orvalo::Block> free;
    uint64_t free_bytes = 0;
    for (uint32_t i = 0, n = db.free_block_count(); i < n; ++i) {
        free.push_back(db.free_block(i));
        // Summed in 64 bits from the same list that the picture is drawn from, so the two agree.
        free_bytes += free.back().size;
    }
    const uint64_t idx_size = file_size_or_zero(a.db + ".idx");
    const uint64_t dat_size = file_size_or_zero(a.db + ".dat");
    // The file's size and the library's logical length can differ, and the size is 0 when the file
    // cannot be examined. The larger one keeps blocks beyond the shorter in the picture.
    const std::string picture = space_picture(free, std::max(dat_size, logical), 64);
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"version\":" << version
            << ",\"version_written\":" << written
            << ",\"block_checksums\":" << (version == 5 ? "true" : "false")
            << ",\"offset_bits\":" << (wide ? 64 : 32) << ",\"keys\":" << keys
            << ",\"index_bytes\":" << idx_size << ",\"data_bytes\":" << dat_size
            << ",\"data_logical_bytes\":" << logical << ",\"free_blocks\":" << free.size()
            << ",\"free_bytes\":" << free_bytes << ",\"fragmentation\":" << fragmentation
            << ",\"space\":" << json_quote(picture) << "}\n";
        return 0;
    }
    char frag[32];
    // The library's figure is a fraction: 0.125 prints as 12.5%, while the JSON above carries
    // 0.125 itself.
    std::snprintf(frag, sizeof frag, "%.1f%%", fragmentation * 100.0);
    out << "database       " << a.db << '\n'
        << "version        " << version << version_note(version, written) << '\n'
        << "offsets        " << (wide ? 64 : 32) << "-bit\n"
        << "keys           " << keys << '\n'
        << "index file     " << idx_size << " bytes\n"
        << "data file      " << dat_size << " bytes\n"
        << "free blocks    " << free.size() << " (" << free_bytes << " bytes)\n"
        << "fragmentation  " << frag << '\n'
        << "space          [" << picture << "]  # used  . free  + both\n";
    return 0;
}

int cmd_keys(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    print_list(out, db.keys(a.prefix), a.json);
    return 0;
}

int cmd_get(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    require_key(db, a.db, a.key);
    orvalo::Bytes data = read_key(db, a.db, a.key);
    // Standard output gets the raw bytes with no newline added, with or without JSON asked for.
    if (a.file.empty() || a.file == "-") {
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        // Pushes buffered bytes out now, so that a failed write shows in the stream's state before
        // success is returned.
        out.flush();
        if (!out) throw Failure("cannot write the data to stdout");
        return 0;
    }
    // Cleared so that a reason left by an earlier call is not blamed on this file; if it is still
    // 0 on failure, the message goes without a reason.
    errno = 0;
    // Opening empties an existing file, so it waits until the key has been found and its data
    // read. A missing or unreadable key leaves the old file as it was.
    std::ofstream file(a.file, std::ios::binary | std::ios::trunc);
    // After a failed open this write does nothing and the stream stays failed, so the one test
    // below covers open, write and flush.
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    file.flush();
    // The system's reason, as the failed open or write left it in errno.
    if (!file)
        throw Failure("cannot write " + a.file +
                      (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    return 0;
}

int cmd_put(const Args& a, std::ostream& out) {
    // The key is checked and the input read to its end before the database is opened for writing.
    // A bad key or an unreadable file therefore fails first, and a slow stdin does not keep the
    // database open.
    check_new_key(a.key);
    // Empty input is an empty value: a key without a data block.
    std::string data = read_input(a.file);
    WriteSession s(open_for_writing(a.db), "put " + a.key);
    store(s.db(), a.db, a.key, as_bytes(data));
    s.commit();
    // Success is silent in text form; the same holds for del, relate and unrelate.
    if (a.json) out << "{\"key\":" << json_quote(a.key) << ",\"bytes\":" << data.size() << "}\n";
    return 0;
}

int cmd_del(const Args& a, std::ostream& out) {
    WriteSession s(open_for_writing(a.db), "del " + a.key);
    require_key(s.db(), a.db, a.key);
    try {
        s.db().erase(a.key);
    } catch (const orvalo::KeyHasRelations& e) {
        // The refusal for a key that has relations is passed on in the library's own words,
        // without a lead.
        throw Failure(e.what());
    } catch (const orvalo::Error& e) {
        // The relations a key with a relation block must be read for: a
        // damaged block is told with what to do, as every command tells it.
        throw explained(e, a.db, "cannot delete " + key_in(a.key, a.db) + ": ");
    }
    s.commit();
    if (a.json) out << "{\"deleted\":" << json_quote(a.key) << "}\n";
    return 0;
}

int cmd_relate(const Args& a, std::ostream& out) {
    WriteSession s(open_for_writing(a.db), "relate " + a.key + " " + a.key2);
    // The first key is the parent and the second the child. Checking here gives failures that name
    // key and database before the library is asked.
    check_relatable(s.db(), a.db, a.key, a.key2);
    s.db().relate(a.key, a.key2);
    s.commit();
    if (a.json) {
        out << "{\"parent\":" << json_quote(a.key) << ",\"child\":" << json_quote(a.key2) << "}\n";
    }
    return 0;
}

int cmd_unrelate(const Args& a, std::ostream& out) {
    WriteSession s(open_for_writing(a.db), "unrelate " + a.key + " " + a.key2);
    check_relatable(s.db(), a.db, a.key, a.key2);
    const auto children = read_relations(s.db(), a.db, a.key).second;
    const auto parents = read_relations(s.db(), a.db, a.key2).first;
    // One side's record is enough: the failure comes only when neither the parent's children nor
    // the child's parents name the other. A relation recorded on a single side can thus still be
    // passed to unrelate.
    if (std::find(children.begin(), children.end(), a.key2) == children.end() &&
        std::find(parents.begin(), parents.end(), a.key) == parents.end()) {
        throw Failure("'" + a.key2 + "' is not a child of '" + a.key + "' in database '" + a.db +
                      "'");
    }
    s.db().unrelate(a.key, a.key2);
    s.commit();
    if (a.json) {
        out << "{\"parent\":" << json_quote(a.key) << ",\"child\":" << json_quote(a.key2) << "}\n";
    }
    return 0;
}

int cmd_children(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    require_key(db, a.db, a.key);
    print_list(out, read_relations(db, a.db, a.key).second, a.json);
    return 0;
}

int cmd_parents(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    require_key(db, a.db, a.key);
    print_list(out, read_relations(db, a.db, a.key).first, a.json);
    return 0;
}

int cmd_tree(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    require_key(db, a.db, a.key);
    if (a.json) out << '[';
    // The walk writes comma-separated objects only; the brackets around it make them one array.
    tree_walk(db, a.db, a.key, out, a.json);
    if (a.json) out << "]\n";
    return 0;
}

int cmd_graph(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    out << "digraph orvalo {\n";
    for (const auto& key : db.keys()) {
        const auto [parents, children] = read_relations(db, a.db, key);
        // A line of its own goes only to a key with no relations. Edges are written from the
        // parent's side, so for A with child B and a lone C the output is one edge from A to B and
        // one line for C; B needs none.
        if (children.empty() && parents.empty()) out << "  " << dot_id(key) << ";\n";
        for (const auto& c : children) out << "  " << dot_id(key) << " -> " << dot_id(c) << ";\n";
    }
    out << "}\n";
    return 0;
}

int cmd_check(const Args& a, std::ostream& out) {
    // Opening validates the index as a load does, and with CHEQUEA_IDX set
    // the load also refuses blocks that overlap one another: an index that
    // does not pass never gets here.
    ::setenv("CHEQUEA_IDX", "1", 1);
    // The variable must be set before this open to have its effect. It replaces any earlier value
    // and stays set for the rest of the process.
    orvalo::Database db = open_for_reading(a.db);
    std::vector<std::string> problems;
    std::vector<std::string> keys = db.keys();
    std::map<std::string, std::vector<std::string>> parents_of;
    std::map<std::string, std::vector<std::string>> children_of;
    std::set<std::string> unreadable_relations;
    size_t relations = 0;
    // Every block is read: in version 5 the library checks each against its
    // checksum, and a block that fails is a problem of its key, after which
    // the other keys are checked still.
    const auto problem_of = [](const std::string& key, const char* what, const orvalo::Error& e) {
        // A checksum failure knows its file and offset, so it is told with them; other errors fall
        // through to the library's text.
        if (const auto* b = dynamic_cast<const orvalo::BlockDamaged*>(&e)) {
            return "key '" + key + "': " + what + " damaged: the block at byte " +
                   std::to_string(b->offset()) + " of " + b->file() +
                   " does not match its checksum";
        }
        return "key '" + key + "': " + what + " cannot be read: " + e.what();
    };
    for (const auto& key : keys) {
        // Data and relations have separate try blocks, so a key whose data is damaged still has
        // its relations compared.
        try {
            (void)db.get(key);
        } catch (const orvalo::Error& e) {
            problems.push_back(problem_of(key, "data", e));
        }
        try {
            children_of[key] = db.children(key);
            parents_of[key] = db.parents(key);
            // Counted from the children's side only, so a relation is not counted twice. A key
            // whose parents cannot be read has thrown by now and adds nothing.
            relations += children_of[key].size();
        } catch (const orvalo::Error& e) {
            // The key may have no entry in one or both maps now. Remembering it lets the passes
            // below tell an unreadable key from one that does not exist.
            unreadable_relations.insert(key);
            problems.push_back(problem_of(key, "relations", e));
        }
    }
    auto count = [](const std::vector<std::string>& v, const std::string& k) {
        return std::count(v.begin(), v.end(), k);
    };
    for (const auto& [key, children] : children_of) {
        for (const auto& c : children) {
            // Must come before the lookup, or a key with unreadable parents would be reported as
            // not a key.
            if (unreadable_relations.count(c)) continue;
            auto it = parents_of.find(c);
            if (it == parents_of.end()) {
                // Compares how often each side lists the other, not just whether it does: a child
                // listed twice has to list that parent twice.
                problems.push_back("key '" + key + "': child '" + c + "' is not a key");
            } else if (count(it->second, key) != count(children, c)) {
                problems.push_back("key '" + key + "': child '" + c +
                                   "' does not list it as a parent");
            }
        }
    }
    // The same comparison from the other side. It finds what the first pass cannot meet: if B
    // lists A as a parent but A does not list B, nothing in A's children leads there.
    for (const auto& [key, parents] : parents_of) {
        for (const auto& p : parents) {
            if (unreadable_relations.count(p)) continue;
            auto it = children_of.find(p);
            if (it == children_of.end()) {
                problems.push_back("key '" + key + "': parent '" + p + "' is not a key");
            } else if (count(it->second, key) != count(parents, p)) {
                problems.push_back("key '" + key + "': parent '" + p +
                                   "' does not list it as a child");
            }
        }
    }
    const bool ok = problems.empty();
    // Only an index file of version 5 keeps the checksums that tell a
    // damaged block from good data.
    const bool checksums = db.version() == 5;
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"ok\":" << (ok ? "true" : "false")
            << ",\"keys\":" << keys.size() << ",\"relations\":" << relations
            << ",\"checksums\":" << (checksums ? "true" : "false")
            << ",\"problems\":" << json_list(problems) << "}\n";
    } else if (ok) {
        out << "ok: " << count_of(keys.size(), "key") << ", " << count_of(relations, "relation")
            << ", every block readable" << (checksums ? " and matching its checksum" : "")
            << ", every relation recorded on both sides\n";
    } else {
        for (const auto& p : problems) out << p << '\n';
        out << count_of(problems.size(), "problem") << " found\n";
    }
    // Problems found are a result, not a Failure: they are printed in full and shown by status 1.
    // An index that cannot be opened leaves by an exception instead.
    return ok ? 0 : 1;
}

}  // namespace orvalo_tool
