// Calls of a few queries on a large tree, which the module serves without
// converting the whole tree (reading each node and leaf as a search reaches
// it): every mode against the brute-force oracle, one query per call, and
// the faults such a call must still refuse when its walks meet them, without
// hanging or reading outside the arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "gateway/lazyTree.hpp"
#include "kvHostError.hpp"
#include "search/conversions.hpp"
#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
struct LazyTree : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LazyTree, ElementTypes);

// One call for query i alone.
template <typename T>
kv::CallResult runOne(const SearchProblem<T>& problem, const std::vector<kv::Array>& treeArrays, uint32_t i,
                      Mode mode, double value, double p) {
    const std::vector<T> y(problem.Y.begin() + std::ptrdiff_t(i) * problem.D,
                           problem.Y.begin() + std::ptrdiff_t(i + 1) * problem.D);
    const kv::Array yArray = makePoints<T>(problem.D, 1, y);
    const kdtree::SearchInputs in(problem.xArray.get(), yArray.get(), treeArrays, mode, value, p);
    return searchModule().call(2, in.handles());
}

template <typename T>
Expected<T> expectedOne(const SearchProblem<T>& problem, uint32_t i, Mode mode, double value, double p) {
    const T* y = problem.Y.data() + size_t(i) * problem.D;
    const uint32_t k = mode == Mode::Radius ? 0 : static_cast<uint32_t>(value);
    switch (mode) {
        case Mode::Knn: return expectedKnn(problem.X.data(), problem.D, problem.candidates(), y, 1, k, p);
        case Mode::Ties: return expectedTies(problem.X.data(), problem.D, problem.candidates(), y, 1, k, p);
        case Mode::Radius: break;
    }
    return expectedRadius(problem.X.data(), problem.D, problem.candidates(), y, 1, value, p);
}

