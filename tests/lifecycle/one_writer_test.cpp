// One writer, always: while a process writes a database, no other process
// can become a writer, create over it, or mistake its save in progress for
// one that was cut short; readers see whole saves only. The other processes
// are tests/helpers/gen_writer (a writer whose saves are generations, paused
// where a save in progress looks most like one cut short) and db_peer.
#include <gtest/gtest.h>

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
#include "support/forwarding_env.h"
#include "support/peer_process.h"
#include "support/test_db.h"

namespace {

using orv::test::PeerProcess;
using orv::test::TempDir;

constexpr int kReplyTimeoutMs = 120000;
constexpr int kKeys = 200;
constexpr size_t kSize = 1500;

std::string key_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key-%05d", i);
    return buf;
}

bool exists(const std::string& path) { return orv::plat::Env::current()->exists(path); }

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string get(orvalo_t h, const char* key) {
    DataBuffer* d = orvalo_lee_datos(h, key);
    if (d == nullptr) return "<null>";
    std::string out(reinterpret_cast<const char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return out;
}

void put(orvalo_t h, const std::string& key, const std::string& bytes) {
    EXPECT_EQ(orv::test::put(h, key, bytes), CIERTO) << key;
}

// The generation a reader sees, or -1 for a mix of generations.
int64_t generation(orvalo_t h) {
    const std::vector<std::string> keys =
        orv::test::strings_of(orvalo_obtener_claves_del_fichero(h));
    if (keys.empty()) return 0;
    if (keys.size() != kKeys + 1u || orvalo_existe_clave(h, "gen") != CIERTO) return -1;
    const uint32_t gen = static_cast<uint32_t>(std::stoul(get(h, "gen")));
    for (int i = 0; i < kKeys; ++i)
        if (get(h, key_name(i).c_str()) != orv::test::pattern(key_name(i), gen, kSize)) return -1;
    return gen;
}

struct Warnings {
    Warnings() { Diagnostics_set_warning_handler(&on_warning, this); }
    ~Warnings() { Diagnostics_set_warning_handler(nullptr, nullptr); }
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;
    static void on_warning(int, const char* text, void* self) {
        static_cast<Warnings*>(self)->seen.emplace_back(text);
    }
    bool any_contains(const std::string& part) const {
        for (const std::string& s : seen)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> seen;
};

class OneWriter : public ::testing::Test {
protected:
    void SetUp() override {
        MessageCatalog_set_language(8);
        Diagnostics_set_retry_prompt(
            [](const char*, uint32_t attempt, void*) -> orvalo_bool { return attempt <= 60; },
            nullptr);
    }
    void TearDown() override { Diagnostics_set_retry_prompt(nullptr, nullptr); }

    std::unique_ptr<PeerProcess> peer(const std::string& program,
                                      const std::vector<std::string>& args = {}) {
        auto p = std::make_unique<PeerProcess>(
            std::string(ORVALO_HELPER_DIR) + "/" + program, args,
            dir.file(program + std::to_string(++peers) + ".stderr"), kReplyTimeoutMs);
        EXPECT_TRUE(p->started());
        return p;
    }

public:
    TempDir dir;
    std::string base = dir.file("db");
    int peers = 0;
};

// The race of a loader and a stream of probes: a writer saves generation
// after generation (paused where its backups stand without the marker),
// while this process tries, again and again, to become a writer, to create
// over the database, to ask whether a save was cut short, and to read it.
// No probe may succeed as a writer or restore anything, every read is one
// whole generation no older than the last acknowledged one, and at the end
// the database holds the last acknowledged save.
TEST_F(OneWriter, ProbesDuringSavesNeitherWriteNorRestoreNorReadHalfASave) {
    auto w = peer("gen_writer", {base, std::to_string(kKeys), std::to_string(kSize), "100"});
    ASSERT_EQ(w->reply(), "ready 0");
    // A database just created has an empty index file until its first save.
    w->send("save");
    ASSERT_EQ(w->reply(), "saved 1");
    Warnings warnings;
    constexpr int kSaves = 7;
    int64_t acknowledged = 1;
    uint64_t probes = 0, reads = 0, in_window = 0;
    for (int save = 2; save <= kSaves; ++save) {
        w->send("save");
        std::string answer;
        while ((answer = w->reply(0)) == "<timeout>") {
            ++probes;
            // The window of the race: the save's backups stand without the
            // marker, as after a save cut short.
            if (exists(base + ".id$") && !exists(base + ".$$$")) ++in_window;
            EXPECT_EQ(orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO), nullptr);
            EXPECT_EQ(orvalo_crea_fichero(base.c_str(), FALSO), nullptr);
            uint32_t r = 99;
            EXPECT_EQ(orvalo_crea_exclusivo(base.c_str(), &r), nullptr);
            EXPECT_EQ(r, 3u);
            // The question and a reader wait for the save to end: one now
            // and then, in every other save only, so that the probes above
            // run through the whole of the others.
            if (save % 2 == 1 || probes % 16 != 0) continue;
            EXPECT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), FALSO);
            orvalo_t h = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &r);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(r, 1u);
            EXPECT_EQ(orvalo_tipo_acceso(h), ORVALO_LECTURA);
            const int64_t gen = generation(h);
            EXPECT_TRUE(gen == acknowledged || gen == acknowledged + 1) << gen;
            orvalo_quita_bloqueo(h);
            orvalo_cierra_fichero_sin_guardar(&h);
            ++reads;
        }
        ASSERT_EQ(answer, "saved " + std::to_string(save));
        acknowledged = save;
    }
    w->send("exit");
    EXPECT_EQ(w->reply(), "bye");
    EXPECT_GT(in_window, 10u) << probes << " probes";
    EXPECT_GT(reads, 0u);
    EXPECT_FALSE(exists(base + ".id$"));
    EXPECT_FALSE(exists(base + ".da$"));
    uint32_t r = 99;
    orvalo_t h = orvalo_abre_lector_sin_escritor(base.c_str(), &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(generation(h), kSaves);
    orvalo_quita_bloqueo(h);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_FALSE(warnings.any_contains("interruption")) << reads;
}

