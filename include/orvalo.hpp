// orvalo.hpp - a header-only C++ interface over the C interface of orvalo.
//
// RAII handles, exceptions carrying the library's error text, std::string_view
// keys and byte vectors for data. Every library call runs inside its own
// guarded call (Diagnostics_guarded_call): a fatal internal error ends that one
// call, the guard returns its text, and orvalo::Error is thrown only after the
// guard has returned. The function run under the guard touches nothing but
// plain values (pointers, integers), because the library may leave its frames
// as by longjmp: no object with a destructor is ever alive in them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "idxrel.h"
#include "idxrepara.h"
#include "orvalo.h"

namespace orvalo {

// A failed operation: a fatal internal error of the library, or a refusal
// reported by a result (a database that does not open, a key that is absent).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<unsigned char>;

namespace detail {

// Runs f() under a guarded call and throws Error with the library's text when
// a fatal internal error ended it. f must capture by reference only and keep
// every result in plain variables of its caller.
template <class F>
inline void guarded(F&& f) {
    using Fn = std::remove_reference_t<F>;
    char* text = nullptr;
    orvalo_guarded_fn trampoline = [](void* p) { (*static_cast<Fn*>(p))(); };
    orvalo_bool ok = Diagnostics_guarded_call(trampoline, static_cast<void*>(&f), &text);
    if (ok == CIERTO) return;
    std::string message = text != nullptr ? text : "fatal internal error";
    Str_destroy(&text);
    throw Error(message);
}

// A key or path as a NUL-terminated string; text holding a NUL byte cannot
// cross the C interface.
inline std::string c_text(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
        throw Error(std::string(what) + " holds a NUL byte");
    }
    return std::string(text);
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
inline std::unique_ptr<wchar_t, WideDeleter> wide(const std::string& utf8) {
    wchar_t* w = nullptr;
    guarded([&] { w = TextConv_to_wide(utf8.c_str()); });
    if (w == nullptr) throw Error("path '" + utf8 + "' is not valid UTF-8");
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
    std::string b = detail::c_text(base, "path");
    orvalo_bool r = FALSO;
    detail::guarded([&] { r = orvalo_existe_fichero(b.c_str()); });
    return r == CIERTO;
}

inline void remove(std::string_view base) {
    std::string b = detail::c_text(base, "path");
    detail::guarded([&] { orvalo_borra_fichero(b.c_str()); });
}

// Copies the files of a closed database to another base path; false when the
// database does not exist or the copy was refused.
inline bool copy(std::string_view base, std::string_view destination) {
    std::string b = detail::c_text(base, "path");
    std::string d = detail::c_text(destination, "path");
    orvalo_bool r = FALSO;
    detail::guarded([&] { r = orvalo_copia_fichero_si_existe(b.c_str(), d.c_str()); });
    return r == CIERTO;
}

// Whether a save of the database was cut short (its backups are pending).
inline bool save_interrupted(std::string_view base) {
    std::string b = detail::c_text(base, "path");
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
inline bool compact(std::string_view source, std::string_view destination, bool force,
                    ProgressWindow* progress = nullptr) {
    auto src = detail::wide(detail::c_text(source, "path"));
    auto dst = detail::wide(detail::c_text(destination, "path"));
    std::unique_ptr<ProgressWindow, detail::ProgressDeleter> silent;
    if (progress == nullptr) {
        detail::guarded([&] { progress = ProgressWindow_create_silent(); });
        silent.reset(progress);
    }
    orvalo_bool r = FALSO;
    wchar_t* s = src.get();
    wchar_t* d = dst.get();
    detail::guarded(
        [&] { r = orvalo_compacta_base_datos(s, d, force ? CIERTO : FALSO, progress); });
    return r == CIERTO;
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
    std::string b = detail::c_text(base, "path");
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

    // Opens an existing database; Error when it does not exist, cannot be
    // opened or its index file is not loadable.
    static Database open(std::string_view base, Access access = Access::read,
                         bool exclusive = false) {
        std::string b = detail::c_text(base, "path");
        orvalo_t h = nullptr;
        detail::guarded([&] {
            h = orvalo_abre_fichero(b.c_str(), static_cast<int>(access),
                                    exclusive ? CIERTO : FALSO);
        });
        if (h == nullptr) throw Error("cannot open database '" + b + "'");
        return Database(h);
    }

    // Opens as the only writer. When another process writes the database the
    // handle is a reader (result reader) or empty (lock_refused,
    // not_accessible).
    static Database open_writer(std::string_view base, OpenResult* result) {
        std::string b = detail::c_text(base, "path");
        orvalo_t h = nullptr;
        uint32_t r = ORVALO_FICHERO_NO_ACCESIBLE;
        detail::guarded([&] { h = orvalo_abre_escritor_exclusivo(b.c_str(), FALSO, &r); });
        if (result != nullptr) *result = static_cast<OpenResult>(r);
        return Database(h);
    }

    // Creates a new, empty database in place of whatever was there.
    static Database create(std::string_view base, bool exclusive = false) {
        std::string b = detail::c_text(base, "path");
        orvalo_t h = nullptr;
        detail::guarded([&] { h = orvalo_crea_fichero(b.c_str(), exclusive ? CIERTO : FALSO); });
        if (h == nullptr) throw Error("cannot create database '" + b + "'");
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
        detail::guarded([&] { orvalo_flush_fichero(h); });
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
        throw Error(message);
    }

    // Closes without writing anything; pending changes are lost.
    void close_without_saving() { discard_quietly(); }

    // ---- State ----
    // The base path (without extension); empty for a database in memory.
    std::string path() const {
        orvalo_t h = need();
        char* raw = nullptr;
        detail::guarded([&] { raw = orvalo_ruta_completa_sin_ext(h); });
        std::unique_ptr<char, detail::StrDeleter> owned(raw);
        return owned ? std::string(owned.get()) : std::string();
    }
    uint16_t version() const {
        orvalo_t h = need();
        uint16_t v = 0;
        detail::guarded([&] { v = orvalo_version(h); });
        return v;
    }
    Access access() const {
        orvalo_t h = need();
        int a = 0;
        detail::guarded([&] { a = orvalo_tipo_acceso(h); });
        return a == ORVALO_ESCRITURA ? Access::write : Access::read;
    }
    bool offsets_64() const { return flag(&orvalo_emplea_offsets_64_bits); }
    bool has_changes() const { return flag(&orvalo_hay_cambios); }

    // ---- Keys and data ----
    bool contains(std::string_view key) const {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "key");
        orvalo_bool r = FALSO;
        detail::guarded([&] { r = orvalo_existe_clave(h, k.c_str()); });
        return r == CIERTO;
    }

    // The key's data; Error when the key does not exist.
    Bytes get(std::string_view key) const {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "key");
        DataBuffer* raw = nullptr;
        detail::guarded([&] { raw = orvalo_lee_datos(h, k.c_str()); });
        std::unique_ptr<DataBuffer, detail::DataBufferDeleter> buf(raw);
        if (!buf) throw Error("no data for key '" + k + "'");
        return Bytes(buf->datos, buf->datos + buf->ocupado);
    }

