/*
 * Checks a catalogue of numbered messages, its 41 language slots (0 to 40) and the rules that pick
 * a slot from locale names or the environment. Tables at the top give the expected texts and sort
 * the slots into groups, and the helpers build id prefixes, list printf conversions and validate
 * UTF-8. The chosen slot and the environment are process-wide state, so tests that depend on them
 * use the fixture, which saves the variables, clears the slot and restores the variables
 * afterwards. The C++ functions and their C counterparts share that slot, and several tests set it
 * through one and read it through the other.
 */
#include "platform/message_catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo_platform.h"
#include "support/fatal.h"

namespace orv::plat {
namespace {

// The texts here leave out the "<id>" prefix that the catalogue stores in front of them; the tests
// add it back with prefix_of. prefix_length is the length of that prefix, so it follows the digits
// of the id: 7 for "<94777>", 8 for "<139467>".
struct Expected {
    uint32_t id;
    uint32_t line;
    uint32_t prefix_length;
    const char* english;
    const char* spanish;
};

// The catalogue as it must be, in file order.
const Expected kCatalogue[] = {
    {94777, 4, 7, "You have no write permissions", "No se puede acceder en modo escritura"},
    {94778, 42, 7, "Cannot be locked for reading", "No se puede bloquear para leer"},
    {94779, 80, 7, "Saving database", "Guardando base de datos"},
    {94780, 118, 7, "Backup copy of %s initiated", "Iniciada copia de seguridad de %s"},
    {32631, 156, 7, "Saving %s", "Guardando %s"},
    {94782, 194, 7, "Deleting backup copy %s", "Eliminando copia de seguridad de %s"},
    {94783, 232, 7, "The modified data has not been saved",
     "No se han guardado los datos modificados"},
    {94784, 270, 7, "Attempt %d", "Intento %d"},
    {94785, 308, 7, "Waiting for read lock", "Esperando bloqueo lectura"},
    {94786, 346, 7, "Attempting to acquire read lock", "Intentando bloquear para lectura"},
    {94787, 384, 7,
     "There was a program interruption while the database was being saved, however a backup "
     "copy exists. It is not possible to recover the backup in read-only mode.",
     "El programa se interrumpió mientras se grababa la base de datos, pero existe una copia de "
     "seguridad. No se puede recuperar una copia de seguridad en modo solo lectura."},
    {94788, 454, 7, "Compressing database", "Compactando base de datos"},
    {94789, 492, 7, "Saving indexes", "Grabando índices"},
    {139467, 530, 8, "Saving data", "Grabando datos"},
    {94791, 568, 7, "Obtaining keys", "Obtención de claves"},
    {94792, 604, 7, "Reading and data analysis", "Lectura y análisis de datos"},
    {94793, 640, 7, "Reading and analysis of connection between keys",
     "Lectura y análisis de relaciones entre claves"},
    {94794, 677, 7, "Key '%s' deleted due to containing incorrect data.",
     "Eliminada la clave '%s' que contenía datos erróneos."},
    {94795, 714, 7, "Connections of key '%s' deleted.",
     "Se eliminan las relaciones de la clave '%s'."},
};

// Together with slots 0 (Spanish) and 8 (English), the four lists below cover 0 to 40 with no slot
// listed twice. When a slot gets a translation of its own, move it to kTranslatedSlots, or the
// repeat test fails.
constexpr uint32_t kSpanishRepeatSlots[] = {7, 14, 15, 16, 17, 19, 20, 21, 22, 23};
constexpr uint32_t kEnglishRepeatSlots[] = {25, 26, 27, 28, 29, 30, 32, 34, 35, 36, 37, 38, 40};
// Slot 6 is the one that locales such as es_MX map to; both slots follow slot 0 except in one
// message.
constexpr uint32_t kSpanishVariantSlots[] = {6, 24};
// Slots with a translation of their own.
constexpr uint32_t kTranslatedSlots[] = {1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 18, 31, 33, 39};

std::string prefix_of(uint32_t id) { return "<" + std::to_string(id) + ">"; }

// The printf conversions of a text, each as written ("%s", "%-5.2ld"); "%%"
// is a literal and not listed. A '%' that starts no valid conversion is
// listed as "<bad %...>" so that it can never match a good one.
std::vector<std::string> conversions(std::string_view text) {
    // One pass over the text. For "%-5.2ld" start stays on the '%' while i moves over "-", "5",
    // ".", "2" and "l" and stops on 'd', and the whole span is copied. Spans are compared as text,
    // so which step consumed a character makes no difference.
    std::vector<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const size_t start = i++;
        // For "%%" i now stands on the second '%', and the loop's own ++i steps past it, so the
        // pair is not read as the start of a conversion.
        if (i < text.size() && text[i] == '%') continue;
        auto take = [&](std::string_view set) {
            while (i < text.size() && set.find(text[i]) != std::string_view::npos) ++i;
        };
        // This also takes the digits of a plain width, as in "%5d"; the later steps then find
        // nothing to take, and the result is the same.
        take("0123456789$");  // argument position
        // A space is a flag, so an undoubled percent sign in "100% done" is read as the conversion
        // "% d". A literal percent sign in a text has to be written "%%".
        take("-+ #0'");       // flags
        take("0123456789*");  // width
        if (i < text.size() && text[i] == '.') {
            ++i;
            take("0123456789*");
        }
        take("hlLqjzt");  // length
        // The bounds check comes first because a text can end in the middle of a conversion, as
        // "trailing %" does.
        if (i < text.size() &&
            std::string_view("diouxXeEfFgGaAcspn").find(text[i]) != std::string_view::npos) {
            found.emplace_back(text.substr(start, i - start + 1));
        } else {
            found.push_back("<bad " + std::string(text.substr(start, i - start)) + ">");
            // Steps back so that the loop's ++i lands on the offending character again. It may
            // itself be a '%': "%5%d" gives "<bad %5>" and then "%d".
            --i;
        }
    }
    return found;
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool valid_utf8(std::string_view text) {
    // The step depends on the sequence, so the loop header has none. As an example, 0xC3 0xA9 has
    // one extra byte: cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, and i moves on by 2.
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            // Reached by a continuation byte with no lead byte before it (0x80 to 0xBF) and by
            // 0xF8 and above, which start no sequence.
            return false;
        }
        // i + extra is the index of the last byte of the sequence, so it has to be below the size.
        // This keeps the reads in the next loop inside the text.
        if (i + extra >= text.size()) return false;  // cut short
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by extra: the smallest value that needs that many continuation bytes. 0xC0 0xAF
        // decodes to 0x2F, which is below 0x80 and so an overlong form. Entry 0 only pads the
        // array, since ASCII bytes have already been passed over.
        const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Restores the language variables and forgets the chosen slot after each
// test, so that no test sees another's language.
class MessageCatalogTest : public ::testing::Test {
protected:
    // saved_ and the values in set_environment are matched to these names by index, so the three
    // must keep the same order.
    static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied because a later setenv or unsetenv may invalidate the pointer
            // from getenv. nullopt marks a variable that was unset, which TearDown restores
            // differently from an empty one.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        reset_language();
    }
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                setenv(kVariables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
        reset_language();
    }
    // Sets the four variables ("" unsets one) and forgets the chosen slot.
    void set_environment(const char* language, const char* lc_all, const char* lc_messages,
                         const char* lang) {
        const char* values[] = {language, lc_all, lc_messages, lang};
        for (size_t i = 0; i < 4; ++i) {
            if (*values[i] != '\0') {
                setenv(kVariables[i], values[i], 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
        // The environment is read once and the slot is then kept, so without this the new values
        // would have no effect after an earlier lookup.
        reset_language();
    }

private:
    // One entry for each name in kVariables, in that order.
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(MessageCatalogTest, EveryMessageHasItsLineIdPrefixEnglishAndSpanish) {
    const auto messages = all_messages();
    // An assertion, not an expectation, because the loop indexes kCatalogue by the position in
    // messages.
    ASSERT_EQ(messages.size(), std::size(kCatalogue));
    for (size_t i = 0; i < messages.size(); ++i) {
        const Expected& want = kCatalogue[i];
        SCOPED_TRACE(want.id);
        EXPECT_EQ(messages[i].id, want.id) << "catalogue order";
        const MessageTable* table = message_table(want.id);
        ASSERT_NE(table, nullptr);
        // Compares addresses: lookup by id and the full list must lead to the same table object.
        EXPECT_EQ(table, messages[i].table);
        EXPECT_STREQ(table->file, "orvalo.msg");
        EXPECT_EQ(table->line, want.line);
        EXPECT_EQ(table->prefix_length, want.prefix_length);
        EXPECT_EQ(table->end, nullptr);
        EXPECT_EQ(table->texts[kEnglishSlot], prefix_of(want.id) + want.english);
        EXPECT_EQ(table->texts[kSpanishSlot], prefix_of(want.id) + want.spanish);
    }
}

TEST_F(MessageCatalogTest, UnknownIdsHaveNoTable) {
    // 94781 and 94790 are gaps in the main run of ids, where the catalogue has 32631 and 139467
    // instead. 94796 and 139466 lie right beside known ids, and the last value is the largest a
    // uint32_t holds.
    for (uint32_t id : {0u, 1u, 94781u, 94790u, 94796u, 139466u, 4294967295u}) {
        EXPECT_EQ(message_table(id), nullptr) << id;
        EXPECT_EQ(MessageCatalog_text(id), nullptr) << id;
    }
    // message_table and MessageCatalog_text answer an unknown id with null, while message_text
    // treats it as fatal.
    EXPECT_FATAL(message_text(94790), "table != nullptr");
}

TEST_F(MessageCatalogTest, EveryTextStartsWithItsPrefixAndIsValidUtf8) {
    for (const MessageEntry& m : all_messages()) {
        const std::string prefix = prefix_of(m.id);
        // Ties the stored length to the real prefix, since message lookups skip prefix_length
        // characters without looking at them.
        ASSERT_EQ(m.table->prefix_length, prefix.size()) << m.id;
        for (uint32_t slot = 0; slot < kLanguageSlots; ++slot) {
            SCOPED_TRACE(testing::Message() << m.id << " slot " << slot);
            const char* text = m.table->texts[slot];
            ASSERT_NE(text, nullptr);
            const std::string_view view(text);
            EXPECT_TRUE(view.starts_with(prefix)) << view;
            EXPECT_GT(view.size(), prefix.size()) << "no text after the prefix";
            EXPECT_TRUE(valid_utf8(view)) << view;
        }
    }
}

TEST_F(MessageCatalogTest, SpanishAndEnglishSlotsRepeatTheirTexts) {
    for (const MessageEntry& m : all_messages()) {
        // Held as string_view so that the comparisons below look at characters; two const char*
        // would be compared by address.
        const std::string_view spanish = m.table->texts[kSpanishSlot];
        const std::string_view english = m.table->texts[kEnglishSlot];
        for (uint32_t slot : kSpanishRepeatSlots) {
            EXPECT_EQ(m.table->texts[slot], spanish) << m.id << " slot " << slot;
        }
        for (uint32_t slot : kEnglishRepeatSlots) {
            EXPECT_EQ(m.table->texts[slot], english) << m.id << " slot " << slot;
        }
        // A translated slot that repeats English is a translation left out.
        for (uint32_t slot : kTranslatedSlots) {
            EXPECT_NE(m.table->texts[slot], english) << m.id << " slot " << slot;
        }
    }
}

TEST_F(MessageCatalogTest, SpanishVariantDiffersOnlyForSavingDatabase) {
    for (const MessageEntry& m : all_messages()) {
        // The odd one out is "Salvando" where slot 0 has "Guardando". It is written with its
        // prefix because the table texts carry theirs.
        const std::string expected = m.id == 94779 ? std::string("<94779>Salvando base de datos")
                                                   : std::string(m.table->texts[kSpanishSlot]);
        for (uint32_t slot : kSpanishVariantSlots) {
            EXPECT_EQ(m.table->texts[slot], expected) << m.id << " slot " << slot;
        }
    }
}

TEST(MessageConversions, ParserFindsConversionsAndSkipsLiteralPercent) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"plain", {}},
        {"100%% done", {}},
        {"Attempt %d of %s", {"%d", "%s"}},
        {"%-5.2ld|%1$s|%lu", {"%-5.2ld", "%1$s", "%lu"}},
        {"trailing %", {"<bad %>"}},
        {"50 %y", {"<bad %>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(conversions(c.text), c.want) << c.text;
}

// Callers pass the same arguments whatever the language, so a translation with another conversion
// would read them wrongly. The lists are compared in order and as written, so even "%1$s" in place
// of "%s" fails.
TEST_F(MessageCatalogTest, EveryTranslationKeepsTheConversionsOfEnglish) {
    for (const MessageEntry& m : all_messages()) {
        const auto english = conversions(m.table->texts[kEnglishSlot]);
        for (uint32_t slot = 0; slot < kLanguageSlots; ++slot) {
            EXPECT_EQ(conversions(m.table->texts[slot]), english)
                << m.id << " slot " << slot << ": " << m.table->texts[slot];
        }
    }
    // The check is not vacuous: these messages do carry arguments.
    EXPECT_EQ(conversions(message_table(94780)->texts[kEnglishSlot]),
              std::vector<std::string>{"%s"});
    EXPECT_EQ(conversions(message_table(94784)->texts[kEnglishSlot]),
              std::vector<std::string>{"%d"});
}

TEST(MessageLocale, LocaleNamesMapToSlots) {
    struct Case {
        const char* locale;
        uint32_t slot;
    };
    // The region counts only for Spanish and Portuguese: es alone or with ES gives 0 and the other
    // regions listed give 6, while pt_BR gives 2 and other pt forms 3. Codeset and "@" modifier
    // make no difference, '-' works like '_', and the language must match as a whole, so "e" and
    // "esp" fall back to English.
    const Case cases[] = {
        {"es", 0},
        {"es_ES", 0},
        {"es_ES.UTF-8", 0},
        {"es_ES@euro", 0},
        {"es_ES.ISO-8859-15@euro", 0},
        {"ES_es", 0},
        {"es_MX", 6},
        {"es_AR.UTF-8", 6},
        {"es_CO", 6},
        {"es_CL", 6},
        {"es_PE", 6},
        {"es_VE", 6},
        {"es_419", 6},
        {"es-MX", 6},
        {"fr", 1},
        {"fr_FR.UTF-8", 1},
        {"fr_CA", 1},
        {"pt_BR", 2},
        {"pt_BR.UTF-8", 2},
        {"pt-BR", 2},
        {"pt", 3},
        {"pt_PT", 3},
        {"pt_PT.UTF-8@euro", 3},
        {"ca_ES.UTF-8", 4},
        {"ca_ES@valencia", 4},
        {"it_IT", 5},
        {"en", 8},
        {"en_US.UTF-8", 8},
        {"en_GB", 8},
        {"gl_ES", 9},
        {"bg_BG.UTF-8", 10},
        {"ro_RO", 11},
        {"zh_CN.UTF-8", 12},
        {"zh_TW", 12},
        {"de_DE.UTF-8", 13},
        {"de_AT@euro", 13},
        {"ru_RU.KOI8-R", 18},
        {"pl_PL", 31},
        {"tr_TR.UTF-8", 33},
        {"ja_JP.eucJP", 39},
        {"C", 8},
        {"C.UTF-8", 8},
        {"POSIX", 8},
        {"nl_NL", 8},
        {"eu_ES", 8},  // Basque: no texts of its own
        {"", 8},
        {"e", 8},
        {"esp", 8},
        {"_ES", 8},
        {".UTF-8", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slot_for_locale(c.locale), c.slot) << '"' << c.locale << '"';
        EXPECT_EQ(MessageCatalog_slot_for_locale(c.locale), c.slot) << '"' << c.locale << '"';
    }
}

TEST(MessageLocale, FirstSetVariableDecides) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        uint32_t slot;
    };
    // The values are passed as arguments, so this test needs no fixture. The order is LANGUAGE,
    // LC_ALL, LC_MESSAGES, LANG, and an empty string counts as unset: with only the last two set
    // to it_IT and ja_JP, the result is 5, Italian.
    const Case cases[] = {
        {"", "", "", "", 8},
        {"de", "fr_FR", "it_IT", "ja_JP", 13},
        {"", "fr_FR", "it_IT", "ja_JP", 1},
        {"", "", "it_IT", "ja_JP", 5},
        {"", "", "", "ja_JP.UTF-8", 39},
        {"pt_BR:pt:en", "de_DE", "", "", 2},
        {":ru:de", "", "", "", 18},      // empty entries are skipped
        {"::", "pl_PL", "", "", 31},     // a list of empty entries counts as unset
        {"nl:de", "", "", "", 8},        // the first entry decides, known or not
        {"", "C", "de_DE", "de_DE", 8},  // "C" is set: English
        {"", "", "POSIX", "de_DE", 8},
        {"es_MX", "", "", "", 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slot_for_environment(c.language, c.lc_all, c.lc_messages, c.lang), c.slot)
            << c.language << " | " << c.lc_all << " | " << c.lc_messages << " | " << c.lang;
    }
}

TEST_F(MessageCatalogTest, EnvironmentIsReadAtFirstUseAndSetLanguageWins) {
    set_environment("", "", "", "");
    EXPECT_EQ(current_language(), kEnglishSlot);

    set_environment("", "", "", "de_DE.UTF-8");
    EXPECT_EQ(current_language(), 13u);
    EXPECT_EQ(MessageCatalog_language(), 13u);
    EXPECT_EQ(message_text(94779), "Datenbank wird gespeichert");

    // Read once: a later change of the environment does not move it.
    setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(current_language(), 13u);

    // The interface overrides the environment.
    MessageCatalog_set_language(kSpanishSlot);
    EXPECT_EQ(current_language(), kSpanishSlot);
    EXPECT_EQ(message_text(94779), "Guardando base de datos");
    set_language(24);
    EXPECT_EQ(MessageCatalog_language(), 24u);
    EXPECT_STREQ(MessageCatalog_text(94779), "Salvando base de datos");

    // set_environment also drops the slot set explicitly above, so the environment decides again:
    // the first entry of "fr:de" gives 1, ahead of LC_ALL.
    set_environment("fr:de", "ru_RU", "", "");
    EXPECT_EQ(MessageCatalog_language(), 1u);
}

TEST_F(MessageCatalogTest, TextsComeWithoutPrefixInTheCurrentSlot) {
    for (uint32_t slot = 0; slot < kLanguageSlots; ++slot) {
        set_language(slot);
        for (const MessageEntry& m : all_messages()) {
            const char* full = m.table->texts[slot];
            const std::string_view want = std::string_view(full).substr(m.table->prefix_length);
            // Compares characters, while the check after it compares two pointers and so needs the
            // very address just past the prefix.
            EXPECT_EQ(message_text(m.id), want) << m.id << " slot " << slot;
            // The C interface hands out the catalogue's own storage.
            EXPECT_EQ(MessageCatalog_text(m.id), full + m.table->prefix_length);
        }
    }
    set_language(kEnglishSlot);
    // This id has a prefix of 8 characters; cutting a fixed 7 would leave ">Saving data".
    EXPECT_EQ(message_text(139467), "Saving data");
}

TEST_F(MessageCatalogTest, FormatFillsArgumentsInTheCurrentLanguage) {
    struct Case {
        uint32_t slot;
        uint32_t id;
        std::string want;
    };
    const Case cases[] = {
        {8, 94780, "Backup copy of clientes.idx initiated"},
        {0, 94780, "Iniciada copia de seguridad de clientes.idx"},
        {13, 32631, "clientes.idx wird gespeichert"},
        {39, 32631, "clientes.idx を保存しています"},
        {8, 94794, "Key 'clientes.idx' deleted due to containing incorrect data."},
        {18, 94795, "Связи ключа «clientes.idx» удалены."},
    };
    for (const Case& c : cases) {
        set_language(c.slot);
        EXPECT_EQ(message_format(c.id, "clientes.idx"), c.want) << c.id << " slot " << c.slot;
    }

    set_language(kEnglishSlot);
    EXPECT_EQ(message_format(94784, 3), "Attempt 3");
    EXPECT_EQ(message_format(94784, -12), "Attempt -12");
    set_language(12);
    EXPECT_EQ(message_format(94784, 2147483647), "第 2147483647 次尝试");
    set_language(39);
    EXPECT_EQ(message_format(94784, 5), "5 回目の試行");

    // A long argument is not cut.
    const std::string long_name(5000, 'x');
    // The result is 5010 characters, "Guardando " plus the name, so a formatter with a small fixed
    // buffer would fail here.
    set_language(kSpanishSlot);
    EXPECT_EQ(message_format(32631, long_name.c_str()), "Guardando " + long_name);
    // A message without conversions comes back as it is.
    EXPECT_EQ(message_format(94779), "Guardando base de datos");
}

// Plain functions with an unused void* parameter, to fit the function pointer type that
// Diagnostics_guarded_call takes.
void set_slot_41(void*) { MessageCatalog_set_language(41); }
void slot_for_null_locale(void*) { MessageCatalog_slot_for_locale(nullptr); }

TEST_F(MessageCatalogTest, BadArgumentsAreFatalAndChangeNothing) {
    set_language(13);
    // 41 is the first value past the last slot, and 40 below is the last one accepted. Slot 13
    // must still be current after both refusals, so the check has to come before the assignment.
    EXPECT_FATAL(set_language(41), "slot < kLanguageSlots");
    EXPECT_FATAL(set_language(4294967295u), "slot < kLanguageSlots");
    EXPECT_EQ(current_language(), 13u);
    EXPECT_NO_FATAL(set_language(40));
    EXPECT_EQ(current_language(), 40u);

    struct Case {
        orvalo_guarded_fn fn;
        const char* expression;
    };
    const Case cases[] = {
        {set_slot_41, "slot < kLanguageSlots"},
        {slot_for_null_locale, "(locale) != NULL"},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        // Failures in the C interface are observed through a guarded call, which returns FALSO and
        // hands back the diagnostic text. The loop releases that text with Str_destroy on each
        // pass.
        EXPECT_EQ(Diagnostics_guarded_call(c.fn, nullptr, &text), FALSO);
        // Stops the test here because building a string_view from a null pointer is undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string_view(text).find(c.expression), std::string_view::npos) << text;
        Str_destroy(&text);
    }
    // Still the slot set before the loop: neither failed call through the C interface moved it.
    EXPECT_EQ(MessageCatalog_language(), 40u);
}

}  // namespace
}  // namespace orv::plat
