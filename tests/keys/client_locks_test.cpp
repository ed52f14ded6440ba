// Per-key client locks kept in the key entries of a handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "orvalo.h"
#include "platform/containers.h"
#include "src/core/handle.h"
#include "support/fatal.h"

namespace {

// Sets ENPRUEBA for the scope (the test mode of the environment services).
class TestModeScope {
public:
    // The final 1 makes setenv replace a value that is already present.
    TestModeScope() { setenv("ENPRUEBA", "1", 1); }
    // Removes the variable instead of restoring an earlier value, so scopes must not be nested.
    // Being a destructor, it also runs when an assertion ends the test early.
    ~TestModeScope() { unsetenv("ENPRUEBA"); }
};

// The two lock fields of a key entry copied out as one value, so a test can compare count and
// holder in a single EXPECT_EQ.
struct Lock {
    uint32_t count;
    uint32_t holder;
    bool operator==(const Lock&) const = default;
};

// gtest finds this through the type's namespace and prints both numbers when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Lock& l) {
    return os << "{count " << l.count << ", holder " << l.holder << "}";
}

// Each test gets a fresh handle holding the unlocked keys A, B and C. Tests change locks through
// lock() and unlock() and read the result straight from the key entry with state(), so they check
// the stored count and holder and not just the return value.
class ClientLocks : public ::testing::Test {
protected:
    ClientLocks() {
        // A value inherited from the environment would turn the ignored cases into fatal ones, so
        // every test starts outside test mode.
        unsetenv("ENPRUEBA");
        for (const char* k : {"A", "B", "C"}) h.claves.insert(orv::make_entry(k));
    }

    // The array is owned by the returned pointer. Callers use .get() inside the call expression,
    // where the temporary lives until the call returns.
    static std::unique_ptr<StringArray> keys(std::initializer_list<std::string> items) {
        return std::make_unique<StringArray>(StringArray{std::vector<std::string>(items)});
    }
    orvalo_bool lock(std::initializer_list<std::string> items, uint32_t client) {
        return orvalo_bloquea_grupo_claves(&h, keys(items).get(), client);
    }
    void unlock(std::initializer_list<std::string> items, uint32_t client) {
        orvalo_desbloquea_grupo_claves(&h, keys(items).get(), client);
    }
    // The key must be in the index: the entry is read without a null check, so "missing" cannot be
    // passed here.
    Lock state(const char* key) const {
        const orv::blqocup* e = h.claves.get(key);
        return {e->num_bloqueos, e->id_cliente};
    }

    orvalo_s h{orv::kNoCopy};
};

// Holder value of an entry whose count is 0.
constexpr uint32_t kFree = 0xFFFFFFFFu;

TEST_F(ClientLocks, LocksCountAndTheFirstHolderStays) {
    lock({"A"}, 7);
    lock({"A"}, 7);
    unlock({"A"}, 7);
    // Two locks and one unlock leave 2 - 1 = 1, and client 7 keeps the key until the count reaches
    // 0.
    EXPECT_EQ(state("A"), (Lock{1, 7}));
    unlock({"A"}, 7);
    // The last unlock also resets the holder; a stale 7 here would still tie the free key to that
    // client.
    EXPECT_EQ(state("A"), (Lock{0, kFree}));

    EXPECT_EQ(lock({"A"}, 7), CIERTO);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(&h, "A", 9), CIERTO);
    EXPECT_EQ(orvalo_esta_bloqueada_clave(&h, "A", 7), FALSO);  // not for its holder
    // Only the holder can unlock: another client's unlock is refused.
    EXPECT_FATAL(unlock({"A"}, 9), "blqocup->id_cliente == id_cliente");
    EXPECT_EQ(state("A"), (Lock{1, 7}));
}

