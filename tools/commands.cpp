#include "tools/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "orvalo.hpp"
#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

void require_key(const orvalo::Database& db, const std::string& key) {
    if (key.empty()) throw Failure("a key cannot be empty");
    if (!db.contains(key)) throw Failure("key '" + key + "' does not exist");
}

void print_list(std::ostream& out, const std::vector<std::string>& items, bool json) {
    if (json) {
        out << json_list(items) << '\n';
        return;
    }
    for (const auto& s : items) out << s << '\n';
}

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of FILE, or of stdin when it is empty or "-".
std::string read_input(const std::string& file) {
    const bool from_stdin = file.empty() || file == "-";
    const std::string name = from_stdin ? std::string("stdin") : file;
    std::error_code ec;
    if (!from_stdin && fs::is_directory(file, ec)) throw Failure(file + " is a directory");
    std::ifstream in;
    if (!from_stdin) {
        in.open(file, std::ios::binary);
        if (!in) throw Failure("cannot open " + file);
    }
    std::istream& source = from_stdin ? std::cin : in;
    try {
        std::string s = read_all(source);
        if (source.bad()) throw Failure("cannot read " + name);
        return s;
    } catch (const std::ios_base::failure& e) {
        // The stream library reports a read error as its own exception.
        throw Failure("cannot read " + name + ": " + e.what());
    }
}

std::span<const unsigned char> as_bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Keys of a relation block carry a one-byte length.
constexpr size_t kMaxRelatedKey = 255;

void check_relatable(const orvalo::Database& db, const std::string& parent,
                     const std::string& child) {
    require_key(db, parent);
    require_key(db, child);
    if (parent == child) throw Failure("a key cannot be related to itself");
    for (const auto* k : {&parent, &child}) {
        if (k->size() > kMaxRelatedKey) {
            throw Failure("key '" + *k + "' is longer than 255 bytes and cannot be related");
        }
    }
}

uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// A one-line picture of the data file: each cell stands for an equal share
// of its bytes, '#' all used, '.' all free, '+' both.
std::string space_picture(const std::vector<orvalo::Block>& free, uint64_t length, int cells) {
    if (length == 0) return "(empty)";
    std::string out;
    for (int c = 0; c < cells; ++c) {
        uint64_t a = length * static_cast<uint64_t>(c) / cells;
        uint64_t b = length * static_cast<uint64_t>(c + 1) / cells;
        if (b == a) b = a + 1;
        uint64_t freed = 0;
        for (const auto& f : free) {
            uint64_t fa = static_cast<uint64_t>(f.offset);
            uint64_t fb = fa + f.size;
            uint64_t lo = std::max(a, fa);
            uint64_t hi = std::min(b, fb);
            if (hi > lo) freed += hi - lo;
        }
        out.push_back(freed == 0 ? '#' : freed >= b - a ? '.' : '+');
    }
    return out;
}

// Prints the descendants of root, depth first and indented. The walk keeps
// its own stack, so a long chain of relations cannot exhaust the call stack;
// a key already on the path from the root is marked and not followed.
void tree_walk(const orvalo::Database& db, const std::string& root, std::ostream& out, bool json) {
    bool first = true;
    auto emit = [&](const std::string& key, size_t depth, bool cycle) {
        if (json) {
            out << (first ? "" : ",") << "{\"key\":" << json_quote(key) << ",\"depth\":" << depth
                << ",\"cycle\":" << (cycle ? "true" : "false") << '}';
            first = false;
        } else {
            out << std::string(depth * 2, ' ') << key
                << (cycle ? "  (cycle: already on this path)" : "") << '\n';
        }
    };
    struct Frame {
        std::string key;
        std::vector<std::string> children;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::set<std::string> on_path;
    emit(root, 0, false);
    stack.push_back({root, db.children(root)});
    on_path.insert(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            on_path.erase(top.key);
            stack.pop_back();
            continue;
        }
        std::string child = top.children[top.next++];
        const bool cycle = on_path.count(child) != 0;
        emit(child, stack.size(), cycle);
        if (cycle) continue;
        std::vector<std::string> grandchildren = db.children(child);
        on_path.insert(child);
        stack.push_back({std::move(child), std::move(grandchildren)});
    }
}

