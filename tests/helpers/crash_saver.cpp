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

namespace {

std::string pattern(std::string_view key, uint32_t generation, size_t size) {
    uint64_t x = 1469598103934665603ull ^ (uint64_t{generation} * 0x9E3779B97F4A7C15ull);
    for (unsigned char c : key) x = (x ^ c) * 1099511628211ull;
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t word = x ^ (x >> 29);
        for (size_t b = 0; b < 8 && i + b < size; ++b)
            out[i + b] = static_cast<char>(word >> (8 * b));
    }
    return out;
}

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
