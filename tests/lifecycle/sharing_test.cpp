// One database shared between processes: a writer and readers side by side, a
// second would-be writer, readers that see every save (also within one tick
// of a coarse file-system clock), saves that wait for readers, and the locks
// of killed processes. The other processes are tests/helpers/db_peer, driven
// one command at a time: every answer is the handshake that the step is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "support/db_contents.h"
#include "support/fatal.h"
#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using orv::test::TempDir;

// Bounds a hang only: a peer's answer normally takes milliseconds, a save
// that waits for a lock a few seconds.
constexpr int kReplyTimeoutMs = 120000;

using Peer = orv::test::PeerProcess;

void put(orvalo_t h, const std::string& key, const std::string& bytes) {
    EXPECT_EQ(orv::test::put(h, key, bytes), CIERTO) << key;
}

using orv::test::get;

int64_t mtime(const std::string& path) {
    int64_t ns = 0;
    EXPECT_EQ(orv::plat::Env::current()->mtime_ns(path, &ns), 0) << path;
    return ns;
}

class Sharing : public ::testing::Test {
protected:
    void SetUp() override {
        MessageCatalog_set_language(8);
        // Saves of this process that wait for a peer retry for about a minute
        // at most (each attempt waits about a second for the locks), and
        // never ask on a terminal.
        on_prompt = [](uint32_t attempt) { return attempt <= 60; };
        Diagnostics_set_retry_prompt(&Sharing::prompt, this);
    }
    void TearDown() override { Diagnostics_set_retry_prompt(nullptr, nullptr); }

    static orvalo_bool prompt(const char*, uint32_t attempt, void* self) {
        Sharing& t = *static_cast<Sharing*>(self);
        ++t.prompts;
        return t.on_prompt(attempt) ? CIERTO : FALSO;
    }

    std::unique_ptr<Peer> peer(const std::string& name) {
        auto p = std::make_unique<Peer>(std::string(ORVALO_HELPER_DIR) + "/db_peer",
                                        dir.file(name + ".stderr"), kReplyTimeoutMs);
        EXPECT_TRUE(p->started());
        return p;
    }

    // A database holding the given keys, saved and closed.
    void make_db(const std::vector<std::pair<std::string, std::string>>& keys) {
        orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
        ASSERT_NE(h, nullptr);
        for (const auto& [k, v] : keys) put(h, k, v);
        orvalo_cierra_fichero_sin_progreso(&h);
    }

    TempDir dir;
    std::string base = dir.file("db");
    std::string idx = base + ".idx";
    std::function<bool(uint32_t)> on_prompt;
    uint32_t prompts = 0;
};

TEST_F(Sharing, OneWriterAndSeveralReadersAtOnceAndEveryReaderSeesTheSave) {
    make_db({{"a", "1"}});
    auto w = peer("w");
    auto r1 = peer("r1");
    auto r2 = peer("r2");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    ASSERT_EQ(r1->ask("open_reader " + base), "ok 1");
    ASSERT_EQ(r2->ask("open_reader " + base), "ok 1");
    uint32_t res = 99;
    orvalo_t r3 = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(res, 1u);

    // All four hold their locks at the same time.
    EXPECT_EQ(w->ask("mode?"), "ok 1");
    EXPECT_EQ(w->ask("locked?"), "ok 1");
    for (Peer* r : {r1.get(), r2.get()}) {
        EXPECT_EQ(r->ask("mode?"), "ok 0");
        EXPECT_EQ(r->ask("locked?"), "ok 1");
        EXPECT_EQ(r->ask("get a"), "ok 1");
    }
    EXPECT_EQ(orvalo_esta_bloqueado(r3), CIERTO);
    EXPECT_EQ(get(r3, "a"), "1");

    // The readers let go; the writer saves; each reader, locking again, sees
    // the change.
    EXPECT_EQ(r1->ask("unlock"), "ok");
    EXPECT_EQ(r2->ask("unlock"), "ok");
    orvalo_quita_bloqueo(r3);
    EXPECT_EQ(w->ask("put b 2"), "ok");
    EXPECT_EQ(w->ask("put a 7"), "ok");
    EXPECT_EQ(w->ask("save"), "ok");
    for (Peer* r : {r1.get(), r2.get()}) {
        EXPECT_EQ(r->ask("changed?"), "ok 1 1");
        EXPECT_EQ(r->ask("keys"), "ok a b");
        EXPECT_EQ(r->ask("get a"), "ok 7");
        EXPECT_EQ(r->ask("get b"), "ok 2");
    }
    orvalo_bool changed = FALSO;
    EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r3, &changed), 1);
    EXPECT_EQ(changed, CIERTO);
    EXPECT_EQ(get(r3, "a"), "7");
    EXPECT_EQ(get(r3, "b"), "2");
    orvalo_quita_bloqueo(r3);
    orvalo_cierra_fichero_sin_progreso(&r3);
    EXPECT_EQ(w->ask("close"), "ok");
}

