// Scratch directories and handles set up by hand for the tests of the storage
// core (before a database is opened through the public operations).
#pragma once

#include <memory>
#include <string>

#include "src/core/handle.h"

namespace orv::test {

// The index file version new databases are written in during this run: 4,
// or 5 when the suites run again with IDX_VERSION_5 set.
uint16_t index_version();

// A fresh directory under the test temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A handle on <base>.idx and <base>.dat (created empty when missing) in the
// given access mode, version 4, not registered; files go through the current
// Env.
std::unique_ptr<orvalo_s> open_files(const std::string& base, int access = SEM_ACC_ESCRITURA);

// open_files with the index file loaded.
std::unique_ptr<orvalo_s> reopen_files(const std::string& base, int access = SEM_ACC_ESCRITURA);

// What a save does to the storage core: pending blocks into the data file,
// then the index file (no backups, no locks).
void save_core(orvalo_s& h);

}  // namespace orv::test
