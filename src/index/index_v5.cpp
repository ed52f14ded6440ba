#include "src/index/index_v5.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/crc32c.h"
#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "platform/stream.h"
#include "src/index/index_checks.h"
#include "src/index/index_file.h"

namespace orv::v5 {
namespace {

using namespace index_checks;

constexpr uint32_t kRecordTag = 0x524C524Fu;         // "ORLR"
constexpr uint32_t kPendingRecordTag = 0x504C524Fu;  // "ORLP": written, not yet decided
// u16 mark, u16 version, u16 tamClave, u64 serial, u64 base length, u64 tam_fdatos.
constexpr size_t kHeaderBytes = 6 + 8 + 8 + 8;
constexpr size_t kEntryFixedBytes = 4 + 8 + 4 + 4 + 8 + 4 + 4;
constexpr size_t kFreeChangeBytes = 1 + 4 + 8 + 4;
constexpr size_t kRecordFrame = 4 + 4 + 4;  // tag, length, checksum
constexpr size_t kRecordBodyFixed = 8 + 8 + 8 + 4 + 4 + 4;
constexpr size_t kSumBuffer = size_t{1} << 20;

template <class T>
T le(const unsigned char* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}

// The file's bytes from offset to its end, read whole.
std::vector<unsigned char> read_from(plat::File& f, uint64_t offset) {
    const int64_t size = f.size();
    ORV_CHECK_AS_MSG(size >= 0, "length of the index file is known", system_error(f.path(), size));
    std::vector<unsigned char> out;
    if (static_cast<uint64_t>(size) <= offset) return out;
    out.resize(static_cast<size_t>(static_cast<uint64_t>(size) - offset));
    const int rc = plat::read_exact(f, offset, out.data(), out.size());
    ORV_CHECK_AS_MSG(rc == 0, "the index file could be read", system_error(f.path(), rc));
    return out;
}

// The CRC-32C of the file's first n bytes, read through a buffer.
uint32_t sum_of(plat::File& f, uint64_t n) {
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(n, kSumBuffer)));
    uint32_t crc = 0;
    for (uint64_t at = 0; at < n;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - at, buffer.size()));
        const int rc = plat::read_exact(f, at, buffer.data(), piece);
        ORV_CHECK_AS_MSG(rc == 0, "the index file could be read", system_error(f.path(), rc));
        crc = plat::crc32c(buffer.data(), piece, crc);
        at += piece;
    }
    return crc;
}

// The u32 stored at byte at of the file.
uint32_t stored_sum(plat::File& f, uint64_t at) {
    unsigned char b[4];
    const int rc = plat::read_exact(f, at, b, sizeof b);
    ORV_CHECK_AS_MSG(rc == 0, "the index file could be read", system_error(f.path(), rc));
    return le<uint32_t>(b);
}

// A key read from a stream on memory: the bytes where they lie.
std::string_view key_in_place(plat::StreamReader& r) {
    const uint64_t at = r.position();
    const uint32_t length = r.u32();
    const unsigned char* p = r.peek(length);
    ORV_CHECK_AS_MSG(p != nullptr || length == 0, "length <= bytes remaining",
                     r.name() + " at byte " + std::to_string(at) + ": a key of " +
                         std::to_string(length) + " bytes");
    r.skip(length);
    return length == 0 ? std::string_view()
                       : std::string_view(reinterpret_cast<const char*>(p), length);
}

EntryFields read_fields(plat::StreamReader& r, std::string_view key, uint64_t at);

// One entry as the file holds it, checked.
EntryFields read_entry(plat::StreamReader& r, std::string& key) {
    const uint64_t at = r.position();
    r.string(key);
    return read_fields(r, key, at);
}

// The same from a stream on memory, its key where it lies.
EntryFields read_entry_in_place(plat::StreamReader& r, std::string_view& key) {
    const uint64_t at = r.position();
    key = key_in_place(r);
    return read_fields(r, key, at);
}

