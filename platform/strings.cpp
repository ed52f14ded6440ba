// Memory and strings of the interface, and the helpers library code uses.
#include "platform/strings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "orvalo_platform.h"
#include "platform/diagnostics.h"

// Converts text between UTF-8 and UTF-32, trims, compares and formats it, first in C++ helpers and
// then in extern "C" functions built on them. The exported functions other than Mem_free run
// inside api_boundary, where they check their pointer arguments before using them. New strings
// come from malloc or calloc, so free, as called by Mem_free and the destroy functions, is what
// releases them. The formatting and conversion helpers return C++ strings, and the exported
// functions copy the finished text with dup_cstr or dup_wcstr as their last step.
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");

namespace orv::plat {
namespace {

// The largest wide text WideStr_format builds (in characters). The C library
// does not say how long a wide text would be, only that it did not fit, so
// the buffer doubles up to this bound.
constexpr size_t kMaxWideFormat = size_t{1} << 24;

// Callers write through the result without testing it, so a failed allocation has to leave through
// raise. A request for 0 bytes becomes 1, because malloc(0) may return null and would look like a
// failure.
void* checked_malloc(size_t bytes) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr)
        ::orv::diag::raise("memory could be allocated", __FILE__, __LINE__,
                           std::to_string(bytes) + " bytes");
    return p;
}

// Tests for the bit pattern 10xxxxxx: 0xA9 & 0xC0 is 0x80 and passes, while 0x41 & 0xC0 is 0x40
// and does not.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Folds A to Z only and ignores the locale. Bytes from 0x80 up pass unchanged, so accented letters
// in UTF-8 still differ by case.
unsigned char fold_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// Refuses the whole text at the first invalid sequence; empty input gives an empty string, not
// nullopt. Each further byte adds six bits: for E2 82 AC, value goes from 2 to 0x82 to 0x20AC.
std::optional<std::wstring> to_wide(std::string_view utf8) {
    std::wstring out;
    // A character takes at least one byte, so the byte count is an upper bound and the loop does
    // not reallocate.
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        // The lead byte gives the length and the range allowed for the second
        // byte; the narrowed ranges after E0, ED, F0 and F4 exclude overlong
        // forms, surrogates and values above 0x10FFFF. C0, C1 and F5..FF never
        // start a valid sequence.
        size_t length = 0;
        uint32_t value = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            value = b0 & 0x1Fu;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            value = b0 & 0x0Fu;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            value = b0 & 0x07u;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            return std::nullopt;
        }
        // Has to come before the reads at i + 1 and beyond, which a sequence cut off at the end of
        // the text would carry past it. The subtraction cannot wrap because i < n.
        if (n - i < length) return std::nullopt;
        const auto b1 = static_cast<unsigned char>(utf8[i + 1]);
        // Doubles as the continuation test, since low and high stay within 0x80..0xBF. E0 80 fails
        // because 0x80 is below 0xA0; ED A0, the start of a surrogate, fails because 0xA0 is above
        // 0x9F.
        if (b1 < low || b1 > high) return std::nullopt;
        value = (value << 6) | (b1 & 0x3Fu);
        for (size_t k = 2; k < length; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if (!is_continuation(b)) return std::nullopt;
            value = (value << 6) | (b & 0x3Fu);
        }
        out.push_back(static_cast<wchar_t>(value));
        i += length;
    }
    return out;
}

// The reverse of to_wide, with the same all-or-nothing result. 0x20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
std::optional<std::string> to_utf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        // wchar_t is signed: a negative value becomes a huge one and is refused.
        const auto v = static_cast<uint32_t>(w);
        // Surrogates have no valid UTF-8 form, and to_wide would refuse them on the way back. The
        // upper limit also keeps the four-byte lead at F4 or below.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (v >> 6)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (v >> 12)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (v >> 18)));
            out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
    }
    return out;
}

