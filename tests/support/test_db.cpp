/*
 * Builds the fixtures for storage tests: a scratch directory that lives as long as its object, and
 * a handle filled in by hand, which open_files opens, reopen_files also loads from its index, and
 * save_core writes out, blocks before index, clearing both change flags.
 */
#include "support/test_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "platform/region_lock.h"
#include "platform/strings.h"
#include "src/core/file_names.h"
#include "src/index/index_file.h"
#include "src/storage/write_back.h"

namespace orv::test {

uint16_t index_version() { return std::getenv("IDX_VERSION_5") != nullptr ? 5 : 4; }

TempDir::TempDir() {
    std::string pattern = ::testing::TempDir() + "orvalo.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of pattern
    // and not a literal.
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<orvalo_s> open_files(const std::string& base, int access) {
    auto h = std::make_unique<orvalo_s>(kNoCopy);
    h->base = base;
    h->nombreBase = plat::to_wide(base).value_or(L"");
    const plat::OpenMode mode =
        access == SEM_ACC_ESCRITURA ? plat::OpenMode::kCreateReadWrite : plat::OpenMode::kRead;
    int gi = plat::request_access(file_name(base, kExtIndex, kNoCopy), mode, &h->fidx, nullptr);
    int gd = plat::request_access(file_name(base, kExtData, kNoCopy), mode, &h->fdatos, nullptr);
    if (gi != access || gd != access) return nullptr;
    h->tipo_acceso = access;
    h->version = 4;
    return h;
}

std::unique_ptr<orvalo_s> reopen_files(const std::string& base, int access) {
    auto h = open_files(base, access);
    load_index(*h, h->fidx->file());
    return h;
}

void save_core(orvalo_s& h) {
    write_back(h);
    h.hay_cambios_en_idx = true;
    write_index(h);
    h.hay_cambios = h.hay_cambios_en_idx = false;
}

}  // namespace orv::test
