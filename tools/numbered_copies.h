// The numbered copies of a database (DB.i00/DB.d00 to DB.i99/DB.d99, made by
// `orvalo history`): which are there, when they were made and how many keys
// each holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvalo_tool {

struct NumberedCopy {
    uint32_t number = 0;
    std::string index_file;      // DB.iNN
    std::string date;            // its date, "YYYY-MM-DD HH:MM" in local time
    std::optional<size_t> keys;  // nothing when the copy does not open
};

// "03" for copy 3.
std::string copy_suffix(uint32_t number);

// The date of a file as "YYYY-MM-DD HH:MM" (local time), "" when unknown.
std::string file_date(const std::string& path);

// The numbered copies of the database at base whose two files are there, in
// number order.
std::vector<NumberedCopy> numbered_copies(const std::string& base);

}  // namespace orvalo_tool
