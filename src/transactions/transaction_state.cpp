#include "src/transactions/transaction_state.h"

#include "platform/diagnostics.h"
#include "src/core/handle.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/transactions.h"

namespace orv {

std::optional<std::vector<unsigned char>> history_for_save(const orvalo_s& fichero) {
    const infotrans* st = fichero.infotrans;
    if (st == nullptr || !st->propio || !st->en_fichero) return std::nullopt;
    if (fichero.tipo_acceso != SEM_ACC_ESCRITURA || fichero.impedir_escritura_a_fichero ||
        fichero.en_memoria)
        return std::nullopt;
    std::vector<unsigned char> bytes = trans::file_bytes_of(*st, true);
    if (trans::fingerprint(bytes) == st->huella_en_fichero) return std::nullopt;
    return bytes;
}

void history_written(orvalo_s& fichero, std::span<const unsigned char> bytes) {
    if (fichero.infotrans != nullptr)
        fichero.infotrans->huella_en_fichero = trans::fingerprint(bytes);
}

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
