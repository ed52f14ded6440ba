// A save whose write, truncation, fsync, creation or deletion fails: the
// failure is a fatal internal error naming the file and the system error,
// never a success and never silence; the handle keeps its changes; and the
// database on the disk stays what it was (or, once the save's backups are
// deleted, what the save made of it), never something in between.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/env.h"
#include "support/db_contents.h"
#include "support/db_state.h"
#include "support/fatal.h"
#include "support/fault_env.h"

namespace {

using orv::test::DbState;
using orv::test::fatal_expression;
using orv::test::FaultEnv;
using orv::test::FaultRule;
using orv::test::first_difference;
using orv::test::OpKind;
using orv::test::OpRecord;
using orv::test::pattern;
using orv::test::put;
using orv::test::read_state;
using orv::test::ScopedCurrentEnv;
using orv::test::strings_of;

// ---- Keys ------------------------------------------------------------------

std::string key_name(const char* prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%02d", prefix, i);
    return buf;
}

// ---- The databases before and after a save ----------------------------------

constexpr char kDir[] = "/vol/db";
constexpr char kBase[] = "/vol/db/stock";
const std::string kIdx = std::string(kBase) + ".idx";
const std::string kDat = std::string(kBase) + ".dat";
const std::string kIdxBackup = std::string(kBase) + ".id$";

constexpr int kOldKeys = 20;
size_t old_size(int i) { return 300 + (static_cast<size_t>(i) * 1237) % 3100; }

void fill_old(orvalo_t h) {
    for (int i = 0; i < kOldKeys; ++i)
        put(h, key_name("k", i), pattern(key_name("k", i), 1, old_size(i)));
    orvalo_relaciona_claves(h, "k00", "k01");
    orvalo_relaciona_claves(h, "k02", "k00");
}

void rewrite(orvalo_t h, int i, size_t size) {
    put(h, key_name("k", i), pattern(key_name("k", i), 2, size));
}

struct Scenario {
    const char* name;
    void (*change)(orvalo_t);
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    // Blocks rewritten in place, moved, deleted and added, relations changed:
    // every kind of write of a save.
    {"Mixed",
     [](orvalo_t h) {
         rewrite(h, 1, old_size(1));
         rewrite(h, 6, old_size(6) * 3);
         orvalo_borra_datos(h, "k09");
         orvalo_elimina_relacion_claves(h, "k00", "k01");
         orvalo_relaciona_claves(h, "k03", "k04");
         for (int i = 0; i < 6; ++i) put(h, key_name("n", i), pattern(key_name("n", i), 2, 2500));
     }},
    // Only the index changes: no data block is written.
    {"DeletionsOnly",
     [](orvalo_t h) {
         for (int i : {5, 7, 11}) orvalo_borra_datos(h, key_name("k", i).c_str());
     }},
    // Every key goes: a database without keys keeps no data file, but not
    // while a save that emptied it is undecided.
    {"AllKeysDeleted",
     [](orvalo_t h) {
         orvalo_elimina_relacion_claves(h, "k00", "k01");
         orvalo_elimina_relacion_claves(h, "k02", "k00");
         for (int i = 0; i < kOldKeys; ++i) orvalo_borra_datos(h, key_name("k", i).c_str());
     }},
};

class IoFailure : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(kBase, FALSO);
        ASSERT_NE(h, nullptr);
        fill_old(h);
        orvalo_cierra_fichero_sin_progreso(&h);
        old_snapshot_ = env_.snapshot();
        old_ = state_now();

