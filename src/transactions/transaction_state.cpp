#include "src/transactions/transaction_state.h"

#include "platform/diagnostics.h"
#include "src/core/handle.h"

namespace orv {

void destroy_transaction_state(orvalo_s& fichero) {
    // No operation creates a transaction state yet.
    ORV_CHECK(fichero.infotrans == nullptr);
}

}  // namespace orv
