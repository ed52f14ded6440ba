// The relation operations: both sides of every relation kept in step, the
// checks that run before anything is stored, the tolerance of a handle opened
// for repair, reordering parents, the queries, and a randomised run against a
// simple model of the graph.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "idxrepara.h"
#include "include/idxrel.h"
#include "orvalo.h"
#include "platform/containers.h"
#include "platform/data_buffer.h"
#include "platform/region_lock.h"
#include "src/core/handle.h"
#include "src/index/index_file.h"
#include "src/relations/relation_store.h"
#include "src/storage/data_blocks.h"
#include "src/storage/free_space.h"
#include "src/storage/write_back.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace {

using Keys = std::vector<std::string>;

// Stores the bytes under a key through the public call. It returns nothing because ASSERT_EQ can
// only be used in a void function, and a failure leaves this helper, not the test that called it.
void put(orvalo_s& h, const std::string& key, const std::string& bytes) {
    orv::plat::DataBufferPtr d(orv::plat::data_buffer_from(std::as_bytes(std::span(bytes))));
    ASSERT_EQ(orvalo_escribe_datos(&h, key.c_str(), d.get()), CIERTO);
}

void save(orvalo_s& h) { orv::test::save_core(h); }

std::unique_ptr<orvalo_s> reopen(const std::string& base) { return orv::test::reopen_files(base); }

// Copies the keys out and frees the array, so the query helpers below can be used inside an
// expression without leaking.
Keys take(StringArray* a) {
    Keys k = a->items;
    StringArray_destroy(&a);
    return k;
}
Keys parents(orvalo_s& h, const std::string& key) {
    return take(orvalo_array_padres_clave(&h, key.c_str()));
}
Keys children(orvalo_s& h, const std::string& key) {
    return take(orvalo_array_hijos_clave(&h, key.c_str()));
}

// Stores one side of relations only (to build damaged graphs).
void store(orvalo_s& h, const std::string& key, const Keys& padres, const Keys& hijos) {
    // Only this key's record is written and the key at the other end is left alone, which is how
    // the tests get one-sided relations. The record is given up to store_relations and not freed
    // here.
    idxrel* r = orv::rel::make_record(nullptr, padres, hijos).release();
    orv::rel::store_relations(h, key, &r);
}

void set_children(orvalo_s& h, const std::string& key, const Keys& list) {
    // Owned here: a fatal error inside the call unwinds through this frame.
    std::unique_ptr<StringArray> a(orv::plat::new_string_array(list));
    // The list is only lent to the call. It stays with the pointer above, whether the call returns
    // or ends in a fatal error.
    orvalo_relaciona_varias_claves(&h, key.c_str(), a.get());
}

// What a relation operation may change: every key's relation block and
// lists, the free space and the pending relation blocks.
struct Snapshot {
    // Holds where the block lies as well as what it says. A block written again with the same
    // lists but in another place, or left pending, therefore makes two snapshots differ.
    struct Entry {
        std::string key;
        int64_t offset;
        uint32_t size;
        uint16_t pending;
        uint32_t slot;
        Keys padres, hijos;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
    uint64_t tam_fdatos;
    uint32_t free_count;
    uint64_t free_total;
    uint32_t pending_count;
    bool hay_cambios;
    bool operator==(const Snapshot&) const = default;
};

// Collects all the keys first and reads their records in a second pass, so that nothing is read
// while the index is being walked. Tests compare the result before and after an operation that
// must change nothing.
Snapshot snapshot(orvalo_s& h) {
    Snapshot s{};
    std::vector<std::string> keys;
    h.claves.for_each_from(0, [&](uint32_t, const orv::blqocup& e) {
        keys.emplace_back(e.key());
        // Returning true asks for the next entry, so the walk covers the whole index.
        return true;
    });
    for (const auto& k : keys) {
        const orv::blqocup* e = h.claves.get(k);
        orv::rel::IdxrelPtr r = orv::rel::read_relations(h, k);
        s.entries.push_back({k, e->offset_relaciones, e->tamanyo_relaciones, e->relacion_en_memoria,
                             e->posicion_relacion, r->padres->items, r->hijos->items});
    }
    s.tam_fdatos = h.tam_fdatos;
    // Count and total together also show space that was taken or given back without any key's
    // entry changing.
    s.free_count = h.libres->count();
    s.free_total = h.libres->total_size();
    s.pending_count = h.relaciones_en_memoria.count();
    s.hay_cambios = h.hay_cambios;
    return s;
}

// Tells whether a key has a relation block, and checks on the way that the entry is consistent:
// size 0 goes with the offset INTSAFE_INT64_MAX and with no other. The key must exist, as the
// entry is used without a null check.
bool has_block(orvalo_s& h, const std::string& key) {
    const orv::blqocup* e = h.claves.get(key);
    EXPECT_EQ(e->tamanyo_relaciones == 0, e->offset_relaciones == INTSAFE_INT64_MAX) << key;
    return e->tamanyo_relaciones != 0;
}

class RelationOps : public ::testing::Test {
protected:
    void SetUp() override {
        // Every key holds its own name as data, which lets later tests work out the expected bytes
        // from the key alone.
        for (const char* k : {"A", "B", "C", "D", "G", "K", "P", "S"}) put(*h, k, k);
    }

