// The figures of one comparison run: the table on stdout and the JSON file.
#ifndef ORVALO_COMPARE_REPORT_H
#define ORVALO_COMPARE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace cmp {

struct Measure {
    std::string store, workload;
    double seconds = 0;
    uint64_t ops = 0;
    uint64_t peak_rss_bytes = 0;
    // The child's resident size before it opened the store (its keys and
    // orders): peak minus this is what the store itself took.
    uint64_t base_rss_bytes = 0;
    uint64_t disk_bytes = 0;
    // What the step handed to write calls (every file of the store).
    uint64_t written_bytes = 0;
    // small_commits, small_inserts: the commits alone, without open and close.
    double commit_seconds = 0;
    double commit_max_seconds = 0;  // the slowest of them
    // reader_reload: the reader's part alone, and what it read (read calls).
    double reload_seconds = 0;
    uint64_t reload_read_bytes = 0;
};

struct Skip {
    std::string store, workload, reason;
};

struct Run {
    uint64_t n = 0;
    std::vector<Measure> results;
    std::vector<Skip> skipped;
};

// The table: per workload, each store's figures and the ratios of orvalo's
// and orvalo5's seconds to its; one commit and one reload on their own; then
// orvalo's memory per key and the goals, met or missed.
void print_table(const Run& run);
// {"n": N, "value_bytes": 100, "results": [{"store", "workload", "seconds",
// "ops", "peak_rss_bytes", "base_rss_bytes", "disk_bytes", "written_bytes",
// "commit_seconds", "commit_max_seconds", "reload_seconds",
// "reload_read_bytes"}, ...]}; the skipped pairs are in the
// table.
void write_json(const Run& run, const std::string& path);

}  // namespace cmp

#endif
