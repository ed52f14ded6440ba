// The history file (<base>.tra): reading it, and writing it so that a crash
// at any instant leaves either the old history or the new one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/transactions/codec.h"

namespace orv::trans {

// Reads the history file at path into *out: false when there is no such
// file. A damaged file, or one that cannot be read, is a fatal internal
// error naming it.
bool read_history_file(const std::string& path, codec::History* out);

// Writes the history beside path, commits it to disk, renames it over path
// and commits the directory. A failure is a fatal internal error naming the
// file; the file at path is then the old one, untouched.
void write_history_file(const std::string& path, uint32_t posicion,
                        const std::vector<TransPtr>& transacciones);

// Writes the bytes of a history (encode_history) as the history file at
// path, as write_history_file does; no bytes (no transactions) delete it.
void write_history_bytes(const std::string& path, std::span<const unsigned char> bytes);

// Deletes the history file at path and commits its directory; false when
// there was no such file. A failure is a fatal internal error naming it.
bool remove_history_file(const std::string& path);

// The name the history is written under before it replaces path.
std::string temporary_name(const std::string& path);

// The history encoded in memory, and decoded from memory (as from a file).
std::vector<unsigned char> encode_history(uint32_t posicion,
                                          const std::vector<TransPtr>& transacciones);
std::vector<unsigned char> encode_history(uint32_t posicion,
                                          std::span<const idxtrans* const> transacciones);
codec::History decode_history(std::span<const unsigned char> bytes);

}  // namespace orv::trans
