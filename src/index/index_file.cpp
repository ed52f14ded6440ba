#include "src/index/index_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/message_catalog.h"
#include "platform/process.h"
#include "platform/region_lock.h"
#include "platform/stream.h"
#include "src/index/index_checks.h"
#include "src/index/index_v5.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"
#include "src/storage/write_back.h"

namespace orv {
namespace {

using namespace index_checks;

// ---- Overlap validation ---------------------------------------------------

struct Found {
    Overlap kind = Overlap::kNone;
    BlockRange a{};
    BlockRange b{};
};

uint64_t end_of(const BlockRange& r) { return r.offset + r.length; }

// The ranges' indexes ordered by offset, ties in list order.
std::vector<uint32_t> by_offset(std::span<const BlockRange> ranges) {
    std::vector<uint32_t> order(ranges.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return ranges[x].offset < ranges[y].offset; });
    return order;
}

// Two ranges of one list that intersect, or nullopt. A range intersects an
// earlier-starting one whose end lies beyond its start; ranges that start
// together intersect when any but the last of them (in list order) is not
// empty, since that one is the earlier of the pair it forms with the next.
std::optional<std::pair<BlockRange, BlockRange>> overlap_in_list(
    std::span<const BlockRange> ranges) {
    const std::vector<uint32_t> order = by_offset(ranges);
    bool any_before = false;
    BlockRange reach{};  // the range with the largest end among those seen
    for (size_t g = 0; g < order.size();) {
        const uint64_t offset = ranges[order[g]].offset;
        size_t g_end = g;
        while (g_end < order.size() && ranges[order[g_end]].offset == offset) ++g_end;
        if (any_before && end_of(reach) > offset) return std::pair(reach, ranges[order[g]]);
        for (size_t k = g; k + 1 < g_end; ++k) {
            if (ranges[order[k]].length > 0)
                return std::pair(ranges[order[k]], ranges[order[k + 1]]);
        }
        for (size_t k = g; k < g_end; ++k) {
            const BlockRange& r = ranges[order[k]];
            if (!any_before || end_of(r) > end_of(reach)) reach = r;
            any_before = true;
        }
        g = g_end;
    }
    return std::nullopt;
}

// A data block and a free block that intersect, or nullopt. At equal offsets
// the data block is the earlier one of the pair.
std::optional<std::pair<BlockRange, BlockRange>> overlap_between(std::span<const BlockRange> data,
                                                                 std::span<const BlockRange> free) {
    if (data.empty() || free.empty()) return std::nullopt;
    std::vector<BlockRange> sorted(data.begin(), data.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const BlockRange& x, const BlockRange& y) { return x.offset < y.offset; });
    // reach[i]: the index of the largest end among sorted[0..i];
    // nonempty[i]: the first non-empty range at index i or later.
    std::vector<size_t> reach(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        reach[i] = (i > 0 && end_of(sorted[reach[i - 1]]) >= end_of(sorted[i])) ? reach[i - 1] : i;
    }
    std::vector<size_t> nonempty(sorted.size() + 1, sorted.size());
    for (size_t i = sorted.size(); i-- > 0;)
        nonempty[i] = sorted[i].length > 0 ? i : nonempty[i + 1];

    for (const BlockRange& f : free) {
        const auto at = [&](uint64_t o) {
            return std::lower_bound(sorted.begin(), sorted.end(), o,
                                    [](const BlockRange& r, uint64_t v) { return r.offset < v; }) -
                   sorted.begin();
        };
        const auto lo = static_cast<size_t>(at(f.offset));
        const auto hi = static_cast<size_t>(at(f.offset + 1));
        // A data block that starts before the free block and reaches into it.
        if (lo > 0 && end_of(sorted[reach[lo - 1]]) > f.offset)
            return std::pair(sorted[reach[lo - 1]], f);
        // A data block that starts with it and is not empty.
        if (nonempty[lo] < hi) return std::pair(sorted[nonempty[lo]], f);
        // The first data block that starts inside it.
        if (hi < sorted.size() && sorted[hi].offset < end_of(f)) return std::pair(sorted[hi], f);
    }
    return std::nullopt;
}

