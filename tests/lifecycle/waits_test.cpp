// What a process sees while it waits: the retry prompt of a save that meets
// another process's lock (the host's, and the default that gives up on its
// own), the waiting window of a read lock that meets a save in progress, and
// the progress window of large saves. The other processes are
// tests/helpers/db_peer, driven one command at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using orv::test::TempDir;

// Bounds a hang only. The longest wait here is the default retry prompt of a
// save, which gives up after about half a minute.
constexpr int kReplyTimeoutMs = 240000;

using Peer = orv::test::PeerProcess;

void put(orvalo_t h, const std::string& key, const std::string& bytes) {
    EXPECT_EQ(orv::test::put(h, key, bytes), CIERTO) << key;
}

using orv::test::get;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Everything a host window was asked to do, in order, as text: "open T S",
// "text T P permanent|temporary", "close", "bar 0|1", "limit N", "value N".
// cancelled() answers through on_cancelled (the call's number, from 1).
struct RecordingWindow {
    std::vector<std::string> calls;
    int cancelled_calls = 0;
    std::function<bool(int)> on_cancelled = [](int) { return false; };

    ProgressWindowOps ops() {
        ProgressWindowOps o{};
        o.context = this;
        o.open = [](void* c, const char* title, int special) {
            self(c).calls.push_back("open " + std::string(title) + " " + std::to_string(special));
        };
        o.close = [](void* c) { self(c).calls.push_back("close"); };
        o.show_bar = [](void* c, orvalo_bool v) {
            self(c).calls.push_back(std::string("bar ") + (v ? "1" : "0"));
        };
        o.set_limit = [](void* c, uint64_t n) {
            self(c).calls.push_back("limit " + std::to_string(n));
        };
        o.set_value = [](void*, uint64_t) {};  // byte counts of copies: not of interest here
        o.text = [](void* c, const char* text, int position, orvalo_bool permanent) {
            self(c).calls.push_back("text " + std::string(text) + " " + std::to_string(position) +
                                    (permanent ? " permanent" : " temporary"));
        };
        o.cancelled = [](void* c) -> orvalo_bool {
            RecordingWindow& w = self(c);
            return w.on_cancelled(++w.cancelled_calls) ? CIERTO : FALSO;
        };
        return o;
    }

    // The calls that start with a word.
    std::vector<std::string> only(const std::string& word) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(word + " ", 0) == 0 || c == word) out.push_back(c);
        return out;
    }

private:
    static RecordingWindow& self(void* c) { return *static_cast<RecordingWindow*>(c); }
};

// Installs a host window for saves and lock waits while it lives.
class HostWindow {
public:
    explicit HostWindow(RecordingWindow& rec) {
        ProgressWindowOps ops = rec.ops();
        window_ = ProgressWindow_create_host(&ops);
        orvalo_usa_ventana_progreso(window_);
    }
    ~HostWindow() {
        orvalo_usa_ventana_progreso(nullptr);
        ProgressWindow_destroy(&window_);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

private:
    ProgressWindow* window_ = nullptr;
};

// The codes a handle's warnings callback received.
struct Events {
    std::vector<uint32_t> codes;
    void attach(orvalo_t h) {
        Callback* cb = Callback_create(
            [](void* argument, void* datum) {
                auto* aviso = static_cast<orvalo_aviso_t*>(argument);
                static_cast<Events*>(datum)->codes.push_back(aviso->codigo);
            },
            this);
        orvalo_registra_funcion_avisos(h, &cb);
    }
};

struct PromptCall {
    std::string text;
    uint32_t attempt;
};

class Waits : public ::testing::Test {
protected:
    void SetUp() override {
        MessageCatalog_set_language(8);
        on_prompt = [](uint32_t attempt) { return attempt <= 60; };
        Diagnostics_set_retry_prompt(&Waits::prompt, this);
    }
    void TearDown() override { Diagnostics_set_retry_prompt(nullptr, nullptr); }

    static orvalo_bool prompt(const char* text, uint32_t attempt, void* self) {
        Waits& t = *static_cast<Waits*>(self);
        t.prompts.push_back({text, attempt});
        return t.on_prompt(attempt) ? CIERTO : FALSO;
    }

