// orvalo.hpp - a header-only C++ interface over the C interface of orvalo.
//
// RAII handles, typed exceptions with texts for people, std::string_view keys
// and byte vectors for data. Every library call runs inside its own guarded
// call (Diagnostics_guarded_call): a fatal internal error ends that one call,
// the guard returns its text, and an exception is thrown only after the guard
// has returned. The function run under the guard touches nothing but plain
// values (pointers, integers), because the library may leave its frames as by
// longjmp: no object with a destructor is ever alive in them.
//
// Errors: every exception derives from orvalo::Error. What can be checked
// cheaply is checked here before the library is called (a missing key, a key
// with relations that would be deleted, a key the library would refuse), so
// the common mistakes throw KeyNotFound, KeyHasRelations or Error with a
// sentence that names the key and the database. A damaged file found by the
// library throws DatabaseDamaged (BlockDamaged, which names the key too, for
// a block that fails its checksum), a lock refused by another process
// DatabaseLocked. Error::internal() keeps the library's own text of a fatal
// error (its failed check, source line and context) for a log.
//
// Reading while other processes write: a handle from Database::open_reader
// holds the read lock of the database from its opening to its close, so
// everything it reads is one saved state, and no other process saves
// meanwhile (its save waits). A handle without the lock (Database::open with
// Access::read) reads block by block: a read that overlaps another process's
// save may see part of that save. Take a ReadSnapshot around reads that must
// agree with one another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "idxrel.h"
#include "idxrepara.h"
#include "orvalo.h"

namespace orvalo {

// ---- Errors ----------------------------------------------------------------

// A failed operation. what() is a sentence for people; internal() the
// library's text of the fatal internal error behind it ("" when the refusal
// is this interface's own).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, std::string internal = {})
        : std::runtime_error(message), internal_(std::move(internal)) {}
    const std::string& internal() const noexcept { return internal_; }

private:
    std::string internal_;
};

