// Helpers the subcommands share: their input, the keys they name and the
// reads and writes of one key, each failure told in a line that names the key
// and the database.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvalo.hpp"
#include "tools/failure.h"

namespace orvalo_tool {

// The bytes of FILE, or of stdin when it is empty or "-".
std::string read_input(const std::string& file);
// The name under which read_input's source is reported: FILE, or "stdin".
std::string input_name(const std::string& file);

std::span<const unsigned char> as_bytes(const std::string& s);

// The length of a file, 0 when it cannot be read.
uint64_t file_size_or_zero(const std::string& path);

// "key 'K' of database 'DB'": how a line names a key.
std::string key_in(const std::string& key, const std::string& base);

// Failure unless key is a key of the database.
void require_key(const orvalo::Database& db, const std::string& base, const std::string& key);

// Failure unless parent and child exist and can be related.
void check_relatable(const orvalo::Database& db, const std::string& base, const std::string& parent,
                     const std::string& child);

// Failure unless key is one the database can store.
void check_new_key(const std::string& key);

// The data of an existing key; Failure in words when it cannot be read.
orvalo::Bytes read_key(const orvalo::Database& db, const std::string& base, const std::string& key);

// The relations of an existing key: its parents, then its children.
std::pair<std::vector<std::string>, std::vector<std::string>> read_relations(
    const orvalo::Database& db, const std::string& base, const std::string& key);

// Stores data under key (any length, empty included); Failure in words when
// the library refuses it.
void store(orvalo::Database& db, const std::string& base, const std::string& key,
           std::span<const unsigned char> data);

// The items, one a line, or as one JSON array.
void print_list(std::ostream& out, const std::vector<std::string>& items, bool json);

}  // namespace orvalo_tool