Found overlap_found(std::span<const BlockRange> data, std::span<const BlockRange> free) {
    if (auto p = overlap_in_list(data)) return {Overlap::kDataData, p->first, p->second};
    if (auto p = overlap_between(data, free)) return {Overlap::kDataFree, p->first, p->second};
    if (auto p = overlap_in_list(free)) return {Overlap::kFreeFree, p->first, p->second};
    return {};
}

std::string range_text(const BlockRange& r) {
    return "[" + std::to_string(r.offset) + ", " + std::to_string(end_of(r)) + ")";
}

// Raises the fatal error of an overlap found in the blocks of source.
void report_overlap(const Found& found, const std::string& source) {
    const std::string both =
        " " + range_text(found.a) + " and " + range_text(found.b) + " in " + source;
    const bool interseccionan_ocupados = found.kind == Overlap::kDataData;
    ORV_CHECK_AS_MSG(!interseccionan_ocupados, "interseccionan_ocupados==FALSO",
                     "data blocks" + both);
    const bool interseccionan_ocupados_libres = found.kind == Overlap::kDataFree;
    ORV_CHECK_AS_MSG(!interseccionan_ocupados_libres, "interseccionan_ocupados_libres == FALSO",
                     "data block and free block" + both);
    const bool interseccionan_libres = found.kind == Overlap::kFreeFree;
    ORV_CHECK_AS_MSG(!interseccionan_libres, "interseccionan_libres == FALSO",
                     "free blocks" + both);
}

BlockRange data_range(const blqocup& e) {
    return {static_cast<uint64_t>(e.offset_datos), e.tamanyo_datos};
}

BlockRange free_range(const blqlibre& b) { return {static_cast<uint64_t>(b.offset), b.tamanyo}; }

// ---- Loading --------------------------------------------------------------

// An index file as read, not yet installed in a handle.
struct LoadedIndex {
    uint16_t version = 0;
    uint16_t tamClave = 0xFFFF;
    uint64_t tam_fdatos = 0;
    KeyIndex::Loader keys;
    std::vector<blqlibre> libres;
};

class IndexReader {
public:
    IndexReader(plat::File& fidx, bool offsets_64, int64_t data_file_length,
                const std::string& data_path)
        : in_(fidx, 0),
          offsets_64_(offsets_64),
          data_file_length_(data_file_length),
          data_path_(data_path) {}

    void read(LoadedIndex& out) {
        const uint16_t first = in_.u16();
        if (first == kIndexVersionMark) {
            const uint64_t at = in_.position();
            out.version = in_.u16();
            ORV_CHECK_AS_MSG(out.version >= 1, "fichero->version >= 1", where_at(at));
            ORV_CHECK_AS_MSG(out.version <= i_VERSION_ACTUAL,
                             "fichero->version <= i_VERSION_ACTUAL",
                             where_at(at) + ": version " + std::to_string(out.version));
            out.tamClave = in_.u16();
        } else {
            out.version = 0;
            out.tamClave = first;
        }
        const uint64_t stored_length = offsets_64_ ? in_.u64() : in_.u32();
        if (out.version == i_VERSION_ACTUAL) {
            out.tam_fdatos = stored_length;
            read_current(out);
        } else {
            read_old(out, stored_length);
        }
    }

private:
    std::string where_at(uint64_t at) const {
        return in_.name() + " at byte " + std::to_string(at);
    }

    // The offset of a key entry's block: i64, or i32 with 0x7FFFFFFF for
    // "no block".
    int64_t entry_offset() {
        if (offsets_64_) return in_.i64();
        const int32_t v = in_.i32();
        return v == kNoBlock32 ? kNoBlock : v;
    }
    // The offset of a free block, whose 32-bit form has no "no block" value.
    int64_t free_offset() { return offsets_64_ ? in_.i64() : in_.i32(); }
    size_t offset_width() const { return offsets_64_ ? 8 : 4; }