TYPED_TEST(LazyTree, OneQueryPerCallMatchesBruteForce) {
    using T = TypeParam;
    std::vector<DataSet<T>> cases;
    {
        std::vector<T> X = uniformPoints<T>(3, 1500, 201);
        sprinkleNaN(X, 3, 0.004, 202);
        cases.push_back({"uniform 3-D", 3, std::move(X), uniformPoints<T>(3, 12, 203, -1.2, 1.2)});
    }
    cases.push_back({"grid 2-D", 2, gridPoints<T>(2, 1200, 6, 204), gridPoints<T>(2, 12, 7, 205)});
    cases.push_back({"clustered 5-D", 5, clusteredPoints<T>(5, 1000, 5, 206), clusteredPoints<T>(5, 8, 5, 207)});
    // Above 8-D a single-precision view rounds its boxes into storage of its
    // own rather than into the object; 2000 points keep one query lazy.
    cases.push_back({"uniform 9-D", 9, uniformPoints<T>(9, 2000, 208), uniformPoints<T>(9, 4, 209, -0.2, 1.2)});
    for (const DataSet<T>& c : cases) {
        for (kdtree::BoxKind boxes : {kdtree::BoxKind::CellBounds, kdtree::BoxKind::TightBounds}) {
            const SearchProblem<T> problem(c.D, c.X, c.Y, 7, boxes);
            const uint32_t held = static_cast<uint32_t>(problem.candidates().size());
            for (double p : {2.0, 1.0, 3.0, kInf}) {
                SCOPED_TRACE(std::string(c.name) + ", P " + std::to_string(p));
                for (uint32_t i = 0; i < problem.ny; ++i) {
                    SCOPED_TRACE("query " + std::to_string(i));
                    for (uint32_t k : {1u, 10u, held}) {
                        expectMatrices(runOne(problem, problem.treeArrays, i, Mode::Knn, k, p),
                                       expectedOne(problem, i, Mode::Knn, k, p), k);
                        expectCells(runOne(problem, problem.treeArrays, i, Mode::Ties, k, p),
                                    expectedOne(problem, i, Mode::Ties, k, p));
                    }
                    const double r = static_cast<double>(expectedOne(problem, i, Mode::Knn, 10, p).dist[0][9]);
                    for (double radius : {r, 0.0, kInf}) {
                        expectCells(runOne(problem, problem.treeArrays, i, Mode::Radius, radius, p),
                                    expectedOne(problem, i, Mode::Radius, radius, p));
                    }
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// Infinite coordinates make some distances NaN, where the order of the
// candidates is not a strict order and the K kept depend on how the search
// proceeds: the rows a query gets alone (the view that reads what its walk
// reaches) must still be the rows it gets among many (the converted tree).
TYPED_TEST(LazyTree, NaNDistancesGiveTheRowsOfACallOfManyQueries) {
    using T = TypeParam;
    const DataSet<T> data = gridWithInfinities<T>();
    for (uint32_t bucket : {1u, 6u, 50u}) {
        const SearchProblem<T> problem(2, data.X, data.Y, bucket);
        for (double p : {2.0, 1.0, 0.5, kInf}) {
            for (uint32_t k : {1u, 4u, 20u, 298u}) {
                SCOPED_TRACE("bucket " + std::to_string(bucket) + ", P " + std::to_string(p) + ", K " +
                             std::to_string(k));
                const kv::CallResult all = problem.run(Mode::Knn, k, p);
                ASSERT_TRUE(all.ok());
                const std::vector<T> idx = elementsOf<T>(all.outputs[0].get());
                const std::vector<T> dist = elementsOf<T>(all.outputs[1].get());
                for (uint32_t i = 0; i < problem.ny; ++i) {
                    const kv::CallResult one = runOne(problem, problem.treeArrays, i, Mode::Knn, k, p);
                    ASSERT_TRUE(one.ok());
                    const std::vector<T> oneIdx = elementsOf<T>(one.outputs[0].get());
                    const std::vector<T> oneDist = elementsOf<T>(one.outputs[1].get());
                    for (uint32_t j = 0; j < k; ++j) {
                        ASSERT_EQ(oneIdx[j], idx[size_t(i) * k + j]) << "query " << i << " rank " << j;
                        ASSERT_TRUE(sameBits(oneDist[j], dist[size_t(i) * k + j])) << "query " << i << " rank " << j;
                    }
                }
            }
        }
    }
}

// More neighbours than the tree holds: refused before any output exists,
// also in the ties mode, and for a query holding NaN alone.
TYPED_TEST(LazyTree, KBeyondThePointsHeldIsRefused) {
    using T = TypeParam;
    std::vector<T> X = uniformPoints<T>(2, 800, 211);
    sprinkleNaN(X, 2, 0.01, 212);
    const SearchProblem<T> problem(2, X, uniformPoints<T>(2, 2, 213), 10);
    const uint32_t held = static_cast<uint32_t>(problem.candidates().size());
    ASSERT_LT(held, 800u);
    for (Mode mode : {Mode::Knn, Mode::Ties}) {
        expectError(runOne(problem, problem.treeArrays, 0, mode, held + 1, 2), "NumNNExceedsPoints");
        expectError(runOne(problem, problem.treeArrays, 0, mode, 800, 2), "NumNNExceedsPoints");
        expectError(runOne(problem, problem.treeArrays, 0, mode, 801, 2), "NumNNExceedsPoints");
    }
    std::vector<T> nanQuery{std::numeric_limits<T>::quiet_NaN(), 0};
    const kv::Array y = makePoints<T>(2, 1, nanQuery);
    for (Mode mode : {Mode::Knn, Mode::Ties}) {
        const kdtree::SearchInputs in(problem.xArray.get(), y.get(), problem.treeArrays, mode, held + 1, 2);
        expectError(searchModule().call(2, in.handles()), "NumNNExceedsPoints");
    }
}

// A call whose every query holds NaN searches nothing: for any K up to the
// points held it gives the filler columns (K mode) or leaves every cell
// unset (ties mode); K beyond them is refused (above). The walk that counts
// the points meets the faults on its way: those at the root whatever K, and
// a bad point number in any leaf when K is all the points held.
TYPED_TEST(LazyTree, CallOfQueriesAllHoldingNaNSearchesNothing) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const SearchProblem<T> problem(2, uniformPoints<T>(2, 900, 231), uniformPoints<T>(2, 1, 232), 10);
    const uint32_t held = static_cast<uint32_t>(problem.candidates().size());
    const kv::Array y = makePoints<T>(2, 2, std::vector<T>{nan, 0, 0, nan});
    for (const uint32_t k : {1u, 37u, held}) {
        SCOPED_TRACE("K = " + std::to_string(k));
        const kdtree::SearchInputs knn(problem.xArray.get(), y.get(), problem.treeArrays, Mode::Knn, k, 2);
        const kv::CallResult r = searchModule().call(2, knn.handles());
        ASSERT_TRUE(r.ok());
        const std::vector<T> idx = elementsOf<T>(r.outputs[0].get());
        const std::vector<T> dist = elementsOf<T>(r.outputs[1].get());
        ASSERT_EQ(idx.size(), size_t(2) * k);
        for (size_t e = 0; e < idx.size(); ++e) {
            ASSERT_EQ(idx[e], static_cast<T>(e % k + 1)) << e;
            ASSERT_TRUE(std::isnan(dist[e])) << e;
        }
        const kdtree::SearchInputs ties(problem.xArray.get(), y.get(), problem.treeArrays, Mode::Ties, k, 2);
        const kv::CallResult t = searchModule().call(2, ties.handles());
        ASSERT_TRUE(t.ok());
        for (uint32_t q = 0; q < 2; ++q) {
            EXPECT_EQ(kvGetCell(t.outputs[0].get(), q), nullptr);
            EXPECT_EQ(kvGetCell(t.outputs[1].get(), q), nullptr);
        }
    }
    struct Fault {
        const char* expected;
        uint32_t k;
        void (*damage)(kdtree::KdTree&);
    };
    const Fault faults[] = {
        {"BadTreeStructure", 1, [](kdtree::KdTree& t) { t.leftChildren[0] = t.rightChildren[0] = 1; }},
        {"BadChildrenValue", 1, [](kdtree::KdTree& t) { t.leftChildren[0] = 0; }},
        {"BadCutDimValue", 1, [](kdtree::KdTree& t) { t.cutDim[0] = 3; }},
        {"BadIdxValue", 0, [](kdtree::KdTree& t) {
             uint32_t n = t.numNodes() - 1;
             while (t.leafNode[n] == 0) --n;
             t.idx[n].back() = 901;
         }},
        {"BadIdxValue", 0, [](kdtree::KdTree& t) {
             uint32_t n = 0;
             while (t.leafNode[n] == 0) ++n;
             t.idx[n].front() = 0.5;
         }},
    };
    for (const Fault& f : faults) {
        kdtree::KdTree damaged = problem.tree;
        f.damage(damaged);
        const std::vector<kv::Array> arrays = kdtree::toHostArrays(damaged);
        const uint32_t k = f.k != 0 ? f.k : held;
        for (Mode mode : {Mode::Knn, Mode::Ties}) {
            SCOPED_TRACE(std::string(f.expected) + ", mode " + std::to_string(int(mode)));
            const kdtree::SearchInputs in(problem.xArray.get(), y.get(), arrays, mode, k, 2);
            expectError(searchModule().call(2, in.handles()), f.expected);
        }
    }
}

// The count of a call with nothing to search, on trees of two nodes whose
// root names the one leaf as both its children: the walk that counts pops
// the root and the leaf twice, one pop more than there are nodes, and
// refuses the tree even when the leaf's first visit already holds K points;
// with a third node that no walk reaches, the pops fit and the call passes.
TYPED_TEST(LazyTree, CountOfAnUnsearchedCallRefusesALeafReachedTwice) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Enough columns that one query takes the lazy view; the leaf holds three.
    const std::vector<T> X = uniformPoints<T>(2, 600, 241);
    const kv::Array xArray = makePoints<T>(2, 600, X);
    const kv::Array y = makePoints<T>(2, 1, std::vector<T>{nan, 0});
    for (const bool spareNode : {false, true}) {
        kdtree::KdTree tree;
        tree.dim = 2;
        tree.cutDim = {1, 0};
        tree.cutVal = {0.5, 0};
        tree.lowerBounds = {0, 0, 0, 0};
        tree.upperBounds = {1, 1, 1, 1};
        tree.leftChildren = {2, 0};
        tree.rightChildren = {2, 0};
        tree.leafNode = {0, 1};
        tree.idx = {{}, {1, 2, 3}};
        tree.nxNoNaN = 600;
        if (spareNode) {
            tree.cutDim.push_back(0);
            tree.cutVal.push_back(0);
            tree.lowerBounds.insert(tree.lowerBounds.end(), {0, 0});
            tree.upperBounds.insert(tree.upperBounds.end(), {1, 1});
            tree.leftChildren.push_back(0);
            tree.rightChildren.push_back(0);
            tree.leafNode.push_back(1);
            tree.idx.push_back({4});
        }
        const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
        for (const uint32_t k : {1u, 3u}) {
            SCOPED_TRACE("spare node " + std::to_string(spareNode) + ", K = " + std::to_string(k));
            const kdtree::SearchInputs in(xArray.get(), y.get(), arrays, Mode::Knn, k, 2);
            const kv::CallResult r = searchModule().call(2, in.handles());
            if (spareNode) {
                ASSERT_TRUE(r.ok());
                EXPECT_EQ(elementsOf<T>(r.outputs[0].get()).size(), size_t(k));
            } else {
                expectError(r, "BadTreeStructure");
            }
        }
    }
}

// Faults on the path of the query's walk: each is met and refused.
TYPED_TEST(LazyTree, FaultsOnTheWalkAreRefused) {
    using T = TypeParam;
    const SearchProblem<T> problem(2, uniformPoints<T>(2, 900, 221), uniformPoints<T>(2, 1, 222), 10);
    const uint32_t root = 0;
    const uint32_t firstLeaf = [&] {
        uint32_t n = 0;
        while (problem.tree.leafNode[n] == 0) n = static_cast<uint32_t>(problem.tree.leftChildren[n]) - 1;
        return n;
    }();
    struct Fault {
        const char* expected;
        void (*damage)(kdtree::KdTree&, uint32_t root, uint32_t leaf);
    };
    const Fault faults[] = {
        {"BadTreeStructure",  // a cycle: the root is its own child
         [](kdtree::KdTree& t, uint32_t r, uint32_t) { t.leftChildren[r] = t.rightChildren[r] = r + 1.0; }},
        {"BadChildrenValue", [](kdtree::KdTree& t, uint32_t r, uint32_t) { t.rightChildren[r] = t.numNodes() + 1.0; }},
        {"BadChildrenValue", [](kdtree::KdTree& t, uint32_t r, uint32_t) { t.leftChildren[r] = 0; }},
        {"BadCutDimValue", [](kdtree::KdTree& t, uint32_t r, uint32_t) { t.cutDim[r] = 3; }},
        {"BadCutDimValue", [](kdtree::KdTree& t, uint32_t r, uint32_t) { t.cutDim[r] = kInf; }},
        {"BadIdxValue", [](kdtree::KdTree& t, uint32_t, uint32_t l) { t.idx[l].back() = 901; }},
        {"BadIdxValue", [](kdtree::KdTree& t, uint32_t, uint32_t l) { t.idx[l].front() = 0.5; }},
    };
    for (const Fault& f : faults) {
        kdtree::KdTree damaged = problem.tree;
        f.damage(damaged, root, firstLeaf);
        const std::vector<kv::Array> arrays = kdtree::toHostArrays(damaged);
        // The one query is the first leaf's first point: its walk reaches
        // the root and the first leaf whatever the damage.
        const uint32_t onLeaf = static_cast<uint32_t>(problem.tree.idx[firstLeaf].front()) - 1;
        const std::vector<T> y(problem.X.begin() + std::ptrdiff_t(onLeaf) * 2,
                               problem.X.begin() + std::ptrdiff_t(onLeaf + 1) * 2);
        const kv::Array yArray = makePoints<T>(2, 1, y);
        for (Mode mode : {Mode::Knn, Mode::Ties, Mode::Radius}) {
            SCOPED_TRACE(std::string(f.expected) + ", mode " + std::to_string(int(mode)));
            const kdtree::SearchInputs in(problem.xArray.get(), yArray.get(), arrays, mode, mode == Mode::Radius ? 0.1 : 3,
                                          2);
            expectError(searchModule().call(2, in.handles()), f.expected);
        }
    }
}

// The single-precision view rounds each box it reads, two bounds at a time
// where it can: every bound, at every position of every dimension up to 9,
// must be what toSingle makes of it, bit for bit (the largest float, the
// midpoint above it, subnormals, signed zeros, infinities, NaN).
TEST(LazyTreeBoxes, SinglePrecisionRoundsEveryBoundAsToSingle) {
    const double midpoint = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    const std::vector<double> values{0.1,  -0.0,    0.0,       3.4028234663852886e38, std::nextafter(midpoint, 0.0),
                                     midpoint, -midpoint, 1e300, -1e-310, 1e-45, std::nan(""),
                                     kInf, -kInf, 16777217.0, -2.5e-39};
    for (uint32_t D = 1; D <= 9; ++D) {
        SCOPED_TRACE("D = " + std::to_string(D));
        // Node n's bounds are D consecutive values of the table, shifted by n.
        const uint32_t numNodes = static_cast<uint32_t>(values.size());
        std::vector<double> lower(size_t(D) * numNodes);
        std::vector<double> upper(size_t(D) * numNodes);
        for (size_t i = 0; i < lower.size(); ++i) {
            lower[i] = values[i % values.size()];
            upper[i] = values[(i * 7 + 3) % values.size()];
        }
        const kdsearch::NodeArrays arrays{numNodes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          lower.data(), upper.data()};
        const kdsearch::LazyTree<float> tree(arrays, D, 1, nullptr);
        for (uint32_t n = 0; n < numNodes; ++n) {
            const kdsearch::BoxRef<float> box = tree.box(n);
            for (uint32_t i = 0; i < D; ++i) {
                const float wantLower = kdsearch::toSingle(lower[size_t(n) * D + i]);
                const float wantUpper = kdsearch::toSingle(upper[size_t(n) * D + i]);
                EXPECT_EQ(std::memcmp(&box.lower[i], &wantLower, sizeof(float)), 0) << "node " << n << " lower " << i;
                EXPECT_EQ(std::memcmp(&box.upper[i], &wantUpper, sizeof(float)), 0) << "node " << n << " upper " << i;
            }
        }
    }
}

// The single-precision view tests a box by rounding its bounds in vector
// registers: for every dimension the walks fix (1 to 8) and every metric
// that takes this path, the answer must be boundsOverlapBall's over the
// box that box() rounds, at bounds and queries from the table (NaN,
// infinities, the largest float and beyond, subnormals, signed zeros) and
// at radii below, at and above the box's distance.
TEST(LazyTreeBoxes, SinglePrecisionBoxTestIsTheTestOfTheRoundedBox) {
    const std::vector<double> values{0.1,  -0.0, 0.0,   3.4028234663852886e38, 1e300, -1e300, -1e-310, 1e-45,
                                     0.75, -2.5, 16777217.0, std::nan(""), kInf, -kInf, 0.5, 0.25};
    const std::vector<float> radii{0.0f, 1e-30f, 0.01f, 0.5f, 1.0f, 4.0f, 1e30f, std::numeric_limits<float>::infinity(),
                                   std::nanf("")};
    const auto check = [&](auto dim, auto metric) {
        constexpr uint32_t D = decltype(dim)::value;
        const uint32_t numNodes = static_cast<uint32_t>(values.size());
        std::vector<double> lower(size_t(D) * numNodes);
        std::vector<double> upper(size_t(D) * numNodes);
        for (size_t i = 0; i < lower.size(); ++i) {
            lower[i] = values[(i * 3) % values.size()];
            upper[i] = values[(i * 5 + 1) % values.size()];
        }
        const kdsearch::NodeArrays arrays{numNodes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          lower.data(), upper.data()};
        const kdsearch::LazyTree<float> tree(arrays, D, 1, nullptr);
        for (size_t shift = 0; shift < values.size(); ++shift) {
            std::vector<float> q(D);
            for (uint32_t i = 0; i < D; ++i) q[i] = static_cast<float>(values[(shift + i * 7) % values.size()]);
            for (uint32_t n = 0; n < numNodes; ++n) {
                for (const float r : radii) {
                    const bool want = kdsearch::boundsOverlapBall<D>(q.data(), tree.box(n), r, D, metric);
                    EXPECT_EQ(tree.boxOverlapsBall<D>(n, q.data(), r, metric), want)
                        << "D " << D << ", node " << n << ", query " << shift << ", r " << r;
                }
            }
        }
    };
    const auto allMetrics = [&](auto dim) {
        check(dim, kdsearch::EuclideanMetric<float>{});
        check(dim, kdsearch::ManhattanMetric<float>{});
        check(dim, kdsearch::ChebyshevMetric<float>{});
    };
    allMetrics(std::integral_constant<uint32_t, 1>{});
    allMetrics(std::integral_constant<uint32_t, 2>{});
    allMetrics(std::integral_constant<uint32_t, 3>{});
    allMetrics(std::integral_constant<uint32_t, 4>{});
    allMetrics(std::integral_constant<uint32_t, 5>{});
    allMetrics(std::integral_constant<uint32_t, 6>{});
    allMetrics(std::integral_constant<uint32_t, 7>{});
    allMetrics(std::integral_constant<uint32_t, 8>{});
}

// A leaf cell's values become point indices four at a time where they can:
// at every position of cells of 1 to 11 values, each value of the table must
// give what the plain conversion gives (truncated, checked to name one of
// nx columns, less 1), a value that names none failing the cell, for nx
// from 1 to the largest the vector path takes and beyond it.
TEST(LazyTreeLeaves, PointNumbersConvertAsOneByOne) {
    const std::vector<double> values{1.0,  2.9,  0.999999, 0.0,  -0.0, -1.0,       7.0,  7.5,       8.0,
                                     3.0,  std::nan(""), kInf, -kInf, 2147483647.0, 2147483648.0, 4294967298.0,
                                     -4294967295.0, 1e300, 5e-324};
    for (const uint32_t nx : {1u, 7u, 2147483646u, 2147483647u, 4294967295u}) {
        for (uint32_t count = 1; count <= 11; ++count) {
            for (uint32_t at = 0; at < count; ++at) {
                for (const double v : values) {
                    // Valid numbers around the value under test, which lies at `at`.
                    std::vector<double> cell(count);
                    for (uint32_t i = 0; i < count; ++i) cell[i] = double(1 + (i * 5) % nx);
                    cell[at] = v;
                    std::vector<uint32_t> want(count);
                    bool valid = true;
                    for (uint32_t i = 0; i < count; ++i) {
                        const uint32_t number = kdsearch::truncToUint32(cell[i]);
                        valid &= number != 0 && number <= nx;
                        want[i] = number - 1;
                    }
                    std::vector<uint32_t> got(count, 12345);
                    std::string error;
                    try {
                        kdsearch::convertLeafPoints(cell.data(), count, nx, got.data());
                    } catch (const kv::HostError& e) {
                        error = e.identifier();
                    }
                    const std::string where =
                        "nx " + std::to_string(nx) + ", " + std::to_string(count) + " values, " + std::to_string(v) +
                        " at " + std::to_string(at);
                    if (valid) {
                        EXPECT_EQ(error, "") << where;
                        EXPECT_EQ(got, want) << where;
                    } else {
                        EXPECT_NE(error.find("BadIdxValue"), std::string::npos) << where << ": " << error;
                    }
                }
            }
        }
    }
}

// A node or dimension number read by the walks: each value of the table,
// for counts from 1 to the largest, must give what the plain conversion
// gives (truncated to 32 bits, 0-based when it names one of `count`, else
// `count`), around the edges of the direct range [1, count + 1) and of the
// signed 64-bit range, wrapping values included.
TEST(LazyTreeNodes, NodeNumbersConvertAsTruncated) {
    const double two63 = 9223372036854775808.0;
    for (const uint32_t count : {1u, 2u, 7u, 2147483647u, 2147483648u, 4294967295u}) {
        const double end = double(count) + 1.0;
        const std::vector<double> values{1.0,
                                         std::nextafter(1.0, 0.0),
                                         0.5,
                                         0.0,
                                         -0.0,
                                         -0.5,
                                         -1.0,
                                         2.5,
                                         double(count),
                                         std::nextafter(end, 0.0),
                                         end,
                                         end + 0.5,
                                         4294967296.0 + 1.0,
                                         4294967296.0 + double(count),
                                         4294967296.0 + end,
                                         -4294967295.0,
                                         std::nextafter(two63, 0.0),
                                         two63,
                                         -two63,
                                         std::nextafter(-two63, 0.0),
                                         1e300,
                                         5e-324,
                                         kInf,
                                         -kInf,
                                         std::nan("")};
        for (const double v : values) {
            const uint32_t number = kdsearch::truncToUint32(v);
            const uint32_t want = number == 0 || number > count ? count : number - 1;
            EXPECT_EQ(kdsearch::numberIndex(v, count), want) << "count " << count << ", value " << v;
        }
    }
}

}  // namespace
}  // namespace kvtest
