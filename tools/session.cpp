#include "tools/session.h"

#include <filesystem>
#include <system_error>

#include "tools/file_access.h"
#include "tools/text_codec.h"
#include "tools/writer_probe.h"

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& warnings() {
    static std::vector<std::string> list;
    return list;
}

void on_warning(int, const char* text, void*) {
    // Runs inside the library: it must not throw, and keeps no state past the
    // push.
    try {
        warnings().emplace_back(text != nullptr ? text : "");
    } catch (...) {
    }
}

void require_exists(const std::string& base) {
    if (auto why = missing_reason(base)) throw Failure(*why);
}

constexpr std::string_view kFatal = "orvalo: fatal internal error: ";

// Messages of the catalogue that explain a refused open: 94778, the index
// file could not be locked for reading (a save of another process outlasted
// the wait); 94787, the backups of a save cut short are there.
constexpr uint32_t kMsgCannotLockForReading = 94778;
constexpr uint32_t kMsgSaveInterrupted = 94787;

// Whether the library gave warning id since the command began; that warning
// is then told by the tool's own line and dropped from the list.
bool take_warning(uint32_t id) {
    const char* text = MessageCatalog_text(id);
    if (text == nullptr) return false;
    auto& list = warnings();
    const auto before = list.size();
    std::erase_if(list, [&](const std::string& w) { return w.find(text) != std::string::npos; });
    return list.size() != before;
}

// What to do about a damaged file of the database at base.
std::string advice(const std::string& file, const std::string& base) {
    const std::string repair = "`orvalo repair " + shell_word(base) + "`";
    if (file.ends_with(".dat")) return repair + " keeps every key that still reads";
    return "the key names live only in that file: " + repair +
           " lists the copies that could replace it";
}

// A database that did not open and gave no error text of its own: the tool
// finds the reason.
[[noreturn]] void open_failed(const std::string& base) {
    const std::string lead = "cannot open database '" + base + "': ";
    if (take_warning(kMsgCannotLockForReading)) {
        throw Failure(lead + base +
                      ".idx is locked by another process (a save in progress?); try again");
    }
    if (take_warning(kMsgSaveInterrupted)) {
        throw Failure(lead +
                      "its last save was cut short and its backups are there (an open "
                      "for writing restores it)");
    }
    // Exclusive access refuses every other open without a word: the files
    // are in use, not damaged.
    if (auto holder = find_exclusive_holder(base)) {
        std::string who = "process " + std::to_string(holder->pid);
        if (!holder->program.empty()) who += " (" + holder->program + ")";
        throw Failure(lead + "it is in use by " + who +
                      ", which holds it exclusively (a repair, compaction, copy or delete in "
                      "progress?); try again when it is done");
    }
    const std::string problem =
        base + ".idx cannot be loaded (damaged, unreadable or not an index file)";
    throw Failure(lead + problem, "", Failure::Damage::index, problem);
}

// One empty index file of version 4: marker, version 4, key width 0xFFFF
// (variable), data length 0, no keys, no free blocks, end mark.
constexpr unsigned char kEmptyIndex[] = {0xFF, 0xFF, 0x04, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0};

// Gives a database without keys the files it needs to open: an index of
// version 4 when it has none that could load (missing or empty: a database
// created and closed unchanged), put in place by a rename once committed,
// and an empty data file when there is none (the library deletes the data
// file of a database closed without keys). An index the library wrote is
// kept as it is, in its version.
void write_empty_files(const std::string& base) {
    std::error_code ec;
    const std::string idx = base + ".idx";
    const auto size = fs::file_size(idx, ec);
    if (ec || size < sizeof kEmptyIndex) {
        const std::string tmp = base + ".idx.new";
        write_durably(tmp, kEmptyIndex, sizeof kEmptyIndex);
        fs::rename(tmp, idx, ec);
        if (ec) {
            std::string why = ec.message();
            fs::remove(tmp, ec);
            throw Failure("cannot write " + idx + ": " + why);
        }
    }
    write_durably(base + ".dat", nullptr, 0, true);
    sync_folder_of(idx);
}

}  // namespace

