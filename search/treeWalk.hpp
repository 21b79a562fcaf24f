// The explicit stack of a depth-first walk from the root, and the same walk
// climbing from the start leaf where the eager view's boxes let it skip the
// descent without changing what it tests. Over an eager view
// (a checked tree) each node is pushed at most once per walk, so the stack is
// sized at the node count once and never bounded. Over a view that checks
// nodes only as they are reached, the same property is enforced: a walk that
// would hold more entries than there are nodes, or pop more nodes than there
// are, has met a node twice, and the view's walkOverrun() ends it with an
// error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "search/inlineVector.hpp"
#include "search/treeDescent.hpp"

namespace kdsearch {

// A walk's bound: one that may change at every leaf scanned (the K-th
// distance), or one that stays the same for the whole walk (a radius).
enum class WalkBound { Changing, Fixed };

template <typename Tree>
class TreeWalk {
public:
    // A lazy view serves calls of a few queries: their walks touch a few
    // nodes, and sizing the stack for all of them would cost more than the
    // walks; its first entries lie in the object, so they cost no allocation.
    explicit TreeWalk(const Tree& tree) : tree_(tree), limit_(tree.numNodes()) {
        stack_.resize(Tree::kChecksWalk ? kInlineEntries : size_t(limit_) + 1);
    }

    void start() {
        stack_[0] = 0;
        top_ = 1;
        pops_ = 0;
    }

    // The walk both searches make after their start leaf: depth first from
    // the root, the child on q's side popped first. Every popped node is
    // offered to pruned(n) before anything else is done with it (leaves
    // included); every leaf reached but `start`, already scanned, is handed to
    // scanLeaf(n). Both are inlined lambdas of the search.
    template <typename T, typename Pruned, typename ScanLeaf>
    void run(const T* q, uint32_t start, Pruned&& pruned, ScanLeaf&& scanLeaf) {
        this->start();
        drain(q, start, pruned, scanLeaf);
    }

    // The walk after the start leaf: climb() where it may, run() elsewhere,
    // over a lazy view along the path of q's descent when it has one.
    // encloses(n), asked only of an internal ancestor n of `start` whose box
    // holds q, and only over an eager view whose boxes nest and lie apart
    // (TreeView::boxesApart), is true when every box the walk would test
    // outside n's subtree is sure to be pruned by the bound as it stands: the
    // climb then ends there (see climb()). The searches answer it with
    // enclosesWalk() (treeDescent.hpp).
    //
    // With WalkBound::Fixed (the radius search), pruned(n) gives the same
    // answer for a node whenever it is asked; the climb then tests a node
    // as it would be pushed, and does not push one that would be pruned.
    template <WalkBound Bound = WalkBound::Changing, typename T, typename Pruned, typename ScanLeaf, typename Encloses>
    void afterStartLeaf(const T* q, uint32_t start, Pruned&& pruned, ScanLeaf&& scanLeaf, Encloses&& encloses) {
        if constexpr (!Tree::kChecksWalk) {
            if (tree_.boxesNest) {
                if (tree_.boxesApart) return climb<true, Bound>(q, start, pruned, scanLeaf, encloses);
                return climb<false, Bound>(q, start, pruned, scanLeaf, encloses);
            }
        } else {
            if (const TreePath<T>* path = tree_.pathTo(q, start)) return runAlong(*path, q, start, pruned, scanLeaf);
        }
        run(q, start, pruned, scanLeaf);
    }