TEST_F(Sharing, SecondExclusiveWriterGetsAReadHandleThatSeesTheWritersSaves) {
    make_db({{"a", "1"}});
    auto w = peer("w");
    auto second = peer("second");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    ASSERT_EQ(second->ask("open_writer " + base), "ok 1");
    EXPECT_EQ(second->ask("mode?"), "ok 0");
    EXPECT_EQ(second->ask("locked?"), "ok 1");
    uint32_t res = 99;
    orvalo_t third = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(res, 1u);
    EXPECT_EQ(orvalo_tipo_acceso(third), ORVALO_LECTURA);
    EXPECT_EQ(orvalo_esta_bloqueado(third), CIERTO);

    EXPECT_EQ(second->ask("unlock"), "ok");
    orvalo_quita_bloqueo(third);
    EXPECT_EQ(w->ask("put k v"), "ok");
    EXPECT_EQ(w->ask("save"), "ok");
    EXPECT_EQ(second->ask("changed?"), "ok 1 1");
    EXPECT_EQ(second->ask("get k"), "ok v");
    orvalo_bool changed = FALSO;
    EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(third, &changed), 1);
    EXPECT_EQ(changed, CIERTO);
    EXPECT_EQ(get(third, "k"), "v");
    orvalo_quita_bloqueo(third);

    // Once the writer has closed, the next exclusive writer gets the zone,
    // readers or not.
    EXPECT_EQ(w->ask("close"), "ok");
    auto next = peer("next");
    EXPECT_EQ(next->ask("open_writer " + base), "ok 0");
    EXPECT_EQ(next->ask("get k"), "ok v");
    EXPECT_EQ(next->ask("close"), "ok");
    orvalo_cierra_fichero_sin_progreso(&third);
}

// What a writer does between two looks of a reader, and what the reader must
// see afterwards. The rewrite of "a" keeps its size, so its block may be
// rewritten in place while the index stays the same.
struct Step {
    const char* command;
    const char* key;
    const char* expected;  // the key's data after the step, or "<missing>"
};
const Step kSteps[] = {
    {"put b 2", "b", "2"}, {"put a 9", "a", "9"}, {"del b", "b", "<missing>"},
    {"put c 3", "c", "3"}, {"put a 5", "a", "5"},
};

// A writer saving in quick succession: the reader looks between two saves,
// which often fall within one tick of the file system's clock.
TEST_F(Sharing, ReaderSeesEachOfManySavesInQuickSuccession) {
    make_db({{"a", "1"}});
    auto w = peer("w");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    uint32_t res = 99;
    orvalo_t r = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
    ASSERT_NE(r, nullptr);
    orvalo_quita_bloqueo(r);
    for (int round = 0; round < 10; ++round) {
        for (const Step& step : kSteps) {
            SCOPED_TRACE(std::string(step.command) + ", round " + std::to_string(round));
            // Both commands go at once: the save follows the change at once.
            w->send(step.command);
            w->send("save");
            ASSERT_EQ(w->reply(), "ok");
            ASSERT_EQ(w->reply(), "ok");
            orvalo_bool changed = FALSO;
            ASSERT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r, &changed), 1);
            EXPECT_EQ(changed, CIERTO);
            EXPECT_EQ(get(r, step.key), step.expected);
            orvalo_quita_bloqueo(r);
        }
    }
    orvalo_cierra_fichero_sin_progreso(&r);
    EXPECT_EQ(w->ask("close"), "ok");
}

