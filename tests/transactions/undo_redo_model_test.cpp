// A randomised run of transactions (writes, deletes, relates, unrelates,
// replacing and removing children), with undos and redos in between, then
// everything undone and redone, before and after a close and a reopening:
// after every step the database must equal a simple model byte for byte,
// including the order of every key's parents and children (a relation made
// again is appended to both lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "orvalo.h"
#include "transactions/tx_support.h"

namespace {

using namespace orv::test::tx;

// The model: keys with their data and lists, and a history of undo steps.
class Model {
public:
    // One reversible step. Kinds: 0 created a key, 1 changed its data, 2 deleted it, 3 related two
    // keys, 4 unrelated them, 5 replaced the children. Applying a step rewrites it in place, so
    // kind and data describe the next application and not always the original change.
    struct Rec {
        int kind;
        std::string key;
        std::string data;  // kinds 1 and 2
        std::string sec;   // kinds 3 and 4
        Keys hijos;        // kind 5
    };

    // Each relation is held twice, as a child of one key and a parent of the other, and both sides
    // must change together.
    Contents keys;

    bool exists(const std::string& k) const { return keys.count(k) != 0; }

    // Writing the bytes a key already has records nothing. A new key is noted without data,
    // because undoing the creation picks up whatever data the key has by then.
    void write(const std::string& k, const std::string& d) {
        auto it = keys.find(k);
        if (it == keys.end()) {
            note({0, k, {}, {}, {}});
            keys[k].data = d;
        } else if (it->second.data != d) {
            note({1, k, it->second.data, {}, {}});
            it->second.data = d;
        }
    }
    // The key must exist and have no relations, since its name is not removed from the lists of
    // other keys.
    void erase(const std::string& k) {
        note({2, k, keys.at(k).data, {}, {}});
        keys.erase(k);
    }
    void relate(const std::string& p, const std::string& s) { relate_step(p, s, true); }
    void unrelate(const std::string& p, const std::string& s) {
        // Only a relation that exists is recorded; for unrelated keys the raw call below finds
        // nothing to drop.
        if (has(keys.at(p).hijos, s)) note({4, p, {}, s, {}});
        unrelate_raw(p, s);
    }
    // Kind 5 with the old list is recorded first, even if nothing changes, then a kind 3 for each
    // child added. With children a, b and the new list b, c, undoing removes c and then appends a,
    // giving b, a and not the earlier a, b.
    void set_children(const std::string& p, const Keys& list) {
        note({5, p, {}, {}, keys.at(p).hijos});
        set_children_raw(p, list, true);
    }
    void remove_children(const std::string& k) {
        Keys& hijos = keys.at(k).hijos;
        if (hijos.empty()) return;
        // The list is copied into the record before it is cleared, and a key without children
        // records nothing.
        note({5, k, {}, {}, hijos});
        for (const std::string& c : hijos) drop(keys.at(c).padres, k);
        hijos.clear();
    }

