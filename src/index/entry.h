// The key entry (blqocup): one per key, with the places and sizes of the key's
// data block and relation block in the data file, whether either is pending in
// memory until the next save, and the client lock of the key.
//
// An entry and its key text live in one allocation (the key follows the
// record), which keeps a million-key index compact and cache friendly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalo_platform.h"
#include "platform/large_memory.h"

namespace orv {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kNoClient = 0xFFFFFFFFu;
constexpr uint8_t kCrcData = 1;
constexpr uint8_t kCrcRelations = 2;

struct blqocup {
    int64_t offset_datos = INTSAFE_INT64_MAX;
    int64_t offset_relaciones = INTSAFE_INT64_MAX;
    uint32_t tamanyo_datos = 0;
    uint32_t tamanyo_relaciones = 0;
    uint32_t posicion_bloque = kNoSlot;    // slot of the pending data block
    uint32_t posicion_relacion = kNoSlot;  // slot of the pending relation block
    uint32_t num_bloqueos = 0;             // client locks of the key (below 1000)
    uint32_t id_cliente = kNoClient;       // client holding the key's lock
    uint8_t bloque_en_memoria = FALSO;     // the data block is pending
    uint8_t relacion_en_memoria = FALSO;   // the relation block is pending
    uint8_t en_lote = 0;                   // made by an EntryBatch, which frees it
    // Which checksums below are known: kCrcData, kCrcRelations. A block
    // written through the library has one; one loaded from an index file of
    // version 4 or older has none until it is read and summed.
    uint8_t crc_conocido = 0;
    uint32_t longitud_clave = 0;
    uint32_t crc_datos = 0;        // CRC-32C of the data block
    uint32_t crc_relaciones = 0;   // CRC-32C of the relation block

    // The key, NUL-terminated, stored right after the record.
    const char* clave() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view key() const { return {clave(), longitud_clave}; }

    bool has_data_in_file() const { return offset_datos != INTSAFE_INT64_MAX; }
    bool has_relations() const { return tamanyo_relaciones != 0; }
};

struct EntryDeleter {
    void operator()(blqocup* e) const;
};
using EntryPtr = std::unique_ptr<blqocup, EntryDeleter>;

// A new entry for key with no blocks, no pending slots and no lock. The key
// must not be empty ("(blqocup->clave) != NULL" guards a missing one).
EntryPtr make_entry(std::string_view key);
// A copy of every field of an entry (the key copied too).
EntryPtr copy_entry(const blqocup& e);

// Entries made together (the keys of an index file being loaded) in large
// chunks: one allocation per up to a megabyte instead of one per key, and no
// allocator overhead per entry. Destroying such an entry leaves its memory to
// the batch, which frees it when the batch itself goes; the key index that
// takes the entries over keeps the batch as long as it keeps them.
class EntryBatch {
public:
    EntryBatch() = default;
    // A batch moved from is empty and makes new chunks.
    EntryBatch(EntryBatch&& other) noexcept { *this = std::move(other); }
    EntryBatch& operator=(EntryBatch&& other) noexcept {
        chunks_ = std::move(other.chunks_);
        chunk_bytes_ = std::exchange(other.chunk_bytes_, 0);
        used_ = std::exchange(other.used_, 0);
        other.chunks_.clear();
        return *this;
    }
    // As make_entry(key), inside the batch.
    EntryPtr make(std::string_view key);

private:
    // Chunks double from the first to the largest, so that a small index
    // does not pay a megabyte.
    // The largest chunks are large blocks (huge pages where there are any).
    static constexpr size_t kFirstChunkBytes = size_t{4} << 10;
    static constexpr size_t kChunkBytes = plat::kLargeBlockBytes;
    std::vector<plat::LargeBlock> chunks_;
    size_t chunk_bytes_ = 0;  // the size of the last chunk
    size_t used_ = 0;         // bytes taken of the last chunk
};

// Orders keys byte by byte as unsigned values: "B" < "a", "A" < "AB".
inline int compare_keys(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace orv