// The fields of an entry after its key (read from byte at), checked.
EntryFields read_fields(plat::StreamReader& r, std::string_view key, uint64_t at) {
    const auto where = [&] {
        return "key " + quoted(key) + ", " + r.name() + " at byte " + std::to_string(at);
    };
    check_key_text(key, where);
    EntryFields f;
    // The fixed fields decoded in place, in one piece when the stream has
    // them so (the load of a large base spends most of its time here).
    if (const unsigned char* p = r.peek(kEntryFixedBytes - 4)) {
        f.offset_datos = static_cast<int64_t>(le<uint64_t>(p));
        f.tamanyo_datos = le<uint32_t>(p + 8);
        f.crc_datos = le<uint32_t>(p + 12);
        f.offset_relaciones = static_cast<int64_t>(le<uint64_t>(p + 16));
        f.tamanyo_relaciones = le<uint32_t>(p + 24);
        f.crc_relaciones = le<uint32_t>(p + 28);
        r.skip(kEntryFixedBytes - 4);
    } else {
        f.offset_datos = r.i64();
        f.tamanyo_datos = r.u32();
        f.crc_datos = r.u32();
        f.offset_relaciones = r.i64();
        f.tamanyo_relaciones = r.u32();
        f.crc_relaciones = r.u32();
    }
    check_entry_places(f.offset_datos, f.tamanyo_datos, f.offset_relaciones, f.tamanyo_relaciones,
                       where);
    return f;
}

void put_entry(plat::StreamWriter& w, std::string_view key, const EntryFields& f) {
    w.string(key);
    w.i64(f.offset_datos);
    w.u32(f.tamanyo_datos);
    w.u32(f.crc_datos);
    w.i64(f.offset_relaciones);
    w.u32(f.tamanyo_relaciones);
    w.u32(f.crc_relaciones);
}

EntryFields fields_of(const blqocup& e) {
    return {e.offset_datos,
            e.tamanyo_datos,
            e.tamanyo_datos != 0 ? e.crc_datos : 0,
            e.offset_relaciones,
            e.tamanyo_relaciones,
            e.tamanyo_relaciones != 0 ? e.crc_relaciones : 0};
}

void set_fields(blqocup& e, const EntryFields& f) {
    e.offset_datos = f.offset_datos;
    e.tamanyo_datos = f.tamanyo_datos;
    e.crc_datos = f.crc_datos;
    e.offset_relaciones = f.offset_relaciones;
    e.tamanyo_relaciones = f.tamanyo_relaciones;
    e.crc_relaciones = f.crc_relaciones;
    e.crc_conocido = static_cast<uint8_t>((f.tamanyo_datos != 0 ? kCrcData : 0) |
                                          (f.tamanyo_relaciones != 0 ? kCrcRelations : 0));
}

FreeListChange read_free_change(plat::StreamReader& r) {
    const uint64_t at = r.position();
    FreeListChange c{};
    const uint8_t kind = r.u8();
    ORV_CHECK_AS_MSG(
        kind <= FreeListChange::kClear, "a known change of the free list",
        r.name() + " at byte " + std::to_string(at) + ": kind " + std::to_string(kind));
    c.kind = static_cast<FreeListChange::Kind>(kind);
    c.pos = r.u32();
    c.entry.offset = r.i64();
    c.entry.tamanyo = r.u32();
    if (c.kind == FreeListChange::kAppend || c.kind == FreeListChange::kUpdate)
        check_free_block(
            c.entry, [&] { return "free block, " + r.name() + " at byte " + std::to_string(at); });
    return c;
}

// Checks that changes replay on a list of count entries: every position they
// name is inside the list as the changes before it left it. Replaying is
// then certain to succeed, so a caller can check before it changes anything.
void check_replayable(uint32_t count, const std::vector<FreeListChange>& changes,
                      const std::string& name) {
    uint64_t live = count;
    for (const FreeListChange& c : changes) {
        switch (c.kind) {
            case FreeListChange::kAppend:
                ++live;
                break;
            case FreeListChange::kUpdate:
            case FreeListChange::kRemove:
                ORV_CHECK_AS_MSG(c.pos < live, "pos < fichero->num_bloques_libres",
                                 name + ": a change of free block " + std::to_string(c.pos) +
                                     " of " + std::to_string(live));
                if (c.kind == FreeListChange::kRemove) --live;
                break;
            case FreeListChange::kClear:
                live = 0;
                break;
        }
    }
}