// A key that the operation needs does not exist.
class KeyNotFound : public Error {
public:
    KeyNotFound(std::string key, const std::string& database)
        : Error("key '" + key + "' does not exist in " + database), key_(std::move(key)) {}
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

// A key cannot be deleted while it has parents or children.
class KeyHasRelations : public Error {
public:
    KeyHasRelations(std::string key, const std::string& database, size_t parents, size_t children)
        : Error("key '" + key + "' of " + database + " has relations (" + std::to_string(parents) +
                (parents == 1 ? " parent, " : " parents, ") + std::to_string(children) +
                (children == 1 ? " child" : " children") + "): unrelate them first"),
          key_(std::move(key)),
          parents_(parents),
          children_(children) {}
    const std::string& key() const noexcept { return key_; }
    size_t parents() const noexcept { return parents_; }
    size_t children() const noexcept { return children_; }

private:
    std::string key_;
    size_t parents_;
    size_t children_;
};

// Another process holds a lock that the operation needs (a save in progress
// that did not end within the library's wait, or the database's writer).
class DatabaseLocked : public Error {
public:
    using Error::Error;
};

// A file of the database does not hold what its format or its index says:
// file() names it.
class DatabaseDamaged : public Error {
public:
    DatabaseDamaged(const std::string& message, std::string file, std::string internal)
        : Error(message, std::move(internal)), file_(std::move(file)) {}
    const std::string& file() const noexcept { return file_; }

private:
    std::string file_;
};

// A block of the data file whose bytes no longer match the checksum its index
// keeps for it (index file version 5): the read fails rather than hand back
// wrong bytes. file() is the data file, key() the key whose block it is.
class BlockDamaged : public DatabaseDamaged {
public:
    BlockDamaged(const std::string& message, std::string file, std::string internal,
                 std::string key, bool relations, uint64_t offset)
        : DatabaseDamaged(message, std::move(file), std::move(internal)),
          key_(std::move(key)),
          relations_(relations),
          offset_(offset) {}
    const std::string& key() const noexcept { return key_; }
    // Whether it is the key's relation block (else its data block).
    bool relations() const noexcept { return relations_; }
    // Where the block begins in the data file.
    uint64_t offset() const noexcept { return offset_; }

private:
    std::string key_;
    bool relations_;
    uint64_t offset_;
};

using Bytes = std::vector<unsigned char>;

// The longest key (in bytes), and the longest key a relation can name.
constexpr size_t kMaxKeyLength = 8192;
constexpr size_t kMaxRelatedKeyLength = 255;

namespace detail {

// Runs f() under a guarded call: the fatal error's text when one ended it.
// f must capture by reference only and keep every result in plain variables
// of its caller.
template <class F>
inline std::optional<std::string> guard(F&& f) {
    using Fn = std::remove_reference_t<F>;
    char* text = nullptr;
    orvalo_guarded_fn trampoline = [](void* p) { (*static_cast<Fn*>(p))(); };
    orvalo_bool ok = Diagnostics_guarded_call(trampoline, static_cast<void*>(&f), &text);
    if (ok == CIERTO) return std::nullopt;
    std::string message = text != nullptr ? text : "fatal internal error";
    Str_destroy(&text);
    return message;
}

// ---- The library's fatal texts in words ----

constexpr std::string_view kFatalHead = "orvalo: fatal internal error: ";

// "1234567" as "1,234,567".
inline std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

inline bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether s starts with "module.cpp:LINE", the place a fatal text names.
inline bool starts_with_module(std::string_view s) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view module = s.substr(0, colon);
    if (!(module.ends_with(".cpp") || module.ends_with(".h"))) return false;
    size_t end = colon + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    return end > colon + 1;
}

// A fatal text split into its failed check and the extra text in brackets:
// "orvalo: fatal internal error: CHECK [EXTRA] at MODULE:LINE (in CONTEXT)".
struct FatalText {
    std::string check;
    std::string extra;
};

inline std::optional<FatalText> split_fatal(std::string_view text) {
    if (!text.starts_with(kFatalHead)) return std::nullopt;
    text.remove_prefix(kFatalHead.size());
    FatalText out;
    const size_t open = text.find(" [");
    if (open != std::string_view::npos) {
        // The extra text may hold brackets of its own (a key, a path): it
        // ends at the last "] at " that a module name follows.
        for (size_t p = text.rfind("] at "); p != std::string_view::npos && p > open;
             p = text.rfind("] at ", p - 1)) {
            if (starts_with_module(text.substr(p + 5))) {
                out.check = std::string(text.substr(0, open));
                out.extra = std::string(text.substr(open + 2, p - open - 2));
                return out;
            }
        }
    }
    out.check = std::string(text.substr(0, text.find(" at ")));
    return out;
}

// Where a check of a file's contents failed: "[key 'K', ]FILE at byte N[:
// DETAIL]".
struct Where {
    std::string file;
    std::string key;  // the quoted key the place names, or ""
    std::string byte;
    std::string detail;
    std::string record;  // the change record the byte is counted in, or ""
};

inline std::optional<Where> where_of(std::string_view extra) {
    const size_t at = extra.find(" at byte ");
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = at + 9;
    while (end < extra.size() && extra[end] >= '0' && extra[end] <= '9') ++end;
    Where w;
    w.byte = std::string(extra.substr(at + 9, end - at - 9));
    if (w.byte.empty()) return std::nullopt;
    std::string_view before = extra.substr(0, at);
    if (before.starts_with("key '")) {
        const size_t comma = before.rfind(", ");
        if (comma == std::string_view::npos) return std::nullopt;
        w.key = std::string(before.substr(4, comma - 4));
        before.remove_prefix(comma + 2);
    }
    w.file = std::string(before);
    // A place inside a change record of a version 5 index file: "FILE
    // (record N)", the byte counted from the record's start.
    const size_t rec = w.file.rfind(" (record ");
    if (rec != std::string::npos && w.file.ends_with(")")) {
        const std::string n = w.file.substr(rec + 9, w.file.size() - rec - 10);
        if (all_digits(n)) {
            w.record = n;
            w.file.erase(rec);
        }
    }
    std::string_view rest = extra.substr(end);
    if (rest.starts_with(": ")) rest.remove_prefix(2);
    w.detail = std::string(rest);
    return w;
}

inline bool one_of(const std::string& s, std::initializer_list<std::string_view> options) {
    for (std::string_view o : options)
        if (s == o) return true;
    return false;
}

// What a check of an index file's contents found, in words; "" when the
// check is not one of them.
inline std::string index_problem(const std::string& check, const Where& w) {
    const std::string at = " at byte " + grouped(std::stoull(w.byte)) +
                           (w.record.empty() ? "" : " of change record " + w.record);
    const std::string detail = w.detail.empty() ? "" : " (" + w.detail + ")";
    // The change records that saves append to a version 5 index file.
    if (check == "a record of the index file is whole")
        return "a change record cut short" + at + detail;
    if (check == "a record of the index file begins here")
        return "bytes that are no change record" + at;
    if (check == "the record's checksum matches")
        return "the change record" + at + " does not match its checksum";
    if (check == "the record follows the base and the records before it")
        return "the change record" + at + " does not follow the ones before it" + detail;
    if (check == "the record ends where its length says")
        return "the change record" + at + " holds more than its changes" + detail;
    if (check == "a known change of the free list")
        return "an unknown change of the free list" + at + detail;
    if (check == "strcmp(blqocup_ant->clave, blqocup->clave) < 0")
        return "keys out of order" + at + (w.key.empty() ? "" : " (" + w.key + ")");
    if (one_of(check, {"count * item size <= bytes remaining",
                       "num_claves and num_bloques_libres fit in the file"}))
        return "a count larger than the file can hold" + at + detail;
    if (one_of(check, {"bytes needed <= bytes remaining", "length <= bytes remaining"}))
        return "it ends inside an entry" + at + " (the file was cut short)";
    if (check == "marca_final == 0")
        return "no end mark" + at + " (the file was cut or overwritten)";
    if (one_of(check, {"offset_datos >= 0", "offset_datos + tamanyo_datos <= INTSAFE_INT64_MAX",
                       "offset_datos != INTSAFE_INT64_MAX || tamanyo_datos == 0",
                       "tamanyo_relaciones != 0 || offset_relaciones == INTSAFE_INT64_MAX",
                       "offset_relaciones >= 0 && offset_relaciones != INTSAFE_INT64_MAX",
                       "offset_relaciones + tamanyo_relaciones <= INTSAFE_INT64_MAX"}))
        return "the blocks of key " + w.key + " lie outside any data file" + at;
    if (one_of(check, {"longitud_clave > 0", "memchr(clave, 0, longitud_clave) == NULL",
                       "cad_longitud_cadena(clave)==tamClave"}))
        return "an invalid key" + at;
    if (one_of(check, {"blqlibre->offset >= 0",
                       "blqlibre->offset + blqlibre->tamanyo <= INTSAFE_INT64_MAX"}))
        return "a free block outside any data file" + at;
    if (one_of(check, {"fichero->tam_fdatos == 0", "fichero->num_bloques_libres == 0"}))
        return "an index without keys that lists data" + at;
    if (check == "fichero->version >= 1") return "an unknown version" + at;
    return "";
}

inline std::string data_file_of(orvalo_t h) {
    if (h == nullptr) return "";
    char* raw = nullptr;
    if (guard([&] { raw = orvalo_ruta_completa_sin_ext(h); })) return "";
    std::string base = raw != nullptr ? raw : "";
    Str_destroy(&raw);
    return base.empty() ? "" : base + ".dat";
}

inline uint64_t logical_length_of(orvalo_t h) {
    if (h == nullptr) return 0;
    uint64_t len = 0;
    if (guard([&] { (void)orvalo_fragmentacion(h, &len); })) return 0;
    return len;
}

// The sentence and the damaged file of a fatal text that reports damage;
// nothing when it reports something else. h is the handle of the failing
// call, when there is one: it names the data file and the length the index
// gives it.
struct Damage {
    std::string message;
    std::string file;
    bool damaged = true;  // false: a fault of the system (an I/O error), in words
};

// A block that fails its checksum: the sentence, the data file, whose block,
// which one and where.
struct BlockFault {
    std::string message;
    std::string file;
    std::string key;
    bool relations = false;
    uint64_t offset = 0;
};

// "the data block of key 'K' in FILE at N is damaged: its checksum does not
// match" (or "the relation block ..."): the block, the key and the file in
// words. h names the data file when the text's key and file could be split
// in two ways.
inline std::optional<BlockFault> checksum_damage(const std::string& extra, orvalo_t h) {
    constexpr std::string_view kData = "the data block of key '";
    constexpr std::string_view kRelations = "the relation block of key '";
    constexpr std::string_view kTail = " is damaged: its checksum does not match";
    std::string_view text = extra;
    if (!text.ends_with(kTail)) return std::nullopt;
    text.remove_suffix(kTail.size());
    BlockFault d;
    d.relations = text.starts_with(kRelations);
    if (!d.relations && !text.starts_with(kData)) return std::nullopt;
    text.remove_prefix(d.relations ? kRelations.size() : kData.size());
    const size_t at = text.rfind(" at ");
    if (at == std::string_view::npos || !all_digits(text.substr(at + 4))) return std::nullopt;
    d.offset = std::stoull(std::string(text.substr(at + 4)));
    text = text.substr(0, at);  // KEY' in FILE
    const std::string known = data_file_of(h);
    size_t split = std::string_view::npos;
    if (!known.empty() && text.ends_with("' in " + known)) {
        split = text.size() - known.size() - 5;
    } else {
        split = text.rfind("' in ");
    }
    if (split == std::string_view::npos) return std::nullopt;
    d.key = std::string(text.substr(0, split));
    d.file = std::string(text.substr(split + 5));
    d.message = d.file + " is damaged: the " + (d.relations ? "relation" : "data") +
                " block of key '" + d.key + "' at byte " + grouped(d.offset) +
                " does not match its checksum";
    return d;
}

inline std::optional<Damage> damage_of(const FatalText& f, orvalo_t h) {
    const std::string& c = f.check;
    // The base of a version 5 index file: "FILE" or "FILE: DETAIL".
    if (one_of(c, {"the base of the index file is whole", "the base's checksum matches",
                   "pos < fichero->num_bloques_libres"})) {
        const size_t colon = f.extra.find(": ");
        const std::string file = f.extra.substr(0, colon);
        const std::string detail =
            colon == std::string::npos ? std::string() : " (" + f.extra.substr(colon + 2) + ")";
        std::string problem = "its base (the keys as last written whole) is cut short" + detail;
        if (c == "the base's checksum matches")
            problem = "its base (the keys as last written whole) does not match its checksum";
        if (c == "pos < fichero->num_bloques_libres")
            problem = "a change record names a free block that is not there" + detail;
        return Damage{file + " is damaged: " + problem, file, true};
    }
    if (c == "the data block could be read") {
        // "FILE at OFFSET, SIZE bytes: REASON"
        const size_t colon = f.extra.find(" bytes: ");
        const size_t comma = f.extra.rfind(", ", colon);
        const size_t at = f.extra.rfind(" at ", comma);
        if (colon == std::string::npos || comma == std::string::npos || at == std::string::npos)
            return std::nullopt;
        const std::string file = f.extra.substr(0, at);
        const std::string off = f.extra.substr(at + 4, comma - at - 4);
        const std::string len = f.extra.substr(comma + 2, colon - comma - 2);
        if (!all_digits(off) || !all_digits(len)) return std::nullopt;
        const uint64_t end = std::stoull(off) + std::stoull(len);
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(file, ec);
        if (!ec && size < end) {
            const uint64_t needs = std::max(end, logical_length_of(h));
            return Damage{file + " is shorter than its index needs: " + grouped(size) + " of " +
                              grouped(needs) + " bytes",
                          file, true};
        }
        return Damage{"cannot read " + file + " at byte " + grouped(std::stoull(off)) + ": " +
                          f.extra.substr(colon + 8),
                      file, false};
    }
    if (f.extra.starts_with("relation block of key '")) {
        const size_t end = f.extra.find("' at byte ");
        if (end == std::string::npos) return std::nullopt;
        const std::string key = f.extra.substr(22, end - 22 + 1);
        std::string file = data_file_of(h);
        if (file.empty()) file = "the data file";
        const size_t colon = f.extra.find(": ", end);
        const std::string detail =
            colon == std::string::npos ? std::string() : " (" + f.extra.substr(colon + 2) + ")";
        return Damage{file + " is damaged: the relations of key " + key + " do not decode" + detail,
                      file, true};
    }
    if (one_of(c, {"interseccionan_ocupados==FALSO", "interseccionan_ocupados_libres == FALSO",
                   "interseccionan_libres == FALSO"})) {
        const size_t in = f.extra.rfind(" in ");
        if (in == std::string::npos) return std::nullopt;
        const std::string file = f.extra.substr(in + 4);
        return Damage{file + " is damaged: blocks that overlap (" + f.extra.substr(0, in) + ")",
                      file, true};
    }
    if (c == "tam_fichero >= TAM_MIN_FICH_IDX") {
        const size_t colon = f.extra.rfind(": ");
        const std::string file = f.extra.substr(0, colon);
        return Damage{
            file + " is too short to be an index file" +
                (colon == std::string::npos ? "" : " (" + f.extra.substr(colon + 2) + ")"),
            file, true};
    }
    if (c == "tamfich > 0")
        return Damage{f.extra + " is empty, but its index lists keys", f.extra, true};
    if (c == "fichero->version <= i_VERSION_ACTUAL") {
        auto w = where_of(f.extra);
        if (!w) return std::nullopt;
        return Damage{w->file + " is of " + w->detail + ", newer than this library reads", w->file,
                      false};
    }
    auto w = where_of(f.extra);
    if (!w) return std::nullopt;
    const std::string problem = index_problem(c, *w);
    if (problem.empty()) return std::nullopt;
    return Damage{w->file + " is damaged: " + problem, w->file, true};
}

// Throws the exception that tells a fatal error of a call on h (or of no
// handle): DatabaseDamaged for damage, DatabaseLocked for a save that could
// not take its locks, Error in words for a fault of the system, Error with
// the library's text for anything else.
[[noreturn]] inline void throw_fatal(const std::string& text, orvalo_t h) {
    if (auto f = split_fatal(text)) {
        if (one_of(f->check, {"the locks of a save could be obtained",
                              "the locks of the emptying could be obtained"})) {
            // "waited for WHAT; the catalogue's text": the lock named.
            const std::string waited = f->extra.substr(0, f->extra.find("; "));
            throw DatabaseLocked(
                "the changes cannot be saved while another process holds a "
                "lock on the database (" +
                    waited + "); they are kept: save again later",
                text);
        }
        if (f->check == "the block's checksum matches") {
            if (auto b = checksum_damage(f->extra, h))
                throw BlockDamaged(b->message, b->file, text, b->key, b->relations, b->offset);
        }
        if (auto d = damage_of(*f, h)) {
            if (d->damaged) throw DatabaseDamaged(d->message, d->file, text);
            throw Error(d->message, text);
        }
    }
    throw Error(text, text);
}

// Runs f() under a guarded call and throws the exception of the fatal error
// that ended it, if one did.
template <class F>
inline void guarded(F&& f, orvalo_t h = nullptr) {
    if (auto text = guard(std::forward<F>(f))) throw_fatal(*text, h);
}

// A key or path as a NUL-terminated string; text holding a NUL byte cannot
// cross the C interface.
inline std::string c_text(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
        throw Error(std::string(what) + " holds a NUL byte");
    }
    return std::string(text);
}

