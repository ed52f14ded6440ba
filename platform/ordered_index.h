// OrderedIndex: a sequence of small values kept in the caller's order, with
// O(log n) access by position and by comparison.
//
// The tree is a counted B+tree. Items live in leaves of about 1 KiB that are
// linked in order, so walking forward costs O(1) per item. Every inner node
// keeps, for each child, the number of items below it (which turns a position
// into a path and back) and the child's first item (which lets a search by
// comparison descend once). The tree never compares items itself: insert_at
// trusts the caller to keep the order, and lower_bound takes the comparison.
//
// Fill: every node except the root and the last node of its level holds at
// least half its capacity. The last node of a level may hold less because
// appending at the end splits a full node by starting a new one, which keeps
// trees built in order packed.
//
// Out-of-range positions are fatal internal errors. Every change invalidates
// cursors. Not thread safe (the library runs on one thread at a time).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"

namespace orv::plat {

namespace ordered_index_detail {

// Items per leaf: a leaf of about 1 KiB (124 pointers), kept within 8..128.
constexpr size_t default_leaf_capacity(size_t item_size) {
    size_t cap = (1024 - 32) / item_size;
    if (cap < 8) cap = 8;
    if (cap > 128) cap = 128;
    return cap;
}

// Splits `total` items into nodes of at most `cap`, all full but the last
// two, which are evened out when the last would hold fewer than `min`.
inline std::vector<size_t> packed_sizes(size_t total, size_t cap, size_t min) {
    std::vector<size_t> sizes;
    if (total == 0) return sizes;
    const size_t pieces = (total + cap - 1) / cap;
    sizes.assign(pieces, cap);
    sizes.back() = total - (pieces - 1) * cap;
    if (pieces >= 2 && sizes.back() < min) {
        const size_t pair = sizes[pieces - 2] + sizes[pieces - 1];
        sizes[pieces - 2] = (pair + 1) / 2;
        sizes[pieces - 1] = pair / 2;
    }
    return sizes;
}

// Inserts value at a[at] in an array holding n elements (room for n + 1).
template <class A>
void array_insert(A* a, size_t n, size_t at, A value) {
    std::move_backward(a + at, a + n, a + n + 1);
    a[at] = std::move(value);
}

// Removes a[at] from an array holding n elements; the vacated last slot is
// reset (for owning pointers this releases what was removed).
template <class A>
void array_erase(A* a, size_t n, size_t at) {
    std::move(a + at + 1, a + n, a + at);
    a[n - 1] = A{};
}

// Inserts value at position `at` of the full array src (cap elements) and
// splits the cap + 1 elements: the first left_n stay in src, the rest go to
// dst (empty).
template <class A>
void array_split_insert(A* src, A* dst, size_t cap, size_t at, A value, size_t left_n) {
    if (at < left_n) {
        std::move(src + left_n - 1, src + cap, dst);
        std::move_backward(src + at, src + left_n - 1, src + left_n);
        src[at] = std::move(value);
    } else {
        const size_t dst_at = at - left_n;
        std::move(src + left_n, src + at, dst);
        dst[dst_at] = std::move(value);
        std::move(src + at, src + cap, dst + dst_at + 1);
    }
}

}  // namespace ordered_index_detail

template <class T, size_t LeafCap = ordered_index_detail::default_leaf_capacity(sizeof(T)),
          size_t InnerCap = 64>
class OrderedIndex {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "OrderedIndex holds small plain values (pointers, integers)");
    static_assert(LeafCap >= 4 && LeafCap <= 0xFFFF, "leaf capacity out of range");
    static_assert(InnerCap >= 4 && InnerCap <= 0xFFFF, "inner capacity out of range");

    struct Node;
    struct Leaf;
    struct Inner;

public:
    static constexpr size_t kLeafCapacity = LeafCap;
    static constexpr size_t kInnerCapacity = InnerCap;

    // A forward iterator over the items from a position on. Any change of
    // the index invalidates it.
    class Cursor {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        Cursor() = default;
        const T& operator*() const {
            ORV_CHECK(leaf_ != nullptr);
            return leaf_->items[index_];
        }
        const T* operator->() const { return &**this; }
        Cursor& operator++() {
            ORV_CHECK(leaf_ != nullptr);
            if (++index_ == leaf_->n) {
                leaf_ = leaf_->next;
                index_ = 0;
            }
            return *this;
        }
        Cursor operator++(int) {
            Cursor before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Cursor&) const = default;

