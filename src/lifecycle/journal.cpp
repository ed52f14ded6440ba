/*
 * Builds the backup of a save in memory, reads one back with its checks, and writes its old bytes
 * over the live files again. build_journal only reads the two files and returns the image, so its
 * caller has to store that image before anything live is overwritten. read_journal turns a stored
 * backup into a Journal whose positions point into its own image, and apply_journal uses those
 * positions without checking them again. A bad backup is an ordinary answer with a reason, while a
 * failed read in build_journal or a failed write in apply_journal ends in a failed check.
 */
#include "src/lifecycle/journal.h"

#include <cstring>

#include "platform/crc32c.h"
#include "platform/diagnostics.h"
#include "platform/env.h"

namespace orv {
namespace {

constexpr unsigned char kMagic[16] = {0xFF, 0xFF, 'J', 'R', 'o', 'r', 'v', 'a',
                                      'l',  'o',  '-', 'b', 'k', 'u', 'p', '\n'};
constexpr uint32_t kFormat = 1;
constexpr uint32_t kWithIndex = 1;
// Adds up to 52: magic at 0, format at 16, total length at 20, old index length at 28, old data
// length at 36, flags at 44, range count at 48. read_journal uses these offsets as plain numbers,
// so a changed field must be changed there too.
constexpr size_t kHeader = 16 + 4 + 8 + 8 + 8 + 4 + 4;
constexpr size_t kRangeHeader = 8 + 4;

// A negative rc is an error code. Zero passes, so callers for which zero means no progress test
// that themselves.
void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

// Lowest byte first whatever the machine's own order: the uint32_t 0x0102 goes out as 02 01 00 00.
// get reverses it and needs no alignment of p.
template <class T>
void put(std::vector<unsigned char>& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

template <class T>
T get(const unsigned char* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}

// Reads exactly n bytes at offset into out, or fails naming the file.
void read_exactly(plat::File& f, uint64_t offset, unsigned char* out, size_t n) {
    // A read may return less than asked. With n = 10 and a first read of 6, the next asks for 4
    // bytes at offset + 6.
    size_t done = 0;
    while (done < n) {
        const int64_t r = f.pread(offset + done, out + done, n - done);
        must(r, "the bytes to back up could be read", f.path());
        // Zero means the end of the file; without this check the loop would never finish.
        ORV_CHECK_AS_MSG(r > 0, "the bytes to back up could be read",
                         f.path() + ": the file ends at " + std::to_string(offset + done));
        done += static_cast<size_t>(r);
    }
}

void write_exactly(plat::File& f, uint64_t offset, const unsigned char* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        const int64_t r = f.pwrite(offset + done, bytes + done, n - done);
        must(r, "the backup could be written back", f.path());
        ORV_CHECK_AS_MSG(r > 0, "the backup could be written back", f.path());
        done += static_cast<size_t>(r);
    }
}

}  // namespace

bool looks_like_journal(const unsigned char* bytes, size_t n) {
    // The length is tested first so that memcmp never reads past n bytes.
    return n >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
}

std::vector<unsigned char> build_journal(plat::File& idx, plat::File& dat, bool with_index,
                                         const std::vector<ByteRange>& ranges) {
    const int64_t idx_length = idx.size();
    // The sizes are signed to carry error codes. They are checked before the casts below, where a
    // negative value would become a huge length.
    must(idx_length, "the length of the index file is known", idx.path());
    const int64_t dat_length = dat.size();
    must(dat_length, "the length of the data file is known", dat.path());
    // The 4 is the checksum. With an index of 100 bytes and one range of 10, the total is 52 + 4 +
    // 100 + 12 + 10 = 178.
    uint64_t total = kHeader + 4 + (with_index ? static_cast<uint64_t>(idx_length) : 0);
    for (const ByteRange& r : ranges) total += kRangeHeader + r.length;
    std::vector<unsigned char> out;
    out.reserve(total);
    out.resize(sizeof kMagic);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put<uint32_t>(out, kFormat);
    put<uint64_t>(out, total);
    put<uint64_t>(out, static_cast<uint64_t>(idx_length));
    put<uint64_t>(out, static_cast<uint64_t>(dat_length));
    // The old index length is stored even without the index bytes, because a rollback sets that
    // length in either case.
    put<uint32_t>(out, with_index ? kWithIndex : 0);
    put<uint32_t>(out, static_cast<uint32_t>(ranges.size()));
    if (with_index) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(idx_length));
        read_exactly(idx, 0, out.data() + at, static_cast<size_t>(idx_length));
    }
    for (const ByteRange& r : ranges) {
        // The length must fit its 32-bit field. Order is left to the caller: read_journal refuses
        // ranges that overlap or go backwards.
        ORV_CHECK_MSG(
            r.length <= UINT32_MAX && r.offset + r.length <= static_cast<uint64_t>(dat_length),
            "a range to back up lies inside the data file");
        put<uint64_t>(out, r.offset);
        put<uint32_t>(out, static_cast<uint32_t>(r.length));
        const size_t at = out.size();
        out.resize(at + r.length);
        read_exactly(dat, r.offset, out.data() + at, r.length);
    }
    // The sum is computed before put appends it, so it covers everything up to itself, header
    // included.
    put<uint32_t>(out, plat::crc32c(out.data(), out.size()));
    ORV_CHECK_MSG(out.size() == total, "the backup is as long as its header says");
    return out;
}

