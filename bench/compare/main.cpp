// orvalo side by side with SQLite, LMDB, GNU dbm and LevelDB on the same work.
// Stores: orvalo (index files of version 4), orvalo5 (version 5), sqlite,
// lmdb, gdbm, leveldb.
//
// Usage: orvalo_compare [--n N] [--dir DIR] [--stores a,b,...] [--workloads a,b,...]
//                       [--json PATH] [--keep]
//
// Every step of every store runs in a child process of its own (this program
// started again with --child), so that its peak resident size is its own and
// no store's caches help another. The steps run workload by workload, each
// store after the other, on databases under DIR (a new directory under
// $TMPDIR or /tmp by default); each store's databases are removed at the end
// unless --keep. After the last step a check (untimed) reads every key of
// every store back against what the steps should have left.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proc_io.h"
#include "report.h"
#include "store.h"
#include "work.h"

namespace fs = std::filesystem;

namespace {

// Works as parent and as child: the parent starts one child per step, store and variant, reads its
// line of figures from a pipe, and adds the peak memory and disk size it measures itself. All of
// this gathers in one cmp::Run for the table and the JSON file. Steps share no memory, only the
// database directories, so they must run in the order of workload_names, with load first. The
// first failed step stops the later ones. These names serve as --stores values, directory names
// and keys of make_store.
const std::vector<std::string> kStores{"orvalo", "orvalo5", "sqlite", "lmdb", "gdbm", "leveldb"};

// Searching backwards from position 0 can match only at the start, so this holds for "orvalo" and
// "orvalo5" alike.
bool is_orvalo(const std::string& store) { return store.rfind("orvalo", 0) == 0; }

// Only LMDB uses n, to size its map: 1000000 keys give 64 MiB + 1024000000 bytes.
std::unique_ptr<cmp::Store> make_store(const std::string& name, const std::string& dir, size_t n) {
    if (name == "orvalo") return cmp::make_orvalo(dir, 4);
    if (name == "orvalo5") return cmp::make_orvalo(dir, 5);
    if (name == "sqlite") return cmp::make_sqlite(dir);
    if (name == "lmdb") return cmp::make_lmdb(dir, n);
    if (name == "gdbm") return cmp::make_gdbm(dir);
    if (name == "leveldb") return cmp::make_leveldb(dir);
    throw cmp::StoreError("unknown store " + name);
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
// An unreadable file gives 0.
uint64_t current_rss_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// The child: one step of one store. Prints on stdout "seconds ops base_rss
// written commit_seconds commit_max_seconds reload_seconds reload_read_bytes".
int child_main(const std::string& store_name, const std::string& workload, const std::string& dir,
               size_t n, const std::string& variant) {
    try {
        const cmp::Keys keys(n);
        auto store = make_store(store_name, dir, n);
        if (workload == "verify") {
            // The flag tells the check that the small steps also ran a second time, without
            // backups.
            cmp::verify(*store, keys, variant == "nobackup");
            return 0;
        }
        // Taken once the keys and the store object exist, so their memory belongs to the base and
        // not to the step.
        const uint64_t base = current_rss_bytes();
        const uint64_t written_before = cmp::process_io_bytes("wchar");
        const cmp::StepResult r = cmp::run_step(*store, workload, keys, variant);
        // Read before the printf below, so the result line is not counted as written by the step.
        const uint64_t written = cmp::process_io_bytes("wchar") - written_before;
        // The order and number of these fields must match the sscanf in main, which takes anything
        // but eight values as a failure.
        std::printf("%.9f %llu %llu %llu %.9f %.9f %.9f %llu\n", r.seconds,
                    static_cast<unsigned long long>(r.ops), static_cast<unsigned long long>(base),
                    static_cast<unsigned long long>(written), r.commit_seconds,
                    r.commit_max_seconds, r.reload_seconds,
                    static_cast<unsigned long long>(r.reload_read_bytes));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s %s: %s\n", store_name.c_str(), workload.c_str(), e.what());
        return 2;
    }
}

uint64_t disk_bytes(const std::string& dir) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        // Counts allocated blocks, not file length, so holes in a sparse file cost nothing: 8
        // blocks are 4096 bytes. Links are not followed, and an entry that lstat cannot read is
        // left out.
        if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += uint64_t(st.st_blocks) * 512;
    }
    return total;
}

