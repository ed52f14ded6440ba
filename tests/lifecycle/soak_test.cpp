// A bounded soak of one database shared by processes: a writer whose every
// save is one generation (tests/helpers/gen_writer) is killed with SIGKILL
// at random moments, inside and outside its saves, and started again, while
// readers (tests/helpers/snapshot_reader) take snapshots under their read
// locks, one of them back to back. Every snapshot must be one whole
// generation, never older than the one before it; no acknowledged save may
// be lost; and the writer's saves must go on with the readers at work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using orv::test::PeerProcess;
using orv::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 120;
constexpr size_t kSize = 1000;
constexpr int kSoakMs = 20000;

struct ReaderReport {
    uint64_t reads = 0, torn = 0, backwards = 0, refused = 0, fatal = 0;
    int64_t last = -1;
};

ReaderReport parse(const std::string& line) {
    ReaderReport r;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (word == "reads")
            in >> r.reads;
        else if (word == "torn")
            in >> r.torn;
        else if (word == "backwards")
            in >> r.backwards;
        else if (word == "refused")
            in >> r.refused;
        else if (word == "fatal")
            in >> r.fatal;
        else if (word == "last")
            in >> r.last;
    }
    return r;
}

uint32_t number_after(const std::string& line, const std::string& word) {
    if (line.rfind(word + " ", 0) != 0) return UINT32_MAX;
    return static_cast<uint32_t>(std::stoul(line.substr(word.size() + 1)));
}

TEST(Soak, KilledWriterAndReadersSeeWholeSavesOnly) {
    TempDir dir;
    const std::string base = dir.file("db");
    const std::string helpers = ORVALO_HELPER_DIR;
    const std::vector<std::string> shape = {base, std::to_string(kKeys), std::to_string(kSize)};
    auto start_writer = [&](int n) {
        return std::make_unique<PeerProcess>(helpers + "/gen_writer", shape,
                                             dir.file("writer" + std::to_string(n) + ".err"),
                                             120000);
    };

    // The first generation exists before the readers start.
    uint32_t acknowledged = 0;
    {
        auto w = start_writer(0);
        ASSERT_EQ(w->reply(), "ready 0");
        w->send("save");
        ASSERT_EQ(w->reply(), "saved 1");
        w->send("exit");
        ASSERT_EQ(w->reply(), "bye");
        acknowledged = 1;
    }

    std::vector<std::unique_ptr<PeerProcess>> readers;
    for (const char* pause : {"0", "2", "7"}) {
        std::vector<std::string> args = shape;
        args.push_back(std::to_string(kSoakMs));
        args.push_back(pause);
        readers.push_back(std::make_unique<PeerProcess>(
            helpers + "/snapshot_reader", args, dir.file(std::string("reader") + pause + ".err"),
            kSoakMs + 120000));
        ASSERT_TRUE(readers.back()->started());
    }

    std::mt19937 rng(20261224);
    std::uniform_int_distribution<int> run_ms(5, 250);
    const auto end = Clock::now() + std::chrono::milliseconds(kSoakMs - 1000);
    uint32_t saves = 0, kills = 0;
    for (int n = 1; Clock::now() < end; ++n) {
        auto w = start_writer(n);
        const std::string ready = w->reply();
        const uint32_t found = number_after(ready, "ready");
        ASSERT_NE(found, UINT32_MAX) << ready;
        // Every save a writer acknowledged is there after its kill.
        EXPECT_GE(found, acknowledged) << "writer " << n;
        acknowledged = found;
        w->send("loop");
        const auto kill_at = Clock::now() + std::chrono::milliseconds(run_ms(rng));
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now())
                    .count();
            if (left <= 0) break;
            const std::string line = w->reply(static_cast<int>(left));
            if (line == "<timeout>") break;
            const uint32_t saved = number_after(line, "saved");
            ASSERT_NE(saved, UINT32_MAX) << line;
            acknowledged = saved;
            ++saves;
        }
        w->kill_hard();
        ++kills;
        // Whatever it printed before it died was acknowledged too.
        for (std::string line; (line = w->reply(0)) != "<timeout>" && line != "<eof>";) {
            const uint32_t saved = number_after(line, "saved");
            if (saved != UINT32_MAX) acknowledged = saved, ++saves;
        }
    }

    uint64_t reads = 0;
    for (auto& r : readers) {
        const std::string line = r->reply();
        const ReaderReport rep = parse(line);
        SCOPED_TRACE(line);
        EXPECT_GT(rep.reads, 0u);
        EXPECT_EQ(rep.torn, 0u);
        EXPECT_EQ(rep.backwards, 0u);
        EXPECT_EQ(rep.fatal, 0u);
        reads += rep.reads;
    }
    // The readers, one of them locking back to back, never kept the writer
    // from saving.
    EXPECT_GT(saves, kills) << reads << " reads";
}

}  // namespace
