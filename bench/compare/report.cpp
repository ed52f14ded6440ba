#include "report.h"

#include <cstdio>
#include <stdexcept>

#include "work.h"

namespace cmp {
namespace {

const Measure* find(const Run& run, const std::string& store, const std::string& workload) {
    for (const Measure& m : run.results)
        if (m.store == store && m.workload == workload) return &m;
    return nullptr;
}

double mib(uint64_t b) { return double(b) / (1024.0 * 1024.0); }

std::string ratio(double a, double b) {
    if (b <= 0 || a <= 0) return "-";
    char t[32];
    std::snprintf(t, sizeof t, "%.2fx", a / b);
    return t;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The goals of the comparison, each as "orvalo's figure against a peer's".
struct Goal {
    const char* workload;
    const char* peer;
    double max_ratio;  // orvalo seconds / peer seconds must stay below this
    bool strict;       // strictly faster (load, prefix) or no slower
};
const Goal kGoals[] = {
    {"small_commits", "lmdb", 4.0, false}, {"small_commits", "sqlite", 2.0, false},
    {"load", "sqlite", 1.0, true},         {"load", "lmdb", 1.0, true},
    {"load", "gdbm", 1.0, true},           {"load", "leveldb", 1.0, true},
    {"open_read", "sqlite", 1.0, false},   {"open_read", "gdbm", 1.0, false},
    {"open_read", "lmdb", 2.0, false},     {"scan", "sqlite", 1.0, false},
    {"scan", "gdbm", 1.0, false},          {"scan", "lmdb", 2.0, false},
    {"prefix", "sqlite", 1.0, true},
};

}  // namespace

void print_table(const Run& run) {
    std::printf(
        "\nN = %llu, keys of %zu bytes, values of %zu bytes; seconds cover each whole "
        "step, open to close\n",
        static_cast<unsigned long long>(run.n), kKeyBytes, kValueBytes);
    std::printf("%-14s %-16s %10s %12s %10s %10s | %-32s\n", "workload", "store", "seconds",
                "ops/s", "peak MiB", "disk MiB", "orvalo/peer: seconds ops/s rss disk");
    for (const std::string& w : workload_names()) {
        const Measure* base = find(run, "orvalo", w);
        bool any = false;
        for (const Measure& m : run.results) {
            if (m.workload != w) continue;
            any = true;
            std::string ratios;
            if (base != nullptr && &m != base) {
                const double ops_o = base->seconds > 0 ? double(base->ops) / base->seconds : 0;
                const double ops_p = m.seconds > 0 ? double(m.ops) / m.seconds : 0;
                ratios = ratio(base->seconds, m.seconds) + " " + ratio(ops_o, ops_p) + " " +
                         ratio(double(base->peak_rss_bytes), double(m.peak_rss_bytes)) + " " +
                         ratio(double(base->disk_bytes), double(m.disk_bytes));
            }
            std::printf("%-14s %-16s %10.3f %12.0f %10.1f %10.1f | %s\n", w.c_str(),
                        m.store.c_str(), m.seconds, m.seconds > 0 ? double(m.ops) / m.seconds : 0,
                        mib(m.peak_rss_bytes), mib(m.disk_bytes), ratios.c_str());
        }
        for (const Skip& s : run.skipped)
            if (s.workload == w)
                std::printf("%-14s %-16s skipped: %s\n", w.c_str(), s.store.c_str(),
                            s.reason.c_str());
        if (any) std::printf("\n");
    }

    // What one commit writes, backups included: the cost a durable commit
    // pays in bytes, beside its time.
    // One durable commit on its own: its time without the open and close of
    // the step (which the other workloads measure), and what it writes,
    // backups included.
    for (const char* w : {"small_commits", "small_inserts"}) {
        const Measure* o = find(run, "orvalo", w);
        bool header = false;
        for (const Measure& m : run.results) {
            if (m.workload != w || m.ops == 0) continue;
            if (!header)
                std::printf("%s, one commit (the commits alone): ms, bytes written | orvalo/peer\n",
                            w);
            header = true;
            const std::string r =
                o != nullptr && &m != o ? ratio(o->commit_seconds, m.commit_seconds) : "";
            std::printf("  %-16s %10.3f %12.0f | %s\n", m.store.c_str(),
                        1000.0 * m.commit_seconds / double(m.ops),
                        double(m.written_bytes) / double(m.ops), r.c_str());
        }
        if (header) std::printf("\n");
    }

    if (const Measure* r = find(run, "orvalo", "open_read"); r != nullptr && run.n > 0) {
        const double per_key = double(r->peak_rss_bytes - r->base_rss_bytes) / double(run.n);
        const double goal = 1.5 * double(kKeyBytes + kValueBytes) + 64;
        std::printf(
            "orvalo memory per key (open_read, peak over the child's baseline): %.0f "
            "bytes; goal <= %.0f: %s\n",
            per_key, goal, per_key <= goal ? "met" : "MISSED");
    }
    for (const Goal& g : kGoals) {
        const Measure* o = find(run, "orvalo", g.workload);
        const Measure* p = find(run, g.peer, g.workload);
        if (o == nullptr || p == nullptr || p->seconds <= 0) continue;
        // A commit is judged on its own; the open around it is a workload
        // of its own (open_read).
        const bool per_commit = o->commit_seconds > 0 && p->commit_seconds > 0;
        const double r =
            per_commit ? o->commit_seconds / p->commit_seconds : o->seconds / p->seconds;
        const bool met = g.strict ? r < g.max_ratio : r <= g.max_ratio;
        std::printf("goal %-10s orvalo/%-8s %.2fx (%s %.1fx): %s\n", g.workload, g.peer, r,
                    g.strict ? "below" : "at most", g.max_ratio, met ? "met" : "MISSED");
    }
}

void write_json(const Run& run, const std::string& path) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + tmp);
    std::fprintf(f, "{\"n\": %llu, \"value_bytes\": %zu, \"results\": [",
                 static_cast<unsigned long long>(run.n), kValueBytes);
    for (size_t i = 0; i < run.results.size(); ++i) {
        const Measure& m = run.results[i];
        std::fprintf(f,
                     "%s\n  {\"store\": \"%s\", \"workload\": \"%s\", \"seconds\": %.6f, "
                     "\"peak_rss_bytes\": %llu, \"disk_bytes\": %llu, \"written_bytes\": %llu, "
                     "\"commit_seconds\": %.6f}",
                     i ? "," : "", escape(m.store).c_str(), escape(m.workload).c_str(), m.seconds,
                     static_cast<unsigned long long>(m.peak_rss_bytes),
                     static_cast<unsigned long long>(m.disk_bytes),
                     static_cast<unsigned long long>(m.written_bytes), m.commit_seconds);
    }
    std::fprintf(f, "\n]}\n");
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + tmp);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
}

}  // namespace cmp