struct ChildOutcome {
    // Stays false on each early return of run_child, so a failed pipe, fork or wait reads as a
    // failed step.
    bool ok = false;
    std::string out;
    uint64_t peak_rss_bytes = 0;
};

// Runs this program again with args and collects its stdout, exit status and peak memory. Stderr
// is inherited, so the child's error messages reach the user directly.
ChildOutcome run_child(const std::vector<std::string>& args) {
    ChildOutcome r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Starts the running binary itself, whatever argv[0] or the current directory is; args[0]
        // only becomes the child's argv[0].
        execv("/proc/self/exe", argv.data());
        // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and 127 makes the step fail.
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // input.
    close(fds[1]);
    char buf[256];
    // The pipe is drained before the wait: a child blocked on a full pipe would never exit.
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(got));
    close(fds[0]);
    int status = 0;
    rusage u{};
    // wait4 gives the usage of this child and of descendants it has waited for, not the maximum
    // over all earlier steps. Linux reports ru_maxrss in KiB, hence the 1024.
    if (wait4(pid, &status, 0, &u) != pid) return r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.peak_rss_bytes = uint64_t(u.ru_maxrss) * 1024;
    return r;
}

// Empty items are dropped: "lmdb,,gdbm," gives two names, and an empty string gives none.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvalo_compare [--n N] [--dir DIR] [--stores a,b] [--workloads a,b] "
                 "[--json PATH] [--keep]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Child mode is told apart before the options are parsed: --child, store, workload, directory,
    // N and an optional variant.
    if (args.size() >= 5 && args[0] == "--child")
        return child_main(args[1], args[2], args[3], std::strtoull(args[4].c_str(), nullptr, 10),
                          args.size() > 5 ? args[5] : "");

    size_t n = 1000000;
    std::string dir, json;
    std::vector<std::string> stores = kStores, workloads = cmp::workload_names();
    bool keep = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that lacks its value matches no branch that needs one and ends in the usage
        // message.
        const bool has_value = i + 1 < args.size();
        if (a == "--n" && has_value) {
            n = std::strtoull(args[++i].c_str(), nullptr, 10);
        } else if (a == "--dir" && has_value) {
            dir = args[++i];
        } else if (a == "--stores" && has_value) {
            stores = split(args[++i]);
        } else if (a == "--workloads" && has_value) {
            workloads = split(args[++i]);
        } else if (a == "--json" && has_value) {
            json = args[++i];
        } else if (a == "--keep") {
            keep = true;
        } else {
            return usage();
        }
    }
    if (n < cmp::kMinN || n > UINT32_MAX) {
        std::fprintf(stderr, "orvalo_compare: N must be between %zu and %u\n", cmp::kMinN,
                     UINT32_MAX);
        return 64;
    }
    // Names are checked before any directory is touched, since each becomes a path that is removed
    // and made anew below.
    for (const std::string& s : stores)
        if (std::find(kStores.begin(), kStores.end(), s) == kStores.end()) return usage();
    // As a set, the order and repeats of --workloads do not matter; the run order comes from
    // workload_names.
    const std::set<std::string> chosen(workloads.begin(), workloads.end());
    for (const std::string& w : chosen)
        if (std::find(cmp::workload_names().begin(), cmp::workload_names().end(), w) ==
            cmp::workload_names().end())
            return usage();

    // Remembered for the end: a directory the user named is left in place, one made here is
    // removed.
    const bool made_dir = dir.empty();
    if (made_dir) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/orvalo-compare.XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so tmpl then holds the real path.
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    for (const std::string& s : stores) {
        // Clears only the store's own subdirectory, so each load starts on an empty one and other
        // files in DIR stay.
        fs::remove_all(dir + "/" + s);
        fs::create_directories(dir + "/" + s);
    }

    cmp::Run run;
    run.n = n;
    bool failed = false;
    // load makes every database, so it always runs.
    bool through_small_commits = true;
    for (const std::string& w : cmp::workload_names()) {
        const bool selected = w == "load" || chosen.count(w) != 0;
        // The final check expects the data of the full sequence, so leaving out a workload other
        // than these three turns it off. Without relations it still runs; without small_commits it
        // does not.
        if (!selected && w != "relations" && w != "small_inserts" && w != "reader_reload")
            through_small_commits = false;
        // Comes after the flag is updated, so that workloads passed over count there too.
        if (!selected || failed) continue;
        for (const std::string& s : stores) {
            if (failed) break;
            // Combinations a store cannot do are recorded with their reason and not started; here
            // the store's prefix would throw and fail the whole run.
            if (s == "gdbm" && w == "prefix") {
                run.skipped.push_back({s, w, "a hash file has no key order, so no prefix query"});
                continue;
            }
            if (w == "relations" && !is_orvalo(s) && s != "sqlite") {
                run.skipped.push_back({s, w, "no parent/child relations"});
                continue;
            }
            if (w == "reader_reload" && s == "gdbm") {
                run.skipped.push_back(
                    {s, w,
                     "a reader's lock keeps writers out, and unlocked it never drops its caches"});
                continue;
            }
            if (w == "reader_reload" && s == "leveldb") {
                run.skipped.push_back({s, w, "one process at a time (its LOCK file)"});
                continue;
            }
            // The empty variant is the plain run. For orvalo stores the small steps run again with
            // "nobackup", on the database the plain run has just left.
            std::vector<std::string> variants{""};
            if (is_orvalo(s) && (w == "small_commits" || w == "small_inserts"))
                variants.push_back("nobackup");
            for (const std::string& v : variants) {
                const std::string store_dir = dir + "/" + s;
                std::fprintf(stderr, "compare: %-13s %s%s\n", w.c_str(), s.c_str(),
                             v.empty() ? "" : (" (" + v + ")").c_str());
                ChildOutcome c =
                    run_child({argv[0], "--child", s, w, store_dir, std::to_string(n), v});
                cmp::Measure m;
                unsigned long long ops = 0, base = 0, written = 0, reload_read = 0;
                if (!c.ok ||
                    std::sscanf(c.out.c_str(), "%lf %llu %llu %llu %lf %lf %lf %llu", &m.seconds,
                                &ops, &base, &written, &m.commit_seconds, &m.commit_max_seconds,
                                &m.reload_seconds, &reload_read) != 8) {
                    std::fprintf(stderr, "compare: %s %s failed\n", s.c_str(), w.c_str());
                    failed = true;
                    // Leaves only the variants loop; the two outer loops stop by testing failed.
                    break;
                }
                // The variant gets a row of its own, such as "orvalo_nobackup".
                m.store = v.empty() ? s : s + "_" + v;
                m.workload = w;
                m.ops = ops;
                m.base_rss_bytes = base;
                m.written_bytes = written;
                m.reload_read_bytes = reload_read;
                m.peak_rss_bytes = c.peak_rss_bytes;
                // Measured after the child has exited, so what it wrote while closing the store is
                // included.
                m.disk_bytes = disk_bytes(store_dir);
                run.results.push_back(m);
            }
        }
    }
    if (!failed && through_small_commits) {
        for (const std::string& s : stores) {
            std::fprintf(stderr, "compare: verify        %s\n", s.c_str());
            const std::string variant = is_orvalo(s) ? "nobackup" : "";
            // Only the exit status counts here. A mismatch does not end the loop, so the remaining
            // stores are still checked.
            if (!run_child(
                     {argv[0], "--child", s, "verify", dir + "/" + s, std::to_string(n), variant})
                     .ok) {
                std::fprintf(stderr, "compare: %s holds other data than the steps wrote\n",
                             s.c_str());
                failed = true;
            }
        }
    }

    // The table appears even after a failure, with the results so far, while the JSON file is
    // written only for a run without one.
    cmp::print_table(run);
    if (!json.empty() && !failed) {
        try {
            cmp::write_json(run, json);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "compare: %s\n", e.what());
            failed = true;
        }
    }
    if (!keep) {
        for (const std::string& s : stores) fs::remove_all(dir + "/" + s);
        // A plain remove is enough: with the stores' subdirectories gone, the directory made here
        // is empty.
        if (made_dir) fs::remove(dir);
    }
    return failed ? 1 : 0;
}
