// The search's read-only view of one call's kd-tree and training points, in
// its eager form: the node records, leaf point lists and (for single
// precision) the rounded boxes are converted from the caller's arrays once
// per call by the gateway, which has checked them: every node reached from
// the root is reached once, internal nodes name a cut dimension below D and
// children below numNodes, and every leaf point is a column of X.
//
// The searches reach a tree only through node(), box(), leaf(), point() and
// leafCopy(), so a lazy view that converts and checks each node and leaf when
// the walk reaches it (the gateway's LazyTree) serves them as well.
//
// The eager view may also hold a copy of the points its leaf lists name, in
// list order (each leaf's points in one run of D values each, laid out as
// leafBlocks.hpp says): the leaf scans then read one contiguous run per leaf
// instead of scattered columns of X.
// The copy holds the same values as X, so every distance is the same; a view
// without it reads X in place. In double precision the view may hold instead
// the same values rounded to single, in the same layout (from
// kSingleSplitFromDim in two parts, leafBlocks.hpp), from which the
// Euclidean scans bound distances (singleBound.hpp) and then read the few
// points the bounds do not rule out from X.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "search/leafBlocks.hpp"
#include "search/uninitializedAllocator.hpp"

namespace kdsearch {

// The flat list of every leaf's 0-based points: sized once per call and
// written in full, so its growth writes no zeros first.
using LeafPointList = std::vector<uint32_t, UninitializedAllocator<uint32_t>>;

template <typename T>
struct TreeNode {
    T cutValue;       // the cut value as the walk compares it: rounded to T
    uint32_t cutDim;  // 0-based; 0 for a leaf
    // 0-based node indices. The eager view gives a leaf itself as both
    // children, so that a descent may step on from a leaf and stay there.
    uint32_t left;
    uint32_t right;
    bool leaf;
};

// A node's box, each bound rounded to T: D lower then D upper values.
template <typename T>
struct BoxRef {
    const T* lower;
    const T* upper;
};

// The 0-based points of one leaf, in the order of its Idx cell.
struct LeafRange {
    const uint32_t* begin;
    const uint32_t* end;
};

template <typename T>
struct TreeView {
    // The eager view holds only checked nodes: its walks need no bound.
    static constexpr bool kChecksWalk = false;

    uint32_t dim = 0;                // D
    const T* points = nullptr;       // X: D values per training point
    const T* lowerBounds = nullptr;  // D values per node: the caller's (double) or lowerRounded
    const T* upperBounds = nullptr;
    std::vector<T> lowerRounded;     // single precision only
    std::vector<T> upperRounded;
    std::vector<TreeNode<T>> nodes;  // numNodes records
    // The node whose child n is, for every node reached from the root but
    // the root itself; 0 elsewhere. Lets a walk climb from a leaf.
    std::vector<uint32_t> parents;   // numNodes
    // Every reached internal node's box, as the box tests read it (rounded to
    // T), lies inside its parent's, coordinate by coordinate (a NaN bound
    // makes it false): a query inside one internal node's box is then inside
    // every box above it. (Leaves are left out: a
    // builder may give internal nodes the bounding box of their points and
    // leaves their whole cell.)
    bool boxesNest = false;
    // The boxes nest, and at every reached internal node the left child's
    // box reaches no further along the cut dimension than the right child's
    // begins (a NaN bound makes it false): a walk may then end early
    // (enclosesWalk, treeDescent.hpp).
    bool boxesApart = false;
    // The points of leaf n are leafPoints[leafStart[n] .. leafStart[n + 1]),
    // 0-based, in the order of the node's Idx cell; empty for internal nodes.
    std::vector<size_t> leafStart;   // numNodes + 1
    LeafPointList leafPoints;
    // Leaf n's points in the run from D * leafStart[n] on, or null: read X
    // in place.
    std::unique_ptr<T[]> leafOrderedPoints;
    // Or, in double precision, the same runs rounded to single, and the
    // largest magnitude of the values they were rounded from.
    std::unique_ptr<float[]> leafOrderedSingles;
    double leafSinglesLargest = 0;

