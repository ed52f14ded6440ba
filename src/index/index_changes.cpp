#include "src/index/index_changes.h"

namespace orv {
namespace {

// What one entry and one removal take in a record (index_file.cpp).
constexpr uint64_t kSetBytes = 4 + 8 + 4 + 4 + 8 + 4 + 4;
constexpr uint64_t kRemoveBytes = 4;

}  // namespace

void IndexChanges::start() {
    tracking_ = true;
    changed_.clear();
    removed_.clear();
    bytes_ = 0;
}

void IndexChanges::stop() {
    tracking_ = false;
    changed_.clear();
    removed_.clear();
    bytes_ = 0;
}

void IndexChanges::note(const blqocup& e) {
    if (!changed_.insert(&e).second) return;
    bytes_ += kSetBytes + e.longitud_clave;
    // A key removed and made again since is set, not removed.
    if (!removed_.empty()) {
        const auto it = removed_.find(std::string(e.key()));
        if (it != removed_.end()) {
            removed_.erase(it);
            bytes_ -= kRemoveBytes + e.longitud_clave;
        }
    }
}

void IndexChanges::erased(const blqocup& e) {
    if (!tracking_) return;
    changed_.erase(&e);
    if (removed_.emplace(e.key()).second) bytes_ += kRemoveBytes + e.longitud_clave;
}

}  // namespace orv
