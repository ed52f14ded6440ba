// orvalo through its public C interface, as a host program uses it: keys and
// data blocks held in memory until a save, the save as the durable commit
// (with or without the backups taken before it), and a reader that holds its
// read lock so that each block costs one pread.
#include <cstring>

#include "orvalo.h"
#include "store.h"

namespace cmp {
namespace {

class OrvaloStore final : public Store {
public:
    explicit OrvaloStore(const std::string& dir) : base_(dir + "/db") {
        buf_ = DataBuffer_create(256);
    }
    ~OrvaloStore() override {
        close();
        DataBuffer_destroy(&buf_);
    }

    void create() override {
        h_ = orvalo_crea_fichero(base_.c_str(), FALSO);
        if (h_ == nullptr) throw StoreError("orvalo: cannot create " + base_);
        apply_backups();
    }
    void open(bool for_writing) override {
        h_ = orvalo_abre_fichero(base_.c_str(), for_writing ? ORVALO_ESCRITURA : ORVALO_LECTURA,
                                 FALSO);
        if (h_ == nullptr) throw StoreError("orvalo: cannot open " + base_);
        apply_backups();
        if (!for_writing) {
            // A reader holding its read lock reads each block with one pread.
            if (orvalo_bloquea(h_) != 1) throw StoreError("orvalo: read lock refused");
            locked_ = true;
        }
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
    std::string key_;
    orvalo_t h_ = nullptr;
    DataBuffer* buf_ = nullptr;
    bool locked_ = false;
    orvalo_bool backups_ = CIERTO;
};

}  // namespace

std::unique_ptr<Store> make_orvalo(const std::string& dir) {
    return std::make_unique<OrvaloStore>(dir);
}

}  // namespace cmp
