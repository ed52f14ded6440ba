#include "src/index/entry.h"

#include <new>

#include "platform/diagnostics.h"

namespace orv {

void EntryDeleter::operator()(blqocup* e) const {
    if (e == nullptr) return;
    e->~blqocup();
    ::operator delete(static_cast<void*>(e));
}

EntryPtr make_entry(std::string_view key) {
    ORV_CHECK_MSG(!key.empty(), "a key entry needs a key");
    ORV_CHECK(key.size() < 0xFFFFFFFFu);
    void* raw = ::operator new(sizeof(blqocup) + key.size() + 1);
    auto* e = new (raw) blqocup();
    char* text = reinterpret_cast<char*>(e + 1);
    std::memcpy(text, key.data(), key.size());
    text[key.size()] = '\0';
    e->longitud_clave = static_cast<uint32_t>(key.size());
    return EntryPtr(e);
}

EntryPtr copy_entry(const blqocup& from) {
    EntryPtr e = make_entry(from.key());
    uint32_t len = e->longitud_clave;
    *e = from;
    e->longitud_clave = len;
    return e;
}

}  // namespace orv
