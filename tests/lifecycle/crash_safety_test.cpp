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
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/fault_env.h"
#include "support/test_db.h"

namespace {

using orv::test::CrashMode;
using orv::test::DbState;
using orv::test::fatal_expression;
using orv::test::FaultEnv;
using orv::test::first_difference;
using orv::test::pattern;
using orv::test::put;
using orv::test::read_state;
using orv::test::ScopedCurrentEnv;
using orv::test::strings_of;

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

// What a scenario's save does to the length of the data file; checked on the
// save without faults, so that each scenario covers what its name says.
enum class Length { kSame, kLonger, kShorter, kAny };

struct Scenario {
    const char* name;
    void (*change)(orvalo_t);
    Length length;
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
    {"ShrunkTailWithInPlace",
     [](orvalo_t h) {
         for (int i = 20; i < kOldKeys; ++i) remove_key(h, i);
         rewrite(h, 0, old_size(0));
         put(h, "t", pattern("t", 2, old_size(21) + 7));
     },
     Length::kShorter},
    {"EveryKeyDeleted",
     [](orvalo_t h) {
         for (int i = 0; i < kOldKeys; ++i)
             orvalo_elimina_relaciones_clave(h, key_name("k", i).c_str());
         for (int i = 0; i < kOldKeys; ++i) remove_key(h, i);
     },
     Length::kShorter},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// ---- Running saves in the FaultEnv -------------------------------------------

struct CrashCase {
    CrashMode mode;
    uint64_t seed;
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

// The crash states tried at each cut point: the seeds move with the cut
// point, so that the random subsets differ from one point to the next.
std::vector<CrashCase> crash_cases(uint64_t k) {
    return {{CrashMode::kNone, 0},
            {CrashMode::kAll, 0},
            {CrashMode::kTornLast, 11 * k + 1},
            {CrashMode::kTornLast, 11 * k + 2},
            {CrashMode::kRandomSubset, 11 * k + 3},
            {CrashMode::kRandomSubset, 11 * k + 4},
            {CrashMode::kRandomSubset, 11 * k + 5}};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class PowerCut : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        orvalo_t h = orvalo_crea_fichero(kBase, FALSO);
        ASSERT_NE(h, nullptr);
        fill_old(h);
        orvalo_cierra_fichero_sin_progreso(&h);
        old_snapshot_ = env_.snapshot();
        old_ = state_now();

        // The save without faults: its operations, and the state it leaves.
        const size_t dat_before = env_.read_file(kDat)->size();
        save_ops_ = run_save(true);
        // The close after a save that leaves no key deletes the data file.
        const size_t dat_after = env_.read_file(kDat).value_or("").size();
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

    orvalo_t open_for_writing() {
        orvalo_t h = nullptr;
        std::string text;
        EXPECT_EQ(fatal_expression([&] { h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO); },
                                   &text),
                  "")
            << text;
        return h;
    }

    // The state of the database on the disk as it is now.
    DbState state_now() {
        orvalo_t h = orvalo_abre_fichero(kBase, ORVALO_LECTURA, FALSO);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return {};
        DbState s = read_state(h);
        orvalo_cierra_fichero_sin_guardar(&h);
        return s;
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
            SCOPED_TRACE(std::string("crash mode ") + mode_name(cases[c].mode) + ", seed " +
                         std::to_string(cases[c].seed));
            env_.restore(at_cut);
            env_.reboot(cases[c].mode, cases[c].seed);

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
            SCOPED_TRACE(std::string("crash mode ") + mode_name(c.mode) + ", seed " +
                         std::to_string(c.seed));
            env_.restore(at_cut);
            env_.reboot(c.mode, c.seed);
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
TEST_P(PowerCut, ASaveWithoutBackupsNeverCrashesAReader) {
    const uint64_t n = plain_save_ops_.size();
    for (uint64_t k = 1; k <= n; ++k) {
        save_cut_after(k, false);
        if (HasFatalFailure()) return;
        const FaultEnv::Snapshot at_cut = env_.snapshot();
        for (const CrashCase& c : crash_cases(k)) {
            env_.restore(at_cut);
            env_.reboot(c.mode, c.seed);
            orvalo_t h = nullptr;
            fatal_expression([&] {
                h = orvalo_abre_fichero(kBase, ORVALO_ESCRITURA, FALSO);
                if (h != nullptr) read_state(h);
            });
            if (h != nullptr) fatal_expression([&] { orvalo_cierra_fichero_sin_guardar(&h); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCut, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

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
            SCOPED_TRACE("power cut after operation " + std::to_string(k) + ", crash mode " +
                         mode_name(c.mode));
            env.restore(before);
            second_saved(k);
            env.reboot(c.mode, c.seed);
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
