#include "src/core/registry.h"

#include <algorithm>
#include <string>

#include "platform/diagnostics.h"
#include "platform/process.h"
#include "src/core/handle.h"

namespace orv {
namespace {

// s_ficheros_abiertos: created by the first registration, destroyed by the
// exit hook. Never freed otherwise, so that handles closed from other exit
// hooks still find it.
std::vector<orvalo_s*>* s_ficheros_abiertos = nullptr;
void (*g_exit_closer)(orvalo_s**) = nullptr;

// A fatal error leaves the operations that were running on handles half done:
// mark those handles, so that the save at exit never writes a half-done
// change (a host's fatal handler may end the process with exit()).
void mark_interrupted_handles() {
    if (s_ficheros_abiertos == nullptr) return;
    for (orvalo_s* h : *s_ficheros_abiertos)
        if (h->op_depth > 0) h->interrumpida = true;
}

void close_all_at_exit(void*) {
    if (s_ficheros_abiertos == nullptr) return;
    // Always take the first: closing unregisters it.
    while (!s_ficheros_abiertos->empty()) {
        orvalo_s* h = s_ficheros_abiertos->front();
        if (h->interrumpida || h->op_depth > 0 || g_exit_closer == nullptr) {
            // Not saved: its files are closed by the process's end.
            s_ficheros_abiertos->erase(s_ficheros_abiertos->begin());
            continue;
        }
        std::string error;
        orvalo_s* closing = h;
        bool ok = diag::guarded([&] { g_exit_closer(&closing); }, &error);
        if (!ok) {
            diag::internal_warning(error);
            unregister_handle(h);
        }
        // A closer that failed to unregister must not loop forever.
        auto& list = *s_ficheros_abiertos;
        if (!list.empty() && list.front() == h) list.erase(list.begin());
    }
    delete s_ficheros_abiertos;
    s_ficheros_abiertos = nullptr;
}

}  // namespace

void register_handle(orvalo_s* h) {
    ORV_CHECK_NN(h);
    if (s_ficheros_abiertos == nullptr) {
        s_ficheros_abiertos = new std::vector<orvalo_s*>();
        plat::register_exit_hook(close_all_at_exit, nullptr);
        diag::set_on_fatal_hook(mark_interrupted_handles);
    }
    bool ya_registrado =
        std::find(s_ficheros_abiertos->begin(), s_ficheros_abiertos->end(), h) !=
        s_ficheros_abiertos->end();
    ORV_CHECK(ya_registrado == false);
    s_ficheros_abiertos->push_back(h);
}

void unregister_handle(orvalo_s* h) {
    ORV_CHECK(s_ficheros_abiertos != NULL);
    auto it = std::find(s_ficheros_abiertos->begin(), s_ficheros_abiertos->end(), h);
    ORV_CHECK_MSG(it != s_ficheros_abiertos->end(), "the handle is not registered");
    s_ficheros_abiertos->erase(it);
}

bool is_registered(const orvalo_s* h) {
    if (s_ficheros_abiertos == nullptr) return false;
    return std::find(s_ficheros_abiertos->begin(), s_ficheros_abiertos->end(), h) !=
           s_ficheros_abiertos->end();
}

std::vector<orvalo_s*> registered_handles() {
    return s_ficheros_abiertos ? *s_ficheros_abiertos : std::vector<orvalo_s*>();
}

void set_exit_closer(void (*close_with_saving)(orvalo_s**)) { g_exit_closer = close_with_saving; }

}  // namespace orv
