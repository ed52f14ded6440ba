// A database handle that maintenance opened or created for itself: closed
// without saving when it goes out of scope (also while a fatal error
// unwinds), or closed with saving on request.
#pragma once

#include <string>

#include "platform/diagnostics.h"
#include "src/lifecycle/lifecycle.h"

namespace orv::maint {

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(orvalo_s* h) : h_(h) {}
    ~OwnedHandle() { discard(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    orvalo_s* get() const { return h_; }
    orvalo_s& operator*() const { return *h_; }
    orvalo_s* operator->() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

    // Takes over h, discarding the handle held before.
    void reset(orvalo_s* h) {
        discard();
        h_ = h;
    }

    // Closes with saving. A save that fails is a fatal error that leaves the
    // handle here (close_database lets go of it only once it saved), and the
    // destructor then discards it.
    void close_saving() {
        if (h_ != nullptr) close_database(&h_, true, false);
    }

    // Closes without saving. Errors of the close (a commit to disk that
    // fails) are not reported: this runs when the handle's work is being
    // abandoned, and the error that abandoned it is the one that matters.
    void discard() {
        if (h_ == nullptr) return;
        std::string ignored;
        diag::guarded([&] { close_database(&h_, false, false); }, &ignored);
        h_ = nullptr;
    }

private:
    orvalo_s* h_ = nullptr;
};

}  // namespace orv::maint
