// Shared helpers of the transaction tests: a database with transactions in
// use, its changes through the exported operations, and its whole contents
// (keys, data, parents and children in stored order) as one value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "support/test_db.h"

namespace orv::test::tx {

using Keys = std::vector<std::string>;

inline Keys take(StringArray* a) {
    Keys k = a != nullptr ? a->items : Keys{};
    StringArray_destroy(&a);
    return k;
}

inline void put(orvalo_t h, const std::string& key, const std::string& bytes) {
    plat::DataBufferPtr d(plat::data_buffer_from(std::as_bytes(std::span(bytes))));
    orvalo_escribe_datos(h, key.c_str(), d.get());
}
inline std::string get(orvalo_t h, const std::string& key) {
    DataBuffer* d = orvalo_lee_datos(h, key.c_str());
    std::string s(reinterpret_cast<const char*>(d->datos), d->ocupado);
    DataBuffer_destroy(&d);
    return s;
}
inline void del(orvalo_t h, const std::string& key) { orvalo_borra_datos(h, key.c_str()); }
inline void relate(orvalo_t h, const std::string& p, const std::string& s) {
    orvalo_relaciona_claves(h, p.c_str(), s.c_str());
}
inline void unrelate(orvalo_t h, const std::string& p, const std::string& s) {
    orvalo_elimina_relacion_claves(h, p.c_str(), s.c_str());
}
inline void set_children(orvalo_t h, const std::string& p, const Keys& list) {
    std::unique_ptr<StringArray> a(plat::new_string_array(list));
    orvalo_relaciona_varias_claves(h, p.c_str(), a.get());
}
inline void remove_children(orvalo_t h, const std::string& k) {
    orvalo_elimina_relaciones_clave(h, k.c_str());
}
inline Keys parents(orvalo_t h, const std::string& k) {
    return take(orvalo_array_padres_clave(h, k.c_str()));
}
inline Keys children(orvalo_t h, const std::string& k) {
    return take(orvalo_array_hijos_clave(h, k.c_str()));
}

// One key as the database holds it.
struct KeyState {
    std::string data;
    Keys padres;
    Keys hijos;
    bool operator==(const KeyState&) const = default;
};
using Contents = std::map<std::string, KeyState>;

inline Contents contents(orvalo_t h) {
    Contents c;
    for (const std::string& k : take(orvalo_obtener_claves_del_fichero(h)))
        c[k] = KeyState{get(h, k), parents(h, k), children(h, k)};
    return c;
}

inline std::string describe(const Contents& c) {
    std::string out;
    auto list = [](const Keys& ks) {
        std::string s = "[";
        for (const std::string& k : ks) s += k + " ";
        return s + "]";
    };
    for (const auto& [k, v] : c)
        out += k + "=" + v.data + " p" + list(v.padres) + " h" + list(v.hijos) + "\n";
    return out;
}

inline void begin(orvalo_t h, const wchar_t* name = L"t", uint16_t id = 0) {
    orvalo_inicio_transaccion(h, name, id);
}
inline int end(orvalo_t h, uint32_t max = 1000) { return orvalo_fin_transaccion(h, max, nullptr); }

inline uint32_t count(orvalo_t h, uint32_t* pos = nullptr) {
    return orvalo_informacion_transacciones_realizadas(h, nullptr, pos);
}
inline Keys names(orvalo_t h) {
    StringArray* n = nullptr;
    orvalo_informacion_transacciones_realizadas(h, &n, nullptr);
    return take(n);
}

// A damaged copy of some good encoded bytes: put written over them at
// offset at, and the expression of the fatal error reading it must raise.
struct Damage {
    const char* what;
    size_t at;
    std::vector<unsigned char> put;
    const char* expression;
};

// read(bytes) gives "" or the expression of the fatal error reading bytes
// raised: good cut short anywhere must be refused, and each damage with its
// expression.
template <class Read>
void expect_refused(const std::vector<unsigned char>& good, const std::vector<Damage>& damages,
                    Read&& read) {
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(read(std::vector<unsigned char>(good.begin(),
                                                  good.begin() + static_cast<ptrdiff_t>(n))),
                  "")
            << "cut at " << n;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<unsigned char> b = good;
        std::copy(d.put.begin(), d.put.end(), b.begin() + static_cast<ptrdiff_t>(d.at));
        EXPECT_EQ(read(b), d.expression);
    }
}

// A database created in a fresh directory, open for writing, with
// transactions in use (kept in <base>.tra unless told otherwise).
class TxDb : public ::testing::Test {
protected:
    void SetUp() override { h = open_new(true); }
    void TearDown() override {
        if (h != nullptr) orvalo_cierra_fichero_sin_guardar(&h);
    }
    orvalo_t open_new(bool con_fichero) {
        orvalo_t db = orvalo_crea_fichero(base.c_str(), FALSO);
        EXPECT_NE(db, nullptr);
        orvalo_activacion_inicial_de_transacciones(db, con_fichero ? CIERTO : FALSO);
        return db;
    }
    orvalo_t reopen(int mode = ORVALO_ESCRITURA) {
        orvalo_t db = orvalo_abre_fichero(base.c_str(), mode, FALSO);
        EXPECT_NE(db, nullptr);
        if (db != nullptr) orvalo_activacion_inicial_de_transacciones(db, CIERTO);
        return db;
    }
    // One named transaction made of f.
    template <class F>
    int tx(const wchar_t* name, F&& f, uint32_t max = 1000) {
        begin(h, name);
        f();
        return end(h, max);
    }

    TempDir dir;
    std::string base = dir.file("db");
    std::string tra = base + ".tra";
    orvalo_t h = nullptr;
};

}  // namespace orv::test::tx