    private:
        friend class OrderedIndex;
        Cursor(const Leaf* leaf, uint32_t index) : leaf_(leaf), index_(index) {}
        const Leaf* leaf_ = nullptr;  // nullptr: past the end
        uint32_t index_ = 0;
    };

    OrderedIndex() = default;
    OrderedIndex(const OrderedIndex&) = delete;
    OrderedIndex& operator=(const OrderedIndex&) = delete;
    OrderedIndex(OrderedIndex&& other) noexcept { swap(other); }
    OrderedIndex& operator=(OrderedIndex&& other) noexcept {
        if (this != &other) {
            OrderedIndex gone(std::move(other));
            swap(gone);
        }
        return *this;
    }
    ~OrderedIndex() = default;

    void swap(OrderedIndex& other) noexcept {
        std::swap(root_, other.root_);
        std::swap(size_, other.size_);
        std::swap(height_, other.height_);
        std::swap(first_, other.first_);
        std::swap(last_, other.last_);
        std::swap(leaves_, other.leaves_);
        std::swap(inners_, other.inners_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Removes every item. O(n).
    void clear() {
        root_.reset();
        size_ = 0;
        height_ = 0;
        first_ = last_ = nullptr;
        leaves_ = inners_ = 0;
    }

    // The item at pos (select).
    const T& at(size_t pos) const {
        ORV_CHECK(pos < size_);
        size_t local = 0;
        return descend(pos, nullptr, &local)->items[local];
    }

    // Replaces the item at pos; the caller keeps the order.
    void set_at(size_t pos, T value) {
        ORV_CHECK(pos < size_);
        Step path[kMaxHeight];
        size_t local = 0;
        Leaf* leaf = descend(pos, path, &local);
        leaf->items[local] = value;
        if (local == 0) set_keys_of_subtrees_starting_here(path, value);
    }

    // Inserts value so that it ends up at pos (0..size()); the caller keeps
    // the order.
    void insert_at(size_t pos, T value) {
        ORV_CHECK(pos <= size_);
        if (!root_) {
            start_with(value);
            return;
        }
        Step path[kMaxHeight];
        size_t local = 0;
        Leaf* leaf = descend_for_insert(pos, path, &local);
        insert_into(path, leaf, local, value);
        if (pos == 0) refresh_keys_at(0);
    }

    // Appends value after the last item; O(height) when items arrive in
    // order, and the nodes it fills stay packed.
    void push_back(T value) {
        if (!root_) {
            start_with(value);
            return;
        }
        Step path[kMaxHeight];
        Node* node = root_.get();
        for (size_t level = 0; level < height_; ++level) {
            Inner* inner = static_cast<Inner*>(node);
            const uint32_t last = inner->n - 1;
            path[level] = Step{inner, last, 0};
            node = inner->children[last].get();
        }
        Leaf* leaf = static_cast<Leaf*>(node);
        insert_into(path, leaf, leaf->n, value);
    }

    // Replaces the contents with items (in order, as the caller guarantees),
    // built bottom-up in packed nodes. O(n). On a failed allocation the index
    // keeps its old contents.
    void bulk_load(std::span<const T> items) {
        OrderedIndex built;
        built.build_packed(items);
        swap(built);
    }

    // Removes the item at pos and returns it.
    T erase_at(size_t pos) {
        ORV_CHECK(pos < size_);
        Step path[kMaxHeight];
        size_t local = 0;
        Leaf* leaf = descend(pos, path, &local);
        const T value = leaf->items[local];
        ordered_index_detail::array_erase(leaf->items, leaf->n, local);
        --leaf->n;
        for (size_t level = 0; level < height_; ++level)
            --path[level].node->counts[path[level].index];
        --size_;
        if (size_ == 0) {
            clear();
            return value;
        }
        rebalance_after_erase(path);
        // The removed item was the first of every subtree that began at pos;
        // the item that follows it takes its place as their key.
        if (local == 0 && pos < size_) refresh_keys_at(pos);
        return value;
    }

    // The first position whose item is not before the probe, where
    // before_probe(item) tells whether item orders before it. Any predicate
    // that holds for a prefix of the sequence works (item <= probe gives the
    // upper bound). One descent, with about log2(n) calls of the predicate.
    template <class Pred>
    size_t lower_bound(Pred&& before_probe) const {
        return lower_bound(std::forward<Pred>(before_probe), nullptr);
    }
    // The same, and *at (when given) receives a cursor on the item at that
    // position, or end(): a lookup costs one descent, not a second select.
    template <class Pred>
    size_t lower_bound(Pred&& before_probe, Cursor* at) const {
        if (at) *at = end();
        if (!root_) return 0;
        const Node* node = root_.get();
        size_t rank = 0;
        for (size_t level = 0; level < height_; ++level) {
            const Inner* inner = static_cast<const Inner*>(node);
            // The answer lies in the last child whose first item is before
            // the probe (possibly at its end), or in child 0.
            uint32_t lo = 1, hi = inner->n;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (before_probe(inner->keys[mid]))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            const uint32_t child = lo - 1;
            for (uint32_t i = 0; i < child; ++i) rank += inner->counts[i];
            node = inner->children[child].get();
        }
        const Leaf* leaf = static_cast<const Leaf*>(node);
        uint32_t lo = 0, hi = leaf->n;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (before_probe(leaf->items[mid]))
                lo = mid + 1;
            else
                hi = mid;
        }
        if (at) {
            if (lo < leaf->n)
                *at = Cursor(leaf, lo);
            else if (leaf->next != nullptr && leaf->next->n > 0)
                *at = Cursor(leaf->next, 0);
        }
        return rank + lo;
    }

    Cursor begin() const { return size_ == 0 ? Cursor() : Cursor(first_, 0); }
    Cursor end() const { return Cursor(); }
    // A cursor on the item at pos; pos == size() gives end().
    Cursor cursor_at(size_t pos) const {
        ORV_CHECK(pos <= size_);
        if (pos == size_) return end();
        size_t local = 0;
        const Leaf* leaf = descend(pos, nullptr, &local);
        return Cursor(leaf, static_cast<uint32_t>(local));
    }

    // Calls fn(item) for the items from pos on, in order, until fn returns
    // false. fn must not change the index.
    template <class Fn>
    void for_each_from(size_t pos, Fn&& fn) const {
        ORV_CHECK(pos <= size_);
        if (pos == size_) return;
        size_t local = 0;
        const Leaf* leaf = descend(pos, nullptr, &local);
        for (; leaf != nullptr; leaf = leaf->next, local = 0) {
            for (size_t i = local; i < leaf->n; ++i)
                if (!fn(leaf->items[i])) return;
        }
    }

    // Bytes the index holds: its nodes and itself.
    size_t memory_bytes() const {
        return leaves_ * sizeof(Leaf) + inners_ * sizeof(Inner) + sizeof(*this);
    }
    // Number of inner levels above the leaves (0: the root is a leaf).
    size_t height() const { return height_; }

    // Verifies the whole structure (counts, keys, links, fill, node totals);
    // a violation is a fatal internal error. O(n); for tests.
    void check_invariants() const {
        if (!root_) {
            ORV_CHECK(size_ == 0 && height_ == 0 && first_ == nullptr && last_ == nullptr);
            ORV_CHECK(leaves_ == 0 && inners_ == 0);
            return;
        }
        Audit audit;
        const Node* root = root_.get();
        size_t total = 0;
        T first{};
        audit_node(root, 0, true, &audit, &total, &first);
        ORV_CHECK(total == size_);
        ORV_CHECK(audit.leaves == leaves_ && audit.inners == inners_);
        ORV_CHECK(audit.previous_leaf == last_);
        if (height_ > 0) ORV_CHECK(static_cast<const Inner*>(root)->n >= 2);
    }

private:
    // Deep enough for any size_t count: non-last inner nodes hold at least
    // two children.
    static constexpr size_t kMaxHeight = 72;
    static constexpr uint32_t kLeafMin = LeafCap / 2;
    static constexpr uint32_t kInnerMin = InnerCap / 2;

    struct Node {
        virtual ~Node() = default;
        uint32_t n = 0;  // items of a leaf, children of an inner node
    };
    struct Leaf final : Node {
        Leaf* prev = nullptr;
        Leaf* next = nullptr;
        T items[LeafCap];
    };
    struct Inner final : Node {
        T keys[InnerCap];         // first item of each child's subtree
        size_t counts[InnerCap];  // items in each child's subtree
        std::unique_ptr<Node> children[InnerCap];
    };

    // One level of a descent: the inner node, the child taken, and the
    // position within that child.
    struct Step {
        Inner* node;
        uint32_t index;
        size_t offset;
    };

    struct Audit {
        size_t leaves = 0;
        size_t inners = 0;
        const Leaf* previous_leaf = nullptr;
    };

    static std::unique_ptr<Leaf> new_leaf() { return std::make_unique_for_overwrite<Leaf>(); }
    static std::unique_ptr<Inner> new_inner() { return std::make_unique_for_overwrite<Inner>(); }
    static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
    static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }

    void start_with(T value) {
        auto leaf = new_leaf();
        leaf->items[0] = value;
        leaf->n = 1;
        first_ = last_ = leaf.get();
        root_ = std::move(leaf);
        size_ = 1;
        leaves_ = 1;
    }

    // The leaf holding position pos (< size_) and the index in it; path
    // receives the inner nodes on the way when given.
    Leaf* descend(size_t pos, Step* path, size_t* local) const {
        Node* node = root_.get();
        for (size_t level = 0; level < height_; ++level) {
            Inner* inner = as_inner(node);
            uint32_t i = 0;
            while (pos >= inner->counts[i]) pos -= inner->counts[i++];
            if (path != nullptr) path[level] = Step{inner, i, pos};
            node = inner->children[i].get();
        }
        *local = pos;
        return as_leaf(node);
    }

    // As descend, for an insertion at pos (<= size_): a position on the
    // boundary of two children goes to the end of the first, so that no
    // child's first item changes (except at position 0).
    Leaf* descend_for_insert(size_t pos, Step* path, size_t* local) {
        Node* node = root_.get();
        for (size_t level = 0; level < height_; ++level) {
            Inner* inner = as_inner(node);
            uint32_t i = 0;
            while (i + 1 < inner->n && pos > inner->counts[i]) pos -= inner->counts[i++];
            path[level] = Step{inner, i, pos};
            node = inner->children[i].get();
        }
        *local = pos;
        return as_leaf(node);
    }