    std::unique_ptr<Peer> peer(const std::string& name) {
        auto p = std::make_unique<Peer>(std::string(ORVALO_HELPER_DIR) + "/db_peer",
                                        dir.file(name + ".stderr"), kReplyTimeoutMs);
        EXPECT_TRUE(p->started());
        return p;
    }

    void make_db(const std::vector<std::pair<std::string, std::string>>& keys) {
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        for (const auto& [k, v] : keys) put(h, k, v);
        orvalo_cierra_fichero_sin_progreso(&h);
    }

    orvalo_t open_writer() {
        uint32_t res = 99;
        orvalo_t w = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
        EXPECT_EQ(res, 0u);
        return w;
    }

    TempDir dir;
    std::string base = dir.file("db");
    std::string idx = base + ".idx";
    std::string dat = base + ".dat";
    std::function<bool(uint32_t)> on_prompt;
    std::vector<PromptCall> prompts;
};

const char kNotSaved[] = "The modified data has not been saved";

// ---- The save's retry prompt ------------------------------------------------

TEST_F(Waits, SaveRetriesAsThePromptSaysAndSucceedsOnceTheReaderLetsGo) {
    make_db({{"a", "1"}});
    auto r = peer("r");
    ASSERT_EQ(r->ask("open_reader " + base), "ok 1");
    orvalo_t w = open_writer();
    ASSERT_NE(w, nullptr);
    put(w, "b", "2");
    // The user retries twice; before the second retry the reader lets go.
    on_prompt = [&](uint32_t attempt) {
        if (attempt == 2) {
            EXPECT_EQ(r->ask("unlock"), "ok");
        }
        return true;
    };
    EXPECT_NO_FATAL(orvalo_flush_fichero_sin_progreso(w));
    ASSERT_EQ(prompts.size(), 2u);
    for (uint32_t i = 0; i < prompts.size(); ++i) {
        EXPECT_EQ(prompts[i].text, kNotSaved);
        EXPECT_EQ(prompts[i].attempt, i + 1);
    }
    EXPECT_EQ(orvalo_hay_cambios(w), FALSO);
    EXPECT_EQ(r->ask("changed?"), "ok 1 1");
    EXPECT_EQ(r->ask("get b"), "ok 2");
    EXPECT_EQ(r->ask("unlock"), "ok");
    orvalo_cierra_fichero_sin_progreso(&w);
}

// Whichever lock the save waited for, a user who cancels gets a fatal error
// that names it, the handle keeps its changes, and a later save writes them.
struct HeldLock {
    const char* name;
    // Takes the lock in the peer (or in this process); returns what the error
    // must name.
    std::function<std::string(Peer&, const std::string& base)> take;
    std::function<void(Peer&)> release;
};

TEST_F(Waits, SaveCancelledByTheHostIsFatalNamesTheLockKeepsChanges) {
    std::unique_ptr<orv::plat::OpenFile> data_reader;
    std::unique_ptr<orv::plat::RegionLock> data_lock;
    const std::vector<HeldLock> cases = {
        {"a reader's lock",
         [](Peer& p, const std::string& b) {
             EXPECT_EQ(p.ask("open_reader " + b), "ok 1");
             return "the whole index file " + b + ".idx (a reader holds its lock)";
         },
         [](Peer& p) { EXPECT_EQ(p.ask("unlock"), "ok"); }},
        // A reader of a data block holds the block's bytes of the data file.
        {"a block read in progress",
         [&](Peer&, const std::string& b) {
             orv::plat::request_access(b + ".dat", orv::plat::OpenMode::kRead, &data_reader);
             EXPECT_NE(data_reader, nullptr);
             auto l = orv::plat::lock_zone(*data_reader, 0, 1, orv::plat::LockMode::kShared);
             EXPECT_TRUE(l.valid());
             data_lock = std::make_unique<orv::plat::RegionLock>(std::move(l));
             return "the whole data file " + b + ".dat";
         },
         [&](Peer&) {
             data_lock.reset();
             data_reader.reset();
         }},
    };
    for (const HeldLock& c : cases) {
        SCOPED_TRACE(c.name);
        make_db({{"a", "1"}});
        auto holder = peer("holder");
        const std::string named = c.take(*holder, base);
        orvalo_t w = open_writer();
        ASSERT_NE(w, nullptr);
        put(w, "b", "2");
        prompts.clear();
        bool released = false;
        on_prompt = [&](uint32_t attempt) {
            // Should the answer go unheeded, the lock goes after a while, so
            // that the failure shows instead of a save without end.
            if (attempt == 20 && !released) {
                c.release(*holder);
                released = true;
            }
            return false;
        };
        std::string text;
        EXPECT_EQ(orv::test::fatal_expression([&] { orvalo_flush_fichero_sin_progreso(w); }, &text),
                  "the locks of a save could be obtained");
        EXPECT_TRUE(contains(text, "waited for " + named)) << text;
        EXPECT_TRUE(contains(text, kNotSaved)) << text;
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].text, kNotSaved);
        EXPECT_EQ(orvalo_hay_cambios(w), CIERTO);
        EXPECT_EQ(get(w, "b"), "2");