// A coarse clock, made by hand: with the index file dated an hour ahead, the
// clock has not moved past the file's date when the next save writes it, as
// when two saves fall within one tick. Each save must still give the file a
// new date, and by the smallest step the file system keeps, not the clock.
TEST_F(Sharing, ReaderSeesEverySaveWhenTheClockHasNotMovedPastTheFilesDate) {
    make_db({{"a", "1"}});
    const int64_t ahead = mtime(idx) + 3600LL * 1000000000LL;
    // Whether this file system keeps nanoseconds: then the smallest step is
    // exactly one.
    ASSERT_EQ(orv::plat::Env::current()->set_mtime_ns(idx, ahead + 1), 0);
    const bool keeps_ns = mtime(idx) == ahead + 1;
    ASSERT_EQ(orv::plat::Env::current()->set_mtime_ns(idx, ahead), 0);
    ASSERT_EQ(mtime(idx), ahead);

    uint32_t res = 99;
    orvalo_t r = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
    ASSERT_NE(r, nullptr);
    orvalo_quita_bloqueo(r);
    auto w = peer("w");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    int64_t last = ahead;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.command);
        ASSERT_EQ(w->ask(step.command), "ok");
        ASSERT_EQ(w->ask("save"), "ok");
        const int64_t now = mtime(idx);
        // One step on, never back to the clock.
        if (keeps_ns) {
            EXPECT_EQ(now, last + 1);
        } else {
            EXPECT_GT(now, last);
            EXPECT_LE(now - last, 2000000000LL);
        }
        last = now;
        orvalo_bool changed = FALSO;
        ASSERT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r, &changed), 1);
        EXPECT_EQ(changed, CIERTO);
        EXPECT_EQ(get(r, step.key), step.expected);
        orvalo_quita_bloqueo(r);
    }
    orvalo_cierra_fichero_sin_progreso(&r);
    EXPECT_EQ(w->ask("close"), "ok");
}

TEST_F(Sharing, SaveWaitsForAReadersLockAndCompletesOnceItIsReleased) {
    make_db({{"a", "1"}});
    auto r = peer("r");
    ASSERT_EQ(r->ask("open_reader " + base), "ok 1");
    ASSERT_EQ(r->ask("lock"), "ok 1");  // two levels now
    uint32_t res = 99;
    orvalo_t w = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(res, 0u);
    put(w, "b", "2");

    // The reader lets go of both levels a while after the save has started;
    // the save retries meanwhile.
    r->send("sleep 1500");
    r->send("unlock");
    r->send("unlock");
    EXPECT_NO_FATAL(orvalo_flush_fichero_sin_progreso(w));
    EXPECT_EQ(orvalo_hay_cambios(w), FALSO);
    EXPECT_EQ(r->reply(), "ok");
    EXPECT_EQ(r->reply(), "ok");
    EXPECT_EQ(r->reply(), "ok");
    EXPECT_EQ(r->ask("changed?"), "ok 1 1");
    EXPECT_EQ(r->ask("get b"), "ok 2");
    EXPECT_EQ(r->ask("unlock"), "ok");
    orvalo_cierra_fichero_sin_progreso(&w);
}

TEST_F(Sharing, LocksOfAKilledWriterAreReleased) {
    make_db({{"a", "1"}});
    auto w = peer("w");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    ASSERT_EQ(w->ask("put b 2"), "ok");  // never saved
    uint32_t res = 99;
    orvalo_t h = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(res, 1u);  // the peer is the writer
    orvalo_cierra_fichero_sin_progreso(&h);

    w->kill_hard();
    h = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(res, 0u);
    EXPECT_EQ(get(h, "a"), "1");
    EXPECT_EQ(get(h, "b"), "<missing>");
    put(h, "c", "3");
    EXPECT_NO_FATAL(orvalo_flush_fichero_sin_progreso(h));
    orvalo_cierra_fichero_sin_progreso(&h);
    auto check = peer("check");
    ASSERT_EQ(check->ask("open_reader " + base), "ok 1");
    EXPECT_EQ(check->ask("keys"), "ok a c");
}