// The base path of a database (its files are the path followed by .idx,
// .dat, ...): an empty one, or one that ends in a separator, would name files
// with nothing before the extension, hidden in a folder.
inline std::string base_path(std::string_view base) {
    std::string b = c_text(base, "a path");
    if (b.empty()) throw Error("a database path cannot be empty");
    if (b.back() == '/')
        throw Error("a database path names its files without extension, not a folder ('" + b +
                    "')");
    return b;
}

// A key that the library would refuse to create, refused here in words.
inline std::string new_key(std::string_view key) {
    std::string k = c_text(key, "a key");
    if (k.empty()) throw Error("a key cannot be empty");
    if (k.back() == ' ') throw Error("a key cannot end in a blank ('" + k + "')");
    if (k.size() > kMaxKeyLength)
        throw Error("a key is 8192 bytes at most; this one has " + std::to_string(k.size()));
    return k;
}

struct StringArrayDeleter {
    void operator()(StringArray* a) const { StringArray_destroy(&a); }
};
struct SortedStringArrayDeleter {
    void operator()(SortedStringArray* a) const { SortedStringArray_destroy(&a); }
};
struct DataBufferDeleter {
    void operator()(DataBuffer* b) const { DataBuffer_destroy(&b); }
};
struct WideDeleter {
    void operator()(wchar_t* w) const { WideStr_destroy(&w); }
};
struct StrDeleter {
    void operator()(char* s) const { Str_destroy(&s); }
};

// Takes over a StringArray and returns its items.
inline std::vector<std::string> take(StringArray* raw) {
    std::unique_ptr<StringArray, StringArrayDeleter> arr(raw);
    std::vector<std::string> out;
    if (!arr) return out;
    uint32_t n = StringArray_count(arr.get());
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(StringArray_get(arr.get(), i));
    return out;
}

inline std::vector<std::string> take(SortedStringArray* raw) {
    std::unique_ptr<SortedStringArray, SortedStringArrayDeleter> arr(raw);
    std::vector<std::string> out;
    if (!arr) return out;
    uint32_t n = SortedStringArray_count(arr.get());
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(SortedStringArray_get(arr.get(), i));
    return out;
}

