// In-memory databases, their memory-file images, and simulated writing.
#include "src/lifecycle/memory_db.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/memory_file.h"
#include "platform/stream.h"
#include "src/core/handle.h"
#include "src/index/entry.h"
#include "src/storage/pending_blocks.h"

namespace orv {
namespace {

constexpr uint8_t kImageVersion = 0;

// The least bytes one key takes in an image: its entry (a string of at least
// one byte and four u32 fields); a key with empty data has no block bytes.
// The key count is checked against it before anything is allocated for the
// keys.
constexpr size_t kMinKeyBytes = 4 + 1 + 4 * 4;

// The pending slot of one kind (data or relation) that an entry names, checked
// against the handle before anything is written.
const PendingBlocks::Slot& owned_slot(const orvalo_s& fichero, const blqocup& e, bool relation) {
    const PendingBlocks& pending =
        relation ? fichero.relaciones_en_memoria : fichero.bloques_en_memoria;
    const uint32_t slot = relation ? e.posicion_relacion : e.posicion_bloque;
    const std::string key(e.key());
    if (relation) {
        ORV_CHECK_AS_MSG(e.relacion_en_memoria == CIERTO, "blqocup->relacion_en_memoria == CIERTO",
                         key);
        ORV_CHECK_AS_MSG(slot < pending.count(),
                         "blqocup->posicion_relacion < fichero->num_relaciones_en_memoria", key);
    } else {
        ORV_CHECK_AS_MSG(e.bloque_en_memoria == CIERTO, "blqocup->bloque_en_memoria == CIERTO",
                         key);
        ORV_CHECK_AS_MSG(slot < pending.count(),
                         "blqocup->posicion_bloque < fichero->num_bloques_en_memoria", key);
    }
    const PendingBlocks::Slot& s = pending.slot(slot);
    ORV_CHECK_AS_MSG(s.entry == &e, "strcmp(clave_en_memoria, clave) == 0", key);
    ORV_CHECK_MSG(s.size == (relation ? e.tamanyo_relaciones : e.tamanyo_datos), key);
    return s;
}

// One key as the image describes it. The block bytes are views into the
// image, which outlives the plan.
struct ImageKey {
    std::string key;
    uint32_t tamanyo_datos = 0;
    uint32_t tamanyo_relaciones = 0;
    uint32_t posicion_bloque = kNoSlot;
    uint32_t posicion_relacion = kNoSlot;
    std::span<const unsigned char> data;
    std::span<const unsigned char> relations;
};

// What an image holds, fully validated: the handle is built from it only when
// the whole image has been read.
struct ImagePlan {
    std::vector<ImageKey> keys;
    uint32_t num_bloques = 0;
    uint32_t num_relaciones = 0;
    // Indices into keys, in the order of the writer's slots of each kind.
    std::vector<uint32_t> data_order;
    std::vector<uint32_t> relation_order;
};

std::string at_byte(const plat::StreamReader& r, uint64_t at, std::string_view key = {}) {
    std::string text = r.name() + " at byte " + std::to_string(at);
    if (!key.empty()) text += ": key \"" + std::string(key) + "\"";
    return text;
}

ImageKey read_key_entry(plat::StreamReader& r, const ImageKey* previous) {
    const uint64_t at = r.position();
    ImageKey k;
    k.key = r.string();
    ORV_CHECK_AS_MSG(!k.key.empty(), "a key of the image is not empty", at_byte(r, at));
    ORV_CHECK_AS_MSG(k.key.find('\0') == std::string::npos, "a key of the image has no NUL byte",
                     at_byte(r, at));
    ORV_CHECK_AS_MSG(previous == nullptr || compare_keys(previous->key, k.key) < 0,
                     "the keys of the image are in ascending order", at_byte(r, at, k.key));
    k.tamanyo_datos = r.u32();
    k.tamanyo_relaciones = r.u32();
    k.posicion_bloque = r.u32();
    k.posicion_relacion = r.u32();
    return k;
}

// The keys of the given kind in the order of the slots they name; each slot
// below count is named at most once. Dead slots are named by no key.
std::vector<uint32_t> slot_order(const ImagePlan& plan, bool relation, uint64_t at,
                                 const plat::StreamReader& r) {
    std::vector<std::pair<uint32_t, uint32_t>> named;  // (slot, key index)
    for (uint32_t i = 0; i < plan.keys.size(); ++i) {
        const ImageKey& k = plan.keys[i];
        if (relation) {
            if (k.tamanyo_relaciones == 0) {
                ORV_CHECK_AS_MSG(k.posicion_relacion == kNoSlot,
                                 "a key without relation block names no relation slot",
                                 at_byte(r, at, k.key));
                continue;
            }
            ORV_CHECK_AS_MSG(plan.num_relaciones != 0, "fichero->num_relaciones_en_memoria != 0",
                             at_byte(r, at, k.key));
            ORV_CHECK_AS_MSG(k.posicion_relacion < plan.num_relaciones,
                             "blqocup->posicion_relacion < fichero->num_relaciones_en_memoria",
                             at_byte(r, at, k.key));
            named.emplace_back(k.posicion_relacion, i);
        } else {
            if (k.tamanyo_datos == 0) {
                // Empty data: a key without a data block.
                ORV_CHECK_AS_MSG(k.posicion_bloque == kNoSlot,
                                 "a key without data block names no data slot",
                                 at_byte(r, at, k.key));
                continue;
            }
            ORV_CHECK_AS_MSG(k.posicion_bloque < plan.num_bloques,
                             "blqocup->posicion_bloque < fichero->num_bloques_en_memoria",
                             at_byte(r, at, k.key));
            named.emplace_back(k.posicion_bloque, i);
        }
    }
    std::sort(named.begin(), named.end());
    std::vector<uint32_t> order;
    order.reserve(named.size());
    for (size_t i = 0; i < named.size(); ++i) {
        const bool once = i == 0 || named[i].first != named[i - 1].first;
        const std::string& key = plan.keys[named[i].second].key;
        ORV_CHECK_AS_MSG(once,
                         relation ? "a pending relation slot is named by one key only"
                                  : "a pending data slot is named by one key only",
                         at_byte(r, at, key) + ": slot " + std::to_string(named[i].first));
        order.push_back(named[i].second);
    }
    return order;
}

ImagePlan read_plan(std::span<const unsigned char> image) {
    plat::StreamReader r(image);
    ImagePlan plan;

    const uint64_t version_at = r.position();
    const uint8_t version_idx_mem = r.u8();
    ORV_CHECK_AS_MSG(version_idx_mem == kImageVersion, "version_idx_mem == 0",
                     at_byte(r, version_at) + ": version " + std::to_string(version_idx_mem));

    const uint32_t count = r.read_count(kMinKeyBytes);
    // Reserve only what the remaining input could fill: an ImageKey is larger
    // than the bytes a key takes in the image.
    if (uint64_t{count} * sizeof(ImageKey) <= r.remaining()) plan.keys.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        plan.keys.push_back(read_key_entry(r, plan.keys.empty() ? nullptr : &plan.keys.back()));

    const uint64_t counts_at = r.position();
    plan.num_bloques = r.u32();
    plan.num_relaciones = r.u32();
    plan.data_order = slot_order(plan, false, counts_at, r);
    plan.relation_order = slot_order(plan, true, counts_at, r);

    for (ImageKey& k : plan.keys) {
        uint64_t at = r.position();
        r.skip(k.tamanyo_datos);
        k.data = image.subspan(static_cast<size_t>(at), k.tamanyo_datos);
        if (k.tamanyo_relaciones != 0) {
            at = r.position();
            r.skip(k.tamanyo_relaciones);
            k.relations = image.subspan(static_cast<size_t>(at), k.tamanyo_relaciones);
        }
    }
    ORV_CHECK_AS_MSG(
        r.remaining() == 0, "the image ends after its last block",
        at_byte(r, r.position()) + ": " + std::to_string(r.remaining()) + " bytes follow");
    return plan;
}

}  // namespace

std::unique_ptr<orvalo_s> new_memory_db() {
    auto h = std::make_unique<orvalo_s>(kNoCopy);
    h->tipo_acceso = SEM_ACC_ESCRITURA;
    h->version = 4;
    h->en_memoria = true;
    return h;
}

void write_memory_image(const orvalo_s& fichero, std::vector<unsigned char>& out) {
    ORV_CHECK_AS(fichero.en_memoria, "fichero->en_memoria == CIERTO");
    // The image goes to a scratch vector first, so that a fatal error halfway
    // leaves out as it was.
    std::vector<unsigned char> image;
    plat::StreamWriter w(image);
    w.u8(kImageVersion);
    w.u32(fichero.claves.size());
    fichero.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        if (e.tamanyo_datos != 0) owned_slot(fichero, e, false);
        if (e.tamanyo_relaciones != 0) owned_slot(fichero, e, true);
        w.string(e.key());
        w.u32(e.tamanyo_datos);
        w.u32(e.tamanyo_relaciones);
        // A key with empty data has no data block and names no slot.
        w.u32(e.tamanyo_datos != 0 ? e.posicion_bloque : kNoSlot);
        // Without a relation block the slot field means nothing: write the
        // value that says so, whatever the entry carries.
        w.u32(e.tamanyo_relaciones != 0 ? e.posicion_relacion : kNoSlot);
        return true;
    });
    w.u32(fichero.bloques_en_memoria.count());
    w.u32(fichero.relaciones_en_memoria.count());
    fichero.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        if (e.tamanyo_datos != 0) {
            const PendingBlocks::Slot& data = owned_slot(fichero, e, false);
            w.bytes(data.bytes, data.size);
        }
        if (e.tamanyo_relaciones != 0) {
            const PendingBlocks::Slot& rel = owned_slot(fichero, e, true);
            w.bytes(rel.bytes, rel.size);
        }
        return true;
    });
    w.finish();
    out.insert(out.end(), image.begin(), image.end());
}