std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-_./+:,=@%") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

Failure explained(const orvalo::Error& e, const std::string& base, const std::string& lead) {
    if (const auto* d = dynamic_cast<const orvalo::DatabaseDamaged*>(&e)) {
        const Failure::Damage what =
            d->file().ends_with(".dat") ? Failure::Damage::data : Failure::Damage::index;
        return Failure(lead + e.what() + "; " + advice(d->file(), base), e.internal(), what,
                       e.what());
    }
    const std::string text = e.what();
    if (!text.starts_with(kFatal)) return Failure(lead + text, e.internal());
    // A failed check of the library that the tool does not know: it names
    // the file it was reading when it names one of the database's.
    for (const char* ext : {".idx", ".dat"}) {
        const std::string file = base + ext;
        if (text.find(file) != std::string::npos) {
            const std::string problem = file + " is damaged (internal check failed)";
            return Failure(
                lead + problem + "; " + advice(file, base), e.internal(),
                std::string_view(ext) == ".dat" ? Failure::Damage::data : Failure::Damage::index,
                problem);
        }
    }
    return Failure(lead + "an internal check of the library failed: " + reason_of(e), e.internal());
}

void use_history(orvalo::Database& db) {
    try {
        db.use_transactions(true);
    } catch (const orvalo::Error& e) {
        throw Failure("cannot read the undo/redo history " + db.path() + ".tra: " + reason_of(e) +
                          " (move that file away to go on without the history)",
                      e.internal());
    }
}

void close_writer(orvalo::Database& db, bool save) {
    if (!db) return;
    const bool empty = db.empty();
    const std::string base = db.path();
    if (save) {
        db.close();
    } else {
        db.close_without_saving();
    }
    // Its history file stays, so that the change that emptied it can still
    // be undone.
    if (empty && !orvalo::exists(base)) write_empty_files(base);
}

void probe_writer(const std::string& base) {
    orvalo::Database db = open_for_writing(base);
    close_writer(db, false);
}

WriteSession::WriteSession(orvalo::Database db, const std::string& transaction)
    : db_(std::move(db)), transaction_(shown_utf8(transaction)) {
    try {
        use_history(db_);
        if (!transaction_.empty()) db_.begin(transaction_);
    } catch (...) {
        close_writer(db_, false);
        throw;
    }
}

WriteSession::~WriteSession() {
    try {
        abandon();
    } catch (const std::exception& e) {
        // A destructor cannot throw; the command is failing already.
        warnings().emplace_back(e.what());
    }
}

void WriteSession::abandon() { close_writer(db_, false); }

void WriteSession::commit() {
    if (!transaction_.empty()) db_.end(kHistoryLimit);
    close_writer(db_, true);
}

Progress::Progress(const char* title, uint64_t limit) : win_(ProgressWindow_create_console()) {
    ProgressWindow_open(win_, title, 0);
    ProgressWindow_show_bar(win_, CIERTO);
    ProgressWindow_set_limit(win_, limit);
}

Progress::~Progress() {
    ProgressWindow_close(win_);
    ProgressWindow_destroy(&win_);
}

std::string reason_of(const orvalo::Error& e) {
    std::string_view text = e.what();
    if (text.starts_with(kFatal)) text.remove_prefix(kFatal.size());
    return std::string(text);
}

void collect_warnings() { Diagnostics_set_warning_handler(&on_warning, nullptr); }

std::vector<std::string> take_warnings() {
    std::vector<std::string> out;
    out.swap(warnings());
    return out;
}