// Each row: what another process holds, what this process tries, and what
// must come of it. The database holds a, b and c before each row.
struct Case {
    const char* name;
    void (*run)(OneWriter& t, PeerProcess& other);
};

void make_abc(const std::string& base) {
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    put(h, "a", "1");
    put(h, "b", "2");
    put(h, "c", "3");
    orvalo_cierra_fichero_sin_progreso(&h);
}

const Case kCases[] = {
    // A create over a database another process writes cuts nothing.
    {"create over a writer",
     [](OneWriter& t, PeerProcess& other) {
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         const std::string idx = contents(t.base + ".idx"), dat = contents(t.base + ".dat");
         Warnings warnings;
         EXPECT_EQ(orvalo_crea_fichero(t.base.c_str(), FALSO), nullptr);
         uint32_t r = 99;
         EXPECT_EQ(orvalo_crea_exclusivo(t.base.c_str(), &r), nullptr);
         EXPECT_EQ(r, 3u);
         EXPECT_EQ(contents(t.base + ".idx"), idx);
         EXPECT_EQ(contents(t.base + ".dat"), dat);
         EXPECT_TRUE(warnings.any_contains("You have no write permissions"));
         EXPECT_EQ(other.ask("get b"), "ok 2");
         EXPECT_EQ(other.ask("put d 4"), "ok");
         EXPECT_EQ(other.ask("save"), "ok");
     }},
    // A second write handle while another process writes: none, and no
    // fatal error, whether the caller checks the granted mode or not.
    {"open for writing beside a writer",
     [](OneWriter& t, PeerProcess& other) {
         ASSERT_EQ(other.ask("open " + t.base + " w"), "ok");
         orvalo_t h = nullptr;
         EXPECT_NO_FATAL(h = orvalo_abre_fichero(t.base.c_str(), ORVALO_ESCRITURA, FALSO));
         EXPECT_EQ(h, nullptr);
         uint32_t r = 99;
         h = orvalo_abre_escritor_exclusivo(t.base.c_str(), FALSO, &r);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(r, 1u);
         orvalo_quita_bloqueo(h);
         orvalo_cierra_fichero_sin_guardar(&h);
         EXPECT_EQ(other.ask("put d 4"), "ok");
         EXPECT_EQ(other.ask("save"), "ok");
     }},
    // A writer that lets go of its last lock level stays the one writer.
    {"a writer at lock level 0",
     [](OneWriter& t, PeerProcess& other) {
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         EXPECT_EQ(other.ask("unlock"), "ok");
         EXPECT_EQ(other.ask("locked?"), "ok 0");
         uint32_t r = 99;
         orvalo_t h = orvalo_abre_escritor_exclusivo(t.base.c_str(), FALSO, &r);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(r, 1u);
         orvalo_quita_bloqueo(h);
         orvalo_cierra_fichero_sin_guardar(&h);
         EXPECT_EQ(other.ask("put d 4"), "ok");
         EXPECT_EQ(other.ask("save"), "ok");
         EXPECT_EQ(other.ask("dirty?"), "ok 0");
     }},
    // A handle in simulated writing that holds a read lock reloads when
    // another process saved, as a reader does: it never reads a freed block
    // through its old index.
    {"simulated writing sees another's save",
     [](OneWriter& t, PeerProcess& other) {
         uint32_t r = 99;
         orvalo_t h = orvalo_abre_lector_sin_escritor(t.base.c_str(), &r);
         ASSERT_NE(h, nullptr);
         orvalo_permitir_escritura_simulada(h, CIERTO);
         orvalo_quita_bloqueo(h);
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         EXPECT_EQ(other.ask("del a"), "ok");
         EXPECT_EQ(other.ask("put z 9"), "ok");
         EXPECT_EQ(other.ask("save"), "ok");
         orvalo_bool changed = FALSO;
         EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(h, &changed), 1);
         EXPECT_EQ(changed, CIERTO);
         EXPECT_EQ(orvalo_existe_clave(h, "a"), FALSO);
         EXPECT_EQ(get(h, "z"), "9");
         orvalo_quita_bloqueo(h);
         orvalo_cierra_fichero_sin_guardar(&h);
     }},
    // Reopening read-only saves the changes first, as a close would.
    {"reopening read-only saves",
     [](OneWriter& t, PeerProcess& other) {
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         EXPECT_EQ(other.ask("put d 4"), "ok");
         EXPECT_EQ(other.ask("reopen_ro"), "ok 1");
         EXPECT_EQ(other.ask("dirty?"), "ok 0");
         EXPECT_EQ(other.ask("mode?"), "ok 0");
         EXPECT_EQ(other.ask("get d"), "ok 4");
         EXPECT_EQ(other.ask("close_nosave"), "ok");
         uint32_t r = 99;
         orvalo_t h = orvalo_abre_lector_sin_escritor(t.base.c_str(), &r);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(get(h, "d"), "4");
         orvalo_quita_bloqueo(h);
         orvalo_cierra_fichero_sin_guardar(&h);
     }},
    // A refused reopening after a temporary close leaves a handle that
    // refuses every operation until it is closed: it never reads through an
    // index that is no longer the database's.
    {"a refused reopening",
     [](OneWriter& t, PeerProcess& other) {
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         EXPECT_EQ(other.ask("put q 7"), "ok");
         EXPECT_EQ(other.ask("temp_close"), "ok");
         orvalo_t w = orvalo_abre_fichero(t.base.c_str(), ORVALO_ESCRITURA, FALSO);
         ASSERT_NE(w, nullptr);
         put(w, "a", "longer than before");
         put(w, "b", "x");
         orvalo_cierra_fichero_sin_progreso(&w);
         EXPECT_EQ(other.ask("put r 8"), "ok");
         EXPECT_EQ(other.ask("reopen").rfind("fatal ", 0), 0u);
         EXPECT_EQ(other.ask("get a").rfind("fatal ", 0), 0u);
         EXPECT_EQ(other.ask("exists a").rfind("fatal ", 0), 0u);
         EXPECT_EQ(other.ask("save").rfind("fatal ", 0), 0u);
         EXPECT_EQ(other.ask("dirty?"), "ok 1");
         EXPECT_EQ(other.ask("close_nosave"), "ok");
         uint32_t r = 99;
         orvalo_t h = orvalo_abre_lector_sin_escritor(t.base.c_str(), &r);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(get(h, "a"), "longer than before");
         EXPECT_EQ(get(h, "b"), "x");
         orvalo_quita_bloqueo(h);
         orvalo_cierra_fichero_sin_guardar(&h);
     }},
    // A writer that closes a database without keys keeps its data file while
    // another process has it open: the reader would otherwise go on reading
    // the deleted file after the next writer made a new one and saved there.
    {"closing an empty database beside a reader",
     [](OneWriter& t, PeerProcess& other) {
         orvalo_t w = orvalo_abre_fichero(t.base.c_str(), ORVALO_ESCRITURA, FALSO);
         ASSERT_NE(w, nullptr);
         for (const char* k : {"a", "b", "c"}) orvalo_borra_datos(w, k);
         orvalo_flush_fichero_sin_progreso(w);
         ASSERT_EQ(other.ask("open_reader " + t.base), "ok 1");
         EXPECT_EQ(other.ask("unlock"), "ok");
         orvalo_cierra_fichero_sin_progreso(&w);
         w = orvalo_abre_fichero(t.base.c_str(), ORVALO_ESCRITURA, FALSO);
         ASSERT_NE(w, nullptr);
         put(w, "k", "after the empty close");
         orvalo_cierra_fichero_sin_progreso(&w);
         EXPECT_EQ(other.ask("changed?"), "ok 1 1");
         EXPECT_EQ(other.ask("get k"), "ok after the empty close");
         EXPECT_EQ(other.ask("unlock"), "ok");
     }},
    // A writer's temporary close and reopening share the files with readers
    // as its open did: readers open beside it, before and after.
    {"a writer reopening beside readers",
     [](OneWriter& t, PeerProcess& other) {
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         EXPECT_EQ(other.ask("temp_close"), "ok");
         uint32_t r = 99;
         orvalo_t before = orvalo_abre_lector_sin_escritor(t.base.c_str(), &r);
         ASSERT_NE(before, nullptr);
         orvalo_quita_bloqueo(before);
         EXPECT_EQ(other.ask("reopen"), "ok");
         EXPECT_EQ(other.ask("put d 4"), "ok");
         EXPECT_EQ(other.ask("save"), "ok");
         orvalo_t after = orvalo_abre_lector_sin_escritor(t.base.c_str(), &r);
         ASSERT_NE(after, nullptr);
         EXPECT_EQ(r, 1u);
         EXPECT_EQ(get(after, "d"), "4");
         orvalo_quita_bloqueo(after);
         orvalo_cierra_fichero_sin_guardar(&after);
         EXPECT_EQ(orvalo_bloquea(before), 1);
         EXPECT_EQ(get(before, "d"), "4");
         orvalo_quita_bloqueo(before);
         orvalo_cierra_fichero_sin_guardar(&before);
     }},
    // A reader that holds its lock keeps every save out of the files: it
    // copies them while a save waits for that lock, which it could never
    // outwait.
    {"a reader copies while a save waits for it",
     [](OneWriter& t, PeerProcess& other) {
         uint32_t r = 99;
         orvalo_t h = orvalo_abre_lector_sin_escritor(t.base.c_str(), &r);
         ASSERT_NE(h, nullptr);
         ASSERT_EQ(other.ask("open_writer " + t.base), "ok 0");
         EXPECT_EQ(other.ask("retries 100"), "ok");
         EXPECT_EQ(other.ask("put a 9"), "ok");
         other.send("save");
         // Time for the save to announce itself and wait.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         const std::string copy = t.base + "-copy";
         EXPECT_EQ(orvalo_copia_fichero_con_otro_nombre(h, copy.c_str()), CIERTO);
         EXPECT_EQ(orvalo_copia_fichero_historial(h, 3), CIERTO);
         orvalo_quita_bloqueo(h);
         EXPECT_EQ(other.reply(), "ok");
         orvalo_cierra_fichero_sin_guardar(&h);
         for (const std::string& copied : {copy, t.base}) {
             h = copied == copy ? orvalo_abre_lector_sin_escritor(copied.c_str(), &r)
                                : orvalo_abre_copia_seguridad(copied.c_str(), 3);
             ASSERT_NE(h, nullptr) << copied;
             EXPECT_EQ(get(h, "a"), "1") << copied;
             if (orvalo_esta_bloqueado(h)) orvalo_quita_bloqueo(h);
             orvalo_cierra_fichero_sin_guardar(&h);
         }
     }},
    // A handle that only simulates writing is a reader: it takes its files
    // back beside the writer, for reading, and catches up with a save made
    // while they were closed, dropping its simulated changes as its lock
    // would.
    {"simulated writing reopens beside a writer",
     [](OneWriter& t, PeerProcess& other) {
         orvalo_t w = orvalo_abre_fichero(t.base.c_str(), ORVALO_ESCRITURA, FALSO);
         ASSERT_NE(w, nullptr);
         ASSERT_EQ(other.ask("open_reader " + t.base), "ok 1");
         EXPECT_EQ(other.ask("simulate 1"), "ok");
         EXPECT_EQ(other.ask("put x 9"), "ok");
         EXPECT_EQ(other.ask("unlock"), "ok");
         EXPECT_EQ(other.ask("temp_close"), "ok");
         put(w, "a", "rewritten");
         orvalo_flush_fichero_sin_progreso(w);
         EXPECT_EQ(other.ask("reopen"), "ok");
         EXPECT_EQ(other.ask("get a"), "ok rewritten");
         EXPECT_EQ(other.ask("exists x"), "ok 0");
         put(w, "b", "again");
         orvalo_cierra_fichero_sin_progreso(&w);
         EXPECT_EQ(other.ask("changed?"), "ok 1 1");
         EXPECT_EQ(other.ask("get b"), "ok again");
         EXPECT_EQ(other.ask("unlock"), "ok");
     }},
};

