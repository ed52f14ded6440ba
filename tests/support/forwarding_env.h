// An Env that hands every call to the system's, and a File that hands every
// call to another: tests derive from them and override only the calls they
// watch or change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/env.h"

namespace orv::test {

// A File that hands every call to another: tests derive from it and
// override only the calls they watch or change.
class ForwardingFile : public plat::File {
public:
    explicit ForwardingFile(std::unique_ptr<plat::File> f) : f_(std::move(f)) {}
    const std::string& path() const override { return f_->path(); }
    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        return f_->pread(offset, buf, n);
    }
    int64_t pwrite(uint64_t offset, const void* buf, size_t n) override {
        return f_->pwrite(offset, buf, n);
    }
    int64_t pwritev(uint64_t offset, std::span<const std::span<const std::byte>> pieces) override {
        return f_->pwritev(offset, pieces);
    }
    int64_t size() override { return f_->size(); }
    int truncate(uint64_t length) override { return f_->truncate(length); }
    int sync() override { return f_->sync(); }
    bool has_unsynced_writes() const override { return f_->has_unsynced_writes(); }
    int lock(uint64_t offset, uint64_t length, plat::LockMode mode) override {
        return f_->lock(offset, length, mode);
    }
    int unlock(uint64_t offset, uint64_t length) override { return f_->unlock(offset, length); }
    int mtime_ns(int64_t* out) override { return f_->mtime_ns(out); }
    int set_mtime_ns(int64_t ns) override { return f_->set_mtime_ns(ns); }
    // Maps nothing (the default), so that every read passes through pread.

protected:
    std::unique_ptr<plat::File> f_;
};

class ForwardingEnv : public plat::Env {
public:
    int open(const std::string& path, plat::OpenMode mode, std::unique_ptr<plat::File>* out,
             bool* created_opt) override {
        return sys_->open(path, mode, out, created_opt);
    }
    bool exists(const std::string& p) override { return sys_->exists(p); }
    bool can_read(const std::string& p) override { return sys_->can_read(p); }
    bool can_write(const std::string& p) override { return sys_->can_write(p); }
    int64_t file_size(const std::string& p) override { return sys_->file_size(p); }
    int remove(const std::string& p) override { return sys_->remove(p); }
    int rename(const std::string& a, const std::string& b) override { return sys_->rename(a, b); }
    int sync_dir(const std::string& d) override { return sys_->sync_dir(d); }
    int mtime_ns(const std::string& p, int64_t* o) override { return sys_->mtime_ns(p, o); }
    int set_mtime_ns(const std::string& p, int64_t ns) override {
        return sys_->set_mtime_ns(p, ns);
    }
    int free_space(const std::string& p, plat::DiskSpace* o) override {
        return sys_->free_space(p, o);
    }
    void sleep_ms(uint32_t ms) override { sys_->sleep_ms(ms); }
    std::string current_directory() override { return sys_->current_directory(); }

protected:
    plat::Env* sys_ = plat::Env::system();
};

}  // namespace orv::test
