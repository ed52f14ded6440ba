// dump and load: a database as JSON Lines (one key a line, its data in
// base64, its parents and children) and back.
#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "orvalo.hpp"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace {

// One line of a dump, read and checked before anything is stored.
struct LoadEntry {
    size_t line = 0;
    std::string key;
    std::string data;
    std::vector<std::string> parents;
    std::vector<std::string> children;
    bool has_parents = false;
};

// The failures of one load name its input and the database: lead says
// "cannot load FILE into database 'DB': ".
Failure at_line(const std::string& lead, size_t line, const std::string& problem) {
    return Failure(lead + "line " + std::to_string(line) + ": " + problem);
}

std::vector<std::string> string_list(const JsonValue* v, size_t line, const char* name,
                                     const std::string& lead) {
    std::vector<std::string> out;
    if (v == nullptr || v->kind == JsonValue::Kind::null) return out;
    if (v->kind != JsonValue::Kind::array) {
        throw at_line(lead, line, "\"" + std::string(name) + "\" is not an array");
    }
    for (const auto& item : v->items) {
        if (item.kind != JsonValue::Kind::string || item.text.empty()) {
            throw at_line(lead, line,
                          "\"" + std::string(name) + "\" holds something other than a key");
        }
        out.push_back(item.text);
    }
    return out;
}

// JSON text is UTF-8: a key that is not is written in base64, under the
// member's name followed by "_base64" ("key_base64", "parents_base64",
// "children_base64"; a list in base64 holds every key of it so).
constexpr std::string_view kBase64Suffix = "_base64";

std::string decoded_key(const std::string& coded, size_t line, const std::string& name,
                        const std::string& lead) {
    auto bytes = base64_decode(coded);
    if (!bytes) throw at_line(lead, line, "\"" + name + "\" holds something other than base64");
    return std::move(*bytes);
}

// The key of a line: "key", or "key_base64".
std::string key_of(const JsonValue& v, size_t line, const std::string& lead) {
    const std::string in_base64 = "key" + std::string(kBase64Suffix);
    const JsonValue* plain = v.member("key");
    const JsonValue* coded = v.member(in_base64);
    const JsonValue* key = plain != nullptr ? plain : coded;
    if (key == nullptr || key->kind != JsonValue::Kind::string || key->text.empty() ||
        (plain != nullptr && coded != nullptr)) {
        throw at_line(lead, line, "\"key\" is missing or not a key");
    }
    return plain != nullptr ? key->text : decoded_key(key->text, line, in_base64, lead);
}

// A list of keys of a line: name, or name followed by "_base64".
std::vector<std::string> key_list(const JsonValue& v, size_t line, const char* name,
                                  const std::string& lead) {
    const std::string in_base64 = name + std::string(kBase64Suffix);
    if (v.member(name) != nullptr || v.member(in_base64) == nullptr)
        return string_list(v.member(name), line, name, lead);
    std::vector<std::string> out;
    for (const std::string& coded : string_list(v.member(in_base64), line, in_base64.c_str(), lead))
        out.push_back(decoded_key(coded, line, in_base64, lead));
    return out;
}