    // The order of these members matters. The path needs the directory and the handle needs the
    // path, and since destruction runs backwards the handle is gone before the directory is.
    orv::test::TempDir dir;
    std::string base = dir.file("db");
    std::unique_ptr<orvalo_s> h = orv::test::open_files(base);
};

TEST_F(RelationOps, RelatingTwiceLeavesOneRelationOnEachSide) {
    orvalo_relaciona_claves(h.get(), "P", "S");
    EXPECT_EQ(children(*h, "P"), (Keys{"S"}));
    EXPECT_EQ(parents(*h, "S"), (Keys{"P"}));
    EXPECT_TRUE(parents(*h, "P").empty());
    EXPECT_TRUE(children(*h, "S").empty());
    // Saving first clears the pending blocks and the change flag. If the repeated call stored
    // anything, the second snapshot would show it.
    save(*h);
    const Snapshot before = snapshot(*h);
    orvalo_relaciona_claves(h.get(), "P", "S");
    EXPECT_EQ(snapshot(*h), before);  // nothing stored again

    // Order of adding is kept on both sides.
    orvalo_relaciona_claves(h.get(), "P", "A");
    // A now has two parents, so this also checks that a new parent goes at the end of the child's
    // list.
    orvalo_relaciona_claves(h.get(), "G", "A");
    EXPECT_EQ(children(*h, "P"), (Keys{"S", "A"}));
    EXPECT_EQ(parents(*h, "A"), (Keys{"P", "G"}));
}

TEST_F(RelationOps, BadArgumentsAreRefusedBeforeAnythingChanges) {
    orvalo_relaciona_claves(h.get(), "P", "C");
    const Snapshot before = snapshot(*h);
    // In both lists the bad key stands second, after a valid "A". An operation that checked each
    // key only when it reached it would already have related A.
    StringArray* list_with_self = orv::plat::new_string_array({"A", "P"});
    StringArray* list_with_missing = orv::plat::new_string_array({"A", "missing"});
    // Stands in for the result that is not under test in the two null output cases.
    StringArray* out = nullptr;
    struct Case {
        const char* what;
        std::function<void()> op;
        const char* expression;
    };
    const std::vector<Case> cases = {
        {"relate to itself", [&] { orvalo_relaciona_claves(h.get(), "P", "P"); },
         "strcmp(clave_principal, clave_secundaria) != 0"},
        {"unrelate from itself", [&] { orvalo_elimina_relacion_claves(h.get(), "P", "P"); },
         "strcmp(clave_principal, clave_secundaria) != 0"},
        {"children holding the key",
         [&] { orvalo_relaciona_varias_claves(h.get(), "P", list_with_self); },
         "strcmp(clave_principal, clave_secundaria) != 0"},
        {"missing principal", [&] { orvalo_relaciona_claves(h.get(), "missing", "S"); },
         "existe_clave == CIERTO"},
        {"missing secondary", [&] { orvalo_relaciona_claves(h.get(), "P", "missing"); },
         "existe_clave == CIERTO"},
        {"unrelate missing", [&] { orvalo_elimina_relacion_claves(h.get(), "P", "missing"); },
         "existe_clave == CIERTO"},
        {"missing child in a list",
         [&] { orvalo_relaciona_varias_claves(h.get(), "P", list_with_missing); },
         "existe_clave == CIERTO"},
        {"remove children of missing", [&] { orvalo_elimina_relaciones_clave(h.get(), "missing"); },
         "existe_clave == CIERTO"},
        {"children of missing", [&] { take(orvalo_array_hijos_clave(h.get(), "missing")); },
         "existe_clave == CIERTO"},
        {"parents of missing", [&] { take(orvalo_array_padres_clave(h.get(), "missing")); },
         "existe_clave == CIERTO"},
        {"null handle", [&] { orvalo_relaciona_claves(nullptr, "P", "S"); }, "(fichero) != NULL"},
        {"null principal", [&] { orvalo_relaciona_claves(h.get(), nullptr, "S"); },
         "(clave_principal) != NULL"},
        {"null secondary", [&] { orvalo_elimina_relacion_claves(h.get(), "P", nullptr); },
         "(clave_secundaria) != NULL"},
        {"null list", [&] { orvalo_relaciona_varias_claves(h.get(), "P", nullptr); },
         "(claves_secundarias) != NULL"},
        {"null key", [&] { orvalo_elimina_relaciones_clave(h.get(), nullptr); }, "(clave) != NULL"},
        {"null padres", [&] { orvalo_array_padres_e_hijos_clave(h.get(), "P", nullptr, &out); },
         "(padres) != NULL"},
        {"null hijos", [&] { orvalo_array_padres_e_hijos_clave(h.get(), "P", &out, nullptr); },
         "(hijos) != NULL"},
        {"null order", [&] { orvalo_ordenada_relacion_padres_clave(h.get(), "C", nullptr); },
         "(padres_ord) != NULL"},
        {"null second database", [&] { orvalo_compara_relaciones(h.get(), nullptr, "P"); },
         "(fichero_b) != NULL"},
    };
    for (const Case& c : cases) {
        EXPECT_FATAL(c.op(), c.expression) << c.what;
        // Compared after every case and not once at the end, so a partial change is reported with
        // the call that made it.
        EXPECT_EQ(snapshot(*h), before) << c.what;
    }
    StringArray_destroy(&list_with_self);
    StringArray_destroy(&list_with_missing);
}

TEST_F(RelationOps, KeyTooLongForABlockIsRefusedBeforeEitherSideChanges) {
    // The length of a related key has to fit in one byte, so 255 is the longest that can be
    // related and 256 the first that cannot.
    const std::string longest(255, 'L');
    const std::string too_long(256, 'T');
    put(*h, longest, "x");
    // Storing data under the longer key works. It is only as a parent or a child that its length
    // is refused.
    put(*h, too_long, "x");
    orvalo_relaciona_claves(h.get(), "P", "C");
    save(*h);
    const Snapshot before = snapshot(*h);

    EXPECT_FATAL(orvalo_relaciona_claves(h.get(), "P", too_long.c_str()), "dato <= UCHAR_MAX");
    // Both directions are tried because each key is written in the other one's block: the long key
    // would be a child in P's block or a parent in it.
    EXPECT_FATAL(orvalo_relaciona_claves(h.get(), too_long.c_str(), "P"), "dato <= UCHAR_MAX");
    // Setting the children would first unrelate C: it must not.
    StringArray* list = orv::plat::new_string_array({"A", too_long});
    EXPECT_FATAL(orvalo_relaciona_varias_claves(h.get(), "P", list), "dato <= UCHAR_MAX");
    StringArray_destroy(&list);
    // C must still be a child of P, with the same blocks in the same places and nothing pending.
    EXPECT_EQ(snapshot(*h), before);

    orvalo_relaciona_claves(h.get(), "P", longest.c_str());
    // The longest key serves as a child of P and as the parent of S, so the limit holds in both
    // lists.
    orvalo_relaciona_claves(h.get(), longest.c_str(), "S");
    EXPECT_EQ(children(*h, "P"), (Keys{"C", longest}));
    EXPECT_EQ(parents(*h, "S"), (Keys{longest}));
}

TEST_F(RelationOps, ARecordThatCannotBeStoredAgainLeavesTheOtherSideUnchanged) {
    // K's block comes from an old index with 300-byte keys: it reads, but a
    // parent that long cannot be written in the current format. Relating K
    // to A would store A's side first; it must not.
    h->tamClave = 300;
    // An older block by hand: a parent count of 1, lowest byte first, one key of 300 bytes, then a
    // child count of 0. That makes 4 + 300 + 4 = 308 bytes.
    std::vector<unsigned char> old = {1, 0, 0, 0};
    old.insert(old.end(), 300, 'X');
    old.insert(old.end(), {0, 0, 0, 0});
    orv::blqocup* k = h->claves.get("K");
    // The space is reserved and the entry pointed at it before the bytes are handed over, so index
    // and free space agree about the block just as for one stored normally.
    const orv::Place place = orv::allocate(*h, static_cast<uint32_t>(old.size()));
    k->offset_relaciones = place.offset;
    k->tamanyo_relaciones = place.size;
    orv::make_pending(*h, *k, true, old);
    // Proves that the block can be read. The refusal below then comes from writing it again, not
    // from reading it.
    EXPECT_EQ(parents(*h, "K"), (Keys{std::string(300, 'X')}));

    // Taken after the block was planted, so the comparison covers the operation alone.
    const Snapshot before = snapshot(*h);
    // Relating K to A adds a child to K's record, which means writing its parents again as well,
    // and the 300-byte parent does not fit. The new key A is fine, so checking only the two names
    // passed in would not be enough.
    EXPECT_FATAL(orvalo_relaciona_claves(h.get(), "K", "A"), "dato <= UCHAR_MAX");
    EXPECT_EQ(snapshot(*h), before);
}

TEST_F(RelationOps, UnrelatingTheLastRelationRemovesBothBlocks) {
    orvalo_relaciona_claves(h.get(), "P", "S");
    save(*h);
    EXPECT_TRUE(has_block(*h, "P") && has_block(*h, "S"));
    orvalo_elimina_relacion_claves(h.get(), "P", "S");
    EXPECT_FALSE(has_block(*h, "P"));
    EXPECT_FALSE(has_block(*h, "S"));
    // Removing a block leaves no write behind for it: an empty record is not stored, its entry
    // just loses its place and size.
    EXPECT_EQ(h->relaciones_en_memoria.count(), 0u);
    // The index entries did change, so the index has to be written even though no relation block
    // is pending.
    EXPECT_TRUE(h->hay_cambios_en_idx);
    save(*h);
    // Reads the files back to see that the removal reached the disk and not only the entries in
    // memory.
    auto again = reopen(base);
    EXPECT_TRUE(children(*again, "P").empty());
    EXPECT_FALSE(has_block(*again, "S"));
    // The key can now be deleted: it has no relation block left.
    EXPECT_EQ(orvalo_borra_datos(again.get(), "S"), CIERTO);
}

TEST_F(RelationOps, UnrelatingKeysThatAreNotRelatedChangesNothing) {
    orvalo_relaciona_claves(h.get(), "P", "S");
    save(*h);
    const Snapshot before = snapshot(*h);
    // P is the parent of S, so asking for S as the parent of P finds nothing. Relations have a
    // direction.
    orvalo_elimina_relacion_claves(h.get(), "S", "P");  // the other direction
    orvalo_elimina_relacion_claves(h.get(), "A", "B");
    EXPECT_EQ(snapshot(*h), before);
}

TEST_F(RelationOps, UnrelatingMendsWhicheverSideStillRecordsIt) {
    // Unrelating has to look at both records separately. If it stopped as soon as one side lacked
    // the relation, the other side would keep it for good.
    store(*h, "P", {}, {"S"});  // P lists S; S does not list P
    orvalo_elimina_relacion_claves(h.get(), "P", "S");
    EXPECT_FALSE(has_block(*h, "P"));
    store(*h, "S", {"P"}, {});  // the other way round
    orvalo_elimina_relacion_claves(h.get(), "P", "S");
    EXPECT_FALSE(has_block(*h, "S"));
}

TEST_F(RelationOps, RemovingChildrenKeepsTheParents) {
    // The graph is G to K, K to A and B, and P to B. K is thus a child as well as a parent, and B
    // has a second parent that must survive.
    orvalo_relaciona_claves(h.get(), "G", "K");
    orvalo_relaciona_claves(h.get(), "K", "A");
    orvalo_relaciona_claves(h.get(), "K", "B");
    orvalo_relaciona_claves(h.get(), "P", "B");
    orvalo_elimina_relaciones_clave(h.get(), "K");
    EXPECT_EQ(parents(*h, "K"), (Keys{"G"}));
    EXPECT_TRUE(children(*h, "K").empty());
    // K was the only relation A had, so its block goes altogether, while B keeps one for P.
    EXPECT_FALSE(has_block(*h, "A"));
    EXPECT_EQ(parents(*h, "B"), (Keys{"P"}));
    EXPECT_EQ(children(*h, "G"), (Keys{"K"}));

    // Again, now without children: nothing changes at all.
    save(*h);
    // With everything saved, even an unnecessary rewrite of the same lists would show in the
    // snapshot or in hay_cambios.
    const Snapshot before = snapshot(*h);
    orvalo_elimina_relaciones_clave(h.get(), "K");
    orvalo_elimina_relaciones_clave(h.get(), "D");  // no relations at all
    EXPECT_EQ(snapshot(*h), before);
    EXPECT_FALSE(h->hay_cambios);
}

TEST_F(RelationOps, SettingChildrenUnrelatesTheOthersAndRelatesTheListInOrder) {
    for (const char* c : {"A", "B", "C"}) orvalo_relaciona_claves(h.get(), "P", c);
    // Gives B a parent besides P, to show that dropping B from P's children removes only P from
    // B's parents.
    orvalo_relaciona_claves(h.get(), "G", "B");
    // The given list decides which keys are children, not their order: A, B, C with the list C, D,
    // A loses B, keeps A and C, and gains D at the end.
    set_children(*h, "P", {"C", "D", "A"});
    // B went; C and A stay where they were; D is added at the end.
    EXPECT_EQ(children(*h, "P"), (Keys{"A", "C", "D"}));
    EXPECT_EQ(parents(*h, "B"), (Keys{"G"}));
    EXPECT_EQ(parents(*h, "D"), (Keys{"P"}));
    EXPECT_EQ(parents(*h, "A"), (Keys{"P"}));

    save(*h);
    const Snapshot before = snapshot(*h);
    // A list with the same children must cause no work: no child is unrelated and related again,
    // which would move it to the end.
    set_children(*h, "P", {"A", "C", "D"});  // the same set
    EXPECT_EQ(snapshot(*h), before);

    set_children(*h, "P", {});
    // P has no parents either, so an empty list leaves it without a block.
    EXPECT_FALSE(has_block(*h, "P"));
    for (const char* c : {"A", "C", "D"}) EXPECT_FALSE(has_block(*h, c)) << c;
    EXPECT_EQ(children(*h, "G"), (Keys{"B"}));
}

TEST_F(RelationOps, SettingChildrenWithoutUndoHandsBackThePreviousChildren) {
    for (const char* c : {"A", "B"}) orvalo_relaciona_claves(h.get(), "P", c);
    const Keys list = {"C"};
    // The previous children have to go somewhere, so the output pointer is required and a null one
    // is refused.
    EXPECT_FATAL(orv::rel::set_children_without_undo(*h, "P", list, nullptr),
                 "(copia_claves_secundarias) != NULL");
    StringArray* before = nullptr;
    orv::rel::set_children_without_undo(*h, "P", list, &before);
    ASSERT_NE(before, nullptr);
    // The result holds the children as they were before the call and belongs to the caller, who
    // frees it here through take.
    EXPECT_EQ(take(before), (Keys{"A", "B"}));
    EXPECT_EQ(children(*h, "P"), (Keys{"C"}));
}

TEST_F(RelationOps, OneSidedRelationsAreFatalUnlessTheHandleIsOpenedForRepair) {
    struct Case {
        const char* what;
        Keys p_children, s_parents;  // P's children and S's parents as stored
        const char* expression;
        Keys mended_p_children, mended_s_parents;
    };
    const std::vector<Case> cases = {
        {"the child lacks the parent", {"S"}, {}, "existe == CIERTO", {"S"}, {"P"}},
        {"the parent lacks the child", {}, {"P"}, "existe == FALSO", {"S"}, {"P"}},
    };
    for (const Case& c : cases) {
        // Each case gets a database of its own, so the relations mended in the first cannot hide
        // anything in the second.
        auto db = orv::test::open_files(dir.file(std::string("repair ") + c.what));
        for (const char* k : {"P", "S"}) put(*db, k, k);
        // Both records are written one side at a time, going round the checks of the normal
        // operations, which would not leave them in disagreement.
        store(*db, "P", {}, c.p_children);
        store(*db, "S", c.s_parents, {});
        const Snapshot before = snapshot(*db);
        // Relating looks at both sides. If P already lists S, S must list P (existe == CIERTO),
        // and if P does not, S must not either (existe == FALSO).
        EXPECT_FATAL(orvalo_relaciona_claves(db.get(), "P", "S"), c.expression) << c.what;
        EXPECT_EQ(snapshot(*db), before) << c.what;

        idxrepara_marca_para_reparar(db.get(), CIERTO);
        EXPECT_TRUE(db->abierta_para_reparar);
        // In repair mode the same call adds whichever side is missing and leaves the other as it
        // is, so both cases end with one relation on each side.
        orvalo_relaciona_claves(db.get(), "P", "S");
        EXPECT_EQ(children(*db, "P"), c.mended_p_children) << c.what;
        EXPECT_EQ(parents(*db, "S"), c.mended_s_parents) << c.what;
        idxrepara_marca_para_reparar(db.get(), FALSO);
        EXPECT_FALSE(db->abierta_para_reparar);
    }
    EXPECT_FATAL(idxrepara_marca_para_reparar(nullptr, CIERTO), "(fichero) != NULL");
}

TEST_F(RelationOps, SettingChildrenRefusesAChildThatLacksItsParent) {
    store(*h, "P", {}, {"S"});
    const Snapshot before = snapshot(*h);
    // S is not in the new list and would have to be unrelated, but it does not list P as its
    // parent. The call stops there, before A has been added.
    EXPECT_FATAL(set_children(*h, "P", {"A"}), "existe == CIERTO");
    EXPECT_EQ(snapshot(*h), before);
}

TEST_F(RelationOps, ReorderingParentsAcceptsOnlyAReorderingInEveryMode) {
    unsetenv("ENPRUEBA");  // the check holds outside test mode too
    // K ends up with the parents A, B and C in that order, which the cases below try to replace.
    for (const char* p : {"A", "B", "C"}) orvalo_relaciona_claves(h.get(), p, "K");
    save(*h);
    const Snapshot before = snapshot(*h);
    struct Case {
        const char* what;
        Keys order;
        const char* expression;
    };
    // The first two cases fail on the count alone. The other two have three keys as they should,
    // but lack A, so only looking up each present parent in the new order finds them out.
    const std::vector<Case> cases = {
        {"one fewer", {"C", "B"}, "num_padres == num_padres_ord"},
        {"one more", {"C", "B", "A", "D"}, "num_padres == num_padres_ord"},
        {"another key", {"C", "B", "D"}, "existe_en_ord == CIERTO"},
        {"a key twice", {"C", "B", "B"}, "existe_en_ord == CIERTO"},
    };
    for (const Case& c : cases) {
        StringArray* order = orv::plat::new_string_array(c.order);
        EXPECT_FATAL(orvalo_ordenada_relacion_padres_clave(h.get(), "K", &order), c.expression)
            << c.what;
        ASSERT_NE(order, nullptr) << c.what;  // refused: the caller keeps it
        StringArray_destroy(&order);
        EXPECT_EQ(snapshot(*h), before) << c.what;
    }
    StringArray* none = nullptr;
    EXPECT_FATAL(orvalo_ordenada_relacion_padres_clave(h.get(), "K", &none),
                 "(*padres_ord) != NULL");

    // This one has the same three keys in another order. The call takes the array over, and the
    // null pointer below shows it.
    StringArray* order = orv::plat::new_string_array({"C", "A", "B"});
    orvalo_ordenada_relacion_padres_clave(h.get(), "K", &order);
    EXPECT_EQ(order, nullptr);
    EXPECT_EQ(parents(*h, "K"), (Keys{"C", "A", "B"}));
    // The other side of each relation is not touched.
    for (const char* p : {"A", "B", "C"}) {
        // The result of the search is used without comparing it with the end, which holds because
        // the three keys were in the index when the snapshot was taken.
        const auto& was = *std::find_if(before.entries.begin(), before.entries.end(),
                                        [&](const Snapshot::Entry& e) { return e.key == p; });
        // An unchanged offset shows that the parent's block was not stored again. The order is
        // kept in K's record alone.
        EXPECT_EQ(h->claves.get(p)->offset_relaciones, was.offset) << p;
        EXPECT_EQ(children(*h, p), (Keys{"K"})) << p;
    }
}

TEST_F(RelationOps, BothListsAtOnce) {
    orvalo_relaciona_claves(h.get(), "G", "K");
    orvalo_relaciona_claves(h.get(), "K", "A");
    StringArray* p = nullptr;
    StringArray* c = nullptr;
    // The two arrays are separate results, and each is freed on its own by take.
    orvalo_array_padres_e_hijos_clave(h.get(), "K", &p, &c);
    EXPECT_EQ(take(p), (Keys{"G"}));
    EXPECT_EQ(take(c), (Keys{"A"}));
}

TEST_F(RelationOps, ComparingAKeyAcrossTwoDatabases) {
    auto other = orv::test::open_files(dir.file("other"));
    for (const char* k : {"A", "B", "K", "P"}) put(*other, k, k);
    // K has no relation block in either database, and two keys without relations are equal.
    EXPECT_EQ(orvalo_compara_relaciones(h.get(), other.get(), "K"), CIERTO);  // none in either

    orvalo_relaciona_claves(h.get(), "A", "K");
    EXPECT_EQ(orvalo_compara_relaciones(h.get(), other.get(), "K"), FALSO);
    // Asked both ways round, because the database that has the relation may be either argument.
    EXPECT_EQ(orvalo_compara_relaciones(other.get(), h.get(), "K"), FALSO);
    orvalo_relaciona_claves(other.get(), "A", "K");
    EXPECT_EQ(orvalo_compara_relaciones(h.get(), other.get(), "K"), CIERTO);

    // K now has the parents A and B here and A and P in the other database. The counts agree, so
    // the keys themselves must be compared.
    orvalo_relaciona_claves(h.get(), "B", "K");
    orvalo_relaciona_claves(other.get(), "P", "K");
    EXPECT_EQ(orvalo_compara_relaciones(h.get(), other.get(), "K"), FALSO);
    // S exists in the first database but not in the second, so the key has to be checked in both.
    EXPECT_FATAL(orvalo_compara_relaciones(h.get(), other.get(), "S"), "existe_clave == CIERTO");
}

TEST_F(RelationOps, EveryKeyWithItsDataAndRelationsInKeyOrder) {
    orvalo_relaciona_claves(h.get(), "P", "S");
    // S was related before A, so P's children are not in key order. The list of keys is sorted,
    // but each record must keep its own order.
    orvalo_relaciona_claves(h.get(), "P", "A");
    PointerArray* datos = nullptr;
    PointerArray* rels = nullptr;
    EXPECT_FATAL(orvalo_claves_del_fichero_y_relaciones(h.get(), nullptr, &rels),
                 "(out_datos_claves) != NULL");
    EXPECT_FATAL(orvalo_claves_del_fichero_y_relaciones(h.get(), &datos, nullptr),
                 "(out_relaciones_claves_opc) != NULL");
    // The three results run in parallel: item i of the data and of the records belongs to key i.
    SortedStringArray* keys = orvalo_claves_del_fichero_y_relaciones(h.get(), &datos, &rels);
    const Keys expected = {"A", "B", "C", "D", "G", "K", "P", "S"};
    ASSERT_EQ(keys->items, expected);
    // The sizes are asserted first, since the loop uses one index for all three arrays.
    ASSERT_EQ(datos->items.size(), expected.size());
    ASSERT_EQ(rels->items.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto* d = static_cast<const DataBuffer*>(datos->items[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->datos), d->ocupado), expected[i]);
        const auto* r = static_cast<const idxrel*>(rels->items[i]);
        EXPECT_EQ(r->padres->items, parents(*h, expected[i]));
        EXPECT_EQ(r->hijos->items, children(*h, expected[i]));
        // A key without relations still gets a record, with two empty lists and a null block.
        EXPECT_EQ(r->bloque != nullptr, has_block(*h, expected[i]));
    }
    SortedStringArray_destroy(&keys);
    // The pointer arrays do not know the type of their items, so each is given the function that
    // destroys its kind.
    PointerArray_destroy_all(&datos, DataBuffer_destroy_item);
    PointerArray_destroy_all(&rels, idxrel_destruye_item);
}

