// Range-tested narrowing between integer types, and from floating point to an
// integer type.
//
//   uint32_t length = orv::plat::narrow<uint32_t>(file_size);
//
// A value that does not fit is a fatal internal error. Its expression names
// the bound that was crossed ("dato <= ULONG_MAX", "dato >= 0", ...), its
// extra text shows the value, and the module and line are the caller's.
// A floating-point value is truncated toward zero, as static_cast does; it
// fits when the truncated value does. NaN never fits.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/diagnostics.h"

namespace orv::plat {
namespace numconv_detail {

// The integer types std::cmp_* accept: bool and the character types (char,
// wchar_t, charN_t) are refused; signed and unsigned char (int8_t, uint8_t)
// count as integers.
template <class T>
concept Integer =
    std::is_integral_v<T> && !std::is_same_v<std::remove_cv_t<T>, bool> &&
    !std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, wchar_t> &&
    !std::is_same_v<std::remove_cv_t<T>, char8_t> &&
    !std::is_same_v<std::remove_cv_t<T>, char16_t> &&
    !std::is_same_v<std::remove_cv_t<T>, char32_t>;

// The bound names follow the widths of the types, as the C limits name them
// on the platforms this library's formats come from (ULONG is 32 bits).
template <Integer T>
constexpr const char* upper_bound_text() {
    constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    if constexpr (std::is_signed_v<T>) {
        if constexpr (bits == 8) return "dato <= SCHAR_MAX";
        if constexpr (bits == 16) return "dato <= SHRT_MAX";
        if constexpr (bits == 32) return "dato <= INT_MAX";
        if constexpr (bits == 64) return "dato <= INT64_MAX";
    } else {
        if constexpr (bits == 8) return "dato <= UCHAR_MAX";
        if constexpr (bits == 16) return "dato <= USHRT_MAX";
        if constexpr (bits == 32) return "dato <= ULONG_MAX";
        if constexpr (bits == 64) return "dato <= UINT64_MAX";
    }
    return "dato within the range of the target type";
}

template <Integer T>
constexpr const char* lower_bound_text() {
    constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    if constexpr (std::is_signed_v<T>) {
        if constexpr (bits == 8) return "dato >= SCHAR_MIN";
        if constexpr (bits == 16) return "dato >= SHRT_MIN";
        if constexpr (bits == 32) return "dato >= INT_MIN";
        if constexpr (bits == 64) return "dato >= INT64_MIN";
        return "dato within the range of the target type";
    } else {
        return "dato >= 0";
    }
}

template <class T>
concept Narrowable = Integer<T> || std::is_floating_point_v<T>;

template <class From>
std::string value_text(From v) {
    if constexpr (std::is_floating_point_v<From>) {
        if (std::isnan(v)) return "value nan";
        // Plain digits where they stay short (a file size reads better as
        // 4294967296 than as 4.294967296e+09), the shortest exact form beyond.
        char buf[64];
        const auto format =
            std::fabs(v) < 1e20 ? std::chars_format::fixed : std::chars_format::scientific;
        auto r = std::to_chars(buf, buf + sizeof buf, v, format);
        if (r.ec != std::errc{}) r = std::to_chars(buf, buf + sizeof buf, v);
        return "value " + std::string(buf, r.ptr);
    } else {
        return "value " + std::to_string(v);
    }
}

template <class From>
[[noreturn]] void fail(const char* expression, From v, const char* file, int line) {
    ::orv::diag::raise(expression, file, line, value_text(v));
}

}  // namespace numconv_detail

// file and line default to the caller's position; pass only the value.
template <numconv_detail::Integer To, numconv_detail::Narrowable From>
To narrow(From v, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    using namespace numconv_detail;
    if constexpr (std::is_floating_point_v<From>) {
        if (std::isnan(v)) fail("dato is a number", v, file, line);
        // 2^digits is one above the type's maximum and, like the minimum of a
        // signed type (-2^digits), exactly representable; comparing against
        // the maximum itself would round it up for 64-bit types.
        const From upper = std::ldexp(From{1}, std::numeric_limits<To>::digits);
        const From lower = std::is_signed_v<To> ? -upper : From{0};
        const From whole = std::trunc(v);
        if (!(whole < upper)) fail(upper_bound_text<To>(), v, file, line);
        if (!(whole >= lower)) fail(lower_bound_text<To>(), v, file, line);
        return static_cast<To>(whole);
    } else {
        if (std::cmp_greater(v, std::numeric_limits<To>::max()))
            fail(upper_bound_text<To>(), v, file, line);
        if (std::cmp_less(v, std::numeric_limits<To>::min()))
            fail(lower_bound_text<To>(), v, file, line);
        return static_cast<To>(v);
    }
}

}  // namespace orv::plat
