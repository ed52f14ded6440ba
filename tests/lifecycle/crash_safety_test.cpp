// A save with backups survives a crash at any instant: after a power cut at
// every mutating operation of a save, and after a SIGKILL of a process in the
// middle of a large save, the next open for writing finds the database either
// as it was before the save or as the save meant to leave it, never a mix of
// the two and never unopenable.
//
// The power cuts run in the in-memory FaultEnv: at a cut, the writes made
// since a file's last fsync reach it in any subset (or all, or none), and the
// last one may be torn at a 512-byte boundary; directory entries survive only
// when their directory was synced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvalo.h"
#include "platform/env.h"
#include "src/index/index_file.h"
#include "support/db_contents.h"
#include "support/db_state.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "support/file_bytes.h"
#include "support/index_v5_layout.h"
#include "support/test_db.h"

namespace {

using orv::test::CrashMode;
using orv::test::DbState;
using orv::test::fatal_expression;
using orv::test::FaultEnv;
using orv::test::file_bytes;
using orv::test::first_difference;
using orv::test::kV5BaseLengthAt;
using orv::test::le_at;
using orv::test::NameMode;
using orv::test::OpKind;
using orv::test::OpRecord;
using orv::test::pattern;
using orv::test::put;
using orv::test::read_state;
using orv::test::ScopedCurrentEnv;
using orv::test::strings_of;
using orv::test::v5_layout;
using orv::test::V5Layout;

// ---- Keys ------------------------------------------------------------------

// ---- The databases before and after a save ----------------------------------

constexpr char kBase[] = "/vol/db/stock";
const std::string kIdx = std::string(kBase) + ".idx";
const std::string kDat = std::string(kBase) + ".dat";
const std::string kIdxBackup = std::string(kBase) + ".id$";
const std::string kDatBackup = std::string(kBase) + ".da$";
const std::string kMarker = std::string(kBase) + ".$$$";

std::string key_name(const char* prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%02d", prefix, i);
    return buf;
}

constexpr int kOldKeys = 24;

// Sizes that cross 512-byte sectors at every kind of boundary.
size_t old_size(int i) { return 300 + (static_cast<size_t>(i) * 1237) % 3100; }

// The database every scenario starts from: 24 keys and a few relations,
// written so that the blocks of k16..k23 lie at the end of the data file.
void fill_old(orvalo_t h) {
    auto add = [&](int i) { put(h, key_name("k", i), pattern(key_name("k", i), 1, old_size(i))); };
    for (int i = 0; i < 16; ++i) add(i);
    orvalo_relaciona_claves(h, "k00", "k01");
    orvalo_relaciona_claves(h, "k00", "k02");
    orvalo_relaciona_claves(h, "k03", "k04");
    orvalo_relaciona_claves(h, "k05", "k00");
    for (int i = 16; i < kOldKeys; ++i) add(i);
}

void rewrite(orvalo_t h, int i, size_t size) {
    put(h, key_name("k", i), pattern(key_name("k", i), 2, size));
}

void remove_key(orvalo_t h, int i) { orvalo_borra_datos(h, key_name("k", i).c_str()); }

// What a scenario's save does to the length of the data file and to the
// index file; checked on the save without faults, so that each scenario
// covers what its name says.
enum class Length { kSame, kLonger, kShorter, kAny };
enum class IndexWrite {
    kAny,
    kAppend,    // version 5: a record appended, nothing before it changed
    kNewBase,   // version 5: a base alone, of a new serial (after records, if of version 5)
    kVersion4,  // a file of version 4 in place of one of version 5
};

struct Scenario {
    const char* name;
    void (*change)(orvalo_t);
    Length length;
    // The index file version of the database made (0: as this run makes
    // new databases), and saves made on it before the one that is cut.
    uint16_t version = 0;
    void (*prepare)(orvalo_t) = nullptr;
    IndexWrite index = IndexWrite::kAny;
};

const Scenario kScenarios[] = {
    {"RewriteInPlace",
     [](orvalo_t h) {
         for (int i = 0; i < kOldKeys; ++i) rewrite(h, i, old_size(i));
     },
     Length::kSame},
    {"NewKeys",
     [](orvalo_t h) {
         for (int i = 0; i < 30; ++i)
             put(h, key_name("n", i),
                 pattern(key_name("n", i), 2, 900 + 97 * static_cast<size_t>(i)));
         orvalo_relaciona_claves(h, "k00", "n00");
         orvalo_relaciona_claves(h, "n01", "n02");
     },
     Length::kLonger},
    {"DeletedKeys",
     [](orvalo_t h) {
         for (int i : {7, 9, 11, 13}) remove_key(h, i);
     },
     Length::kSame},
    {"GrownBlocks",
     [](orvalo_t h) {
         for (int i = 6; i <= 12; ++i) rewrite(h, i, old_size(i) * 3);
     },
     Length::kLonger},
    {"ShrunkFile",
     [](orvalo_t h) {
         // The last blocks go, and one more block is written: the save
         // then sets the data file's length.
         for (int i = 16; i < kOldKeys; ++i) remove_key(h, i);
         rewrite(h, 2, old_size(2));
     },
     Length::kShorter},
    {"Mixed",
     [](orvalo_t h) {
         rewrite(h, 1, old_size(1));
         rewrite(h, 8, old_size(8) / 3);
         rewrite(h, 14, old_size(14) * 2);
         remove_key(h, 10);
         remove_key(h, 23);
         orvalo_elimina_relacion_claves(h, "k00", "k01");
         orvalo_relaciona_claves(h, "k03", "k12");
         for (int i = 0; i < 5; ++i) put(h, key_name("m", i), pattern(key_name("m", i), 2, 2000));
     },
     Length::kAny},
    // Space freed in the same session and written again: blocks of keys that
    // were live at the last save, now holding other keys' bytes.
    {"ReusedFreedSpace",
     [](orvalo_t h) {
         for (int i : {7, 9, 13}) remove_key(h, i);
         for (int i : {7, 9, 13})
             put(h, key_name("r", i), pattern(key_name("r", i), 2, old_size(i)));
         rewrite(h, 11, old_size(3) / 2);
         put(h, "r99", pattern("r99", 2, old_size(11)));
     },
     Length::kAny},
    // The last blocks freed and the file cut, while a block is written in
    // place: what the cut removes was live at the last save.
    {"ShrunkTailInPlace",
     [](orvalo_t h) {
         for (int i = 20; i < kOldKeys; ++i) remove_key(h, i);
         rewrite(h, 0, old_size(0));
         put(h, "t", pattern("t", 2, old_size(21) + 7));
     },
     Length::kShorter},
    {"AllKeysDeleted",
     [](orvalo_t h) {
         for (int i = 0; i < kOldKeys; ++i)
             orvalo_elimina_relaciones_clave(h, key_name("k", i).c_str());
         for (int i = 0; i < kOldKeys; ++i) remove_key(h, i);
     },
     Length::kShorter},
};

// ---- Saves of version 5 databases: appends, checkpoints, conversions ------

uint64_t file_length(const std::string& path) {
    return static_cast<uint64_t>(orv::plat::Env::current()->file_size(path));
}

// The base's length as the index file of version 5 gives it.
uint64_t base_length(const std::string& idx) { return le_at(file_bytes(idx), kV5BaseLengthAt, 8); }

void save(orvalo_t h) { orvalo_flush_fichero_sin_progreso(h); }

// A small change: one block rewritten in place, one key deleted, one added.
void small_change(orvalo_t h, uint32_t generation) {
    put(h, key_name("k", 3), pattern(key_name("k", 3), generation, old_size(3)));
    const int gone = 7 + static_cast<int>(generation % 5);
    if (orvalo_existe_clave(h, key_name("k", gone).c_str()) == CIERTO) remove_key(h, gone);
    put(h, key_name("s", static_cast<int>(generation)),
        pattern(key_name("s", static_cast<int>(generation)), generation, 700));
}

// Three saves of small changes: records after the base.
void three_records(orvalo_t h) {
    for (uint32_t g = 10; g < 13; ++g) {
        small_change(h, g);
        save(h);
    }
}

// One block rewritten in place, always the same size: records of one length.
void rewrite_k05(orvalo_t h, uint32_t generation) {
    put(h, key_name("k", 5), pattern(key_name("k", 5), generation, old_size(5)));
}

// Saves that each append a record of one key, up to the last one for which
// the records stay within their share of the base: the next such save writes
// a new base.
void records_up_to_the_limit(orvalo_t h) {
    const std::string idx = kIdx;
    uint64_t record = 0;
    for (uint32_t g = 20; g < 200; ++g) {
        const uint64_t before = file_length(idx);
        rewrite_k05(h, g);
        save(h);
        const uint64_t after = file_length(idx);
        if (after > before) record = after - before;
        const uint64_t base = base_length(idx);
        if (record > 0 && after > base && (after - base + record) * orv::kRecordsPerBase > base)
            return;
    }
    ADD_FAILURE() << "the records never reached their share of the base";
}

// Keys enough for a record of many entries to stay within its share of the
// base, and to pass 512 bytes (a torn write then leaves part of it).
void many_keys(orvalo_t h) {
    for (int i = 0; i < 150; ++i) put(h, key_name("m", i), pattern(key_name("m", i), 1, 100));
    save(h);
}

const Scenario kFormatScenarios[] = {
    {"Append5", [](orvalo_t h) { small_change(h, 2); }, Length::kAny, 5, nullptr,
     IndexWrite::kAppend},
    {"AppendOnRecords5", [](orvalo_t h) { small_change(h, 2); }, Length::kAny, 5, three_records,
     IndexWrite::kAppend},
    {"LargeAppend5",
     [](orvalo_t h) {
         for (int i = 0; i < 20; ++i)
             put(h, key_name("m", i * 7), pattern(key_name("m", i * 7), 2, 100));
         remove_key(h, 9);
     },
     Length::kSame, 5, many_keys, IndexWrite::kAppend},
    {"Checkpoint5", [](orvalo_t h) { rewrite_k05(h, 2); }, Length::kSame, 5,
     records_up_to_the_limit, IndexWrite::kNewBase},
    {"Convert4To5",
     [](orvalo_t h) {
         orvalo_set_version_a_grabar(h, 5);
         rewrite(h, 3, old_size(3));
     },
     Length::kSame, 4, nullptr, IndexWrite::kNewBase},
    {"Convert5To4",
     [](orvalo_t h) {
         orvalo_set_version_a_grabar(h, 4);
         rewrite(h, 3, old_size(3));
     },
     Length::kSame, 5, three_records, IndexWrite::kVersion4},
};

// Whether the save turned index file `before` into `after` as w says.
::testing::AssertionResult wrote_as(IndexWrite w, const std::string& before,
                                    const std::string& after) {
    const auto version = [](const std::string& f) { return le_at(f, 2, 2); };
    const auto failure = [&](const char* what) {
        return ::testing::AssertionFailure()
               << what << " (index file of version " << version(before) << ", " << before.size()
               << " bytes, then of version " << version(after) << ", " << after.size() << " bytes)";
    };
    switch (w) {
        case IndexWrite::kAny:
            break;
        case IndexWrite::kAppend:
            if (version(after) != 5 || !after.starts_with(before) || after.size() <= before.size())
                return failure("no record appended");
            break;
        case IndexWrite::kNewBase: {
            const std::optional<V5Layout> a = v5_layout(after);
            if (!a || !a->records.empty()) return failure("no base alone");
            if (version(before) == 5) {
                const std::optional<V5Layout> b = v5_layout(before);
                if (!b || b->records.empty()) return failure("no records before the new base");
                if (b->serial == a->serial) return failure("the base's serial did not change");
            }
            break;
        }
        case IndexWrite::kVersion4:
            if (version(before) != 5 || version(after) != 4) return failure("no conversion to 4");
            break;
    }
    return ::testing::AssertionSuccess();
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// ---- Running saves in the FaultEnv -------------------------------------------

struct CrashCase {
    CrashMode mode;
    uint64_t seed;
    NameMode names = NameMode::kSyncedOnly;
};

const char* mode_name(CrashMode mode) {
    switch (mode) {
        case CrashMode::kNone:
            return "none";
        case CrashMode::kAll:
            return "all";
        case CrashMode::kRandomSubset:
            return "random-subset";
        case CrashMode::kTornLast:
            return "torn-last";
    }
    return "?";
}

// A crash case as a trace line: the modes of contents and names, the seed.
std::string case_text(const CrashCase& c) {
    const char* names[] = {"synced names", "names in order", "any names"};
    return std::string("crash mode ") + mode_name(c.mode) + ", " +
           names[static_cast<int>(c.names)] + ", seed " + std::to_string(c.seed);
}

// The crash states tried at each cut point: the seeds move with the cut
// point, so that the random subsets differ from one point to the next. The
// directory entries made since a directory's last commit are lost, kept in
// the order they were made, or kept in any subset (a file system that may
// write them in another order).
std::vector<CrashCase> crash_cases(uint64_t k) {
    return {{CrashMode::kNone, 0},
            {CrashMode::kAll, 0},
            {CrashMode::kAll, 11 * k + 6, NameMode::kOrderedPrefix},
            {CrashMode::kAll, 11 * k + 7, NameMode::kAnySubset},
            {CrashMode::kTornLast, 11 * k + 1, NameMode::kOrderedPrefix},
            {CrashMode::kTornLast, 11 * k + 2, NameMode::kAnySubset},
            {CrashMode::kRandomSubset, 11 * k + 3},
            {CrashMode::kRandomSubset, 11 * k + 4, NameMode::kOrderedPrefix},
            {CrashMode::kRandomSubset, 11 * k + 5, NameMode::kAnySubset}};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

orvalo_t open_for_writing() {
    orvalo_t h = nullptr;
    std::string text;
    EXPECT_EQ(
        fatal_expression([&] { h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO); }, &text),
        "")
        << text;
    return h;
}

// The state of the database on the disk as it is now.
DbState state_now() { return orv::test::state_on_disk(kBase); }

class PowerCut : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(kBase, FALSO);
        ASSERT_NE(h, nullptr);
        if (GetParam().version != 0) orvalo_set_version_a_grabar(h, GetParam().version);
        fill_old(h);
        orvalo_cierra_fichero_sin_progreso(&h);
        if (GetParam().prepare != nullptr) {
            h = open_for_writing();
            ASSERT_NE(h, nullptr);
            GetParam().prepare(h);
            orvalo_cierra_fichero_sin_progreso(&h);
        }
        old_snapshot_ = env_.snapshot();
        old_ = state_now();

        // The save without faults: its operations, and the state it leaves.
        const size_t dat_before = env_.read_file(kDat)->size();
        const std::string idx_before = *env_.read_file(kIdx);
        save_ops_ = run_save(true);
        // The close after a save that leaves no key deletes the data file.
        const size_t dat_after = env_.read_file(kDat).value_or("").size();
        ASSERT_TRUE(wrote_as(GetParam().index, idx_before, *env_.read_file(kIdx)));
        new_ = state_now();
        plain_save_ops_ = run_save(false);
        env_.restore(old_snapshot_);

        ASSERT_FALSE(save_ops_.empty());
        ASSERT_FALSE(old_ == new_) << "the scenario changes nothing";
        switch (GetParam().length) {
            case Length::kSame:
                ASSERT_EQ(dat_after, dat_before);
                break;
            case Length::kLonger:
                ASSERT_GT(dat_after, dat_before);
                break;
            case Length::kShorter:
                ASSERT_LT(dat_after, dat_before);
                break;
            case Length::kAny:
                break;
        }
    }

