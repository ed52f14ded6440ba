// Databases that live in memory only, their images in a memory file, and
// simulated writing on a handle opened for reading.
//
// An in-memory database keeps every block pending (data_blocks.h): it has no
// files, no locks, is never registered and never saved. Its image, through the
// serialisation stream (little-endian, fixed widths), is:
//
//   u8   0                           the image version
//   u32  number of keys, then per key in key order:
//        string clave, u32 tamanyo_datos, u32 tamanyo_relaciones,
//        u32 posicion_bloque (0xFFFFFFFF for empty data, which has no data
//        block), u32 posicion_relacion (0xFFFFFFFF without a relation block)
//   u32  num_bloques_en_memoria, u32 num_relaciones_en_memoria
//   per key in key order: its tamanyo_datos data bytes, then, when
//        tamanyo_relaciones is not 0, its relation block's bytes
//
// The slot numbers and counts are the writer's, released (dead) slots
// included. Nothing else follows the last block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct orvalo_s;

namespace orv {

// A new, empty in-memory database: write access, version 4, no base path, no
// files, no locks, not registered.
std::unique_ptr<orvalo_s> new_memory_db();

// Appends the image of an in-memory database to out. Every data block must
// be pending ("blqocup->bloque_en_memoria == CIERTO"; a key with empty data
// has none); nothing changes in the handle.
void write_memory_image(const orvalo_s& fichero, std::vector<unsigned char>& out);

// A new in-memory database rebuilt from an image. The whole image is
// validated before the handle is built; damage is a fatal internal error
// whose report names the byte where it was found. Its blocks get distinct
// places, packed from offset 0 in key order (data block, then relation
// block), and tam_fdatos their total, so that releases and allocations keep
// the free list sound.
std::unique_ptr<orvalo_s> read_memory_image(std::span<const unsigned char> image);

// Switches simulated writing on (the handle must be in read mode and not
// simulating: it goes to write mode) or off (it must be simulating in write
// mode: it returns to read mode).
void set_simulated_writing(orvalo_s& fichero, bool on);

}  // namespace orv