TEST_F(OneWriter, WhatAnotherProcessHoldsIsNeverTakenFromIt) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        make_abc(base);
        auto other = peer("db_peer");
        c.run(*this, *other);
        EXPECT_EQ(other->ask("exit"), "bye");
        EXPECT_EQ(other->finish(), 0);
        EXPECT_FALSE(exists(base + ".id$"));
    }
}

// Live files of a save cut short (state S2) beside backups (state S1) and no
// marker, made by hand: the backups are the truth.
class CutShort : public OneWriter {
protected:
    // Over the database a, b, c as it stands.
    void make_cut_short(const std::string& id_backup_bytes, const std::string& da_backup_bytes) {
        const std::string s1_idx = contents(base + ".idx"), s1_dat = contents(base + ".dat");
        orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
        ASSERT_NE(h, nullptr);
        put(h, "a", "one that is longer");
        put(h, "e", "5");
        orvalo_cierra_fichero_sin_progreso(&h);
        write(base + ".id$", id_backup_bytes.empty() ? s1_idx : id_backup_bytes);
        write(base + ".da$", da_backup_bytes.empty() ? s1_dat : da_backup_bytes);
    }
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
};

// A reader never parses the live files of a save cut short: an open for
// reading gives the inaccessible handle with message 94787, the reader's
// open gives none, and an open reader's lock call refuses until a writer
// restored; then it sees the database as the backups had it.
TEST_F(CutShort, ReadersReadNothingUntilAWriterRestored) {
    make_abc(base);
    uint32_t r = 99;
    orvalo_t early = orvalo_abre_lector_sin_escritor(base.c_str(), &r);
    ASSERT_NE(early, nullptr);
    orvalo_quita_bloqueo(early);
    make_cut_short("", "");
    const std::string live_idx = contents(base + ".idx");
    {
        Warnings warnings;
        orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(orvalo_tipo_acceso(h), ORVALO_NO_ACCESIBLE);
        EXPECT_EQ(orv::test::strings_of(orvalo_obtener_claves_del_fichero(h)).size(), 0u);
        EXPECT_TRUE(warnings.any_contains("interruption"));
        orvalo_cierra_fichero_sin_guardar(&h);
        EXPECT_EQ(orvalo_abre_lector_sin_escritor(base.c_str(), &r), nullptr);
        EXPECT_EQ(r, 4u);
        EXPECT_EQ(orvalo_bloquea(early), 0);
        EXPECT_EQ(orvalo_esta_bloqueado(early), FALSO);
    }
    EXPECT_EQ(contents(base + ".idx"), live_idx);
    EXPECT_EQ(orvalo_con_grabacion_interrumpida(base.c_str()), CIERTO);

    orvalo_t w = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(exists(base + ".id$"));
    orvalo_cierra_fichero_sin_guardar(&w);
    orvalo_bool changed = FALSO;
    EXPECT_EQ(orvalo_bloquea_y_dime_si_datos_cambiados(early, &changed), 1);
    EXPECT_EQ(get(early, "a"), "1");
    EXPECT_EQ(orvalo_existe_clave(early, "e"), FALSO);
    orvalo_quita_bloqueo(early);
    orvalo_cierra_fichero_sin_guardar(&early);
}