    // Runs the scenario's save from the state before it, to its end, and
    // gives its operations, one a line.
    std::vector<std::string> run_save(bool with_backups) {
        env_.restore(old_snapshot_);
        orvalo_t h = open_for_writing();
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return {};
        if (!with_backups) orvalo_set_realizar_copia_seguridad_antes_grabar(h, FALSO);
        GetParam().change(h);
        const uint64_t start = env_.mutating_ops();
        EXPECT_EQ(fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }), "");
        std::vector<std::string> ops = lines_of(env_.trace_text(env_.mutating_ops() - start));
        orvalo_cierra_fichero_sin_progreso(&h);
        return ops;
    }

    // Starts the scenario's save from the state before it and lets the power
    // go after the save's kth operation; leaves the handle closed.
    void save_cut_after(uint64_t k, bool with_backups) {
        const std::vector<std::string>& ops = with_backups ? save_ops_ : plain_save_ops_;
        env_.restore(old_snapshot_);
        orvalo_t h = open_for_writing();
        ASSERT_NE(h, nullptr);
        if (!with_backups) orvalo_set_realizar_copia_seguridad_antes_grabar(h, FALSO);
        GetParam().change(h);
        const uint64_t start = env_.mutating_ops();
        env_.cut_power_after(start + k);
        std::string text;
        const std::string expr =
            fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); }, &text);
        // A save that loses the power before its last operation must say so.
        if (k < ops.size()) {
            EXPECT_NE(expr, "") << "the save reported success with the power off";
        }
        // The same save must have been cut at the same operation as the one
        // the cut point was counted on.
        ASSERT_EQ(env_.power_cut_at(), start + k);
        ASSERT_EQ(lines_of(env_.trace_text(1)).front(), ops[k - 1]);
        // The files are dead now: destroying the handle must neither crash
        // nor leak. Its commit of the files fails on them, and may say so,
        // naming the file and the error, as every failed commit does.
        if (fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); }, &text) != "") {
            EXPECT_NE(text.find(orv::plat::error_text(-EIO)), std::string::npos) << text;
        }
        EXPECT_EQ(h, nullptr);
    }

    FaultEnv env_;
    ScopedCurrentEnv scope_{&env_};
    FaultEnv::Snapshot old_snapshot_;
    DbState old_, new_;
    std::vector<std::string> save_ops_;        // the save's operations, one a line
    std::vector<std::string> plain_save_ops_;  // the same without backups
};

