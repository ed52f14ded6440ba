// The history file: read through a bounds-checked stream, written aside and
// renamed into place.
#include "src/transactions/history_file.h"

#include <cerrno>
#include <memory>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/stream.h"

namespace orv::trans {
namespace {

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

// Removes the half-made file unless the write got as far as renaming it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!kept_) plat::Env::current()->remove(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

std::string temporary_name(const std::string& path) {
    // <base>.tra is written as <base>.tr$, as the backups of the other files
    // end in '$'.
    constexpr std::string_view ext = ".tra";
    if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
        return path.substr(0, path.size() - 1) + "$";
    return path + "$";
}

bool read_history_file(const std::string& path, codec::History* out) {
    std::unique_ptr<plat::File> file;
    const int rc = plat::Env::current()->open(path, plat::OpenMode::kRead, &file);
    if (rc == -ENOENT) return false;
    must(rc, "the transaction file could be opened", path);
    diag::ContextScope context("orvalo-i_lee_fichero_transacciones: " + path);
    plat::StreamReader r(*file, 0);
    *out = codec::read_history(r);
    return true;
}

namespace {

// Writes the new history under the temporary name and commits it, then
// renames it over path and commits the directory.
template <class Fill>
void write_aside_and_rename(const std::string& path, Fill&& fill) {
    plat::Env& env = *plat::Env::current();
    const std::string temp = temporary_name(path);
    diag::ContextScope context("orvalo-i_graba_fichero_transacciones: " + path);
    TemporaryFile guard(temp);
    {
        std::unique_ptr<plat::File> file;
        must(env.open(temp, plat::OpenMode::kCreateReadWrite, &file),
             "the transaction file could be created", temp);
        must(file->truncate(0), "the transaction file could be emptied", temp);
        plat::StreamWriter w(*file, 0);
        fill(w);
        w.finish();
        must(file->sync(), "the file could be committed to disk", temp);
    }
    // The new history is durable under its own name: renaming it over the
    // old one is the moment the history changes.
    must(env.rename(temp, path), "the transaction file could be renamed", temp + " to " + path);
    guard.keep();
    const std::string dir = plat::dir_of(path);
    must(env.sync_dir(dir), "the directory could be committed to disk", dir);
}

}  // namespace

void write_history_file(const std::string& path, uint32_t posicion,
                        const std::vector<TransPtr>& transacciones) {
    write_aside_and_rename(
        path, [&](plat::StreamWriter& w) { codec::write_history(w, posicion, transacciones); });
}

void write_history_bytes(const std::string& path, std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
        remove_history_file(path);
        return;
    }
    write_aside_and_rename(path,
                           [&](plat::StreamWriter& w) { w.bytes(bytes.data(), bytes.size()); });
}

bool remove_history_file(const std::string& path) {
    plat::Env& env = *plat::Env::current();
    const int rc = env.remove(path);
    if (rc == -ENOENT) return false;
    must(rc, "the file could be deleted", path);
    const std::string dir = plat::dir_of(path);
    must(env.sync_dir(dir), "the directory could be committed to disk", dir);
    return true;
}

std::vector<unsigned char> encode_history(uint32_t posicion,
                                          const std::vector<TransPtr>& transacciones) {
    std::vector<unsigned char> out;
    plat::StreamWriter w(out);
    codec::write_history(w, posicion, transacciones);
    w.finish();
    return out;
}

std::vector<unsigned char> encode_history(uint32_t posicion,
                                          std::span<const idxtrans* const> transacciones) {
    std::vector<unsigned char> out;
    plat::StreamWriter w(out);
    codec::write_history(w, posicion, transacciones);
    w.finish();
    return out;
}

codec::History decode_history(std::span<const unsigned char> bytes) {
    plat::StreamReader r(bytes);
    return codec::read_history(r);
}

}  // namespace orv::trans
