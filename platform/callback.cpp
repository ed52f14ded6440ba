// Callback: a host function and its datum.
#include <memory>

#include "orvalo_platform.h"
#include "platform/callback.h"
#include "platform/diagnostics.h"

// Pairs a host function with its datum and calls them together. Callback_invoke only checks its
// pointer and then uses the same invoke that library code calls, so both routes reach the host
// through call_host.
struct Callback {
    orvalo_callback_fn fn;
    void* datum;
};

namespace orv::plat {
void invoke(const Callback& cb, void* argument) {
    orv::diag::call_host(cb.fn, argument, cb.datum);
}
}  // namespace orv::plat

extern "C" {

ORVALO_API Callback* Callback_create(orvalo_callback_fn fn, void* datum) {
    return orv::diag::api_boundary([&]() -> Callback* {
        ORV_CHECK_NN(fn);
        // The datum is stored as given and may be null; Callback_destroy leaves it alone.
        return new Callback{fn, datum};
    });
}

ORVALO_API void Callback_invoke(const Callback* cb, void* argument) {
    orv::diag::api_boundary([&] {
        ORV_CHECK_NN(cb);
        orv::plat::invoke(*cb, argument);
    });
}

ORVALO_API void Callback_destroy(Callback** cb) {
    orv::diag::api_boundary([&] {
        ORV_CHECK_NN(cb);
        std::unique_ptr<Callback> owned(*cb);
        *cb = nullptr;
    });
}

}  // extern "C"
