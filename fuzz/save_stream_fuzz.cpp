// Fuzzes the stream decoder: the input is a small program of typed reads and
// the bytes it reads.
//
// Layout: byte 0 is the program length L, byte 1 picks the buffer size of the
// file-backed reader (1 to 256 bytes, so reads cross buffer boundaries), the
// next L bytes are the program and the rest is the stream. The program runs on
// a reader over memory and on a reader over a File holding the same bytes;
// both must read the same values and stop with the same fatal error, or a
// difference between the two paths is a bug. The SaveStream functions of the C
// interface then run the same program on a memory file.
//
// Fatal internal errors are expected outcomes (each run is guarded); crashes,
// sanitizer reports, and allocations beyond the input (libFuzzer's -rss_limit
// and -malloc_limit) are bugs.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orvalo_platform.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/stream.h"

namespace {

using orv::plat::File;
using orv::plat::StreamReader;

class BytesFile : public File {
public:
    explicit BytesFile(const uint8_t* data, size_t size) : data_(data, data + size) {}
    const std::string& path() const override { return path_; }
    int64_t pread(uint64_t offset, void* buf, size_t n) override {
        if (offset >= data_.size()) return 0;
        const size_t k = std::min<uint64_t>(n, data_.size() - offset);
        std::memcpy(buf, data_.data() + offset, k);
        return static_cast<int64_t>(k);
    }
    int64_t pwrite(uint64_t, const void*, size_t) override { return -EBADF; }
    int64_t size() override { return static_cast<int64_t>(data_.size()); }
    int truncate(uint64_t) override { return -EBADF; }
    int sync() override { return 0; }
    int lock(uint64_t, uint64_t, orv::plat::LockMode) override { return 0; }
    int unlock(uint64_t, uint64_t) override { return 0; }
    int mtime_ns(int64_t* out) override {
        *out = 0;
        return 0;
    }
    int set_mtime_ns(int64_t) override { return 0; }

private:
    std::vector<uint8_t> data_;
    std::string path_ = "fuzz.bin";
};

// What a run read, folded into one value, and how it ended.
struct Outcome {
    uint64_t digest = 1469598103934665603ull;
    bool completed = false;
    std::string expression;

    void mix(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            digest ^= (v >> (8 * i)) & 0xFF;
            digest *= 1099511628211ull;
        }
    }
    void mix(const void* p, size_t n) {
        mix(n);
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) mix(b[i]);
    }
};

void run_op(StreamReader& r, uint8_t op, Outcome& out) {
    const unsigned arg = op >> 4;
    switch (op & 0x0F) {
        case 0:
            out.mix(r.u8());
            break;
        case 1:
            out.mix(r.u16());
            break;
        case 2:
            out.mix(r.u32());
            break;
        case 3:
            out.mix(static_cast<uint64_t>(r.i32()));
            break;
        case 4:
            out.mix(r.u64());
            break;
        case 5:
            out.mix(static_cast<uint64_t>(r.i64()));
            break;
        case 6:
            out.mix(r.boolean());
            break;
        case 7: {
            std::vector<std::byte> b(arg * 3);
            r.bytes(b);
            out.mix(b.data(), b.size());
            break;
        }
        case 8: {
            const std::string s = r.string();
            out.mix(s.data(), s.size());
            break;
        }
        case 9: {
            const std::wstring s = r.wstring();
            out.mix(s.data(), s.size() * sizeof(wchar_t));
            break;
        }
        case 10:
            for (const auto& s : r.string_array()) out.mix(s.data(), s.size());
            break;
        case 11: {
            const auto buf = r.data_buffer();
            out.mix(buf->datos, buf->ocupado);
            break;
        }
        case 12: {
            const auto file = r.memory_file();
            out.mix(file->bytes.data(), file->bytes.size());
            break;
        }
        case 13: {
            // An array of items of arg + 1 bytes each.
            const size_t item = arg + 1;
            out.mix(r.array(item, [&](uint32_t) {
                std::vector<std::byte> b(item);
                r.bytes(b);
                out.mix(b.data(), b.size());
            }));
            break;
        }
        case 14:
            out.mix(r.optional([&] { out.mix(r.u32()); }));
            break;
        default:
            r.skip(arg);
            out.mix(r.position());
            break;
    }
}