    static T first_of(const Node* node, bool is_leaf) {
        return is_leaf ? static_cast<const Leaf*>(node)->items[0]
                       : static_cast<const Inner*>(node)->keys[0];
    }

    static size_t total_of(const Inner* inner) {
        size_t total = 0;
        for (uint32_t i = 0; i < inner->n; ++i) total += inner->counts[i];
        return total;
    }

    void insert_into(Step* path, Leaf* leaf, size_t local, T value) {
        if (leaf->n < LeafCap) {
            ordered_index_detail::array_insert(leaf->items, leaf->n, local, value);
            ++leaf->n;
            for (size_t level = 0; level < height_; ++level)
                ++path[level].node->counts[path[level].index];
            ++size_;
            return;
        }
        split_and_insert(path, leaf, local, value);
        ++size_;
    }

    // Inserts into a full leaf: splits it, and every full inner node above
    // it, growing a new root when the root splits.
    void split_and_insert(Step* path, Leaf* leaf, size_t local, T value) {
        // Allocate every node the split needs first, so that a failed
        // allocation leaves the tree as it was.
        size_t level = height_;
        while (level > 0 && path[level - 1].node->n == InnerCap) --level;
        const size_t inner_splits = height_ - level;
        const bool grows = (level == 0);
        if (grows) ORV_CHECK(height_ + 1 < kMaxHeight);
        std::unique_ptr<Leaf> right_leaf = new_leaf();
        std::unique_ptr<Inner> spare[kMaxHeight + 1];
        for (size_t k = 0; k < inner_splits + (grows ? 1 : 0); ++k) spare[k] = new_inner();
        size_t next_spare = 0;

        // Appending at the very end starts a new leaf (and new inner nodes)
        // rather than halving the full ones: a tree built in order stays
        // packed.
        const bool appending = (leaf->next == nullptr && local == leaf->n);
        const size_t left_n = appending ? LeafCap : (LeafCap + 2) / 2;
        Leaf* right = right_leaf.get();
        ordered_index_detail::array_split_insert(leaf->items, right->items, LeafCap, local, value,
                                                 left_n);
        right->n = static_cast<uint32_t>(LeafCap + 1 - left_n);
        leaf->n = static_cast<uint32_t>(left_n);
        right->prev = leaf;
        right->next = leaf->next;
        if (leaf->next != nullptr)
            leaf->next->prev = right;
        else
            last_ = right;
        leaf->next = right;
        ++leaves_;

        std::unique_ptr<Node> carry = std::move(right_leaf);
        size_t carry_count = right->n;
        T carry_key = right->items[0];
        size_t left_count = leaf->n;
        for (size_t l = height_; l-- > 0;) {
            Inner* parent = path[l].node;
            const uint32_t at = path[l].index + 1;
            // Items below the parent grew by one, wherever they went.
            parent->counts[path[l].index] = left_count;
            if (parent->n < InnerCap) {
                for (size_t up = 0; up < l; ++up) ++path[up].node->counts[path[up].index];
                ordered_index_detail::array_insert(parent->keys, parent->n, at, carry_key);
                ordered_index_detail::array_insert(parent->counts, parent->n, at, carry_count);
                ordered_index_detail::array_insert(parent->children, parent->n, at,
                                                   std::move(carry));
                ++parent->n;
                return;
            }
            std::unique_ptr<Inner> sibling = std::move(spare[next_spare++]);
            Inner* r = sibling.get();
            r->n = 0;
            const size_t keep = appending ? InnerCap : (InnerCap + 2) / 2;
            ordered_index_detail::array_split_insert(parent->keys, r->keys, InnerCap, at, carry_key,
                                                     keep);
            ordered_index_detail::array_split_insert(parent->counts, r->counts, InnerCap, at,
                                                     carry_count, keep);
            ordered_index_detail::array_split_insert(parent->children, r->children, InnerCap, at,
                                                     std::move(carry), keep);
            r->n = static_cast<uint32_t>(InnerCap + 1 - keep);
            parent->n = static_cast<uint32_t>(keep);
            ++inners_;
            left_count = total_of(parent);
            carry_count = total_of(r);
            carry_key = r->keys[0];
            carry = std::move(sibling);
        }
        // The root split: a new root above the two halves.
        std::unique_ptr<Inner> root = std::move(spare[next_spare++]);
        root->keys[0] = first_of(root_.get(), height_ == 0);
        root->counts[0] = left_count;
        root->children[0] = std::move(root_);
        root->keys[1] = carry_key;
        root->counts[1] = carry_count;
        root->children[1] = std::move(carry);
        root->n = 2;
        root_ = std::move(root);
        ++height_;
        ++inners_;
    }

