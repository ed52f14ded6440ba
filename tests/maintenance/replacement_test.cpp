// Replacing a database under an existing name: compaction, the copies and the
// rename put a new database where one may stand already. A power cut after
// any operation, with every way the disk may keep the contents and the
// directory entries that were not committed, leaves under the destination's
// name the old database or the new one, equal key by key, and never a
// destination that does not open, nor a new index file beside an old or
// missing data file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "maintenance/maintenance_support.h"
#include "orvalo.h"
#include "platform/progress.h"
#include "support/fault_env.h"

namespace {

using namespace orv::test;

const std::string kSrc = "/disk/src", kDst = "/disk/dst";

// A database whose data differ by tag, with free blocks (a deleted key) and
// a relation.
DbState make(const std::string& base, const std::string& tag, int keys) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    EXPECT_NE(h, nullptr) << base;
    if (h == nullptr) return {};
    for (int i = 0; i < keys; ++i)
        put_ok(h, "k" + std::to_string(i),
               tag + std::string(static_cast<size_t>(20 + 9 * i), 'a' + i));
    put_ok(h, "gone", "freed");
    orvalo_borra_datos(h, "gone");
    orvalo_relaciona_claves(h, "k0", "k1");
    const DbState s = read_state(h);
    orvalo_cierra_fichero(&h);
    return s;
}

// What stands under the destination's name before the operation.
enum class Old {
    kDatabase,     // a database that opens
    kInterrupted,  // one whose last save was cut short: its backups are the truth
    kMaking,       // one whose save was making its backups (marker present)
    kUnopenable,   // files that make no database that opens
    kNone,         // nothing
};

void make_old(FaultEnv& fenv, Old old) {
    if (old == Old::kNone) return;
    make(kDst, "old", 3);
    const std::string idx = *fenv.read_file(kDst + ".idx");
    const std::string dat = *fenv.read_file(kDst + ".dat");
    switch (old) {
        case Old::kInterrupted:
            fenv.write_file(kDst + ".id$", idx);
            fenv.write_file(kDst + ".da$", dat);
            // The save was writing the live files when the power went.
            fenv.write_file(kDst + ".idx", idx.substr(0, idx.size() / 2));
            fenv.write_file(kDst + ".dat", std::string(dat.size() + 40, '\xEE'));
            break;
        case Old::kMaking:
            fenv.write_file(kDst + ".$$$", "");
            fenv.write_file(kDst + ".id$", idx.substr(0, 7));
            break;
        case Old::kUnopenable:
            fenv.write_file(kDst + ".idx", std::string(40, '\xEE'));
            break;
        default:
            break;
    }
    fenv.write_file(kDst + ".tra", "the old database's history");
}

enum class Op { kCompact, kCompactCopy, kCopyOpen, kCopyClosed, kRename };

struct Case {
    Op op;
    Old old;
};

std::string name_of(const Case& c) {
    const char* ops[] = {"Compact", "CompactCopy", "CopyOpen", "CopyClosed", "Rename"};
    const char* olds[] = {"OverDatabase", "OverCutSave", "OverMarker", "OverUnopenable",
                          "ToNothing"};
    return std::string(ops[static_cast<int>(c.op)]) + olds[static_cast<int>(c.old)];
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return name_of(info.param); }

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

class Replace : public ::testing::TestWithParam<Case> {
protected:
    static void quiet(int, const char*, void*) {}
    void SetUp() override { Diagnostics_set_warning_handler(quiet, nullptr); }
    void TearDown() override {
        Diagnostics_set_warning_handler(nullptr, nullptr);
        if (h_ != nullptr) {
            std::string ignored;
            orv::diag::guarded([&] { orvalo_cierra_fichero_sin_guardar(&h_); }, &ignored);
        }
    }

    // Opens the source when the operation works on an open handle.
    void prepare() {
        const Op op = GetParam().op;
        if (op == Op::kCompactCopy || op == Op::kCopyOpen) {
            h_ = orvalo_abre_fichero(kSrc.c_str(), ORVALO_LECTURA, FALSO);
            ASSERT_NE(h_, nullptr);
        }
    }

    bool run() {
        const std::wstring s = wide(kSrc), d = wide(kDst);
        switch (GetParam().op) {
            case Op::kCompact:
                return orvalo_compacta_base_datos(s.c_str(), d.c_str(), CIERTO,
                                                  &orv::plat::silent_progress()) == CIERTO;
            case Op::kCompactCopy:
                orvalo_crea_copia_compacta(h_, d.c_str(), &orv::plat::silent_progress());
                return true;
            case Op::kCopyOpen:
                return orvalo_copia_fichero_con_otro_nombre(h_, kDst.c_str()) == CIERTO;
            case Op::kCopyClosed:
                return orvalo_copia_fichero_si_existe(kSrc.c_str(), kDst.c_str()) == CIERTO;
            case Op::kRename:
                return orvalo_renombra_fichero_si_existe(kSrc.c_str(), kDst.c_str()) == CIERTO;
        }
        return false;
    }

    void drop_handle() {
        if (h_ == nullptr) return;
        std::string ignored;
        orv::diag::guarded([&] { orvalo_cierra_fichero_sin_guardar(&h_); }, &ignored);
        h_ = nullptr;
    }

    orvalo_t h_ = nullptr;
};

