/*
 * Converts bytes to base64 and back, reads and writes JSON text, and tests or displays text that
 * may not be UTF-8. Parsing uses a reader built for a single call: one position moves forward over
 * the text, value() picks a routine by the first character, and arrays and objects call value()
 * again one level deeper. A failing step stores its message and returns false, which passes up to
 * the top, where the offset is added. The UTF-8 functions share one routine that measures a
 * sequence, so they agree on what is valid.
 */
#include "tools/text_codec.h"

#include <cstdio>
#include <cstdlib>

namespace orvalo_tool {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'b' gives 27, the index at which it stands there. '=' gives -1 like
// other foreign characters, so the decoder must handle padding before it asks here.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A recursive-descent reader with a depth limit, so that a hostile line of
// nested brackets cannot exhaust the stack.
class JsonReader {
public:
    // Keeps only a view, so the text must outlive the reader. Parsed values own their strings and
    // do not refer back to it.
    explicit JsonReader(std::string_view text) : s_(text) {}

    // *error is written only on failure. The offset is where reading stopped, which can be just
    // past the culprit: "[1 2]" reports offset 4, since the '2' at offset 3 was already consumed.
    std::optional<JsonValue> document(std::string* error) {
        JsonValue v;
        if (!value(&v, 0)) {
            *error = error_ + " at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        // Blanks after the value, such as a line end, are allowed; anything else is refused, so "1
        // 2" fails at offset 2.
        skip_blanks();
        if (pos_ != s_.size()) {
            *error = "unexpected text after the value at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        return v;
    }

private:
    static constexpr int kMaxDepth = 64;

    void skip_blanks() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
            ++pos_;
        }
    }

    // Returns false so that a caller can record the message and leave in one statement. Callers
    // further up pass the false on without calling fail() again, which keeps the innermost
    // message.
    bool fail(const char* what) {
        error_ = what;
        return false;
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return fail("unknown literal");
        pos_ += word.size();
        return true;
    }

    // Expects *out to be freshly constructed: null and false set no payload and rely on the
    // defaults of JsonValue.
    bool value(JsonValue* out, int depth) {
        // The outermost value has depth 0, so 65 nested arrays are accepted and a value inside the
        // 65th is refused.
        if (depth > kMaxDepth) return fail("nesting too deep");
        skip_blanks();
        if (pos_ >= s_.size()) return fail("unexpected end of text");
        char c = s_[pos_];
        if (c == '"') {
            out->kind = JsonValue::Kind::string;
            return string(&out->text);
        }
        if (c == '[') return array(out, depth);
        if (c == '{') return object(out, depth);
        if (c == 't') {
            out->kind = JsonValue::Kind::boolean;
            out->boolean = true;
            return literal("true");
        }
        if (c == 'f') {
            out->kind = JsonValue::Kind::boolean;
            return literal("false");
        }
        if (c == 'n') return literal("null");
        // Whatever starts no other kind lands here, so a stray character such as '}' is reported
        // by number() as unexpected.
        return number(out);
    }

    // Collects the run of characters that can occur in a number, then lets strtod judge it.
    // "1.5e3" gives 1500, while for "1-2" strtod stops at the '-', short of the end of the run,
    // and the number is refused.
    bool number(JsonValue* out) {
        size_t start = pos_;
        while (pos_ < s_.size() &&
               std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) {
            ++pos_;
        }
        if (start == pos_) return fail("unexpected character");
        // strtod needs a terminating NUL, which a view into the text does not have.
        std::string digits(s_.substr(start, pos_ - start));
        char* end = nullptr;
        out->kind = JsonValue::Kind::number;
        out->number = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) return fail("bad number");
        return true;
    }

    bool hex4(uint32_t* v) {
        if (pos_ + 4 > s_.size()) return fail("short \\u escape");
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return fail("bad \\u escape");
            *v = *v * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }

    // The first byte carries the length mark and the top bits, each later byte six more bits:
    // 0x20AC becomes E2 82 AC. string() passes no surrogates, and the largest pair gives 0x10FFFF,
    // so four bytes are enough.
    static void append_utf8(std::string* out, uint32_t cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool string(std::string* out) {
        ++pos_;  // the opening quote
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes from 0x80 up would be negative and be
            // taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // Leaves the while loop, not a switch, so a text that ends in a backslash is reported
            // as unterminated.
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out->push_back('"');
                    break;
                case '\\':
                    out->push_back('\\');
                    break;
                case '/':
                    out->push_back('/');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        uint32_t low = 0;
                        if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
                        pos_ += 2;
                        if (!hex4(&low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("lone surrogate");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    bool array(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::array;
        ++pos_;
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            JsonValue item;
            // After a comma a value must follow: in "[1,]" the ']' reaches value() and fails
            // there.
            if (!value(&item, depth + 1)) return false;
            out->items.push_back(std::move(item));
            skip_blanks();
            if (pos_ >= s_.size()) return fail("unterminated array");
            char c = s_[pos_++];
            if (c == ']') return true;
            if (c != ',') return fail("expected ',' or ']'");
        }
    }

    bool object(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::object;
        ++pos_;
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            // Needed for the rounds after a comma; the first round has already skipped its blanks.
            skip_blanks();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            std::string name;
            if (!string(&name)) return false;
            skip_blanks();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            JsonValue item;
            if (!value(&item, depth + 1)) return false;
            // When a name is repeated, the later value replaces the earlier one.
            out->members[name] = std::move(item);
            skip_blanks();
            if (pos_ >= s_.size()) return fail("unterminated object");
            char c = s_[pos_++];
            if (c == '}') return true;
            if (c != ',') return fail("expected ',' or '}'");
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the casts a byte such as 0xFF could be sign-extended and overwrite the bits of
        // its neighbours.
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    // One or two bytes are left; the missing ones count as zero bits and '=' fills the group. "M"
    // gives "TQ==", "Ma" gives "TWE=".
    if (rest > 0) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Empty text decodes to an empty string, which differs from the nothing returned for bad text.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding counts only in the last two places of the final group; elsewhere '=' falls
            // through to base64_value and is refused. The shift keeps the real bits in place, so
            // "TQ==" gives 0x4D0000 and its top byte is 'M'.
            if (c == '=' && last && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            int d = base64_value(c);
            // The pad test refuses a character after padding, as in "TQ=a".
            if (d < 0 || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Uses the unsigned value so that UTF-8 bytes from 0x80 up are copied, not
                // escaped.
                if (u < 0x20 || u == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Returns nullptr for an absent name, and also for a value that is not an object, since its
// members are empty. The pointer refers into this value and lasts no longer than it.
const JsonValue* JsonValue::member(const std::string& name) const {
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

std::optional<JsonValue> json_parse(std::string_view text, std::string* error) {
    return JsonReader(text).document(error);
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += json_quote(items[i]);
    }
    return out + "]";
}

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t utf8_sequence(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0;
    // The smallest code point that needs this length; a smaller one is an overlong form, so C0 80
    // is refused.
    uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // n counts the bytes after the first, so this refuses a sequence cut off by the end of the
    // text before the loop reads past it.
    if (n >= text.size() - i) return 0;
    for (size_t k = 1; k <= n; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n + 1;
}

}  // namespace

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string shown_utf8(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
        out += buf;
        // Moves on by one byte only, so that valid text right after a broken start is kept: E2 82
        // 41 is shown as \xE2\x82A.
        ++i;
    }
    return out;
}

// Only an "s" is added, so the noun must form its plural that way. Zero takes the plural: "0
// keys".
std::string count_of(size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace orvalo_tool
