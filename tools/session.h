// What every subcommand shares: how it opens a database (with one clear line
// for a missing, damaged or locked one), how it reports, and the library's
// warnings collected while it runs.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "orvalo.hpp"

namespace orvalo_tool {

// A failure the tool reports in one line and exit status 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs the library's warning handler, which keeps the warnings for the
// final report instead of printing them mid-command.
void collect_warnings();
// The warnings collected so far, emptied.
std::vector<std::string> take_warnings();

// Opens an existing database for reading; Failure names the file and the
// problem.
orvalo::Database open_for_reading(const std::string& base);
// Opens an existing database as its only writer; when another process writes
// it, Failure names that process and says that reading is still possible.
orvalo::Database open_for_writing(const std::string& base);
// The same, creating an empty database first when none exists.
orvalo::Database open_or_create(const std::string& base);

// Creates an empty database that opens: the library alone writes no index for
// a database closed without keys, so the empty index is written here.
// Refuses to replace an existing database unless replace is set.
void create_empty(const std::string& base, bool replace);

}  // namespace orvalo_tool
