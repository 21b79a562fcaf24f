// The explicit stack of a depth-first walk from the root. Over an eager view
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
#include <vector>

#include "search/treeDescent.hpp"

namespace kdsearch {

template <typename Tree>
class TreeWalk {
public:
    // A lazy view serves calls of a few queries: their walks touch a few
    // nodes, and sizing the stack for all of them would cost more than the
    // walks.
    explicit TreeWalk(const Tree& tree)
        : tree_(tree), limit_(tree.numNodes()), stack_(Tree::kChecksWalk ? 64 : size_t(limit_) + 1) {}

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
        uint32_t n = 0;
        while (pop(n)) {
            if (pruned(n)) continue;
            const TreeNode<T> node = tree_.node(n);
            if (node.leaf) {
                if (n != start) scanLeaf(n);
            } else {
                const uint32_t near = nearChild(node, q);
                push(otherChild(node, near), near);
            }
        }
    }

    // Pushes the second child last, so that it is popped first. The stack is
    // written through an index into storage of fixed size: a push is then two
    // stores, with no capacity test on the eager view.
    void push(uint32_t later, uint32_t first) {
        if constexpr (Tree::kChecksWalk) {
            if (top_ + 2 > limit_) tree_.walkOverrun();
            if (top_ + 2 > stack_.size()) stack_.resize(std::min(2 * stack_.size(), size_t(limit_) + 1));
        }
        stack_[top_] = later;
        stack_[top_ + 1] = first;
        top_ += 2;
    }

    bool pop(uint32_t& n) {
        if (top_ == 0) return false;
        if constexpr (Tree::kChecksWalk) {
            if (++pops_ > limit_) tree_.walkOverrun();
        }
        n = stack_[--top_];
        return true;
    }

private:
    const Tree& tree_;
    uint32_t limit_;
    uint32_t pops_ = 0;
    size_t top_ = 0;
    std::vector<uint32_t> stack_;
};

}  // namespace kdsearch
