// The three searches carried out step by step over the caller's own tree
// arrays: the start leaf, the max-heap of the K least, the early stop after
// the start leaf, the depth-first walk that prunes by box distance, the
// radius scan with its early exit, and the ties run with its radius search.
// Where bruteForce knows only the points, this oracle reproduces what the
// walk does on any tree a caller may pass: boxes that do not hold their
// points, a point listed in two leaves, and exponents (negative, 0, NaN)
// for which a box's distance is no bound on its points'. It is written from
// the procedures alone and shares no code with the module.
#pragma once

#include <cstdint>
#include <vector>

#include "bruteForce.hpp"

namespace kvtest {

// The caller's node arrays as the module receives them (inputs 4 to 11):
// 1-based numbers stored as doubles, D bounds per node.
struct NodeTable {
    uint32_t D = 0;
    std::vector<double> cutDim;
    std::vector<double> cutVal;
    std::vector<double> lowerBounds;
    std::vector<double> upperBounds;
    std::vector<double> leftChildren;
    std::vector<double> rightChildren;
    std::vector<uint8_t> leafNode;
    std::vector<std::vector<double>> idx;  // per node; read for leaves only
};

// The K least candidates of one query in ascending order (fewer when the
// leaves hold fewer), as the K-nearest search leaves them.
template <typename T>
std::vector<Neighbour<T>> stepwiseKnn(const T* X, const NodeTable& tree, const T* q, uint32_t K, double p);

// The hits of one query within accumulated radius R, in ascending order.
template <typename T>
std::vector<Neighbour<T>> stepwiseRadius(const T* X, const NodeTable& tree, const T* q, T R, double p);

// One query's ties rows: the K-nearest search for the widened count, the end
// of the run of ties, or the radius search with the K-th distance. A NaN
// K-th distance gives the K alone (a radius of NaN would find nothing).
template <typename T>
std::vector<Neighbour<T>> stepwiseTies(const T* X, const NodeTable& tree, const T* q, uint32_t K, uint32_t nxNoNaN,
                                       double p);

// Every query of Y (D-by-ny) through one of the three: `value` is K or the
// radius as the caller gives it.
enum class StepwiseMode { Knn, Ties, Radius };
template <typename T>
Expected<T> expectedStepwise(const T* X, const NodeTable& tree, const T* Y, uint32_t ny, StepwiseMode mode,
                             double value, uint32_t nxNoNaN, double p);

}  // namespace kvtest
