// The search's read-only view of one call's kd-tree and training points. The
// boxes and points are views into the caller's arrays; the node records and
// leaf point lists are converted from the caller's 1-based doubles once per
// call by the gateway, which has checked them: every node reached from the
// root is reached once, internal nodes name a cut dimension below D and
// children below numNodes, and every leaf point is a column of X.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdsearch {

template <typename T>
struct TreeNode {
    T cutValue;       // the cut value as the walk compares it: rounded to T
    uint32_t cutDim;  // 0-based; internal nodes only
    uint32_t left;    // 0-based node indices; internal nodes only
    uint32_t right;
    bool leaf;
};

template <typename T>
struct TreeView {
    uint32_t dim = 0;                // D
    const T* points = nullptr;       // X: D values per training point
    const double* lowerBounds = nullptr;  // D values per node
    const double* upperBounds = nullptr;
    std::vector<TreeNode<T>> nodes;  // numNodes records
    // The points of leaf n are leafPoints[leafStart[n] .. leafStart[n + 1]),
    // 0-based, in the order of the node's Idx cell; empty for internal nodes.
    std::vector<size_t> leafStart;   // numNodes + 1
    std::vector<uint32_t> leafPoints;

    uint32_t numNodes() const noexcept { return static_cast<uint32_t>(nodes.size()); }
    const double* lower(uint32_t n) const noexcept { return lowerBounds + size_t(n) * dim; }
    const double* upper(uint32_t n) const noexcept { return upperBounds + size_t(n) * dim; }
    const T* point(uint32_t i) const noexcept { return points + size_t(i) * dim; }
    const uint32_t* leafBegin(uint32_t n) const noexcept { return leafPoints.data() + leafStart[n]; }
    const uint32_t* leafEnd(uint32_t n) const noexcept { return leafPoints.data() + leafStart[n + 1]; }
};

}  // namespace kdsearch
