// The one writer of a database whose every save is one generation: each save
// rewrites every key with the bytes of the next generation and stores the
// generation's number under the key "gen", so that a reader can tell a whole
// generation from a mix of two.
//
//   gen_writer BASE KEYS SIZE [PAUSE_MS]
//
// Opens BASE as the exclusive writer (creating it when it does not exist)
// and prints "ready G" with the generation found there, or "refused R" with
// the result of the open (and ends). Then reads commands on stdin:
//   save     one more generation, saved: "saved G"
//   loop     saves generation after generation, printing "saved G" after
//            each, until the process is killed
//   exit     closes the database: "bye"
// With PAUSE_MS, every save pauses that long in the two moments a save in
// progress looks most like one cut short (backups present without the
// marker): right after its backup takes its name (or, for whole-file
// backups, the marker goes) and right before the backup leaves it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "orvalo.h"
#include "support/db_contents.h"
#include "support/forwarding_env.h"

namespace {

class PausingEnv : public orv::test::ForwardingEnv {
public:
    explicit PausingEnv(uint32_t ms) : ms_(ms) {}
    int remove(const std::string& p) override {
        if (ends_with(p, ".id$")) sys_->sleep_ms(ms_);
        const int rc = sys_->remove(p);
        if (ends_with(p, ".$$$")) sys_->sleep_ms(ms_);
        return rc;
    }
    // A save's backup takes the name <base>.id$ once it is complete and
    // leaves it when the save is decided: between the two, the files look
    // like those of a save cut short.
    int rename(const std::string& from, const std::string& to) override {
        if (ends_with(from, ".id$")) sys_->sleep_ms(ms_);
        const int rc = sys_->rename(from, to);
        if (ends_with(to, ".id$")) sys_->sleep_ms(ms_);
        return rc;
    }

private:
    static bool ends_with(const std::string& s, const char* tail) {
        const std::string t(tail);
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    }
    uint32_t ms_;
};

std::string key_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key-%05d", i);
    return buf;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void put(orvalo_t h, const std::string& key, const std::string& bytes) {
    DataBuffer* d = DataBuffer_create_from(bytes.data(), static_cast<uint32_t>(bytes.size()));
    orvalo_escribe_datos_sin_transaccion(h, key.c_str(), d);
    DataBuffer_destroy(&d);
}

uint32_t generation_of(orvalo_t h) {
    if (orvalo_existe_clave(h, "gen") != CIERTO) return 0;
    DataBuffer* d = orvalo_lee_datos(h, "gen");
    const std::string text(reinterpret_cast<const char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return static_cast<uint32_t>(std::stoul(text));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: gen_writer BASE KEYS SIZE [PAUSE_MS]\n");
        return 2;
    }
    const std::string base = argv[1];
    const int keys = std::atoi(argv[2]);
    const size_t size = static_cast<size_t>(std::atol(argv[3]));
    PausingEnv pausing(argc == 5 ? static_cast<uint32_t>(std::atoi(argv[4])) : 0);
    if (argc == 5) orv::plat::Env::set_current(&pausing);
    // Saves wait for readers as long as it takes; the test bounds the run.
    Diagnostics_set_retry_prompt([](const char*, uint32_t, void*) -> orvalo_bool { return CIERTO; },
                                 nullptr);

    uint32_t r = 99;
    orvalo_t h = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &r);
    if (h == nullptr && r == 4) h = orvalo_crea_exclusivo(base.c_str(), &r);
    if (h == nullptr || r != 0) {
        say("refused " + std::to_string(r));
        return 3;
    }
    uint32_t gen = generation_of(h);
    say("ready " + std::to_string(gen));
    auto save_next = [&] {
        ++gen;
        for (int i = 0; i < keys; ++i)
            put(h, key_name(i), orv::test::pattern(key_name(i), gen, size));
        put(h, "gen", std::to_string(gen));
        orvalo_flush_fichero_sin_progreso(h);
        say("saved " + std::to_string(gen));
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "save") {
            save_next();
        } else if (line == "loop") {
            for (;;) save_next();
        } else if (line == "exit") {
            orvalo_cierra_fichero_sin_progreso(&h);
            say("bye");
            return 0;
        } else {
            say("error unknown command: " + line);
        }
    }
    orvalo_cierra_fichero_sin_progreso(&h);
    return 0;
}
