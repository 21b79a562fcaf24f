// Radius search for one query: every point whose accumulated distance is at
// most R, sorted ascending. The start leaf is scanned first and ends the
// search when the ball lies inside its box; otherwise the tree is walked from
// the root, pruning boxes farther than R. A point's accumulation stops as soon
// as it exceeds R, which for infinite P (where a NaN term can be replaced by
// later terms) decides whether the point is a hit.
#pragma once

#include <cstdint>
#include <vector>

#include "search/distance.hpp"
#include "search/neighbor.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

template <typename T, typename Metric>
class RadiusSearch {
public:
    RadiusSearch(const TreeView<T>& tree, Metric metric) : tree_(tree), metric_(metric) {
        stack_.reserve(tree.numNodes());
    }

    // Leaves in `hits` every point within accumulated radius r of q, sorted.
    void search(const T* q, T r, NeighborList<T>& hits) {
        hits.clear();
        const uint32_t D = tree_.dim;
        const uint32_t start = findLeaf(tree_, q);
        scanLeaf(start, q, r, hits);
        if (!ballWithinBounds(q, tree_.lower(start), tree_.upper(start), r, D, metric_)) {
            stack_.clear();
            stack_.push_back(0);
            while (!stack_.empty()) {
                const uint32_t n = stack_.back();
                stack_.pop_back();
                if (!boundsOverlapBall(q, tree_.lower(n), tree_.upper(n), r, D, metric_)) continue;
                const TreeNode<T>& node = tree_.nodes[n];
                if (node.leaf) {
                    if (n != start) scanLeaf(n, q, r, hits);
                } else if (goesLeft(node, q)) {
                    stack_.push_back(node.right);
                    stack_.push_back(node.left);
                } else {
                    stack_.push_back(node.left);
                    stack_.push_back(node.right);
                }
            }
        }
        sortAscending(hits);
    }

private:
    void scanLeaf(uint32_t n, const T* q, T r, NeighborList<T>& hits) const {
        const uint32_t D = tree_.dim;
        for (const uint32_t* p = tree_.leafBegin(n); p != tree_.leafEnd(n); ++p) {
            const T* x = tree_.point(*p);
            T acc = 0;
            uint32_t j = 0;
            for (; j < D; ++j) {
                acc = metric_.accumulate(acc, metric_.term(x[j] - q[j]));
                if (acc > r) break;
            }
            if (j == D && acc <= r) hits.push_back({acc, *p});
        }
    }

    const TreeView<T>& tree_;
    Metric metric_;
    std::vector<uint32_t> stack_;
};

}  // namespace kdsearch
