// Text encodings of the tool's output and input: base64 for data blocks, JSON
// strings, and a small JSON reader for the lines of a dump.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalo_tool {

std::string base64_encode(std::string_view bytes);
// The decoded bytes, or nothing when the text is not valid base64.
std::optional<std::string> base64_decode(std::string_view text);

// A JSON string literal (quotes included) for text taken as UTF-8 bytes;
// control characters are escaped, other bytes are copied as they are.
std::string json_quote(std::string_view text);
// Whether text is valid UTF-8.
bool is_utf8(std::string_view text);
// text with every byte that is not part of valid UTF-8 shown as \xNN, so that
// it can be a text of the library (a transaction name), which is UTF-8.
std::string shown_utf8(std::string_view text);
// "1 key", "2 keys": a count and its noun, plural when it is not 1.
std::string count_of(size_t n, const char* noun);

// A JSON array of the strings, quoted as json_quote does.
std::string json_list(const std::vector<std::string>& items);

// A parsed JSON value.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    const JsonValue* member(const std::string& name) const;
};

// Parses one JSON document; nothing but blanks may follow it. On failure
// returns nothing and sets *error to what is wrong and where.
std::optional<JsonValue> json_parse(std::string_view text, std::string* error);

}  // namespace orvalo_tool