// Fits a string array to the callback that PointerArray_destroy_all expects. The local pointer is
// needed because StringArray_destroy takes an address.
extern "C" void destroy_string_array(void* a) {
    auto* arr = static_cast<StringArray*>(a);
    StringArray_destroy(&arr);
}

TEST_F(RelationOps, ReadingSeveralKeysGivesDataAndParentsInOrder) {
    orvalo_relaciona_claves(h.get(), "G", "K");
    orvalo_relaciona_claves(h.get(), "P", "K");
    // Asked for as K, A, G, but the sorted array puts them in the order A, G, K, and the results
    // follow that order.
    SortedStringArray* wanted = orv::plat::new_sorted_string_array({"K", "A", "G"});
    PointerArray* padres = nullptr;
    PointerArray* datos = orvalo_lee_datos_de_multiples_claves(h.get(), wanted, &padres);
    const Keys order = {"A", "G", "K"};
    // K's parents come in the order they were related. A and G have none, and their places hold
    // empty lists, so the positions still match the keys.
    const std::vector<Keys> expected_parents = {{}, {}, {"G", "P"}};
    ASSERT_EQ(datos->items.size(), 3u);
    ASSERT_EQ(padres->items.size(), 3u);
    for (size_t i = 0; i < order.size(); ++i) {
        const auto* d = static_cast<const DataBuffer*>(datos->items[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->datos), d->ocupado), order[i]);
        EXPECT_EQ(static_cast<const StringArray*>(padres->items[i])->items, expected_parents[i]);
    }
    PointerArray_destroy_all(&datos, DataBuffer_destroy_item);
    PointerArray_destroy_all(&padres, destroy_string_array);

    EXPECT_FATAL(orvalo_lee_datos_de_multiples_claves(h.get(), wanted, nullptr),
                 "(padres_de_claves) != NULL");
    EXPECT_FATAL(orvalo_lee_datos_de_multiples_claves(h.get(), nullptr, &padres),
                 "(claves) != NULL");
    SortedStringArray* with_missing = orv::plat::new_sorted_string_array({"A", "missing"});
    // The first key exists and only the second is missing, so the call must fail even though it
    // could have read part of the answer.
    EXPECT_FATAL(orvalo_lee_datos_de_multiples_claves(h.get(), with_missing, &padres),
                 "existe_clave == CIERTO");
    // A refused call leaves no array behind for the caller to free.
    EXPECT_EQ(padres, nullptr);
    SortedStringArray_destroy(&with_missing);
    SortedStringArray_destroy(&wanted);
}