    // Restores the fill after an erase, from the leaf's parent up: a node
    // under half full borrows from a sibling or merges with it; a merge takes
    // a child from the parent, which may then need the same.
    void rebalance_after_erase(Step* path) {
        for (size_t l = height_; l-- > 0;) {
            const bool child_is_leaf = (l + 1 == height_);
            const bool removed = child_is_leaf ? fix_leaf(path[l].node, path[l].index)
                                               : fix_inner(path[l].node, path[l].index);
            if (!removed) break;
        }
        while (height_ > 0 && as_inner(root_.get())->n == 1) {
            root_ = std::move(as_inner(root_.get())->children[0]);
            --height_;
            --inners_;
        }
    }

    void unlink(Leaf* leaf) {
        if (leaf->prev != nullptr)
            leaf->prev->next = leaf->next;
        else
            first_ = leaf->next;
        if (leaf->next != nullptr)
            leaf->next->prev = leaf->prev;
        else
            last_ = leaf->prev;
    }

    static void remove_child(Inner* parent, uint32_t at) {
        ordered_index_detail::array_erase(parent->keys, parent->n, at);
        ordered_index_detail::array_erase(parent->counts, parent->n, at);
        ordered_index_detail::array_erase(parent->children, parent->n, at);
        --parent->n;
    }

