// The message catalogue: every text the library shows a user, compiled in, in
// 41 language slots.
//
// Each message is one MessageTable: the catalogue file it belongs to, its line
// in that file, the length of the id prefix that starts each of its texts
// ("<94777>" is 7 bytes), the 41 texts in slot order and a null end mark. The
// tables are constant data (platform/messages.cpp): nothing is built at
// start-up.
//
// The current slot is chosen on first use from the environment (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG) and can be replaced with set_language().
// Single-threaded, as the rest of the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::plat {

inline constexpr uint32_t kLanguageSlots = 41;
inline constexpr uint32_t kSpanishSlot = 0;
inline constexpr uint32_t kEnglishSlot = 8;

struct MessageTable {
    const char* file;                   // the catalogue file, "orvalo.msg"
    uint32_t line;                      // the message's line in the catalogue file
    uint32_t prefix_length;             // bytes of the "<id>" prefix of every text
    const char* texts[kLanguageSlots];  // one per slot, each starting with the prefix
    const char* end;                    // end mark, always null
};

// One message of the catalogue: its id and its table.
struct MessageEntry {
    uint32_t id;
    const MessageTable* table;
};

// Every message, in catalogue file order (defined with the texts).
std::span<const MessageEntry> all_messages();

// The table of a message, or null when the id is unknown.
const MessageTable* message_table(uint32_t id);

// The text of a message in the current slot, without its id prefix. An
// unknown id is a fatal internal error: ids are constants of the library.
std::string_view message_text(uint32_t id);

// The localised text of a message used as a printf format with the arguments
// given. Every translation has the same conversions as the English text, so
// the arguments are those the English text asks for.
std::string message_format(uint32_t id, ...);

// The current language slot (0 to 40).
uint32_t current_language();

// Replaces the slot chosen from the environment; a slot above 40 is a fatal
// internal error.
void set_language(uint32_t slot);

// Forgets the current slot: the next use reads the environment again.
void reset_language();

// The slot of a locale name such as "de_DE.UTF-8", "pt_BR" or "es_MX@euro":
// the language part decides, and the country for Spanish and Portuguese.
// English for "C", "POSIX" and anything unknown.
uint32_t slot_for_locale(std::string_view locale);

// The slot the environment asks for, from these variables' values ("" when
// unset): the first of them that is set and non-empty decides; of LANGUAGE,
// a colon-separated list, its first non-empty entry. English when none is.
uint32_t slot_for_environment(std::string_view language, std::string_view lc_all,
                              std::string_view lc_messages, std::string_view lang);

}  // namespace orv::plat