// Replays changes that check_replayable passed on a list.
void replay_checked(FreeList& list, const std::vector<FreeListChange>& changes) {
    for (const FreeListChange& c : changes) {
        switch (c.kind) {
            case FreeListChange::kAppend:
                list.append(c.entry);
                break;
            case FreeListChange::kUpdate:
                list.update(list.slot_at(c.pos), c.entry);
                break;
            case FreeListChange::kRemove:
                list.remove_at(c.pos);
                break;
            case FreeListChange::kClear:
                list.clear();
                break;
        }
    }
}

// Replays changes on a list. They are checked first, so a list is either
// changed by all of them or by none.
void replay(FreeList& list, const std::vector<FreeListChange>& changes, const std::string& name) {
    check_replayable(list.count(), changes, name);
    replay_checked(list, changes);
}

// The records in bytes[from, end) (offsets in the file: bytes starts at
// file offset base), checked and folded into out.
// Returns where the records end: the end of the file, or the start of a
// last record that a save wrote and never decided (its tag still "ORLP"),
// which is not part of the file.
uint64_t read_records(std::span<const unsigned char> bytes, uint64_t base, uint64_t from,
                      uint64_t serial, uint64_t first_record, const std::string& name,
                      Effects& out) {
    uint64_t at = from;
    const uint64_t end = base + bytes.size();
    uint64_t number = first_record;
    std::string_view key;
    while (at < end) {
        const unsigned char* p = bytes.data() + (at - base);
        const auto where = [&] { return name + " at byte " + std::to_string(at); };
        ORV_CHECK_AS_MSG(end - at >= kRecordFrame, "a record of the index file is whole",
                         where() + ": " + std::to_string(end - at) + " bytes remain");
        // A save that overwrote nothing wrote its record as pending, made it
        // durable, and only then marked it decided: a pending record is the
        // end of the file as the last decided save left it (whatever of it
        // reached the disk), and only the last thing in the file.
        if (le<uint32_t>(p) == kPendingRecordTag) {
            const uint32_t length = le<uint32_t>(p + 4);
            ORV_CHECK_AS_MSG(length > end - at - kRecordFrame || at + kRecordFrame + length == end,
                             "only the last record of the index file is undecided", where());
            return at;
        }
        ORV_CHECK_AS_MSG(le<uint32_t>(p) == kRecordTag, "a record of the index file begins here",
                         where());
        const uint32_t length = le<uint32_t>(p + 4);
        ORV_CHECK_AS_MSG(length >= kRecordBodyFixed && length <= end - at - kRecordFrame,
                         "a record of the index file is whole",
                         where() + ": a body of " + std::to_string(length) + " bytes, " +
                             std::to_string(end - at - kRecordFrame) + " remain");
        ORV_CHECK_AS_MSG(le<uint32_t>(p + 8 + length) == plat::crc32c(p, 8 + size_t{length}),
                         "the record's checksum matches", where());
        plat::StreamReader r(std::span<const unsigned char>(p + 8, length),
                             name + " (record " + std::to_string(number) + ")");
        const uint64_t its_serial = r.u64();
        const uint64_t its_number = r.u64();
        ORV_CHECK_AS_MSG(its_serial == serial && its_number == number,
                         "the record follows the base and the records before it",
                         where() + ": record " + std::to_string(its_number) + " of base " +
                             std::to_string(its_serial) + ", expected " + std::to_string(number) +
                             " of " + std::to_string(serial));
        out.tam_fdatos = r.u64();
        const uint32_t sets = r.read_count(kEntryFixedBytes);
        out.runs.push_back(out.keys.size());
        for (uint32_t i = 0; i < sets; ++i) {
            const EntryFields f = read_entry_in_place(r, key);
            out.keys.emplace_back(key, f);
        }
        const uint32_t removed = r.read_count(4);
        out.runs.push_back(out.keys.size());
        for (uint32_t i = 0; i < removed; ++i) {
            key = key_in_place(r);
            check_key_text(key, where);
            out.keys.emplace_back(key, std::nullopt);
        }
        const uint32_t changes = r.read_count(kFreeChangeBytes);
        for (uint32_t i = 0; i < changes; ++i) out.free_changes.push_back(read_free_change(r));
        ORV_CHECK_AS_MSG(r.remaining() == 0, "the record ends where its length says",
                         where() + ": " + std::to_string(r.remaining()) + " bytes more");
        at += kRecordFrame + length;
        ++number;
        ++out.records;
    }
    return at;
}

}  // namespace

