// What the fuzz targets of index files share: an in-memory file system (a
// run does no disk I/O, and a long data file costs nothing: bytes past what
// was written read as zeros), handles on its files, a guarded load and the
// text of a free list.
#pragma once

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

namespace orv::fuzz {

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
inline std::unique_ptr<orvalo_s> make_handle(const std::string& base, uint64_t data_length) {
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

// Loads file into h under a guard, with CHEQUEA_IDX set or not; whether it
// loaded.
inline bool load_guarded(orvalo_s& h, File& file, bool check) {
    if (check) {
        setenv("CHEQUEA_IDX", "1", 1);
    } else {
        unsetenv("CHEQUEA_IDX");
    }
    const bool ok = orv::diag::guarded([&] { orv::load_index(h, file); });
    unsetenv("CHEQUEA_IDX");
    return ok;
}

// The free list of a handle, a line a block, for the summaries of handles.
inline std::string free_list_text(const orvalo_s& h) {
    std::string out;
    h.libres->for_each([&](const orv::blqlibre& b) {
        out += "free " + std::to_string(b.offset) + " " + std::to_string(b.tamanyo) + "\n";
    });
    return out;
}

// The one harness of a fuzz target, made at the first input; it lives until
// the process ends.
template <class T>
T& the_harness() {
    static T* h = new T();
    return *h;
}

}  // namespace orv::fuzz