    // run() over a view that checks nodes as they are reached, given the
    // path of q's descent to `start`: run() pops the path's nodes from the
    // root down (nothing is scanned in between, so all are tested with the
    // bound the start leaf left) and pushes beside each the other child.
    // This pops, tests and pushes the same, with the same checks of the
    // stack and the pops, but takes each node's record and near child from
    // the path instead of reading the node again; below the first pruned
    // node, or at the start leaf, it drains as run() does.
    //
    // The path's pops and pushes are written in one go once its tests are
    // known: at depth d, run() pops path[d].node (pop d + 1) and, when it
    // is not pruned, pushes two entries onto the d below it, checked as
    // pushOnto() checks them. A descent that ended at a leaf met no node
    // twice (from a node met again it would have gone round for ever), so
    // its path holds fewer nodes than the tree and no such check fails.
    template <typename T, typename Pruned, typename ScanLeaf>
    void runAlong(const TreePath<T>& path, const T* q, uint32_t start, Pruned&& pruned, ScanLeaf&& scanLeaf) {
        size_t passed = 0;  // the path's nodes above the first it prunes
        for (; passed < path.size() && !pruned(path[passed].node); ++passed) {
            if (passed + 2 > limit_) tree_.walkOverrun();
        }
        const bool whole = passed == path.size();
        if (stack_.size() < passed + 1) stack_.resize(passed + 1);
        for (size_t depth = 0; depth < passed; ++depth) {
            const uint32_t near = depth + 1 < path.size() ? path[depth + 1].node : start;
            stack_[depth] = otherChild(path[depth].record, near);
        }
        // All passed: the start leaf, pushed last, is popped next.
        if (whole) stack_[passed] = start;
        top_ = whole ? passed + 1 : passed;
        pops_ = uint32_t(whole ? passed : passed + 1);
        drain(q, start, pruned, scanLeaf);
    }

    // The same walk without the descent, over the eager view when the boxes
    // of its internal nodes nest (TreeView::boxesNest). run() tests the start
    // leaf's ancestors from the root down before it scans any other leaf, so
    // all with the bound the start leaf left, and skips everything below the
    // topmost one it prunes; then it pops the subtrees beside the path,
    // deepest first. climb() finds that topmost pruned ancestor by testing
    // the ancestors from the start leaf's parent up, but only until one holds
    // q (boxHoldsQuery): from there up q lies inside every
    // box, where a box test adds no term, and a bound, never negative,
    // prunes nothing. Then, from that ancestor (or the start leaf) up to the
    // root, it walks the subtree on the side it did not come from as run()
    // walks it. The nodes tested, their order and the bound at each test are
    // run()'s, but for the ancestors that hold q, which are known not to be
    // pruned: every scan and every result are the same.
    //
    // With Apart, the climb also ends at the first ancestor holding q of
    // which encloses() says that every box still to be tested outside it is
    // pruned: those tests, all pruning, scan nothing and leave the bound as
    // it is, so skipping them changes nothing.
    //
    // Each subtree beside the path is walked by descend() and drainTested(),
    // which test what drain() would test, in its order, with the bound it
    // would have, but take a node that passes on at once instead of through
    // the stack: the subtree's root is tested before anything is pushed, and
    // the near child of a node as soon as its far child is pushed, the pop
    // and test drain() makes next.
    template <bool Apart, WalkBound Bound, typename T, typename Pruned, typename ScanLeaf, typename Encloses>
    void climb(const T* q, uint32_t start, Pruned&& pruned, ScanLeaf&& scanLeaf, Encloses&& encloses) {
        static_assert(!Tree::kChecksWalk, "only the eager view holds parent links");
        const uint32_t* parents = tree_.parents.data();
        uint32_t from = start;
        uint32_t holding = 0;  // the lowest ancestor whose box holds q; 0 also when none does
        for (uint32_t n = start; n != 0;) {
            n = parents[n];
            if (boxHoldsQuery(q, tree_.box(n), tree_.dim)) {
                holding = n;
                break;
            }
            if (pruned(n)) from = n;
        }
        bool holds = false;  // parent's box holds q: it is `holding` or above it
        for (uint32_t child = from; child != 0;) {
            const uint32_t parent = parents[child];
            const uint32_t side = otherChild(tree_.node(parent), child);
            if (!pruned(side)) {
                size_t top = 0;
                descend<Bound>(q, start, side, top, pruned, scanLeaf);
                top_ = top;
                drainTested<Bound>(q, start, pruned, scanLeaf);
            }
            if constexpr (Apart) {
                holds |= parent == holding;
                if (holds && parent != 0 && encloses(parent)) return;
            }
            child = parent;
        }
    }

private:
    // Pushes the second child last, so that it is popped first. The stack is
    // written through an index into storage of fixed size: a push is then two
    // stores, with no capacity test on the eager view.
    void pushOnto(size_t& top, uint32_t later, uint32_t first) {
        if constexpr (Tree::kChecksWalk) {
            if (top + 2 > limit_) tree_.walkOverrun();
            if (top + 2 > stack_.size()) stack_.resize(std::min(2 * stack_.size(), size_t(limit_) + 1));
        }
        stack_[top] = later;
        stack_[top + 1] = first;
        top += 2;
    }
    bool popFrom(size_t& top, uint32_t& n) {
        if (top == 0) return false;
        if constexpr (Tree::kChecksWalk) {
            if (++pops_ > limit_) tree_.walkOverrun();
        }
        n = stack_[--top];
        return true;
    }