        h = open_with_change();
        ASSERT_NE(h, nullptr);
        const uint64_t start = env_.mutating_ops();
        EXPECT_EQ(fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }), "");
        for (const OpRecord& r : env_.trace())
            if (r.index > start) save_ops_.push_back(r);
        orvalo_cierra_fichero_sin_progreso(&h);
        new_ = state_now();
        env_.restore(old_snapshot_);
        ASSERT_FALSE(save_ops_.empty());
        ASSERT_FALSE(old_ == new_);

        // The save is decided when its backup leaves the name <base>.id$ (it
        // is renamed aside): a failure up to then leaves the backup, which
        // the next open restores; a failure after it leaves the new
        // database, complete on the disk.
        // A save that overwrites nothing (version 5, deletions only) has no
        // backup: it is decided by the last write of its index record, the
        // one that marks it decided.
        bool backed_up = false;
        for (size_t i = 0; i < save_ops_.size(); ++i) {
            const OpRecord& op = save_ops_[i];
            if (op.kind == OpKind::kWrite && op.path == std::string(kBase) + ".jn$")
                backed_up = true;
            if (backed_up && (op.kind == OpKind::kRemove || op.kind == OpKind::kRename) &&
                op.path == kIdxBackup)
                decided_at_ = i + 1;
            if (!backed_up && op.kind == OpKind::kWrite && op.path == kIdx) decided_at_ = i + 1;
        }
        ASSERT_NE(decided_at_, 0u);
    }

    orvalo_t open_for_writing() {
        orvalo_t h = nullptr;
        std::string text;
        EXPECT_EQ(fatal_expression([&] { h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO); },
                                   &text),
                  "")
            << text;
        return h;
    }

    orvalo_t open_with_change() {
        env_.restore(old_snapshot_);
        orvalo_t h = open_for_writing();
        if (h != nullptr) GetParam().change(h);
        return h;
    }

    DbState state_now() { return orv::test::state_on_disk(kBase); }

    // Opens the database for writing (restoring it from its backups when a
    // save was cut short) and checks that it holds `want`.
    void expect_database(const DbState& want, const char* which) {
        orvalo_t h = open_for_writing();
        ASSERT_NE(h, nullptr) << "the database cannot be opened";
        DbState got;
        std::string text;
        ASSERT_EQ(fatal_expression([&] { got = read_state(h); }, &text), "") << text;
        EXPECT_TRUE(got == want) << "not the " << which
                                 << " database: " << first_difference(got, want);
        EXPECT_EQ(orvalo_con_grabacion_interrumpida(kBase), FALSO);
        orvalo_cierra_fichero_sin_guardar(&h);
    }

    // Runs the save with the faults already set and checks its report: a
    // fatal error whose text names `path` and the system error.
    void expect_failed_save(orvalo_t h, const std::string& path, int error) {
        std::string text;
        const std::string expr =
            fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }, &text);
        EXPECT_NE(expr, "") << "the save reported success";
        EXPECT_NE(text.find(path), std::string::npos)
            << "the report does not name " << path << ": " << text;
        const std::string system_error = orv::plat::error_text(-error);
        EXPECT_NE(text.find(system_error), std::string::npos)
            << "the report does not name " << system_error << ": " << text;
        EXPECT_EQ(orvalo_hay_cambios(h), CIERTO) << "the handle dropped its changes";
    }

    FaultEnv env_;
    ScopedCurrentEnv scope_{&env_};
    FaultEnv::Snapshot old_snapshot_;
    DbState old_, new_;
    std::vector<OpRecord> save_ops_;
    size_t decided_at_ = 0;  // 1-based index in save_ops_ of the index backup's deletion
};

std::string op_text(const OpRecord& r) {
    return std::string(orv::test::op_kind_name(r.kind)) + " " + r.path;
}

TEST_P(IoFailure, EveryFailureIsReportedAndTheDatabaseKept) {
    for (int error : {ENOSPC, EIO}) {
        for (size_t k = 1; k <= save_ops_.size(); ++k) {
            const OpRecord& op = save_ops_[k - 1];
            SCOPED_TRACE("operation " + std::to_string(k) + " of " +
                         std::to_string(save_ops_.size()) + " fails (" + op_text(op) +
                         "): " + orv::plat::error_text(-error));
            orvalo_t h = open_with_change();
            ASSERT_NE(h, nullptr);
            env_.fail_op(env_.mutating_ops() + k, error);
            expect_failed_save(h, op.path, error);
            // A single failure: closing without saving commits and closes
            // the files without another error.
            std::string text;
            EXPECT_EQ(fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); }, &text), "")
                << text;
            EXPECT_EQ(h, nullptr);
            if (k <= decided_at_)
                expect_database(old_, "old");
            else
                expect_database(new_, "new");
        }
    }
}

// The handle keeps its changes after a failed save: a later save that
// succeeds stores exactly them, and one that refuses leaves a database that
// opens as before (or, once the first save was decided, as after it).
TEST_P(IoFailure, ASaveAfterAFailedOneStoresOrRefuses) {
    for (size_t k = 1; k <= save_ops_.size(); ++k) {
        SCOPED_TRACE("operation " + std::to_string(k) + " failed (" + op_text(save_ops_[k - 1]) +
                     ")");
        orvalo_t h = open_with_change();
        ASSERT_NE(h, nullptr);
        env_.fail_op(env_.mutating_ops() + k, EIO);
        ASSERT_NE(fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }), "");
        // Without backups left behind, nothing stands in the way of saving
        // the changes the handle kept.
        const bool backups_left = orvalo_con_grabacion_interrumpida(kBase) != FALSO;
        std::string text;
        const std::string again =
            fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }, &text);
        if (again.empty()) {
            EXPECT_EQ(orvalo_hay_cambios(h), FALSO);
            orvalo_cierra_fichero_sin_progreso(&h);
            expect_database(new_, "new");
        } else {
            EXPECT_TRUE(backups_left) << "a save with nothing in its way failed: " << text;
            EXPECT_EQ(orvalo_hay_cambios(h), CIERTO);
            orvalo_cierra_fichero_sin_guardar(&h);
            if (k <= decided_at_)
                expect_database(old_, "old");
            else
                expect_database(new_, "new");
        }
    }
}