Outcome run_program(StreamReader& r, const uint8_t* program, size_t length) {
    Outcome out;
    orv::diag::FatalError error;
    out.completed = orv::diag::guarded(
        [&] {
            for (size_t i = 0; i < length; ++i) run_op(r, program[i], out);
            out.mix(r.remaining());
        },
        nullptr, &error);
    if (!out.completed) out.expression = error.expression;
    return out;
}

// The same program through the C interface, for crashes and leaks only: its
// checks of text (no NUL inside a string) make outcomes differ on purpose.
void run_c_program(const uint8_t* program, size_t length, const uint8_t* data, size_t size) {
    MemoryFile* mf = MemoryFile_create_from(data, size);
    SaveStream* s = SaveStream_open_memory(mf, FALSO);
    orv::diag::guarded([&] {
        for (size_t i = 0; i < length; ++i) {
            const uint8_t op = program[i];
            switch (op & 0x0F) {
                case 0:
                    orv::diag::call_host(SaveStream_read_u8, s);
                    break;
                case 1:
                    orv::diag::call_host(SaveStream_read_u16, s);
                    break;
                case 2:
                    orv::diag::call_host(SaveStream_read_u32, s);
                    break;
                case 3:
                    orv::diag::call_host(SaveStream_read_i32, s);
                    break;
                case 4:
                    orv::diag::call_host(SaveStream_read_u64, s);
                    break;
                case 5:
                    orv::diag::call_host(SaveStream_read_i64, s);
                    break;
                case 6:
                    orv::diag::call_host(SaveStream_read_bool, s);
                    break;
                case 7: {
                    unsigned char b[45];
                    orv::diag::call_host(SaveStream_read_bytes, s, static_cast<void*>(b),
                                         static_cast<uint32_t>((op >> 4) * 3));
                    break;
                }
                case 8: {
                    char* str = orv::diag::call_host(SaveStream_read_string, s);
                    Str_destroy(&str);
                    break;
                }
                case 9: {
                    wchar_t* str = orv::diag::call_host(SaveStream_read_wstring, s);
                    WideStr_destroy(&str);
                    break;
                }
                case 10: {
                    StringArray* arr = orv::diag::call_host(SaveStream_read_string_array, s);
                    StringArray_destroy(&arr);
                    break;
                }
                case 11: {
                    DataBuffer* buf = orv::diag::call_host(SaveStream_read_data_buffer, s);
                    DataBuffer_destroy(&buf);
                    break;
                }
                case 12: {
                    MemoryFile* inner = orv::diag::call_host(SaveStream_read_memory_file, s);
                    MemoryFile_destroy(&inner);
                    break;
                }
                default: {
                    wchar_t* str = orv::diag::call_host(SaveStream_read_string_as_wide, s);
                    WideStr_destroy(&str);
                    break;
                }
            }
        }
    });
    SaveStream_release(&s);
    MemoryFile_destroy(&mf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t program_length = std::min<size_t>(data[0], size - 2);
    const size_t buffer_size = size_t{data[1]} + 1;
    const uint8_t* program = data + 2;
    const uint8_t* stream = program + program_length;
    const size_t stream_size = size - 2 - program_length;

    StreamReader memory{std::span<const uint8_t>(stream, stream_size)};
    const Outcome a = run_program(memory, program, program_length);

    BytesFile file(stream, stream_size);
    std::string open_error;
    Outcome b;
    bool opened = orv::diag::guarded(
        [&] {
            StreamReader on_file(file, 0, buffer_size);
            b = run_program(on_file, program, program_length);
        },
        &open_error);
    if (!opened || a.completed != b.completed || a.expression != b.expression ||
        a.digest != b.digest) {
        __builtin_trap();  // the memory and file paths disagree
    }

    run_c_program(program, program_length, stream, stream_size);
    return 0;
}