    // Decodes the key entry at the stream's position from the bytes in place
    // when the stream holds the longest such entry whole; false (nothing
    // read) otherwise, and the field-by-field read below takes it, with its
    // reports of a short file. The checks are the same either way.
    bool read_entry_in_place(LoadedIndex& out) {
        const size_t ow = offset_width();
        const unsigned char* p = in_.peek(4);
        if (p == nullptr) return false;
        const uint32_t length = le<uint32_t>(p);
        const size_t longest = 4 + size_t{length} + ow + 4 + 4 + ow;
        if (length > kInPlaceKeyLimit || (p = in_.peek(longest)) == nullptr) return false;
        const uint64_t at = in_.position();
        const std::string_view clave(reinterpret_cast<const char*>(p + 4), length);
        const auto where = [&] { return "key " + quoted(clave) + ", " + where_at(at); };
        check_key_text(clave, where);
        check_key_order(out.keys.last(), clave, [&] { return where_at(at); });
        const unsigned char* f = p + 4 + length;
        const auto offset_at = [&](const unsigned char* q) -> int64_t {
            if (offsets_64_) return static_cast<int64_t>(le<uint64_t>(q));
            const auto v = static_cast<int32_t>(le<uint32_t>(q));
            return v == kNoBlock32 ? kNoBlock : v;
        };
        EntryPtr e = out.keys.make(clave);
        e->offset_datos = offset_at(f);
        e->tamanyo_datos = le<uint32_t>(f + ow);
        e->tamanyo_relaciones = le<uint32_t>(f + ow + 4);
        size_t used = 4 + length + ow + 8;
        if (e->tamanyo_relaciones != 0) {
            e->offset_relaciones = offset_at(f + ow + 8);
            used += ow;
        }
        check_entry_places(e->offset_datos, e->tamanyo_datos, e->offset_relaciones,
                           e->tamanyo_relaciones, where);
        out.keys.push_back(std::move(e));
        in_.skip(used);
        return true;
    }

    void read_current(LoadedIndex& out) {
        // A key is at least a string length, an offset and two sizes.
        const uint32_t num_claves = in_.read_count(4 + offset_width() + 4 + 4);
        std::string clave;
        for (uint32_t i = 0; i < num_claves; ++i) {
            if (read_entry_in_place(out)) continue;
            const uint64_t at = in_.position();
            in_.string(clave);
            const auto where = [&] { return "key " + quoted(clave) + ", " + where_at(at); };
            check_key_text(clave, where);
            check_key_order(out.keys.last(), clave, [&] { return where_at(at); });
            EntryPtr e = out.keys.make(clave);
            e->offset_datos = entry_offset();
            e->tamanyo_datos = in_.u32();
            e->tamanyo_relaciones = in_.u32();
            if (e->tamanyo_relaciones != 0) e->offset_relaciones = entry_offset();
            check_entry_places(e->offset_datos, e->tamanyo_datos, e->offset_relaciones,
                               e->tamanyo_relaciones, where);
            out.keys.push_back(std::move(e));
        }
        const uint32_t num_libres = in_.read_count(offset_width() + 4);
        for (uint32_t i = 0; i < num_libres; ++i) out.libres.push_back(read_free_block());
        const uint64_t at = in_.position();
        const uint32_t marca_final = in_.u32();
        ORV_CHECK_AS_MSG(marca_final == 0, "marca_final == 0",
                         where_at(at) + ": value " + std::to_string(marca_final));
    }

