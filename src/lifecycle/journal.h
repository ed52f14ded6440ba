// The backup of one save: the old bytes of everything the save overwrites,
// kept in <base>.id$ while the save writes the live files.
//
// A save overwrites bytes of the data file only where it writes a block in
// place or into space that was live at the last save, and cuts the data file
// where it shrinks; it overwrites the index file only when it rewrites it.
// The backup holds the old bytes of exactly those ranges, both old lengths,
// and the old index file when it is rewritten (the rule of a rollback
// journal: a byte needs its old content saved only if it was live when the
// save began). Rolling it back writes those bytes again and cuts both files
// to their old lengths.
//
// Layout, little-endian:
//   16 bytes  magic: 0xFF 0xFF "JR" "orvalo-bkup\n"; an index file of any
//             version begins otherwise (0xFFFF is followed by a version from
//             1 to 4, or the file has no 0xFFFF mark), so a backup of this
//             kind is never taken for a whole index file, nor one for this
//   u32       format, 1
//   u64       length of the backup, checksum included: what follows it in
//             the file (the file is reused from save to save and never cut)
//             is not part of it
//   u64       old length of the index file
//   u64       old length of the data file
//   u32       flags: bit 0, the old index file follows
//   u32       number of data ranges
//   [old index file: exactly its old length in bytes]
//   per data range, in offset order: u64 offset, u32 length, the bytes
//   u32       CRC-32C of every byte before it
// A backup is applied only when all of it checks: magic, format, a length
// the file holds, every range inside the old data length, nothing between
// the last range and the checksum, and the checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/storage/saved_ranges.h"

namespace orv {
namespace plat {
class File;
}

// Whether bytes begin as a backup of this format does.
bool looks_like_journal(const unsigned char* bytes, size_t n);

// Builds the backup image of a save: the old index file (when with_index)
// and the old bytes of each data range, read from the live files as they
// stand. ranges must be in offset order and inside the data file.
std::vector<unsigned char> build_journal(plat::File& idx, plat::File& dat, bool with_index,
                                         const std::vector<ByteRange>& ranges);

// A backup as read back and checked.
struct Journal {
    uint64_t idx_length = 0;
    uint64_t dat_length = 0;
    bool has_index = false;
    size_t index_at = 0;  // where the old index bytes begin in image
    struct Range {
        uint64_t offset;
        uint32_t length;
        size_t at;  // where its bytes begin in image
    };
    std::vector<Range> ranges;
    std::vector<unsigned char> image;
};

// Reads and checks a backup: the Journal, or why it cannot be trusted.
std::optional<Journal> read_journal(plat::File& file, std::string* why);

// Writes the old bytes back over the live files, cuts both to their old
// lengths and commits them. A failure is a fatal internal error naming the
// file and the system error.
void apply_journal(const Journal& j, plat::File& idx, plat::File& dat);

}  // namespace orv
