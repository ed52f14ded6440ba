// orvalo through its public C interface, as a host program uses it: keys and
// data blocks held in memory until a save, the save as the durable commit
// (with or without the backups taken before it), and a reader that holds its
// read lock, so that it reads its blocks straight from the data file. The
// store "orvalo" writes index files of version 4 (the library's default),
// "orvalo5" the same work in version 5 (block checksums, each save's changes
// appended to the index file): the one difference is the version set right
// after the database is created, which its later saves keep.
#include <cstring>
#include <string>

#include "orvalo.h"
#include "store.h"

namespace cmp {
namespace {

class OrvaloStore final : public Store {
public:
    OrvaloStore(const std::string& dir, uint16_t version) : base_(dir + "/db"), version_(version) {
        buf_ = DataBuffer_create(256);
    }
    ~OrvaloStore() override {
        close();
        DataBuffer_destroy(&buf_);
    }

    void create() override {
        h_ = orvalo_crea_fichero(base_.c_str(), FALSO);
        if (h_ == nullptr) throw StoreError("orvalo: cannot create " + base_);
        orvalo_set_version_a_grabar(h_, version_);
        apply_backups();
    }
    void open(bool for_writing) override {
        h_ = orvalo_abre_fichero(base_.c_str(), for_writing ? ORVALO_ESCRITURA : ORVALO_LECTURA,
                                 FALSO);
        if (h_ == nullptr) throw StoreError("orvalo: cannot open " + base_);
        // A figure of the wrong version would be worse than none.
        if (orvalo_version(h_) != version_)
            throw StoreError("orvalo: " + base_ + " is of version " +
                             std::to_string(orvalo_version(h_)) + ", not " +
                             std::to_string(version_));
        apply_backups();
        if (!for_writing) begin_read();
    }
    void close() override {
        if (h_ == nullptr) return;
        if (locked_) orvalo_quita_bloqueo(h_);
        locked_ = false;
        orvalo_cierra_fichero_sin_progreso(&h_);
    }

    void put(std::string_view key, std::string_view value) override {
        if (value.size() > buf_->tamanyo) DataBuffer_relocate(buf_, uint32_t(value.size()));
        std::memcpy(buf_->datos, value.data(), value.size());
        buf_->ocupado = uint32_t(value.size());
        orvalo_escribe_datos_sin_transaccion(h_, c_key(key), buf_);
    }
    void del(std::string_view key) override { orvalo_borra_datos(h_, c_key(key)); }
    void commit() override { orvalo_flush_fichero_sin_progreso(h_); }

    bool check(std::string_view key, std::string_view expected) override {
        DataBuffer* d = orvalo_lee_datos(h_, c_key(key));
        const bool ok = d->ocupado == expected.size() &&
                        std::memcmp(d->datos, expected.data(), expected.size()) == 0;
        DataBuffer_destroy(&d);
        return ok;
    }
    bool contains(std::string_view key) override {
        return orvalo_existe_clave(h_, c_key(key)) == CIERTO;
    }

    void scan(const Visit& visit) override {
        struct Walk {
            OrvaloStore* self;
            const Visit* visit;
        } walk{this, &visit};
        // The walk hands each key's text over in key order; its data is read
        // by key (positions are not part of the read interface).
        orvalo_recorre_claves_del_fichero_con_prefijo(
            h_, "",
            [](const char* text, void* datos, orvalo_bool*) {
                auto* w = static_cast<Walk*>(datos);
                DataBuffer* d = orvalo_lee_datos(w->self->h_, text);
                (*w->visit)(text,
                            std::string_view(reinterpret_cast<const char*>(d->datos), d->ocupado));
                DataBuffer_destroy(&d);
            },
            &walk);
    }
    size_t prefix(std::string_view prefix, std::vector<std::string>& out) override {
        // The count comes from the positions of the range; the list from a
        // walk of it, which hands over each key's rest after the prefix
        // (no array of copies in between, as a cursor would).
        const char* p = c_key(prefix);
        const uint32_t count = orvalo_numero_de_claves_con_prefijo(h_, p);
        struct Walk {
            std::string_view prefix;
            std::vector<std::string>* out;
            uint32_t listed;
        } walk{prefix, &out, 0};
        const std::string pre(prefix);
        walk.prefix = pre;
        orvalo_recorre_claves_del_fichero_con_prefijo(
            h_, pre.c_str(),
            [](const char* rest, void* datos, orvalo_bool*) {
                auto* w = static_cast<Walk*>(datos);
                std::string& key = w->out->emplace_back(w->prefix);
                key += rest;
                ++w->listed;
            },
            &walk);
        if (count != walk.listed) throw StoreError("orvalo: prefix count differs from its list");
        return count;
    }

    bool has_relations() const override { return true; }
    void relate(std::string_view parent, std::string_view child) override {
        std::string p(parent);
        orvalo_relaciona_claves(h_, p.c_str(), c_key(child));
    }
    size_t children(std::string_view key) override {
        StringArray* a = orvalo_array_hijos_clave(h_, c_key(key));
        const size_t n = StringArray_count(a);
        StringArray_destroy(&a);
        return n;
    }
    size_t parents(std::string_view key) override {
        StringArray* a = orvalo_array_padres_clave(h_, c_key(key));
        const size_t n = StringArray_count(a);
        StringArray_destroy(&a);
        return n;
    }

    // Between its reads the reader lets go of its read lock, under which no
    // save can run; taking it again reloads what another process saved
    // since: version 4 reads the whole index file again, version 5 only
    // the records appended since the reader's last load (a new base, after
    // the records have grown past their share, is read whole).
    bool reloads() const override { return true; }
    void end_read() override {
        if (locked_) orvalo_quita_bloqueo(h_);
        locked_ = false;
    }
    bool begin_read() override {
        orvalo_bool changed = FALSO;
        if (orvalo_bloquea_y_dime_si_datos_cambiados(h_, &changed) != 1)
            throw StoreError("orvalo: read lock refused");
        locked_ = true;
        return changed == CIERTO;
    }

    void set_backups(bool on) override {
        backups_ = on;
        apply_backups();
    }

private:
    // The interface takes NUL-terminated keys; the workload's keys are views.
    const char* c_key(std::string_view key) {
        key_.assign(key);
        return key_.c_str();
    }
    void apply_backups() {
        if (h_ != nullptr) orvalo_set_realizar_copia_seguridad_antes_grabar(h_, backups_);
    }

    std::string base_;
    uint16_t version_;
    std::string key_;
    orvalo_t h_ = nullptr;
    DataBuffer* buf_ = nullptr;
    bool locked_ = false;
    orvalo_bool backups_ = CIERTO;
};

}  // namespace

std::unique_ptr<Store> make_orvalo(const std::string& dir, uint16_t version) {
    return std::make_unique<OrvaloStore>(dir, version);
}

}  // namespace cmp