    void read_old(LoadedIndex& out, uint64_t stored_length) {
        const bool with_relations = out.version >= 1;
        const uint64_t at_counts = in_.position();
        const uint32_t num_claves = in_.u32();
        const uint32_t num_libres = in_.u32();
        // Fixed widths: both counts must fit in what the file still holds
        // before anything is allocated for them.
        const uint64_t key_bytes = uint64_t{out.tamClave} + 4 + 4 + (with_relations ? 4 : 0);
        const uint64_t needed = uint64_t{num_claves} * key_bytes + uint64_t{num_libres} * 8;
        ORV_CHECK_AS_MSG(
            needed <= in_.remaining(), "num_claves and num_bloques_libres fit in the file",
            where_at(at_counts) + ": " + std::to_string(num_claves) + " keys of " +
                std::to_string(key_bytes) + " bytes and " + std::to_string(num_libres) +
                " free blocks, " + std::to_string(in_.remaining()) + " bytes remain");
        // The stored length of the data file is not trusted.
        if (num_claves > 0) {
            const int64_t tamfich = data_file_length_;
            ORV_CHECK_AS_MSG(tamfich > 0, "tamfich > 0", data_path_);
            out.tam_fdatos = static_cast<uint64_t>(tamfich);
        } else {
            ORV_CHECK_AS_MSG(stored_length == 0, "fichero->tam_fdatos == 0",
                             where_at(at_counts) + ": an index without keys stores length " +
                                 std::to_string(stored_length));
            ORV_CHECK_AS_MSG(num_libres == 0, "fichero->num_bloques_libres == 0",
                             where_at(at_counts) + ": an index without keys lists " +
                                 std::to_string(num_libres) + " free blocks");
            out.tam_fdatos = 0;
        }

        std::string clave(out.tamClave, '\0');
        for (uint32_t i = 0; i < num_claves; ++i) {
            const uint64_t at = in_.position();
            clave.assign(out.tamClave, '\0');
            in_.bytes(clave.data(), clave.size());
            const auto where = [&] { return "key " + quoted(clave) + ", " + where_at(at); };
            const size_t longitud = ::strnlen(clave.data(), clave.size());
            ORV_CHECK_AS_MSG(longitud == out.tamClave, "cad_longitud_cadena(clave)==tamClave",
                             where());
            while (!clave.empty() && clave.back() == ' ') clave.pop_back();
            check_key_text(clave, where);
            check_key_order(out.keys.last(), clave, [&] { return where_at(at); });
            EntryPtr e = out.keys.make(clave);
            e->offset_datos = entry_offset32();
            e->tamanyo_datos = in_.u32();
            if (with_relations) {
                e->tamanyo_relaciones = in_.u32();
                if (e->tamanyo_relaciones != 0) e->offset_relaciones = entry_offset32();
            }
            check_entry_places(e->offset_datos, e->tamanyo_datos, e->offset_relaciones,
                               e->tamanyo_relaciones, where);
            out.keys.push_back(std::move(e));
        }
        for (uint32_t i = 0; i < num_libres; ++i) {
            const uint64_t at = in_.position();
            blqlibre b{in_.i32(), 0};
            b.tamanyo = in_.u32();
            check_free_block(b, [&] { return "free block, " + where_at(at); });
            out.libres.push_back(b);
        }
    }

    // Old versions store every offset as an i32, whatever the data file's
    // length.
    int64_t entry_offset32() {
        const int32_t v = in_.i32();
        return v == kNoBlock32 ? kNoBlock : v;
    }

    blqlibre read_free_block() {
        const uint64_t at = in_.position();
        blqlibre b{free_offset(), 0};
        b.tamanyo = in_.u32();
        check_free_block(b, [&] { return "free block, " + where_at(at); });
        return b;
    }

    plat::StreamReader in_;
    bool offsets_64_;
    int64_t data_file_length_;
    const std::string& data_path_;
};

// ---- Writing --------------------------------------------------------------

class IndexWriter {
public:
    explicit IndexWriter(const orvalo_s& fichero)
        : fichero_(fichero), offsets_64_(fichero.offsets_64 != 0), empty_(fichero.claves.empty()) {}

    // Every check of what write() will store, before anything is written.
    void check() const {
        if (empty_) {
            if (fichero_.libres->count() != 0)
                ORV_CHECK_AS_MSG(fichero_.libres->count() == 1, "fichero->num_bloques_libres == 1",
                                 std::to_string(fichero_.libres->count()) +
                                     " free blocks in a database without keys");
        } else if (!offsets_64_) {
            const uint64_t dato = fichero_.tam_fdatos;
            ORV_CHECK_AS_MSG(dato <= 0xFFFFFFFFu, "dato <= ULONG_MAX",
                             "tam_fdatos " + std::to_string(dato));
        }
        fichero_.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
            const auto where = [&] { return "key " + quoted(e.key()); };
            check_key_text(e.key(), where);
            check_entry_places(e.offset_datos, e.tamanyo_datos, e.offset_relaciones,
                               e.tamanyo_relaciones, where);
            if (!offsets_64_) {
                check_entry_offset32(e.offset_datos, where);
                if (e.tamanyo_relaciones != 0) check_entry_offset32(e.offset_relaciones, where);
            }
            return true;
        });
        if (empty_) return;  // the free list is not written
        fichero_.libres->for_each([&](const blqlibre& b) {
            const auto where = [&] {
                return "free block at " + std::to_string(b.offset) + " of " +
                       std::to_string(b.tamanyo) + " bytes";
            };
            check_free_block(b, where);
            if (!offsets_64_) check_fits_i32(b.offset, where);
        });
    }

    // Writes the whole file through out; returns its length.
    uint64_t write(plat::StreamWriter& out) const {
        out.u16(kIndexVersionMark);
        out.u16(i_VERSION_ACTUAL);
        out.u16(fichero_.tamClave);
        const uint64_t tam = empty_ ? 0 : fichero_.tam_fdatos;
        if (offsets_64_) {
            out.u64(tam);
        } else {
            out.u32(static_cast<uint32_t>(tam));
        }
        out.u32(fichero_.claves.size());
        fichero_.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
            out.string(e.key());
            entry_offset(out, e.offset_datos);
            out.u32(e.tamanyo_datos);
            out.u32(e.tamanyo_relaciones);
            if (e.tamanyo_relaciones != 0) entry_offset(out, e.offset_relaciones);
            return true;
        });
        if (empty_) {
            out.u32(0);
        } else {
            out.u32(fichero_.libres->count());
            fichero_.libres->for_each([&](const blqlibre& b) {
                if (offsets_64_) {
                    out.i64(b.offset);
                } else {
                    out.i32(static_cast<int32_t>(b.offset));
                }
                out.u32(b.tamanyo);
            });
        }
        out.u32(0);
        out.finish();
        return out.position();
    }