std::vector<blqlibre> replayed_list(const FreeList& list,
                                    const std::vector<FreeListChange>& changes,
                                    const std::string& name) {
    check_replayable(list.count(), changes, name);
    std::vector<blqlibre> out;
    out.reserve(list.count());
    list.for_each([&](const blqlibre& b) { out.push_back(b); });
    for (const FreeListChange& c : changes) {
        switch (c.kind) {
            case FreeListChange::kAppend:
                out.push_back(c.entry);
                break;
            case FreeListChange::kUpdate:
                out[c.pos] = c.entry;
                break;
            case FreeListChange::kRemove:
                out.erase(out.begin() + c.pos);
                break;
            case FreeListChange::kClear:
                out.clear();
                break;
        }
    }
    return out;
}

namespace {

// Effects::keys as read (in file order, a key as often as records name it)
// brought to one pair per key, its last state, in key order. A save writes
// each run (a record's sets, its removals) in key order, so the runs are
// merged, pairwise, in O(n log runs) comparisons; a run out of order is
// sorted first.
void fold_keys(Effects& e) {
    auto& keys = e.keys;
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::vector<size_t> bounds;
    for (size_t r : e.runs)
        if (r < keys.size() && (bounds.empty() || r != bounds.back())) bounds.push_back(r);
    if (bounds.empty() || bounds.front() != 0) bounds.insert(bounds.begin(), 0);
    bounds.push_back(keys.size());
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(bounds[i]);
        const auto last = keys.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]);
        if (!std::is_sorted(first, last, by_key)) std::stable_sort(first, last, by_key);
    }
    // Adjacent runs merged stably: for equal keys the later record stays
    // after the earlier one.
    while (bounds.size() > 2) {
        std::vector<size_t> next{0};
        for (size_t i = 0; i + 1 < bounds.size(); i += 2) {
            const auto at = [&](size_t b) { return keys.begin() + static_cast<std::ptrdiff_t>(b); };
            if (i + 2 < bounds.size()) {
                std::inplace_merge(at(bounds[i]), at(bounds[i + 1]), at(bounds[i + 2]), by_key);
                next.push_back(bounds[i + 2]);
            } else {
                next.push_back(bounds[i + 1]);
            }
        }
        bounds.swap(next);
    }
    e.runs.clear();
    size_t kept = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        // The last of a run of equal keys is the state the records leave.
        if (i + 1 < keys.size() && keys[i + 1].first == keys[i].first) continue;
        if (kept != i) keys[kept] = keys[i];
        ++kept;
    }
    keys.resize(kept);
}

uint64_t base_serial_at(std::span<const unsigned char> head) {
    return le<uint64_t>(head.data() + 6);
}

// Commits the index file after a write and moves its date past the handle's.
void commit_and_date(orvalo_s& fichero, plat::File& file) {
    const int r = file.sync();
    ORV_CHECK_AS_MSG(r == 0, "sync of the index file succeeded", system_error(file.path(), r));
    move_index_date(fichero);
}

void write_bytes_at(plat::File& file, uint64_t offset, const unsigned char* bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        const int64_t n = file.pwrite(offset + done, bytes + done, size - done);
        ORV_CHECK_AS_MSG(n > 0, "the index file could be written", system_error(file.path(), n));
        done += static_cast<size_t>(n);
    }
}

void write_bytes_at(plat::File& file, uint64_t offset, const std::vector<unsigned char>& bytes) {
    write_bytes_at(file, offset, bytes.data(), bytes.size());
}

// Bytes written to a file from offset 0 through a buffer, with the CRC-32C of
// everything written so far: a base goes to the file as it is made, never
// held whole in memory.
class SummedWriter {
public:
    explicit SummedWriter(plat::File& file) : file_(file), buffer_(kSumBuffer) {}