TEST_F(ClientLocks, AGroupWithAKeyHeldByAnotherClientIsRefusedWhole) {
    ASSERT_EQ(lock({"A"}, 7), CIERTO);
    // The rows run in order on one handle, so a and b are the states of A and B after this row and
    // all rows before it.
    struct Case {
        std::initializer_list<std::string> keys;
        uint32_t client;
        orvalo_bool result;
        Lock a, b;
    } cases[] = {
        {{"A"}, 9, FALSO, {1, 7}, {0, kFree}},
        {{"B", "A"}, 9, FALSO, {1, 7}, {0, kFree}},  // B, before A, is not locked either
        {{"B", "missing", "A"}, 9, FALSO, {1, 7}, {0, kFree}},
        {{"B", "A"}, 7, CIERTO, {2, 7}, {1, 7}},  // its own key counts again
        {{"B"}, 9, FALSO, {2, 7}, {1, 7}},
        {{"C"}, 9, CIERTO, {2, 7}, {1, 7}},
    };
    // Rows must keep their order: the fourth raises A from 1 to 2 and B from 0 to 1, and the last
    // two rows expect those counts.
    for (const Case& c : cases) {
        EXPECT_EQ(lock(c.keys, c.client), c.result) << "client " << c.client;
        EXPECT_EQ(state("A"), c.a);
        EXPECT_EQ(state("B"), c.b);
    }
    // So no client holds a count it may not release: 7 frees both at once.
    unlock({"A", "A", "B"}, 7);
    // A was listed twice against its count of 2, and B once against its count of 1.
    EXPECT_EQ(state("A"), (Lock{0, kFree}));
    EXPECT_EQ(state("B"), (Lock{0, kFree}));
    // Both keys have to be free for this, since one key still held by 7 would refuse the whole
    // group.
    EXPECT_EQ(lock({"A", "B"}, 9), CIERTO);
    EXPECT_EQ(state("C"), (Lock{1, 9}));
}

TEST_F(ClientLocks, AGroupLocksEachKeyInOrderAndSkipsMissingOnes) {
    lock({"A", "missing", "B", "A"}, 3);
    // A is listed twice, so it counts twice, and the missing key between them does not stop the
    // group.
    EXPECT_EQ(state("A"), (Lock{2, 3}));
    EXPECT_EQ(state("B"), (Lock{1, 3}));
    EXPECT_EQ(state("C"), (Lock{0, kFree}));
    // Unlocking a free key, or a missing one, is ignored outside test mode.
    unlock({"A", "A", "A", "C", "missing"}, 3);
    // The third unlock of A meets a count of 0 and leaves it there; the unsigned count must not
    // wrap round.
    EXPECT_EQ(state("A"), (Lock{0, kFree}));
    EXPECT_EQ(state("C"), (Lock{0, kFree}));
    EXPECT_FATAL(orvalo_bloquea_grupo_claves(&h, nullptr, 3), "(claves) != NULL");
    EXPECT_FATAL(orvalo_desbloquea_grupo_claves(nullptr, keys({"A"}).get(), 3),
                 "(fichero) != NULL");
}

TEST_F(ClientLocks, TestModeRefusesMissingKeysFreeKeysTooManyLocks) {
    // The handle already exists when the variable is set, so these checks depend on the mode being
    // read after the handle is built.
    TestModeScope en_prueba;
    EXPECT_FATAL(lock({"A", "missing"}, 7), "existe_clave_a_bloquear == CIERTO");
    // A comes before the missing key in the group, so a count of 0 shows that the whole group is
    // checked before a lock is taken.
    EXPECT_EQ(state("A"), (Lock{0, kFree}));  // nothing was locked

    lock({"B"}, 7);
    // B holds one lock: the first unlock would bring it to 0 and the second then fails the check.
    EXPECT_FATAL(unlock({"B", "B"}, 7), "blqocup->num_bloqueos > 0");
    EXPECT_EQ(state("B"), (Lock{1, 7}));  // nothing was unlocked
    unlock({"B", "missing"}, 7);          // missing keys are skipped even here
    EXPECT_EQ(state("B"), (Lock{0, kFree}));

    for (int i = 0; i < 999; ++i) lock({"C"}, 7);
    // The first lock would reach 1000, the second is refused: neither is taken.
    EXPECT_FATAL(lock({"C", "C"}, 7), "blqocup->num_bloqueos < 1000");
    // Starting from 999, the first C passes and the second would start from 1000. The count is
    // still 999, so the check allows for repeats within a group.
    EXPECT_EQ(state("C"), (Lock{999, 7}));
    lock({"C"}, 7);
    // The check looks at the count before the lock: 999 passes and gives 1000, which is therefore
    // the highest count in test mode.
    EXPECT_EQ(state("C"), (Lock{1000, 7}));
    EXPECT_FATAL(lock({"C"}, 7), "blqocup->num_bloqueos < 1000");
}