char* dup_cstr(std::string_view s) {
    // Keeps size() + 1 from wrapping to 0, which would allocate one byte for a huge copy.
    ORV_CHECK(s.size() < SIZE_MAX);
    auto* p = static_cast<char*>(checked_malloc(s.size() + 1));
    // An empty view may hold a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

wchar_t* dup_wcstr(std::wstring_view s) {
    // Bounds the byte count, not just the length: size() + 1 is then at most SIZE_MAX /
    // sizeof(wchar_t), so the product below cannot overflow.
    ORV_CHECK(s.size() < SIZE_MAX / sizeof(wchar_t));
    auto* p = static_cast<wchar_t*>(checked_malloc((s.size() + 1) * sizeof(wchar_t)));
    if (!s.empty()) std::wmemcpy(p, s.data(), s.size());
    p[s.size()] = L'\0';
    return p;
}

// Removes trailing spaces only; tabs and newlines stay. The result points into the storage of s
// and must not outlive it. For "ab  " end is 1 and two characters are kept; all blanks give an
// empty view.
std::string_view rtrim_blanks_view(std::string_view s) {
    const size_t end = s.find_last_not_of(' ');
    return end == std::string_view::npos ? s.substr(0, 0) : s.substr(0, end + 1);
}

// Returns whether anything was removed. Only the size of the view is kept, so resizing s leaves no
// view in use.
bool rtrim_blanks(std::string& s) {
    const size_t kept = rtrim_blanks_view(s).size();
    if (kept == s.size()) return false;
    s.resize(kept);
    return true;
}

int compare_bytes(std::string_view a, std::string_view b) {
    // char_traits<char> compares as unsigned char, so bytes >= 0x80 sort
    // after ASCII.
    const int c = a.compare(b);
    // compare promises only a sign, so the result is brought to -1, 0 or 1, as in
    // compare_ignoring_case.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Length decides only when the common prefix is equal, so "Ab" sorts before "abc". Folding to
// lower case affects order too: '_' (0x5F) sorts before every letter, which folding to upper case
// would reverse.
int compare_ignoring_case(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = fold_ascii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = fold_ascii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Formats into a small stack buffer first and allocates the exact size only for longer text. Each
// pass consumes its va_list, so both work on copies and args stays with the caller, who must end
// it.
std::string vformat_text(const char* format, va_list args) {
    ORV_CHECK_NN(format);
    char small[256];
    va_list first;
    va_copy(first, args);
    const int length = std::vsnprintf(small, sizeof small, format, first);
    va_end(first);
    ORV_CHECK_MSG(length >= 0, format);
    // vsnprintf returns the full length even when it cut the text short. The terminator needs a
    // place too, so 255 characters fit here and 256 go to the second pass.
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
    std::string out(static_cast<size_t>(length), '\0');
    va_list second;
    va_copy(second, args);
    // Writing the terminator into out's own terminator slot is allowed.
    const int again = std::vsnprintf(out.data(), out.size() + 1, format, second);
    va_end(second);
    ORV_CHECK_MSG(again == length, format);
    return out;
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A fatal error unwinds from vformat_text; va_end has no work to do on
    // the targets we build for, but run it on the normal path.
    std::string out = vformat_text(format, args);
    va_end(args);
    return out;
}

// In wide printf functions a plain %s or %c takes a narrow argument; adding l makes it take a wide
// one. L"%-10s" becomes L"%-10ls", while L"%hs" already has a length and stays as it is. The
// second % of %% is consumed as the conversion, so an s after it remains ordinary text.
std::wstring widen_format(std::wstring_view format) {
    constexpr std::wstring_view kSpecChars = L"-+ #0'123456789.*$";
    constexpr std::wstring_view kLengthChars = L"hlLqjzt";
    std::wstring out;
    out.reserve(format.size() + 8);
    size_t i = 0;
    while (i < format.size()) {
        const wchar_t c = format[i++];
        out.push_back(c);
        if (c != L'%') continue;
        while (i < format.size() && kSpecChars.find(format[i]) != std::wstring_view::npos)
            out.push_back(format[i++]);
        bool has_length = false;
        while (i < format.size() && kLengthChars.find(format[i]) != std::wstring_view::npos) {
            has_length = true;
            out.push_back(format[i++]);
        }
        // A format that ends inside a specifier is copied as it stands.
        if (i == format.size()) break;
        const wchar_t conversion = format[i++];
        // The length modifier belongs after flags, width and precision, directly before the
        // conversion, so it is added only once those are copied.
        if (!has_length && (conversion == L's' || conversion == L'c')) out.push_back(L'l');
        out.push_back(conversion);
    }
    return out;
}

// Retries with a doubled buffer, starting at 256 characters, and takes a fresh copy of args each
// time because an attempt consumes it.
std::wstring vformat_wide(const wchar_t* format, va_list args) {
    ORV_CHECK_NN(format);
    const std::wstring wide_format = widen_format(format);
    std::wstring out(256, L'\0');
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        // Without this reset, an EILSEQ left by an earlier call would make a text that merely does
        // not fit look impossible to convert.
        errno = 0;
        const int length = std::vswprintf(out.data(), out.size(), wide_format.c_str(), attempt);
        const int error = errno;
        va_end(attempt);
        if (length >= 0) {
            out.resize(static_cast<size_t>(length));
            return out;
        }
        // vswprintf returns -1 both when the text does not fit and when it
        // cannot be made (EILSEQ); only the first is helped by more room.
        ORV_CHECK_MSG(error != EILSEQ, to_utf8(wide_format).value_or("(format)"));
        // Tested before doubling, so a buffer of exactly kMaxWideFormat still gets its attempt.
        // The longest result is one character less, for the terminator.
        ORV_CHECK_MSG(out.size() < kMaxWideFormat, to_utf8(wide_format).value_or("(format)"));
        out.resize(out.size() * 2);
    }
}

}  // namespace orv::plat

using orv::diag::api_boundary;
namespace plat = orv::plat;

extern "C" {

// Unlike the destroy functions, accepts a null ptr. Clearing *ptr makes a repeated call harmless,
// since free ignores null.
ORVALO_API void Mem_free(void** ptr) {
    if (ptr == nullptr) return;
    std::free(*ptr);
    *ptr = nullptr;
}

// The length + 1 bytes are all zero, so the string starts empty and stays terminated as long as
// the caller writes at most length bytes.
ORVALO_API char* Str_create(size_t length) {
    return api_boundary([&]() -> char* {
        ORV_CHECK(length < SIZE_MAX);
        void* p = std::calloc(length + 1, 1);
        if (p == nullptr)
            ::orv::diag::raise("memory could be allocated", __FILE__, __LINE__,
                               std::to_string(length + 1) + " bytes");
        return static_cast<char*>(p);
    });
}

// str itself must not be null, but *str may be.
ORVALO_API void Str_destroy(char** str) {
    api_boundary([&] {
        ORV_CHECK_NN(str);
        std::free(*str);
        *str = nullptr;
    });
}

ORVALO_API char* Str_copy(const char* str) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(str);
        return plat::dup_cstr(str);
    });
}

