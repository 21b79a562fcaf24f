// Every mode against the brute-force oracle: random, clustered and grid data,
// trees of several bucket sizes with both kinds of boxes, exponents 1, 2, 3,
// 0.5 and both infinities, in double and single precision. Whole outputs are
// compared: indices exactly, distances to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
std::vector<DataSet<T>> dataSets() {
    std::vector<DataSet<T>> sets;
    {
        // Uniform 3-D with a few training points and one query holding NaN.
        std::vector<T> X = uniformPoints<T>(3, 600, 101);
        sprinkleNaN(X, 3, 0.004, 102);
        std::vector<T> Y = uniformPoints<T>(3, 40, 103, -1.2, 1.2);
        Y[5 * 3 + 2] = std::numeric_limits<T>::quiet_NaN();
        sets.push_back({"uniform 3-D", 3, std::move(X), std::move(Y)});
    }
    sets.push_back({"clustered 2-D", 2, clusteredPoints<T>(2, 500, 6, 104), clusteredPoints<T>(2, 40, 6, 105)});
    sets.push_back({"grid 4-D", 4, gridPoints<T>(4, 400, 4, 106), gridPoints<T>(4, 30, 5, 107)});
    {
        // Queries far outside the data and on it.
        std::vector<T> X = uniformPoints<T>(2, 300, 108);
        std::vector<T> Y = uniformPoints<T>(2, 20, 109, -50, 50);
        Y.insert(Y.end(), X.begin(), X.begin() + 20);
        sets.push_back({"far and coincident queries 2-D", 2, std::move(X), std::move(Y)});
    }
    {
        // Above 8-D the dimension is a run-time value; 11 is not a multiple
        // of the distance loop's block. NaN training coordinates, infinite query coordinates.
        std::vector<T> X = uniformPoints<T>(11, 300, 110);
        sprinkleNaN(X, 11, 0.002, 111);
        std::vector<T> Y = uniformPoints<T>(11, 20, 112, -0.2, 1.2);
        Y[11 * 3 + 4] = std::numeric_limits<T>::infinity();
        Y[11 * 4 + 10] = -std::numeric_limits<T>::infinity();
        sets.push_back({"uniform 11-D", 11, std::move(X), std::move(Y)});
    }
    // 24 points at each of 25 coordinates, most queries on one of them: the
    // lists fill at distance 0, and the lowest point numbers there win.
    sets.push_back({"duplicate grid 2-D", 2, gridPoints<T>(2, 600, 5, 115), gridPoints<T>(2, 40, 6, 116)});
    {
        // Each query point given three times in a row, then once more with
        // its zero coordinates as -0, and a query holding NaN between two
        // copies of one: a query with the coordinates of the one searched
        // before it takes that one's rows.
        std::vector<T> base = gridPoints<T>(2, 12, 4, 118);
        std::vector<T> Y;
        for (size_t q = 0; q < 12; ++q) {
            const T* point = base.data() + 2 * q;
            for (int copy = 0; copy < 3; ++copy) Y.insert(Y.end(), point, point + 2);
            if (q == 5) Y.insert(Y.end(), {std::numeric_limits<T>::quiet_NaN(), point[1]});
            for (int j = 0; j < 2; ++j) Y.push_back(point[j] == T(0) ? -T(0) : point[j]);
        }
        sets.push_back({"repeated queries 2-D", 2, gridPoints<T>(2, 400, 4, 117), std::move(Y)});
    }
    // Few queries on many points: the leaf scans read the points in place
    // (more queries, as in the sets above, read a leaf-ordered copy, and so
    // may these with K as large as the tree, on trees where their start
    // leaves hold an eighth of the points).
    sets.push_back({"few queries 2-D", 2, uniformPoints<T>(2, 500, 113), uniformPoints<T>(2, 3, 114)});
    return sets;
}

template <typename T>
struct SearchOracle : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(SearchOracle, ElementTypes);