TEST_F(ClientLocks, OutsideTestModeTheCountGoesPast1000) {
    // The same limit is not applied here, so the 1001st lock is counted like the others.
    for (int i = 0; i < 1001; ++i) lock({"A"}, 1);
    EXPECT_EQ(state("A"), (Lock{1001, 1}));
}

TEST_F(ClientLocks, RemovingAClientFreesOnlyItsKeys) {
    lock({"A", "B", "B"}, 7);
    lock({"C"}, 9);
    EXPECT_EQ(orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(&h, 7), CIERTO);
    EXPECT_EQ(orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(&h, 9), CIERTO);
    // One call drops a client's whole count, so B goes from 2 to 0 without two unlocks.
    orvalo_elimina_bloqueos_cliente(&h, 7);
    EXPECT_EQ(state("A"), (Lock{0, kFree}));
    EXPECT_EQ(state("B"), (Lock{0, kFree}));
    EXPECT_EQ(state("C"), (Lock{1, 9}));
    // The remaining lock, on C, belongs to 9 itself, so it does not count as another client's. For
    // 7 the same lock does.
    EXPECT_EQ(orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(&h, 9), FALSO);
    EXPECT_EQ(orvalo_hay_alguna_clave_bloqueada_por_otro_cliente(&h, 7), CIERTO);
    // A key that is not in the index is reported as not locked instead of being a fatal error.
    EXPECT_EQ(orvalo_esta_bloqueada_clave(&h, "missing", 7), FALSO);
    EXPECT_FATAL(orvalo_esta_bloqueada_clave(&h, nullptr, 7), "(clave) != NULL");
}

// The caller is client 7 throughout, with A as its own lock and B as a foreign one. The walk goes
// on past free keys and its own locks, and the outputs describe just the keys reached before it
// ended.
TEST_F(ClientLocks, AnyKeyLockedWalksUntilAnotherHolderOrAMissingKey) {
    lock({"A"}, 7);
    lock({"B"}, 9);
    struct Case {
        std::initializer_list<std::string> keys;
        orvalo_bool result;
        uint32_t holder;
        orvalo_bool by_other, missing;
    } cases[] = {
        {{"C"}, FALSO, kFree, FALSO, FALSO},
        {{"C", "A"}, CIERTO, 7, FALSO, FALSO},              // its own lock
        {{"A", "B", "missing"}, CIERTO, 9, CIERTO, FALSO},  // ends at B
        {{"missing", "B"}, FALSO, kFree, FALSO, CIERTO},    // ends at the missing key
        {{"A", "missing", "B"}, CIERTO, 7, FALSO, CIERTO},
        {{}, FALSO, kFree, FALSO, FALSO},
    };
    for (const Case& c : cases) {
        // These start values match no expected result, so an output the function forgot to write
        // shows up, even in the row with no keys.
        uint32_t holder = 12345;
        orvalo_bool by_other = 77, missing = 77;
        const orvalo_bool result = orvalo_hay_alguna_clave_bloqueada(&h, keys(c.keys).get(), 7,
                                                                     &holder, &by_other, &missing);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(by_other, c.by_other);
        EXPECT_EQ(missing, c.missing);
    }
    uint32_t holder = 0;
    orvalo_bool b = 0, m = 0;
    // Each call passes exactly one null output. The key list is empty, so the refusal cannot
    // depend on reaching a key.
    EXPECT_FATAL(orvalo_hay_alguna_clave_bloqueada(&h, keys({}).get(), 7, nullptr, &b, &m),
                 "(id_cliente_bloqueo) != NULL");
    EXPECT_FATAL(orvalo_hay_alguna_clave_bloqueada(&h, keys({}).get(), 7, &holder, nullptr, &m),
                 "(alguna_clave_bloqueada_por_otro_usuario) != NULL");
    EXPECT_FATAL(orvalo_hay_alguna_clave_bloqueada(&h, keys({}).get(), 7, &holder, &b, nullptr),
                 "(alguna_clave_inexistente) != NULL");
}

TEST(LiberaClave, FreesAndNullsTheString) {
    char* clave = orvalo_crea_clave("K");
    // Takes the address of the pointer so that it can clear it, which is what makes the second
    // call below harmless.
    orvalo_libera_clave(&clave);
    EXPECT_EQ(clave, nullptr);
    orvalo_libera_clave(&clave);  // a null string is accepted
    EXPECT_FATAL(orvalo_libera_clave(nullptr), "(clave) != NULL");
}

}  // namespace
