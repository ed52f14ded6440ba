// Compaction: the compact copy of a database under another base path, and
// emptying a database in place.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/progress.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"
#include "src/index/entry.h"
#include "src/lifecycle/exclusion.h"
#include "src/lifecycle/lifecycle.h"
#include "src/lifecycle/read_locks.h"
#include "src/maintenance/file_set.h"
#include "src/maintenance/maintenance.h"
#include "src/maintenance/owned_handle.h"
#include "src/relations/relation_store.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"
#include "src/transactions/infotrans.h"
#include "src/transactions/transaction.h"

namespace orv::maint {
namespace {

constexpr uint32_t kMsgCompressing = 94788;  // "Compressing database"
constexpr uint32_t kMsgSaving = 94779;       // "Saving database"
// The base path a compact copy is written under until it is complete.
constexpr const char* kAsideSuffix = "$compacting";

std::string message(uint32_t id) { return std::string(plat::message_text(id)); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

// Copies one key of the source into the destination: its data, then its
// relations, so that each key's blocks are allocated one after the other.
void copy_key(orvalo_s& origen, orvalo_s& destino, const std::string& key) {
    const blqocup* entry = origen.claves.get(key);
    ORV_CHECK_NN(entry);
    if (entry->tamanyo_datos > 0) {
        plat::DataBufferPtr datos(read_data(origen, key));
        write_data(destino, key, *datos, false);
    } else {
        // A key without data (possible in index files of old versions) has
        // no block to write; it is created as it is.
        insert_empty_entry(destino, key);
        destino.hay_cambios = true;
        destino.hay_cambios_en_idx = true;
    }
    if (entry->tamanyo_relaciones == 0) return;
    rel::IdxrelPtr relaciones = rel::read_relations(origen, key);
    // A block that decodes to two empty lists has nothing to carry.
    if (relaciones->padres->items.empty() && relaciones->hijos->items.empty()) return;
    rel::install(destino, rel::prepare_store(destino, key, relaciones));
}

// The undo/redo history names keys that are gone after an emptying: undoing
// or redoing one of its records would bring back a key of the emptied
// database or fail on a key that no longer exists. The history goes, and a
// named transaction in progress loses the records made so far (it stays
// open, and ends with no operation unless more changes follow). An unnamed
// one, opened by changes made outside any transaction, goes altogether: it
// would otherwise stand open with no record, which the next start, undo or
// redo refuses to close.
void forget_history(orvalo_s& fichero) {
    infotrans* st = fichero.infotrans;
    if (st == nullptr) return;
    trans::trim(*st, 0);
    if (st->transaccion_ops_intermedias != nullptr) {
        st->transaccion_ops_intermedias = nullptr;
        st->transaccion_en_curso.reset();
    } else if (st->transaccion_en_curso != nullptr) {
        st->transaccion_en_curso->operaciones.clear();
    }
}

// The copy aside that did not reach its place is removed, also while a
// fatal error unwinds (a source block that cannot be read, a full disk): a
// half-written copy is never left behind. Armed only once this compaction
// made the copy: before, the name may be another compaction's.
class UnfinishedCopy {
public:
    UnfinishedCopy(OwnedHandle& copy, std::string base) : copy_(copy), base_(std::move(base)) {}
    ~UnfinishedCopy() {
        if (!armed_) return;
        copy_.discard();
        std::string ignored;
        diag::guarded([&] { delete_file_set(base_); }, &ignored);
    }
    UnfinishedCopy(const UnfinishedCopy&) = delete;
    UnfinishedCopy& operator=(const UnfinishedCopy&) = delete;
    void arm() { armed_ = true; }
    void finished() { armed_ = false; }

private:
    OwnedHandle& copy_;
    std::string base_;
    bool armed_ = false;
};

// Whether the copy aside can be created at path: a folder that refuses it
// refuses the compaction; a fault of the disk is a fatal internal error.
bool can_create(const std::string& path) {
    std::unique_ptr<plat::OpenFile> probe;
    const int rc = plat::OpenFile::open(path, plat::OpenMode::kCreateReadWrite,
                                        plat::LockMode::kExclusive, &probe);
    if (rc < 0 && is_refusal(rc)) return false;
    must(rc, "the copy could be created", path);
    return true;
}

// The read lock of a compaction's source, for as long as the copy runs.
// A writer needs none: its own zone keeps every other save out.
class SourceReadLock {
public:
    explicit SourceReadLock(orvalo_s& fichero) : fichero_(fichero) {
        const bool reads_as_reader =
            fichero.tipo_acceso != SEM_ACC_ESCRITURA || fichero.impedir_escritura_a_fichero;
        if (fichero.en_memoria || !reads_as_reader) return;
        taken_ = take_read_lock(fichero, nullptr) == 1;
        refused_ = !taken_;
    }
    ~SourceReadLock() {
        if (taken_) release_read_lock(fichero_);
    }
    SourceReadLock(const SourceReadLock&) = delete;
    SourceReadLock& operator=(const SourceReadLock&) = delete;
    bool held() const { return !refused_; }

private:
    orvalo_s& fichero_;
    bool taken_ = false, refused_ = false;
};

}  // namespace

bool compact_copy(orvalo_s& idx_origen, const std::string& destino, bool forced,
                  bool refused_is_false, ProgressWindow& progreso, uint16_t version) {
    // Creating the destination empties it: it must not be the source.
    if (idx_origen.fidx != nullptr &&
        normalised_path(member_of(destino, kExtIndex)) == normalised_path(idx_origen.fidx->path()))
        return false;
    progreso.text(message(kMsgCompressing) + ": " + idx_origen.base, 2, true);
    // A source that reads as a reader does is read under its read lock for
    // the whole copy: no save of another process runs meanwhile, its index
    // is the database's as it stands, and the live files of a save cut short
    // (half written until a writer restores them) are never copied.
    SourceReadLock source_lock(idx_origen);
    if (!source_lock.held()) {
        if (refused_is_false) return false;
        ORV_CHECK_AS_MSG(false, "the source could be locked for reading", idx_origen.base);
    }
    // A copy into another version converts the database: never compact
    // already.
    const uint16_t written = version != 0 ? version : idx_origen.version_a_grabar;
    if (!forced && idx_origen.libres->count() == 0 && written == idx_origen.version) return false;

    // The copy is made aside and replaces what stands under the destination's
    // name only once it is complete and saved: a copy that fails half way (a
    // source block that cannot be read, a full disk) leaves the database that
    // was there as it was. Meanwhile the destination is held with exclusive
    // access, which is refused while any handle has it open, the source
    // included when a link makes another spelling of its path.
    Replacement target(destino);
    const std::string aside = destino + kAsideSuffix;
    OwnedHandle idx_destino;
    UnfinishedCopy unfinished(idx_destino, aside);
    if (target.claim() && can_create(member_of(aside, kExtIndex))) {
        // Armed only once the copy is this compaction's: another process may
        // have taken the name since the check (another compaction into the
        // same destination), and its copy is not ours to remove.
        idx_destino.reset(create_database(aside, true));
        if (idx_destino) unfinished.arm();
    }
    if (!idx_destino && refused_is_false) return false;
    ORV_CHECK_AS(idx_destino.get() != nullptr, "(idx_destino) != NULL");
    progreso.text(message(kMsgCompressing) + "...", 1, true);

    std::vector<std::string> claves;
    claves.reserve(idx_origen.claves.size());
    for (auto c = idx_origen.claves.cursor_at(0); c.valid(); c.next())
        claves.emplace_back(c.entry().key());
    const uint64_t n = claves.size();
    progreso.show_bar(true);
    progreso.set_limit(n > 0 ? n - 1 : 0);
    for (uint64_t i = 0; i < n; ++i) {
        progreso.set_value(i);
        copy_key(idx_origen, *idx_destino, claves[i]);
    }
    progreso.show_bar(false);

    progreso.text(message(kMsgSaving) + "...", 1, true);
    // The copy is a database even without keys: its index file is written.
    // Until it is installed it is nobody's truth (a copy cut short is
    // removed), so it is saved without a backup.
    idx_destino->copia_seguridad = false;
    idx_destino->version_a_grabar = version != 0 ? version : idx_origen.version_a_grabar;
    idx_destino->hay_cambios = true;
    idx_destino->hay_cambios_en_idx = true;
    idx_destino.close_saving();
    const bool installed =
        target.install(member_of(aside, kExtIndex), member_of(aside, kExtData)) == Outcome::kDone;
    if (!installed && refused_is_false) return false;
    ORV_CHECK_AS(installed, "(idx_destino) != NULL");
    unfinished.finished();
    return true;
}

bool compact_database(const std::string& origen, const std::string& destino, bool forced,
                      ProgressWindow& progreso, uint16_t version) {
    if (!database_exists(origen) || same_base(origen, destino)) return false;
    progreso.text(message(kMsgCompressing) + ": " + origen, 2, true);
    // A source that cannot be opened (its index file damaged, a save of it
    // cut short, its lock refused) is not compacted; that is no fault of
    // the caller's.
    OwnedHandle fuente;
    std::string error;
    const bool opened = diag::guarded(
        [&] {
            fuente.reset(open_database(origen, kNoCopy, ORVALO_LECTURA, false, false));
            if (fuente && lock_after_open(*fuente) != kOpenedReader) fuente.discard();
        },
        &error);
    if (!opened || !fuente) return false;
    const bool made = compact_copy(*fuente, destino, forced, true, progreso, version);
    fuente.close_saving();
    return made;
}

void empty_database(orvalo_s& orvalo) {
    ORV_CHECK_AS(orvalo.tipo_acceso == SEM_ACC_ESCRITURA,
                 "orvalo->tipo_acceso == SEM_ACC_ESCRITURA");
    ORV_CHECK_AS(orvalo.bloquear_al_reabrir == nullptr, "orvalo->bloquear_al_reabrir == NULL");
    // With simulated writing nothing may reach the files, and a database in
    // memory has none: only the handle's view is emptied.
    const bool files = !orvalo.en_memoria && !orvalo.impedir_escritura_a_fichero;
    std::optional<ChangeLocks> held;
    if (files) {
        ORV_CHECK_NN(orvalo.fidx);
        ORV_CHECK_NN(orvalo.fdatos);
        // Everything the emptying needs is held before anything is looked at
        // or deleted, so that a refusal leaves every file as it was: the
        // writer's zone, which the handle holds since it opened for writing
        // and which keeps every other writer out, then both whole files
        // exclusively, as a save takes them, so that no reader of another
        // process sees the files cut under it. The save below finds them
        // all held.
        held.emplace(hold_for_change(orvalo, "the locks of the emptying could be obtained"));
        // The save below would refuse an index file that another process
        // saved since this handle loaded it: refused here, before the
        // history goes.
        ORV_CHECK_AS_MSG(
            index_date(orvalo) == orvalo.fecha_idx,
            "the index file is the one this handle loaded or last wrote",
            orvalo.fidx->path() + " was saved by another process; the database was not emptied");
        // The undo/redo history names keys that are about to go. It goes
        // first: a crash between loses a history, never replays one.
        const std::string history = member(orvalo, kExtTransactions);
        if (plat::Env::current()->exists(history)) {
            remove_if_exists(history);
            sync_dir_of(history);
        }
    }
    // Forgotten before the save, which would otherwise write it back.
    forget_history(orvalo);
    // The pending slots name entries: they go before the entries do. Pending
    // blocks are not written back first: their bytes would be cut anyway.
    orvalo.bloques_en_memoria.clear();
    orvalo.relaciones_en_memoria.clear();
    orvalo.claves.clear();
    // Every key went: the next save writes the whole index file.
    orvalo.cambios_indice.stop();
    orvalo.libres->record_changes(false);
    orvalo.libres->clear();
    orvalo.tam_fdatos = 0;
    orvalo.offsets_64 = 0;
    if (files) {
        // An index file cut to length 0 is no database: it would not open
        // again, nor reload in a reader, after a close without a save or a
        // crash; and an index rewritten in place can be torn by a crash. The
        // empty database is therefore saved as any change is, behind the
        // backups of the old one (unless backups are switched off): a crash
        // at any instant leaves the old database or the empty one. The save
        // gives the index file a new date, which readers notice. The data
        // file is cut afterwards: the empty index names none of its bytes.
        orvalo.hay_cambios = true;
        orvalo.hay_cambios_en_idx = true;
        save(orvalo, false);
        plat::File& fd = orvalo.fdatos->file();
        const int resD = fd.truncate(0);
        ORV_CHECK_AS_MSG(resD == 0, "resD == 0", fd.path() + ": " + plat::error_text(resD));
        must(fd.sync(), "the file could be committed to disk", fd.path());
        orvalo.indice_en_disco_sin_claves = true;
    }
}

}  // namespace orv::maint

namespace {

namespace maint = orv::maint;

}  // namespace

extern "C" {

ORVALO_API orvalo_bool orvalo_compacta_base_datos(const wchar_t* nombreBase_origen,
                                                  const wchar_t* nombreBase_destino,
                                                  orvalo_bool forzar, ProgressWindow* progreso) {
    return orv::diag::api_boundary([&] {
        ORV_CHECK_NN(nombreBase_origen);
        ORV_CHECK_NN(nombreBase_destino);
        ORV_CHECK_NN(progreso);
        const std::string origen = maint::utf8_path(nombreBase_origen);
        const std::string destino = maint::utf8_path(nombreBase_destino);
        return maint::compact_database(origen, destino, forzar != FALSO, *progreso) ? CIERTO
                                                                                    : FALSO;
    });
}

ORVALO_API orvalo_bool orvalo_compacta_base_datos_en_version(const wchar_t* nombreBase_origen,
                                                             const wchar_t* nombreBase_destino,
                                                             orvalo_bool forzar,
                                                             ProgressWindow* progreso,
                                                             uint16_t version) {
    return orv::diag::api_boundary([&] {
        ORV_CHECK_NN(nombreBase_origen);
        ORV_CHECK_NN(nombreBase_destino);
        ORV_CHECK_NN(progreso);
        ORV_CHECK_MSG(version == 0 || version == 4 || version == 5,
                      "an index file version to write: 4 or 5 (0: the source's)");
        const std::string origen = maint::utf8_path(nombreBase_origen);
        const std::string destino = maint::utf8_path(nombreBase_destino);
        return maint::compact_database(origen, destino, forzar != FALSO, *progreso, version)
                   ? CIERTO
                   : FALSO;
    });
}

ORVALO_API void orvalo_crea_copia_compacta(orvalo_t fichero, const wchar_t* nombreBase_destino,
                                           ProgressWindow* progreso) {
    orvalo_t idx_origen = fichero;
    ORV_HANDLE_API(idx_origen, [&] {
        ORV_CHECK_NN(nombreBase_destino);
        ORV_CHECK_NN(progreso);
        maint::compact_copy(*idx_origen, maint::utf8_path(nombreBase_destino), true, false,
                            *progreso);
    });
}

ORVALO_API void orvalo_vacia(orvalo_t orvalo) {
    ORV_HANDLE_API(orvalo, [&] { maint::empty_database(*orvalo); });
}

}  // extern "C"