    // Fixes parent's leaf child i when it is under half full; true when the
    // parent lost a child.
    bool fix_leaf(Inner* parent, uint32_t i) {
        Leaf* x = as_leaf(parent->children[i].get());
        if (x->n >= kLeafMin) return false;
        if (parent->n == 1) {
            // The only child (the end of the last level): kept unless empty.
            if (x->n > 0) return false;
            unlink(x);
            remove_child(parent, 0);
            --leaves_;
            return true;
        }
        const uint32_t li = i > 0 ? i - 1 : 0;
        const uint32_t ri = li + 1;
        Leaf* l = as_leaf(parent->children[li].get());
        Leaf* r = as_leaf(parent->children[ri].get());
        if (l->n + r->n <= LeafCap) {
            std::copy(r->items, r->items + r->n, l->items + l->n);
            l->n += r->n;
            parent->counts[li] += parent->counts[ri];
            parent->keys[li] = l->items[0];
            unlink(r);
            remove_child(parent, ri);
            --leaves_;
            return true;
        }
        if (l->n < r->n) {
            const uint32_t k = (r->n - l->n) / 2;
            std::copy(r->items, r->items + k, l->items + l->n);
            std::copy(r->items + k, r->items + r->n, r->items);
            l->n += k;
            r->n -= k;
        } else {
            const uint32_t k = (l->n - r->n) / 2;
            std::copy_backward(r->items, r->items + r->n, r->items + r->n + k);
            std::copy(l->items + l->n - k, l->items + l->n, r->items);
            l->n -= k;
            r->n += k;
        }
        parent->counts[li] = l->n;
        parent->counts[ri] = r->n;
        parent->keys[li] = l->items[0];
        parent->keys[ri] = r->items[0];
        return false;
    }

    // Fixes parent's inner child i when it is under half full; true when the
    // parent lost a child.
    bool fix_inner(Inner* parent, uint32_t i) {
        Inner* x = as_inner(parent->children[i].get());
        if (x->n >= kInnerMin) return false;
        if (parent->n == 1) {
            if (x->n > 0) return false;
            remove_child(parent, 0);
            --inners_;
            return true;
        }
        const uint32_t li = i > 0 ? i - 1 : 0;
        const uint32_t ri = li + 1;
        Inner* l = as_inner(parent->children[li].get());
        Inner* r = as_inner(parent->children[ri].get());
        if (l->n + r->n <= InnerCap) {
            move_children(r, 0, r->n, l, l->n);
            l->n += r->n;
            r->n = 0;
            parent->counts[li] += parent->counts[ri];
            parent->keys[li] = l->keys[0];
            remove_child(parent, ri);
            --inners_;
            return true;
        }
        size_t moved = 0;
        if (l->n < r->n) {
            const uint32_t k = (r->n - l->n) / 2;
            for (uint32_t j = 0; j < k; ++j) moved += r->counts[j];
            move_children(r, 0, k, l, l->n);
            move_children(r, k, r->n - k, r, 0);
            l->n += k;
            r->n -= k;
            parent->counts[li] += moved;
            parent->counts[ri] -= moved;
        } else {
            const uint32_t k = (l->n - r->n) / 2;
            for (uint32_t j = l->n - k; j < l->n; ++j) moved += l->counts[j];
            std::move_backward(r->keys, r->keys + r->n, r->keys + r->n + k);
            std::move_backward(r->counts, r->counts + r->n, r->counts + r->n + k);
            std::move_backward(r->children, r->children + r->n, r->children + r->n + k);
            move_children(l, l->n - k, k, r, 0);
            l->n -= k;
            r->n += k;
            parent->counts[li] -= moved;
            parent->counts[ri] += moved;
        }
        parent->keys[li] = l->keys[0];
        parent->keys[ri] = r->keys[0];
        return false;
    }

    // Moves count children (with keys and counts) from src[from] to
    // dst[to]; a move inside one node goes towards the front.
    static void move_children(Inner* src, uint32_t from, uint32_t count, Inner* dst, uint32_t to) {
        std::move(src->keys + from, src->keys + from + count, dst->keys + to);
        std::move(src->counts + from, src->counts + from + count, dst->counts + to);
        std::move(src->children + from, src->children + from + count, dst->children + to);
    }

    // Every subtree on the path that begins at the descended position takes
    // value as its key.
    void set_keys_of_subtrees_starting_here(Step* path, T value) {
        for (size_t level = 0; level < height_; ++level)
            if (path[level].offset == 0) path[level].node->keys[path[level].index] = value;
    }

    void refresh_keys_at(size_t pos) {
        Step path[kMaxHeight];
        size_t local = 0;
        Leaf* leaf = descend(pos, path, &local);
        set_keys_of_subtrees_starting_here(path, leaf->items[local]);
    }

