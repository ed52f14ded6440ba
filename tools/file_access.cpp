/*
 * Asks the system what the process may do with a database's files and folder, and turns each
 * refusal into a sentence; an empty optional means that no obstacle was found. The checks share
 * two helpers: one gets an errno value, the other words it. The check for changing a database
 * builds on those for a folder and for a single file, and the check before a copy throws the first
 * refusal as a Failure. Answers hold only for the moment of asking, so a later open can still
 * fail. Two further functions commit a file's bytes and its folder's names to disk.
 */
#include "tools/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/failure.h"

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

// The system's answer to "may this process do mode on path", as an errno
// value (0: it may). The effective ids decide, as they do for open().
int access_error(const std::string& path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

// what is a verb phrase that has to read well after both "no permission to" and "cannot": "write"
// with db.idx and EACCES gives "no permission to write db.idx".
std::string refusal(int err, const std::string& what, const std::string& path) {
    if (err == EACCES || err == EPERM) return "no permission to " + what + " " + path;
    if (err == EROFS) return path + " is on a read-only volume";
    return "cannot " + what + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string folder_of(const std::string& base) {
    // "data/db" gives "data"; a bare "db" has no parent and gives ".", since an empty path could
    // not be examined or opened.
    const fs::path p(base);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::optional<std::string> folder_refusal(const std::string& path) {
    const std::string folder = folder_of(path);
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (ec) {
        if (ec.value() == EACCES) return "no permission to enter folder " + folder;
        if (ec.value() == ENOENT || ec.value() == ENOTDIR) {
            return "folder " + folder + " does not exist";
        }
        return "cannot reach folder " + folder + ": " + ec.message();
    }
    if (!fs::is_directory(st)) return folder + " is not a folder";
    // Making a file in a folder takes write and search permission together, so both are asked for
    // at once.
    if (const int err = access_error(folder, W_OK | X_OK)) {
        return refusal(err, "write in folder", folder);
    }
    return std::nullopt;
}

std::optional<std::string> file_write_refusal(const std::string& path) {
    std::error_code ec;
    // exists() is also false when the path cannot be looked up, and then no refusal is given. The
    // callers here ask folder_refusal first, which reports such a folder.
    if (!fs::exists(path, ec)) return std::nullopt;
    if (const int err = access_error(path, W_OK)) return refusal(err, "write", path);
    return std::nullopt;
}

std::optional<std::string> missing_reason(const std::string& base) {
    // Each lookup has its own error code, because the second would overwrite the first. A file
    // that is simply absent sets no error.
    std::error_code idx_ec;
    std::error_code dat_ec;
    const bool idx = fs::exists(base + ".idx", idx_ec);
    const bool dat = fs::exists(base + ".dat", dat_ec);
    if (idx && dat) return std::nullopt;
    // A folder on the way that cannot be entered hides whether the files are
    // there.
    for (const std::error_code& ec : {idx_ec, dat_ec}) {
        if (ec.value() == EACCES) {
            return "no permission to enter folder " + folder_of(base) + " (of database '" + base +
                   "')";
        }
    }
    if (!idx && !dat) return "database '" + base + "' does not exist";
    return "database '" + base + "' is incomplete: " + base + (idx ? ".dat" : ".idx") +
           " is missing";
}

std::optional<std::string> read_refusal(const std::string& base) {
    for (const char* ext : {".idx", ".dat"}) {
        const std::string path = base + ext;
        if (const int err = access_error(path, R_OK)) return refusal(err, "read", path);
    }
    return std::nullopt;
}

std::optional<std::string> write_refusal(const std::string& base) {
    for (const char* ext : {".idx", ".dat"}) {
        const std::string path = base + ext;
        if (const int err = access_error(path, W_OK)) return refusal(err, "write", path);
    }
    // The backups, the save marker and the history file are made beside them.
    if (auto why = folder_refusal(base)) return why;
    return file_write_refusal(base + ".tra");
}

void require_writable(const std::string& lead, const std::string& folder_of_path,
                      std::initializer_list<std::string> files) {
    if (auto why = folder_refusal(folder_of_path)) throw Failure(lead + *why);
    for (const auto& f : files) {
        if (auto why = file_write_refusal(f)) throw Failure(lead + *why);
    }
}

void write_durably(const std::string& path, const unsigned char* bytes, size_t length,
                   bool only_new) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (only_new ? O_EXCL : O_TRUNC), 0644);
    // With O_EXCL an existing file makes open fail with EEXIST, which counts as success here:
    // nothing is written.
    if (fd < 0 && only_new && errno == EEXIST) return;
    if (fd < 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < length) {
        // write may take fewer bytes than offered: if 4 of 10 go out, the next turn offers the
        // remaining 6. An interrupted call is repeated with done unchanged.
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // errno is saved here because close may change it. fsync runs only once all bytes are written.
    const int err = done < length ? errno : (::fsync(fd) != 0 ? errno : 0);
    ::close(fd);
    if (done < length || err != 0)
        throw Failure("cannot write " + path + ": " + std::strerror(err != 0 ? err : EIO));
}

void sync_folder_of(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: neither a folder that cannot be opened nor a failed fsync is reported to the
    // caller.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace orvalo_tool