enum class Outcome { kOld, kNew, kOther };

TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewDatabase) {
    const uint64_t n = save_ops_.size();
    std::map<std::pair<uint64_t, int>, Outcome> outcomes;
    for (uint64_t k = 1; k <= n; ++k) {
        SCOPED_TRACE("power cut after operation " + std::to_string(k) + " of " + std::to_string(n) +
                     ": " + save_ops_[k - 1]);
        save_cut_after(k, true);
        if (HasFatalFailure()) return;
        const FaultEnv::Snapshot at_cut = env_.snapshot();
        const std::vector<CrashCase> cases = crash_cases(k);
        for (size_t c = 0; c < cases.size(); ++c) {
            SCOPED_TRACE(case_text(cases[c]));
            env_.restore(at_cut);
            env_.reboot(cases[c].mode, cases[c].seed, cases[c].names);

            // Opening for writing repairs whatever the save left.
            orvalo_t h = open_for_writing();
            ASSERT_NE(h, nullptr) << "the database cannot be opened";
            DbState got;
            std::string text;
            ASSERT_EQ(fatal_expression([&] { got = read_state(h); }, &text), "") << text;
            const Outcome outcome = got == old_   ? Outcome::kOld
                                    : got == new_ ? Outcome::kNew
                                                  : Outcome::kOther;
            outcomes[{k, static_cast<int>(c)}] = outcome;
            EXPECT_NE(outcome, Outcome::kOther)
                << "neither the old database (" << first_difference(got, old_)
                << ") nor the new one (" << first_difference(got, new_) << ")";
            EXPECT_EQ(orvalo_con_grabacion_interrumpida(kBase), FALSO);

            // The repaired database takes the next save like any other: its
            // free space and index agree with its data file.
            put(h, "after", pattern("after", 3, 1500));
            ASSERT_EQ(fatal_expression([&] { orvalo_cierra_fichero_sin_progreso(&h); }, &text), "")
                << text;
            DbState expected = got;
            expected["after"].data = pattern("after", 3, 1500);
            const DbState saved = state_now();
            EXPECT_TRUE(saved == expected) << first_difference(saved, expected);
            for (const std::string& leftover : {kIdxBackup, kDatBackup, kMarker})
                EXPECT_FALSE(env_.exists(leftover)) << leftover << " left after a save";
        }
    }
    // Both ends are reached: a cut at the start keeps the old database, a
    // cut after the last operation (nothing lost) gives the new one.
    EXPECT_EQ((outcomes[{1, 0}]), Outcome::kOld);
    EXPECT_EQ((outcomes[{n, 0}]), Outcome::kNew);
}

