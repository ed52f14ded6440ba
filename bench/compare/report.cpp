/*
 * Turns the figures of a finished run into text for people and JSON for programs, reading the Run
 * without changing it. The printed report goes from whole steps to single commits and reloads,
 * then to memory per key and the goals. Its parts look measures up by store and workload, so a
 * pair that was not measured leaves a blank cell or drops its goal line and does not stop the
 * report. The JSON side formats the measures directly and replaces its target only after the new
 * text has been written in full.
 */
#include "report.h"

#include <cstdio>
#include <stdexcept>

#include "work.h"

namespace cmp {
namespace {

// The two versions of orvalo every other store is compared with.
const char* const kOurs[] = {"orvalo", "orvalo5"};

// A linear search in which the first match wins. The pointer leads into run.results, so it holds
// only while that vector is unchanged, and our_ratios() relies on it to recognise a row by
// address. Null means that the pair has no measure.
const Measure* find(const Run& run, const std::string& store, const std::string& workload) {
    for (const Measure& m : run.results)
        if (m.store == store && m.workload == workload) return &m;
    return nullptr;
}

double mib(uint64_t b) { return double(b) / (1024.0 * 1024.0); }

// How many times b goes into a, so 3.0 against 1.5 gives "2.00x". Zero is the default of an
// unmeasured figure, so a zero on either side gives "-" and not a division by zero or a misleading
// "0.00x".
std::string ratio(double a, double b) {
    if (b <= 0 || a <= 0) return "-";
    char t[32];
    std::snprintf(t, sizeof t, "%.2fx", a / b);
    return t;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        // The backslash goes in front of the character it protects, so a"b becomes a\"b and the
        // JSON string does not end early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// What a goal judges: one commit on its own (small_commits, small_inserts),
// one reload on its own (reader_reload), or else the whole step.
double judged_seconds(const Measure& m) {
    // A figure above zero marks the kind of workload, since the fields start at zero. This is the
    // sum over the commits of the step, not a mean; two stores can still be compared by it because
    // run_step() gives each the same kSmallCommits commits.
    if (m.commit_seconds > 0) return m.commit_seconds;
    if (m.reload_seconds > 0) return m.reload_seconds;
    return m.seconds;
}

// The goals of the comparison, each as "a store's figure against another's".
struct Goal {
    const char* store;
    const char* workload;
    const char* other;
    double max_ratio;  // store seconds / other seconds must stay below this
    // Picks the comparison at the limit itself: with max_ratio 1.0, a ratio of exactly 1.0 misses
    // a strict goal and meets one that is not strict.
    bool strict;       // strictly faster (load, prefix) or no slower
};
// "No slower by more than noise": runs on this shared machine move by about
// 10% from one to the next.
constexpr double kNoise = 1.10;
// The first store's time is divided by the third's, so {"orvalo", "scan", "lmdb", 2.0, false} lets
// orvalo take up to twice as long as lmdb. Workload and store names must match those in the
// results exactly, or print_table() leaves the goal out.
const Goal kGoals[] = {
    {"orvalo", "small_commits", "lmdb", 4.0, false},
    {"orvalo", "small_commits", "sqlite", 2.0, false},
    {"orvalo5", "small_commits", "lmdb", 4.0, false},
    {"orvalo5", "small_commits", "sqlite", 2.0, false},
    {"orvalo5", "small_inserts", "lmdb", 3.0, false},
    {"orvalo5", "load", "orvalo", kNoise, false},
    {"orvalo5", "open_read", "orvalo", kNoise, false},
    {"orvalo5", "scan", "orvalo", kNoise, false},
    {"orvalo5", "overwrite", "orvalo", kNoise, false},
    {"orvalo5", "delete", "orvalo", kNoise, false},
    {"orvalo", "load", "sqlite", 1.0, true},
    {"orvalo", "load", "lmdb", 1.0, true},
    {"orvalo", "load", "gdbm", 1.0, true},
    {"orvalo", "load", "leveldb", 1.0, true},
    {"orvalo", "open_read", "sqlite", 1.0, false},
    {"orvalo", "open_read", "gdbm", 1.0, false},
    {"orvalo", "open_read", "lmdb", 2.0, false},
    {"orvalo", "scan", "sqlite", 1.0, false},
    {"orvalo", "scan", "gdbm", 1.0, false},
    {"orvalo", "scan", "lmdb", 2.0, false},
    {"orvalo", "prefix", "sqlite", 1.0, true},
};

// "orvalo/X orvalo5/X" of a figure, for the row of store X.
template <class Figure>
std::string our_ratios(const Run& run, const Measure& m, Figure figure) {
    std::string out;
    for (const char* ours : kOurs) {
        const Measure* o = find(run, ours, m.workload);
        char cell[40];
        // Our figure is divided by the row's, so above 1 means ours is slower. The address test
        // leaves the cell blank on our own row, as does a missing measure, and the padding to nine
        // characters keeps the second ratio in its column.
        std::snprintf(cell, sizeof cell, "%-9s",
                      o != nullptr && o != &m ? ratio(figure(*o), figure(m)).c_str() : "");
        out += cell;
    }
    return out;
}

// One commit or one reload on its own: its time without the open and close
// of the step (which the other workloads measure), and the bytes it moved;
// for commits also the slowest one and the mean of the others.
void print_alone(const Run& run, const char* workload, const char* what, const char* bytes,
                 double Measure::*seconds, uint64_t Measure::*moved) {
    // The member pointer passed in doubles as the switch for the extra commit columns, so calls
    // for reloads need no flag.
    const bool commits = seconds == &Measure::commit_seconds;
    bool header = false;
    for (const Measure& m : run.results) {
        // Rows without operations are dropped here because the figures below are divided by m.ops.
        if (m.workload != workload || m.ops == 0) continue;
        // Printed at the first matching row, so a workload that was not measured leaves no empty
        // heading.
        if (!header)
            std::printf("%s, %s alone: ms, bytes %s%s | orvalo/store orvalo5/store\n", workload,
                        what, bytes, commits ? ", slowest ms, ms of the others" : "");
        header = true;
        std::string slowest;
        // The mean of the others needs a second commit to divide by. For 5 commits taking 0.100 s
        // in all, the slowest 0.060 s, it is 0.040 s over 4, or 10 ms.
        if (commits && m.ops > 1) {
            char t[64];
            std::snprintf(t, sizeof t, " %9.3f %9.3f", 1000.0 * m.commit_max_seconds,
                          1000.0 * (m.commit_seconds - m.commit_max_seconds) / double(m.ops - 1));
            slowest = t;
        }
        std::printf("  %-16s %10.3f %12.0f%s | %s\n", m.store.c_str(),
                    1000.0 * (m.*seconds) / double(m.ops), double(m.*moved) / double(m.ops),
                    slowest.c_str(),
                    our_ratios(run, m, [&](const Measure& x) { return x.*seconds; }).c_str());
    }
    if (header) std::printf("\n");
}

}  // namespace

void print_table(const Run& run) {
    std::printf(
        "\nN = %llu, keys of %zu bytes, values of %zu bytes; seconds cover each whole "
        "step, open to close\n",
        static_cast<unsigned long long>(run.n), kKeyBytes, kValueBytes);
    std::printf("%-14s %-16s %10s %12s %10s %10s | %s\n", "workload", "store", "seconds", "ops/s",
                "peak MiB", "disk MiB", "seconds: orvalo/store orvalo5/store");
    // Rows are grouped in the order of workload_names(), whatever order the results came in;
    // within a group the stores keep the order of run.results.
    for (const std::string& w : workload_names()) {
        bool any = false;
        for (const Measure& m : run.results) {
            if (m.workload != w) continue;
            any = true;
            std::printf("%-14s %-16s %10.3f %12.0f %10.1f %10.1f | %s\n", w.c_str(),
                        m.store.c_str(), m.seconds, m.seconds > 0 ? double(m.ops) / m.seconds : 0,
                        mib(m.peak_rss_bytes), mib(m.disk_bytes),
                        our_ratios(run, m, [](const Measure& x) { return x.seconds; }).c_str());
        }
        for (const Skip& s : run.skipped)
            if (s.workload == w)
                std::printf("%-14s %-16s skipped: %s\n", w.c_str(), s.store.c_str(),
                            s.reason.c_str());
        if (any) std::printf("\n");
    }

    for (const char* w : {"small_commits", "small_inserts"})
        print_alone(run, w, "one commit", "written (backups included)", &Measure::commit_seconds,
                    &Measure::written_bytes);
    print_alone(run, "reader_reload", "one reload", "read (read calls)", &Measure::reload_seconds,
                &Measure::reload_read_bytes);

    for (const char* ours : kOurs) {
        const Measure* r = find(run, ours, "open_read");
        if (r == nullptr || run.n == 0) continue;
        // The subtraction is unsigned and comes before the conversion to double, so it relies on
        // the peak being no lower than the baseline.
        const double per_key = double(r->peak_rss_bytes - r->base_rss_bytes) / double(run.n);
        // Half as much again as the raw key and value, plus 64 bytes: for 16-byte keys and
        // 100-byte values, 1.5 * 116 + 64 = 238.
        const double goal = 1.5 * double(kKeyBytes + kValueBytes) + 64;
        std::printf(
            "%s memory per key (open_read, peak over the child's baseline): %.0f "
            "bytes; goal <= %.0f: %s\n",
            ours, per_key, goal, per_key <= goal ? "met" : "MISSED");
    }
    for (const Goal& g : kGoals) {
        const Measure* o = find(run, g.store, g.workload);
        const Measure* p = find(run, g.other, g.workload);
        // A goal needs both measures and a divisor above zero. Without them it gets no line at
        // all, so its absence must not be read as met.
        if (o == nullptr || p == nullptr || judged_seconds(*p) <= 0) continue;
        const double r = judged_seconds(*o) / judged_seconds(*p);
        // For example, orvalo5 loading in 5.4 s against 5.0 s for orvalo gives 1.08, within the
        // 1.10 allowed for noise.
        const bool met = g.strict ? r < g.max_ratio : r <= g.max_ratio;
        std::printf("goal %-13s %s/%-8s %.2fx (%s %.2fx): %s\n", g.workload, g.store, g.other, r,
                    g.strict ? "below" : "at most", g.max_ratio, met ? "met" : "MISSED");
    }
}

// Writes beside the target and renames at the end, so a failure on the way throws and leaves an
// earlier file at path as it was.
void write_json(const Run& run, const std::string& path) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + tmp);
    std::fprintf(f, "{\"n\": %llu, \"value_bytes\": %zu, \"results\": [",
                 static_cast<unsigned long long>(run.n), kValueBytes);
    for (size_t i = 0; i < run.results.size(); ++i) {
        const Measure& m = run.results[i];
        // The comma is printed before each entry but the first, which keeps the array free of a
        // trailing comma that JSON forbids.
        std::fprintf(f,
                     "%s\n  {\"store\": \"%s\", \"workload\": \"%s\", \"seconds\": %.6f, "
                     "\"ops\": %llu, \"peak_rss_bytes\": %llu, \"base_rss_bytes\": %llu, "
                     "\"disk_bytes\": %llu, \"written_bytes\": %llu, \"commit_seconds\": %.6f, "
                     "\"commit_max_seconds\": %.6f, \"reload_seconds\": %.6f, "
                     "\"reload_read_bytes\": %llu}",
                     i ? "," : "", escape(m.store).c_str(), escape(m.workload).c_str(), m.seconds,
                     static_cast<unsigned long long>(m.ops),
                     static_cast<unsigned long long>(m.peak_rss_bytes),
                     static_cast<unsigned long long>(m.base_rss_bytes),
                     static_cast<unsigned long long>(m.disk_bytes),
                     static_cast<unsigned long long>(m.written_bytes), m.commit_seconds,
                     m.commit_max_seconds, m.reload_seconds,
                     static_cast<unsigned long long>(m.reload_read_bytes));
    }
    std::fprintf(f, "\n]}\n");
    // The stream's error flag is sticky, so this one test also catches a failure in the fprintf
    // calls above, whose results are not looked at. The flush forces out buffered text first.
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    // fclose() stands first in the condition so that the file is closed even when ok is already
    // false.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + tmp);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
}

}  // namespace cmp