TYPED_TEST(SearchOracle, AllModesMatchBruteForce) {
    using T = TypeParam;
    const double exponents[] = {2, 1, 3, 0.5, kInf, -kInf};
    for (const DataSet<T>& data : dataSets<T>()) {
        for (uint32_t bucket : {1u, 7u, 50u}) {
            for (kdtree::BoxKind boxes : {kdtree::BoxKind::CellBounds, kdtree::BoxKind::TightBounds}) {
                const SearchProblem<T> problem(data.D, data.X, data.Y, bucket, boxes);
                const uint32_t held = static_cast<uint32_t>(problem.candidates().size());
                for (double p : exponents) {
                    SCOPED_TRACE(std::string(data.name) + ", bucket " + std::to_string(bucket) +
                                 (boxes == kdtree::BoxKind::CellBounds ? ", cell boxes" : ", tight boxes") +
                                 ", P " + std::to_string(p));
                    for (uint32_t k : {1u, 2u, 10u, held}) {
                        SCOPED_TRACE("K " + std::to_string(k));
                        expectMatrices(problem.run(Mode::Knn, k, p), problem.expected(Mode::Knn, k, p), k);
                        expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p), problem.flagged());
                    }
                    // A radius around the tenth neighbour of the first query,
                    // so queries get a handful of hits.
                    const Expected<T> tenth = problem.expected(Mode::Knn, 10, p);
                    for (double r : {static_cast<double>(tenth.dist[0][9]), 0.0, kInf}) {
                        SCOPED_TRACE("radius " + std::to_string(r));
                        expectCells(problem.run(Mode::Radius, r, p), problem.expected(Mode::Radius, r, p));
                    }
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Calls of many queries scan a leaf-ordered copy of the leaves' points, in
// blocks of eight points side by side and the rest in rows of their own
// count, read as one more block whose lanes past them hold other values
// (of the next leaf, or past the last): a tree of
// one leaf of n points for n on either side of a multiple of the block, and
// a tree of leaves of 9 to 17 points, at every dimension from 1 to 17 (up to
// 8 the Euclidean scans fix it at compile time), with training points
// infinite in one coordinate.
TYPED_TEST(SearchOracle, LeavesOfEverySizeAtEveryDimension) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    const double exponents[] = {2, 1, 3, 0.5, kInf, -kInf};
    for (uint32_t D = 1; D <= 17; ++D) {
        for (uint32_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 200u}) {
            const uint32_t bucket = n == 200 ? 17 : n;
            std::vector<T> X = uniformPoints<T>(D, n, 120 + D);
            if (n > 3) {
                X[size_t(D) * 2] = inf;
                X[size_t(D) * 3 + D - 1] = -inf;
            }
            // The ties and radius modes also get a query infinite where
            // point 2 is: a NaN distance, after which the K-nearest scans
            // offer every candidate.
            const std::vector<T> Y = uniformPoints<T>(D, 32, 150 + D, -1.2, 1.2);
            std::vector<T> withNaN = Y;
            withNaN[D] = inf;
            const SearchProblem<T> problem(D, X, Y, bucket, kdtree::BoxKind::TightBounds);
            const SearchProblem<T> nanProblem(D, std::move(X), std::move(withNaN), bucket, kdtree::BoxKind::TightBounds);
            for (double p : exponents) {
                SCOPED_TRACE("D " + std::to_string(D) + ", " + std::to_string(n) + " points, bucket " +
                             std::to_string(bucket) + ", P " + std::to_string(p));
                for (uint32_t k : {1u, std::min(n, 3u), std::min(n, 10u)}) {
                    SCOPED_TRACE("K " + std::to_string(k));
                    expectMatrices(problem.run(Mode::Knn, k, p), problem.expected(Mode::Knn, k, p), k);
                    expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p));
                    expectCells(nanProblem.run(Mode::Ties, k, p), nanProblem.expected(Mode::Ties, k, p));
                }
                const Expected<T> nearest = problem.expected(Mode::Knn, std::min(n, 5u), p);
                for (double r : {static_cast<double>(nearest.dist[0].back()), 0.0}) {
                    SCOPED_TRACE("radius " + std::to_string(r));
                    expectCells(problem.run(Mode::Radius, r, p), problem.expected(Mode::Radius, r, p));
                    expectCells(nanProblem.run(Mode::Radius, r, p), nanProblem.expected(Mode::Radius, r, p));
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Few queries on a tree whose points outgrow the caches (over 8 MiB) are
// searched in place, each next query's start leaf asked for ahead of its
// search. 56 queries are searched, eight of them twice (runs that share a
// start leaf); the many flagged ones make the call convert the whole tree
// rather than read it as the walks reach it, and cost the oracle nothing.
TYPED_TEST(SearchOracle, FewQueriesOnALargeTree) {
    using T = TypeParam;
    const uint32_t nx = sizeof(T) == 8 ? 360000 : 720000;
    const uint32_t searched = 56;
    std::vector<T> Y = uniformPoints<T>(3, searched - 8, 161);
    for (size_t v = 0; v < 3 * 8; ++v) Y.push_back(Y[v]);
    Y.resize(size_t(3) * (nx / 240), std::numeric_limits<T>::quiet_NaN());
    const SearchProblem<T> problem(3, uniformPoints<T>(3, nx, 160), std::move(Y), 50, kdtree::BoxKind::TightBounds);
    for (uint32_t k : {1u, 10u}) {
        SCOPED_TRACE("K " + std::to_string(k));
        Expected<T> e = expectedKnn(problem.X.data(), 3, problem.candidates(), problem.Y.data(), searched, k, 2.0);
        for (uint32_t i = searched; i < problem.ny; ++i) {
            e.idx.emplace_back();
            e.dist.emplace_back();
            for (uint32_t j = 0; j < k; ++j) {
                e.idx.back().push_back(j + 1.0);
                e.dist.back().push_back(static_cast<T>(kvGetNaN()));
            }
        }
        expectMatrices(problem.run(Mode::Knn, k, 2.0), e, k);
    }
}

// A caller's tree may list a leaf's points in any order: here every list is
// reversed, so on a grid with duplicates the points tied with the K-th, and
// the hits at one distance, come from each leaf in descending order (a
// tree builder tends to leave them ascending), among the nearest displaced
// one after another.
TYPED_TEST(SearchOracle, LeafListsInAnyOrder) {
    using T = TypeParam;
    SearchProblem<T> problem(2, gridPoints<T>(2, 3000, 12, 117), gridPoints<T>(2, 300, 13, 118), 50,
                             kdtree::BoxKind::TightBounds);
    for (std::vector<double>& list : problem.tree.idx) std::reverse(list.begin(), list.end());
    problem.treeArrays = kdtree::toHostArrays(problem.tree);
    for (double p : {2.0, 1.0, kInf, 3.0}) {
        SCOPED_TRACE("P " + std::to_string(p));
        for (uint32_t k : {1u, 2u, 10u, 40u}) {
            SCOPED_TRACE("K " + std::to_string(k));
            expectMatrices(problem.run(Mode::Knn, k, p), problem.expected(Mode::Knn, k, p), k);
            expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p));
        }
        for (double r : {0.0, 1.0, 2.5}) {
            SCOPED_TRACE("radius " + std::to_string(r));
            expectCells(problem.run(Mode::Radius, r, p), problem.expected(Mode::Radius, r, p));
        }
    }
}

}  // namespace
}  // namespace kvtest