// Recovery itself may be cut short: a power cut at any operation of the
// restore from the backups leaves them in place, and the next open restores
// again. The save is cut at its first write into a live file, where the live
// files are being changed and only the backups hold the old database.
TEST_P(PowerCut, ARestoreCutShortIsRedoneAtTheNextOpen) {
    uint64_t first_live_write = 0;
    for (size_t i = 0; i < save_ops_.size() && first_live_write == 0; ++i) {
        const std::string& op = save_ops_[i];
        if (op.find(" write ") != std::string::npos &&
            (op.find(kDat) != std::string::npos || op.find(kIdx) != std::string::npos))
            first_live_write = i + 1;
    }
    ASSERT_NE(first_live_write, 0u);
    // A save that overwrites nothing (version 5, deletions only) makes no
    // backup, and has nothing to restore.
    bool backed_up = false;
    for (const std::string& op : save_ops_)
        if (op.find(" write ") != std::string::npos && op.find(".jn$") != std::string::npos)
            backed_up = true;
    if (!backed_up) GTEST_SKIP() << "this save makes no backup";
    save_cut_after(first_live_write, true);
    if (HasFatalFailure()) return;
    env_.reboot(CrashMode::kAll, 0);
    ASSERT_EQ(orvalo_con_grabacion_interrumpida(kBase), CIERTO);
    const FaultEnv::Snapshot interrupted = env_.snapshot();

    // The operations of one restore, counted on an open that runs to its end.
    const uint64_t start = env_.mutating_ops();
    orvalo_t h = open_for_writing();
    ASSERT_NE(h, nullptr);
    const uint64_t restore_ops = env_.mutating_ops() - start;
    orvalo_cierra_fichero_sin_guardar(&h);
    ASSERT_GT(restore_ops, 0u);

    for (uint64_t j = 1; j <= restore_ops; ++j) {
        env_.restore(interrupted);
        env_.cut_power_after(env_.mutating_ops() + j);
        fatal_expression([&] {
            h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO);
            if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
        });
        SCOPED_TRACE("restore cut after its operation " + std::to_string(j) + ": " +
                     lines_of(env_.trace_text(1)).front());
        if (h != nullptr) fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); });
        const FaultEnv::Snapshot at_cut = env_.snapshot();
        for (const CrashCase& c : crash_cases(j)) {
            SCOPED_TRACE(case_text(c));
            env_.restore(at_cut);
            env_.reboot(c.mode, c.seed, c.names);
            h = open_for_writing();
            ASSERT_NE(h, nullptr);
            DbState got;
            std::string text;
            ASSERT_EQ(fatal_expression([&] { got = read_state(h); }, &text), "") << text;
            EXPECT_TRUE(got == old_) << first_difference(got, old_);
            EXPECT_EQ(orvalo_con_grabacion_interrumpida(kBase), FALSO);
            orvalo_cierra_fichero_sin_guardar(&h);
        }
    }
}