    void bytes(const void* data, size_t n) {
        if (n > buffer_.size() - fill_) flush();
        if (n > buffer_.size()) {
            crc_ = plat::crc32c(data, n, crc_);
            write_bytes_at(file_, offset_, static_cast<const unsigned char*>(data), n);
            offset_ += n;
            return;
        }
        std::memcpy(buffer_.data() + fill_, data, n);
        fill_ += n;
    }
    template <class T>
    void le(T v) {
        unsigned char b[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        bytes(b, sizeof b);
    }
    void flush() {
        crc_ = plat::crc32c(buffer_.data(), fill_, crc_);
        write_bytes_at(file_, offset_, buffer_.data(), fill_);
        offset_ += fill_;
        fill_ = 0;
    }
    // The checksum of every byte written (after flush()).
    uint32_t crc() const { return crc_; }
    uint64_t written() const { return offset_ + fill_; }

private:
    plat::File& file_;
    std::vector<unsigned char> buffer_;
    size_t fill_ = 0;
    uint64_t offset_ = 0;
    uint32_t crc_ = 0;
};

// The checksum of a block on disk that its entry does not know yet.
void sum_block(orvalo_s& fichero, blqocup& e, bool relation) {
    const uint32_t size = relation ? e.tamanyo_relaciones : e.tamanyo_datos;
    const uint8_t bit = relation ? kCrcRelations : kCrcData;
    if (size == 0 || (e.crc_conocido & bit) != 0) return;
    const int64_t offset = relation ? e.offset_relaciones : e.offset_datos;
    std::vector<unsigned char> bytes(size);
    plat::File& dat = fichero.fdatos->file();
    const int rc = plat::read_exact(dat, static_cast<uint64_t>(offset), bytes.data(), size);
    ORV_CHECK_AS_MSG(rc == 0, "the data block could be read",
                     dat.path() + " at " + std::to_string(offset) + ", " + std::to_string(size) +
                         " bytes: " + plat::error_text(rc));
    const uint32_t crc = plat::crc32c(bytes.data(), size);
    if (relation)
        e.crc_relaciones = crc;
    else
        e.crc_datos = crc;
    e.crc_conocido |= bit;
}

void follow_written_file(orvalo_s& fichero) {
    fichero.version = kVersion;
    fichero.cambios_indice.start();
    fichero.libres->record_changes(true);
}

}  // namespace

