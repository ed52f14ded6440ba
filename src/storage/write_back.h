// Writing pending blocks into the data file at a save.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "src/storage/saved_ranges.h"

struct orvalo_s;

namespace orv {

// One block of a write-back: its place and its bytes (in a pending slot).
struct WritePiece {
    uint64_t offset;
    const unsigned char* bytes;
    uint32_t size;
};

// What a write-back will write, worked out (and every pending slot checked)
// before anything is: so that a save knows which bytes of the data file it
// is about to overwrite. The bytes stay in the pending slots until the
// write-back runs; the plan is valid until the pending blocks change.
struct WritePlan {
    bool nothing_pending = true;     // the write-back then does nothing at all
    // The blocks in offset order, when the pending slots are not (blocks
    // written in one go lie in slot order already: then they are taken from
    // the slots, and a million of them cost no copy).
    bool in_slot_order = true;
    std::vector<WritePiece> sorted;
    std::vector<ByteRange> blanks;  // free ranges filled with blanks (TALVOTEST)
    uint64_t new_length = 0;        // the data file's length afterwards
};
WritePlan plan_write_back(const orvalo_s& fichero);
// Calls f(const WritePiece&) for every block of the plan, in offset order.
void for_each_piece(const orvalo_s& fichero, const WritePlan& plan,
                    const std::function<void(const WritePiece&)>& f);

// Writes every pending data and relation block at its place, sets the data
// file's length to tam_fdatos, commits it to disk and recomputes the offsets
// flag (setting hay_cambios_en_idx when it changes). With nothing pending it
// does nothing at all. A failed write or commit is a fatal internal error
// naming the file and the system error. plan must be plan_write_back's for
// the handle as it is.
void write_back(orvalo_s& fichero, const WritePlan& plan);
inline void write_back(orvalo_s& fichero) { write_back(fichero, plan_write_back(fichero)); }

// 1 when a data file of this length needs 64-bit offsets in the index file.
uint32_t offsets_flag_for(uint64_t data_file_length);

}  // namespace orv
