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
        const JsonValue* key = v->member("key");
        const JsonValue* data = v->member("data");
        if (key == nullptr || key->kind != JsonValue::Kind::string || key->text.empty()) {
            throw at_line(lead, n, "\"key\" is missing or not a key");
        }
        if (key->text.find('\0') != std::string::npos) {
            throw at_line(lead, n, "key holds a NUL byte");
        }
        try {
            check_new_key(key->text);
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
        e.key = key->text;
        e.data = std::move(*bytes);
        e.children = string_list(v->member("children"), n, "children", lead);
        e.parents = string_list(v->member("parents"), n, "parents", lead);
        e.has_parents = v->member("parents") != nullptr;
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

// One line of a dump, or Failure when the key cannot be read.
std::string dump_line(const orvalo::Database& db, const std::string& base, const std::string& key) {
    const orvalo::Bytes data = read_key(db, base, key);
    const auto [parents, children] = read_relations(db, base, key);
    return "{\"key\":" + json_quote(key) + ",\"data\":\"" +
           base64_encode(
               std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) +
           "\",\"parents\":" + json_list(parents) + ",\"children\":" + json_list(children) + "}\n";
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