std::unique_ptr<orvalo_s> read_memory_image(std::span<const unsigned char> image) {
    const ImagePlan plan = read_plan(image);
    std::unique_ptr<orvalo_s> h = new_memory_db();

    // Every block gets a real place, as if the keys had been written afresh in
    // key order: data block, then relation block, offsets growing from 0, and
    // tam_fdatos their total. Releasing a block returns its range to the free
    // list, and later writes allocate from it and from tam_fdatos: with every
    // block at offset 0 (and tam_fdatos 0) released ranges would overlap one
    // another and the blocks still in use, and a later allocation would hand
    // out a range that a live block occupies. A key with empty data has no
    // data block (INTSAFE_INT64_MAX, 0).
    std::vector<blqocup*> entries;
    entries.reserve(plan.keys.size());
    uint64_t place = 0;
    for (const ImageKey& k : plan.keys) {
        EntryPtr e = make_entry(k.key);
        if (k.tamanyo_datos != 0) {
            e->offset_datos = static_cast<int64_t>(place);
            e->tamanyo_datos = k.tamanyo_datos;
            place += k.tamanyo_datos;
        }
        if (k.tamanyo_relaciones != 0) {
            e->offset_relaciones = static_cast<int64_t>(place);
            e->tamanyo_relaciones = k.tamanyo_relaciones;
            place += k.tamanyo_relaciones;
        }
        entries.push_back(e.get());
        h->claves.push_back(std::move(e));
    }
    h->tam_fdatos = place;

    // The slots are filled in the writer's slot order. Dead slots carry
    // nothing in the image, so the stored count could be anything up to 2^32
    // in a damaged one: they are not recreated, and the live slots are
    // numbered densely instead. No slot number is visible outside the handle,
    // and the order in which the blocks would be written is kept.
    for (uint32_t i : plan.data_order) {
        blqocup& e = *entries[i];
        e.posicion_bloque = h->bloques_en_memoria.add(&e, plan.keys[i].data);
        e.bloque_en_memoria = CIERTO;
    }
    for (uint32_t i : plan.relation_order) {
        blqocup& e = *entries[i];
        e.posicion_relacion = h->relaciones_en_memoria.add(&e, plan.keys[i].relations);
        e.relacion_en_memoria = CIERTO;
    }
    return h;
}