// The commits to disk one by one: the first fsync of the data file, of the
// index file and of the directory in a save fails, once or from then on.
struct SyncFault {
    const char* name;
    OpKind kind;
    const char* path;
};

TEST_P(IoFailure, AFailedFsyncIsReportedAndTheDatabaseKept) {
    const SyncFault faults[] = {
        {"data file", OpKind::kSync, kDat.c_str()},
        {"index file", OpKind::kSync, kIdx.c_str()},
        {"directory", OpKind::kSyncDir, kDir},
    };
    for (const SyncFault& f : faults) {
        // A save that writes no data block has no data file to commit.
        bool synced = false;
        for (const OpRecord& r : save_ops_)
            synced = synced || (r.kind == f.kind && r.path == f.path);
        if (!synced) continue;
        for (uint64_t count : {uint64_t{1}, UINT64_MAX}) {
            SCOPED_TRACE(std::string("fsync of the ") + f.name +
                         (count == 1 ? " fails once" : " fails from then on"));
            orvalo_t h = open_with_change();
            ASSERT_NE(h, nullptr);
            FaultRule rule;
            rule.first = env_.mutating_ops() + 1;
            rule.error = EIO;
            rule.count = count;
            rule.path_contains = f.path;
            rule.kind = f.kind;
            env_.add_fault(rule);
            expect_failed_save(h, f.path, EIO);
            env_.clear_faults();
            bool failed_one = false;
            for (const OpRecord& r : env_.trace())
                failed_one =
                    failed_one || (r.kind == f.kind && r.path == f.path && r.result == -EIO);
            EXPECT_TRUE(failed_one) << "no such fsync failed:\n" << env_.trace_text(40);
            orvalo_cierra_fichero_sin_guardar(&h);
            expect_database(old_, "old");
        }
    }
}

// The restore at the next open fails in the same way: the open ends in a
// fatal error naming the file and the system error, the backups stay, and an
// open without the fault restores the database as it was.
TEST_P(IoFailure, AFailedRestoreIsReportedKeepingBackups) {
    // A save that overwrites nothing (version 5, deletions only) makes no
    // backup, and has nothing to restore.
    bool backed_up = false;
    for (const OpRecord& op : save_ops_)
        if (op.kind == OpKind::kWrite && op.path == std::string(kBase) + ".jn$") backed_up = true;
    if (!backed_up) GTEST_SKIP() << "this save makes no backup";
    size_t first_live_write = 0;
    for (size_t i = 0; i < save_ops_.size() && first_live_write == 0; ++i)
        if (save_ops_[i].kind == OpKind::kWrite &&
            (save_ops_[i].path == kDat || save_ops_[i].path == kIdx))
            first_live_write = i + 1;
    ASSERT_NE(first_live_write, 0u);
    orvalo_t h = open_with_change();
    ASSERT_NE(h, nullptr);
    env_.fail_op(env_.mutating_ops() + first_live_write + 1, EIO);
    ASSERT_NE(fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }), "");
    orvalo_cierra_fichero_sin_guardar(&h);
    ASSERT_EQ(orvalo_con_grabacion_interrumpida(kBase), CIERTO);
    const FaultEnv::Snapshot interrupted = env_.snapshot();

    const uint64_t start = env_.mutating_ops();
    h = open_for_writing();
    ASSERT_NE(h, nullptr);
    std::vector<OpRecord> restore_ops;
    for (const OpRecord& r : env_.trace())
        if (r.index > start) restore_ops.push_back(r);
    orvalo_cierra_fichero_sin_guardar(&h);
    ASSERT_FALSE(restore_ops.empty());

    for (int error : {ENOSPC, EIO}) {
        for (size_t j = 1; j <= restore_ops.size(); ++j) {
            const OpRecord& op = restore_ops[j - 1];
            SCOPED_TRACE("operation " + std::to_string(j) + " of the restore fails (" +
                         op_text(op) + "): " + orv::plat::error_text(-error));
            env_.restore(interrupted);
            env_.fail_op(env_.mutating_ops() + j, error);
            std::string text;
            const std::string expr = fatal_expression(
                [&] { h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO); }, &text);
            if (expr.empty()) {
                ADD_FAILURE() << "the open reported success";
                orvalo_cierra_fichero_sin_guardar(&h);
            } else {
                EXPECT_NE(text.find(op.path), std::string::npos)
                    << "the report does not name " << op.path << ": " << text;
                EXPECT_NE(text.find(orv::plat::error_text(-error)), std::string::npos)
                    << "the report does not name the system error: " << text;
            }
            // The index backup goes last of all: while it is there, the
            // restore is done again.
            if (op.kind != OpKind::kSyncDir && op.kind != OpKind::kRemove) {
                EXPECT_EQ(orvalo_con_grabacion_interrumpida(kBase), CIERTO);
            }
            expect_database(old_, "old");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, IoFailure, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