TEST_P(Replace, OldOrNewAfterEveryCut) {
    FaultEnv fenv;
    ScopedCurrentEnv scoped(&fenv);
    const Case c = GetParam();
    const DbState source = make(kSrc, "new", 6);
    make_old(fenv, c.old);
    const std::optional<std::string> old_idx = fenv.read_file(kDst + ".idx");
    const std::optional<std::string> src_idx = fenv.read_file(kSrc + ".idx");
    const std::optional<std::string> src_dat = fenv.read_file(kSrc + ".dat");
    const FaultEnv::Snapshot before = fenv.snapshot();
    const std::optional<DbState> old = opened_state(kDst);
    const bool old_opens = c.old != Old::kUnopenable && c.old != Old::kNone;
    ASSERT_EQ(old.has_value(), old_opens);
    if (old_opens) {
        ASSERT_NE(*old, source);
    }

    // Once through: the new database stands there, with nothing beside it.
    fenv.restore(before);
    prepare();
    const uint64_t first = fenv.mutating_ops();
    ASSERT_TRUE(run());
    const uint64_t ops = fenv.mutating_ops() - first;
    drop_handle();
    // (The slot where a save writes its backup, <base>.jn$, stays beside a
    // database that was saved; it is never applied under that name.)
    std::vector<std::string> files = {kDst + ".dat", kDst + ".idx"};
    if (c.op != Op::kRename) files.insert(files.end(), {kSrc + ".dat", kSrc + ".idx"});
    std::vector<std::string> listed;
    for (const std::string& f : fenv.list())
        if (f.size() < 4 || f.compare(f.size() - 4, 4, ".jn$") != 0) listed.push_back(f);
    EXPECT_EQ(listed, files);
    EXPECT_EQ(opened_state(kDst), source);

    under_every_power_cut(
        fenv, before, ops, [&] { prepare(); }, [&] { run(); },
        [&] {
            drop_handle();
            // Looked at before any open, which makes a missing data file.
            const bool window = !exists(kSrc + ".dat") && !exists(kDst + ".idx") &&
                                fenv.read_file(kSrc + ".idx") == src_idx &&
                                fenv.read_file(kDst + ".dat") == src_dat;
            const std::optional<DbState> got = opened_state(kDst);
            if (old_opens) {
                EXPECT_TRUE(got == old || got == source)
                    << (got ? first_difference(*got, source) : "the destination does not open")
                    << "; files: " << ::testing::PrintToString(fenv.list());
            } else if (fenv.read_file(kDst + ".idx") != old_idx && exists(kDst + ".idx")) {
                // Another index file than the one that was there: the new
                // database, whole.
                EXPECT_EQ(got, source) << ::testing::PrintToString(fenv.list());
            }
            // The new database never comes with the old one's history.
            if (got == source) {
                EXPECT_NE(fenv.read_file(kDst + ".tra"), "the old database's history");
            }
            const std::optional<DbState> src = opened_state(kSrc);
            if (c.op == Op::kRename) {
                // Where no database opens, the rename moves the files: in
                // the one window between its two renames the data file
                // stands under the new name and the index file under the
                // old one, both whole (two names cannot change at once).
                EXPECT_TRUE(src == source || got == source || (!old_opens && window))
                    << "the database is lost; files: " << ::testing::PrintToString(fenv.list());
            } else {
                EXPECT_EQ(src, source);
            }
        });
}

// Creating a database over one that stands there replaces it by the empty
// database: a power cut at any instant of the creation leaves the old
// database or the empty one, never files that do not open nor the old
// history beside the empty database.
TEST(CreateOver, OldOrEmptyAfterEveryCut) {
    for (const Old kind : {Old::kDatabase, Old::kInterrupted, Old::kMaking}) {
        SCOPED_TRACE(static_cast<int>(kind));
        FaultEnv fenv;
        ScopedCurrentEnv scoped(&fenv);
        Diagnostics_set_warning_handler([](int, const char*, void*) {}, nullptr);
        make_old(fenv, kind);
        const FaultEnv::Snapshot before = fenv.snapshot();
        const std::optional<DbState> old = opened_state(kDst);
        ASSERT_TRUE(old.has_value());
        ASSERT_FALSE(old->empty());
        fenv.restore(before);
        const auto create = [] {
            orvalo_t h = orvalo_crea_fichero(kDst.c_str(), FALSO);
            if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
        };
        const uint64_t first = fenv.mutating_ops();
        create();
        const uint64_t ops = fenv.mutating_ops() - first;
        under_every_power_cut(
            fenv, before, ops, [] {}, create,
            [&] {
                const std::optional<DbState> got = opened_state(kDst, true);
                ASSERT_TRUE(got.has_value()) << "the database does not open; files: "
                                             << ::testing::PrintToString(fenv.list());
                EXPECT_TRUE(*got == *old || got->empty()) << first_difference(*got, *old);
                if (got->empty()) {
                    EXPECT_NE(fenv.read_file(kDst + ".tra"), "the old database's history");
                }
            });
        Diagnostics_set_warning_handler(nullptr, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ops, Replace,
    ::testing::Values(Case{Op::kCompact, Old::kDatabase}, Case{Op::kCompact, Old::kInterrupted},
                      Case{Op::kCompact, Old::kMaking}, Case{Op::kCompact, Old::kUnopenable},
                      Case{Op::kCompact, Old::kNone}, Case{Op::kCompactCopy, Old::kDatabase},
                      Case{Op::kCopyOpen, Old::kDatabase}, Case{Op::kCopyOpen, Old::kInterrupted},
                      Case{Op::kCopyOpen, Old::kNone}, Case{Op::kCopyClosed, Old::kDatabase},
                      Case{Op::kCopyClosed, Old::kMaking}, Case{Op::kCopyClosed, Old::kUnopenable},
                      Case{Op::kRename, Old::kDatabase}, Case{Op::kRename, Old::kInterrupted},
                      Case{Op::kRename, Old::kUnopenable}, Case{Op::kRename, Old::kNone}),
    case_name);

}  // namespace