private:
    template <class Where>
    static void check_fits_i32(int64_t dato, Where&& where) {
        ORV_CHECK_AS_MSG(dato >= std::numeric_limits<int32_t>::min() &&
                             dato <= std::numeric_limits<int32_t>::max(),
                         "dato >= LONG_MIN && dato <= LONG_MAX",
                         where() + ": offset " + std::to_string(dato));
    }

    // A real offset of a key entry in 32 bits must fit and must not be the
    // value that stands for "no block", or it would read back as no block.
    template <class Where>
    static void check_entry_offset32(int64_t dato, Where&& where) {
        if (dato == kNoBlock) return;
        check_fits_i32(dato, where);
        ORV_CHECK_AS_MSG(dato != kNoBlock32, "dato != 0x7FFFFFFF",
                         where() + ": offset 0x7FFFFFFF means no block in 32-bit form");
    }

    void entry_offset(plat::StreamWriter& out, int64_t dato) const {
        if (offsets_64_) {
            out.i64(dato);
        } else {
            out.i32(dato == kNoBlock ? kNoBlock32 : static_cast<int32_t>(dato));
        }
    }

    const orvalo_s& fichero_;
    bool offsets_64_;
    bool empty_;
};

int64_t file_date(plat::File& file) {
    int64_t date = 0;
    const int r = file.mtime_ns(&date);
    ORV_CHECK_AS_MSG(r == 0, "date of the index file is known", system_error(file.path(), r));
    return date;
}

void commit(plat::File& file) {
    const int r = file.sync();
    ORV_CHECK_AS_MSG(r == 0, "sync of the index file succeeded", system_error(file.path(), r));
}

// Gives the file a date after old, which the file system's clock has not
// moved past: a reader in another process sees only the date, and must not
// miss a save. The smallest step the file system keeps wins.
int64_t move_date_past(plat::File& file, int64_t old) {
    static constexpr int64_t kSteps[] = {1, 1000, 1000000, 1000000000, 2000000000};
    int64_t date = old;
    for (int64_t step : kSteps) {
        const auto wanted =
            static_cast<int64_t>(static_cast<uint64_t>(old) + static_cast<uint64_t>(step));
        // Readers in other processes see the date at once; it needs no
        // commit of its own (after a power cut every reader reads anew).
        const int r = file.set_mtime_ns(wanted);
        ORV_CHECK_AS_MSG(r == 0, "date of the index file was set", system_error(file.path(), r));
        date = file_date(file);
        if (date > old) return date;
    }
    ORV_CHECK_AS_MSG(date > old, "the index file's date moved on", file.path());
    return date;
}

// The length of the data file, which decides the width of offsets.
int64_t data_file_length(orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.fdatos != nullptr, "(fichero->fdatos) != NULL");
    const int64_t length = fichero.fdatos->file().size();
    ORV_CHECK_AS_MSG(length >= 0, "length of the data file is known",
                     system_error(fichero.fdatos->path(), length));
    return length;
}

template <class Entries>
std::vector<BlockRange> data_ranges(const Entries& for_each_entry) {
    std::vector<BlockRange> ranges;
    for_each_entry([&](const blqocup& e) {
        if (e.offset_datos != kNoBlock) ranges.push_back(data_range(e));
    });
    return ranges;
}

}  // namespace