    // Stores data (at least 1 byte) under key, creating the key when new.
    // Returns what the library returns (false when nothing changed under
    // transactions).
    bool put(std::string_view key, std::span<const unsigned char> data) {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "key");
        if (data.empty()) throw Error("the data of key '" + k + "' is empty (1 byte at least)");
        if (data.size() > UINT32_MAX) throw Error("the data of key '" + k + "' exceeds 4 GiB");
        DataBuffer block{};
        block.tamanyo = static_cast<uint32_t>(data.size());
        block.ocupado = block.tamanyo;
        block.datos = const_cast<unsigned char*>(data.data());
        orvalo_bool r = FALSO;
        detail::guarded([&] { r = orvalo_escribe_datos(h, k.c_str(), &block); });
        return r == CIERTO;
    }
    bool put(std::string_view key, std::string_view text) {
        return put(key, std::span<const unsigned char>(
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }

    // Deletes a key (which must exist and have no relations).
    void erase(std::string_view key) {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "key");
        detail::guarded([&] { orvalo_borra_datos(h, k.c_str()); });
    }

    // Whether the database has no key (without listing the keys).
    bool empty() const {
        orvalo_t h = need();
        char* first = nullptr;
        detail::guarded([&] { first = orvalo_clave_siguiente(h, ""); });
        std::unique_ptr<char, detail::StrDeleter> owned(first);
        return owned == nullptr;
    }

    // Every key, in key order; with a prefix, the keys that start with it
    // (the prefix itself included when it is a key).
    std::vector<std::string> keys(std::string_view prefix = {}) const {
        orvalo_t h = need();
        std::string p = detail::c_text(prefix, "prefix");
        if (p.empty() || static_cast<unsigned char>(p.back()) == 0xFF) {
            StringArray* raw = nullptr;
            detail::guarded([&] { raw = orvalo_obtener_claves_del_fichero(h); });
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
        detail::guarded([&] { raw = orvalo_claves_del_fichero_con_prefijo(h, p.c_str()); });
        for (auto& k : detail::take(raw)) out.push_back(std::move(k));
        return out;
    }

    // ---- Relations ----
    void relate(std::string_view parent, std::string_view child) {
        orvalo_t h = need();
        std::string p = detail::c_text(parent, "key");
        std::string c = detail::c_text(child, "key");
        detail::guarded([&] { orvalo_relaciona_claves(h, p.c_str(), c.c_str()); });
    }
    void unrelate(std::string_view parent, std::string_view child) {
        orvalo_t h = need();
        std::string p = detail::c_text(parent, "key");
        std::string c = detail::c_text(child, "key");
        detail::guarded([&] { orvalo_elimina_relacion_claves(h, p.c_str(), c.c_str()); });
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
        std::string k = detail::c_text(key, "key");
        StringArray* arr = nullptr;
        detail::guarded([&] { arr = StringArray_create(0); });
        std::unique_ptr<StringArray, detail::StringArrayDeleter> owned(arr);
        for (const auto& p : order) {
            std::string pk = detail::c_text(p, "key");
            detail::guarded([&] { StringArray_append(arr, pk.c_str()); });
        }
        detail::guarded([&] { orvalo_ordenada_relacion_padres_clave(h, k.c_str(), &arr); });
        if (arr == nullptr) (void)owned.release();  // taken over by the library
    }

    // ---- Space of the data file ----
    uint32_t free_block_count() const {
        orvalo_t h = need();
        uint32_t n = 0;
        detail::guarded([&] { n = orvalo_num_bloques_libres(h); });
        return n;
    }
    Block free_block(uint32_t pos) const {
        orvalo_t h = need();
        Block b;
        detail::guarded([&] { orvalo_datos_bloque_libre(h, pos, &b.offset, &b.size); });
        return b;
    }
    KeyBlocks key_blocks(uint32_t pos) const {
        orvalo_t h = need();
        KeyBlocks kb;
        detail::guarded([&] {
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
        detail::guarded([&] { f = orvalo_fragmentacion(h, &len); });
        if (logical_length != nullptr) *logical_length = len;
        return f;
    }

    // ---- Copies ----
    // Copies the files as last saved to another base path; false when refused.
    bool copy_to(std::string_view destination) const {
        orvalo_t h = need();
        std::string d = detail::c_text(destination, "path");
        orvalo_bool r = FALSO;
        detail::guarded([&] { r = orvalo_copia_fichero_con_otro_nombre(h, d.c_str()); });
        return r == CIERTO;
    }
    // Makes history copy num (0 to 99): B.iNN and B.dNN.
    bool history_copy(uint32_t num) const {
        orvalo_t h = need();
        orvalo_bool r = FALSO;
        detail::guarded([&] { r = orvalo_copia_fichero_historial(h, num); });
        return r == CIERTO;
    }

    // ---- Transactions ----
    // Starts recording changes for undo; with_file keeps the history in
    // <base>.tra (read now, written when a writer closes with every change
    // saved).
    void use_transactions(bool with_file = true) {
        orvalo_t h = need();
        detail::guarded(
            [&] { orvalo_activacion_inicial_de_transacciones(h, with_file ? CIERTO : FALSO); });
    }
    bool uses_transactions() const { return flag(&orvalo_usa_transacciones); }
    void begin(std::string_view name, uint16_t id = 0) {
        orvalo_t h = need();
        auto w = detail::wide(detail::c_text(name, "transaction name"));
        wchar_t* n = w.get();
        detail::guarded([&] { orvalo_inicio_transaccion(h, n, id); });
    }
    // Ends the transaction in progress; afterwards at most keep transactions
    // stay in the history (the oldest go first). keep must be above 0: the
    // library takes 0 to mean "drop the whole history".
    TransactionEnd end(uint32_t keep) {
        orvalo_t h = need();
        if (keep == 0) throw Error("a history keeps at least one transaction");
        int r = 0;
        detail::guarded([&] { r = orvalo_fin_transaccion(h, keep, nullptr); });
        return static_cast<TransactionEnd>(r);
    }
    void rollback() {
        orvalo_t h = need();
        detail::guarded([&] { orvalo_rollback_transaccion(h); });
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
        detail::guarded(
            [&] { (void)orvalo_informacion_transacciones_realizadas(h, &names, &pos); });
        History out;
        out.names = detail::take(names);
        if (pos != UINT32_MAX && pos < out.names.size()) out.position = pos;
        return out;
    }

private:
    bool step(orvalo_bool (*fn)(orvalo_t, MemoryFile**)) {
        orvalo_t h = need();
        orvalo_bool r = FALSO;
        MemoryFile* attached = nullptr;
        detail::guarded([&] { r = fn(h, &attached); });
        if (attached != nullptr) MemoryFile_destroy(&attached);
        return r == CIERTO;
    }

    std::optional<std::string> name_of(wchar_t* (*fn)(orvalo_t)) const {
        orvalo_t h = need();
        wchar_t* w = nullptr;
        detail::guarded([&] { w = fn(h); });
        return detail::narrow(w);
    }

    orvalo_t need() const {
        if (h_ == nullptr) throw Error("the database is not open");
        return h_;
    }

    bool flag(orvalo_bool (*fn)(orvalo_t)) const {
        orvalo_t h = need();
        orvalo_bool r = FALSO;
        detail::guarded([&] { r = fn(h); });
        return r == CIERTO;
    }

    std::vector<std::string> relation_list(std::string_view key,
                                           StringArray* (*fn)(orvalo_t, const char*)) const {
        orvalo_t h = need();
        std::string k = detail::c_text(key, "key");
        StringArray* raw = nullptr;
        detail::guarded([&] { raw = fn(h, k.c_str()); });
        return detail::take(raw);
    }

    void discard_quietly() noexcept {
        if (h_ != nullptr) orvalo_cierra_fichero_sin_guardar(&h_);
        h_ = nullptr;
    }

    orvalo_t h_ = nullptr;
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