// The contrast: a save with its backups switched off promises nothing about a
// crash. A cut during it may leave data blocks half written under an index
// that calls them good, or an index that cannot be read at all. The only thing
// asked of it here is what is asked of any damaged database: opening and
// reading it give a clear error or some contents, never a crash or undefined
// behaviour. It is deliberately not checked for being the old or new state.
TEST_P(PowerCut, NoBackupSaveNeverCrashesAReader) {
    const uint64_t n = plain_save_ops_.size();
    for (uint64_t k = 1; k <= n; ++k) {
        save_cut_after(k, false);
        if (HasFatalFailure()) return;
        const FaultEnv::Snapshot at_cut = env_.snapshot();
        for (const CrashCase& c : crash_cases(k)) {
            env_.restore(at_cut);
            env_.reboot(c.mode, c.seed, c.names);
            orvalo_t h = nullptr;
            fatal_expression([&] {
                h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO);
                if (h != nullptr) read_state(h);
            });
            if (h != nullptr) fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); });
        }
    }
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCut, ::testing::ValuesIn(kScenarios), scenario_name);
INSTANTIATE_TEST_SUITE_P(Formats, PowerCut, ::testing::ValuesIn(kFormatScenarios), scenario_name);

// ---- Version 5: the last record of a save cut short, and a reader ----------