    uint32_t numNodes() const noexcept { return static_cast<uint32_t>(nodes.size()); }
    const TreeNode<T>& node(uint32_t n) const noexcept { return nodes[n]; }
    BoxRef<T> box(uint32_t n) const noexcept {
        return {lowerBounds + size_t(n) * dim, upperBounds + size_t(n) * dim};
    }
    LeafRange leaf(uint32_t n) const noexcept {
        return {leafPoints.data() + leafStart[n], leafPoints.data() + leafStart[n + 1]};
    }
    const T* point(uint32_t i) const noexcept { return points + size_t(i) * dim; }
    // The first of leaf n's points in the leaf-ordered copy, or null when
    // there is none.
    const T* leafCopy(uint32_t n) const noexcept {
        return leafOrderedPoints ? leafOrderedPoints.get() + leafStart[n] * dim : nullptr;
    }
    // Leaf n's runs in the two parts of the copy rounded to single (Dim: D
    // when fixed at compile time, else 0). Asked only while that copy is
    // held (leafOrderedSingles), unlike leafCopy, which answers nullptr.
    template <uint32_t Dim>
    SingleRuns leafSingles(uint32_t n) const noexcept {
        const uint32_t D = Dim != 0 ? Dim : dim;
        const uint32_t head = singleHeadDims(D);
        const float* heads = leafOrderedSingles.get();
        if (head == D) return {heads + leafStart[n] * D, nullptr};
        const float* tails = heads + leafPoints.size() * head;
        return {heads + leafStart[n] * head, tails + leafStart[n] * (D - head)};
    }
    void walkOverrun() const noexcept {}
};

// Asks for every cache line that one point's dim (>= 1) values touch: two
// or three from 5-D in double precision, so the first and the last alone
// would miss the middle one. Only a hint: no result depends on it.
template <typename T>
inline void prefetchPoint(const T* x, uint32_t dim) noexcept {
    constexpr size_t kCacheLine = 64;
    const char* line = reinterpret_cast<const char*>(x);
    const char* last = reinterpret_cast<const char*>(x + (dim - 1));
    for (; line < last; line += kCacheLine) __builtin_prefetch(line);
    __builtin_prefetch(last);
}

// Asks for the cache lines of a leaf's point numbers (at least one), which a
// scan of the leaf-ordered copy reads beside the copy's run only for the
// points it offers: asked for as the scan starts, they arrive while its first
// blocks are folded. Only a hint: no result depends on it.
inline void prefetchPointNumbers(LeafRange leaf) noexcept {
    constexpr size_t kCacheLine = 64;
    const char* line = reinterpret_cast<const char*>(leaf.begin);
    const char* last = reinterpret_cast<const char*>(leaf.end - 1);
    for (; line < last; line += kCacheLine) __builtin_prefetch(line);
    __builtin_prefetch(last);
}

// Whether the scans of the leaf-ordered copy ask for a leaf's point numbers
// ahead (prefetchPointNumbers): from a flat leaf list of 1 MiB (a core's own
// cache), where the numbers of the leaves a search reaches beside its start
// leaf miss, and up to 5-D, where a good share of the leaves scanned offer
// points. Measured, module alone on 10^6 points (a list of 4 MB), K = 1,
// K = 10 and radius, both query orders: 3-D uniform double 1-4 % faster,
// clustered 0.5-4 %, single 0-3 %; 5-D single K = 1 3-4 %; but 8-D single
// 0-2 % and 16-D single K = 10 5 % slower, where most leaves scanned offer
// nothing and the scans wait on memory. On the 2-D grid of 10^5 points
// (0.4 MB), whose list stays in cache, K = 10 was 2 % slower. Only the
// eager view holds a copy.
template <typename Tree>
inline bool asksForPointNumbers(const Tree& tree) noexcept {
    constexpr size_t kFromBytes = size_t(1) << 20;
    constexpr uint32_t kUpToDim = 5;
    if constexpr (Tree::kChecksWalk) {
        return false;
    } else {
        return tree.dim <= kUpToDim && tree.leafPoints.size() * sizeof(uint32_t) >= kFromBytes;
    }
}

// Asks for the cache lines of a leaf's points before they are scanned. The
// points of a leaf are scattered columns of X; issuing every load up front
// lets their misses overlap instead of arriving one distance at a time.
template <typename T>
inline void prefetchLeafPoints(const T* points, uint32_t dim, LeafRange leaf) noexcept {
    for (const uint32_t* p = leaf.begin; p != leaf.end; ++p) prefetchPoint(points + size_t(*p) * dim, dim);
}

}  // namespace kdsearch
