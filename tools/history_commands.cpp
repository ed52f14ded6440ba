// The commands of the undo/redo history: undo, redo and transactions. Every
// change the tool makes is one named transaction of the history kept in
// DB.tra (see WriteSession), and so are the transactions of programs that
// keep their history in that file.
#include <iomanip>
#include <ostream>
#include <string>

#include "orvalo.hpp"
#include "tools/commands.h"
#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace {

std::string shown_name(const std::string& name) { return name.empty() ? "(unnamed)" : name; }

int apply_step(const Args& a, std::ostream& out, bool undo) {
    WriteSession s(open_for_writing(a.db), "");
    orvalo::Database& db = s.db();
    const std::string name = (undo ? db.undo_name() : db.redo_name()).value_or("");
    bool applied = false;
    try {
        applied = undo ? db.undo() : db.redo();
    } catch (const orvalo::Error& e) {
        // Its records no longer fit the database (changed since without the
        // history): nothing was applied.
        throw Failure(std::string("cannot ") + (undo ? "undo" : "redo") + " '" + shown_name(name) +
                      "' in database '" + a.db + "', which changed since: " + reason_of(e));
    }
    if (!applied) {
        throw Failure(std::string("nothing to ") + (undo ? "undo" : "redo") + " in database '" +
                      a.db + "'");
    }
    s.commit();
    if (a.json) {
        out << (undo ? "{\"undone\":" : "{\"redone\":") << json_quote(name) << "}\n";
    } else {
        out << (undo ? "undid " : "redid ") << shown_name(name) << '\n';
    }
    return 0;
}

}  // namespace

int cmd_undo(const Args& a, std::ostream& out) { return apply_step(a, out, true); }

int cmd_redo(const Args& a, std::ostream& out) { return apply_step(a, out, false); }

int cmd_transactions(const Args& a, std::ostream& out) {
    orvalo::Database db = open_for_reading(a.db);
    use_history(db);
    const orvalo::History h = db.history();
    db.close_without_saving();
    auto done = [&](size_t i) { return h.position.has_value() && i <= *h.position; };
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db) << ",\"transactions\":[";
        for (size_t i = 0; i < h.names.size(); ++i) {
            out << (i ? "," : "") << "{\"number\":" << i + 1
                << ",\"name\":" << json_quote(h.names[i])
                << ",\"done\":" << (done(i) ? "true" : "false") << '}';
        }
        out << "]}\n";
        return 0;
    }
    if (h.names.empty()) {
        out << "no transactions recorded\n";
        return 0;
    }
    const size_t next = h.position ? *h.position + 1 : 0;  // what a redo applies
    const size_t width = std::to_string(h.names.size()).size();
    for (size_t i = 0; i < h.names.size(); ++i) {
        out << std::setw(static_cast<int>(width)) << i + 1 << "  "
            << (done(i) ? "done  " : "undone") << "  " << shown_name(h.names[i]);
        if (i + 1 == next) out << "  <- undo applies this";
        if (i == next) out << "  <- redo applies this";
        out << '\n';
    }
    return 0;
}

}  // namespace orvalo_tool
