// Writing pending blocks into the data file at a save.
#pragma once

#include <cstdint>

struct orvalo_s;

namespace orv {

// Writes every pending data and relation block at its place, sets the data
// file's length to tam_fdatos, commits it to disk and recomputes the offsets
// flag (setting hay_cambios_en_idx when it changes). With nothing pending it
// does nothing at all. A failed write or commit is a fatal internal error
// naming the file and the system error.
void write_back(orvalo_s& fichero);

// 1 when a data file of this length needs 64-bit offsets in the index file.
uint32_t offsets_flag_for(uint64_t data_file_length);

}  // namespace orv
