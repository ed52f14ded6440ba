/*
 * Converts a key's two relation lists to block bytes and back. Decoding runs one BlockReader
 * through both lists, and its position is the only state they share: the second list starts where
 * the first stopped, so each list reader must consume exactly its own bytes. Encoding checks the
 * keys, makes room and then writes, and it knows only the current format, so lists read in the
 * older one change format when they are encoded again. Damage found while decoding ends in
 * BlockReader::fail, which reports the key and the byte offset.
 */
#include "src/relations/relation_block.h"

#include <cstring>
#include <string>

#include "platform/diagnostics.h"
#include "platform/numconv.h"
#include "platform/strings.h"

namespace orv::rel {
namespace {

// A key shortened for an error report: a damaged block may hold long runs.
std::string shown(std::string_view key) {
    // A key of 64 bytes is shown whole; one of 65 becomes its first 64 bytes plus "...".
    constexpr size_t kShown = 64;
    if (key.size() <= kShown) return std::string(key);
    return std::string(key.substr(0, kShown)) + "...";
}

// Reads a block front to back. Every read first checks that the bytes it
// needs remain, so a damaged count or length is reported, never followed.
class BlockReader {
public:
    // Keeps views, not copies, so the block and the owner's name must outlive the reader.
    BlockReader(std::span<const unsigned char> bytes, std::string_view owner)
        : bytes_(bytes), owner_(owner) {}

    // Cannot wrap below zero as long as pos_ never passes the end, which need() and the callers of
    // take() ensure.
    size_t remaining() const { return bytes_.size() - pos_; }
    size_t position() const { return pos_; }

    uint8_t u8(const char* what) {
        need(1, "bytes needed <= bytes remaining", what);
        return bytes_[pos_++];
    }

    uint32_t u32(const char* what) {
        need(4, "bytes needed <= bytes remaining", what);
        uint32_t v = 0;
        // Builds the value byte by byte, lowest first, so the result does not depend on the
        // machine's byte order: 02 01 00 00 gives 258.
        for (int i = 0; i < 4; ++i) v |= uint32_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += 4;
        return v;
    }

    // The next n bytes (n already checked against remaining()).
    std::string_view take(size_t n) {
        // The view points into the block itself; callers copy it into a std::string before the
        // lists leave the decoder.
        std::string_view s(reinterpret_cast<const char*>(bytes_.data()) + pos_, n);
        pos_ += n;
        return s;
    }

    // "relation block of key 'K' at byte N" for the reports.
    std::string where(size_t at) const {
        return "relation block of key '" + shown(owner_) + "' at byte " + std::to_string(at);
    }

    [[noreturn]] void fail(const char* expression, size_t at, const std::string& detail,
                           int line) const {
        diag::raise(expression, __FILE__, line, where(at) + ": " + detail);
    }

private:
    void need(size_t n, const char* expression, const char* what) const {
        // Compares against what remains instead of adding n to pos_, so a huge n cannot overflow
        // the test.
        if (n <= remaining()) return;
        fail(expression, pos_,
             std::string(what) + " needs " + std::to_string(n) + " bytes, " +
                 std::to_string(remaining()) + " remain",
             __LINE__);
    }

    std::span<const unsigned char> bytes_;
    std::string_view owner_;
    size_t pos_ = 0;
};

// A list in the current format, after its mark.
std::vector<std::string> read_current_list(BlockReader& r) {
    // Noted before the read, because u8 moves the position on and the report should name the
    // version byte itself.
    const size_t version_at = r.position();
    const uint8_t version_relaciones = r.u8("the list version");
    if (version_relaciones != kListVersion)
        r.fail("version_relaciones == 0", version_at,
               "version " + std::to_string(version_relaciones), __LINE__);
    const size_t count_at = r.position();
    // The test below doubles the count in 64 bits; in 32 bits a count of 0x80000000 would wrap to
    // 0 and pass.
    const uint32_t count = r.u32("the count of keys");
    // Each key takes its length byte and at least one byte of text.
    if (uint64_t{count} * 2 > r.remaining())
        r.fail("count of keys fits the relation block", count_at,
               std::to_string(count) + " keys, " + std::to_string(r.remaining()) + " bytes remain",
               __LINE__);
    std::vector<std::string> keys;
    // The count is now at most half the bytes that remain, so a damaged one cannot ask for an
    // outsized allocation.
    keys.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = r.position();
        const uint8_t len_clave = r.u8("the length of a key");
        if (len_clave == 0) r.fail("len_clave > 0", at, "key " + std::to_string(i), __LINE__);
        // take() makes no check of its own, so this one has to come first.
        if (len_clave > r.remaining())
            r.fail("len_clave <= bytes remaining", at,
                   "a key of " + std::to_string(len_clave) + " bytes, " +
                       std::to_string(r.remaining()) + " remain",
                   __LINE__);
        std::string_view clave = r.take(len_clave);
        // The report gives at + 1, the first byte of the key's text, because at is its length
        // byte.
        if (clave.find('\0') != std::string_view::npos)
            r.fail("strlen(clave) == len_clave", at + 1,
                   "a zero byte inside key " + std::to_string(i), __LINE__);
        keys.emplace_back(clave);
    }
    return keys;
}

// A list in the older format: count keys of exactly tam_clave bytes, padded
// with blanks.
std::vector<std::string> read_fixed_width_list(BlockReader& r, uint32_t count, size_t count_at,
                                               uint16_t tam_clave) {
    // An empty list is just its four count bytes, already consumed, so the next list starts right
    // here.
    if (count == 0) return {};
    // A width of 0 would let any count pass the size test below.
    const uint64_t width = tam_clave == 0 ? 1 : tam_clave;
    if (uint64_t{count} * width > r.remaining())
        r.fail("count of keys fits the relation block", count_at,
               std::to_string(count) + " keys of " + std::to_string(tam_clave) + " bytes, " +
                   std::to_string(r.remaining()) + " bytes remain",
               __LINE__);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = r.position();
        // Safe to take unchecked, since the size test covered all count keys at once: 3 keys of
        // width 10 need 30 bytes remaining.
        std::string_view field = r.take(tam_clave);
        // The width is exact: a key that ends early (a zero byte) is damage.
        if (field.find('\0') != std::string_view::npos)
            r.fail("strlen(clave)==tamClave", at,
                   "key " + std::to_string(i) + " is shorter than " + std::to_string(tam_clave) +
                       " bytes",
                   __LINE__);
        // The padding goes, so "AB   " at width 5 yields "AB". A field of blanks only, or a width
        // of 0, leaves nothing and is refused below.
        std::string_view clave = plat::rtrim_blanks_view(field);
        if (clave.empty()) r.fail("len_clave > 0", at, "key " + std::to_string(i), __LINE__);
        keys.emplace_back(clave);
    }
    return keys;
}

