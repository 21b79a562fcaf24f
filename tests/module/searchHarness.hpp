// Drives the module as a host does for the module's tests: points and a tree
// from the host-side builder, the sixteen inputs assembled, one call through
// the call layer, and the outputs compared with the brute-force oracle,
// indices exactly and distances to the bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bruteForce.hpp"
#include "kdTreeBuilder.hpp"
#include "kvHost.hpp"
#include "modulePath.hpp"
#include "randomData.hpp"
#include "searchInputs.hpp"

namespace kvtest {

inline std::string errorId(const char* name) { return std::string("tamsel:KDTreeSearcher:orvik:") + name; }

template <typename T>
kv::Array makePoints(uint32_t rows, uint32_t cols, const std::vector<T>& values);
template <>
inline kv::Array makePoints<double>(uint32_t rows, uint32_t cols, const std::vector<double>& values) {
    return kv::makeDouble(rows, cols, values);
}
template <>
inline kv::Array makePoints<float>(uint32_t rows, uint32_t cols, const std::vector<float>& values) {
    return kv::makeSingle(rows, cols, values);
}

template <typename T>
std::vector<T> elementsOf(const kvArray* a) {
    const T* data = static_cast<const T*>(kvGetDataPtr(a));
    return std::vector<T>(data, data + kvGetNumberOfElements(a));
}

// Equal bit patterns, so 0 differs from -0; and NaN equals NaN whatever its
// sign and payload: of two NaN operands the machine returns one, and which
// depends on how the compiler ordered the operands of a sum, which it may
// swap (the searches and the reference fold two NaN terms, of a NaN
// coordinate and of Inf - Inf, in different orders under different
// compilers).
template <typename T>
bool sameBits(T a, T b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A named set of training points and queries, D values per point.
template <typename T>
struct DataSet {
    const char* name;
    uint32_t D;
    std::vector<T> X;
    std::vector<T> Y;
};

// A 2-D grid of 300 points (4 levels) and 12 queries, with infinite
// coordinates on both sides: infinity minus infinity makes some distances
// NaN, within what a caller may pass.
template <typename T>
DataSet<T> gridWithInfinities() {
    const T inf = std::numeric_limits<T>::infinity();
    std::vector<T> X = gridPoints<T>(2, 300, 4, 206);
    for (size_t i : {3u, 50u, 51u, 170u}) X[2 * i] = inf;
    X[2 * 90 + 1] = -inf;
    std::vector<T> Y = gridPoints<T>(2, 12, 4, 207);
    Y[2 * 2] = inf;
    Y[2 * 7 + 1] = -inf;
    Y[2 * 9] = inf;
    Y[2 * 9 + 1] = inf;
    return {"grid with infinities", 2, std::move(X), std::move(Y)};
}

// Training points, queries and a built tree, ready to be searched.
template <typename T>
struct SearchProblem {
    uint32_t D;
    uint32_t nx;
    uint32_t ny;
    std::vector<T> X;
    std::vector<T> Y;
    kv::Array xArray;
    kv::Array yArray;
    kdtree::KdTree tree;
    std::vector<kv::Array> treeArrays;

    SearchProblem(uint32_t dim, std::vector<T> points, std::vector<T> queries, uint32_t bucketSize = 50,
                  kdtree::BoxKind boxes = kdtree::BoxKind::CellBounds)
        : D(dim),
          nx(static_cast<uint32_t>(points.size() / dim)),
          ny(static_cast<uint32_t>(queries.size() / dim)),
          X(std::move(points)),
          Y(std::move(queries)),
          xArray(makePoints<T>(D, nx, X)),
          yArray(makePoints<T>(D, ny, Y)),
          tree(kdtree::buildKdTree<T>(X.data(), D, nx, kdtree::BuildOptions{bucketSize, boxes})),
          treeArrays(kdtree::toHostArrays(tree)) {}

    kdtree::SearchInputs inputs(kdtree::Mode mode, double value, double p) const {
        return kdtree::SearchInputs(xArray.get(), yArray.get(), treeArrays, mode, value, p);
    }
    kv::CallResult run(kdtree::Mode mode, double value, double p, int nOutputs = 2) const {
        return searchModule().call(nOutputs, inputs(mode, value, p).handles());
    }
    std::vector<uint32_t> candidates() const { return nonNaNColumns(X.data(), D, nx); }

    // Queries holding NaN: not searched, given their mode's fill.
    std::vector<uint8_t> flagged() const { return kdtree::nanColumns(yArray.get(), D); }

    Expected<T> expected(kdtree::Mode mode, double value, double p) const {
        // A radius may be infinite, and converting that to an integer is undefined.
        const uint32_t k = mode == kdtree::Mode::Radius ? 0 : static_cast<uint32_t>(value);
        Expected<T> e;
        switch (mode) {
            case kdtree::Mode::Knn: e = expectedKnn(X.data(), D, candidates(), Y.data(), ny, k, p); break;
            case kdtree::Mode::Ties: e = expectedTies(X.data(), D, candidates(), Y.data(), ny, k, p); break;
            case kdtree::Mode::Radius:
                e = expectedRadius(X.data(), D, candidates(), Y.data(), ny, value, p);
                break;
        }
        const std::vector<uint8_t> nan = flagged();
        for (uint32_t i = 0; i < ny; ++i) {
            if (nan[i] == 0) continue;
            e.idx[i].clear();
            e.dist[i].clear();
            if (mode != kdtree::Mode::Knn) continue;  // radius: empty rows; ties: unset cells
            for (uint32_t j = 0; j < k; ++j) {
                e.idx[i].push_back(j + 1.0);
                e.dist[i].push_back(static_cast<T>(kvGetNaN()));
            }
        }
        return e;
    }
};

inline void expectError(const kv::CallResult& result, const char* name) {
    ASSERT_FALSE(result.ok()) << "expected " << name;
    EXPECT_EQ(result.error->identifier, errorId(name)) << result.error->message;
    EXPECT_TRUE(result.outputs.empty());
}

// Fixed-K outputs: two K-by-ny matrices of class T against the oracle.
template <typename T>
void expectMatrices(const kv::CallResult& result, const Expected<T>& expected, uint32_t k) {
    ASSERT_TRUE(result.ok()) << result.error->identifier << ": " << result.error->message;
    ASSERT_GE(result.outputs.size(), 2u);
    const kvClassID cls = sizeof(T) == 8 ? kvDOUBLE_CLASS : kvSINGLE_CLASS;
    for (const auto& out : result.outputs) {
        ASSERT_EQ(kvGetClassIDStored(out.get()), cls);
        ASSERT_EQ(kvGetM(out.get()), k);
        ASSERT_EQ(kvGetN(out.get()), expected.idx.size());
    }
    const std::vector<T> idx = elementsOf<T>(result.outputs[0].get());
    const std::vector<T> dist = elementsOf<T>(result.outputs[1].get());
    for (size_t i = 0; i < expected.idx.size(); ++i) {
        ASSERT_EQ(expected.idx[i].size(), k) << "oracle has fewer than K points for query " << i;
        for (uint32_t j = 0; j < k; ++j) {
            const size_t at = i * k + j;
            ASSERT_EQ(static_cast<double>(idx[at]), expected.idx[i][j]) << "query " << i << " rank " << j;
            ASSERT_TRUE(sameBits(dist[at], expected.dist[i][j]))
                << "query " << i << " rank " << j << ": " << dist[at] << " vs " << expected.dist[i][j];
        }
    }
}

// Cell outputs: two ny-by-1 cell arrays of 1-by-n rows of class T.
// Queries marked in `unset` must have both cells unset.
template <typename T>
void expectCells(const kv::CallResult& result, const Expected<T>& expected, const std::vector<uint8_t>& unset = {}) {
    ASSERT_TRUE(result.ok()) << result.error->identifier << ": " << result.error->message;
    ASSERT_GE(result.outputs.size(), 2u);
    const kvClassID cls = sizeof(T) == 8 ? kvDOUBLE_CLASS : kvSINGLE_CLASS;
    const kvArray* idxCells = result.outputs[0].get();
    const kvArray* distCells = result.outputs[1].get();
    ASSERT_EQ(kvGetClassIDStored(idxCells), kvCELL_CLASS);
    ASSERT_EQ(kvGetM(idxCells), expected.idx.size());
    ASSERT_EQ(kvGetN(idxCells), 1u);
    for (uint32_t i = 0; i < expected.idx.size(); ++i) {
        const kvArray* idxRow = kvGetCell(idxCells, i);
        const kvArray* distRow = kvGetCell(distCells, i);
        if (i < unset.size() && unset[i] != 0) {
            EXPECT_EQ(idxRow, nullptr) << "query " << i;
            EXPECT_EQ(distRow, nullptr) << "query " << i;
            continue;
        }
        ASSERT_NE(idxRow, nullptr) << "query " << i;
        ASSERT_NE(distRow, nullptr) << "query " << i;
        ASSERT_EQ(kvGetClassIDStored(idxRow), cls);
        ASSERT_EQ(kvGetM(idxRow), 1u);
        ASSERT_EQ(kvGetN(idxRow), expected.idx[i].size()) << "query " << i;
        const std::vector<T> idx = elementsOf<T>(idxRow);
        const std::vector<T> dist = elementsOf<T>(distRow);
        for (size_t j = 0; j < idx.size(); ++j) {
            ASSERT_EQ(static_cast<double>(idx[j]), expected.idx[i][j]) << "query " << i << " entry " << j;
            ASSERT_TRUE(sameBits(dist[j], expected.dist[i][j]))
                << "query " << i << " entry " << j << ": " << dist[j] << " vs " << expected.dist[i][j];
        }
    }
}

}  // namespace kvtest