// Backups that do not load, or whose data backup is shorter than their
// index needs, are never copied over the live files: the open for writing
// gives no handle, says which backup is damaged, and changes nothing.
TEST_F(CutShort, DamagedBackupsAreNeverRestored) {
    struct Row {
        const char* name;
        std::string id_backup, da_backup;
        const char* named;
    };
    const std::vector<Row> rows = {
        {"empty index backup", "", "", ".id$ is damaged"},
        {"index backup cut short", "\xff\xff\x04\x00", "", ".id$ is damaged"},
        {"short data backup", "", "12", ".da$ is shorter than its index needs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make_abc(base);
        make_cut_short(row.id_backup, row.da_backup);
        if (std::string(row.name) == "empty index backup") write(base + ".id$", "");
        const std::string files[] = {".idx", ".dat", ".id$", ".da$"};
        std::vector<std::string> before;
        for (const std::string& f : files) before.push_back(contents(base + f));
        Warnings warnings;
        EXPECT_EQ(orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO), nullptr);
        EXPECT_TRUE(warnings.any_contains(row.named))
            << (warnings.seen.empty() ? "" : warnings.seen[0]);
        EXPECT_TRUE(warnings.any_contains("cannot be restored"));
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(contents(base + files[i]), before[i]) << files[i];
        EXPECT_FALSE(exists(base + ".$$$"));
        std::remove((base + ".id$").c_str());
        std::remove((base + ".da$").c_str());
    }
}

