// Key enumeration and queries over the in-memory key index.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "platform/strings.h"
#include "src/core/handle.h"
#include "support/fatal.h"

namespace {

// Checks the queries that read the sorted key index of a handle: existence, position, neighbours,
// prefix ranges, and walks that call back for each key. Tests fill the index directly with
// add_keys, call the C functions, and pass returned strings and arrays to take, which copies the
// content and releases the original. Walks record what they saw in a Walk and may change the index
// from inside the callback. Those tests matter most, because an insertion or deletion shifts the
// positions a walk is counting on.
void add_keys(orvalo_s& h, std::initializer_list<std::string> keys) {
    for (const std::string& k : keys) h.claves.insert(orv::make_entry(k));
}

// Copies the text before the release, and maps NULL to nullopt so that "no such key" can be
// compared like any other result.
std::optional<std::string> take(char* s) {
    if (s == nullptr) return std::nullopt;
    std::string text(s);
    orvalo_libera_clave(&s);
    return text;
}

// Takes ownership of the array. The items are copied first because the destroy call ends the
// array's life; arr must not be null.
std::vector<std::string> take(SortedStringArray* arr) {
    std::vector<std::string> items = arr->items;
    SortedStringArray_destroy(&arr);
    return items;
}

// Same contract for the other array type; the pointer type returned by the library function picks
// the overload.
std::vector<std::string> take(StringArray* arr) {
    std::vector<std::string> items = arr->items;
    StringArray_destroy(&arr);
    return items;
}

using Keys = std::vector<std::string>;

// The four keys sit at positions 0 to 3 in the order A, AB, AC, B. "A" is both a key and a prefix
// of two others, which separates the queries that include the prefix itself from those that leave
// it out.
class KeyQueries : public ::testing::Test {
protected:
    KeyQueries() { add_keys(h, {"A", "AB", "AC", "B"}); }
    orvalo_s h{orv::kNoCopy};
};

TEST_F(KeyQueries, ExistenceAndPosition) {
    EXPECT_EQ(orvalo_existe_clave(&h, "AB"), CIERTO);
    EXPECT_EQ(orvalo_existe_clave(&h, "Ab"), FALSO);  // case matters
    // An empty key is just absent here, while the prefix range functions refuse an empty prefix.
    EXPECT_EQ(orvalo_existe_clave(&h, ""), FALSO);
    EXPECT_EQ(orvalo_indice_actual_clave(&h, "A"), 0u);
    EXPECT_EQ(orvalo_indice_actual_clave(&h, "B"), 3u);
    std::string report;
    // There is no position to return for an absent key, so this is fatal where orvalo_existe_clave
    // answers FALSO.
    EXPECT_EQ(orv::test::fatal_expression([&] { orvalo_indice_actual_clave(&h, "AA"); }, &report),
              "existe_clave == CIERTO");
    EXPECT_NE(report.find("AA"), std::string::npos) << report;
    EXPECT_FATAL(orvalo_indice_actual_clave(&h, nullptr), "(clave) != NULL");
    EXPECT_FATAL(orvalo_existe_clave(&h, nullptr), "(clave) != NULL");
    EXPECT_FATAL(orvalo_existe_clave(nullptr, "A"), "(fichero) != NULL");
}

TEST_F(KeyQueries, NextAndPreviousOfPresentAndAbsentKeys) {
    struct Case {
        std::string key;
        std::optional<std::string> next, previous;
    } cases[] = {
        {"A", "AB", std::nullopt},                     // the first key has no previous
        {"AB", "AC", "A"},         {"AA", "AB", "A"},  // absent, between two keys
        {"B", std::nullopt, "AC"},                     // the last key has no next
        {"0", "A", std::nullopt},                      // sorts before all keys
        {"Z", std::nullopt, "B"},                      // sorts after all keys
    };
    // An absent key is handled by the place it would take: "AA" belongs at position 1, so its next
    // is AB, now at 1, and its previous is A at 0.
    for (const Case& c : cases) {
        EXPECT_EQ(take(orvalo_clave_siguiente(&h, c.key.c_str())), c.next) << c.key;
        EXPECT_EQ(take(orvalo_clave_anterior(&h, c.key.c_str())), c.previous) << c.key;
    }
    EXPECT_FATAL(orvalo_clave_siguiente(&h, nullptr), "(clave) != NULL");
    EXPECT_FATAL(orvalo_clave_anterior(&h, nullptr), "(clave) != NULL");
}

TEST_F(KeyQueries, FirstKeyWithAPrefix) {
    struct Case {
        std::string prefix;
        std::optional<std::string> first;
    } cases[] = {
        {"A", "A"},  // the prefix itself is a key
        {"AC", "AC"},        {"AB", "AB"},
        {"", "A"},           {"AA", std::nullopt},  // its place holds AB, which does not extend it
        {"C", std::nullopt},                        // sorts after every key
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(orvalo_clave_primera_con_prefijo(&h, c.prefix.c_str())), c.first)
            << c.prefix;
    // "AAx" sorts between A and AB and takes the place where "AA" would go, so the prefix that
    // found nothing above now has a match.
    add_keys(h, {"AAx"});
    EXPECT_EQ(take(orvalo_clave_primera_con_prefijo(&h, "AA")), "AAx");
    EXPECT_FATAL(orvalo_clave_primera_con_prefijo(&h, nullptr), "(prefijo) != NULL");
}

TEST_F(KeyQueries, ArrayCountAndRangeOfAPrefix) {
    struct Case {
        std::string prefix;
        Keys keys;
        // Both ends are inclusive, so 1 and 2 stand for two keys. An empty run is reported as
        // 0xFFFFFFFF in both.
        uint32_t first, last;
    } cases[] = {
        {"A", {"AB", "AC"}, 1, 2},
        {"AB", {}, 0xFFFFFFFFu, 0xFFFFFFFFu},  // a key equal to the prefix is not in it
        {"B", {}, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"Z", {}, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    // The three functions must agree on one run: its keys, its size and its end positions.
    for (const Case& c : cases) {
        EXPECT_EQ(take(orvalo_claves_del_fichero_con_prefijo(&h, c.prefix.c_str())), c.keys);
        EXPECT_EQ(orvalo_numero_de_claves_con_prefijo(&h, c.prefix.c_str()), c.keys.size());
        // 7 is no expected value, so an output left unwritten for an empty run is noticed.
        uint32_t first = 7, last = 7;
        orvalo_rango_claves_del_fichero_con_prefijo(&h, c.prefix.c_str(), &first, &last);
        EXPECT_EQ(first, c.first) << c.prefix;
        EXPECT_EQ(last, c.last) << c.prefix;
    }
}

// An empty prefix is fatal for these three functions, although the first-key query and the walk
// take it to mean every key.
TEST_F(KeyQueries, PrefixOperationsRefuseEmptyAndMissingArguments) {
    uint32_t first = 0, last = 0;
    EXPECT_FATAL(orvalo_claves_del_fichero_con_prefijo(&h, ""), "*len_prefijo > 0");
    EXPECT_FATAL(orvalo_numero_de_claves_con_prefijo(&h, ""), "*len_prefijo > 0");
    EXPECT_FATAL(orvalo_rango_claves_del_fichero_con_prefijo(&h, "", &first, &last),
                 "*len_prefijo > 0");
    EXPECT_FATAL(orvalo_claves_del_fichero_con_prefijo(&h, nullptr), "(prefijo) != NULL");
    EXPECT_FATAL(orvalo_numero_de_claves_con_prefijo(&h, nullptr), "(prefijo) != NULL");
    EXPECT_FATAL(orvalo_rango_claves_del_fichero_con_prefijo(&h, "A", nullptr, &last),
                 "(primero) != NULL");
    EXPECT_FATAL(orvalo_rango_claves_del_fichero_con_prefijo(&h, "A", &first, nullptr),
                 "(ultimo) != NULL");
    EXPECT_FATAL(orvalo_numero_de_claves_con_prefijo(nullptr, "A"), "(fichero) != NULL");
}

TEST_F(KeyQueries, AllKeysAndKeysMeetingACondition) {
    EXPECT_EQ(take(orvalo_obtener_claves_del_fichero(&h)), (Keys{"A", "AB", "AC", "B"}));
    // Only a result of exactly CIERTO collects a key.
    auto condition = [](const char* clave) -> orvalo_bool {
        const std::string k(clave);
        if (k == "AB") return CIERTO;
        // Non-zero but not CIERTO, so B must stay out of the result; a plain truth test in the
        // library would collect it.
        if (k == "B") return 2;
        return k == "AC" ? CIERTO : FALSO;
    };
    EXPECT_EQ(take(orvalo_obtener_claves_que_cumplen_clave(&h, condition)), (Keys{"AB", "AC"}));
    EXPECT_FATAL(orvalo_obtener_claves_que_cumplen_clave(&h, nullptr),
                 "(fncptr_condicion_clave) != NULL");

    // An empty index gives an empty array and not NULL, which take relies on when it reads the
    // items.
    orvalo_s empty(orv::kNoCopy);
    EXPECT_EQ(take(orvalo_obtener_claves_del_fichero(&empty)), Keys{});
    EXPECT_EQ(take(orvalo_obtener_claves_que_cumplen_clave(&empty, condition)), Keys{});
}

// ---- Walks ----------------------------------------------------------------------

// What a walk's action saw, and what it does on each call.
struct Walk {
    std::vector<std::string> texts;
    // The default of -1 matches no call, since the number of texts is at least 1 when it is
    // compared.
    int stop_after = -1;  // sets the stop flag on this call (1-based)
    orvalo_bool stop_value = CIERTO;
    // Runs in each call, with the text the call received.
    std::function<void(const std::string&)> effect;

    // Static so that it can be passed as a plain function pointer; the Walk itself travels through
    // datos.
    static void action(const char* texto, void* datos, orvalo_bool* parar) {
        auto* w = static_cast<Walk*>(datos);
        w->texts.emplace_back(texto);
        // The effect gets the stored copy of the text, so it can delete the visited key without
        // depending on the buffer passed in.
        if (w->effect) w->effect(w->texts.back());
        // Writes the flag on the chosen call alone, after the effect has run, so the text of the
        // stopping call is still recorded.
        if (static_cast<int>(w->texts.size()) == w->stop_after) *parar = w->stop_value;
    }
};

// Works on its own copy of the Walk, so the caller's object stays unchanged and the texts come
// back as the result.
Keys walk(orvalo_s& h, const char* prefix, Walk w = {}) {
    orvalo_recorre_claves_del_fichero_con_prefijo(&h, prefix, &Walk::action, &w);
    return w.texts;
}

TEST_F(KeyQueries, WalkVisitsThePrefixItselfAndTheRestOfEachKey) {
    EXPECT_EQ(walk(h, "A"), (Keys{"", "B", "C"}));  // A, AB, AC; stops at B
    EXPECT_EQ(walk(h, ""), (Keys{"A", "AB", "AC", "B"}));
    // The key equal to the prefix is visited with an empty rest, while the array, count and range
    // functions leave that key out.
    EXPECT_EQ(walk(h, "AB"), Keys{""});
    EXPECT_EQ(walk(h, "AA"), Keys{});
    EXPECT_EQ(walk(h, "Z"), Keys{});
    add_keys(h, {"AD  x", "AE   "});
    EXPECT_EQ(walk(h, "A"), (Keys{"", "B", "C", "D  x", "E"}));  // trailing blanks go

    Walk once;
    once.stop_after = 1;
    // The stop is obeyed right after the first of the six keys.
    EXPECT_EQ(walk(h, "", once), Keys{"A"});
    Walk not_one;  // only the value 1 stops a walk
    not_one.stop_after = 1;
    not_one.stop_value = 2;
    // All five keys starting with A are visited: A, AB, AC and the two just added.
    EXPECT_EQ(walk(h, "A", not_one).size(), 5u);

    EXPECT_FATAL(walk(h, nullptr), "(prefijo) != NULL");
    EXPECT_FATAL(orvalo_recorre_claves_del_fichero_con_prefijo(&h, "A", nullptr, nullptr),
                 "(accion) != NULL");
}

// erase_at works on positions, so the key is looked up anew each time; a position kept from before
// an earlier change could point at another key.
void erase_key(orvalo_s& h, const std::string& key) {
    h.claves.erase_at(orv::position_of_existing(h.claves, key));
}

TEST(KeyWalk, ActionThatInsertsAndDeletesKeysVisitsEveryLastingKeyOnce) {
    // The effect runs in the action with the visited key (prefix included).
    struct Case {
        const char* what;
        std::function<void(orvalo_s&, const std::string&)> effect;
        Keys visited;
    } cases[] = {
        {"deletes the visited key",
         [](orvalo_s& h, const std::string& k) { erase_key(h, k); },
         {"1", "2", "3", "4", "5"}},
        {"inserts a key before the visited one",
         [](orvalo_s& h, const std::string& k) { h.claves.insert(orv::make_entry("A" + k)); },
         {"1", "2", "3", "4", "5"}},
        {"deletes the visited key and inserts one before it",
         [](orvalo_s& h, const std::string& k) {
             // With P1 visited at position 1, the deletion moves P2 to 1, then "AP1" goes in at 1
             // and pushes P2 back to 2. Count and positions end as they were, though the visited
             // key is gone.
             erase_key(h, k);
             h.claves.insert(orv::make_entry("A" + k));
         },
         {"1", "2", "3", "4", "5"}},
        // The count stays the same: only the key at the position tells.
        {"deletes a key before and inserts one after",
         [](orvalo_s& h, const std::string& k) {
             // Acts on one visit, so the two changes happen once, with P2 at position 2.
             if (k != "P2") return;
             // This moves P3 from position 3 to 2, and P35 then lands at 3. A walk that simply
             // went on to position 3 would skip P3.
             erase_key(h, "A0");
             h.claves.insert(orv::make_entry("P35"));
         },
         {"1", "2", "3", "35", "4", "5"}},
        // Changes past the visited key are seen as a position counter sees them.
        {"inserts the key right after the visited one",
         [](orvalo_s& h, const std::string& k) {
             // P1a sorts between P1 and P2, ahead of the walk, so it is visited as well.
             if (k == "P1") h.claves.insert(orv::make_entry("P1a"));
         },
         {"1", "1a", "2", "3", "4", "5"}},
        {"deletes a key not yet visited",
         [](orvalo_s& h, const std::string& k) {
             if (k == "P1") erase_key(h, "P3");
         },
         {"1", "2", "4", "5"}},
        {"deletes every key after the visited one",
         [](orvalo_s& h, const std::string& k) {
             if (k != "P2") return;
             // Leaves A0, P1 and P2, so the next position lies past the end of the index and the
             // walk has to end there without reading it.
             for (const char* gone : {"P3", "P4", "P5", "Q"}) erase_key(h, gone);
         },
         {"1", "2"}},
    };
    for (const Case& c : cases) {
        orvalo_s h(orv::kNoCopy);
        // A0 and Q lie just outside the run of P on either side, so a walk that strays by one
        // position shows an extra text.
        add_keys(h, {"A0", "P1", "P2", "P3", "P4", "P5", "Q"});
        Walk w;
        // The walk hands over the text without its prefix; adding "P" back gives the full key that
        // the effects compare and erase.
        w.effect = [&](const std::string& text) { c.effect(h, "P" + text); };
        EXPECT_EQ(walk(h, "P", std::move(w)), c.visited) << c.what;
    }
}

TEST(KeyWalk, EmptyPrefixWalkAndConditionSurviveChangesToo) {
    orvalo_s h(orv::kNoCopy);
    add_keys(h, {"a", "b", "c", "d"});
    Walk w;
    w.effect = [&](const std::string& text) {
        // At "b" the index changes from a, b, c, d to 0, bb, c, d. Going on by position 2 would
        // reach c and miss bb; the walk has to continue with the first key after "b". "0" sorts
        // before it and is not visited.
        if (text == "b") {  // delete "a" and "b", add "bb" and "0"
            h.claves.erase_at(0);
            h.claves.erase_at(0);
            h.claves.insert(orv::make_entry("bb"));
            h.claves.insert(orv::make_entry("0"));
        }
    };
    EXPECT_EQ(walk(h, "", std::move(w)), (Keys{"a", "b", "bb", "c", "d"}));

    // A condition that deletes each key it is asked about.
    static orvalo_s* target = nullptr;
    orvalo_s g(orv::kNoCopy);
    add_keys(g, {"k1", "k2", "k3", "k4"});
    target = &g;
    auto condition = [](const char* clave) -> orvalo_bool {
        const std::string k(clave);
        // The condition is a plain function pointer and cannot capture, so it reaches the handle
        // through the static target, which must be set before the query runs.
        target->claves.erase_at(orv::position_of_existing(target->claves, k));
        return k == "k2" || k == "k4" ? CIERTO : FALSO;
    };
    // k2 and k4 are already erased when the condition returns CIERTO, yet their texts still have
    // to arrive in the result.
    EXPECT_EQ(take(orvalo_obtener_claves_que_cumplen_clave(&g, condition)), (Keys{"k2", "k4"}));
    // An empty index proves that the condition was asked about all four keys, with none skipped as
    // the rest moved down.
    EXPECT_TRUE(g.claves.empty());
}

TEST(KeyWalk, AFatalErrorInsideTheActionReachesTheGuard) {
    orvalo_s h(orv::kNoCopy);
    add_keys(h, {"P1", "P2"});
    static orvalo_s* target = nullptr;
    // Set before the walk because the action, passed as a plain function pointer, cannot capture
    // h.
    target = &h;
    auto action = [](const char*, void*, orvalo_bool*) {
        orvalo_indice_actual_clave(target, "missing");  // fatal: comes back through the host frame
    };
    EXPECT_FATAL(orvalo_recorre_claves_del_fichero_con_prefijo(&h, "P", action, nullptr),
                 "existe_clave == CIERTO");
    // The error left the walk from inside its action, and the handle must not keep a raised depth
    // from the call that was cut short.
    EXPECT_EQ(h.op_depth, 0);
}

}  // namespace