// A database of version 5 whose base three records follow, and the save of a
// small change that appends a fourth.
class RecordCutShort : public ::testing::Test {
protected:
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(kBase, FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_set_version_a_grabar(h, 5);
        fill_old(h);
        orvalo_cierra_fichero_sin_progreso(&h);
        h = open_for_writing();
        ASSERT_NE(h, nullptr);
        three_records(h);
        orvalo_cierra_fichero_sin_progreso(&h);
        before_ = env_.snapshot();
        old_ = state_now();
        old_idx_ = *env_.read_file(kIdx);

        h = open_for_writing();
        ASSERT_NE(h, nullptr);
        small_change(h, 2);
        const uint64_t start = env_.mutating_ops();
        save(h);
        ops_.assign(env_.trace().end() - static_cast<ptrdiff_t>(env_.mutating_ops() - start),
                    env_.trace().end());
        orvalo_cierra_fichero_sin_progreso(&h);
        new_ = state_now();
        new_idx_ = *env_.read_file(kIdx);
        ASSERT_TRUE(new_idx_.starts_with(old_idx_) && new_idx_.size() > old_idx_.size())
            << "the save must append a record";
        for (size_t i = 0; i < ops_.size(); ++i) {
            if (ops_[i].path != kIdx) continue;
            if (ops_[i].kind == OpKind::kWrite) record_write_ = i + 1;
            if (ops_[i].kind == OpKind::kSync) record_sync_ = i + 1;
        }
        ASSERT_NE(record_write_, 0u);
        ASSERT_GT(record_sync_, record_write_);
        env_.restore(before_);
    }

    // The writer of the save, with its change made.
    orvalo_t changed_writer() {
        orvalo_t h = open_for_writing();
        if (h != nullptr) small_change(h, 2);
        return h;
    }

    FaultEnv env_;
    ScopedCurrentEnv scope_{&env_};
    FaultEnv::Snapshot before_;
    DbState old_, new_;
    std::string old_idx_, new_idx_;
    std::vector<OpRecord> ops_;  // the save's operations
    size_t record_write_ = 0;    // 1-based index in ops_ of the record's write
    size_t record_sync_ = 0;     // and of the commit of the index file
};

// The power goes while the record is written: whatever part of it reached
// the disk, the backup of the save, which holds the index file's old length,
// undoes it at the next open for writing. Without that backup the same file
// is a damaged index, refused.
TEST_F(RecordCutShort, APartOfTheLastRecordIsUndoneByItsBackup) {
    orvalo_t h = changed_writer();
    ASSERT_NE(h, nullptr);
    env_.cut_power_after(env_.mutating_ops() + record_write_);
    EXPECT_NE(fatal_expression([&] { save(h); }), "");
    fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); });
    env_.reboot(CrashMode::kAll);
    ASSERT_EQ(*env_.read_file(kIdx), new_idx_);
    const FaultEnv::Snapshot cut = env_.snapshot();
    const size_t record = new_idx_.size() - old_idx_.size();
    for (size_t part : {size_t{0}, size_t{1}, size_t{4}, size_t{8}, size_t{12}, record / 2,
                        record - 4, record - 1, record}) {
        SCOPED_TRACE(std::to_string(part) + " bytes of a record of " + std::to_string(record));
        env_.restore(cut);
        env_.write_file(kIdx, new_idx_.substr(0, old_idx_.size() + part));
        ASSERT_EQ(orvalo_con_grabacion_interrumpida(kBase), CIERTO);
        h = open_for_writing();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(*env_.read_file(kIdx), old_idx_);
        orvalo_cierra_fichero_sin_guardar(&h);
        const DbState got = state_now();
        EXPECT_TRUE(got == old_) << first_difference(got, old_);

        if (part == 0 || part == record) continue;
        env_.restore(cut);
        env_.write_file(kIdx, new_idx_.substr(0, old_idx_.size() + part));
        ASSERT_EQ(env_.remove(kIdxBackup), 0);
        std::string text;
        EXPECT_EQ(
            fatal_expression([&] { h = orvalo_abre_fichero(kBase, ORVALO_LECTURA, FALSO); }, &text),
            "a record of the index file is whole");
        EXPECT_NE(text.find(kIdx), std::string::npos) << text;
    }
}