// UTF-8 text as a new wide string (the library's wide path parameters).
inline std::unique_ptr<wchar_t, WideDeleter> wide(const std::string& utf8, const char* what) {
    wchar_t* w = nullptr;
    guarded([&] { w = TextConv_to_wide(utf8.c_str()); });
    if (w == nullptr) throw Error(std::string(what) + " '" + utf8 + "' is not valid UTF-8");
    return std::unique_ptr<wchar_t, WideDeleter>(w);
}

// Takes over a wide string of the library and returns it as UTF-8.
inline std::optional<std::string> narrow(wchar_t* raw) {
    std::unique_ptr<wchar_t, WideDeleter> w(raw);
    if (!w) return std::nullopt;
    char* n = nullptr;
    guarded([&] { n = TextConv_to_narrow(w.get()); });
    std::unique_ptr<char, StrDeleter> owned(n);
    return std::string(owned ? owned.get() : "");
}

struct ProgressDeleter {
    void operator()(ProgressWindow* w) const { ProgressWindow_destroy(&w); }
};

// Whether the last save of the database at base was cut short (its backups
// are there, no marker).
inline bool save_cut_short(const std::string& base) {
    orvalo_bool cut_short = FALSO;
    guarded([&] { cut_short = orvalo_con_grabacion_interrumpida(base.c_str()); });
    return cut_short == CIERTO;
}

// Why a database at base did not open, when the files tell it: missing, or
// an index too short to be one. Otherwise the plain refusal.
[[noreturn]] inline void open_refused(const std::string& base) {
    std::error_code ec;
    const bool idx = std::filesystem::exists(base + ".idx", ec);
    const bool dat = std::filesystem::exists(base + ".dat", ec);
    if (!idx || !dat) {
        throw Error("cannot open database '" + base + "': " +
                    (!idx && !dat ? std::string("it does not exist")
                                  : base + (idx ? ".dat" : ".idx") + " is missing"));
    }
    const uint64_t size = std::filesystem::file_size(base + ".idx", ec);
    // The shortest index file (an empty one of the oldest version).
    constexpr uint64_t kShortestIndex = 14;
    if (!ec && size < kShortestIndex) {
        throw DatabaseDamaged(base + ".idx" +
                                  (size == 0 ? std::string(" is empty (no index was ever written)")
                                             : " is too short to be an index file (" +
                                                   std::to_string(size) + " bytes)"),
                              base + ".idx", "");
    }
    if (save_cut_short(base)) {
        throw Error("cannot open database '" + base +
                    "': its last save was cut short and its backups are there (an open for "
                    "writing restores it)");
    }
    throw Error("cannot open database '" + base + "'");
}

// Whether a database at base opens for reading (the handle is closed again).
inline bool opens_for_reading(const std::string& base) {
    orvalo_t h = nullptr;
    guarded([&] { h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO); });
    if (h == nullptr) return false;
    // After a save cut short a reader's handle is not accessible: the
    // database does not open.
    int access = ORVALO_NO_ACCESIBLE;
    guarded([&] { access = orvalo_tipo_acceso(h); });
    orvalo_cierra_fichero_sin_guardar(&h);
    return access == ORVALO_LECTURA;
}

// Why an open for writing was refused: the files (missing, not writable),
// or, when the database opens for reading, another process (the writer, or
// any opener when exclusive access was asked for).
[[noreturn]] inline void write_open_refused(const std::string& base, bool exclusive) {
    std::error_code ec;
    if (std::filesystem::exists(base + ".idx", ec) && std::filesystem::exists(base + ".dat", ec)) {
        orvalo_bool writable = FALSO;
        guarded([&] { writable = orvalo_se_puede_escribir(base.c_str()); });
        if (writable != CIERTO) {
            throw Error("cannot open database '" + base +
                        "' for writing: no permission to write its files");
        }
        if (save_cut_short(base)) {
            throw Error("cannot open database '" + base +
                        "' for writing: a save of it was cut short and its backups could not "
                        "be put back (the library's warning says why)");
        }
        if (opens_for_reading(base)) {
            throw DatabaseLocked(
                "cannot open database '" + base + "' for writing: " +
                (exclusive ? "another handle has it open" : "another process is writing it") +
                "; open it for reading, or try again when that process is done");
        }
    }
    open_refused(base);
}

// Why a database could not be created at base: its folder, or a database
// there that another handle has open.
[[noreturn]] inline void create_refused(const std::string& base) {
    const std::filesystem::path folder = std::filesystem::path(base).parent_path();
    std::error_code ec;
    const std::string head = "cannot create database '" + base + "': ";
    if (!folder.empty() && !std::filesystem::exists(folder, ec))
        throw Error(head + "folder " + folder.string() + " does not exist");
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        throw Error(head + folder.string() + " is not a folder");
    if (std::filesystem::exists(base + ".idx", ec) && opens_for_reading(base))
        throw DatabaseLocked(head + "the database there is open in another handle");
    throw Error("cannot create database '" + base + "'");
}

}  // namespace detail

enum class Access { read = ORVALO_LECTURA, write = ORVALO_ESCRITURA };

// A block of the data file: its offset and its length (offset INT64_MAX and
// length 0 when there is none).
struct Block {
    int64_t offset = INTSAFE_INT64_MAX;
    uint32_t size = 0;
};

// The two blocks of a key.
struct KeyBlocks {
    Block data;
    Block relations;
};

// How an exclusive-writer open ended (the ORVALO_FICHERO_* results).
enum class OpenResult : uint32_t {
    writer = ORVALO_FICHERO_ABIERTO_ESCRITURA,
    reader = ORVALO_FICHERO_ABIERTO_LECTURA,
    lock_refused = ORVALO_FICHERO_BLOQUEO_DENEGADO,
    other_writer = ORVALO_FICHERO_CON_ESCRITOR,
    not_accessible = ORVALO_FICHERO_NO_ACCESIBLE,
};

// ---- File utilities: databases named by a base path, not opened ----------

inline bool exists(std::string_view base) {
    std::string b = detail::base_path(base);
    orvalo_bool r = FALSO;
    detail::guarded([&] { r = orvalo_existe_fichero(b.c_str()); });
    return r == CIERTO;
}

inline void remove(std::string_view base) {
    std::string b = detail::base_path(base);
    detail::guarded([&] { orvalo_borra_fichero(b.c_str()); });
}

// Copies the files of a closed database to another base path; false when the
// database does not exist or the copy was refused.
inline bool copy(std::string_view base, std::string_view destination) {
    std::string b = detail::base_path(base);
    std::string d = detail::base_path(destination);
    orvalo_bool r = FALSO;
    detail::guarded([&] { r = orvalo_copia_fichero_si_existe(b.c_str(), d.c_str()); });
    return r == CIERTO;
}

// Whether a save of the database was cut short (its backups are pending).
inline bool save_interrupted(std::string_view base) {
    std::string b = detail::base_path(base);
    orvalo_bool r = FALSO;
    detail::guarded([&] { r = orvalo_con_grabacion_interrumpida(b.c_str()); });
    return r == CIERTO;
}

// ---- Maintenance: compaction and repair ----------------------------------