// The first u32 is either the mark or, in the older format, the count itself, so it is passed on
// instead of being read again. Its offset goes along for the error report.
std::vector<std::string> read_list(BlockReader& r, uint16_t tam_clave) {
    const size_t at = r.position();
    const uint32_t first = r.u32("the start of a list");
    if (first == kListMark) return read_current_list(r);
    return read_fixed_width_list(r, first, at, tam_clave);
}

}  // namespace

// The order of the two reads is the block's layout: nothing in the bytes says which list is which.
RelationLists decode_block(std::span<const unsigned char> block, uint16_t tam_clave,
                           std::string_view owner) {
    BlockReader r(block, owner);
    RelationLists lists;
    lists.padres = read_list(r, tam_clave);
    lists.hijos = read_list(r, tam_clave);
    return lists;
}

void check_related_key(std::string_view key) {
    const size_t len_clave = key.size();
    ORV_CHECK_MSG(len_clave > 0, "an empty key in a relation");
    // Beyond 255 bytes the length would not fit the single byte that write_list gives it.
    if (len_clave > kMaxRelatedKey)
        diag::raise("dato <= UCHAR_MAX", __FILE__, __LINE__,
                    "a related key has at most 255 bytes; '" + shown(key) + "' has " +
                        std::to_string(len_clave));
    // read_current_list refuses such a key, so storing one would make the block unreadable.
    if (key.find('\0') != std::string_view::npos)
        diag::raise("strlen(clave) == len_clave", __FILE__, __LINE__,
                    "a zero byte inside the related key '" + shown(key) + "'");
}

// Two headers of 9 bytes plus a length byte and the text per key: padres {"AB"} and no hijos give
// 18 + 3 = 21. The 64-bit sum leaves the narrowing to encode_block.
uint64_t encoded_size(std::span<const std::string> padres, std::span<const std::string> hijos) {
    uint64_t size = 2 * uint64_t{kListHeader};
    for (const std::string& k : padres) size += 1 + k.size();
    for (const std::string& k : hijos) size += 1 + k.size();
    return size;
}

namespace {

// Writes at the buffer's current position, so two calls in a row place the lists back to back.
// Keys must already have passed check_related_key.
void write_list(DataBuffer& buf, std::span<const std::string> keys) {
    DataBuffer_write_u32(&buf, kListMark);
    DataBuffer_write_u8(&buf, kListVersion);
    DataBuffer_write_u32(&buf, plat::narrow<uint32_t>(keys.size()));
    for (const std::string& k : keys) {
        DataBuffer_write_u8(&buf, plat::narrow<uint8_t>(k.size()));
        DataBuffer_write_bytes(&buf, k.data(), static_cast<uint32_t>(k.size()));
    }
}

}  // namespace

void encode_block(DataBuffer& buf, std::span<const std::string> padres,
                  std::span<const std::string> hijos) {
    // Both lists are checked before the buffer is resized or written, so a bad child key cannot
    // leave the parents half stored.
    for (const std::string& k : padres) check_related_key(k);
    for (const std::string& k : hijos) check_related_key(k);
    const uint32_t size = plat::narrow<uint32_t>(encoded_size(padres, hijos));
    // Sized once for the whole encoding, so the writes below never regrow it.
    if (buf.tamanyo < size) DataBuffer_relocate(&buf, size);
    DataBuffer_seek(&buf, 0);
    write_list(buf, padres);
    write_list(buf, hijos);
    // Ties encoded_size to write_list: a format change made in only one of them stops here.
    ORV_CHECK(buf.ocupado == size);
}

}  // namespace orv::rel