// A reader that loaded the database, while the writer's save stops at any of
// its operations (its process ends there: the operation fails, the handle
// goes without saving) and the next writer restores the database or finds
// the save complete, and while a later save appends its own record: each
// time the reader takes its lock, it sees what an open sees, never a record
// of the save that was undone.
TEST_F(RecordCutShort, AReaderNeverSeesARecordOfAnUndoneSave) {
    // The save is decided when its backup leaves the name <base>.id$.
    size_t decided = 0;
    for (size_t i = 0; i < ops_.size(); ++i)
        if ((ops_[i].kind == OpKind::kRename || ops_[i].kind == OpKind::kRemove) &&
            ops_[i].path == kIdxBackup)
            decided = i + 1;
    ASSERT_GT(decided, record_sync_);
    const auto reader_sees = [](orvalo_t r, const DbState& want) {
        ASSERT_EQ(orvalo_bloquea(r), 1);
        DbState got;
        std::string text;
        EXPECT_EQ(fatal_expression([&] { got = read_state(r); }, &text), "") << text;
        orvalo_quita_bloqueo(r);
        EXPECT_TRUE(got == want) << first_difference(got, want);
    };
    for (size_t k = 1; k <= ops_.size(); ++k) {
        // At the commit of the index file, also with the record torn there.
        for (bool torn : {false, true}) {
            if (torn && k != record_sync_) continue;
            SCOPED_TRACE("the save stops at its operation " + std::to_string(k) + " of " +
                         std::to_string(ops_.size()) + (torn ? ", its record torn" : ""));
            env_.restore(before_);
            orvalo_t r = orvalo_abre_fichero(kBase, ORVALO_LECTURA, FALSO);
            ASSERT_NE(r, nullptr);
            orvalo_t w = changed_writer();
            ASSERT_NE(w, nullptr);
            env_.fail_op(env_.mutating_ops() + k, EIO);
            EXPECT_NE(fatal_expression([&] { save(w); }), "");
            fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&w); });
            if (torn)
                env_.write_file(kIdx, new_idx_.substr(0, (old_idx_.size() + new_idx_.size()) / 2));
            const DbState& outcome = k <= decided ? old_ : new_;

            // Before any writer came: a save cut short refuses the lock.
            int locked = 0;
            EXPECT_EQ(fatal_expression([&] { locked = orvalo_bloquea(r); }), "");
            if (locked == 1) {
                orvalo_quita_bloqueo(r);
                reader_sees(r, outcome);
            } else {
                EXPECT_EQ(orvalo_con_grabacion_interrumpida(kBase), CIERTO);
            }
            // The next writer restores.
            w = open_for_writing();
            ASSERT_NE(w, nullptr);
            orvalo_cierra_fichero_sin_guardar(&w);
            EXPECT_TRUE(state_now() == outcome);
            reader_sees(r, outcome);
            // A later save appends its record where the undone one was.
            w = open_for_writing();
            ASSERT_NE(w, nullptr);
            put(w, "after", pattern("after", 3, 500));
            save(w);
            orvalo_cierra_fichero_sin_progreso(&w);
            DbState later = outcome;
            later["after"].data = pattern("after", 3, 500);
            reader_sees(r, later);
            orvalo_cierra_fichero_sin_guardar(&r);
        }
    }
}

// ---- SIGKILL of a process in the middle of a large save ----------------------

// crash_saver (tests/helpers/crash_saver.cpp) in a process of its own. It
// prints "saving" just before its second save and "saved" after it.
class Saver {
public:
    Saver(const std::string& base, int keys, int size) {
        const std::string program = std::string(ORVALO_HELPER_DIR) + "/crash_saver";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{program, base, std::to_string(keys), std::to_string(size)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        from_child_ = out[0];
    }
    ~Saver() {
        kill_hard();
        if (from_child_ >= 0) close(from_child_);
    }
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line the helper printed; "" when it ended without one or took
    // longer than two minutes (a sanitizer build writes 100 MB slowly).
    std::string line() {
        std::string text;
        char c;
        while (from_child_ >= 0) {
            struct pollfd p {
                from_child_, POLLIN, 0
            };
            if (poll(&p, 1, 120000) <= 0) break;
            ssize_t r = read(from_child_, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || c == '\n') break;
            text += c;
        }
        return text;
    }

    void kill_hard() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        wait_exit();
    }

    // The wait status.
    int wait_exit() {
        int status = -1;
        if (pid_ > 0) {
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
};

constexpr int kKillKeys = 2000;
constexpr int kKillSize = 25000;  // 50 MB of data

std::string kill_key(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key-%05d", i);
    return buf;
}

// Opens the database the helper left, repairs it, and checks that every key
// is there and that a few hundred of them hold the bytes of one generation,
// the same for all. Returns that generation (0 on a failure).
uint32_t check_killed_database(const std::string& base) {
    orvalo_t h = nullptr;
    std::string text;
    EXPECT_EQ(fatal_expression(
                  [&] { h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO); }, &text),
              "")
        << text;
    EXPECT_NE(h, nullptr) << "the database cannot be opened";
    if (h == nullptr) return 0;
    uint32_t generation = 0;
    EXPECT_EQ(fatal_expression(
                  [&] {
                      EXPECT_EQ(strings_of(orvalo_obtener_claves_del_fichero(h)).size(),
                                static_cast<size_t>(kKillKeys));
                      for (int i = 0; i < kKillKeys; i += 7) {
                          const std::string key = kill_key(i);
                          DataBuffer* d = orvalo_lee_datos(h, key.c_str());
                          std::string got(reinterpret_cast<const char*>(d->datos), d->ocupado);
                          DataBuffer_destroy(&d);
                          if (generation == 0) {
                              for (uint32_t g : {1u, 2u})
                                  if (got == pattern(key, g, kKillSize)) generation = g;
                              ASSERT_NE(generation, 0u) << key << " holds bytes of no save";
                          }
                          ASSERT_EQ(got, pattern(key, generation, kKillSize))
                              << key << " is not of generation " << generation;
                      }
                  },
                  &text),
              "")
        << text;
    EXPECT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), FALSO);
    orvalo_cierra_fichero_sin_guardar(&h);
    return generation;
}