void read_file(plat::File& fidx, Loaded& out) {
    // The base is read twice from the file, once for its checksum and once
    // for its entries, each through a buffer of its own size: never held
    // whole in memory (it is most of the file, and fresh memory for it would
    // cost more than the second read from the page cache).
    const std::string& name = fidx.path();
    const int64_t size = fidx.size();
    ORV_CHECK_AS_MSG(size >= 0, "length of the index file is known",
                     system_error(fidx.path(), size));
    const auto file_bytes = static_cast<uint64_t>(size);
    ORV_CHECK_AS_MSG(file_bytes >= kHeaderBytes + 4 + 4 + 4 + 4,
                     "the base of the index file is whole",
                     name + ": " + std::to_string(file_bytes) + " bytes");
    unsigned char head[kHeaderBytes];
    const int rc = plat::read_exact(fidx, 0, head, sizeof head);
    ORV_CHECK_AS_MSG(rc == 0, "the index file could be read", system_error(name, rc));
    out.tamClave = le<uint16_t>(head + 4);
    out.serial = base_serial_at(head);
    out.base_bytes = le<uint64_t>(head + 14);
    ORV_CHECK_AS_MSG(out.base_bytes >= kHeaderBytes + 16 && out.base_bytes <= file_bytes,
                     "the base of the index file is whole",
                     name + ": a base of " + std::to_string(out.base_bytes) + " bytes in " +
                         std::to_string(file_bytes));
    const uint64_t summed = out.base_bytes - 4;
    ORV_CHECK_AS_MSG(stored_sum(fidx, summed) == sum_of(fidx, summed),
                     "the base's checksum matches", name);

    // The records first: merged into the base's entries as they are read,
    // so that the key index is built once, in key order.
    Effects effects;
    effects.source = read_from(fidx, out.base_bytes);
    out.end =
        read_records(effects.source, out.base_bytes, out.base_bytes, out.serial, 1, name, effects);
    fold_keys(effects);

    plat::StreamReader r(fidx, 0);
    r.skip(6 + 8 + 8);
    out.tam_fdatos = r.u64();
    auto pending = effects.keys.begin();
    // Base and records are each in key order, so their merge is too.
    const auto push = [&](std::string_view key, const EntryFields& f) {
        EntryPtr e = out.keys.make(key);
        set_fields(*e, f);
        out.keys.push_back(std::move(e));
    };
    std::string key;
    const uint32_t count = r.read_count(kEntryFixedBytes);
    std::string previous_key;
    for (uint32_t i = 0; i < count; ++i) {
        const EntryFields f = read_entry(r, key);
        // The base itself is in strictly increasing key order.
        if (i > 0)
            ORV_CHECK_AS_MSG(
                previous_key < key, "strcmp(blqocup_ant->clave, blqocup->clave) < 0",
                "key " + quoted(key) + " after " + quoted(previous_key) + ", " + r.where());
        // Keys the records add before this one, then this one as the
        // records leave it: one comparison per key of either side.
        int order = 1;
        for (; pending != effects.keys.end() && (order = pending->first.compare(key)) < 0;
             ++pending)
            if (pending->second) push(pending->first, *pending->second);
        if (pending != effects.keys.end() && order == 0) {
            if (pending->second) push(key, *pending->second);
            ++pending;
        } else {
            push(key, f);
        }
        previous_key.swap(key);  // the next read replaces key whole
    }
    // Keys the records add after the base's last.
    for (; pending != effects.keys.end(); ++pending)
        if (pending->second) push(pending->first, *pending->second);
    const uint32_t free_count = r.read_count(8 + 4);
    for (uint32_t i = 0; i < free_count; ++i) {
        const uint64_t at = r.position();
        blqlibre b{r.i64(), 0};
        b.tamanyo = r.u32();
        check_free_block(b,
                         [&] { return "free block, " + name + " at byte " + std::to_string(at); });
        out.libres->append(b);
    }
    const uint32_t end_mark = r.u32();
    ORV_CHECK_AS_MSG(end_mark == 0 && r.position() == summed, "marca_final == 0",
                     r.where() + ": value " + std::to_string(end_mark));
    replay(*out.libres, effects.free_changes, name);
    if (effects.tam_fdatos) out.tam_fdatos = *effects.tam_fdatos;
    out.records = effects.records;
}

bool read_records_since(plat::File& fidx, uint64_t serial, uint64_t from, uint64_t first_record,
                        Effects& out, uint64_t* end) {
    unsigned char head[kHeaderBytes];
    const int64_t size = fidx.size();
    if (size < 0 || static_cast<uint64_t>(size) < from ||
        static_cast<uint64_t>(size) < kHeaderBytes)
        return false;
    if (plat::read_exact(fidx, 0, head, sizeof head) != 0) return false;
    if (le<uint16_t>(head) != 0xFFFF || le<uint16_t>(head + 2) != kVersion ||
        base_serial_at(head) != serial || le<uint64_t>(head + 14) > from)
        return false;
    out.source = read_from(fidx, from);
    *end = read_records(out.source, from, from, serial, first_record, fidx.path(), out);
    fold_keys(out);
    return true;
}

bool Effects::touches(std::string_view key) const {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key,
                                     [](const auto& a, std::string_view k) { return a.first < k; });
    return it != keys.end() && it->first == key;
}

void apply(orvalo_s& fichero, const Effects& e) {
    // Checked before anything changes: a refused catch-up leaves the handle
    // with what it held.
    check_replayable(fichero.libres->count(), e.free_changes, fichero.fidx->path());
    for (const auto& [key, fields] : e.keys) {
        uint32_t pos = 0;
        blqocup* entry = fichero.claves.get(key, &pos);
        if (fields) {
            if (entry == nullptr) {
                EntryPtr made = make_entry(key);
                entry = made.get();
                fichero.claves.insert(std::move(made));
            }
            set_fields(*entry, *fields);
        } else if (entry != nullptr) {
            fichero.claves.erase_at(pos);
        }
    }
    replay_checked(*fichero.libres, e.free_changes);
    if (e.tam_fdatos) fichero.tam_fdatos = *e.tam_fdatos;
}

