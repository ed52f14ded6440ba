#include "src/transactions/transaction_state.h"

#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/transactions.h"

namespace orv {

void destroy_transaction_state(orvalo_s& fichero) {
    infotrans* st = fichero.infotrans;
    if (st == nullptr) return;
    fichero.infotrans = nullptr;
    if (!st->propio) {
        // A lent state stays with the caller who lent it.
        st->handle = nullptr;
        return;
    }
    // Owned from here: a failed write of the history file is reported, and
    // the state goes with the handle all the same.
    trans::StatePtr owned(st);
    owned->handle = nullptr;
    if (trans::may_write_history(fichero)) trans::write_state_file(*owned);
}

}  // namespace orv