TEST(KilledSave, TheNextOpenFindsTheOldOrTheNewDatabase) {
    // A run to its end gives the length of the save, which spreads the kills
    // over all its phases: backups, data blocks, index, cleanup.
    std::chrono::steady_clock::duration save_time{};
    {
        orv::test::TempDir dir;
        const std::string base = dir.file("big");
        Saver saver(base, kKillKeys, kKillSize);
        ASSERT_TRUE(saver.started()) << ORVALO_HELPER_DIR "/crash_saver cannot be started";
        ASSERT_EQ(saver.line(), "saving");
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(saver.line(), "saved");
        save_time = std::chrono::steady_clock::now() - begin;
        const int status = saver.wait_exit();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(check_killed_database(base), 2u);
    }
    int old_seen = 0, new_seen = 0, restored = 0;
    for (double fraction : {0.0, 0.15, 0.35, 0.55, 0.75, 0.9}) {
        SCOPED_TRACE("killed at " + std::to_string(fraction) + " of the save");
        orv::test::TempDir dir;
        const std::string base = dir.file("big");
        {
            Saver saver(base, kKillKeys, kKillSize);
            ASSERT_TRUE(saver.started());
            ASSERT_EQ(saver.line(), "saving");
            std::this_thread::sleep_for(
                std::chrono::duration_cast<std::chrono::microseconds>(save_time * fraction));
            saver.kill_hard();
        }
        if (orvalo_con_grabacion_interrumpida(base.c_str()) != FALSO) ++restored;
        const uint32_t generation = check_killed_database(base);
        if (generation == 1) ++old_seen;
        if (generation == 2) ++new_seen;
    }
    RecordProperty("old_outcomes", old_seen);
    RecordProperty("new_outcomes", new_seen);
    // Kills that left the live files half written behind complete backups.
    RecordProperty("restored_from_backups", restored);
}

}  // namespace

namespace {

// The undo/redo history is written at every save of a writer that keeps it
// in its file, as part of the save: after a power cut at any operation of
// the save, the history beside the files is the one of the database they
// hold, so the last transaction undoes exactly what it did.
TEST(HistoryAtSave, EveryCutPointLeavesTheHistoryOfTheFilesBesideThem) {
    FaultEnv env;
    ScopedCurrentEnv scope(&env);
    auto get = [](orvalo_t h, const char* key) {
        if (orvalo_existe_clave(h, key) != CIERTO) return std::string("<none>");
        return orv::test::get(h, key);
    };
    auto done = [](orvalo_t h, uint32_t* pos) {
        return orvalo_informacion_transacciones_realizadas(h, nullptr, pos);
    };
    auto open = [] {
        orvalo_t h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO);
        EXPECT_NE(h, nullptr);
        if (h != nullptr) orvalo_activacion_inicial_de_transacciones(h, CIERTO);
        return h;
    };
    {
        orvalo_t h = orvalo_crea_fichero(kBase, FALSO);
        ASSERT_NE(h, nullptr);
        orvalo_activacion_inicial_de_transacciones(h, CIERTO);
        orvalo_inicio_transaccion(h, L"one", 1);
        put(h, "a", "1");
        orvalo_fin_transaccion(h, 100, nullptr);
        orvalo_cierra_fichero_sin_progreso(&h);
    }
    const FaultEnv::Snapshot before = env.snapshot();
    // The second transaction, saved but never closed: the handle goes as a
    // crash takes it.
    auto second_saved = [&](uint64_t cut_after) -> uint64_t {
        orvalo_t h = open();
        if (h == nullptr) return 0;
        orvalo_inicio_transaccion(h, L"two", 2);
        put(h, "a", pattern("a", 2, 900));
        put(h, "b", "2");
        orvalo_fin_transaccion(h, 100, nullptr);
        const uint64_t start = env.mutating_ops();
        if (cut_after > 0) env.cut_power_after(start + cut_after);
        fatal_expression([&] { orvalo_flush_fichero_sin_progreso(h); });
        const uint64_t ops = env.mutating_ops() - start;
        fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); });
        return ops;
    };
    const uint64_t last_ops = second_saved(0);
    ASSERT_GT(last_ops, 8u);
    for (uint64_t k = 1; k <= last_ops; ++k) {
        for (const CrashCase& c : crash_cases(k)) {
            SCOPED_TRACE("power cut after operation " + std::to_string(k) + ", " + case_text(c));
            env.restore(before);
            second_saved(k);
            env.reboot(c.mode, c.seed, c.names);
            orvalo_t h = open();
            ASSERT_NE(h, nullptr);
            uint32_t pos = 99;
            const bool is_new = get(h, "b") == "2";
            if (is_new) {
                EXPECT_EQ(get(h, "a"), pattern("a", 2, 900));
                EXPECT_EQ(done(h, &pos), 2u);
                EXPECT_EQ(pos, 1u);
            } else {
                EXPECT_EQ(get(h, "a"), "1");
                EXPECT_EQ(done(h, &pos), 1u);
                EXPECT_EQ(pos, 0u);
            }
            // The last transaction undoes what it did to these files.
            EXPECT_EQ(orvalo_deshacer_transaccion(h, nullptr), CIERTO);
            EXPECT_EQ(get(h, "b"), "<none>");
            EXPECT_EQ(get(h, "a"), is_new ? "1" : "<none>");
            orvalo_cierra_fichero_sin_guardar(&h);
            EXPECT_FALSE(env.exists(std::string(kBase) + ".tr#"));
        }
    }
}

}  // namespace
