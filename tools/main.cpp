// orvalo: create, inspect, change, check and move orvalo databases from a
// shell. Exit status: 0 success, 1 failure, 2 usage error.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <tuple>

#include "orvalo.hpp"
#include "tools/commands.h"
#include "tools/failure.h"
#include "tools/session.h"

namespace {

using orvalo_tool::Args;

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// A fatal internal error raised outside any guarded call (every library call
// of the tool is guarded, so this is a last resort): one line, never an abort
// trace.
void on_fatal(const char* text, void*) {
    // The handler takes a null text too, since building a string_view from a null pointer is
    // undefined. The prefix of 8 characters is cut so that the program's name is not printed
    // twice.
    std::string_view line = text != nullptr ? text : "(no text)";
    if (line.starts_with("orvalo: ")) line.remove_prefix(8);
    std::fputs("orvalo: ", stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Ends the process at once: no destructor or exit handler runs on whatever state the fatal
    // error left behind.
    std::_Exit(kFailure);
}

// For the path where the command returned normally. When it throws, main puts the warnings into
// the error line instead.
void print_warnings() {
    for (const auto& w : orvalo_tool::take_warnings())
        std::cerr << "orvalo: warning: " << w << '\n';
}

// A base path that names a database: not empty, and not a folder (the files
// would be the hidden DIR/.idx and DIR/.dat).
std::string check_base(const std::string& base) {
    if (base.empty()) return "a database name cannot be empty";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is looked at.
    // "data/db" leaves "db", while "data/" leaves an empty text.
    const std::string_view last = std::string_view(base).substr(base.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") {
        // The advice must itself be a usable path: "data/" already ends in a slash and becomes
        // "data/mydb", whereas ".." gets one added and becomes "../mydb".
        return "'" + base + "' names a folder, not a database (give a base path such as " +
               (last.empty() ? base : base + "/") + "mydb)";
    }
    return "";
}

// CLI11 takes an empty string from a validator as approval and any other text as the error
// message. A bad name therefore ends as a parse error, with status 2, before a command runs. It
// guards DB as well as the targets of copy and compact.
const CLI::Validator kBase([](std::string& s) { return check_base(s); }, "BASE");

// Prints a failure: its first line is the error, further lines what the user
// can do; with --verbose, the library's own report follows.
void print_failure(const std::string& message, const std::string& internal, bool verbose) {
    std::string_view text = message;
    // Takes one line off the front each turn. A message that ends in a newline leaves an empty
    // text, so no blank last line is printed.
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The library's texts carry the program's name already.
        if (line.starts_with("orvalo: ")) line.remove_prefix(8);
        std::cerr << "orvalo: " << line << '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // The report is left out when it would only repeat the message word for word.
    if (verbose && !internal.empty() && internal != message) {
        std::string_view i = internal;
        if (i.starts_with("orvalo: ")) i.remove_prefix(8);
        std::cerr << "orvalo: the library reported: " << i << '\n';
    }
}

// The names of the subcommands, for the line that lists them.
std::string command_list(CLI::App& app) {
    std::string out;
    // An empty filter makes CLI11 return every defined subcommand; the call without an argument
    // would return only those already parsed, and here nothing has been parsed yet.
    for (const CLI::App* sub : app.get_subcommands({})) {
        out += (out.empty() ? "" : ", ") + sub->get_name();
    }
    return out;
}

// A first word that is no command: said in words, with the list of commands,
// before the parser would take it for a stray argument. Returns whether it
// reported one.
bool unknown_command(CLI::App& app, int argc, char** argv) {
    // Only the first word that is not an option is judged: in `--verbose keys db` the flag is
    // skipped and "keys" matches. Skipping a single word is enough because the global --verbose
    // takes no value; a global option with a value would need handling here.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.starts_with("-")) {
            // Help asked for before any command is left to the parser, which prints it. In `foo
            // --help` the word foo comes first and is reported as unknown.
            if (word == "--help" || word == "-h") return false;
            continue;  // a global option
        }
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == word) return false;
        }
        std::cerr << "orvalo: unknown command '" << word << "'\n"
                  << "orvalo: commands: " << command_list(app) << '\n'
                  << "orvalo: `orvalo --help` says what each does\n";
        return true;
    }
    // Reached when there are no words at all or only options, as in `orvalo --verbose`.
    std::cerr << "orvalo: no command given\n"
              << "orvalo: commands: " << command_list(app) << '\n'
              << "orvalo: `orvalo --help` says what each does\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before anything else, so that a fatal error during a command ends in one line and
    // status 1.
    Diagnostics_set_fatal_handler(&on_fatal, nullptr);
    orvalo_tool::collect_warnings();

    CLI::App app{
        "orvalo: create, inspect, change, check and move orvalo databases.\n"
        "DB is a base path without extension (DB.idx and DB.dat)."};
    app.footer(
        "Exit status: 0 success, 1 failure (one line on stderr naming the file and the problem), "
        "2 usage error. `orvalo COMMAND --help` describes a command.");
    // Exactly one command a run, so the parser's callback sets chosen once and the shared args
    // belong to that command alone.
    app.require_subcommand(1, 1);
    // Global options may come after the command too.
    app.fallthrough();
    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "with an error, also print the library's own report of it (its internal check, "
                 "source line and context)");
    // One Args serves all subcommands: every option below is bound by reference to a field of it,
    // so it must outlive the parse. The same field can mean different things: key is the parent in
    // relate, and file is an output in get but an input in put and load.
    Args args;
    std::function<int(const Args&, std::ostream&)> chosen;

    // Registers a command with what they all have in common: the DB argument, --json where
    // prints_facts is true, and the function to run. Subcommands inherit the fall-through setting
    // when they are made, so calls to add must come after it.
    auto add = [&](const char* name, const char* help, int (*run)(const Args&, std::ostream&),
                   bool prints_facts) {
        CLI::App* sub = app.add_subcommand(name, help);
        sub->add_option("DB", args.db, "database base path (without extension)")
            ->required()
            ->check(kBase);
        if (prints_facts) sub->add_flag("--json", args.json, "print the result as JSON");
        // The callback only notes the function; it runs after the parse, outside the parser's
        // error handling. run is captured by value because it is a parameter that is gone when add
        // returns, while chosen lives in main.
        sub->callback([&chosen, run] { chosen = run; });
        return sub;
    };
    namespace t = orvalo_tool;

    // The index file version a command writes.
    auto add_format = [&](CLI::App* sub, const char* help) {
        // Any version but 4 and 5 is a parse error, so commands see one of these or the default of
        // args.format.
        sub->add_option("--format", args.format, help)->check(CLI::IsMember({4, 5}));
    };
    {
        CLI::App* s = add("create", "create an empty database that opens", t::cmd_create, true);
        s->add_flag("--force", args.force, "replace an existing database");
        add_format(s,
                   "index file version: 4 (the default), or 5 (a checksum of every block, and each "
                   "save's changes appended to the index file instead of rewriting it)");
    }
    add("info", "version, sizes, free space and a picture of the data file", t::cmd_info, true);
    add("keys", "list the keys in key order", t::cmd_keys, true)
        ->add_option("--prefix", args.prefix, "only keys starting with this text");
    {
        CLI::App* s =
            add("get", "write a key's data (raw bytes) to stdout or a file", t::cmd_get, false);
        s->add_option("KEY", args.key, "the key")->required();
        // Here file is where the data goes. There is no --json for this command, since stdout may
        // carry the raw bytes.
        s->add_option("-o,--output", args.file, "write the data to this file");
    }
    {
        CLI::App* s = add("put", "store a file (or stdin) as a key's data", t::cmd_put, true);
        s->add_option("KEY", args.key, "the key")->required();
        s->add_option("FILE", args.file, "the data; stdin when absent or -");
    }
    add("del", "delete a key without relations", t::cmd_del, true)
        ->add_option("KEY", args.key, "the key")
        ->required();
    // relate and unrelate take the same two arguments, so one loop defines both: key holds the
    // parent and key2 the child. Swapping them would turn the relation round.
    for (auto [name, help, run] :
         {std::tuple{"relate", "make CHILD a child of PARENT", &t::cmd_relate},
          std::tuple{"unrelate", "remove the relation of PARENT and CHILD", &t::cmd_unrelate}}) {
        CLI::App* s = add(name, help, run, true);
        s->add_option("PARENT", args.key, "the parent key")->required();
        s->add_option("CHILD", args.key2, "the child key")->required();
    }
    add("children", "list a key's children", t::cmd_children, true)
        ->add_option("KEY", args.key, "the key")
        ->required();
    add("parents", "list a key's parents", t::cmd_parents, true)
        ->add_option("KEY", args.key, "the key")
        ->required();
    add("tree", "show a key's descendants, indented; a cycle is marked, not followed", t::cmd_tree,
        true)
        ->add_option("KEY", args.key, "the root key")
        ->required();
    add("graph", "print the relation graph in Graphviz DOT", t::cmd_graph, false);
    add("check", "check the index, every block and the symmetry of relations", t::cmd_check, true);
    // Even with --skip-damaged a run that skipped keys ends with status 1: cmd_dump writes the
    // readable keys, then throws a Failure that names the others.
    add("dump", "print every key as JSON Lines (key, data in base64, parents, children)",
        t::cmd_dump, false)
        ->add_flag("--skip-damaged", args.skip_damaged,
                   "go on past keys that cannot be read, and list them at the end");
    add("load", "load JSON Lines made by dump (creates DB when it does not exist)", t::cmd_load,
        true)
        ->add_option("FILE", args.file, "the dump; stdin when absent or -");
    {
        CLI::App* s = add("copy", "copy the database's files to NEWDB", t::cmd_copy, true);
        s->add_option("NEWDB", args.other, "base path of the copy")->required()->check(kBase);
        s->add_flag("--force", args.force, "replace an existing database at NEWDB");
    }
    // The range matches the two digits of the file extensions; 100 is turned down by the parser
    // with status 2.
    add("history", "write numbered history copy NUM (DB.iNN, DB.dNN)", t::cmd_history, true)
        ->add_option("NUM", args.number, "copy number, 0 to 99")
        ->required()
        ->check(CLI::Range(0, 99));
    add("restore", "put numbered copy NUM (DB.iNN, DB.dNN) in place of DB; drops DB's history",
        t::cmd_restore, true)
        ->add_option("NUM", args.number, "copy number, 0 to 99")
        ->required()
        ->check(CLI::Range(0, 99));

    {
        CLI::App* s = add("compact", "write a compact copy of DB (no free block) to DST",
                          t::cmd_compact, true);
        // The target goes through the same name check as DB, so a folder is refused here too.
        s->add_option("DST", args.other, "base path of the compact copy")->required()->check(kBase);
        s->add_flag("--force", args.force,
                    "write the copy even when DB has no free block, and replace an existing DST");
        add_format(s,
                   "index file version of the copy: 4 or 5 (default: DB's); a copy into another "
                   "version is written even when DB has no free block");
    }
    add("repair", "keep what still reads of a damaged database, and report what was dropped",
        t::cmd_repair, true);
    add("undo", "undo the last done transaction of the history", t::cmd_undo, true);
    add("redo", "redo the next undone transaction of the history", t::cmd_redo, true);
    add("transactions", "list the stored undo/redo history", t::cmd_transactions, true);

    // Has to come after the last add, because it compares with the registered names, and before
    // the parse, which would word the error differently.
    if (unknown_command(app, argc, argv)) return kUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Both help exceptions derive from ParseError, so their handlers must stand first;
        // otherwise asking for help would return 2. exit prints the help and gives 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit prints the message; its own return value, a code of CLI11, is dropped in favour of
        // 2.
        app.exit(e);
        return kUsage;
    }

    int status = kFailure;
    try {
        // chosen is set by now, since a parse without a subcommand has already failed. The
        // command's own status is kept and returned if nothing throws.
        status = chosen(args, std::cout);
        // Output may still sit in the buffer, so the stream's state tells of a failed write only
        // after the flush. The Failure thrown next lands in the handler below.
        std::cout.flush();
        // Facts that did not reach stdout (a full disk, a closed pipe) are
        // a failure of the command, whatever it did besides.
        if (!std::cout) throw orvalo_tool::Failure("cannot write the output to stdout");
    } catch (const std::exception& e) {
        // Sends out what the command printed before it failed, ahead of the error line on stderr.
        std::cout.flush();
        std::string line = e.what();
        std::string internal;
        // Only these two types carry a library report. For any other exception internal stays
        // empty and --verbose adds nothing.
        if (const auto* f = dynamic_cast<const orvalo_tool::Failure*>(&e)) internal = f->internal();
        if (const auto* o = dynamic_cast<const orvalo::Error*>(&e)) internal = o->internal();
        // A warning the library gave on the way (a missing permission, say)
        // explains the failure: it goes on the same line.
        const size_t end = line.find('\n');
        // The notes go before the first newline, so the advice below keeps its own lines: "cannot
        // save\ntry again" with the warning "disk full" becomes "cannot save (disk full)\ntry
        // again".
        std::string notes;
        for (const auto& w : orvalo_tool::take_warnings()) notes += " (" + w + ")";
        line.insert(end == std::string::npos ? line.size() : end, notes);
        print_failure(line, internal, verbose);
        return kFailure;
    }
    print_warnings();
    return status;
}
