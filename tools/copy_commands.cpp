// The copies of a database: copy (its files under another name), history
// (a numbered copy beside it) and restore (a numbered copy put in its place).
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "orvalo.hpp"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/file_access.h"
#include "tools/numbered_copies.h"
#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

// The system's reason in a library error about a file ("PATH: Permission
// denied"), or its text when it gives none.
std::string system_reason(const orvalo::Error& e) {
    // Cuts out what stands between the first " [" and the last "] at ", so brackets inside the
    // reason survive. From "open failed [a.idx: Permission denied] at f" the marks are at 11 and
    // 37, and the 24 characters from 13 on are "a.idx: Permission denied". Text without both marks
    // in that order is returned whole.
    const std::string text = e.what();
    const size_t open = text.find(" [");
    const size_t close = text.rfind("] at ");
    if (open == std::string::npos || close == std::string::npos || close < open) return text;
    return text.substr(open + 2, close - open - 2);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    // weakly_canonical accepts a path whose end does not exist yet, as a copy's target may not,
    // and resolves links in the part that does. So x.idx and ./x.idx compare equal. A call that
    // fails yields an empty path, and two failures therefore count as the same file.
    return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

}  // namespace

int cmd_copy(const Args& a, std::ostream& out) {
    if (auto why = missing_reason(a.db)) throw Failure(*why);
    std::error_code ec;
    // Either file alone is enough to make the target count as an existing database.
    if (!a.force && (fs::exists(a.other + ".idx", ec) || fs::exists(a.other + ".dat", ec))) {
        throw Failure("database '" + a.other + "' already exists (use --force to replace it)");
    }
    // Applies with --force too, which skips the test above and would otherwise let a database be
    // copied onto itself.
    if (same_file(a.db + ".idx", a.other + ".idx")) {
        throw Failure("the copy cannot be the database itself");
    }
    const std::string lead = "cannot copy database '" + a.db + "' to '" + a.other + "': ";
    // The source's readability and the target's writability are asked about before the copy
    // starts, so these refusals come before orvalo::copy is called.
    if (auto why = read_refusal(a.db)) throw Failure(lead + *why);
    require_writable(lead, a.other, {a.other + ".idx", a.other + ".dat", a.other + ".tra"});
    bool copied = false;
    try {
        copied = orvalo::copy(a.db, a.other);
    } catch (const orvalo::Error& e) {
        throw Failure(lead + system_reason(e), e.internal());
    }
    // The library reports failure in two ways: an exception for an error, and false, which is told
    // here as a file in use.
    if (!copied) throw Failure(lead + "a file of the copy is open in another process");
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"copy\":" << json_quote(a.other) << "}\n";
    }
    return 0;
}

int cmd_history(const Args& a, std::ostream& out) {
    const std::string suffix = copy_suffix(a.number);
    // The library gets only the number, so these names have to match the ones it builds; they
    // serve the writability check and the messages.
    const std::string idx = a.db + ".i" + suffix;
    const std::string dat = a.db + ".d" + suffix;
    orvalo::Database db = open_for_reading(a.db);
    const std::string lead =
        "cannot write history copy " + std::to_string(a.number) + " of database '" + a.db + "': ";
    require_writable(lead, a.db, {idx, dat});
    bool written = false;
    try {
        written = db.history_copy(a.number);
    } catch (const orvalo::Error& e) {
        throw Failure(lead + system_reason(e), e.internal());
    }
    if (!written) throw Failure(lead + "a file of the copy is open in another process");
    if (a.json) {
        out << "{\"index\":" << json_quote(idx) << ",\"data\":" << json_quote(dat) << "}\n";
    } else {
        out << "wrote " << idx << " and " << dat << '\n';
    }
    return 0;
}

int cmd_restore(const Args& a, std::ostream& out) {
    const std::string suffix = copy_suffix(a.number);
    const std::string idx = a.db + ".i" + suffix;
    const std::string dat = a.db + ".d" + suffix;
    std::error_code ec;
    // A copy is complete only with both files; one without the other is refused like none at all.
    if (!fs::exists(idx, ec) || !fs::exists(dat, ec)) {
        throw Failure("database '" + a.db + "' has no copy " + std::to_string(a.number) + " (" +
                      idx + " and " + dat + ")");
    }
    const std::string lead =
        "cannot restore copy " + std::to_string(a.number) + " of database '" + a.db + "': ";
    require_writable(lead, a.db, {a.db + ".idx", a.db + ".dat", a.db + ".tra"});
    // Asked before the restore, because the file is dropped with the state it belonged to and
    // could not be found afterwards.
    const bool had_history = fs::exists(a.db + ".tra", ec);
    size_t keys = 0;
    bool restored = false;
    try {
        orvalo::Database copy = orvalo::Database::open_copy(a.db, a.number);
        // Counted while the copy is open, for the report at the end.
        keys = copy.keys().size();
        // The copy goes in beside the database and replaces it by renames:
        // refused while another process has the database open.
        restored = copy.copy_to(a.db);
        // The copy was opened only to be read, so it is closed without writing anything back. This
        // runs whether copy_to returned true or false.
        copy.close_without_saving();
    } catch (const orvalo::Error& e) {
        throw explained(e, a.db, lead);
    }
    if (!restored) {
        throw Failure(lead + "the database is open in another process (or its volume has too " +
                      "little free space for the copy)");
    }
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"restored_from\":" << json_quote(idx)
            << ",\"keys\":" << keys << "}\n";
    } else {
        out << "restored " << a.db << " from " << idx << " and " << dat << ": "
            << count_of(keys, "key") << '\n';
        // Only the text form tells this, and only when there was a history to lose.
        if (had_history) {
            out << "its undo/redo history (" << a.db
                << ".tra) named the state it replaced and was dropped\n";
        }
    }
    return 0;
}

}  // namespace orvalo_tool
