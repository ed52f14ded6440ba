// Message lookup, the choice of the language slot and the MessageCatalog_*
// functions of the C interface.
#include "platform/message_catalog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "orvalo_platform.h"
#include "platform/diagnostics.h"
#include "platform/process.h"

namespace orv::plat {
namespace {

// The slot in use; chosen from the environment the first time it is needed.
struct LanguageState {
    bool chosen = false;
    uint32_t slot = kEnglishSlot;
};

LanguageState& language_state() {
    static LanguageState state;
    return state;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Languages whose slot does not depend on the country.
struct LanguageSlot {
    std::string_view code;
    uint32_t slot;
};
constexpr LanguageSlot kLanguageSlotsByCode[] = {
    {"fr", 1},  {"ca", 4},  {"it", 5},  {"en", 8},  {"gl", 9},  {"bg", 10}, {"ro", 11},
    {"zh", 12}, {"de", 13}, {"ru", 18}, {"pl", 31}, {"tr", 33}, {"ja", 39},
};

// Slots where the country picks the variant.
constexpr uint32_t kSpanishVariantSlot = 6;
constexpr uint32_t kPortugueseBrazilSlot = 2;
constexpr uint32_t kPortuguesePortugalSlot = 3;

std::string vformat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    ORV_CHECK_MSG(length >= 0, format);
    std::string out(static_cast<size_t>(length), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

}  // namespace

const MessageTable* message_table(uint32_t id) {
    const auto messages = all_messages();
    const auto it = std::find_if(messages.begin(), messages.end(),
                                 [id](const MessageEntry& m) { return m.id == id; });
    return it == messages.end() ? nullptr : it->table;
}

std::string_view message_text(uint32_t id) {
    const MessageTable* table = message_table(id);
    ORV_CHECK_MSG(table != nullptr, "message id " + std::to_string(id));
    return std::string_view(table->texts[current_language()]).substr(table->prefix_length);
}

std::string message_format(uint32_t id, ...) {
    // The view ends where its literal does, so data() is a C string.
    const std::string_view format = message_text(id);
    va_list args;
    va_start(args, id);
    std::string out = vformat(format.data(), args);
    va_end(args);
    return out;
}

uint32_t current_language() {
    LanguageState& state = language_state();
    if (!state.chosen) {
        state.slot = slot_for_environment(env_value("LANGUAGE"), env_value("LC_ALL"),
                                          env_value("LC_MESSAGES"), env_value("LANG"));
        state.chosen = true;
    }
    return state.slot;
}

void set_language(uint32_t slot) {
    ORV_CHECK_MSG(slot < kLanguageSlots, "language slot " + std::to_string(slot));
    LanguageState& state = language_state();
    state.slot = slot;
    state.chosen = true;
}

void reset_language() { language_state() = LanguageState{}; }

uint32_t slot_for_locale(std::string_view locale) {
    // language[_COUNTRY][.encoding][@modifier]; a '-' also separates the
    // country, as in "pt-BR".
    locale = locale.substr(0, locale.find_first_of(".@"));
    const size_t separator = locale.find_first_of("_-");
    const std::string_view language = locale.substr(0, separator);
    const std::string_view country =
        separator == std::string_view::npos ? std::string_view() : locale.substr(separator + 1);

    if (equals_ignoring_case(language, "es")) {
        // Spain (or no country) reads the Spanish of Spain; every other
        // Spanish-speaking country the second variant.
        return country.empty() || equals_ignoring_case(country, "ES") ? kSpanishSlot
                                                                      : kSpanishVariantSlot;
    }
    if (equals_ignoring_case(language, "pt")) {
        return equals_ignoring_case(country, "BR") ? kPortugueseBrazilSlot
                                                   : kPortuguesePortugalSlot;
    }
    for (const LanguageSlot& entry : kLanguageSlotsByCode) {
        if (equals_ignoring_case(language, entry.code)) return entry.slot;
    }
    // "C", "POSIX" and every language without texts of its own.
    return kEnglishSlot;
}

uint32_t slot_for_environment(std::string_view language, std::string_view lc_all,
                              std::string_view lc_messages, std::string_view lang) {
    // LANGUAGE is a priority list such as "pt_BR:pt"; its first non-empty
    // entry decides. A list with only empty entries counts as unset.
    while (!language.empty()) {
        const size_t colon = language.find(':');
        const std::string_view entry = language.substr(0, colon);
        if (!entry.empty()) return slot_for_locale(entry);
        if (colon == std::string_view::npos) break;
        language.remove_prefix(colon + 1);
    }
    for (const std::string_view value : {lc_all, lc_messages, lang}) {
        if (!value.empty()) return slot_for_locale(value);
    }
    return kEnglishSlot;
}

}  // namespace orv::plat

extern "C" {

ORVALO_API uint32_t MessageCatalog_language(void) {
    return orv::diag::api_boundary([&] { return orv::plat::current_language(); });
}

ORVALO_API void MessageCatalog_set_language(uint32_t slot) {
    orv::diag::api_boundary([&] { orv::plat::set_language(slot); });
}

ORVALO_API uint32_t MessageCatalog_slot_for_locale(const char* locale) {
    return orv::diag::api_boundary([&] {
        ORV_CHECK_NN(locale);
        return orv::plat::slot_for_locale(locale);
    });
}

ORVALO_API const char* MessageCatalog_text(uint32_t message_id) {
    return orv::diag::api_boundary([&]() -> const char* {
        const orv::plat::MessageTable* table = orv::plat::message_table(message_id);
        if (table == nullptr) return nullptr;
        return table->texts[orv::plat::current_language()] + table->prefix_length;
    });
}

}  // extern "C"