std::vector<LoadEntry> parse_dump(const std::string& text, const std::string& lead) {
    std::vector<LoadEntry> entries;
    std::istringstream in(text);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string error;
        auto v = json_parse(line, &error);
        if (!v) throw at_line(lead, n, "not JSON (" + error + ")");
        if (v->kind != JsonValue::Kind::object) throw at_line(lead, n, "not a JSON object");
        const std::string key_text = key_of(*v, n, lead);
        const JsonValue* data = v->member("data");
        if (key_text.find('\0') != std::string::npos) {
            throw at_line(lead, n, "key holds a NUL byte");
        }
        try {
            check_new_key(key_text);
        } catch (const Failure& f) {
            throw at_line(lead, n, f.what());
        }
        if (data == nullptr || data->kind != JsonValue::Kind::string) {
            throw at_line(lead, n, "\"data\" is missing or not a string");
        }
        auto bytes = base64_decode(data->text);
        if (!bytes) throw at_line(lead, n, "\"data\" is not base64");
        LoadEntry e;
        e.line = n;
        e.key = key_text;
        e.data = std::move(*bytes);
        e.children = key_list(*v, n, "children", lead);
        e.parents = key_list(*v, n, "parents", lead);
        e.has_parents = v->member("parents") != nullptr || v->member("parents_base64") != nullptr;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Stores the entries, then relates them, in one session that the caller
// commits.
void load_entries(orvalo::Database& db, const std::string& base,
                  const std::vector<LoadEntry>& entries, const std::string& lead) {
    Progress progress("Loading database", entries.size() * 2);
    uint64_t done = 0;
    for (const auto& e : entries) {
        try {
            store(db, base, e.key, as_bytes(e.data));
        } catch (const Failure& f) {
            throw Failure(lead + "line " + std::to_string(e.line) + ": " + f.what(), f.internal());
        }
        progress.set(++done);
    }
    for (const auto& e : entries) {
        for (const auto& c : e.children) {
            if (!db.contains(c)) {
                throw at_line(lead, e.line,
                              "child '" + c + "' of key '" + e.key + "' is not a key");
            }
            try {
                check_relatable(db, base, e.key, c);
            } catch (const Failure& f) {
                throw at_line(lead, e.line, f.what());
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
            throw at_line(lead, e.line,
                          "the parents of key '" + e.key +
                              "' do not match the children lists of the other keys");
        }
        db.reorder_parents(e.key, e.parents);
    }
}

// "name":"key", or "name_base64":"..." for a key that is not UTF-8 text.
std::string key_member(const std::string& name, const std::string& key) {
    if (is_utf8(key)) return json_quote(name) + ":" + json_quote(key);
    return json_quote(name + std::string(kBase64Suffix)) + ":\"" + base64_encode(key) + "\"";
}

// "name":[keys], or "name_base64":[...] when a key of them is not UTF-8.
std::string list_member(const std::string& name, const std::vector<std::string>& keys) {
    if (std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return is_utf8(k); }))
        return json_quote(name) + ":" + json_list(keys);
    std::vector<std::string> coded;
    for (const std::string& k : keys) coded.push_back(base64_encode(k));
    return json_quote(name + std::string(kBase64Suffix)) + ":" + json_list(coded);
}

// One line of a dump, or Failure when the key cannot be read.
std::string dump_line(const orvalo::Database& db, const std::string& base, const std::string& key) {
    const orvalo::Bytes data = read_key(db, base, key);
    const auto [parents, children] = read_relations(db, base, key);
    return "{" + key_member("key", key) + ",\"data\":\"" +
           base64_encode(
               std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) +
           "\"," + list_member("parents", parents) + "," + list_member("children", children) +
           "}\n";
}

std::string quoted_list(const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", '" : "'") + keys[i] + "'";
    return out;
}

}  // namespace

int cmd_dump(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    const std::vector<std::string> keys = db.keys();
    Progress progress("Dumping database", keys.size());
    uint64_t done = 0;
    std::vector<std::string> skipped;
    for (const auto& key : keys) {
        // A line is written whole or not at all.
        std::string line;
        try {
            line = dump_line(db, a.db, key);
        } catch (const Failure& f) {
            if (!a.skip_damaged) {
                out.flush();
                throw Failure(std::string("the dump stops: ") + f.what() +
                                  " (--skip-damaged dumps the other keys)",
                              f.internal(), f.damage());
            }
            skipped.push_back(key);
            continue;
        }
        out << line;
        progress.set(++done);
    }
    out.flush();
    if (!out) throw Failure("cannot write the dump");
    if (!skipped.empty()) {
        throw Failure(count_of(skipped.size(), "key") + " of database '" + a.db +
                          "' cannot be read and " + (skipped.size() == 1 ? "is" : "are") +
                          " not in the dump: " + quoted_list(skipped) + "; `orvalo repair " +
                          shell_word(a.db) + "` keeps every key that still reads",
                      "", Failure::Damage::data);
    }
    return 0;
}

int cmd_load(const Args& a, std::ostream& out) {
    const std::string name = input_name(a.file);
    const std::string lead = "cannot load " + name + " into database '" + a.db + "': ";
    const std::vector<LoadEntry> entries = parse_dump(read_input(a.file), lead);
    bool created = false;
    std::optional<WriteSession> s;
    try {
        s.emplace(open_or_create(a.db, &created), "load " + name);
        load_entries(s->db(), a.db, entries, lead);
        s->commit();
    } catch (...) {
        // A failed load leaves the folder as it found it: a database it
        // created goes again.
        s.reset();
        if (created) orvalo::remove(a.db);
        throw;
    }
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"keys\":" << entries.size() << "}\n";
    }
    return 0;
}

}  // namespace orvalo_tool
