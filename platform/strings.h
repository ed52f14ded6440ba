// Strings for library code: UTF-8 <-> wide conversion, malloc'd copies that
// cross the C interface, trimming, byte-order comparison and formatting.
//
// The C functions of the interface (Str_*, WideStr_*, TextConv_*) are thin
// wrappers over these. Library code calls these helpers, never the exported
// functions: a fatal error inside an exported function is carried to the
// nearest host frame, which would skip the library's own frames.
//
// Narrow text is UTF-8. Wide text is wchar_t holding UTF-32 (Linux). The
// conversions are strict: overlong forms, surrogates, values above 0x10FFFF
// and truncated sequences are refused.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::plat {

// UTF-8 to wide text; nullopt when utf8 is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view utf8);
// Wide text to UTF-8; nullopt when a value is not a Unicode scalar value.
std::optional<std::string> to_utf8(std::wstring_view wide);

// A malloc'd NUL-terminated copy (released with free / Mem_free). Running out
// of memory is a fatal error.
char* dup_cstr(std::string_view s);
wchar_t* dup_wcstr(std::wstring_view s);

// Removes trailing blanks (0x20 only; tabs and newlines stay). Returns whether
// anything was removed.
bool rtrim_blanks(std::string& s);
// The same as a view of s.
std::string_view rtrim_blanks_view(std::string_view s);

// <0, 0 or >0 by unsigned byte value (the order of keys).
int compare_bytes(std::string_view a, std::string_view b);
// <0, 0 or >0 by unsigned byte value with ASCII letters folded to lower case.
int compare_ignoring_case(std::string_view a, std::string_view b);

// printf into a std::string. A format the C library refuses (for example a
// %ls whose wide text the locale cannot encode) is a fatal error.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_text(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Wide printf in which %s and %c take wide text and wide characters (as %ls
// and %lc do in the C library); %ls, %lc and %hs keep their C meaning. The
// buffer grows until the text fits; a format the C library refuses is a fatal
// error.
std::wstring vformat_wide(const wchar_t* format, va_list args);
// The format with every bare %s and %c given the l modifier (exposed for
// tests).
std::wstring widen_format(std::wstring_view format);

}  // namespace orv::plat