// Writes a compact copy of the database at source under destination, created
// anew (whatever was there is replaced). Without force, a source that has no
// free block is compact already: false, and nothing is written. Also false
// for a missing source, one that cannot be opened for reading, or a
// destination that is the source itself. progress may be null (silent).
// The copy's index file is in version (4 or 5; 0: the version the source is
// written in), so that a compaction converts a database either way; a copy
// into another version than the source's is written even when the source is
// compact already. Error for any other version.
inline bool compact(std::string_view source, std::string_view destination, bool force,
                    uint16_t version, ProgressWindow* progress = nullptr) {
    if (version != 0 && version != 4 && version != 5)
        throw Error("an index file version is 4 or 5, not " + std::to_string(version));
    auto src = detail::wide(detail::base_path(source), "path");
    auto dst = detail::wide(detail::base_path(destination), "path");
    std::unique_ptr<ProgressWindow, detail::ProgressDeleter> silent;
    if (progress == nullptr) {
        detail::guarded([&] { progress = ProgressWindow_create_silent(); });
        silent.reset(progress);
    }
    orvalo_bool r = FALSO;
    wchar_t* s = src.get();
    wchar_t* d = dst.get();
    detail::guarded([&] {
        r = orvalo_compacta_base_datos_en_version(s, d, force ? CIERTO : FALSO, progress, version);
    });
    return r == CIERTO;
}

// In the version the source is written in.
inline bool compact(std::string_view source, std::string_view destination, bool force,
                    ProgressWindow* progress = nullptr) {
    return compact(source, destination, force, uint16_t{0}, progress);
}

// What a repair did: whether the recovered database is in place, its report
// lines, the keys that lost their relations and the keys that were dropped.
struct RepairReport {
    bool repaired = false;
    std::vector<std::string> lines;
    std::vector<std::string> keys_without_relations;
    std::vector<std::string> keys_dropped;
};

// Repairs the database at base: everything that reads is copied into a
// recovery database that then takes the damaged one's place. progress (text,
// value, limit) may be null.
inline RepairReport repair(std::string_view base, idxrepara_funcion_proceso progress = nullptr) {
    std::string b = detail::base_path(base);
    if (progress == nullptr) progress = [](const char*, uint32_t, uint32_t) {};
    StringArray* lines = nullptr;
    StringArray* unrelated = nullptr;
    StringArray* dropped = nullptr;
    detail::guarded([&] {
        lines = StringArray_create(0);
        unrelated = StringArray_create(0);
        dropped = StringArray_create(0);
    });
    std::unique_ptr<StringArray, detail::StringArrayDeleter> own_lines(lines);
    std::unique_ptr<StringArray, detail::StringArrayDeleter> own_unrelated(unrelated);
    std::unique_ptr<StringArray, detail::StringArrayDeleter> own_dropped(dropped);
    orvalo_bool r = FALSO;
    detail::guarded(
        [&] { r = idxrepara_analiza_y_repara(b.c_str(), lines, unrelated, dropped, progress); });
    RepairReport report;
    report.repaired = r == CIERTO;
    report.lines = detail::take(own_lines.release());
    report.keys_without_relations = detail::take(own_unrelated.release());
    report.keys_dropped = detail::take(own_dropped.release());
    return report;
}

// How a transaction ended (the orvalo_TRANSACCION_* results).
enum class TransactionEnd : int {
    empty = orvalo_TRANSACCION_SIN_OPERACIONES,  // it recorded nothing: discarded
    stored = orvalo_TRANSACCION_ALMACENADA,      // it joined the history
    rolled_back = orvalo_TRANSACCION_ANULADA,    // it was marked invalid
};

// The undo/redo history: transaction names, oldest first, and the position
// of the last done one (none when everything is undone or it is empty).
struct History {
    std::vector<std::string> names;
    std::optional<uint32_t> position;
};

// ---- The database handle -------------------------------------------------

