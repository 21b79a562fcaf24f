// K-nearest search for one query: a depth-first branch and bound. The start
// leaf (the query's own) is scanned first; when the ball of the current K-th
// distance lies inside it the search ends there. Otherwise the tree is walked
// from the root with an explicit stack, the child on the query's side popped
// first, and every node whose box lies farther than the K-th distance is
// discarded when popped. One KnnSearch serves all queries of a call: its node
// stack and the caller's result list keep their storage between queries.
#pragma once

#include <cstdint>
#include <vector>

#include "search/distance.hpp"
#include "search/neighbor.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

template <typename T, typename Metric>
class KnnSearch {
public:
    KnnSearch(const TreeView<T>& tree, Metric metric) : tree_(tree), metric_(metric) {
        // Each node is pushed at most once per query, by its parent.
        stack_.reserve(tree.numNodes());
    }

    // Leaves in `result` the k nearest points of q (all of them when the tree
    // holds fewer), sorted ascending; distances in accumulated form. k >= 1.
    void search(const T* q, uint32_t k, NeighborList<T>& result) {
        KnnCollector<T> best(result);
        best.reset(k);
        const uint32_t D = tree_.dim;
        const uint32_t start = findLeaf(tree_, q);
        scanLeaf(start, q, best);
        if (best.full() &&
            ballWithinBounds(q, tree_.lower(start), tree_.upper(start), best.worst(), D, metric_)) {
            sortAscending(result);
            return;
        }
        stack_.clear();
        stack_.push_back(0);
        while (!stack_.empty()) {
            const uint32_t n = stack_.back();
            stack_.pop_back();
            if (best.full() &&
                !boundsOverlapBall(q, tree_.lower(n), tree_.upper(n), best.worst(), D, metric_)) {
                continue;
            }
            const TreeNode<T>& node = tree_.nodes[n];
            if (node.leaf) {
                if (n != start) scanLeaf(n, q, best);
            } else if (goesLeft(node, q)) {
                stack_.push_back(node.right);
                stack_.push_back(node.left);
            } else {
                stack_.push_back(node.left);
                stack_.push_back(node.right);
            }
        }
        sortAscending(result);
    }

private:
    void scanLeaf(uint32_t n, const T* q, KnnCollector<T>& best) const noexcept {
        const uint32_t D = tree_.dim;
        for (const uint32_t* p = tree_.leafBegin(n); p != tree_.leafEnd(n); ++p) {
            best.offer(pointDistance(tree_.point(*p), q, D, metric_), *p);
        }
    }

    const TreeView<T>& tree_;
    Metric metric_;
    std::vector<uint32_t> stack_;
};

}  // namespace kdsearch