Overlap find_overlap(std::span<const BlockRange> data, std::span<const BlockRange> free) {
    return overlap_found(data, free).kind;
}

// Whether the file begins as an index file of version 5 does.
bool is_version_5(plat::File& fidx) {
    unsigned char head[4] = {};
    if (plat::read_exact(fidx, 0, head, sizeof head) != 0) return false;
    return le<uint16_t>(head) == kIndexVersionMark && le<uint16_t>(head + 2) == v5::kVersion;
}

// The overlap validation of what a load read, before it is installed.
template <class Entries, class Free>
void validate_loaded(const Entries& for_each_entry, const Free& for_each_free,
                     const std::string& path) {
    const std::vector<BlockRange> data = data_ranges(for_each_entry);
    std::vector<BlockRange> free;
    for_each_free([&](const blqlibre& b) { free.push_back(free_range(b)); });
    report_overlap(overlap_found(data, free), path);
}

void load_version_5(orvalo_s& fichero, plat::File& fidx, uint32_t offsets_64) {
    v5::Loaded loaded;
    v5::read_file(fidx, loaded);
    if (plat::env_flag("CHEQUEA_IDX"))
        validate_loaded([&](auto&& f) { loaded.keys.for_each(f); },
                        [&](auto&& f) { loaded.libres->for_each(f); }, fidx.path());
    forget_data_view(fichero);
    fichero.bloques_en_memoria.clear();
    fichero.relaciones_en_memoria.clear();
    fichero.claves.install(loaded.keys);
    fichero.desde_grabacion.reset();
    fichero.libres = std::move(loaded.libres);
    fichero.version = v5::kVersion;
    fichero.version_a_grabar = v5::kVersion;
    fichero.tamClave = loaded.tamClave;
    fichero.offsets_64 = offsets_64;
    fichero.tam_fdatos = loaded.tam_fdatos;
    fichero.serie_base = loaded.serial;
    fichero.bytes_base = loaded.base_bytes;
    fichero.registros = loaded.records;
    fichero.fin_indice = loaded.end;
    fichero.cambios_indice.start();
    fichero.libres->record_changes(true);
}

void load_index(orvalo_s& fichero, plat::File& fidx) {
    ORV_CHECK_AS(fichero.libres != nullptr, "(fichero->libres) != NULL");
    const int64_t tamfich = data_file_length(fichero);
    const uint32_t offsets_64 = offsets_flag_for(static_cast<uint64_t>(tamfich));
    if (is_version_5(fidx)) {
        load_version_5(fichero, fidx, offsets_64);
        return;
    }

    IndexReader reader(fidx, offsets_64 != 0, tamfich, fichero.fdatos->path());
    LoadedIndex loaded;
    reader.read(loaded);

    if (plat::env_flag("CHEQUEA_IDX")) {
        const std::vector<BlockRange> data =
            data_ranges([&](auto&& f) { loaded.keys.for_each(f); });
        std::vector<BlockRange> free;
        free.reserve(loaded.libres.size());
        for (const blqlibre& b : loaded.libres) free.push_back(free_range(b));
        report_overlap(overlap_found(data, free), fidx.path());
    }

    // Everything was read and checked: install it. The pending blocks name
    // entries, so they go before the entries do.
    forget_data_view(fichero);
    fichero.bloques_en_memoria.clear();
    fichero.relaciones_en_memoria.clear();
    fichero.claves.install(loaded.keys);
    fichero.desde_grabacion.reset();
    fichero.libres->clear();
    for (const blqlibre& b : loaded.libres) fichero.libres->append(b);
    fichero.version = loaded.version;
    fichero.version_a_grabar = i_VERSION_ACTUAL;
    fichero.tamClave = loaded.tamClave;
    fichero.offsets_64 = offsets_64;
    fichero.tam_fdatos = loaded.tam_fdatos;
    fichero.serie_base = 0;
    fichero.cambios_indice.stop();
    fichero.libres->record_changes(false);
}