    // Transactions.
    void begin() { cur_.clear(); }
    void end() {
        // A transaction without changes adds no history entry and leaves the redo tail in place.
        if (cur_.empty()) return;
        // Everything after the current position is discarded: with 5 entries and pos_ 2, the first
        // 3 stay and the new one becomes index 3.
        history_.resize(static_cast<size_t>(pos_ + 1));
        history_.push_back(std::move(cur_));
        ++pos_;
        cur_.clear();
    }
    bool undo() {
        if (pos_ < 0) return false;
        std::vector<Rec>& t = history_[static_cast<size_t>(pos_--)];
        // Steps are undone last to first, because a later one may depend on an earlier one: a key
        // created and then related must lose the relation before it is erased.
        for (size_t i = t.size(); i-- > 0;) apply(t[i], true);
        return true;
    }
    bool redo() {
        if (static_cast<size_t>(pos_ + 1) >= history_.size()) return false;
        // Steps run in their original order, each as the undo left it, since both directions work
        // on the same stored records.
        for (Rec& r : history_[static_cast<size_t>(++pos_)]) apply(r, false);
        return true;
    }

private:
    static bool has(const Keys& ks, const std::string& k) {
        return std::find(ks.begin(), ks.end(), k) != ks.end();
    }
    static void drop(Keys& ks, const std::string& k) {
        auto it = std::find(ks.begin(), ks.end(), k);
        if (it != ks.end()) ks.erase(it);
    }
    void note(Rec r) {
        if (recording_) cur_.push_back(std::move(r));
    }
    // An existing relation keeps its place in both lists. Undo and redo pass record as false so
    // that replaying a step adds nothing to the current transaction.
    void relate_step(const std::string& p, const std::string& s, bool record) {
        Keys& hijos = keys.at(p).hijos;
        if (has(hijos, s)) return;
        if (record) note({3, p, {}, s, {}});
        hijos.push_back(s);
        Keys& padres = keys.at(s).padres;
        if (!has(padres, p)) padres.push_back(p);
    }
    void unrelate_raw(const std::string& p, const std::string& s) {
        drop(keys.at(p).hijos, s);
        drop(keys.at(s).padres, p);
    }
    void set_children_raw(const std::string& p, const Keys& list, bool record) {
        Keys& hijos = keys.at(p).hijos;
        // Going backwards keeps the indices still to be visited valid after an erase. Children
        // that stay keep their order, and missing ones are appended in list order: a, b with the
        // list c, b becomes b, c.
        for (size_t i = hijos.size(); i-- > 0;) {
            if (has(list, hijos[i])) continue;
            drop(keys.at(hijos[i]).padres, p);
            hijos.erase(hijos.begin() + static_cast<ptrdiff_t>(i));
        }
        for (const std::string& c : list) relate_step(p, c, record);
    }
    void apply(Rec& r, bool undo) {
        switch (r.kind) {
            // Kinds 0 and 2 turn into each other, so they ignore the direction: erasing stores the
            // data for the next creation, and creating gives it back.
            case 0:
                r.data = keys.at(r.key).data;
                keys.erase(r.key);
                r.kind = 2;
                break;
            case 2:
                keys[r.key].data = r.data;
                r.data.clear();
                r.kind = 0;
                break;
            case 1:
                std::swap(keys.at(r.key).data, r.data);
                break;
            case 3:
            case 4:
                // True for undoing kind 3 and for redoing kind 4, the two cases that remove the
                // relation; the other two make it.
                if ((r.kind == 3) == undo)
                    unrelate_raw(r.key, r.sec);
                else
                    relate_step(r.key, r.sec, false);
                break;
            case 5: {
                // The present children are copied before the swap and become the list for the
                // opposite application.
                Keys before = keys.at(r.key).hijos;
                set_children_raw(r.key, r.hijos, false);
                r.hijos = std::move(before);
                break;
            }
        }
    }

    bool recording_ = true;
    std::vector<Rec> cur_;
    std::vector<std::vector<Rec>> history_;
    // Index of the last transaction in effect, -1 when none is. Entries after it are the redo
    // tail.
    int pos_ = -1;
};

// Random choices depend only on the generator and the model, never on the database, so a wrong
// database cannot change the sequence of operations that follows.
class UndoRedoModel : public TxDb, public ::testing::WithParamInterface<uint32_t> {
protected:
    std::mt19937 rng{GetParam()};
    Model model;
    // So few keys make repeated writes, existing relations and shared parents frequent.
    static constexpr int kKeys = 8;

    // n must not be 0, as n - 1 would wrap around; callers make sure there is something to choose
    // from.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    std::string any_key() { return "k" + std::to_string(pick(kKeys)); }
    Keys existing() const {
        Keys ks;
        for (const auto& [k, v] : model.keys) ks.push_back(k);
        return ks;
    }