void write_base(orvalo_s& fichero) {
    plat::File& file = fichero.fidx->file();
    const bool empty = fichero.claves.empty();
    // Every block's checksum, and every entry checked, before anything is
    // written; the base's length, which its header gives, with them.
    uint64_t length = kHeaderBytes + 4 + 4 + 4 + 4;
    for (auto c = fichero.claves.cursor_at(0); c.valid(); c.next()) {
        blqocup& e = const_cast<blqocup&>(c.entry());
        sum_block(fichero, e, false);
        sum_block(fichero, e, true);
        check_key_text(e.key(), [&] { return "key " + quoted(e.key()); });
        check_entry_places(e.offset_datos, e.tamanyo_datos, e.offset_relaciones,
                           e.tamanyo_relaciones, [&] { return "key " + quoted(e.key()); });
        length += kEntryFixedBytes + e.longitud_clave;
    }
    if (!empty) {
        fichero.libres->for_each([&](const blqlibre& b) {
            check_free_block(b, [&] { return "free block at " + std::to_string(b.offset); });
        });
        length += uint64_t{fichero.libres->count()} * (8 + 4);
    }

    int64_t now = 0;
    file.mtime_ns(&now);
    const uint64_t serial = std::max(fichero.serie_base + 1, static_cast<uint64_t>(now));
    SummedWriter w(file);
    w.le<uint16_t>(0xFFFF);
    w.le<uint16_t>(kVersion);
    w.le<uint16_t>(fichero.tamClave);
    w.le<uint64_t>(serial);
    w.le<uint64_t>(length);
    w.le<uint64_t>(empty ? 0 : fichero.tam_fdatos);
    w.le<uint32_t>(fichero.claves.size());
    fichero.claves.for_each_from(0, [&](uint32_t, const blqocup& e) {
        const EntryFields f = fields_of(e);
        unsigned char fixed[kEntryFixedBytes - 4];
        const auto put = [&](size_t at, uint64_t v, size_t n) {
            for (size_t i = 0; i < n; ++i) fixed[at + i] = static_cast<unsigned char>(v >> (8 * i));
        };
        put(0, static_cast<uint64_t>(f.offset_datos), 8);
        put(8, f.tamanyo_datos, 4);
        put(12, f.crc_datos, 4);
        put(16, static_cast<uint64_t>(f.offset_relaciones), 8);
        put(24, f.tamanyo_relaciones, 4);
        put(28, f.crc_relaciones, 4);
        w.le<uint32_t>(e.longitud_clave);
        w.bytes(e.clave(), e.longitud_clave);
        w.bytes(fixed, sizeof fixed);
        return true;
    });
    if (empty) {
        w.le<uint32_t>(0);
    } else {
        w.le<uint32_t>(fichero.libres->count());
        fichero.libres->for_each([&](const blqlibre& b) {
            w.le<int64_t>(b.offset);
            w.le<uint32_t>(b.tamanyo);
        });
    }
    w.le<uint32_t>(0);
    w.flush();
    ORV_CHECK_MSG(w.written() + 4 == length, "the base is as long as its header says");
    w.le<uint32_t>(w.crc());
    w.flush();
    fichero.serie_base = serial;

    const int r = file.truncate(length);
    ORV_CHECK_AS_MSG(r == 0, "truncate of the index file succeeded", system_error(file.path(), r));
    commit_and_date(fichero, file);
    if (empty) {
        fichero.tam_fdatos = 0;
        fichero.libres->clear();
    }
    fichero.bytes_base = length;
    fichero.registros = 0;
    fichero.fin_indice = length;
    follow_written_file(fichero);
}

uint64_t record_bytes(const orvalo_s& fichero) {
    return kRecordFrame + kRecordBodyFixed + fichero.cambios_indice.record_bytes() +
           fichero.libres->changes().size() * kFreeChangeBytes;
}