        if (!released) c.release(*holder);
        on_prompt = [](uint32_t attempt) { return attempt <= 60; };
        EXPECT_NO_FATAL(orvalo_flush_fichero_sin_progreso(w));
        EXPECT_EQ(orvalo_hay_cambios(w), FALSO);
        orvalo_cierra_fichero_sin_progreso(&w);
        auto check = peer("check");
        EXPECT_EQ(check->ask("open_reader " + base), "ok 1");
        EXPECT_EQ(check->ask("keys"), "ok a b");
    }
}

// A peer has no terminal (its stdin and stderr are not one) and no host
// prompt: its save must give up by itself, never silently.
TEST_F(Waits, DefaultPromptWithoutATerminalGivesUpInBoundedTime) {
    make_db({{"a", "1"}});
    uint32_t res = 99;
    orvalo_t r = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(res, 1u);
    auto w = peer("w");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    ASSERT_EQ(w->ask("retries default"), "ok");
    ASSERT_EQ(w->ask("put b 2"), "ok");
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = w->ask("save");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("default_give_up_ms", static_cast<int>(waited.count()));
    ASSERT_NE(answer, "<timeout>");
    EXPECT_TRUE(contains(answer, "fatal ")) << answer;
    EXPECT_TRUE(contains(answer, "the locks of a save could be obtained")) << answer;
    EXPECT_TRUE(contains(answer, "a reader holds its lock")) << answer;
    EXPECT_EQ(w->ask("dirty?"), "ok 1");
    EXPECT_EQ(w->ask("get b"), "ok 2");

    // Nothing was lost: once the reader lets go the save goes through.
    orvalo_quita_bloqueo(r);
    EXPECT_EQ(w->ask("save"), "ok");
    EXPECT_EQ(w->ask("dirty?"), "ok 0");
    orvalo_bool changed = FALSO;
    EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r, &changed), 1);
    EXPECT_EQ(changed, CIERTO);
    EXPECT_EQ(get(r, "b"), "2");
    orvalo_quita_bloqueo(r);
    orvalo_cierra_fichero_sin_progreso(&r);
}

// ---- The read lock's waiting window ----------------------------------------