namespace {

// The overlap check of a handle's blocks with the records' effects laid over
// them; the handle is not changed.
void check_caught_up(const orvalo_s& fichero, const v5::Effects& effects) {
    const std::string& path = fichero.fidx->path();
    std::vector<BlockRange> data;
    fichero.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        if (e.offset_datos != kNoBlock && !effects.touches(e.key())) data.push_back(data_range(e));
        return true;
    });
    for (const auto& [key, fields] : effects.keys)
        if (fields && fields->offset_datos != kNoBlock)
            data.push_back({static_cast<uint64_t>(fields->offset_datos), fields->tamanyo_datos});
    std::vector<BlockRange> free;
    for (const blqlibre& b : v5::replayed_list(*fichero.libres, effects.free_changes, path))
        free.push_back(free_range(b));
    report_overlap(overlap_found(data, free), path);
}

}  // namespace

bool catch_up_index(orvalo_s& fichero) {
    // The handle must hold what the file held when it was read: then the
    // records since bring it to what the file holds now. (A handle with
    // changes of its own, one in simulated writing, is loaded whole.)
    if (fichero.version != v5::kVersion || fichero.serie_base == 0 || fichero.hay_cambios)
        return false;
    if (fichero.bloques_en_memoria.count() != 0 || fichero.relaciones_en_memoria.count() != 0)
        return false;
    v5::Effects effects;
    uint64_t end = 0;
    if (!v5::read_records_since(fichero.fidx->file(), fichero.serie_base, fichero.fin_indice,
                                fichero.registros + 1, effects, &end))
        return false;
    // Under the check, the blocks as the records leave them are checked for
    // overlaps before they are applied, as a full load checks before it
    // installs: a refused catch-up changes nothing.
    if (plat::env_flag("CHEQUEA_IDX")) check_caught_up(fichero, effects);
    forget_data_view(fichero);
    v5::apply(fichero, effects);
    fichero.registros += effects.records;
    fichero.fin_indice = end;
    fichero.desde_grabacion.reset();
    fichero.cambios_indice.start();
    fichero.libres->record_changes(true);
    return true;
}

uint64_t data_length_needed(plat::File& fidx, int64_t data_file_length,
                            const std::string& data_path) {
    ORV_CHECK_AS_MSG(data_file_length >= 0, "length of the data file is known", data_path);
    if (is_version_5(fidx)) {
        v5::Loaded loaded;
        v5::read_file(fidx, loaded);
        validate_loaded([&](auto&& f) { loaded.keys.for_each(f); },
                        [&](auto&& f) { loaded.libres->for_each(f); }, fidx.path());
        uint64_t needed = loaded.tam_fdatos;
        loaded.keys.for_each([&](const blqocup& e) {
            if (e.offset_datos != kNoBlock) needed = std::max(needed, end_of(data_range(e)));
            if (e.offset_relaciones != kNoBlock)
                needed = std::max(
                    needed, static_cast<uint64_t>(e.offset_relaciones) + e.tamanyo_relaciones);
        });
        loaded.libres->for_each(
            [&](const blqlibre& b) { needed = std::max(needed, end_of(free_range(b))); });
        return needed;
    }
    const uint32_t offsets_64 = offsets_flag_for(static_cast<uint64_t>(data_file_length));
    IndexReader reader(fidx, offsets_64 != 0, data_file_length, data_path);
    LoadedIndex loaded;
    reader.read(loaded);
    const std::vector<BlockRange> data = data_ranges([&](auto&& f) { loaded.keys.for_each(f); });
    std::vector<BlockRange> free;
    free.reserve(loaded.libres.size());
    for (const blqlibre& b : loaded.libres) free.push_back(free_range(b));
    report_overlap(overlap_found(data, free), fidx.path());
    uint64_t needed = loaded.tam_fdatos;
    loaded.keys.for_each([&](const blqocup& e) {
        if (e.offset_datos != kNoBlock) needed = std::max(needed, end_of(data_range(e)));
        if (e.offset_relaciones != kNoBlock)
            needed =
                std::max(needed, static_cast<uint64_t>(e.offset_relaciones) + e.tamanyo_relaciones);
    });
    for (const BlockRange& r : free) needed = std::max(needed, end_of(r));
    return needed;
}