    // Pops until the stack is empty: the depth-first walk below what it holds.
    // The top is held in a local, and each node read where it lies: the
    // scans are calls the compiler does not see into, after which it would
    // reload, and before which store, whatever they might reach.
    template <typename T, typename Pruned, typename ScanLeaf>
    __attribute__((always_inline)) void drain(const T* q, uint32_t start, Pruned& pruned, ScanLeaf& scanLeaf) {
        uint32_t n = 0;
        size_t top = top_;
        while (popFrom(top, n)) {
            if (pruned(n)) continue;
            const auto& node = tree_.node(n);
            if (node.leaf) {
                if (n != start) scanLeaf(n);
            } else {
                const uint32_t near = nearChild(node, q);
                pushOnto(top, otherChild(node, near), near);
            }
        }
        top_ = top;
    }

    // drain() over the eager view, for a stack filled by descend(): with a
    // fixed bound it holds only nodes already found not pruned.
    template <WalkBound Bound, typename T, typename Pruned, typename ScanLeaf>
    __attribute__((always_inline)) void drainTested(const T* q, uint32_t start, Pruned& pruned, ScanLeaf& scanLeaf) {
        static_assert(!Tree::kChecksWalk, "the lazy view counts every pop and push");
        uint32_t n = 0;
        size_t top = top_;
        while (popFrom(top, n)) {
            if (Bound == WalkBound::Fixed || !pruned(n)) descend<Bound>(q, start, n, top, pruned, scanLeaf);
        }
        top_ = top;
    }

    // From node n, which passed its test, what drain() does until it pops
    // a node it has not just pushed: a leaf but `start` is scanned; at an
    // internal node the far child is pushed and the near one, which drain()
    // would push and pop at once, is tested with the bound as it stands,
    // and taken in turn when it passes. With a fixed bound the far child is
    // tested too, and pushed only when it passes: its test when popped would
    // say the same.
    template <WalkBound Bound, typename T, typename Pruned, typename ScanLeaf>
    __attribute__((always_inline)) void descend(const T* q, uint32_t start, uint32_t n, size_t& top, Pruned& pruned,
                                                ScanLeaf& scanLeaf) {
        for (;;) {
            const auto& node = tree_.node(n);
            if (node.leaf) {
                if (n != start) scanLeaf(n);
                return;
            }
            const uint32_t near = nearChild(node, q);
            const uint32_t far = otherChild(node, near);
            stack_[top] = far;
            if constexpr (Bound == WalkBound::Fixed) {
                top += !pruned(far);
            } else {
                ++top;
            }
            if (pruned(near)) return;
            n = near;
        }
    }

    const Tree& tree_;
    uint32_t limit_;
    uint32_t pops_ = 0;
    size_t top_ = 0;
    static constexpr size_t kInlineEntries = 64;
    InlineVector<uint32_t, kInlineEntries> stack_;
};

}  // namespace kdsearch