// A read lock meets a save in progress (another process holding the whole
// index file). The host window sees the wait and ends it: by cancelling, or
// (the save having finished meanwhile) by letting the next attempt succeed.
TEST_F(Waits, ReadLockWaitShowsTheWaitingWindowAndEndsAsTheHostWindowDecides) {
    struct Case {
        const char* name;
        bool cancel;          // the window cancels (else the save ends)
        int failed_attempts;  // attempts that fail before cancelled() decides
    };
    const Case cases[] = {
        {"cancelled", true, 2}, {"cancelled later", true, 5}, {"obtained", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_db({{"a", "1"}});
        uint32_t res = 99;
        orvalo_t r = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
        ASSERT_NE(r, nullptr);
        orvalo_quita_bloqueo(r);
        Events events;
        events.attach(r);
        auto saver = peer("saver");
        ASSERT_EQ(saver->ask("hold_save_lock " + base), "ok");

        RecordingWindow rec;
        rec.on_cancelled = [&](int call) {
            if (call <= c.failed_attempts) return false;
            // The save ends; or, should a cancel go unheeded, it ends after a
            // while anyway, so that the failure shows instead of a wait
            // without end.
            if (!c.cancel || call == c.failed_attempts + 20) {
                EXPECT_EQ(saver->ask("release_save_lock"), "ok");
                return false;
            }
            return true;
        };
        int got = -1;
        {
            HostWindow installed(rec);
            got = orvalo_bloquea(r);
        }
        std::vector<std::string> texts{"text Attempting to acquire read lock 1 temporary"};
        for (int i = 1; i <= c.failed_attempts; ++i)
            texts.push_back("text Attempt " + std::to_string(i) + " 1 temporary");
        EXPECT_EQ(rec.only("open"), std::vector<std::string>{"open Waiting for read lock 1"});
        EXPECT_EQ(rec.only("text"), texts);
        EXPECT_EQ(rec.only("close"), std::vector<std::string>{"close"});
        if (!rec.calls.empty()) {
            EXPECT_EQ(rec.calls.front(), "open Waiting for read lock 1");
            EXPECT_EQ(rec.calls.back(), "close");
        }
        EXPECT_EQ(events.codes,
                  (std::vector<uint32_t>{ORVALO_AVISO_INICIO_ESPERA, ORVALO_AVISO_FIN_ESPERA}));
        if (c.cancel) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(orvalo_esta_bloqueado(r), FALSO);
            // Nothing is left half taken: after the save, a lock is one level.
            EXPECT_EQ(saver->ask("release_save_lock"), "ok");
            EXPECT_EQ(orvalo_bloquea(r), 1);
        } else {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(orvalo_esta_bloqueado(r), CIERTO);
        }
        orvalo_quita_bloqueo(r);
        EXPECT_EQ(orvalo_esta_bloqueado(r), FALSO);
        orvalo_cierra_fichero_sin_progreso(&r);
    }
}

// ---- The save's progress window ------------------------------------------------

constexpr uint32_t kThreshold = 0x1400000;  // 20 MiB

TEST_F(Waits, SaveShowsProgressExactlyWhenTheDataFileIsAbove20MiB) {
    struct Case {
        const char* name;
        uint64_t on_disk;    // the data file's length on disk before the save (0: as made)
        uint32_t new_block;  // bytes of the key the save writes
        bool with_progress;  // orvalo_flush_fichero, else ..._sin_progreso
        bool shown;
    };
    const Case cases[] = {
        {"on disk one byte above", kThreshold + 1, 1, true, true},
        {"on disk at the threshold", kThreshold, 1, true, false},
        {"logical length one byte above", 0, kThreshold, true, true},
        {"logical length at the threshold", 0, kThreshold - 1, true, false},
        {"without progress", kThreshold + 1, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_db({{"a", "1"}});  // one byte of data
        if (c.on_disk > 0) {
            // A sparse data file longer than what the index uses.
            std::filesystem::resize_file(dat, c.on_disk);
        }
        orvalo_t w = open_writer();
        ASSERT_NE(w, nullptr);
        put(w, "b", std::string(c.new_block, 'x'));
        RecordingWindow rec;
        {
            HostWindow installed(rec);
            if (c.with_progress)
                orvalo_flush_fichero(w);
            else
                orvalo_flush_fichero_sin_progreso(w);
        }
        EXPECT_EQ(orvalo_hay_cambios(w), FALSO);
        if (c.shown) {
            EXPECT_EQ(rec.only("open"), std::vector<std::string>{"open Saving database 0"});
            EXPECT_EQ(rec.only("close"), std::vector<std::string>{"close"});
            if (!rec.calls.empty()) {
                EXPECT_EQ(rec.calls.front(), "open Saving database 0");
                EXPECT_EQ(rec.calls.back(), "close");
            }
            std::vector<std::string> permanent;
            for (const auto& t : rec.only("text"))
                if (contains(t, " permanent")) permanent.push_back(t);
            EXPECT_EQ(permanent, (std::vector<std::string>{
                                     "text Backup copy of " + base + " initiated 2 permanent",
                                     "text Saving " + base + " 1 permanent",
                                     "text Deleting backup copy " + base + " 1 permanent"}));
        } else {
            EXPECT_EQ(rec.calls, std::vector<std::string>{});
        }
        orvalo_cierra_fichero_sin_progreso(&w);
        orvalo_t r = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get(r, "b").size(), c.new_block);
        orvalo_cierra_fichero_sin_progreso(&r);
    }
}

}  // namespace
