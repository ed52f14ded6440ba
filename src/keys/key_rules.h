// What makes a text a valid key: no trailing blanks and 1 to 8192 bytes.
//
// orvalo_crea_clave and its variants normalise a caller's text into such a key;
// every operation that creates a key refuses one that is not valid as it
// stands, with the same fatal errors. Keys that index files already hold are
// loaded, read, rewritten and deleted whatever they look like: the rule
// applies only where a key is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// The longest valid key, in bytes.
inline constexpr size_t kMaxKeyLength = 8 * 1024;

// The length text keeps as a key once its trailing blanks go, after the
// checks of a valid key's length: "len > 0" (the text is empty or blanks
// only) and "len <= 8 * 1024" (shown with the text).
size_t normalised_key_length(std::string_view text);

// Refuses a key that is not valid as it stands: the checks of
// normalised_key_length, then "a key has no trailing blanks" (shown with the
// key). An operation that creates a key calls it before it changes anything.
void check_new_key(std::string_view key);

// A refused text as a diagnostic shows it: at most 256 bytes and its length.
std::string shown_key_text(std::string_view text);

}  // namespace orv
