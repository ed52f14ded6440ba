#include "tools/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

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

std::string missing_text(const std::string& base) {
    std::error_code ec;
    bool idx = fs::exists(base + ".idx", ec);
    bool dat = fs::exists(base + ".dat", ec);
    if (!idx && !dat) return "database '" + base + "' does not exist";
    if (!idx) return "database '" + base + "' is incomplete: " + base + ".idx is missing";
    return "database '" + base + "' is incomplete: " + base + ".dat is missing";
}

void require_exists(const std::string& base) {
    if (!orvalo::exists(base)) throw Failure(missing_text(base));
}

constexpr std::string_view kFatal = "orvalo: fatal internal error: ";

// Message 94778 of the catalogue: the index file could not be locked for
// reading.
constexpr uint32_t kMsgCannotLockForReading = 94778;

// Whether the library warned, since the command began, that the index file
// could not be locked for reading; that warning is then told by the tool's
// own line and dropped from the list.
bool take_lock_refusal() {
    const char* text = MessageCatalog_text(kMsgCannotLockForReading);
    if (text == nullptr) return false;
    auto& list = warnings();
    const auto before = list.size();
    std::erase_if(list, [&](const std::string& w) { return w.find(text) != std::string::npos; });
    return list.size() != before;
}

// detail: the library's error text, or "" when it gave none.
[[noreturn]] void open_failed(const std::string& base, const std::string& detail) {
    std::error_code ec;
    std::string why = detail;
    if (why.starts_with(kFatal) && why.find(base + ".idx") != std::string::npos) {
        // The load refused the index file: say so first, then where and why.
        why = base + ".idx cannot be loaded: " + why.substr(kFatal.size());
    } else if (why.empty()) {
        auto size = fs::file_size(base + ".idx", ec);
        if (take_lock_refusal()) {
            why = base + ".idx is locked by another process (a save in progress?); try again";
        } else if (!ec && size == 0) {
            why = base + ".idx is empty (no index was ever written)";
        } else {
            why = base + ".idx cannot be loaded (damaged, unreadable or not an index file)";
        }
    }
    throw Failure("cannot open database '" + base + "': " + why);
}

// One empty index file of the current version: marker, version 4, key width
// 0xFFFF (variable), data length 0, no keys, no free blocks, end mark.
constexpr unsigned char kEmptyIndex[] = {0xFF, 0xFF, 0x04, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0};

// Writes a file and commits it to disk before it returns.
void write_file(const fs::path& path, const unsigned char* bytes, size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure("cannot write " + path.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int err = done < length ? errno : (::fsync(fd) != 0 ? errno : 0);
    ::close(fd);
    if (done < length || err != 0)
        throw Failure("cannot write " + path.string() + ": " + std::strerror(err != 0 ? err : EIO));
}

void sync_directory_of(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Gives a database without keys the files it needs to open: an index of the
// current version when it has none that could load (missing or empty: a
// database created and closed unchanged), put in place by a rename once
// committed, and an empty data file when there is none. An index the library
// wrote is kept as it is.
void write_empty_files(const std::string& base) {
    std::error_code ec;
    const fs::path idx = base + ".idx";
    const auto size = fs::file_size(idx, ec);
    if (ec || size < sizeof kEmptyIndex) {
        const fs::path tmp = base + ".idx.new";
        write_file(tmp, kEmptyIndex, sizeof kEmptyIndex);
        fs::rename(tmp, idx, ec);
        if (ec) {
            std::string why = ec.message();
            fs::remove(tmp, ec);
            throw Failure("cannot write " + idx.string() + ": " + why);
        }
    }
    if (!fs::exists(base + ".dat", ec)) write_file(base + ".dat", nullptr, 0);
    sync_directory_of(idx);
}

}  // namespace

void use_history(orvalo::Database& db) {
    try {
        db.use_transactions(true);
    } catch (const orvalo::Error& e) {
        throw Failure("cannot read the undo/redo history " + db.path() + ".tra: " + reason_of(e) +
                      " (move that file away to go on without the history)");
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
    : db_(std::move(db)), transaction_(transaction) {
    try {
        use_history(db_);
        if (!transaction.empty()) db_.begin(transaction);
    } catch (...) {
        close_writer(db_, false);
        throw;
    }
}

WriteSession::~WriteSession() {
    try {
        close_writer(db_, false);
    } catch (const std::exception& e) {
        // A destructor cannot throw; the command is failing already.
        warnings().emplace_back(e.what());
    }
}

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
    try {
        return orvalo::Database::open(base, orvalo::Access::read);
    } catch (const orvalo::Error& e) {
        std::string text = e.what();
        if (text.starts_with("cannot open database")) text.clear();
        open_failed(base, text);
    }
}

orvalo::Database open_for_writing(const std::string& base) {
    require_exists(base);
    orvalo::OpenResult result = orvalo::OpenResult::not_accessible;
    orvalo::Database db;
    try {
        db = orvalo::Database::open_writer(base, &result);
    } catch (const orvalo::Error& e) {
        open_failed(base, e.what());
    }
    if (result == orvalo::OpenResult::writer && db) return db;
    db.close_without_saving();
    if (result == orvalo::OpenResult::not_accessible) {
        std::error_code ec;
        auto perms = fs::status(base + ".idx", ec).permissions();
        if (!ec && (perms & fs::perms::owner_write) == fs::perms::none) {
            open_failed(base, "its files cannot be written (no write permission)");
        }
        open_failed(base, "");
    }
    std::string who = "another process";
    if (auto writer = find_writer(base)) {
        who = "process " + std::to_string(writer->pid);
        if (!writer->program.empty()) who += " (" + writer->program + ")";
    }
    throw Failure("database '" + base + "' is being written by " + who +
                  "; it can still be read, but not changed until that process closes it");
}

orvalo::Database open_or_create(const std::string& base) {
    std::error_code ec;
    if (!orvalo::exists(base) && !fs::exists(base + ".idx", ec) && !fs::exists(base + ".dat", ec)) {
        create_empty(base, false);
    }
    return open_for_writing(base);
}

void create_empty(const std::string& base, bool replace) {
    std::error_code ec;
    bool present = fs::exists(base + ".idx", ec) || fs::exists(base + ".dat", ec);
    if (present && !replace) {
        throw Failure("database '" + base + "' already exists (use --force to replace it)");
    }
    if (present && orvalo::exists(base)) {
        // Take the writer's place first, so that a database another process
        // is writing is never replaced under it.
        probe_writer(base);
    }
    try {
        // With exclusive access, which is refused while any other process
        // has the files open: a database that is being read is never cut
        // under its reader.
        orvalo::Database::create(base, true).close();
    } catch (const orvalo::Error& e) {
        if (present) {
            throw Failure("database '" + base +
                          "' is open in another process; it is not replaced while it is in use");
        }
        throw Failure("cannot create database '" + base + "': " + e.what());
    }
    write_empty_files(base);
    // What was written must open, or the command has not done its job.
    open_for_reading(base).close_without_saving();
}

}  // namespace orvalo_tool