// ---- A randomised run against a model --------------------------------------

// The graph as plain lists, changed the way the operations are specified.
class GraphModel {
public:
    // Looks only at the parent's list to find an existing relation. That is enough because every
    // method here changes both maps together. New keys go at the end of both lists.
    void relate(const std::string& p, const std::string& s) {
        if (contains(children_[p], s)) return;
        children_[p].push_back(s);
        parents_[s].push_back(p);
    }
    // Either key may be missing from the other's list, in which case nothing happens, just as in
    // the real operation.
    void unrelate(const std::string& p, const std::string& s) {
        erase_first(children_[p], s);
        erase_first(parents_[s], p);
    }
    void set_children(const std::string& p, const Keys& list) {
        Keys& c = children_[p];
        // Runs from the end so that erasing an item does not move those still to be visited. With
        // A, B, C and the list C, D, A, only B goes.
        for (size_t i = c.size(); i-- > 0;) {
            if (contains(list, c[i])) continue;
            // This has to come before the erase on the next line, which removes the string that
            // c[i] refers to.
            erase_first(parents_[c[i]], p);
            c.erase(c.begin() + static_cast<ptrdiff_t>(i));
        }
        // Children that stayed are skipped by relate, and so is a key that the list names twice.
        // Only new ones are added, in list order: D in the example, giving A, C, D.
        for (const auto& s : list) relate(p, s);
    }
    void remove_children(const std::string& k) {
        // The loop walks one map while it changes the other, so its list stays valid. It is
        // cleared only once every child has dropped the key.
        for (const auto& c : children_[k]) erase_first(parents_[c], k);
        children_[k].clear();
    }
    // Cannot be const, since looking up a key the map does not have yet creates an empty list for
    // it.
    const Keys& parents(const std::string& k) { return parents_[k]; }
    const Keys& children(const std::string& k) { return children_[k]; }

private:
    static bool contains(const Keys& v, const std::string& k) {
        return std::find(v.begin(), v.end(), k) != v.end();
    }
    static void erase_first(Keys& v, const std::string& k) {
        auto it = std::find(v.begin(), v.end(), k);
        if (it != v.end()) v.erase(it);
    }
    std::map<std::string, Keys> parents_, children_;
};

