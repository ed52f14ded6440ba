// Saving: pending blocks into the data file and the index file rewritten,
// behind backups that let the next open undo a save cut short by a crash.
#include <optional>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/process.h"
#include "platform/progress.h"
#include "src/core/file_names.h"
#include "src/index/index_file.h"
#include "src/lifecycle/backups.h"
#include "src/lifecycle/exclusion.h"
#include "src/lifecycle/lifecycle.h"
#include "src/storage/write_back.h"
#include "src/transactions/transaction_state.h"

namespace orv {
namespace {

// Saves of databases larger than this show a progress window.
constexpr uint64_t kProgressFrom = 0x1400000;  // 20 MiB

// Writes the pending blocks and the index into the live files and commits
// them. hay_cambios is left to the caller: with backups the changes count as
// saved only once the backups are gone (see write_with_backups).
// backed_up_index: the save's backup holds the old index file (or, false,
// only its old length); a write of the index that would overwrite it
// otherwise is refused before it starts.
// decide_after: the save has no backup, and its appended record is decided
// once written and committed (a version 5 save that overwrites nothing).
void write_live_files(orvalo_s& fichero, const WritePlan& plan, bool backed_up_index,
                      bool decide_after = false) {
    write_back(fichero, plan);
    ORV_CHECK_MSG(backed_up_index || plan_index_write(fichero) != IndexWrite::kRewrite,
                  "the backup of a save that rewrites the index holds the old one");
    // Either way the index file's date moves, which readers in other
    // processes notice.
    if (fichero.hay_cambios_en_idx)
        write_index(fichero, decide_after);
    else
        move_index_date(fichero);
    fichero.indice_en_disco_sin_claves = fichero.claves.empty();
    fichero.hay_cambios_en_idx = false;
    // The data file is now what the index names.
    fichero.desde_grabacion.reset();
}

void write_without_backups(orvalo_s& fichero) {
    write_live_files(fichero, plan_write_back(fichero), true);
    // Without backups nothing is promised after a crash; the history still
    // follows the files it describes.
    if (const auto history = history_for_save(fichero)) {
        prepare_history(fichero.base, *history);
        commit_prepared_history(fichero.base);
        history_written(fichero, *history);
    }
    fichero.hay_cambios = false;
}

void write_with_backups(orvalo_s& fichero, bool with_progress, const ChangeLocks& held) {
    ProgressWindow* window = nullptr;
    if (with_progress) {
        int64_t data_size = fichero.fdatos->file().size();
        if ((data_size > 0 && static_cast<uint64_t>(data_size) > kProgressFrom) ||
            fichero.tam_fdatos > kProgressFrom) {
            window = &progress_window();
            window->open(plat::message_text(94779), 0);
            window->text(plat::message_format(94780, fichero.base.c_str()), 2, true);
        }
    }
    // What the save will write is known before anything is: its backup
    // holds the old bytes of exactly what it overwrites.
    const WritePlan plan = plan_write_back(fichero);
    const IndexWrite index_plan = plan_index_write(fichero);
    // The history that goes with the saved files (see below).
    const std::optional<std::vector<unsigned char>> history = history_for_save(fichero);
    // A save that overwrites nothing the saved files hold — its blocks go to
    // space free at the last save or past the end, the data file is not cut,
    // and a version 5 index file takes a record at its end — needs no
    // backup: its record is written pending and decided once everything is
    // on disk, and until then the files are what the last save left.
    if (index_plan == IndexWrite::kAppend && !history && !save_was_interrupted(fichero.base) &&
        overwrites_nothing(fichero, plan)) {
        if (window) window->text(plat::message_format(32631, fichero.base.c_str()), 1, true);
        try {
            write_live_files(fichero, plan, false, true);
        } catch (...) {
            // What this save wrote of its undecided record moved the index
            // file's date: the handle follows it, so that the next save,
            // which cuts that record away, does not take it for another
            // process's.
            int64_t date = 0;
            if (fichero.fidx->file().mtime_ns(&date) == 0)
                fichero.fecha_idx = static_cast<uint64_t>(date);
            throw;
        }
        fichero.hay_cambios = false;
        if (window) window->close();
        return;
    }
    // A rewrite of the index file overwrites it: its old bytes are backed
    // up. An append (version 5) overwrites nothing: the old length, which
    // every backup holds, undoes it. A version 4 file is rewritten too when
    // the write-back makes its offsets 64 bits wide.
    const bool index_rewritten = index_plan == IndexWrite::kRewrite ||
                                 (fichero.version_a_grabar != 5 && !plan.nothing_pending &&
                                  offsets_flag_for(plan.new_length) != fichero.offsets_64);
    make_backups(fichero, plan, index_rewritten, window, held);
    if (window) window->text(plat::message_format(32631, fichero.base.c_str()), 1, true);
    write_live_files(fichero, plan, index_rewritten);
    // The history that goes with the saved files is prepared before the save
    // is committed and put in place after: a crash between leaves the old
    // files and the old history (the prepared one is undone with the
    // backups), or the new files and the prepared history, which the next
    // open for writing puts in place.
    if (history) prepare_history(fichero.base, *history);
    if (window) window->text(plat::message_format(94782, fichero.base.c_str()), 1, true);
    delete_backups(fichero);
    if (history) {
        commit_prepared_history(fichero.base);
        history_written(fichero, *history);
    }
    // Only now is the save decided: until the index backup is deleted, the
    // next open restores the database as it was, so a failure up to here
    // must leave the handle saying that its changes are not saved.
    fichero.hay_cambios = false;
    if (window) window->close();
}

}  // namespace

void save(orvalo_s& fichero, bool with_progress) {
    diag::ContextScope context("orvalo-i_flush_fichero: " + fichero.base);
    if (fichero.en_memoria || fichero.impedir_escritura_a_fichero ||
        fichero.tipo_acceso != SEM_ACC_ESCRITURA || !fichero.hay_cambios)
        return;
    // The writer's zone, held since the open, keeps every other writer out;
    // the whole files keep the readers out. Only under both is the state of
    // the files looked at.
    ChangeLocks held = hold_for_change(fichero, "the locks of a save could be obtained");
    // A handle whose operation failed (interrumpida) while the database shows
    // complete backups without a marker had a save fail after its backups
    // were made. That save may have left blocks only in the live files,
    // which the restore at the start of another save would undo: saving
    // again could report success over a database that lacks them, or holds
    // old blocks under a new index. Refuse, and leave the backups, from which
    // the next open restores the database as it was.
    ORV_CHECK_AS_MSG(!(fichero.interrumpida && save_was_interrupted(fichero.base)),
                     "no save of this handle was cut short after its backups",
                     fichero.base +
                         ": close without saving and open the database again, "
                         "which restores it as it was before the failed save");
    // No lost update: if another process saved since this handle read or
    // wrote the index, writing now would replace its save with a stale
    // index. Stop before anything is written.
    const uint64_t on_disk = index_date(fichero);
    ORV_CHECK_AS_MSG(
        on_disk == fichero.fecha_idx, "the index file is the one this handle loaded or last wrote",
        fichero.fidx->path() + " was saved by another process; the changes were not saved");
    const bool backups = fichero.copia_seguridad && !plat::env_flag("IDX_SIN_COPIA_SEG");
    if (backups)
        write_with_backups(fichero, with_progress, held);
    else
        write_without_backups(fichero);
}

}  // namespace orv
