// The explicit stack of a depth-first walk from the root. Over an eager view
// (a checked tree) each node is pushed at most once per walk, so the stack is
// reserved at the node count and never bounded. Over a view that checks nodes
// only as they are reached, the same property is enforced: a walk that would
// hold more entries than there are nodes, or pop more nodes than there are,
// has met a node twice, and the view's walkOverrun() ends it with an error.
#pragma once

#include <cstdint>
#include <vector>

namespace kdsearch {

template <typename Tree>
class TreeWalk {
public:
    explicit TreeWalk(const Tree& tree) : tree_(tree), limit_(tree.numNodes()) {
        // A lazy view serves calls of a few queries: its walks touch a few
        // nodes, and reserving for all of them would cost more than the walk.
        stack_.reserve(Tree::kChecksWalk ? 64 : limit_);
    }

    void start() {
        stack_.clear();
        stack_.push_back(0);
        pops_ = 0;
    }

    // Pushes the second child last, so that it is popped first.
    void push(uint32_t later, uint32_t first) {
        if constexpr (Tree::kChecksWalk) {
            if (stack_.size() + 2 > limit_) tree_.walkOverrun();
        }
        stack_.push_back(later);
        stack_.push_back(first);
    }

    bool pop(uint32_t& n) {
        if (stack_.empty()) return false;
        if constexpr (Tree::kChecksWalk) {
            if (++pops_ > limit_) tree_.walkOverrun();
        }
        n = stack_.back();
        stack_.pop_back();
        return true;
    }

private:
    const Tree& tree_;
    uint32_t limit_;
    uint32_t pops_ = 0;
    std::vector<uint32_t> stack_;
};

}  // namespace kdsearch