// A writer that takes its files back after a temporary close, while
// another writer's save was cut short meanwhile, restores the backups before
// it reads anything: it never reads the half-written files, and its next
// save never puts the backups back under an index read from them.
TEST_F(CutShort, AWriterReopeningRestoresASaveCutShortMeanwhile) {
    make_abc(base);
    auto other = peer("db_peer");
    ASSERT_EQ(other->ask("open_writer " + base), "ok 0");
    EXPECT_EQ(other->ask("temp_close"), "ok");
    make_cut_short("", "");
    EXPECT_EQ(other->ask("reopen"), "ok");
    EXPECT_FALSE(exists(base + ".id$"));
    EXPECT_EQ(other->ask("get a"), "ok 1");
    EXPECT_EQ(other->ask("exists e"), "ok 0");
    EXPECT_EQ(other->ask("put d 4"), "ok");
    EXPECT_EQ(other->ask("close"), "ok");
    uint32_t r = 99;
    orvalo_t h = orvalo_abre_lector_sin_escritor(base.c_str(), &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(orv::test::strings_of(orvalo_obtener_claves_del_fichero(h)),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    for (const auto& [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}})
        EXPECT_EQ(get(h, k), v) << k;
    orvalo_quita_bloqueo(h);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_EQ(other->ask("exit"), "bye");
    EXPECT_EQ(other->finish(), 0);
}

// Runs a step the moment an open creates a data file (the database had
// none: it was closed without keys).
class OnDataCreated final : public orv::test::ForwardingEnv {
public:
    OnDataCreated(std::string dat, std::function<void()> step)
        : dat_(std::move(dat)), step_(std::move(step)) {}
    int open(const std::string& path, orv::plat::OpenMode mode,
             std::unique_ptr<orv::plat::File>* out, bool* created) override {
        bool made = false;
        const int rc = sys_->open(path, mode, out, &made);
        if (created) *created = made;
        if (rc == 0 && made && path == dat_ && step_) std::exchange(step_, nullptr)();
        return rc;
    }

private:
    std::string dat_;
    std::function<void()> step_;
};

// An open that made the missing data file and then gives no handle (another
// process became the writer meanwhile, on that very file) leaves the file to
// that writer: its saves go into the database, not into a deleted file.
TEST_F(OneWriter, AFailedOpenLeavesItsNewDataFileToTheWriter) {
    make_abc(base);
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    ASSERT_NE(h, nullptr);
    for (const char* k : {"a", "b", "c"}) orvalo_borra_datos(h, k);
    orvalo_cierra_fichero_sin_progreso(&h);
    ASSERT_FALSE(exists(base + ".dat"));
    auto other = peer("db_peer");
    OnDataCreated env(base + ".dat", [&] { EXPECT_EQ(other->ask("open_writer " + base), "ok 0"); });
    orv::plat::Env::set_current(&env);
    h = orvalo_abre_fichero(base.c_str(), ORVALO_ESCRITURA, FALSO);
    orv::plat::Env::set_current(nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(other->ask("put k writers"), "ok");
    EXPECT_EQ(other->ask("close"), "ok");
    EXPECT_EQ(other->ask("open_reader " + base), "ok 1");
    EXPECT_EQ(other->ask("get k"), "ok writers");
    EXPECT_EQ(other->ask("exit"), "bye");
    EXPECT_EQ(other->finish(), 0);
}

// A reader that arrives while a save holds the files waits for it and then
// reads the state the save left.
TEST_F(OneWriter, AReaderArrivingDuringASaveWaitsAndSeesTheNewState) {
    auto w = peer("gen_writer", {base, std::to_string(kKeys), std::to_string(kSize), "1500"});
    ASSERT_EQ(w->reply(), "ready 0");
    w->send("save");
    // Well inside the save, which pauses twice for 1.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t r = 99;
    orvalo_t h = orvalo_abre_lector_sin_escritor(base.c_str(), &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(generation(h), 1);
    orvalo_quita_bloqueo(h);
    orvalo_cierra_fichero_sin_guardar(&h);
    EXPECT_EQ(w->reply(), "saved 1");
    w->send("exit");
    EXPECT_EQ(w->reply(), "bye");
}

}  // namespace