// The quoted form of a DOT identifier.
std::string dot_id(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// One line of a dump, read and checked before anything is stored.
struct LoadEntry {
    size_t line = 0;
    std::string key;
    std::string data;
    std::vector<std::string> parents;
    std::vector<std::string> children;
    bool has_parents = false;
};

std::vector<std::string> string_list(const JsonValue* v, size_t line, const char* name) {
    std::vector<std::string> out;
    if (v == nullptr || v->kind == JsonValue::Kind::null) return out;
    if (v->kind != JsonValue::Kind::array) {
        throw Failure("line " + std::to_string(line) + ": \"" + name + "\" is not an array");
    }
    for (const auto& item : v->items) {
        if (item.kind != JsonValue::Kind::string || item.text.empty()) {
            throw Failure("line " + std::to_string(line) + ": \"" + name +
                          "\" holds something other than a key");
        }
        out.push_back(item.text);
    }
    return out;
}

std::vector<LoadEntry> parse_dump(const std::string& text) {
    std::vector<LoadEntry> entries;
    std::istringstream in(text);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string error;
        auto v = json_parse(line, &error);
        std::string where = "line " + std::to_string(n) + ": ";
        if (!v) throw Failure(where + "not JSON (" + error + ")");
        if (v->kind != JsonValue::Kind::object) throw Failure(where + "not a JSON object");
        const JsonValue* key = v->member("key");
        const JsonValue* data = v->member("data");
        if (key == nullptr || key->kind != JsonValue::Kind::string || key->text.empty()) {
            throw Failure(where + "\"key\" is missing or not a key");
        }
        if (key->text.find('\0') != std::string::npos || key->text.back() == ' ') {
            throw Failure(where + "key holds a NUL byte or ends in a blank");
        }
        if (data == nullptr || data->kind != JsonValue::Kind::string) {
            throw Failure(where + "\"data\" is missing or not a string");
        }
        auto bytes = base64_decode(data->text);
        if (!bytes) throw Failure(where + "\"data\" is not base64");
        if (bytes->empty()) throw Failure(where + "\"data\" is empty (1 byte at least)");
        LoadEntry e;
        e.line = n;
        e.key = key->text;
        e.data = std::move(*bytes);
        e.children = string_list(v->member("children"), n, "children");
        e.parents = string_list(v->member("parents"), n, "parents");
        e.has_parents = v->member("parents") != nullptr;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace

int cmd_create(const Args& a, std::ostream& out) {
    create_empty(a.db, a.force);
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
    const bool wide = db.offsets_64();
    const size_t keys = db.keys().size();
    uint64_t logical = 0;
    double fragmentation = db.fragmentation(&logical);
    if (!std::isfinite(fragmentation)) fragmentation = 0;  // JSON has no NaN
    std::vector<orvalo::Block> free;
    uint64_t free_bytes = 0;
    for (uint32_t i = 0, n = db.free_block_count(); i < n; ++i) {
        free.push_back(db.free_block(i));
        free_bytes += free.back().size;
    }
    const uint64_t idx_size = file_size_or_zero(a.db + ".idx");
    const uint64_t dat_size = file_size_or_zero(a.db + ".dat");
    const std::string picture = space_picture(free, std::max(dat_size, logical), 64);
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"version\":" << version
            << ",\"offset_bits\":" << (wide ? 64 : 32) << ",\"keys\":" << keys
            << ",\"index_bytes\":" << idx_size << ",\"data_bytes\":" << dat_size
            << ",\"data_logical_bytes\":" << logical << ",\"free_blocks\":" << free.size()
            << ",\"free_bytes\":" << free_bytes << ",\"fragmentation\":" << fragmentation
            << ",\"space\":" << json_quote(picture) << "}\n";
        return 0;
    }
    char frag[32];
    std::snprintf(frag, sizeof frag, "%.1f%%", fragmentation * 100.0);
    out << "database       " << a.db << '\n'
        << "version        " << version << '\n'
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
    require_key(db, a.key);
    orvalo::Bytes data = db.get(a.key);
    if (a.file.empty() || a.file == "-") {
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) throw Failure("cannot write the data to stdout");
        return 0;
    }
    std::ofstream file(a.file, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    file.flush();
    if (!file) throw Failure("cannot write " + a.file);
    return 0;
}

int cmd_put(const Args& a, std::ostream& out) {
    if (a.key.empty()) throw Failure("a key cannot be empty");
    if (a.key.back() == ' ') throw Failure("a key cannot end in a blank");
    if (a.key.size() > 8192) throw Failure("a key is 8192 bytes at most");
    std::string data = read_input(a.file);
    if (data.empty()) throw Failure("no data to store (1 byte at least)");
    WriteSession s(open_for_writing(a.db), "put " + a.key);
    s.db().put(a.key, as_bytes(data));
    s.commit();
    if (a.json) out << "{\"key\":" << json_quote(a.key) << ",\"bytes\":" << data.size() << "}\n";
    return 0;
}

int cmd_del(const Args& a, std::ostream& out) {
    WriteSession s(open_for_writing(a.db), "del " + a.key);
    require_key(s.db(), a.key);
    size_t np = s.db().parents(a.key).size();
    size_t nc = s.db().children(a.key).size();
    if (np + nc > 0) {
        throw Failure("key '" + a.key + "' has relations (" + std::to_string(np) + " parents, " +
                      std::to_string(nc) + " children): unrelate them first");
    }
    s.db().erase(a.key);
    s.commit();
    if (a.json) out << "{\"deleted\":" << json_quote(a.key) << "}\n";
    return 0;
}

int cmd_relate(const Args& a, std::ostream& out) {
    WriteSession s(open_for_writing(a.db), "relate " + a.key + " " + a.key2);
    check_relatable(s.db(), a.key, a.key2);
    s.db().relate(a.key, a.key2);
    s.commit();
    if (a.json) {
        out << "{\"parent\":" << json_quote(a.key) << ",\"child\":" << json_quote(a.key2) << "}\n";
    }
    return 0;
}

int cmd_unrelate(const Args& a, std::ostream& out) {
    WriteSession s(open_for_writing(a.db), "unrelate " + a.key + " " + a.key2);
    check_relatable(s.db(), a.key, a.key2);
    auto children = s.db().children(a.key);
    auto parents = s.db().parents(a.key2);
    if (std::find(children.begin(), children.end(), a.key2) == children.end() &&
        std::find(parents.begin(), parents.end(), a.key) == parents.end()) {
        throw Failure("'" + a.key2 + "' is not a child of '" + a.key + "'");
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
    require_key(db, a.key);
    print_list(out, db.children(a.key), a.json);
    return 0;
}

int cmd_parents(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    require_key(db, a.key);
    print_list(out, db.parents(a.key), a.json);
    return 0;
}

int cmd_tree(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    require_key(db, a.key);
    if (a.json) out << '[';
    tree_walk(db, a.key, out, a.json);
    if (a.json) out << "]\n";
    return 0;
}

int cmd_graph(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    out << "digraph orvalo {\n";
    for (const auto& key : db.keys()) {
        auto children = db.children(key);
        auto parents = db.parents(key);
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
    orvalo::Database db = open_for_reading(a.db);
    std::vector<std::string> problems;
    std::vector<std::string> keys = db.keys();
    std::map<std::string, std::vector<std::string>> parents_of;
    std::map<std::string, std::vector<std::string>> children_of;
    std::set<std::string> unreadable_relations;
    size_t relations = 0;
    for (const auto& key : keys) {
        try {
            (void)db.get(key);
        } catch (const orvalo::Error& e) {
            problems.push_back("key '" + key + "': data cannot be read: " + e.what());
        }
        try {
            children_of[key] = db.children(key);
            parents_of[key] = db.parents(key);
            relations += children_of[key].size();
        } catch (const orvalo::Error& e) {
            unreadable_relations.insert(key);
            problems.push_back("key '" + key + "': relations cannot be read: " + e.what());
        }
    }
    auto count = [](const std::vector<std::string>& v, const std::string& k) {
        return std::count(v.begin(), v.end(), k);
    };
    for (const auto& [key, children] : children_of) {
        for (const auto& c : children) {
            if (unreadable_relations.count(c)) continue;
            auto it = parents_of.find(c);
            if (it == parents_of.end()) {
                problems.push_back("key '" + key + "': child '" + c + "' is not a key");
            } else if (count(it->second, key) != count(children, c)) {
                problems.push_back("key '" + key + "': child '" + c +
                                   "' does not list it as a parent");
            }
        }
    }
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
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"ok\":" << (ok ? "true" : "false")
            << ",\"keys\":" << keys.size() << ",\"relations\":" << relations
            << ",\"problems\":" << json_list(problems) << "}\n";
    } else if (ok) {
        out << "ok: " << count_of(keys.size(), "key") << ", " << count_of(relations, "relation")
            << ", every block readable, every relation recorded on both sides\n";
    } else {
        for (const auto& p : problems) out << p << '\n';
        out << count_of(problems.size(), "problem") << " found\n";
    }
    return ok ? 0 : 1;
}

int cmd_dump(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    std::vector<std::string> keys = db.keys();
    Progress progress("Dumping database", keys.size());
    uint64_t done = 0;
    for (const auto& key : keys) {
        orvalo::Bytes data = db.get(key);
        out << "{\"key\":" << json_quote(key) << ",\"data\":\""
            << base64_encode(
                   std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
            << "\",\"parents\":" << json_list(db.parents(key))
            << ",\"children\":" << json_list(db.children(key)) << "}\n";
        progress.set(++done);
    }
    out.flush();
    if (!out) throw Failure("cannot write the dump");
    return 0;
}

int cmd_load(const Args& a, std::ostream& out) {
    std::vector<LoadEntry> entries = parse_dump(read_input(a.file));
    WriteSession s(open_or_create(a.db),
                   "load " + (a.file.empty() || a.file == "-" ? std::string("stdin") : a.file));
    orvalo::Database& db = s.db();
    Progress progress("Loading database", entries.size() * 2);
    uint64_t done = 0;
    for (const auto& e : entries) {
        db.put(e.key, as_bytes(e.data));
        progress.set(++done);
    }
    for (const auto& e : entries) {
        for (const auto& c : e.children) {
            if (!db.contains(c)) {
                throw Failure("line " + std::to_string(e.line) + ": child '" + c + "' of key '" +
                              e.key + "' is not a key");
            }
            try {
                check_relatable(db, e.key, c);
            } catch (const Failure& f) {
                throw Failure("line " + std::to_string(e.line) + ": " + f.what());
            }
            db.relate(e.key, c);
        }
        progress.set(++done);
    }
    // The parents lists agree with the children lists and keep their order.
    for (const auto& e : entries) {
        if (!e.has_parents) continue;
        std::vector<std::string> now = db.parents(e.key);
        if (now == e.parents) continue;
        std::vector<std::string> want = e.parents;
        std::vector<std::string> have = now;
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        if (want != have) {
            throw Failure("line " + std::to_string(e.line) + ": the parents of key '" + e.key +
                          "' do not match the children lists of the other keys");
        }
        db.reorder_parents(e.key, e.parents);
    }
    s.commit();
    if (a.json)
        out << "{\"database\":" << json_quote(a.db) << ",\"keys\":" << entries.size() << "}\n";
    return 0;
}

int cmd_copy(const Args& a, std::ostream& out) {
    if (!orvalo::exists(a.db)) open_for_reading(a.db);  // reports what is missing
    std::error_code ec;
    if (!a.force && (fs::exists(a.other + ".idx", ec) || fs::exists(a.other + ".dat", ec))) {
        throw Failure("database '" + a.other + "' already exists (use --force to replace it)");
    }
    if (fs::weakly_canonical(a.db + ".idx", ec) == fs::weakly_canonical(a.other + ".idx", ec)) {
        throw Failure("the copy cannot be the database itself");
    }
    if (!orvalo::copy(a.db, a.other)) {
        throw Failure("cannot copy database '" + a.db + "' to '" + a.other +
                      "' (a file of the copy is open elsewhere, or cannot be written)");
    }
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"copy\":" << json_quote(a.other) << "}\n";
    }
    return 0;
}

int cmd_history(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    if (!db.history_copy(a.number)) {
        throw Failure("cannot write history copy " + std::to_string(a.number) + " of '" + a.db +
                      "'");
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%02u", a.number);
    if (a.json) {
        out << "{\"index\":" << json_quote(a.db + ".i" + suffix)
            << ",\"data\":" << json_quote(a.db + ".d" + suffix) << "}\n";
    } else {
        out << "wrote " << a.db << ".i" << suffix << " and " << a.db << ".d" << suffix << '\n';
    }
    return 0;
}

}  // namespace orvalo_tool
