// Makes a large save for a test to kill in the middle of it.
//
//   crash_saver BASE KEYS SIZE
//
// Creates the database BASE with KEYS keys of SIZE bytes each (generation 1
// of the pattern below), saves it, rewrites every key with generation 2 and
// prints "saving" just before it saves again; prints "saved" once that save
// has returned, then closes the database and exits with 0. Any failure ends
// the process with a message on stderr and a status other than 0.
//
// The bytes of a key are derived from the key and its generation, the same
// way the test derives them, so that the test can tell which save a block
// belongs to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvalo.h"
#include "support/db_contents.h"

namespace {

using orv::test::pattern;

std::string key_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key-%05d", i);
    return buf;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "crash_saver: %s\n", what);
    std::exit(2);
}

void write_generation(orvalo_t h, int keys, size_t size, uint32_t generation) {
    for (int i = 0; i < keys; ++i) {
        const std::string key = key_name(i);
        const std::string bytes = pattern(key, generation, size);
        DataBuffer* d = DataBuffer_create_from(bytes.data(), static_cast<uint32_t>(bytes.size()));
        orvalo_escribe_datos(h, key.c_str(), d);
        DataBuffer_destroy(&d);
    }
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: crash_saver BASE KEYS SIZE");
    const int keys = std::atoi(argv[2]);
    const long size = std::atol(argv[3]);
    if (keys <= 0 || size <= 0) fail("KEYS and SIZE must be positive");
    orvalo_t h = orvalo_crea_fichero(argv[1], FALSO);
    if (h == nullptr) fail("the database cannot be created");
    write_generation(h, keys, static_cast<size_t>(size), 1);
    orvalo_flush_fichero_sin_progreso(h);
    write_generation(h, keys, static_cast<size_t>(size), 2);
    say("saving");
    orvalo_flush_fichero_sin_progreso(h);
    say("saved");
    orvalo_cierra_fichero_sin_progreso(&h);
    return 0;
}