class Database {
public:
    Database() = default;
    // Takes over a handle of the C interface.
    explicit Database(orvalo_t handle) : h_(handle) {}
    Database(Database&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Database& operator=(Database&& other) noexcept {
        if (this != &other) {
            discard_quietly();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Saves and closes. A destructor cannot report, so a save that fails here
    // leaves the files as the library left them (recoverable from the backups)
    // and the pending changes are dropped; call close() to learn of it.
    ~Database() {
        if (h_ == nullptr) return;
        orvalo_t h = h_;
        h_ = nullptr;
        char* text = nullptr;
        orvalo_guarded_fn fn = [](void* p) { orvalo_cierra_fichero(static_cast<orvalo_t*>(p)); };
        if (Diagnostics_guarded_call(fn, &h, &text) != CIERTO) {
            Str_destroy(&text);
            if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
        }
    }

    // Opens an existing database; Error when it does not exist or cannot be
    // opened, DatabaseDamaged when its index file does not load. A reader
    // opened this way holds no read lock: see open_reader.
    static Database open(std::string_view base, Access access = Access::read,
                         bool exclusive = false) {
        std::string b = detail::base_path(base);
        orvalo_t h = nullptr;
        detail::guarded([&] {
            h = orvalo_abre_fichero(b.c_str(), static_cast<int>(access),
                                    exclusive ? CIERTO : FALSO);
        });
        if (h != nullptr && access == Access::read) {
            // A reader's handle after a save cut short reads nothing of the
            // files (no key at all): it is no database to hand out.
            int granted = ORVALO_NO_ACCESIBLE;
            detail::guarded([&] { granted = orvalo_tipo_acceso(h); });
            if (granted == ORVALO_NO_ACCESIBLE) orvalo_cierra_fichero_sin_guardar(&h);
        }
        if (h == nullptr) {
            if (access == Access::write) detail::write_open_refused(b, exclusive);
            detail::open_refused(b);
        }
        return Database(h);
    }

    // Opens for reading and holds the database's read lock until the handle
    // closes: everything read through it is one saved state, and another
    // process's save waits for the close. A save in progress elsewhere is
    // waited for as the library's read lock waits; DatabaseLocked when it
    // did not end within that wait.
    static Database open_reader(std::string_view base) {
        std::string b = detail::base_path(base);
        orvalo_t h = nullptr;
        uint32_t r = ORVALO_FICHERO_NO_ACCESIBLE;
        detail::guarded([&] { h = orvalo_abre_lector_sin_escritor(b.c_str(), &r); });
        if (h != nullptr && r == ORVALO_FICHERO_ABIERTO_LECTURA) return Database(h);
        if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
        if (r == ORVALO_FICHERO_BLOQUEO_DENEGADO) {
            throw DatabaseLocked("database '" + b +
                                 "' is locked by another process: a save in progress there did "
                                 "not end within the wait; try again");
        }
        detail::open_refused(b);
    }

    // Opens numbered copy num (0 to 99: B.i05 and B.d05) of the database at
    // base for reading.
    static Database open_copy(std::string_view base, uint32_t num) {
        std::string b = detail::base_path(base);
        if (num > 99) throw Error("a numbered copy is 0 to 99");
        orvalo_t h = nullptr;
        detail::guarded([&] { h = orvalo_abre_copia_seguridad(b.c_str(), num); });
        if (h == nullptr) {
            const std::string lead =
                "cannot open copy " + std::to_string(num) + " of database '" + b + "'";
            // The copy's files: B.i05 and B.d05 for copy 5.
            const std::string digits = (num < 10 ? "0" : "") + std::to_string(num);
            std::error_code ec;
            for (const char* letter : {".i", ".d"}) {
                const std::string file = b + letter + digits;
                if (!std::filesystem::exists(file, ec))
                    throw Error(lead + ": " + file + " does not exist");
            }
            throw Error(lead);
        }
        return Database(h);
    }

    // Opens as the only writer. When another process writes the database the
    // handle is a reader (result reader) or empty (lock_refused,
    // not_accessible).
    static Database open_writer(std::string_view base, OpenResult* result) {
        std::string b = detail::base_path(base);
        orvalo_t h = nullptr;
        uint32_t r = ORVALO_FICHERO_NO_ACCESIBLE;
        detail::guarded([&] { h = orvalo_abre_escritor_exclusivo(b.c_str(), FALSO, &r); });
        if (result != nullptr) *result = static_cast<OpenResult>(r);
        return Database(h);
    }

    // Creates a new, empty database in place of whatever was there.
    static Database create(std::string_view base, bool exclusive = false) {
        std::string b = detail::base_path(base);
        orvalo_t h = nullptr;
        detail::guarded([&] { h = orvalo_crea_fichero(b.c_str(), exclusive ? CIERTO : FALSO); });
        if (h == nullptr) detail::create_refused(b);
        return Database(h);
    }

    // A new, empty database in memory.
    static Database in_memory() {
        orvalo_t h = nullptr;
        detail::guarded([&] { h = orvalo_crea_fichero_en_memoria(); });
        if (h == nullptr) throw Error("cannot create a database in memory");
        return Database(h);
    }

    explicit operator bool() const { return h_ != nullptr; }
    orvalo_t handle() const { return h_; }

    // Saves the changes (with progress above the library's size threshold).
    void flush() {
        orvalo_t h = need();
        call([&] { orvalo_flush_fichero(h); });
    }

    // Saves and closes; Error when the save failed. The handle then stays
    // open with its changes, as the library keeps it (the files recoverable
    // from their backups): call close() again to retry, or
    // close_without_saving() to drop the changes.
    void close() {
        if (h_ == nullptr) return;
        orvalo_t h = h_;
        char* text = nullptr;
        orvalo_guarded_fn fn = [](void* p) { orvalo_cierra_fichero(static_cast<orvalo_t*>(p)); };
        const orvalo_bool closed = Diagnostics_guarded_call(fn, &h, &text);
        // The library nulls the handle once it let go of it, also when an
        // error came after that.
        h_ = h;
        if (closed == CIERTO) return;
        std::string message = text != nullptr ? text : "fatal internal error";
        Str_destroy(&text);
        detail::throw_fatal(message, h_);
    }

    // Closes without writing anything; pending changes are lost.
    void close_without_saving() { discard_quietly(); }

    // ---- State ----
    // The base path (without extension); empty for a database in memory.
    std::string path() const {
        orvalo_t h = need();
        char* raw = nullptr;
        call([&] { raw = orvalo_ruta_completa_sin_ext(h); });
        std::unique_ptr<char, detail::StrDeleter> owned(raw);
        return owned ? std::string(owned.get()) : std::string();
    }
    // "database 'BASE'", or "the database in memory": how errors name it.
    std::string name() const {
        const std::string p = path();
        return p.empty() ? std::string("the database in memory") : "database '" + p + "'";
    }
    // The version of the index file as loaded (0 to 5; 4 for a database
    // created and not saved yet).
    uint16_t version() const {
        orvalo_t h = need();
        uint16_t v = 0;
        call([&] { v = orvalo_version(h); });
        return v;
    }
    // The version of index file the handle's saves write: 4, or 5 (a checksum
    // of every block, and each save's changes appended to the file). A
    // database whose index file is of version 5 is saved in it by every
    // handle; files of versions 0 to 3 are saved in version 4.
    uint16_t index_version_written() const {
        orvalo_t h = need();
        uint16_t v = 0;
        call([&] { v = orvalo_version_a_grabar(h); });
        return v;
    }
    // Sets the version the next saves write (4 or 5; Error otherwise). A
    // version other than the one written makes the next save rewrite the
    // whole index file in it: the database converts at that save.
    void set_index_version(uint16_t version) {
        orvalo_t h = need();
        if (version != 4 && version != 5)
            throw Error("an index file version is 4 or 5, not " + std::to_string(version));
        // A reader never saves: the version would silently stay as it is.
        require_writable();
        call([&] { (void)orvalo_set_version_a_grabar(h, version); });
    }
    Access access() const {
        orvalo_t h = need();
        int a = 0;
        call([&] { a = orvalo_tipo_acceso(h); });
        return a == ORVALO_ESCRITURA ? Access::write : Access::read;
    }
    bool offsets_64() const { return flag(&orvalo_emplea_offsets_64_bits); }
    bool has_changes() const { return flag(&orvalo_hay_cambios); }
    // Whether the handle holds the read lock (open_reader, or a ReadSnapshot).
    bool locked() const { return flag(&orvalo_esta_bloqueado); }

    // ---- Read locks ----
    // Takes one more level of the read lock (see ReadSnapshot); false when
    // it was refused. *reloaded tells whether the index was read again
    // because another process saved since.
    bool lock(bool* reloaded = nullptr) {
        orvalo_t h = need();
        int r = 0;
        orvalo_bool changed = FALSO;
        call([&] { r = orvalo_bloquea_y_dime_si_datos_cambiados(h, &changed); });
        if (reloaded != nullptr) *reloaded = changed == CIERTO;
        return r == 1;
    }
    // Releases one level of the read lock.
    void unlock() {
        orvalo_t h = need();
        call([&] { orvalo_quita_bloqueo(h); });
    }

    // ---- Keys and data ----
    bool contains(std::string_view key) const {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "a key");
        orvalo_bool r = FALSO;
        call([&] { r = orvalo_existe_clave(h, k.c_str()); });
        return r == CIERTO;
    }

    // The key's data; KeyNotFound when the key does not exist.
    Bytes get(std::string_view key) const {
        require(key);
        return read(key);
    }

    // The key's data, or nothing when the key does not exist.
    std::optional<Bytes> find(std::string_view key) const {
        if (!contains(key)) return std::nullopt;
        return read(key);
    }

    // Stores data under key, creating the key when new. A key is 1 to 8192
    // bytes and does not end in a blank. Data of 0 bytes is a key without a
    // data block, which reads back as empty (a build of the library that
    // takes no empty block refuses it with an Error).
    // Returns what the library returns (false when nothing changed under
    // transactions).
    bool put(std::string_view key, std::span<const unsigned char> data) {
        orvalo_t h = need();
        require_writable();
        std::string k = detail::new_key(key);
        if (data.size() > UINT32_MAX) throw Error("the data of key '" + k + "' exceeds 4 GiB");
        // An empty value still hands the library a buffer with bytes behind
        // it, as every buffer has.
        static unsigned char none = 0;
        DataBuffer block{};
        block.tamanyo = static_cast<uint32_t>(data.size());
        block.ocupado = block.tamanyo;
        block.datos = data.empty() ? &none : const_cast<unsigned char*>(data.data());
        orvalo_bool r = FALSO;
        call([&] { r = orvalo_escribe_datos(h, k.c_str(), &block); });
        return r == CIERTO;
    }
    bool put(std::string_view key, std::string_view text) {
        return put(key, std::span<const unsigned char>(
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }

    // Deletes a key: KeyNotFound when it does not exist, KeyHasRelations
    // while it has parents or children.
    void erase(std::string_view key) {
        orvalo_t h = need();
        require_writable();
        std::string k = require(key);
        if (has_relation_block(k)) {
            throw KeyHasRelations(k, name(), parents(k).size(), children(k).size());
        }
        call([&] { orvalo_borra_datos(h, k.c_str()); });
    }

    // Whether the database has no key (without listing the keys).
    bool empty() const {
        orvalo_t h = need();
        char* first = nullptr;
        call([&] { first = orvalo_clave_siguiente(h, ""); });
        std::unique_ptr<char, detail::StrDeleter> owned(first);
        return owned == nullptr;
    }

    // Every key, in key order; with a prefix, the keys that start with it
    // (the prefix itself included when it is a key).
    std::vector<std::string> keys(std::string_view prefix = {}) const {
        orvalo_t h = need();
        std::string p = detail::c_text(prefix, "a prefix");
        if (p.empty() || static_cast<unsigned char>(p.back()) == 0xFF) {
            StringArray* raw = nullptr;
            call([&] { raw = orvalo_obtener_claves_del_fichero(h); });
            std::vector<std::string> all = detail::take(raw);
            if (p.empty()) return all;
            std::vector<std::string> out;
            for (auto& k : all) {
                if (k.starts_with(p)) out.push_back(std::move(k));
            }
            return out;
        }
        std::vector<std::string> out;
        if (contains(p)) out.push_back(p);
        SortedStringArray* raw = nullptr;
        call([&] { raw = orvalo_claves_del_fichero_con_prefijo(h, p.c_str()); });
        for (auto& k : detail::take(raw)) out.push_back(std::move(k));
        return out;
    }

    // ---- Relations ----
    // Makes child a child of parent: KeyNotFound for a missing key, Error for
    // a key related to itself or one too long to be named by a relation (255
    // bytes at most).
    void relate(std::string_view parent, std::string_view child) {
        orvalo_t h = need();
        require_writable();
        // Plain names, not a structured binding: clang 15 and older refuse a
        // lambda that captures one.
        const std::pair<std::string, std::string> keys = relatable(parent, child);
        const char* p = keys.first.c_str();
        const char* c = keys.second.c_str();
        call([&] { orvalo_relaciona_claves(h, p, c); });
    }
    void unrelate(std::string_view parent, std::string_view child) {
        orvalo_t h = need();
        require_writable();
        // Plain names, not a structured binding: clang 15 and older refuse a
        // lambda that captures one.
        const std::pair<std::string, std::string> keys = relatable(parent, child);
        const char* p = keys.first.c_str();
        const char* c = keys.second.c_str();
        call([&] { orvalo_elimina_relacion_claves(h, p, c); });
    }
    std::vector<std::string> children(std::string_view key) const {
        return relation_list(key, &orvalo_array_hijos_clave);
    }
    std::vector<std::string> parents(std::string_view key) const {
        return relation_list(key, &orvalo_array_padres_clave);
    }
    // Sets the stored order of the key's parents (a reordering of them).
    void reorder_parents(std::string_view key, const std::vector<std::string>& order) {
        orvalo_t h = need();
        require_writable();
        std::string k = require(key);
        std::vector<std::string> given(order.begin(), order.end());
        std::vector<std::string> now = parents(k);
        std::sort(given.begin(), given.end());
        std::sort(now.begin(), now.end());
        if (given != now) {
            throw Error("the parents of key '" + k + "' in " + name() +
                        " are reordered by a list of each of them once");
        }
        StringArray* arr = nullptr;
        call([&] { arr = StringArray_create(0); });
        std::unique_ptr<StringArray, detail::StringArrayDeleter> owned(arr);
        for (const auto& p : order) {
            std::string pk = detail::c_text(p, "a key");
            call([&] { StringArray_append(arr, pk.c_str()); });
        }
        call([&] { orvalo_ordenada_relacion_padres_clave(h, k.c_str(), &arr); });
        if (arr == nullptr) (void)owned.release();  // taken over by the library
    }

    // ---- Space of the data file ----
    uint32_t free_block_count() const {
        orvalo_t h = need();
        uint32_t n = 0;
        call([&] { n = orvalo_num_bloques_libres(h); });
        return n;
    }
    Block free_block(uint32_t pos) const {
        orvalo_t h = need();
        Block b;
        call([&] { orvalo_datos_bloque_libre(h, pos, &b.offset, &b.size); });
        return b;
    }
    KeyBlocks key_blocks(uint32_t pos) const {
        orvalo_t h = need();
        KeyBlocks kb;
        call([&] {
            orvalo_datos_bloque(h, pos, &kb.data.offset, &kb.data.size, &kb.relations.offset,
                                &kb.relations.size);
        });
        return kb;
    }
    // Free bytes over the data file's length; logical_length receives the
    // logical data length when given.
    double fragmentation(uint64_t* logical_length = nullptr) const {
        orvalo_t h = need();
        double f = 0;
        uint64_t len = 0;
        call([&] { f = orvalo_fragmentacion(h, &len); });
        if (logical_length != nullptr) *logical_length = len;
        return f;
    }

    // ---- Copies ----
    // Copies the files as last saved to another base path; false when refused.
    bool copy_to(std::string_view destination) const {
        orvalo_t h = need();
        require_files("a copy");
        std::string d = detail::base_path(destination);
        orvalo_bool r = FALSO;
        call([&] { r = orvalo_copia_fichero_con_otro_nombre(h, d.c_str()); });
        return r == CIERTO;
    }
    // Makes history copy num (0 to 99): B.iNN and B.dNN.
    bool history_copy(uint32_t num) const {
        orvalo_t h = need();
        if (num > 99) throw Error("a numbered copy is 0 to 99, not " + std::to_string(num));
        require_files("a numbered copy");
        orvalo_bool r = FALSO;
        call([&] { r = orvalo_copia_fichero_historial(h, num); });
        return r == CIERTO;
    }

    // ---- Transactions ----
    // Starts recording changes for undo; with_file keeps the history in
    // <base>.tra (read now, written when a writer closes with every change
    // saved).
    void use_transactions(bool with_file = true) {
        orvalo_t h = need();
        call([&] { orvalo_activacion_inicial_de_transacciones(h, with_file ? CIERTO : FALSO); });
    }
    bool uses_transactions() const { return flag(&orvalo_usa_transacciones); }
    // Starts a named transaction; the name is UTF-8 text.
    void begin(std::string_view name, uint16_t id = 0) {
        orvalo_t h = need();
        require_transactions();
        auto w = detail::wide(detail::c_text(name, "a transaction name"), "transaction name");
        wchar_t* n = w.get();
        call([&] { orvalo_inicio_transaccion(h, n, id); });
    }
    // Ends the transaction in progress; afterwards at most keep transactions
    // stay in the history (the oldest go first). keep must be above 0: the
    // library takes 0 to mean "drop the whole history".
    TransactionEnd end(uint32_t keep) {
        orvalo_t h = need();
        require_transactions();
        if (keep == 0) throw Error("a history keeps at least one transaction");
        int r = 0;
        call([&] { r = orvalo_fin_transaccion(h, keep, nullptr); });
        return static_cast<TransactionEnd>(r);
    }
    void rollback() {
        orvalo_t h = need();
        require_transactions();
        call([&] { orvalo_rollback_transaccion(h); });
    }
    // Undoes the last done transaction / redoes the next one; false when
    // there is none.
    bool undo() { return step(&orvalo_deshacer_transaccion); }
    bool redo() { return step(&orvalo_rehacer_transaccion); }
    bool can_undo() const { return flag(&orvalo_se_puede_deshacer); }
    bool can_redo() const { return flag(&orvalo_se_puede_rehacer); }
    // The name of the transaction an undo / a redo would apply.
    std::optional<std::string> undo_name() const {
        return name_of(&orvalo_nombre_transaccion_deshacer);
    }
    std::optional<std::string> redo_name() const {
        return name_of(&orvalo_nombre_transaccion_rehacer);
    }
    History history() const {
        orvalo_t h = need();
        StringArray* names = nullptr;
        uint32_t pos = UINT32_MAX;
        call([&] { (void)orvalo_informacion_transacciones_realizadas(h, &names, &pos); });
        History out;
        out.names = detail::take(names);
        if (pos != UINT32_MAX && pos < out.names.size()) out.position = pos;
        return out;
    }

private:
    // A library call on this handle, its fatal error thrown in words.
    template <class F>
    void call(F&& f) const {
        detail::guarded(std::forward<F>(f), h_);
    }

    // Changes need a handle that writes: the default of open() is to read.
    void require_writable() const {
        if (access() != Access::write) {
            throw Error(name() +
                        " is open for reading: open it with orvalo::Access::write to change it");
        }
    }

    // Copies are of files: a database in memory has none.
    void require_files(const char* what) const {
        orvalo_t h = need();
        orvalo_bool memory = FALSO;
        call([&] { memory = orvalo_es_fichero_en_memoria(h); });
        if (memory == CIERTO)
            throw Error(std::string(what) + " needs files: " + name() + " has none");
    }

    // The calls of the undo/redo history need it in use.
    void require_transactions() const {
        if (!uses_transactions()) {
            throw Error("transactions are not in use on " + name() +
                        ": call use_transactions() first");
        }
    }

    // The key as the library takes it; KeyNotFound when it is not a key.
    std::string require(std::string_view key) const {
        std::string k = detail::c_text(key, "a key");
        if (!contains(k)) throw KeyNotFound(k, name());
        return k;
    }

    Bytes read(std::string_view key) const {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "a key");
        DataBuffer* raw = nullptr;
        call([&] { raw = orvalo_lee_datos(h, k.c_str()); });
        std::unique_ptr<DataBuffer, detail::DataBufferDeleter> buf(raw);
        // The key exists: no data comes back only when the block's lock was
        // refused, while another process saves.
        if (!buf) throw refused_read("the data of key '" + k + "'");
        if (buf->ocupado == 0) return Bytes();
        return Bytes(buf->datos, buf->datos + buf->ocupado);
    }

    // Whether the key (which exists) has a relation block: the library deletes
    // only keys without one.
    bool has_relation_block(const std::string& k) const {
        orvalo_t h = need();
        uint32_t pos = 0;
        call([&] { pos = orvalo_indice_actual_clave(h, k.c_str()); });
        return key_blocks(pos).relations.size > 0;
    }

    std::pair<std::string, std::string> relatable(std::string_view parent,
                                                  std::string_view child) const {
        std::string p = require(parent);
        std::string c = require(child);
        if (p == c) throw Error("key '" + p + "' cannot be related to itself");
        for (const std::string* k : {&p, &c}) {
            if (k->size() > kMaxRelatedKeyLength) {
                throw Error("key '" + *k + "' is longer than 255 bytes and cannot be related");
            }
        }
        return {std::move(p), std::move(c)};
    }

    bool step(orvalo_bool (*fn)(orvalo_t, MemoryFile**)) {
        orvalo_t h = need();
        require_transactions();
        orvalo_bool r = FALSO;
        MemoryFile* attached = nullptr;
        call([&] { r = fn(h, &attached); });
        if (attached != nullptr) MemoryFile_destroy(&attached);
        return r == CIERTO;
    }

    std::optional<std::string> name_of(wchar_t* (*fn)(orvalo_t)) const {
        orvalo_t h = need();
        wchar_t* w = nullptr;
        call([&] { w = fn(h); });
        return detail::narrow(w);
    }

    orvalo_t need() const {
        if (h_ == nullptr) throw Error("the database is not open");
        return h_;
    }

    bool flag(orvalo_bool (*fn)(orvalo_t)) const {
        orvalo_t h = need();
        orvalo_bool r = FALSO;
        call([&] { r = fn(h); });
        return r == CIERTO;
    }

    std::vector<std::string> relation_list(std::string_view key,
                                           StringArray* (*fn)(orvalo_t, const char*)) const {
        orvalo_t h = need();
        std::string k = require(key);
        StringArray* raw = nullptr;
        call([&] { raw = fn(h, k.c_str()); });
        if (raw == nullptr) throw refused_read("the relations of key '" + k + "'");
        return detail::take(raw);
    }

    // A read that another process's save kept from its lock.
    DatabaseLocked refused_read(const std::string& what) const {
        return DatabaseLocked(what + " in " + name() +
                              " cannot be read now: another process is saving it (read under "
                              "the read lock: open_reader, ReadSnapshot)");
    }

    void discard_quietly() noexcept {
        if (h_ != nullptr) orvalo_cierra_fichero_sin_guardar(&h_);
        h_ = nullptr;
    }

    orvalo_t h_ = nullptr;
};

// A read snapshot: the read lock of a database held for a scope, so that the
// reads inside it see one saved state and no other process saves until it
// ends (their saves wait, and give up after the library's bounded wait when
// it lasts too long). It waits for a save in progress as the library's read
// lock does; DatabaseLocked when that wait ran out. Snapshots nest. A handle
// from Database::open_reader holds the lock already.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Database& db) : db_(&db) {
        if (!db.lock(&reloaded_)) {
            throw DatabaseLocked(db.name() +
                                 " cannot be locked for reading: a save in progress in another "
                                 "process did not end within the wait");
        }
    }
    ~ReadSnapshot() {
        try {
            db_->unlock();
        } catch (const Error&) {
            // A destructor cannot report; the handle keeps the level.
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    // Whether another process saved since the handle last read the index:
    // it was read again as the snapshot began.
    bool reloaded() const { return reloaded_; }

private:
    Database* db_;
    bool reloaded_ = false;
};

// A named transaction on a database with transactions in use: begun when
// made, rolled back when it goes out of scope without commit().
class Transaction {
public:
    Transaction(Database& db, std::string_view name, uint16_t id = 0) : db_(&db) {
        db.begin(name, id);
    }
    ~Transaction() {
        if (db_ == nullptr) return;
        try {
            db_->rollback();
        } catch (const Error&) {
            // A destructor cannot report; the handle keeps the transaction.
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Ends it into the history, which then keeps at most keep transactions.
    TransactionEnd commit(uint32_t keep) {
        if (db_ == nullptr) throw Error("the transaction has ended");
        TransactionEnd r = db_->end(keep);
        db_ = nullptr;
        return r;
    }

private:
    Database* db_;
};

}  // namespace orvalo