    void build_packed(std::span<const T> items) {
        using ordered_index_detail::packed_sizes;
        if (items.empty()) return;
        std::vector<std::unique_ptr<Node>> level;
        std::vector<size_t> counts;
        std::vector<T> firsts;
        size_t offset = 0;
        Leaf* previous = nullptr;
        for (size_t n : packed_sizes(items.size(), LeafCap, kLeafMin)) {
            auto leaf = new_leaf();
            std::copy(items.begin() + offset, items.begin() + offset + n, leaf->items);
            leaf->n = static_cast<uint32_t>(n);
            leaf->prev = previous;
            if (previous != nullptr)
                previous->next = leaf.get();
            else
                first_ = leaf.get();
            previous = leaf.get();
            counts.push_back(n);
            firsts.push_back(items[offset]);
            level.push_back(std::move(leaf));
            offset += n;
            ++leaves_;
        }
        last_ = previous;
        while (level.size() > 1) {
            std::vector<std::unique_ptr<Node>> upper;
            std::vector<size_t> upper_counts;
            std::vector<T> upper_firsts;
            size_t child = 0;
            for (size_t n : packed_sizes(level.size(), InnerCap, kInnerMin)) {
                auto inner = new_inner();
                size_t total = 0;
                for (size_t j = 0; j < n; ++j, ++child) {
                    inner->keys[j] = firsts[child];
                    inner->counts[j] = counts[child];
                    inner->children[j] = std::move(level[child]);
                    total += counts[child];
                }
                inner->n = static_cast<uint32_t>(n);
                upper_counts.push_back(total);
                upper_firsts.push_back(inner->keys[0]);
                upper.push_back(std::move(inner));
                ++inners_;
            }
            level = std::move(upper);
            counts = std::move(upper_counts);
            firsts = std::move(upper_firsts);
            ++height_;
        }
        root_ = std::move(level[0]);
        size_ = items.size();
    }

    static bool same(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

    // Checks the subtree at node (at depth `depth`); gives its item count and
    // first item. `last` tells whether it is the last node of its level.
    void audit_node(const Node* node, size_t depth, bool last, Audit* audit, size_t* total,
                    T* first) const {
        const bool is_root = (depth == 0);
        if (depth == height_) {
            const Leaf* leaf = static_cast<const Leaf*>(node);
            ORV_CHECK(leaf->n >= 1 && leaf->n <= LeafCap);
            if (!is_root && !last) ORV_CHECK(leaf->n >= kLeafMin);
            ORV_CHECK(leaf->prev == audit->previous_leaf);
            if (audit->previous_leaf == nullptr)
                ORV_CHECK(first_ == leaf);
            else
                ORV_CHECK(audit->previous_leaf->next == leaf);
            if (last) ORV_CHECK(leaf->next == nullptr);
            audit->previous_leaf = leaf;
            ++audit->leaves;
            *total = leaf->n;
            *first = leaf->items[0];
            return;
        }
        const Inner* inner = static_cast<const Inner*>(node);
        ORV_CHECK(inner->n >= 1 && inner->n <= InnerCap);
        if (!is_root && !last) ORV_CHECK(inner->n >= kInnerMin);
        ++audit->inners;
        size_t sum = 0;
        for (uint32_t i = 0; i < inner->n; ++i) {
            ORV_CHECK(inner->children[i] != nullptr);
            size_t child_total = 0;
            T child_first{};
            audit_node(inner->children[i].get(), depth + 1, last && i + 1 == inner->n, audit,
                       &child_total, &child_first);
            ORV_CHECK(inner->counts[i] == child_total);
            ORV_CHECK(same(inner->keys[i], child_first));
            sum += child_total;
        }
        for (uint32_t i = inner->n; i < InnerCap; ++i) ORV_CHECK(inner->children[i] == nullptr);
        *total = sum;
        *first = inner->keys[0];
    }

    std::unique_ptr<Node> root_;
    size_t size_ = 0;
    size_t height_ = 0;  // inner levels above the leaves
    Leaf* first_ = nullptr;
    Leaf* last_ = nullptr;
    size_t leaves_ = 0;
    size_t inners_ = 0;
};

}  // namespace orv::plat
