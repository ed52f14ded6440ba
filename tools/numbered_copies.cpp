/*
 * Looks for a database's numbered copies by trying the index and data file names for every number
 * from 0 to 99, then dates each pair found and opens it to count its keys.
 */
#include "tools/numbered_copies.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "orvalo.hpp"

namespace orvalo_tool {

namespace fs = std::filesystem;

std::string copy_suffix(uint32_t number) {
    char suffix[8];
    // The remainder keeps the number to two digits, which fit the buffer: 3 gives "03", and 103
    // would give "03" too.
    std::snprintf(suffix, sizeof suffix, "%02u", number % 100);
    return suffix;
}

std::string file_date(const std::string& path) {
    std::error_code ec;
    const auto when = fs::last_write_time(path, ec);
    if (ec) return "";
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(when));
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return "";
    return text;
}

std::vector<NumberedCopy> numbered_copies(const std::string& base) {
    std::vector<NumberedCopy> out;
    for (uint32_t n = 0; n < 100; ++n) {
        const std::string idx = base + ".i" + copy_suffix(n);
        const std::string dat = base + ".d" + copy_suffix(n);
        std::error_code ec;
        // Half a pair is passed over, and so is a file whose check fails, since this overload
        // returns false instead of throwing.
        if (!fs::exists(idx, ec) || !fs::exists(dat, ec)) continue;
        NumberedCopy c;
        c.number = n;
        c.index_file = idx;
        c.date = file_date(idx);
        try {
            // A throw comes before the assignment, so keys stays empty.
            c.keys = orvalo::Database::open_copy(base, n).keys().size();
        } catch (const orvalo::Error&) {
            // Listed all the same: the user sees that it does not open.
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace orvalo_tool