ORVALO_API size_t Str_length(const char* str) {
    return api_boundary([&]() -> size_t {
        ORV_CHECK_NN(str);
        return std::strlen(str);
    });
}

// Exact byte equality. "A" and "a" are unequal here although Str_compare returns 0 for them;
// Str_compare_cs agrees with this function.
ORVALO_API orvalo_bool Str_equal(const char* a, const char* b) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(a);
        ORV_CHECK_NN(b);
        return std::strcmp(a, b) == 0 ? CIERTO : FALSO;
    });
}

ORVALO_API int Str_compare(const char* a, const char* b) {
    return api_boundary([&]() -> int {
        ORV_CHECK_NN(a);
        ORV_CHECK_NN(b);
        return plat::compare_ignoring_case(a, b);
    });
}

ORVALO_API int Str_compare_cs(const char* a, const char* b) {
    return api_boundary([&]() -> int {
        ORV_CHECK_NN(a);
        ORV_CHECK_NN(b);
        return plat::compare_bytes(a, b);
    });
}

// An empty prefix matches every string.
ORVALO_API orvalo_bool Str_starts_with(const char* str, const char* prefix) {
    return api_boundary([&]() -> orvalo_bool {
        ORV_CHECK_NN(str);
        ORV_CHECK_NN(prefix);
        return std::string_view(str).starts_with(prefix) ? CIERTO : FALSO;
    });
}

ORVALO_API char* Str_rtrim(char* str) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(str);
        // Writes even when nothing is trimmed, replacing the terminator with itself, so str must
        // be in writable memory. The caller gets its own pointer back, not a new allocation.
        str[plat::rtrim_blanks_view(str).size()] = '\0';
        return str;
    });
}

ORVALO_API char* Str_rtrim_copy(const char* str) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(str);
        return plat::dup_cstr(plat::rtrim_blanks_view(str));
    });
}

ORVALO_API char* Str_format(const char* format, ...) {
    // va_start must run in the variadic function itself; nothing with a
    // destructor lives in this frame, as the boundary requires.
    va_list args;
    va_start(args, format);
    char* result = api_boundary([&]() -> char* {
        ORV_CHECK_NN(format);
        // The temporary std::string is destroyed inside the lambda, before va_end runs in the
        // outer frame.
        return plat::dup_cstr(plat::vformat_text(format, args));
    });
    va_end(args);
    return result;
}

ORVALO_API wchar_t* WideStr_copy(const wchar_t* str) {
    return api_boundary([&]() -> wchar_t* {
        ORV_CHECK_NN(str);
        return plat::dup_wcstr(str);
    });
}

ORVALO_API void WideStr_destroy(wchar_t** str) {
    api_boundary([&] {
        ORV_CHECK_NN(str);
        std::free(*str);
        *str = nullptr;
    });
}

ORVALO_API size_t WideStr_length(const wchar_t* str) {
    return api_boundary([&]() -> size_t {
        ORV_CHECK_NN(str);
        return std::wcslen(str);
    });
}

// Because of widen_format, %s and %c expect wide arguments here; a narrow string needs %hs.
ORVALO_API wchar_t* WideStr_format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    wchar_t* result = api_boundary([&]() -> wchar_t* {
        ORV_CHECK_NN(format);
        return plat::dup_wcstr(plat::vformat_wide(format, args));
    });
    va_end(args);
    return result;
}

// Null means the input is not valid UTF-8; an empty input gives an allocated empty string.
ORVALO_API wchar_t* TextConv_to_wide(const char* utf8) {
    return api_boundary([&]() -> wchar_t* {
        ORV_CHECK_NN(utf8);
        const std::optional<std::wstring> wide = plat::to_wide(utf8);
        return wide ? plat::dup_wcstr(*wide) : nullptr;
    });
}

// Null means the text holds a surrogate or a value above 0x10FFFF. Otherwise the caller owns the
// new string.
ORVALO_API char* TextConv_to_narrow(const wchar_t* wide) {
    return api_boundary([&]() -> char* {
        ORV_CHECK_NN(wide);
        const std::optional<std::string> utf8 = plat::to_utf8(wide);
        return utf8 ? plat::dup_cstr(*utf8) : nullptr;
    });
}

}  // extern "C"