void set_simulated_writing(orvalo_s& orvalo, bool on) {
    if (on) {
        ORV_CHECK_AS(!orvalo.impedir_escritura_a_fichero,
                     "orvalo->impedir_escritura_a_fichero == FALSO");
        ORV_CHECK_AS(orvalo.tipo_acceso == SEM_ACC_LECTURA,
                     "orvalo->tipo_acceso == SEM_ACC_LECTURA");
        orvalo.tipo_acceso = SEM_ACC_ESCRITURA;
        orvalo.impedir_escritura_a_fichero = true;
    } else {
        ORV_CHECK_AS(orvalo.impedir_escritura_a_fichero,
                     "orvalo->impedir_escritura_a_fichero == CIERTO");
        ORV_CHECK_AS(orvalo.tipo_acceso == SEM_ACC_ESCRITURA,
                     "orvalo->tipo_acceso == SEM_ACC_ESCRITURA");
        orvalo.tipo_acceso = SEM_ACC_LECTURA;
        orvalo.impedir_escritura_a_fichero = false;
    }
}

}  // namespace orv

extern "C" {

ORVALO_API orvalo_t orvalo_crea_fichero_en_memoria(void) {
    return orv::diag::api_boundary([&] { return orv::new_memory_db().release(); });
}

ORVALO_API MemoryFile* orvalo_graba_en_fichmem(orvalo_t fichero) {
    return ORV_HANDLE_API(fichero, [&] {
        std::vector<unsigned char> image;
        orv::write_memory_image(*fichero, image);
        return orv::plat::new_memory_file(std::move(image)).release();
    });
}

ORVALO_API orvalo_t orvalo_lee_desde_fichmem(const MemoryFile* fichmem) {
    return orv::diag::api_boundary([&] {
        ORV_CHECK_NN(fichmem);
        // A stream still writing the file has not finished the image.
        ORV_CHECK_MSG(!fichmem->open_writer, "a SaveStream is still writing the memory file");
        return orv::read_memory_image(fichmem->bytes).release();
    });
}

ORVALO_API orvalo_t orvalo_permitir_escritura_simulada(orvalo_t orvalo, orvalo_bool permitir) {
    return ORV_HANDLE_API(orvalo, [&] {
        orv::set_simulated_writing(*orvalo, permitir != FALSO);
        return orvalo;
    });
}

}  // extern "C"
