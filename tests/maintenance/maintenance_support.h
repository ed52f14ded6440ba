// What the maintenance tests share: files read, written and cut through the
// current Env, the state of a database on disk, and the peer process that
// holds a database open in another process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvalo.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "support/db_contents.h"
#include "support/db_state.h"
#include "support/fault_env.h"
#include "support/peer_process.h"

namespace orv::test {

inline plat::Env& env() { return *plat::Env::current(); }

inline bool exists(const std::string& path) { return env().exists(path); }

inline int64_t size_of(const std::string& path) { return env().file_size(path); }

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The whole contents of a file, or "<none>" when it cannot be opened.
inline std::string contents(const std::string& path) {
    std::unique_ptr<plat::File> f;
    if (env().open(path, plat::OpenMode::kRead, &f) != 0) return "<none>";
    std::string s(static_cast<size_t>(f->size()), '\0');
    if (!s.empty()) f->pread(0, s.data(), s.size());
    return s;
}

// Writes bytes at offset of the file (created when missing), committed.
inline void write_at(const std::string& path, uint64_t offset, std::string_view bytes) {
    std::unique_ptr<plat::File> f;
    ASSERT_EQ(env().open(path, plat::OpenMode::kCreateReadWrite, &f), 0) << path;
    ASSERT_EQ(f->pwrite(offset, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(f->sync(), 0);
}

inline void truncate_file(const std::string& path, uint64_t length) {
    std::unique_ptr<plat::File> f;
    ASSERT_EQ(env().open(path, plat::OpenMode::kReadWrite, &f), 0) << path;
    ASSERT_EQ(f->truncate(length), 0);
    ASSERT_EQ(f->sync(), 0);
}

// Writes bytes under key and fails the test when the write is refused.
inline void put_ok(orvalo_t h, const std::string& key, std::string_view bytes) {
    ASSERT_EQ(put(h, key, bytes), CIERTO) << key;
}

// What an open for writing at base gives (restoring an interrupted save, as
// any writer would), or nothing when no database is there or it does not
// open. An index file alone is a database too when index_alone is set (a
// database without keys keeps no data file).
inline std::optional<DbState> opened_state(const std::string& base, bool index_alone = false) {
    if (!exists(base + ".idx") || (!index_alone && !exists(base + ".dat"))) return std::nullopt;
    std::optional<DbState> s;
    std::string ignored;
    diag::guarded(
        [&] {
            orvalo_t o = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
            if (o == nullptr) return;
            s = read_state(o);
            orvalo_cierra_fichero_sin_guardar(&o);
        },
        &ignored);
    return s;
}

// A db_peer process whose stderr goes to a file in dir.
inline std::unique_ptr<PeerProcess> start_peer(const std::string& dir) {
    return std::make_unique<PeerProcess>(std::string(ORVALO_HELPER_DIR) + "/db_peer",
                                         dir + "/peer.err", 120000);
}

// Runs op under a power cut after each of its ops mutating operations in
// turn, with every way the disk may keep what was not committed (of the
// files' contents, and of the directories' entries: none, a prefix in order,
// or any subset): the disk is put back to before, prepare runs, the power
// goes after the nth operation of op, and check looks at the disk after the
// reboot. The random modes are tried with a few seeds each.
inline void under_every_power_cut(FaultEnv& fenv, const FaultEnv::Snapshot& before, uint64_t ops,
                                  const std::function<void()>& prepare,
                                  const std::function<void()>& op,
                                  const std::function<void()>& check) {
    for (NameMode names : {NameMode::kSyncedOnly, NameMode::kOrderedPrefix, NameMode::kAnySubset}) {
        for (CrashMode mode :
             {CrashMode::kNone, CrashMode::kAll, CrashMode::kRandomSubset, CrashMode::kTornLast}) {
            const bool random = names != NameMode::kSyncedOnly ||
                                mode == CrashMode::kRandomSubset || mode == CrashMode::kTornLast;
            for (uint64_t n = 1; n <= ops; ++n) {
                for (uint64_t seed = 0; seed < (random ? 3u : 1u); ++seed) {
                    SCOPED_TRACE(
                        "cut after operation " + std::to_string(n) + " of " + std::to_string(ops) +
                        ", mode " + std::to_string(static_cast<int>(mode)) + ", names " +
                        std::to_string(static_cast<int>(names)) + ", seed " + std::to_string(seed));
                    fenv.restore(before);
                    prepare();
                    fenv.cut_power_after(fenv.mutating_ops() + n);
                    std::string ignored;
                    diag::guarded(op, &ignored);
                    fenv.reboot(mode, n * 7919 + seed, names);
                    check();
                }
            }
        }
    }
}

}  // namespace orv::test
