// What every subcommand shares: how it opens a database (with one clear line
// for a missing, damaged, unreadable or locked one), how the library's errors
// become sentences that name the file and say what to do, and the library's
// warnings collected while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvalo.hpp"
#include "tools/failure.h"

namespace orvalo_tool {

// The reason in the text of a library error, without the "orvalo: fatal
// internal error: " that opens it, for a line of the tool's own.
std::string reason_of(const orvalo::Error& e);

// A library error as the tool reports it: lead (what the command was doing,
// "cannot open database 'DB': ") and the error in words; for a damaged file,
// what to do about it. The library's own text goes with it for --verbose.
Failure explained(const orvalo::Error& e, const std::string& base, const std::string& lead);

// A word of a command line the user can paste into a shell: base as it is,
// or quoted when it holds characters the shell would take apart.
std::string shell_word(const std::string& word);

// Installs the library's warning handler, which keeps the warnings for the
// final report instead of printing them mid-command.
void collect_warnings();
// The warnings collected so far, emptied.
std::vector<std::string> take_warnings();

// Opens an existing database for reading and holds its read lock until the
// handle closes: the command reads one saved state, and another process's
// save waits for it. Failure names the file and the problem, a save in
// progress that does not end within the library's wait included.
orvalo::Database open_for_reading(const std::string& base);
// Opens an existing database as its only writer; when another process writes
// it, Failure names that process and says that reading is still possible;
// when the files or their folder cannot be written, Failure says so.
orvalo::Database open_for_writing(const std::string& base);
// Turns on the undo/redo history of the database, kept in DB.tra; Failure
// names that file when it cannot be read.
void use_history(orvalo::Database& db);
// Closes a writer's handle, with or without saving. A writer that closes a
// database without keys deletes its data file (the library keeps none for
// it) and leaves a database that no longer opens: its empty files are
// written again.
void close_writer(orvalo::Database& db, bool save);
// Takes the writer's place and lets it go at once: Failure when another
// process writes the database, or it cannot be opened for writing.
void probe_writer(const std::string& base);
// The same, creating an empty database first when none exists; *created
// tells whether it did.
orvalo::Database open_or_create(const std::string& base, bool* created);

// How many transactions the history of a database keeps when the tool
// records one (the oldest go first).
constexpr uint32_t kHistoryLimit = 100;

// A database opened to be changed by one command. The command's changes are
// one named transaction of the database's undo/redo history, so that `undo`
// reverses them; they are saved by commit() only, so a command that fails
// half way leaves the files as they were. With an empty transaction name the
// session records nothing of its own (undo and redo apply the history's).
// The name is shown by `transactions`; bytes of it that are not UTF-8 (a key
// is any bytes) are shown escaped.
class WriteSession {
public:
    WriteSession(orvalo::Database db, const std::string& transaction);
    ~WriteSession();
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;
    orvalo::Database& db() { return db_; }
    // Ends the transaction into the history and saves.
    void commit();
    // Closes without saving (what the destructor does).
    void abandon();

private:
    orvalo::Database db_;
    std::string transaction_;
};

// The console progress bar of the library: drawn on stderr when it is a
// terminal, silent otherwise.
class Progress {
public:
    Progress(const char* title, uint64_t limit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void set(uint64_t value) { ProgressWindow_set_value(win_, value); }
    ProgressWindow* window() { return win_; }

private:
    ProgressWindow* win_;
};

// Creates an empty database that opens, its index file in version (4 or 5;
// 0: the version the library gives a new database). Refuses to replace an
// existing database unless replace is set.
void create_empty(const std::string& base, bool replace, uint16_t version = 0);

}  // namespace orvalo_tool
