// The serialised forms of undo records, transactions, transaction histories
// and notifications, written once for both kinds of stream: the library's
// StreamWriter / StreamReader (the history file) and the SaveStream of the C
// interface (save_stream_io.h). A reader R offers u8, u16, u32, boolean,
// string, wstring, string_array, data_buffer, memory_file, read_count and
// where, as plat::StreamReader does; a writer W offers the matching writes.
//
// Reading treats its input as hostile: every count is checked against the
// bytes that remain before anything is made for it, and every value the
// library would refuse later (an unknown kind, an empty key, a key with a NUL
// byte, a name that is not text) is a fatal internal error here, with the
// place in the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "idxnotif.h"
#include "platform/containers.h"
#include "platform/diagnostics.h"
#include "platform/strings.h"
#include "src/transactions/transaction.h"
#include "src/transactions/undo_record.h"

namespace orv::codec {

// The version byte of an undo record and of a notification.
inline constexpr uint8_t kRecordVersion = 0;
// The version of the history file this library writes; older ones it reads.
inline constexpr uint8_t kHistoryVersion = 2;
// The fewest bytes an encoded item can take: an undo record (version, kind,
// a key of at least one byte), a transaction (name, identifier, record count,
// memory-file flag), a notification (version, a key of one byte, type).
inline constexpr size_t kMinRecordBytes = 1 + 2 + 4 + 1;
inline constexpr size_t kMinTransactionBytes = 4 + 2 + 4 + 2;
inline constexpr size_t kMinNotificationBytes = 1 + 4 + 1 + 2;

// A key read from a stream: not empty and free of NUL bytes.
template <class R>
std::string read_key(R& r) {
    const std::string where = r.where();
    std::string key = r.string();
    ORV_CHECK_AS_MSG(!key.empty(), "len_clave > 0", where);
    ORV_CHECK_AS_MSG(key.find('\0') == std::string::npos, "strlen(clave) == len_clave", where);
    return key;
}

// A transaction name: wide text of Unicode scalar values without NUL.
inline bool valid_name(std::wstring_view name) {
    return name.find(L'\0') == std::wstring_view::npos && plat::to_utf8(name).has_value();
}

// A narrow name of an old history file: UTF-8 when it is valid UTF-8, else
// text of a single-byte code page, each byte taken as its code point.
inline std::wstring widen_old_name(std::string_view narrow) {
    if (auto wide = plat::to_wide(narrow)) return *wide;
    std::wstring w;
    w.reserve(narrow.size());
    for (char c : narrow) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

// ---- Undo records -----------------------------------------------------------

template <class W>
void write_record(W& w, const idxundo& u) {
    undo::check_record(&u);
    w.u8(kRecordVersion);
    w.u16(static_cast<uint16_t>(u.tipo));
    w.string(u.clave);
    switch (u.tipo) {
        case idxundo_MODIFICA_DATOS:
        case idxundo_ELIMINA_CLAVE:
            w.data_buffer(*u.datos_undo);
            break;
        case idxundo_CREA_RELACION_CLAVES:
        case idxundo_ELIMINA_RELACION_CLAVES:
            w.string(u.clave_secundaria);
            break;
        case idxundo_MODIFICA_HIJOS:
            w.string_array(u.claves_secundarias->items);
            break;
        default:
            break;
    }
}

template <class R>
undo::UndoPtr read_record(R& r) {
    const std::string where = r.where();
    const uint8_t version = r.u8();
    ORV_CHECK_MSG(version == 0, where);
    const uint16_t tipo = r.u16();
    ORV_CHECK_AS_MSG(tipo <= idxundo_MODIFICA_HIJOS, "idxundo->tipo <= idxundo_MODIFICA_HIJOS",
                     where + ": kind " + std::to_string(tipo));
    const std::string key = read_key(r);
    switch (tipo) {
        case idxundo_MODIFICA_DATOS:
        case idxundo_ELIMINA_CLAVE:
            return undo::make_data(tipo, key, r.data_buffer());
        case idxundo_CREA_RELACION_CLAVES:
        case idxundo_ELIMINA_RELACION_CLAVES: {
            const std::string secondary = read_key(r);
            return undo::make_relation(tipo, key, secondary);
        }
        case idxundo_MODIFICA_HIJOS: {
            const std::string at = r.where();
            std::vector<std::string> children = r.string_array();
            for (const std::string& c : children) {
                ORV_CHECK_AS_MSG(!c.empty(), "len_clave > 0", at);
                ORV_CHECK_AS_MSG(c.find('\0') == std::string::npos, "strlen(clave) == len_clave",
                                 at);
            }
            return undo::make_children(key, std::move(children));
        }
        default:
            return undo::make_create_key(key);
    }
}

// ---- Transactions ----------------------------------------------------------

template <class W>
void write_transaction(W& w, const idxtrans& t) {
    w.wstring(t.nombre);
    w.u16(t.id_transaccion);
    w.u32(plat::count_of(t.operaciones.size()));
    for (const undo::UndoPtr& u : t.operaciones) write_record(w, *u);
    w.boolean(t.fichmem != nullptr);
    if (t.fichmem != nullptr) w.memory_file(*t.fichmem);
}

// version is that of the history file: names are narrow before version 2.
template <class R>
trans::TransPtr read_transaction(R& r, uint8_t version) {
    const std::string where = r.where();
    std::wstring nombre;
    if (version >= 2) {
        nombre = r.wstring();
        ORV_CHECK_AS_MSG(valid_name(nombre), "the transaction name is text", where);
    } else {
        nombre = widen_old_name(r.string());
        ORV_CHECK_AS_MSG(valid_name(nombre), "the transaction name is text", where);
    }
    trans::TransPtr t = trans::make_transaction(std::move(nombre), r.u16());
    const uint32_t count = r.read_count(kMinRecordBytes);
    t->operaciones.reserve(count);
    for (uint32_t i = 0; i < count; ++i) t->operaciones.push_back(read_record(r));
    if (r.boolean()) t->fichmem = r.memory_file();
    return t;
}

// ---- Histories -------------------------------------------------------------

struct History {
    uint32_t posicion = 0xFFFFFFFFu;
    std::vector<trans::TransPtr> transacciones;
};

// transacciones: a range of TransPtr or of const idxtrans*.
template <class W, class Range>
void write_history(W& w, uint32_t posicion, const Range& transacciones) {
    w.u8(kHistoryVersion);
    w.u32(posicion);
    w.u32(plat::count_of(std::size(transacciones)));
    for (const auto& t : transacciones) write_transaction(w, *t);
}

// The whole input must be the history: bytes after it mean damage.
template <class R>
History read_history(R& r) {
    History h;
    const std::string where = r.where();
    const uint8_t version = r.u8();
    ORV_CHECK_MSG(version <= 2, where + ": version " + std::to_string(version));
    h.posicion = r.u32();
    const uint32_t count = r.read_count(kMinTransactionBytes);
    h.transacciones.reserve(count);
    for (uint32_t i = 0; i < count; ++i) h.transacciones.push_back(read_transaction(r, version));
    const bool posicion_valida = h.posicion == 0xFFFFFFFFu || h.posicion < count;
    ORV_CHECK_MSG(posicion_valida, where + ": position " + std::to_string(h.posicion) + " of " +
                                       std::to_string(count) + " transactions");
    ORV_CHECK_AS_MSG(r.remaining() == 0, "the history ends the file",
                     r.where() + ": " + std::to_string(r.remaining()) + " bytes more");
    return h;
}

// ---- Notifications -----------------------------------------------------------

template <class W>
void write_notification(W& w, const idxnotif& n) {
    w.u8(kRecordVersion);
    w.string(n.clave);
    w.u16(static_cast<uint16_t>(n.tipo_notif));
}

// A key and a type, as read (the caller makes the notification).
template <class R>
std::pair<std::string, uint16_t> read_notification(R& r) {
    const std::string where = r.where();
    const uint8_t version = r.u8();
    ORV_CHECK_MSG(version == 0, where);
    std::string key = read_key(r);
    const uint16_t tipo = r.u16();
    ORV_CHECK_AS_MSG(tipo <= IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS,
                     "idxnotif->tipo_notif <= IDXNOTIF_DATOS_Y_RELACIONES_MODIFICADAS",
                     where + ": type " + std::to_string(tipo));
    return {std::move(key), tipo};
}

}  // namespace orv::codec
