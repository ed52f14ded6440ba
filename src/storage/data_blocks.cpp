#include "src/storage/data_blocks.h"

#include <cstring>
#include <string>

#include "platform/crc32c.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/core/save_backup.h"
#include "src/keys/key_rules.h"
#include "src/storage/free_space.h"
#include "src/storage/pending_blocks.h"
#include "src/transactions/undo_hooks.h"

namespace orv {
namespace {

// Message "Cannot be locked for reading".
constexpr uint32_t kMsgCannotLockForReading = 94778;

PendingBlocks& pending_of(orvalo_s& f, bool relation) {
    return relation ? f.relaciones_en_memoria : f.bloques_en_memoria;
}

// Every check of a write, before anything changes.
void check_write(const orvalo_s& fichero, const DataBuffer& datos) {
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    ORV_CHECK_AS(datos.ocupado <= datos.tamanyo, "datos->ocupado <= datos->tamanyo");
    ORV_CHECK_MSG(datos.ocupado == 0 || datos.datos != nullptr, "a data buffer without bytes");
}

std::span<const unsigned char> bytes_of(const DataBuffer& d) { return {d.datos, d.ocupado}; }

// Reads size bytes at offset of the data file, or raises a fatal error that
// names the file: a short or stale buffer is never handed back as good.
void read_file_bytes(orvalo_s& f, int64_t offset, uint32_t size, unsigned char* out) {
    ORV_CHECK_MSG(f.fdatos != nullptr, "the data file is not open");
    plat::File& file = f.fdatos->file();
    int rc = plat::read_exact(file, static_cast<uint64_t>(offset), out, size);
    ORV_CHECK_AS_MSG(rc == 0, "the data block could be read",
                     file.path() + " at " + std::to_string(offset) + ", " + std::to_string(size) +
                         " bytes: " + plat::error_text(rc));
}

// The bytes of a block through the reader's view of the data file, or
// nullptr when they must be read with pread. A view is made at the first read
// under a lock and serves until that lock goes: while a reader holds its lock
// no save can run, so the file neither changes nor shrinks under the view.
// Writers never map: their own saves rewrite and shorten the file.
const unsigned char* mapped_block(orvalo_s& f, int64_t offset, uint32_t size) {
    if (f.tipo_acceso != SEM_ACC_LECTURA || f.bloqueo_idx == nullptr || f.fdatos == nullptr)
        return nullptr;
    if (f.vista_bajo_bloqueo != f.bloqueo_idx.get()) {
        forget_data_view(f);
        // One attempt per lock: a file that cannot be mapped is read with pread.
        f.vista_bajo_bloqueo = f.bloqueo_idx.get();
        plat::File& file = f.fdatos->file();
        const int64_t length = file.size();
        if (length > 0) f.vista_fdatos = file.map_read(static_cast<uint64_t>(length));
    }
    const plat::FileView* view = f.vista_fdatos.get();
    if (view == nullptr || offset < 0 || static_cast<uint64_t>(offset) > view->size() ||
        size > view->size() - static_cast<uint64_t>(offset))
        return nullptr;
    return view->data() + offset;
}

// Whether a block read from the data file matches the checksum its entry
// knows (true when the entry knows none).
bool block_sum_matches(const blqocup& entry, bool relation, const unsigned char* bytes) {
    const uint8_t bit = relation ? kCrcRelations : kCrcData;
    if ((entry.crc_conocido & bit) == 0) return true;
    const uint32_t size = relation ? entry.tamanyo_relaciones : entry.tamanyo_datos;
    const uint32_t want = relation ? entry.crc_relaciones : entry.crc_datos;
    return plat::crc32c(bytes, size) == want;
}

// A block read from the data file whose entry knows its checksum must match
// it: damaged bytes are an error that names the key and the file, never data.
void check_block_sum(const orvalo_s& f, const blqocup& entry, bool relation,
                     const unsigned char* bytes) {
    const bool sound = block_sum_matches(entry, relation, bytes);
    const int64_t offset = relation ? entry.offset_relaciones : entry.offset_datos;
    ORV_CHECK_AS_MSG(sound, "the block's checksum matches",
                     std::string(relation ? "the relation block" : "the data block") + " of key '" +
                         std::string(entry.key()) + "' in " +
                         (f.fdatos ? f.fdatos->path() : std::string("the data file")) + " at " +
                         std::to_string(offset) + " is damaged: its checksum does not match");
}

// Whether the index file is no longer the one the handle loaded (its date
// moved on: a save of another process), or its date cannot be read.
bool index_moved_on(const orvalo_s& f) {
    if (f.fidx == nullptr) return false;
    int64_t ns = 0;
    if (f.fidx->file().mtime_ns(&ns) != 0) return true;
    return static_cast<uint64_t>(ns) != f.fecha_idx;
}

}  // namespace

void forget_data_view(orvalo_s& fichero) {
    fichero.vista_fdatos.reset();
    fichero.vista_bajo_bloqueo = nullptr;
}

void make_pending(orvalo_s& fichero, blqocup& entry, bool relation,
                  std::span<const unsigned char> bytes) {
    PendingBlocks& pending = pending_of(fichero, relation);
    // The block's checksum goes with it into the entry.
    const uint32_t crc = plat::crc32c(bytes.data(), bytes.size());
    if (relation) {
        entry.crc_relaciones = crc;
        entry.crc_conocido |= kCrcRelations;
    } else {
        entry.crc_datos = crc;
        entry.crc_conocido |= kCrcData;
    }
    fichero.cambios_indice.changed(entry);
    // A version 5 index keeps the checksum of every block: a block rewritten
    // in place changes the index too.
    if (fichero.version_a_grabar == 5) fichero.hay_cambios_en_idx = true;
    uint8_t& flag = relation ? entry.relacion_en_memoria : entry.bloque_en_memoria;
    uint32_t& slot = relation ? entry.posicion_relacion : entry.posicion_bloque;
    if (flag == FALSO) {
        slot = pending.add(&entry, bytes);
        flag = CIERTO;
    } else {
        ORV_CHECK_AS(slot < pending.count(),
                     relation ? "blqocup->posicion_relacion < fichero->num_relaciones_en_memoria"
                              : "blqocup->posicion_bloque < fichero->num_bloques_en_memoria");
        pending.replace(slot, bytes);
    }
}

std::pair<blqocup*, uint32_t> insert_empty_entry(orvalo_s& fichero, std::string_view key) {
    EntryPtr e = make_entry(key);
    blqocup* raw = e.get();
    // Pending slots name their entry, not its position, so nothing else
    // needs updating when later entries move up by one.
    uint32_t pos = fichero.claves.insert(std::move(e));
    fichero.cambios_indice.changed(*raw);
    return {raw, pos};
}

void remove_entry(orvalo_s& fichero, uint32_t pos) {
    blqocup* blqocup = fichero.claves.at(pos);
    ORV_CHECK(blqocup->offset_datos == INTSAFE_INT64_MAX);
    ORV_CHECK(blqocup->tamanyo_datos == 0);
    ORV_CHECK(blqocup->offset_relaciones == INTSAFE_INT64_MAX);
    ORV_CHECK(blqocup->tamanyo_relaciones == 0);
    fichero.cambios_indice.erased(*blqocup);
    fichero.claves.erase_at(pos);
}

static void release_block(orvalo_s& fichero, blqocup& entry, bool relation) {
    PendingBlocks& pending = pending_of(fichero, relation);
    uint8_t& flag = relation ? entry.relacion_en_memoria : entry.bloque_en_memoria;
    uint32_t& slot = relation ? entry.posicion_relacion : entry.posicion_bloque;
    if (flag == CIERTO) {
        ORV_CHECK_AS(slot < pending.count(),
                     relation ? "blqocup->posicion_relacion < fichero->num_relaciones_en_memoria"
                              : "blqocup->posicion_bloque < fichero->num_bloques_en_memoria");
        pending.release(slot);
        flag = FALSO;
        slot = kNoSlot;
    }
    if (relation)
        release(fichero, &entry.offset_relaciones, &entry.tamanyo_relaciones);
    else
        release(fichero, &entry.offset_datos, &entry.tamanyo_datos);
    entry.crc_conocido &= relation ? ~kCrcRelations : ~kCrcData;
    fichero.cambios_indice.changed(entry);
}

void release_data_block(orvalo_s& fichero, blqocup& entry) {
    ORV_CHECK_AS(entry.tamanyo_datos > 0, "blqocup->tamanyo_datos > 0");
    release_block(fichero, entry, false);
}

void drop_data_block(orvalo_s& fichero, blqocup& entry) {
    if (entry.tamanyo_datos > 0) {
        release_data_block(fichero, entry);
        return;
    }
    ORV_CHECK(entry.bloque_en_memoria == FALSO);
    entry.offset_datos = INTSAFE_INT64_MAX;
    fichero.cambios_indice.changed(entry);
}

void release_relation_block(orvalo_s& fichero, blqocup& entry) {
    ORV_CHECK_AS(entry.tamanyo_relaciones > 0, "blqocup->tamanyo_relaciones > 0");
    release_block(fichero, entry, true);
}

bool read_block(orvalo_s& fichero, const blqocup& entry, uint32_t position, bool relation,
                unsigned char* out) {
    const uint32_t size = relation ? entry.tamanyo_relaciones : entry.tamanyo_datos;
    // No block (old index files hold keys without one, some with an offset):
    // nothing to read, and no zone of length 0 to lock.
    if (size == 0) return true;
    const bool in_memory =
        relation ? entry.relacion_en_memoria == CIERTO : entry.bloque_en_memoria == CIERTO;
    if (in_memory || fichero.en_memoria) {
        const PendingBlocks& pending = pending_of(fichero, relation);
        const uint32_t slot = relation ? entry.posicion_relacion : entry.posicion_bloque;
        if (relation) {
            ORV_CHECK_AS(entry.relacion_en_memoria == CIERTO,
                         "blqocup->relacion_en_memoria == CIERTO");
            ORV_CHECK_AS(slot < pending.count(),
                         "blqocup->posicion_relacion < fichero->num_relaciones_en_memoria");
        } else {
            ORV_CHECK_AS(entry.bloque_en_memoria == CIERTO, "blqocup->bloque_en_memoria == CIERTO");
            ORV_CHECK_AS(slot < pending.count(),
                         "blqocup->posicion_bloque < fichero->num_bloques_en_memoria");
        }
        const PendingBlocks::Slot& s = pending.slot(slot);
        ORV_CHECK_AS(s.entry == &entry, "strcmp(clave_en_memoria, clave) == 0");
        ORV_CHECK_AS(fichero.claves.position_of(entry) == position, "pos == pos_clave");
        ORV_CHECK(s.size == size);
        std::memcpy(out, s.bytes, size);
        return true;
    }
    const int64_t offset = relation ? entry.offset_relaciones : entry.offset_datos;
    // While this handle holds its index lock (a reader's lock or the writer's
    // zone) no other process can be saving, so the block needs no lock of
    // its own and the read costs one pread.
    if (fichero.bloqueo_idx != nullptr || fichero.zona_escritor != nullptr) {
        if (const unsigned char* at = mapped_block(fichero, offset, size)) {
            std::memcpy(out, at, size);
        } else {
            read_file_bytes(fichero, offset, size, out);
        }
        check_block_sum(fichero, entry, relation, out);
        return true;
    }
    plat::RegionLock zone = plat::lock_zone(*fichero.fdatos, static_cast<uint64_t>(offset), size,
                                            plat::LockMode::kShared);
    // Refused while another process is saving (it holds the data file
    // whole): the bytes there may be half written, and a buffer of zeros
    // would pass for data. Refused too after a save that was cut short (its
    // backup stands, and no save runs while the zone is held): the bytes it
    // wrote in place are undone by the restore, and are no data of the
    // database. Either way the caller's lock call says when it may read.
    if (!zone.valid() || (fichero.indCopia == kNoCopy && save_backup_stands(fichero.base))) {
        diag::user_warning(plat::message_text(kMsgCannotLockForReading));
        return false;
    }
    read_file_bytes(fichero, offset, size, out);
    if (!block_sum_matches(entry, relation, out) && index_moved_on(fichero)) {
        // Read without the handle's lock: another process saved since this
        // handle loaded its index, so the entry may place a block that was
        // rewritten or moved since. The bytes are not handed back, and the
        // data file is not called damaged; the caller takes its lock, which
        // loads the index as it is now, and reads again.
        diag::user_warning(plat::message_text(kMsgCannotLockForReading));
        return false;
    }
    check_block_sum(fichero, entry, relation, out);
    return true;
}

void fail_refused_read(const orvalo_s& fichero, std::string_view key) {
    const std::string file = fichero.fdatos != nullptr ? fichero.fdatos->path() : fichero.base;
    diag::raise("the data file could be locked for reading", __FILE__, __LINE__,
                file + ": key '" + std::string(key) + "'");
}

DataBuffer* try_read_data(orvalo_s& fichero, std::string_view key) {
    uint32_t pos = 0;
    blqocup* entry = fichero.claves.get(key, &pos);
    bool existe_clave = entry != nullptr;
    ORV_CHECK_MSG(existe_clave == CIERTO, std::string(key));
    plat::DataBufferPtr buf(plat::new_data_buffer(entry->tamanyo_datos));
    if (!read_block(fichero, *entry, pos, false, buf->datos)) return nullptr;
    buf->ocupado = entry->tamanyo_datos;
    return buf.release();
}

DataBuffer* read_data(orvalo_s& fichero, std::string_view key) {
    DataBuffer* datos = try_read_data(fichero, key);
    if (datos == nullptr) fail_refused_read(fichero, key);
    return datos;
}

bool write_data(orvalo_s& fichero, std::string_view key, const DataBuffer& datos, bool record_undo,
                NewKey new_key) {
    check_write(fichero, datos);
    // No key is empty, not even in an index file: refused as any invalid key.
    if (key.empty()) check_new_key(key);
    const bool recording = record_undo && undo::recording(fichero);
    uint32_t pos = 0;
    KeyIndex::Place at;
    blqocup* entry = fichero.claves.get(key, &pos, &at);
    if (entry != nullptr) {
        if (recording) {
            DataBuffer* old = try_read_data(fichero, key);
            // The undo record needs the data the write replaces.
            if (old == nullptr) return false;
            if (old->ocupado == datos.ocupado &&
                (datos.ocupado == 0 || std::memcmp(old->datos, datos.datos, datos.ocupado) == 0)) {
                DataBuffer_destroy(&old);
                return false;
            }
            undo::record_modify_data(fichero, key, old);
        }
        if (datos.ocupado > 0 && entry->tamanyo_datos == datos.ocupado) {
            // Same length: the block keeps its place and only its bytes change.
            make_pending(fichero, *entry, false, bytes_of(datos));
            fichero.hay_cambios = true;
            return true;
        }
        drop_data_block(fichero, *entry);
    } else {
        if (new_key == NewKey::kMustBeValid) check_new_key(key);
        if (recording) undo::record_create_key(fichero, key);
        // The lookup above found the place: no second descent.
        EntryPtr e = make_entry(key);
        entry = e.get();
        fichero.claves.insert_at(at, std::move(e));
        fichero.cambios_indice.changed(*entry);
    }
    ORV_CHECK(entry->key() == key);
    blqocup* blqocup = entry;
    ORV_CHECK(blqocup->offset_datos == INTSAFE_INT64_MAX);
    ORV_CHECK(blqocup->tamanyo_datos == 0);
    // Empty data is a key without a data block.
    if (datos.ocupado > 0) {
        Place place = allocate(fichero, datos.ocupado);
        entry->offset_datos = place.offset;
        entry->tamanyo_datos = place.size;
        make_pending(fichero, *entry, false, bytes_of(datos));
    }
    fichero.hay_cambios = true;
    fichero.hay_cambios_en_idx = true;
    return true;
}

bool delete_key(orvalo_s& fichero, std::string_view key) {
    uint32_t pos = position_of_existing(fichero.claves, key);
    blqocup* blqocup = fichero.claves.at(pos);
    ORV_CHECK(blqocup->tamanyo_relaciones == 0);
    ORV_CHECK(blqocup->offset_relaciones == INTSAFE_INT64_MAX);
    ORV_CHECK_AS(fichero.tipo_acceso == SEM_ACC_ESCRITURA,
                 "fichero->tipo_acceso == SEM_ACC_ESCRITURA");
    if (undo::recording(fichero)) {
        DataBuffer* old = try_read_data(fichero, key);
        if (old == nullptr) return false;
        undo::record_delete_key(fichero, key, old);
    }
    drop_data_block(fichero, *blqocup);
    remove_entry(fichero, pos);
    fichero.hay_cambios = true;
    fichero.hay_cambios_en_idx = true;
    return true;
}

}  // namespace orv