TEST_F(Sharing, LocksOfAKilledReaderAreReleased) {
    make_db({{"a", "1"}});
    auto r = peer("r");
    ASSERT_EQ(r->ask("open_reader " + base), "ok 1");
    ASSERT_EQ(r->ask("lock"), "ok 1");
    uint32_t res = 99;
    orvalo_t w = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(res, 0u);
    put(w, "b", "2");
    // The save's first attempt meets the reader's lock; the reader dies
    // while the save asks to retry, and the next attempt goes through.
    on_prompt = [&](uint32_t attempt) {
        if (attempt == 1) r->kill_hard();
        return attempt <= 1;
    };
    EXPECT_NO_FATAL(orvalo_flush_fichero_sin_progreso(w));
    EXPECT_EQ(prompts, 1u);
    EXPECT_EQ(orvalo_hay_cambios(w), FALSO);
    orvalo_cierra_fichero_sin_progreso(&w);
    auto check = peer("check");
    ASSERT_EQ(check->ask("open_reader " + base), "ok 1");
    EXPECT_EQ(check->ask("get b"), "ok 2");
}

// A process that ends normally with a handle open saves it on its way out
// (the library's exit closer), and its locks go with it.
TEST_F(Sharing, PeerThatEndsWithAnOpenHandleSavesItAndLetsGoOfItsLocks) {
    make_db({{"a", "1"}});
    auto w = peer("w");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    ASSERT_EQ(w->ask("put b 2"), "ok");
    ASSERT_EQ(w->ask("exit"), "bye");
    const int status = w->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    uint32_t res = 99;
    orvalo_t h = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(res, 0u);
    EXPECT_EQ(get(h, "b"), "2");
    EXPECT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), FALSO);
    orvalo_cierra_fichero_sin_progreso(&h);
}

TEST_F(Sharing, ClientLocksOfKeysSurviveAReadersReload) {
    make_db({{"a", "1"}, {"b", "2"}, {"gone", "3"}});
    uint32_t res = 99;
    orvalo_t r = orvalo_abre_lector_sin_escritor(base.c_str(), &res);
    ASSERT_NE(r, nullptr);
    StringArray* keys = StringArray_create(0);
    StringArray_append(keys, "a");
    StringArray_append(keys, "gone");
    orvalo_bloquea_grupo_claves(r, keys, 7);
    orvalo_bloquea_grupo_claves(r, keys, 7);  // "a" twice: count 2
    StringArray_destroy(&keys);
    orvalo_quita_bloqueo(r);

    auto w = peer("w");
    ASSERT_EQ(w->ask("open_writer " + base), "ok 0");
    ASSERT_EQ(w->ask("put a 99"), "ok");
    ASSERT_EQ(w->ask("del gone"), "ok");
    ASSERT_EQ(w->ask("put new 4"), "ok");
    ASSERT_EQ(w->ask("save"), "ok");

    orvalo_bool changed = FALSO;
    ASSERT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(r, &changed), 1);
    EXPECT_EQ(changed, CIERTO);
    EXPECT_EQ(get(r, "a"), "99");
    EXPECT_EQ(get(r, "new"), "4");
    EXPECT_EQ(orvalo_existe_clave(r, "gone"), FALSO);
    // "a" is still held by client 7, with both of its levels.
    EXPECT_EQ(orvalo_esta_bloqueada_clave(r, "a", 8), CIERTO);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(r, "a", 7), FALSO);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(r, "b", 8), FALSO);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(r, "new", 8), FALSO);
    StringArray* just_a = StringArray_create(0);
    StringArray_append(just_a, "a");
    orvalo_desbloquea_grupo_claves(r, just_a, 7);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(r, "a", 8), CIERTO);
    orvalo_desbloquea_grupo_claves(r, just_a, 7);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(r, "a", 8), FALSO);
    StringArray_destroy(&just_a);
    EXPECT_EQ(orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(r, 8), FALSO);
    orvalo_quita_bloqueo(r);
    orvalo_cierra_fichero_sin_progreso(&r);
    EXPECT_EQ(w->ask("close"), "ok");
}

}  // namespace