void append_record(orvalo_s& fichero, bool decide_after) {
    plat::File& file = fichero.fidx->file();
    const int64_t size = file.size();
    ORV_CHECK_AS_MSG(size >= 0 && static_cast<uint64_t>(size) >= fichero.fin_indice,
                     "the index file ends where this handle read or wrote it",
                     file.path() + ": " + std::to_string(size) + " bytes, expected " +
                         std::to_string(fichero.fin_indice));
    // What follows the end this handle knows is a record a save never
    // decided: it goes.
    if (static_cast<uint64_t>(size) > fichero.fin_indice) {
        const int r = file.truncate(fichero.fin_indice);
        ORV_CHECK_AS_MSG(r == 0, "truncate of the index file succeeded",
                         system_error(file.path(), r));
    }
    std::vector<unsigned char> bytes;
    {
        plat::StreamWriter w(bytes);
        w.u32(kRecordTag);
        w.u32(0);  // the body's length, set below
        w.u64(fichero.serie_base);
        w.u64(fichero.registros + 1);
        w.u64(fichero.claves.empty() ? 0 : fichero.tam_fdatos);
        // Sets and removals each in key order: a load merges the records'
        // runs instead of sorting them.
        std::vector<const blqocup*> set;
        set.reserve(fichero.cambios_indice.changed_count());
        fichero.cambios_indice.for_each_changed([&](const blqocup& e) { set.push_back(&e); });
        std::sort(set.begin(), set.end(),
                  [](const blqocup* a, const blqocup* b) { return a->key() < b->key(); });
        w.u32(static_cast<uint32_t>(set.size()));
        for (const blqocup* e : set) {
            check_entry_places(e->offset_datos, e->tamanyo_datos, e->offset_relaciones,
                               e->tamanyo_relaciones, [&] { return "key " + quoted(e->key()); });
            put_entry(w, e->key(), fields_of(*e));
        }
        std::vector<const std::string*> removed;
        removed.reserve(fichero.cambios_indice.removed_count());
        fichero.cambios_indice.for_each_removed(
            [&](const std::string& k) { removed.push_back(&k); });
        std::sort(removed.begin(), removed.end(),
                  [](const std::string* a, const std::string* b) { return *a < *b; });
        w.u32(static_cast<uint32_t>(removed.size()));
        for (const std::string* k : removed) w.string(*k);
        const std::vector<FreeListChange>& changes = fichero.libres->changes();
        w.u32(static_cast<uint32_t>(changes.size()));
        for (const FreeListChange& c : changes) {
            w.u8(c.kind);
            w.u32(c.pos);
            w.i64(c.entry.offset);
            w.u32(c.entry.tamanyo);
        }
        w.finish();
    }
    ORV_CHECK_MSG(bytes.size() - 8 <= std::numeric_limits<uint32_t>::max(),
                  "a record of the index file fits its length field");
    const auto body = static_cast<uint32_t>(bytes.size() - 8);
    for (size_t i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(body >> (8 * i));
    const uint32_t crc = plat::crc32c(bytes.data(), bytes.size());
    for (size_t i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(crc >> (8 * i)));

    if (decide_after) {
        // Written pending and committed, then decided: a crash before the
        // decision leaves the file as the last decided save left it.
        for (size_t i = 0; i < 4; ++i)
            bytes[i] = static_cast<unsigned char>(kPendingRecordTag >> (8 * i));
        write_bytes_at(file, fichero.fin_indice, bytes);
        const int r = file.sync();
        ORV_CHECK_AS_MSG(r == 0, "sync of the index file succeeded", system_error(file.path(), r));
        unsigned char tag[4];
        for (size_t i = 0; i < 4; ++i) tag[i] = static_cast<unsigned char>(kRecordTag >> (8 * i));
        write_bytes_at(file, fichero.fin_indice, std::vector<unsigned char>(tag, tag + 4));
    } else {
        write_bytes_at(file, fichero.fin_indice, bytes);
    }
    commit_and_date(fichero, file);
    if (fichero.claves.empty()) fichero.tam_fdatos = 0;
    fichero.fin_indice += bytes.size();
    ++fichero.registros;
    follow_written_file(fichero);
}

}  // namespace orv::v5
