// The write-back: every pending data and relation block goes to its place in
// the data file. Blocks are written in offset order, and neighbouring blocks
// are gathered into one large write, so that a save of a million new keys is
// a few sequential writes instead of a million small ones.
#include "src/storage/write_back.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/storage/free_space.h"
#include "src/storage/pending_blocks.h"

namespace orv {
namespace {

struct Piece {
    uint64_t offset;
    const unsigned char* bytes;
    uint32_t size;
};

constexpr size_t kMaxPiecesPerWrite = 1024;         // IOV_MAX on Linux
constexpr uint64_t kMaxBytesPerWrite = 64ull << 20;  // keeps one call bounded

// Checks every slot of one kind before anything is written, and collects the
// live ones.
void collect(const orvalo_s& fichero, const PendingBlocks& pending, bool relation,
             bool check_positions, std::vector<Piece>& out) {
    for (uint32_t i = 0; i < pending.count(); ++i) {
        const PendingBlocks::Slot& s = pending.slot(i);
        if (s.entry == nullptr) {
            ORV_CHECK_AS(s.bytes == nullptr, "datos == NULL");
            continue;
        }
        ORV_CHECK_AS(s.bytes != nullptr || s.size == 0, "(datos) != NULL");
        const blqocup& e = *s.entry;
        if (check_positions) {
            uint32_t pos = 0;
            bool found = fichero.claves.find(e.key(), &pos);
            ORV_CHECK_AS(found && fichero.claves.at(pos) == &e, "pos == pos_clave");
        }
        if (relation) {
            ORV_CHECK_AS(e.tamanyo_relaciones > 0, "blqocup->tamanyo_relaciones > 0");
            ORV_CHECK(e.posicion_relacion == i && e.relacion_en_memoria == CIERTO);
            ORV_CHECK(s.size == e.tamanyo_relaciones);
            out.push_back({static_cast<uint64_t>(e.offset_relaciones), s.bytes, s.size});
        } else {
            ORV_CHECK_AS(e.tamanyo_datos > 0, "blqocup->tamanyo_datos > 0");
            ORV_CHECK(e.posicion_bloque == i && e.bloque_en_memoria == CIERTO);
            ORV_CHECK(s.size == e.tamanyo_datos);
            out.push_back({static_cast<uint64_t>(e.offset_datos), s.bytes, s.size});
        }
        ORV_CHECK_MSG(out.back().offset + out.back().size <= fichero.tam_fdatos,
                      "a pending block lies inside the data file's length");
    }
}

void fail_io(plat::File& file, const char* what, int64_t rc) {
    ORV_CHECK_AS_MSG(rc >= 0, what, file.path() + ": " + plat::error_text(static_cast<int>(rc)));
}

void write_pieces(plat::File& file, std::vector<Piece>& pieces) {
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    std::vector<std::span<const std::byte>> run;
    size_t i = 0;
    while (i < pieces.size()) {
        const uint64_t start = pieces[i].offset;
        uint64_t end = start;
        run.clear();
        while (i < pieces.size() && pieces[i].offset == end && run.size() < kMaxPiecesPerWrite &&
               end - start < kMaxBytesPerWrite) {
            run.emplace_back(reinterpret_cast<const std::byte*>(pieces[i].bytes), pieces[i].size);
            end += pieces[i].size;
            ++i;
        }
        int64_t rc = file.pwritev(start, run);
        fail_io(file, "the data file could be written", rc);
    }
}

void commit(plat::File& file) {
    int rc = file.sync();
    fail_io(file, "the data file could be committed to disk", rc);
}

}  // namespace

void write_back(orvalo_s& fichero) {
    PendingBlocks& datos = fichero.bloques_en_memoria;
    PendingBlocks& relaciones = fichero.relaciones_en_memoria;
    if (datos.count() == 0 && relaciones.count() == 0) return;

    const bool check_positions = plat::env_flag("CHEQUEA_BLOQUES_MEMORIA");
    std::vector<Piece> pieces;
    pieces.reserve(datos.live_bytes() ? datos.count() + relaciones.count() : 0);
    collect(fichero, datos, false, check_positions, pieces);
    collect(fichero, relaciones, true, check_positions, pieces);

    ORV_CHECK_MSG(fichero.fdatos != nullptr, "the data file is not open");
    plat::File& file = fichero.fdatos->file();
    write_pieces(file, pieces);

    // The blocks are in the file: the entries no longer have pending slots.
    for (uint32_t i = 0; i < datos.count(); ++i) {
        if (blqocup* e = datos.slot(i).entry) {
            e->bloque_en_memoria = FALSO;
            e->posicion_bloque = kNoSlot;
        }
    }
    for (uint32_t i = 0; i < relaciones.count(); ++i) {
        if (blqocup* e = relaciones.slot(i).entry) {
            e->relacion_en_memoria = FALSO;
            e->posicion_relacion = kNoSlot;
        }
    }
    datos.clear();
    relaciones.clear();

    if (fichero.libres->count() > 0 && plat::env_flag("TALVOTEST")) {
        std::vector<unsigned char> blanks;
        fichero.libres->for_each([&](const blqlibre& b) {
            if (static_cast<uint64_t>(b.offset) == fichero.tam_fdatos) return;
            blanks.assign(b.tamanyo, 0x20);
            int64_t rc = file.pwrite(static_cast<uint64_t>(b.offset), blanks.data(), blanks.size());
            fail_io(file, "the data file could be written", rc);
        });
    }

    int rc = file.truncate(fichero.tam_fdatos);
    fail_io(file, "the data file's length could be set", rc);
    commit(file);
    int64_t tamfich = file.size();
    ORV_CHECK_AS_MSG(tamfich >= 0, "tamfich >= 0", file.path());
    ORV_CHECK_AS(fichero.tam_fdatos == static_cast<uint64_t>(tamfich),
                 "fichero->tam_fdatos == (unsigned __int64)tamfich");

    uint32_t offsets_64 = offsets_flag_for(fichero.tam_fdatos);
    if (offsets_64 != fichero.offsets_64) {
        fichero.offsets_64 = offsets_64;
        fichero.hay_cambios_en_idx = true;
    }
    if (check_positions) {
        uint64_t nuevo_tamanyo = fichero.claves.extent();
        ORV_CHECK_AS(fichero.tam_fdatos == nuevo_tamanyo, "fichero->tam_fdatos == nuevo_tamanyo");
    }
    commit(file);
}

uint32_t offsets_flag_for(uint64_t data_file_length) {
    return data_file_length >= 0x7FFFFFFFull ? 1 : 0;
}

}  // namespace orv