IndexWrite plan_index_write(const orvalo_s& fichero) {
    if (!fichero.hay_cambios_en_idx) return IndexWrite::kNone;
    if (fichero.version_a_grabar != v5::kVersion) return IndexWrite::kRewrite;
    if (fichero.version != v5::kVersion || !fichero.cambios_indice.tracking() ||
        !fichero.libres->recording_changes())
        return IndexWrite::kRewrite;
    // The records after the base stay within a share of it: past that the
    // save writes a new base, so that the file stays within a constant factor
    // of the index it holds and a load reads little that was replaced since.
    const uint64_t log = fichero.fin_indice - fichero.bytes_base + v5::record_bytes(fichero);
    return log * kRecordsPerBase > fichero.bytes_base ? IndexWrite::kRewrite : IndexWrite::kAppend;
}

void write_index(orvalo_s& fichero, bool decide_after) {
    ORV_CHECK_AS(fichero.hay_cambios_en_idx, "fichero->hay_cambios_en_idx == CIERTO");
    ORV_CHECK_AS(fichero.hay_cambios, "fichero->hay_cambios == CIERTO");
    ORV_CHECK_AS(fichero.fidx != nullptr, "(fichero->fidx) != NULL");
    ORV_CHECK_AS(fichero.libres != nullptr, "(fichero->libres) != NULL");
    if (fichero.version_a_grabar == v5::kVersion) {
        if (plan_index_write(fichero) == IndexWrite::kAppend)
            v5::append_record(fichero, decide_after);
        else
            v5::write_base(fichero);
        return;
    }

    const IndexWriter writer(fichero);
    writer.check();

    plat::File& file = fichero.fidx->file();
    uint64_t length = 0;
    {
        plat::StreamWriter out(file, 0);
        length = writer.write(out);
    }
    const int r = file.truncate(length);
    ORV_CHECK_AS_MSG(r == 0, "truncate of the index file succeeded", system_error(file.path(), r));
    commit(file);

    // A coarse clock may give this save the date of the last one, or even an
    // earlier one when the last save had to move its date on: a reader that
    // loaded at that date would then miss this save. Dates only go forward.
    const int64_t old = static_cast<int64_t>(fichero.fecha_idx);
    int64_t date = file_date(file);
    if (date <= old) date = move_date_past(file, old);

    // The file is on disk: the handle follows it.
    fichero.fecha_idx = static_cast<uint64_t>(date);
    fichero.version = i_VERSION_ACTUAL;
    fichero.serie_base = 0;
    fichero.cambios_indice.stop();
    fichero.libres->record_changes(false);
    if (fichero.claves.empty()) {
        fichero.tam_fdatos = 0;
        fichero.libres->clear();
    }
}

void move_index_date(orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.fidx != nullptr, "(fichero->fidx) != NULL");
    plat::File& file = fichero.fidx->file();
    const int64_t old = static_cast<int64_t>(fichero.fecha_idx);
    int64_t date = file_date(file);
    if (date <= old) date = move_date_past(file, old);
    fichero.fecha_idx = static_cast<uint64_t>(date);
}

void check_index(const orvalo_s& fichero) {
    ORV_CHECK_AS(fichero.libres != nullptr, "(fichero->libres) != NULL");
    const std::vector<BlockRange> data = data_ranges([&](auto&& f) {
        fichero.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
            f(e);
            return true;
        });
    });
    std::vector<BlockRange> free;
    fichero.libres->for_each([&](const blqlibre& b) { free.push_back(free_range(b)); });
    report_overlap(overlap_found(data, free),
                   fichero.fidx != nullptr ? fichero.fidx->path() : std::string("the index"));
}

IndexRead read_index_at_open(orvalo_s& fichero, bool tell_not_loadable) {
    ORV_CHECK_AS(fichero.fidx != nullptr, "(fichero->fidx) != NULL");
    plat::OpenFile& fidx = *fichero.fidx;
    const int64_t tam_fichero = fidx.file().size();
    ORV_CHECK_AS_MSG(tam_fichero >= 0, "length of the index file is known",
                     system_error(fidx.path(), tam_fichero));
    if (static_cast<uint64_t>(tam_fichero) < TAM_MIN_FICH_IDX) {
        ORV_CHECK_AS_MSG(tell_not_loadable, "tam_fichero >= TAM_MIN_FICH_IDX",
                         fidx.path() + ": " + std::to_string(tam_fichero) + " bytes");
        return IndexRead::kTooShort;
    }
    load_index(fichero, fidx.file());
    fichero.fecha_idx = static_cast<uint64_t>(file_date(fidx.file()));
    return IndexRead::kLoaded;
}

}  // namespace orv
