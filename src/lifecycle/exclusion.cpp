// The writer's role and the locks every change of a database's files holds.
#include "src/lifecycle/exclusion.h"

#include <memory>
#include <string>

#include "platform/diagnostics.h"
#include "platform/message_catalog.h"
#include "src/core/handle.h"

namespace orv {
namespace {

// Attempts of one round of waiting, kRetryMs apart: about a second.
constexpr uint32_t kRoundAttempts = 100;

}  // namespace

bool take_writer_role(orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.fidx != nullptr, "(fichero->fidx) != NULL");
    if (fichero.zona_escritor != nullptr) return true;
    plat::RegionLock zone = plat::lock_final_zone(*fichero.fidx, 1, false);
    if (!zone.valid()) return false;
    fichero.zona_escritor = std::make_unique<plat::RegionLock>(std::move(zone));
    return true;
}

void drop_writer_role(orvalo_s& fichero) { fichero.zona_escritor.reset(); }

ChangeLocks hold_for_change(orvalo_s& fichero, const char* what) {
    ORV_CHECK_AS(fichero.fidx != nullptr, "(fichero->fidx) != NULL");
    ORV_CHECK_AS(fichero.fdatos != nullptr, "(fichero->fdatos) != NULL");
    ORV_CHECK_AS_MSG(fichero.zona_escritor != nullptr, "the handle holds the writer's zone",
                     fichero.fidx->path());
    ChangeLocks held;
    for (uint32_t attempt = 1;; ++attempt) {
        // What was obtained in one round is kept for the next: the
        // announcement above all, so that readers arriving while this change
        // waits queue behind it instead of taking turns ahead of it for ever.
        if (!held.pending.valid())
            held.pending = plat::announce_change(*fichero.fidx, kRoundAttempts);
        if (held.pending.valid() && !held.whole_idx.valid())
            held.whole_idx =
                plat::lock_whole_file(*fichero.fidx, plat::LockMode::kExclusive, kRoundAttempts);
        if (held.whole_idx.valid() && !held.whole_dat.valid())
            held.whole_dat =
                plat::lock_whole_file(*fichero.fdatos, plat::LockMode::kExclusive, kRoundAttempts);
        if (held.whole_dat.valid()) return held;

        std::string waited_for =
            !held.pending.valid() ? "the pending zone of " + fichero.fidx->path()
            : !held.whole_idx.valid()
                ? "the whole index file " + fichero.fidx->path() + " (a reader holds its lock)"
                : "the whole data file " + fichero.fdatos->path();
        // A change that gives up is never silent: the caller (or the host's
        // fatal handler) learns that nothing was changed.
        if (!diag::retry_prompt(plat::message_text(94783), attempt))
            ORV_CHECK_AS_MSG(
                false, what,
                "waited for " + waited_for + "; " + std::string(plat::message_text(94783)));
    }
}

}  // namespace orv
