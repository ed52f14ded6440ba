// Loads arbitrary bytes as an index file. A fatal internal error is an
// expected outcome of a damaged file; a crash, a hang, an allocation out of
// proportion to the input or a sanitizer report is a bug.
//
// Every input is loaded against a short data file (32-bit offsets) and a
// 0x7FFFFFFF-byte one (64-bit offsets), with and without CHEQUEA_IDX, and
// these properties must hold:
//   - a file that loads with CHEQUEA_IDX also loads without it, and a file
//     that loads without it loads with it exactly when check_index accepts it;
//   - a loaded index writes as version 4 and loads back with the same keys,
//     places and free blocks (except the one state the writer refuses by
//     design: more than one free block in a database without keys).
//
// The files live in an in-memory Env, so a run does no disk I/O and the big
// data file costs nothing.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/storage/free_space.h"

namespace {

using orv::plat::DiskSpace;
using orv::plat::File;
using orv::plat::LockMode;
using orv::plat::OpenMode;

// A file's contents: bytes past `data` up to `length` read as zeros, so a
// long sparse file needs no memory.
struct Inode {
    std::string data;
    uint64_t length = 0;
    int64_t mtime = 1;
};

class MemFile final : public File {
public:
    MemFile(std::string path, std::shared_ptr<Inode> inode)
        : path_(std::move(path)), inode_(std::move(inode)) {}
    const std::string& path() const override { return path_; }
    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        if (offset >= inode_->length) return 0;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, inode_->length - offset));
        auto* out = static_cast<char*>(buf);
        std::memset(out, 0, k);
        if (offset < inode_->data.size()) {
            const size_t have = std::min(k, static_cast<size_t>(inode_->data.size() - offset));
            std::memcpy(out, inode_->data.data() + offset, have);
        }
        return static_cast<int64_t>(k);
    }
    int64_t pwrite(uint64_t offset, const void* buf, size_t n) override {
        // Only the index file is written, and it stays small.
        if (offset + n > (uint64_t{1} << 30)) return -EFBIG;
        if (inode_->data.size() < offset + n) inode_->data.resize(offset + n, '\0');
        std::memcpy(inode_->data.data() + offset, buf, n);
        inode_->length = std::max<uint64_t>(inode_->length, offset + n);
        ++inode_->mtime;
        return static_cast<int64_t>(n);
    }
    int64_t size() override { return static_cast<int64_t>(inode_->length); }
    int truncate(uint64_t length) override {
        if (length < inode_->data.size()) inode_->data.resize(length);
        inode_->length = length;
        ++inode_->mtime;
        return 0;
    }
    int sync() override { return 0; }
    int lock(uint64_t, uint64_t, LockMode) override { return 0; }
    int unlock(uint64_t, uint64_t) override { return 0; }
    int mtime_ns(int64_t* out) override {
        *out = inode_->mtime;
        return 0;
    }
    int set_mtime_ns(int64_t ns) override {
        inode_->mtime = ns;
        return 0;
    }

private:
    std::string path_;
    std::shared_ptr<Inode> inode_;
};

class MemEnv final : public orv::plat::Env {
public:
    int open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out,
             bool* created_opt) override {
        auto it = files_.find(path);
        const bool created = it == files_.end();
        if (created) {
            if (mode != OpenMode::kCreateReadWrite) return -ENOENT;
            it = files_.emplace(path, std::make_shared<Inode>()).first;
        }
        if (created_opt) *created_opt = created;
        *out = std::make_unique<MemFile>(path, it->second);
        return 0;
    }
    bool exists(const std::string& path) override { return files_.count(path) != 0; }
    bool can_read(const std::string& path) override { return exists(path); }
    bool can_write(const std::string& path) override { return exists(path); }
    int64_t file_size(const std::string& path) override {
        auto it = files_.find(path);
        return it == files_.end() ? -ENOENT : static_cast<int64_t>(it->second->length);
    }
    int remove(const std::string& path) override { return files_.erase(path) ? 0 : -ENOENT; }
    int rename(const std::string&, const std::string&) override { return -ENOSYS; }
    int sync_dir(const std::string&) override { return 0; }
    int mtime_ns(const std::string& path, int64_t* out) override {
        auto it = files_.find(path);
        if (it == files_.end()) return -ENOENT;
        *out = it->second->mtime;
        return 0;
    }
    int set_mtime_ns(const std::string& path, int64_t ns) override {
        auto it = files_.find(path);
        if (it == files_.end()) return -ENOENT;
        it->second->mtime = ns;
        return 0;
    }
    int free_space(const std::string&, DiskSpace* out) override {
        out->free_bytes = 1e12;
        return 0;
    }
    void sleep_ms(uint32_t) override {}

