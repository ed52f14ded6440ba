// The database handle: everything a caller's orvalo_t points at. The record is
// created by the opening and creating operations and destroyed by closing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvalo.h"
#include "src/index/index_changes.h"
#include "src/index/key_index.h"
#include "src/storage/pending_blocks.h"
#include "src/storage/saved_ranges.h"

namespace orv {
class FreeList;
namespace plat {
class FileView;
class OpenFile;
class RegionLock;
struct LockData;
}  // namespace plat
}  // namespace orv
struct infotrans;

namespace orv {
constexpr uint32_t kNoCopy = 0xFFFFFFFFu;  // indCopia of the database itself
}  // namespace orv

struct orvalo_s {
    explicit orvalo_s(uint32_t ind_copia);
    ~orvalo_s();
    orvalo_s(const orvalo_s&) = delete;
    orvalo_s& operator=(const orvalo_s&) = delete;

    uint16_t version = 0;        // version of the index file as loaded; 4 once written
    uint16_t tamClave = 0xFFFF;  // fixed key width of old index files, carried through
    uint32_t offsets_64 = 0;     // 1 when the index file holds 64-bit offsets
    std::wstring nombreBase;     // base path without extension
    std::string base;            // the same in UTF-8, for the file system
    std::unique_ptr<orv::plat::OpenFile> fdatos;  // the data file
    std::unique_ptr<orv::plat::OpenFile> fidx;    // the index file
    int32_t tipo_acceso = ORVALO_NO_ACCESIBLE;
    uint64_t fecha_idx = 0;                    // index file date (ns) as last loaded or written
    uint64_t tam_fdatos = 0;                   // logical length of the data file
    orv::KeyIndex claves;                      // every key entry in key order
    std::unique_ptr<orv::FreeList> libres;     // free blocks of the data file (never null)
    orv::PendingBlocks bloques_en_memoria;     // pending data blocks
    orv::PendingBlocks relaciones_en_memoria;  // pending relation blocks
    // Which writes of the next save overwrite what the saved index names.
    orv::SavedRanges desde_grabacion;
    // The index file version the next save writes: 4, or 5 (a base and the
    // records appended to it). The database's own once written.
    uint16_t version_a_grabar = 4;
    // Of a version 5 index file, as last read or written: the serial of its
    // base, the base's length, how many records follow it and where what was
    // read or written ends (a reader reads on from there).
    uint64_t serie_base = 0;
    uint64_t bytes_base = 0;
    uint64_t registros = 0;
    uint64_t fin_indice = 0;
    // What changed in the key index since (for an append).
    orv::IndexChanges cambios_indice;
    std::unique_ptr<orv::plat::RegionLock> bloqueo_idx;  // lock held on the index file
    // The writer's zone, held for as long as the handle may change the
    // database's files (write mode, not simulated, not in memory): write
    // access is granted to one handle at a time, whatever bloqueo_idx does.
    std::unique_ptr<orv::plat::RegionLock> zona_escritor;
    uint16_t numNiveles = 0;  // nesting of the read lock
    // A reader's view of the data file, valid only under the lock it was
    // made under (data_blocks.cpp); reads then copy instead of calling pread.
    std::unique_ptr<orv::plat::FileView> vista_fdatos;
    const orv::plat::RegionLock* vista_bajo_bloqueo = nullptr;
    std::unique_ptr<orv::plat::LockData> bloquear_al_reabrir;  // kept across a temporary close
    // Whether the files were held with exclusive access when they were
    // closed for a while: only then does the reopening take it again.
    bool exclusivo_al_reabrir = false;
    bool hay_cambios = false;                  // changed since the last save
    bool hay_cambios_en_idx = false;           // the index file must be rewritten at the next save
    Callback* callback_avisos = nullptr;       // the caller's warnings callback (owned)
    bool en_memoria = false;                   // lives in memory only
    bool impedir_escritura_a_fichero = false;  // simulated writing
    bool en_servidor = false;                  // driven by a server process
    bool abierta_para_reparar = false;         // opened by repair
    ::infotrans* infotrans = nullptr;          // transaction state, or null
    uint32_t indCopia;                         // numbered copy, or kNoCopy
    bool copia_seguridad = true;               // take backups before a save
    // Whether the index file on disk lists no key (as loaded or last written):
    // only then may closing delete the data file of a database without keys.
    bool indice_en_disco_sin_claves = true;

    // Library bookkeeping: how many operations on this handle are running (a
    // fatal error raised meanwhile leaves them half done), and whether one
    // ever was cut short that way; such a handle is never saved at exit.
    int op_depth = 0;
    bool interrumpida = false;
    // A reopening after a temporary close was refused: the handle has no
    // files and an index that may no longer be the database's, so every
    // operation on the database is refused until the handle is closed.
    bool reapertura_rechazada = false;
};

namespace orv {

// Counts an operation on a handle for the duration of a scope.
class HandleOp {
public:
    explicit HandleOp(orvalo_s* h) : h_(h) { ++h_->op_depth; }
    ~HandleOp() { --h_->op_depth; }
    HandleOp(const HandleOp&) = delete;
    HandleOp& operator=(const HandleOp&) = delete;

private:
    orvalo_s* h_;
};

// Refuses an operation on the database of a handle whose reopening after a
// temporary close was refused (fatal internal error).
void check_usable(const orvalo_s& h);

// The body of an exported operation on a handle: checks the handle is given
// (the report reads "(<name>) != NULL") and usable, counts the operation, and
// keeps every error inside the library (see diag::api_boundary).
#define ORV_HANDLE_API(handle, body)            \
    ::orv::diag::api_boundary([&] {             \
        ORV_CHECK_NN(handle);                   \
        ::orv::check_usable(*(handle));         \
        ::orv::HandleOp orv_handle_op_(handle); \
        return body();                          \
    })

// The same for the queries of the handle's own state, which stay answerable
// whatever became of its files, and for the reopening itself.
#define ORV_HANDLE_QUERY(handle, body)          \
    ::orv::diag::api_boundary([&] {             \
        ORV_CHECK_NN(handle);                   \
        ::orv::HandleOp orv_handle_op_(handle); \
        return body();                          \
    })

}  // namespace orv
