// What this process has moved through read and write calls so far, from
// /proc/self/io: "rchar" (bytes read) or "wchar" (bytes written), whatever
// reached the disk. Pages of memory-mapped files are not counted.
#ifndef ORVALO_COMPARE_PROC_IO_H
#define ORVALO_COMPARE_PROC_IO_H

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cmp {

inline uint64_t process_io_bytes(const char* field) {
    FILE* f = std::fopen("/proc/self/io", "r");
    unsigned long long bytes = 0;
    if (f != nullptr) {
        const size_t len = std::strlen(field);
        char line[128];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, field, len) == 0 && line[len] == ':' &&
                std::sscanf(line + len + 1, "%llu", &bytes) == 1)
                break;
        std::fclose(f);
    }
    return bytes;
}

}  // namespace cmp

#endif