private:
    std::map<std::string, std::shared_ptr<Inode>> files_;
};

// A handle on <base>.idx and <base>.dat with a data file of data_length bytes.
std::unique_ptr<orvalo_s> make_handle(const std::string& base, uint64_t data_length) {
    auto h = std::make_unique<orvalo_s>(orv::kNoCopy);
    h->base = base;
    if (orv::plat::OpenFile::open(base + ".idx", OpenMode::kCreateReadWrite, LockMode::kShared,
                                  &h->fidx) != 0 ||
        orv::plat::OpenFile::open(base + ".dat", OpenMode::kCreateReadWrite, LockMode::kShared,
                                  &h->fdatos) != 0 ||
        h->fdatos->file().truncate(data_length) != 0) {
        __builtin_trap();
    }
    h->tipo_acceso = SEM_ACC_ESCRITURA;
    return h;
}

// What a handle holds after a load, as one comparable text.
std::string summary(const orvalo_s& h) {
    std::string out = std::to_string(h.version) + " " + std::to_string(h.tamClave) + " " +
                      std::to_string(h.offsets_64) + " " + std::to_string(h.tam_fdatos) + "\n";
    h.claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
        out += std::string(e.key()) + " " + std::to_string(e.offset_datos) + " " +
               std::to_string(e.tamanyo_datos) + " " + std::to_string(e.offset_relaciones) + " " +
               std::to_string(e.tamanyo_relaciones) + "\n";
        return true;
    });
    h.libres->for_each([&](const orv::blqlibre& b) {
        out += "free " + std::to_string(b.offset) + " " + std::to_string(b.tamanyo) + "\n";
    });
    return out;
}

struct Harness {
    MemEnv env;
    std::unique_ptr<orvalo_s> narrow;
    std::unique_ptr<orvalo_s> wide;

    Harness() {
        orv::plat::Env::set_current(&env);
        narrow = make_handle("fuzz/narrow", 4096);
        wide = make_handle("fuzz/wide", 0x7FFFFFFF);
    }
};

Harness& harness() {
    static Harness* h = new Harness();  // lives until the process ends
    return *h;
}

bool load_guarded(orvalo_s& h, File& file, bool check) {
    if (check) {
        setenv("CHEQUEA_IDX", "1", 1);
    } else {
        unsetenv("CHEQUEA_IDX");
    }
    const bool ok = orv::diag::guarded([&] { orv::load_index(h, file); });
    unsetenv("CHEQUEA_IDX");
    return ok;
}

void run(orvalo_s& h, const std::string& input) {
    auto inode = std::make_shared<Inode>();
    inode->data = input;
    inode->length = input.size();
    MemFile file("fuzz/input.idx", inode);

    const bool checked = load_guarded(h, file, true);
    const bool loaded = load_guarded(h, file, false);
    if (checked && !loaded) __builtin_trap();
    if (!loaded) return;
    if (checked != orv::diag::guarded([&] { orv::check_index(h); })) __builtin_trap();

    if (h.claves.empty() && h.libres->count() > 1) return;
    const std::string before = summary(h);
    h.hay_cambios = h.hay_cambios_en_idx = true;
    if (!orv::diag::guarded([&] { orv::write_index(h); })) __builtin_trap();
    // What the save wrote is what the handle now holds.
    const std::string saved = summary(h);
    if (!orv::diag::guarded([&] { orv::load_index(h, h.fidx->file()); })) __builtin_trap();
    if (summary(h) != saved) __builtin_trap();
    // And it differs from what was loaded only where a save changes it.
    if (!h.claves.empty() && saved.substr(saved.find(' ')) != before.substr(before.find(' ')))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& hs = harness();
    const std::string input(reinterpret_cast<const char*>(data), size);
    run(*hs.narrow, input);
    run(*hs.wide, input);
    return 0;
}
