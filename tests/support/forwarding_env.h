// An Env that hands every call to the system's: tests derive from it and
// override only the calls they watch or change.
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace orv::test {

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
