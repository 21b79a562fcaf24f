// The host-side kd-tree builder: the caller's half of the contract. From the
// training points X (D rows by nx columns, column-major) it makes the node
// arrays the search module takes as inputs 4 to 12: per node the 1-based cut
// dimension, the cut value, the box, the 1-based children and the leaf flag,
// per leaf the 1-based numbers of its points, and the count of points without
// NaN. Points holding a NaN are left out of the tree. Node 1 is the root.
#pragma once

#include <cstdint>
#include <vector>

#include "kvHost.hpp"

namespace kdtree {

enum class BoxKind {
    CellBounds,   // the root from -Inf to +Inf, each child cut at its parent's cut value
    // Internal nodes: the cell cut down to the bounding box of the points
    // below the node (it only prunes); leaves keep their cell, which the
    // search relies on containing every query that descends to the leaf.
    TightBounds,
};

struct BuildOptions {
    uint32_t bucketSize = 50;  // a node with at most this many points is a leaf (0 is taken as 1)
    // Tight boxes prune at least as well and better where cells meet a ball
    // at its boundary (radius searches on grid data +40%, on uniform 8-D
    // data +10%; the other benchmark rows even).
    BoxKind boxes = BoxKind::TightBounds;
    // Threads that build subtrees side by side (0 is taken as 1; 1 builds on
    // the calling thread alone). The tree is the same, to the bit, for any
    // number; small trees are built on one whatever the number.
    unsigned threads = 1;
};

// The tree in the module's layout: 1-based numbers stored as doubles.
struct KdTree {
    uint32_t dim = 0;
    std::vector<double> cutDim;         // numNodes; 0 for leaves
    std::vector<double> cutVal;         // numNodes; 0 for leaves
    std::vector<double> lowerBounds;    // dim * numNodes, column n = node n
    std::vector<double> upperBounds;    // dim * numNodes
    std::vector<double> leftChildren;   // numNodes; 0 for leaves
    std::vector<double> rightChildren;  // numNodes; 0 for leaves
    std::vector<uint8_t> leafNode;      // numNodes
    std::vector<std::vector<double>> idx;  // numNodes; empty for internal nodes
    double nxNoNaN = 0;                 // points without NaN

    uint32_t numNodes() const { return static_cast<uint32_t>(cutDim.size()); }
};

// Builds the tree: each node with more than bucketSize points splits at the
// median of the coordinate with the largest spread. Instantiated for double
// and float. An error on any thread (std::bad_alloc) is thrown here, after
// every thread has ended.
template <typename T>
KdTree buildKdTree(const T* X, uint32_t D, uint32_t nx, const BuildOptions& options = {});

// The nine host arrays of inputs 4 to 12 in input order: CutDim, CutVal,
// LowerBounds, UpperBounds, LeftChildren, RightChildren, LeafNode (logical),
// Idx (numNodes-by-1 cell of 1-by-n double rows), NXNoNAN.
std::vector<kv::Array> toHostArrays(const KdTree& tree);

}  // namespace kdtree

extern "C" {
// C form for hosts without C++ (ctypes): builds the tree of a double or single
// X and writes the nine arrays above into out[0..8], owned by the caller.
// Returns 0 on success, non-zero (and writes nothing) on a bad X or a failure
// to build. Builds on the calling thread alone.
KV_API int kvBuildKdTree(const kvArray* X, uint32_t bucketSize, int tightBounds, kvArray** out);
// The same on `threads` threads (0 is taken as 1); the arrays do not depend on
// their number.
KV_API int kvBuildKdTreeOnThreads(const kvArray* X, uint32_t bucketSize, int tightBounds, uint32_t threads,
                                  kvArray** out);
}