TEST(RelationGraph, RandomOperationsKeepBothSidesInStepWithTheModel) {
    // Every allocation and release is checked against the blocks' extent.
    setenv("CHEQUEA_BLOQUES_MEMORIA", "1", 1);
    orv::test::TempDir dir;
    const std::string base = dir.file("graph");
    auto h = orv::test::open_files(base);
    Keys keys;
    for (int i = 0; i < 10; ++i) keys.push_back("key" + std::to_string(i));
    for (const auto& k : keys) put(*h, k, "data " + k);

    GraphModel model;
    // The fixed seed makes a failing step come back in the next run. The distributions may give
    // other values with another standard library.
    std::mt19937 rng(20240611);
    auto pick = [&] {
        // The upper bound is included in the range, hence the minus one.
        return keys[std::uniform_int_distribution<size_t>(0, keys.size() - 1)(rng)];
    };
    // Draws again until the key differs, because relating a key to itself is a fatal error. It
    // would never end with fewer than two keys.
    auto pick_other = [&](const std::string& not_this) {
        std::string k;
        do k = pick();
        while (k == not_this);
        return k;
    };

    for (int step = 0; step < 3000; ++step) {
        // Of ten values, 0 to 4 relate, 5 and 6 unrelate, 7 and 8 set the children, and 9 removes
        // them all. Relating is the most frequent, so the graph does not stay empty.
        const int op = std::uniform_int_distribution<int>(0, 9)(rng);
        const std::string p = pick();
        if (op < 5) {
            const std::string s = pick_other(p);
            orvalo_relaciona_claves(h.get(), p.c_str(), s.c_str());
            model.relate(p, s);
        } else if (op < 7) {
            const std::string s = pick_other(p);
            orvalo_elimina_relacion_claves(h.get(), p.c_str(), s.c_str());
            model.unrelate(p, s);
        } else if (op < 9) {
            Keys list;
            const int n = std::uniform_int_distribution<int>(0, 4)(rng);
            // Keys are drawn independently, so a list may name one twice, and n may be 0, which
            // clears the children. Both are valid input that the operation and the model must
            // treat alike.
            for (int i = 0; i < n; ++i) list.push_back(pick_other(p));
            set_children(*h, p, list);
            model.set_children(p, list);
        } else {
            orvalo_elimina_relaciones_clave(h.get(), p.c_str());
            model.remove_children(p);
        }
        // True at steps 499, 999 and so on up to 2999, six times in all, so relations are changed
        // both before and after being read back from disk.
        if (step % 500 == 499) {
            save(*h);
            // The old handle is closed before the same files are opened again.
            h.reset();
            h = reopen(base);
        }
        // Every key is checked after every step, not only the ones just used, so damage to an
        // unrelated key is caught at the step that caused it. The lists are compared with their
        // order.
        for (const auto& k : keys) {
            ASSERT_EQ(parents(*h, k), model.parents(k)) << "step " << step << ", key " << k;
            ASSERT_EQ(children(*h, k), model.children(k)) << "step " << step << ", key " << k;
            // A block must exist exactly when the key has a parent or a child, so emptied records
            // may not linger.
            ASSERT_EQ(has_block(*h, k), !model.parents(k).empty() || !model.children(k).empty())
                << "step " << step << ", key " << k;
        }
    }
    // Symmetry itself, whatever the model says: every child lists its
    // parent as often as the parent lists the child.
    for (const auto& p : keys) {
        for (const auto& c : children(*h, p)) {
            // Kept in a variable because both iterators below have to come from the same list, and
            // each call returns a new one.
            const Keys cp = parents(*h, c);
            // Exactly one: zero would mean a one-sided relation, and two a parent recorded twice.
            EXPECT_EQ(std::count(cp.begin(), cp.end(), p), 1) << p << " -> " << c;
        }
    }
    // The environment belongs to the whole process, so the setting is removed for the tests that
    // run after this one.
    unsetenv("CHEQUEA_BLOQUES_MEMORIA");
}

}  // namespace