// why must point to a string, since each refusal writes its reason there.
std::optional<Journal> read_journal(plat::File& file, std::string* why) {
    auto fail = [&](const std::string& text) {
        *why = text;
        return std::nullopt;
    };
    const int64_t size = file.size();
    if (size < 0) return fail(plat::error_text(static_cast<int>(size)));
    // Loops over short reads like read_exactly, but reports failure to the caller instead of
    // failing a check.
    auto read_at = [&](uint64_t offset, unsigned char* out, size_t n) -> bool {
        for (size_t done = 0; done < n;) {
            const int64_t r = file.pread(offset + done, out + done, n - done);
            if (r <= 0) {
                *why = r < 0 ? plat::error_text(static_cast<int>(r)) : "it ends early";
                return false;
            }
            done += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char head[kHeader];
    // The smallest possible backup is 56 bytes: the header and the checksum, with no index and no
    // ranges.
    if (static_cast<uint64_t>(size) < kHeader + 4) return fail("it is no backup of a save");
    if (!read_at(0, head, kHeader)) return std::nullopt;
    if (!looks_like_journal(head, kHeader)) return fail("it is no backup of a save");
    if (get<uint32_t>(head + 16) != kFormat)
        return fail("unknown format " + std::to_string(get<uint32_t>(head + 16)));
    const uint64_t total = get<uint64_t>(head + 20);
    // The lower bound also keeps n - 4 below from falling short of the header. A file longer than
    // total is accepted, and its tail is ignored.
    if (total < kHeader + 4 || total > static_cast<uint64_t>(size))
        return fail("it is " + std::to_string(size) + " bytes long, its header says " +
                    std::to_string(total));
    Journal j;
    j.image.resize(static_cast<size_t>(total));
    // The header is read again as part of the image, so the fields used below are the very bytes
    // the checksum covered.
    if (!read_at(0, j.image.data(), j.image.size())) return std::nullopt;
    const unsigned char* p = j.image.data();
    const size_t n = j.image.size();
    // The checksum first: nothing below is trusted before it.
    if (get<uint32_t>(p + n - 4) != plat::crc32c(p, n - 4)) return fail("its checksum fails");
    j.idx_length = get<uint64_t>(p + 28);
    j.dat_length = get<uint64_t>(p + 36);
    const uint32_t flags = get<uint32_t>(p + 44);
    const uint32_t count = get<uint32_t>(p + 48);
    if ((flags & ~kWithIndex) != 0) return fail("unknown flags");
    j.has_index = (flags & kWithIndex) != 0;
    size_t at = kHeader;
    const size_t end = n - 4;
    if (j.has_index) {
        // at never passes end, so the subtraction cannot wrap; comparing at + idx_length with end
        // could.
        if (j.idx_length > end - at) return fail("the old index file does not fit");
        j.index_at = at;
        at += static_cast<size_t>(j.idx_length);
    }
    uint64_t last_end = 0;
    // A false count cannot run on: each turn uses up at least 12 bytes or is refused.
    for (uint32_t i = 0; i < count; ++i) {
        if (end - at < kRangeHeader) return fail("range " + std::to_string(i) + " is cut short");
        Journal::Range r{get<uint64_t>(p + at), get<uint32_t>(p + at + 8), at + kRangeHeader};
        at += kRangeHeader;
        if (r.length > end - at) return fail("range " + std::to_string(i) + " is cut short");
        // Offset is compared before the subtraction so that it cannot wrap. With an old data
        // length of 100, a range at 90 may have 10 bytes but not 11. Starting at last_end is
        // allowed, so ranges may touch.
        if (r.offset < last_end || r.offset > j.dat_length || r.length > j.dat_length - r.offset)
            return fail("range " + std::to_string(i) + " lies outside the old data file");
        last_end = r.offset + r.length;
        at += r.length;
        j.ranges.push_back(r);
    }
    if (at != end) return fail(std::to_string(end - at) + " bytes follow the last range");
    return j;
}

// Both files must be open for writing. The old bytes go to fixed offsets and j is not changed, so
// applying the same backup again gives the same contents.
void apply_journal(const Journal& j, plat::File& idx, plat::File& dat) {
    // The old length first: a data file the save cut short grows back, and
    // one it grew loses what it added, before the old bytes go in.
    must(dat.truncate(j.dat_length), "the data file's old length could be set", dat.path());
    for (const Journal::Range& r : j.ranges)
        write_exactly(dat, r.offset, j.image.data() + r.at, r.length);
    if (j.has_index)
        write_exactly(idx, 0, j.image.data() + j.index_at, static_cast<size_t>(j.idx_length));
    // Comes after the index bytes are back, and cuts off whatever a longer new index left behind
    // them.
    must(idx.truncate(j.idx_length), "the index file's old length could be set", idx.path());
    must(dat.sync(), "the file could be committed to disk", dat.path());
    must(idx.sync(), "the file could be committed to disk", idx.path());
}

}  // namespace orv