    // One random change, made in the database and in the model alike.
    void step() {
        const Keys ks = existing();
        // With fewer than two keys only a write is possible. Otherwise, out of ten values, 0 to 2
        // write, 3 deletes, 4 and 5 relate, 6 and 7 unrelate, 8 replaces the children and 9
        // removes them.
        const size_t what = ks.size() < 2 ? 0 : pick(10);
        if (what <= 2) {
            const std::string k = any_key();
            // A small alphabet, so that rewriting the same bytes happens.
            std::string d(1 + pick(6), 'a');
            for (char& c : d) c = static_cast<char>('a' + pick(3));
            put(h, k, d);
            model.write(k, d);
        } else if (what == 3) {
            // Only keys without parents and children are candidates, as the model's erase
            // requires.
            Keys loose;
            for (const std::string& k : ks)
                if (model.keys.at(k).padres.empty() && model.keys.at(k).hijos.empty())
                    loose.push_back(k);
            if (loose.empty()) return;
            const std::string k = loose[pick(loose.size())];
            del(h, k);
            model.erase(k);
        } else if (what <= 5) {
            const std::string p = ks[pick(ks.size())];
            std::string s = ks[pick(ks.size())];
            if (s == p) return;
            relate(h, p, s);
            model.relate(p, s);
        } else if (what <= 7) {
            // Often the two keys are not related at all.
            const std::string p = ks[pick(ks.size())];
            const std::string s = ks[pick(ks.size())];
            if (s == p) return;
            unrelate(h, p, s);
            model.unrelate(p, s);
        } else if (what == 8) {
            const std::string p = ks[pick(ks.size())];
            Keys list;
            for (const std::string& k : ks)
                if (k != p && pick(2) == 0) list.push_back(k);
            // Shuffling makes the list order differ from key order, so the order in which new
            // children are appended is put to the test. The list may also be empty, which removes
            // all children.
            std::shuffle(list.begin(), list.end(), rng);
            set_children(h, p, list);
            model.set_children(p, list);
        } else {
            const std::string k = ks[pick(ks.size())];
            remove_children(h, k);
            model.remove_children(k);
        }
    }

    // A failed ASSERT returns only from this helper, so callers have to look at HasFatalFailure
    // themselves.
    void expect_same(const char* when, int i) {
        ASSERT_EQ(contents(h), model.keys) << when << " " << i << "\ndatabase:\n"
                                           << describe(contents(h)) << "model:\n"
                                           << describe(model.keys);
    }

    // Undoes everything and redoes everything, checking every step.
    void undo_and_redo_all() {
        int undone = 0;
        for (;; ++undone) {
            // Database and model must run out of transactions at the same step; the shared false
            // ends the loop.
            const bool db = orvalo_deshacer_transaccion(h, nullptr) == CIERTO;
            ASSERT_EQ(db, model.undo());
            if (!db) break;
            expect_same("undo", undone);
        }
        // The run began with an empty database, so undoing the whole history must lead back to
        // one.
        EXPECT_TRUE(model.keys.empty());
        for (int i = 0;; ++i) {
            const bool db = orvalo_rehacer_transaccion(h, nullptr) == CIERTO;
            ASSERT_EQ(db, model.redo());
            if (!db) {
                EXPECT_EQ(i, undone);
                break;
            }
            expect_same("redo", i);
        }
    }
};

TEST_P(UndoRedoModel, EveryUndoAndRedoMatchesTheModel) {
    for (int t = 0; t < 150; ++t) {
        begin(h, L"step", static_cast<uint16_t>(t));
        model.begin();
        // Some steps return without changing anything, so a transaction can turn out empty, and
        // both sides must then treat it alike.
        const size_t changes = 1 + pick(6);
        for (size_t c = 0; c < changes; ++c) step();
        end(h);
        model.end();
        expect_same("transaction", t);
        // Now and then walk back and forth, so that later transactions
        // discard redo tails and toggled records are applied again.
        if (pick(5) == 0) {
            // Up to three steps back but at most one forward, so a redo tail often remains for the
            // next transaction to discard. Early in the run there may be fewer to undo, and both
            // sides must then refuse.
            const size_t back = 1 + pick(3);
            for (size_t i = 0; i < back; ++i)
                ASSERT_EQ(orvalo_deshacer_transaccion(h, nullptr) == CIERTO, model.undo());
            expect_same("walk back", t);
            if (pick(2) == 0) {
                ASSERT_EQ(orvalo_rehacer_transaccion(h, nullptr) == CIERTO, model.redo());
                expect_same("walk forward", t);
            }
        }
        if (HasFatalFailure()) return;
    }
    undo_and_redo_all();
    if (HasFatalFailure()) return;

    // The history and the records as toggled so far survive the close.
    orvalo_cierra_fichero(&h);
    // The model is kept as it is, so the reopened file is checked against the state and history
    // from before the close.
    h = reopen();
    ASSERT_NE(h, nullptr);
    expect_same("reopened", 0);
    undo_and_redo_all();
}

// Each seed is a separate run, and a failing one can be repeated with the same sequence of
// operations.
INSTANTIATE_TEST_SUITE_P(Seeds, UndoRedoModel, ::testing::Values(1u, 7u, 2024u));

}  // namespace
