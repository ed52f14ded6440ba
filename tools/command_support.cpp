/*
 * Gives the subcommands their input, the checks on the keys they name and the reads and writes of
 * one key. Input is read whole into memory and handed on as a string, which as_bytes views without
 * copying. The checks build on one another: check_relatable runs require_key on both ends before
 * it compares them or looks at lengths. The reads and the store let the library try first, then
 * rethrow its orvalo::Error through explained with a lead built by key_in.
 */
#include "tools/command_support.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_stdin(const std::string& file) { return file.empty() || file == "-"; }

}  // namespace

std::string input_name(const std::string& file) {
    return is_stdin(file) ? std::string("stdin") : file;
}

std::string read_input(const std::string& file) {
    const bool from_stdin = is_stdin(file);
    const std::string name = input_name(file);
    std::error_code ec;
    // Tested before the open, since on some systems a directory opens like a file and fails only
    // when read. If the test itself fails it yields false, and the open below reports the reason.
    if (!from_stdin && fs::is_directory(file, ec)) throw Failure(file + " is a directory");
    std::ifstream in;
    if (!from_stdin) {
        in.open(file, std::ios::binary);
        // The system's reason, as the failed open left it in errno.
        if (!in) throw Failure("cannot open " + file + ": " + std::strerror(errno));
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
    // The span borrows the string's memory, so s must outlive it and stay unchanged while it is in
    // use.
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    // On an error file_size returns the largest possible value, not 0, so ec has to decide.
    return ec ? 0 : n;
}

std::string key_in(const std::string& key, const std::string& base) {
    return "key '" + key + "' of database '" + base + "'";
}

void require_key(const orvalo::Database& db, const std::string& base, const std::string& key) {
    if (key.empty()) throw Failure("a key cannot be empty");
    if (!db.contains(key)) {
        throw Failure("key '" + key + "' does not exist in database '" + base + "'");
    }
}

void check_relatable(const orvalo::Database& db, const std::string& base, const std::string& parent,
                     const std::string& child) {
    require_key(db, base, parent);
    require_key(db, base, child);
    // Comes after the existence checks, so a missing key named twice is reported as missing.
    if (parent == child) throw Failure("a key cannot be related to itself ('" + parent + "')");
    for (const auto* k : {&parent, &child}) {
        // The limit is lower than the one in check_new_key: a key of 300 bytes can be stored but
        // not related.
        if (k->size() > orvalo::kMaxRelatedKeyLength) {
            throw Failure(key_in(*k, base) + " is longer than 255 bytes and cannot be related");
        }
    }
}

void check_new_key(const std::string& key) {
    // Must stay ahead of the next test, because back() on an empty string is undefined.
    if (key.empty()) throw Failure("a key cannot be empty");
    if (key.back() == ' ') throw Failure("a key cannot end in a blank ('" + key + "')");
    if (key.size() > orvalo::kMaxKeyLength) {
        throw Failure("a key is 8192 bytes at most; this one has " + std::to_string(key.size()));
    }
}

orvalo::Bytes read_key(const orvalo::Database& db, const std::string& base,
                       const std::string& key) {
    try {
        return db.get(key);
    } catch (const orvalo::Error& e) {
        throw explained(e, base, key_in(key, base) + " cannot be read: ");
    }
}

std::pair<std::vector<std::string>, std::vector<std::string>> read_relations(
    const orvalo::Database& db, const std::string& base, const std::string& key) {
    try {
        // Both lists or neither: if the second read throws, the first list is discarded with it.
        return {db.parents(key), db.children(key)};
    } catch (const orvalo::Error& e) {
        throw explained(e, base, "the relations of " + key_in(key, base) + " cannot be read: ");
    }
}

void store(orvalo::Database& db, const std::string& base, const std::string& key,
           std::span<const unsigned char> data) {
    try {
        db.put(key, data);
    } catch (const orvalo::Error& e) {
        throw explained(e, base, "cannot store " + key_in(key, base) + ": ");
    }
}

void print_list(std::ostream& out, const std::vector<std::string>& items, bool json) {
    if (json) {
        out << json_list(items) << '\n';
        return;
    }
    // An empty list prints nothing at all in text form.
    for (const auto& s : items) out << s << '\n';
}

}  // namespace orvalo_tool