orvalo::Database open_for_reading(const std::string& base) {
    require_exists(base);
    if (auto why = read_refusal(base))
        throw Failure("cannot read database '" + base + "': " + *why);
    const std::string lead = "cannot open database '" + base + "': ";
    try {
        return orvalo::Database::open_reader(base);
    } catch (const orvalo::DatabaseLocked& e) {
        throw Failure(e.what(), e.internal());
    } catch (const orvalo::DatabaseDamaged& e) {
        throw explained(e, base, lead);
    } catch (const orvalo::Error& e) {
        if (!e.internal().empty()) throw explained(e, base, lead);
        open_failed(base);
    }
}

orvalo::Database open_for_writing(const std::string& base) {
    require_exists(base);
    if (auto why = write_refusal(base)) {
        throw Failure("cannot change database '" + base + "': " + *why);
    }
    if (auto why = read_refusal(base))
        throw Failure("cannot read database '" + base + "': " + *why);
    orvalo::OpenResult result = orvalo::OpenResult::not_accessible;
    orvalo::Database db;
    try {
        db = orvalo::Database::open_writer(base, &result);
    } catch (const orvalo::Error& e) {
        throw explained(e, base, "cannot open database '" + base + "': ");
    }
    if (result == orvalo::OpenResult::writer && db) return db;
    db.close_without_saving();
    if (result == orvalo::OpenResult::not_accessible) {
        // Opening to read finds the reason (a damaged or locked index file).
        open_for_reading(base).close_without_saving();
        open_failed(base);
    }
    std::string who = "another process";
    if (auto writer = find_writer(base)) {
        who = "process " + std::to_string(writer->pid);
        if (!writer->program.empty()) who += " (" + writer->program + ")";
    }
    throw Failure("database '" + base + "' is being written by " + who +
                  "; it can still be read, but not changed until that process closes it");
}

orvalo::Database open_or_create(const std::string& base, bool* created) {
    std::error_code ec;
    *created = false;
    if (!orvalo::exists(base) && !fs::exists(base + ".idx", ec) && !fs::exists(base + ".dat", ec)) {
        create_empty(base, false);
        *created = true;
    }
    return open_for_writing(base);
}

void create_empty(const std::string& base, bool replace, uint16_t version) {
    std::error_code ec;
    bool present = fs::exists(base + ".idx", ec) || fs::exists(base + ".dat", ec);
    if (present && !replace) {
        throw Failure("database '" + base + "' already exists (use --force to replace it)");
    }
    const std::string lead = "cannot create database '" + base + "': ";
    for (const char* ext : {".idx", ".dat", ".tra"}) {
        if (auto why = file_write_refusal(base + ext)) throw Failure(lead + *why);
    }
    if (auto why = folder_refusal(base)) throw Failure(lead + *why);
    if (present && orvalo::exists(base)) {
        // Take the writer's place first, so that a database another process
        // is writing is never replaced under it. A damaged one has no writer
        // to name: the exclusive create below still refuses it while any
        // other process has it open.
        try {
            probe_writer(base);
        } catch (const Failure& f) {
            if (f.damage() == Failure::Damage::none) throw;
        }
    }
    orvalo::Database db;
    try {
        // With exclusive access, which is refused while any other process
        // has the files open: a database that is being read is never cut
        // under its reader.
        db = orvalo::Database::create(base, true);
    } catch (const orvalo::Error& e) {
        if (present) {
            throw Failure("database '" + base +
                          "' is open in another process; it is not replaced while it is in use");
        }
        throw Failure(lead + e.what(), e.internal());
    }
    try {
        // A new handle that changes nothing writes no index at its close. A
        // change of the version it writes is a change: setting another
        // version and then the chosen one makes the close write the empty
        // index in the chosen version.
        const uint16_t chosen = version != 0 ? version : db.index_version_written();
        db.set_index_version(chosen == 4 ? 5 : 4);
        db.set_index_version(chosen);
        db.close();
    } catch (const orvalo::Error& e) {
        db.close_without_saving();
        throw explained(e, base, lead);
    }
    write_empty_files(base);
    // What was written must open, or the command has not done its job.
    open_for_reading(base).close_without_saving();
}

}  // namespace orvalo_tool
