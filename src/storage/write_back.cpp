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
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"
#include "src/storage/pending_blocks.h"

namespace orv {
namespace {

using Piece = WritePiece;

constexpr size_t kMaxPiecesPerWrite = 1024;          // IOV_MAX on Linux
constexpr uint64_t kMaxBytesPerWrite = 64ull << 20;  // keeps one call bounded

// Checks every slot of one kind before anything is written. Calls
// emit(piece) for each live slot, in slot order, when emit is given.
template <class Emit>
void visit(const orvalo_s& fichero, const PendingBlocks& pending, bool relation,
           bool check_positions, Emit&& emit) {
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
        Piece piece;
        if (relation) {
            ORV_CHECK_AS(e.tamanyo_relaciones > 0, "blqocup->tamanyo_relaciones > 0");
            ORV_CHECK(e.posicion_relacion == i && e.relacion_en_memoria == CIERTO);
            ORV_CHECK(s.size == e.tamanyo_relaciones);
            piece = {static_cast<uint64_t>(e.offset_relaciones), s.bytes, s.size};
        } else {
            ORV_CHECK_AS(e.tamanyo_datos > 0, "blqocup->tamanyo_datos > 0");
            ORV_CHECK(e.posicion_bloque == i && e.bloque_en_memoria == CIERTO);
            ORV_CHECK(s.size == e.tamanyo_datos);
            piece = {static_cast<uint64_t>(e.offset_datos), s.bytes, s.size};
        }
        ORV_CHECK_MSG(piece.offset + piece.size <= fichero.tam_fdatos,
                      "a pending block lies inside the data file's length");
        emit(piece);
    }
}

void fail_io(plat::File& file, const char* what, int64_t rc) {
    ORV_CHECK_AS_MSG(rc >= 0, what, file.path() + ": " + plat::error_text(static_cast<int>(rc)));
}

// Writes pieces that come in ascending offset order, gathering neighbours.
class RunWriter {
public:
    explicit RunWriter(plat::File& file) : file_(file) {}
    void add(const Piece& p) {
        if (!run_.empty() && (p.offset != end_ || run_.size() >= kMaxPiecesPerWrite ||
                              end_ - start_ >= kMaxBytesPerWrite))
            flush();
        if (run_.empty()) start_ = end_ = p.offset;
        run_.emplace_back(reinterpret_cast<const std::byte*>(p.bytes), p.size);
        end_ += p.size;
    }
    void flush() {
        if (run_.empty()) return;
        int64_t rc = file_.pwritev(start_, run_);
        fail_io(file_, "the data file could be written", rc);
        run_.clear();
    }

private:
    plat::File& file_;
    std::vector<std::span<const std::byte>> run_;
    uint64_t start_ = 0, end_ = 0;
};

void commit(plat::File& file) {
    int rc = file.sync();
    fail_io(file, "the data file could be committed to disk", rc);
}

}  // namespace

WritePlan plan_write_back(const orvalo_s& fichero) {
    WritePlan plan;
    const PendingBlocks& datos = fichero.bloques_en_memoria;
    const PendingBlocks& relaciones = fichero.relaciones_en_memoria;
    plan.new_length = fichero.tam_fdatos;
    if (datos.count() == 0 && relaciones.count() == 0) return plan;
    plan.nothing_pending = false;

    // Every check before the first byte is written.
    const bool check_positions = plat::env_flag("CHEQUEA_BLOQUES_MEMORIA");
    uint64_t last = 0;
    auto track = [&](const Piece& p) {
        if (p.offset < last) plan.in_slot_order = false;
        last = p.offset + p.size;
    };
    visit(fichero, datos, false, check_positions, track);
    visit(fichero, relaciones, true, check_positions, track);
    if (!plan.in_slot_order) {
        auto keep = [&](const Piece& p) { plan.sorted.push_back(p); };
        visit(fichero, datos, false, false, keep);
        visit(fichero, relaciones, true, false, keep);
        std::sort(plan.sorted.begin(), plan.sorted.end(),
                  [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    }
    if (fichero.libres->count() > 0 && plat::env_flag("TALVOTEST")) {
        fichero.libres->for_each([&](const blqlibre& b) {
            if (static_cast<uint64_t>(b.offset) == fichero.tam_fdatos) return;
            plan.blanks.push_back({static_cast<uint64_t>(b.offset), b.tamanyo});
        });
    }
    return plan;
}

void for_each_piece(const orvalo_s& fichero, const WritePlan& plan,
                    const std::function<void(const WritePiece&)>& f) {
    if (plan.nothing_pending) return;
    if (!plan.in_slot_order) {
        for (const Piece& p : plan.sorted) f(p);
        return;
    }
    visit(fichero, fichero.bloques_en_memoria, false, false, f);
    visit(fichero, fichero.relaciones_en_memoria, true, false, f);
}

void write_back(orvalo_s& fichero, const WritePlan& plan) {
    if (plan.nothing_pending) return;
    PendingBlocks& datos = fichero.bloques_en_memoria;
    PendingBlocks& relaciones = fichero.relaciones_en_memoria;
    forget_data_view(fichero);

    ORV_CHECK_MSG(fichero.fdatos != nullptr, "the data file is not open");
    plat::File& file = fichero.fdatos->file();
    RunWriter writer(file);
    for_each_piece(fichero, plan, [&](const Piece& p) { writer.add(p); });
    writer.flush();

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

    std::vector<unsigned char> blanks;
    for (const ByteRange& b : plan.blanks) {
        blanks.assign(b.length, 0x20);
        int64_t rc = file.pwrite(b.offset, blanks.data(), blanks.size());
        fail_io(file, "the data file could be written", rc);
    }

    // A length that does not change is not set again: setting it changes the
    // file's metadata, which would make the commit below a commit of the
    // file system's journal too.
    const int64_t length = file.size();
    fail_io(file, "the data file's length could be read", length);
    if (static_cast<uint64_t>(length) != fichero.tam_fdatos) {
        const int rc = file.truncate(fichero.tam_fdatos);
        fail_io(file, "the data file's length could be set", rc);
    }
    // One commit: every write and the new length go to disk together.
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
    if (plat::env_flag("CHEQUEA_BLOQUES_MEMORIA")) {
        uint64_t nuevo_tamanyo = fichero.claves.extent();
        ORV_CHECK_AS(fichero.tam_fdatos == nuevo_tamanyo, "fichero->tam_fdatos == nuevo_tamanyo");
    }
}

uint32_t offsets_flag_for(uint64_t data_file_length) {
    return data_file_length >= 0x7FFFFFFFull ? 1 : 0;
}

}  // namespace orv
