// Every mode on both tree views against the step-by-step procedures
// (stepwiseSearch), over a table of exponents, for trees a caller may pass
// beyond the ones the builder makes: boxes that do not hold their points
// (nested or not), leaf boxes that do not hold the queries that descend to
// them, and a point listed in two leaves or twice in one. There pruning by
// box distance can pass over nearer points, so the rows are the procedure's
// and not the nearest points: a shortcut that assumes a sound bound shows
// here.
//
// One call of all queries reads the converted tree; a call of one query on
// at least 256 points reads the tree lazily, as the walks reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "searchHarness.hpp"
#include "stepwiseSearch.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;
constexpr double kInf = std::numeric_limits<double>::infinity();

const double kExponents[] = {2, 1, kInf, -kInf, 3, 0.5, 0, -1, -2.5, std::numeric_limits<double>::quiet_NaN()};

NodeTable tableOf(const kdtree::KdTree& t) {
    return NodeTable{t.dim,          t.cutDim,        t.cutVal,   t.lowerBounds, t.upperBounds,
                     t.leftChildren, t.rightChildren, t.leafNode, t.idx};
}

StepwiseMode stepwiseModeOf(Mode mode) {
    switch (mode) {
        case Mode::Knn: return StepwiseMode::Knn;
        case Mode::Ties: return StepwiseMode::Ties;
        case Mode::Radius: break;
    }
    return StepwiseMode::Radius;
}

std::vector<uint32_t> leavesOf(const kdtree::KdTree& t) {
    std::vector<uint32_t> leaves;
    for (uint32_t n = 0; n < t.numNodes(); ++n) {
        if (t.leafNode[n] != 0 && !t.idx[n].empty()) leaves.push_back(n);
    }
    return leaves;
}

// Ways a caller's tree may differ from the builder's, within what the
// module accepts.
struct Variant {
    const char* name;
    // The tree and the training points, D values per point.
    void (*change)(kdtree::KdTree&, const std::vector<double>& points);
};

const Variant kVariants[] = {
    {"as built", [](kdtree::KdTree&, const std::vector<double>&) {}},
    {"boxes shrunk and shifted",
     [](kdtree::KdTree& t, const std::vector<double>&) {
         SeededRandom random(301);
         for (size_t i = 0; i < t.lowerBounds.size(); ++i) {
             if (std::isfinite(t.lowerBounds[i])) t.lowerBounds[i] += random.uniform(-0.2, 0.6);
             if (std::isfinite(t.upperBounds[i])) t.upperBounds[i] -= random.uniform(-0.2, 0.6);
         }
     }},
    // Boxes that still hold their points, and leaves' boxes that no longer
    // hold every query that descends to them.
    {"leaf boxes cut to their points",
     [](kdtree::KdTree& t, const std::vector<double>& points) {
         for (uint32_t n : leavesOf(t)) {
             for (uint32_t i = 0; i < t.dim; ++i) {
                 double lo = kInf, hi = -kInf;
                 for (double number : t.idx[n]) {
                     const double v = points[(size_t(number) - 1) * t.dim + i];
                     lo = std::min(lo, v);
                     hi = std::max(hi, v);
                 }
                 t.lowerBounds[size_t(n) * t.dim + i] = lo;
                 t.upperBounds[size_t(n) * t.dim + i] = hi;
             }
         }
     }},
    // Boxes that nest (one box for every internal node) and hold almost no
    // point: a walk may then prune the start leaf's own ancestors.
    {"internal boxes one small box",
     [](kdtree::KdTree& t, const std::vector<double>& points) {
         for (uint32_t n = 0; n < t.numNodes(); ++n) {
             if (t.leafNode[n] != 0) continue;
             for (uint32_t i = 0; i < t.dim; ++i) {
                 t.lowerBounds[size_t(n) * t.dim + i] = points[i] - 0.01;
                 t.upperBounds[size_t(n) * t.dim + i] = points[i] + 0.01;
             }
         }
     }},
    {"a point in two leaves",
     [](kdtree::KdTree& t, const std::vector<double>&) {
         const std::vector<uint32_t> leaves = leavesOf(t);
         for (size_t j = 0; j + 1 < leaves.size(); j += 2) {
             t.idx[leaves[j + 1]].push_back(t.idx[leaves[j]].front());
         }
     }},
    {"a point twice in one leaf",
     [](kdtree::KdTree& t, const std::vector<double>&) {
         for (uint32_t n : leavesOf(t)) t.idx[n].insert(t.idx[n].begin(), t.idx[n].back());
     }},
};

template <typename T>
struct Stepwise : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Stepwise, ElementTypes);

// A 1-D tree of three nodes: the root cut at `cut`, its two leaves holding
// the point numbers `left` and `right`; the boxes of root, left and right.
kdtree::KdTree twoLeaves(double cut, std::vector<double> lower, std::vector<double> upper, std::vector<double> left,
                         std::vector<double> right, double nxNoNaN) {
    kdtree::KdTree tree;
    tree.dim = 1;
    tree.cutDim = {1, 0, 0};
    tree.cutVal = {cut, 0, 0};
    tree.lowerBounds = std::move(lower);
    tree.upperBounds = std::move(upper);
    tree.leftChildren = {2, 0, 0};
    tree.rightChildren = {3, 0, 0};
    tree.leafNode = {0, 1, 1};
    tree.idx = {{}, std::move(left), std::move(right)};
    tree.nxNoNaN = nxNoNaN;
    return tree;
}

// Calls body(x, X) with the 1-D training points `first` as they are (a
// call of one query reads the converted tree) and padded with points at
// 100 to 256 in all (it reads the tree lazily).
template <typename T, typename Body>
void onBothViews(const std::vector<T>& first, Body&& body) {
    for (const size_t nx : {first.size(), size_t(256)}) {
        SCOPED_TRACE(nx == first.size() ? "converted tree" : "lazily read tree");
        std::vector<T> x = first;
        x.resize(nx, T(100));
        body(x, makePoints<T>(1, uint32_t(nx), x));
    }
}

template <typename T>
void expectRows(const kv::CallResult& got, const Expected<T>& expected, Mode mode, uint32_t k) {
    if (mode == Mode::Knn) {
        expectMatrices(got, expected, k);
    } else {
        expectCells(got, expected);
    }
}

// The stepwise rows of every query of `built` over `tree` (its arrays
// `arrays`), against one call of all queries (the converted tree) and calls
// of every `step`-th query alone (read lazily on at least 256 points).
template <typename T>
void expectEveryQueryOnBothViews(const SearchProblem<T>& built, const kdtree::KdTree& tree,
                                 const std::vector<kv::Array>& arrays, Mode mode, double value, double p,
                                 uint32_t step) {
    const uint32_t k = mode == Mode::Radius ? 0 : static_cast<uint32_t>(value);
    const Expected<T> all = expectedStepwise(built.X.data(), tableOf(tree), built.Y.data(), built.ny,
                                             stepwiseModeOf(mode), value, static_cast<uint32_t>(tree.nxNoNaN), p);
    const kdtree::SearchInputs in(built.xArray.get(), built.yArray.get(), arrays, mode, value, p);
    expectRows(searchModule().call(2, in.handles()), all, mode, k);
    for (uint32_t i = 0; i < built.ny; i += step) {
        SCOPED_TRACE("query " + std::to_string(i) + " alone");
        const std::vector<T> y(built.Y.begin() + std::ptrdiff_t(i) * built.D,
                               built.Y.begin() + std::ptrdiff_t(i + 1) * built.D);
        const kv::Array yArray = makePoints<T>(built.D, 1, y);
        const kdtree::SearchInputs one(built.xArray.get(), yArray.get(), arrays, mode, value, p);
        const Expected<T> expected{{all.idx[i]}, {all.dist[i]}};
        expectRows(searchModule().call(2, one.handles()), expected, mode, k);
    }
}

TYPED_TEST(Stepwise, EveryModeAndExponentOnBothViews) {
    using T = TypeParam;
    // Six queries read the points in place; forty, a leaf-ordered copy of
    // them, in blocks of points side by side. Training points infinite in a
    // coordinate are infinitely far from a finite query under a positive
    // exponent.
    const T inf = std::numeric_limits<T>::infinity();
    std::vector<T> copiedX = uniformPoints<T>(9, 300, 315);
    for (size_t i : {4u, 77u, 78u, 200u}) copiedX[9 * i + 2] = inf;
    copiedX[9 * 150 + 8] = -inf;
    // Queries infinite where those points are: the differences there are
    // NaN, and so are those points' distances, among finite ones under a
    // negative exponent (an infinite difference gives a term of 0).
    std::vector<T> copiedY = uniformPoints<T>(9, 40, 316, -1.2, 1.2);
    for (size_t i : {3u, 8u, 21u}) copiedY[9 * i + 2] = inf;
    copiedY[9 * 11 + 8] = -inf;
    const DataSet<T> sets[] = {
        {"grid 2-D", 2, gridPoints<T>(2, 300, 5, 311), gridPoints<T>(2, 6, 6, 312)},
        {"uniform 3-D", 3, uniformPoints<T>(3, 300, 313), uniformPoints<T>(3, 6, 314, -1.2, 1.2)},
        gridWithInfinities<T>(),
        {"uniform 3-D, many queries", 3, uniformPoints<T>(3, 300, 317), uniformPoints<T>(3, 40, 318, -1.2, 1.2)},
        {"uniform 9-D, many queries, infinities", 9, std::move(copiedX), std::move(copiedY)},
    };
    struct Query {
        Mode mode;
        double value;
    };
    const Query queries[] = {{Mode::Knn, 1},   {Mode::Knn, 4},   {Mode::Knn, 12},    {Mode::Ties, 1},
                             {Mode::Ties, 2},  {Mode::Ties, 5},  {Mode::Ties, 12},   {Mode::Radius, 0.3},
                             {Mode::Radius, 1.5}};
    for (const DataSet<T>& data : sets) {
        for (kdtree::BoxKind boxes : {kdtree::BoxKind::CellBounds, kdtree::BoxKind::TightBounds}) {
            for (uint32_t bucket : {8u, 40u}) {
                const SearchProblem<T> built(data.D, data.X, data.Y, bucket, boxes);
                for (const Variant& variant : kVariants) {
                    kdtree::KdTree tree = built.tree;
                    variant.change(tree, std::vector<double>(built.X.begin(), built.X.end()));
                    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
                    for (double p : kExponents) {
                        for (const Query& c : queries) {
                            SCOPED_TRACE(std::string(data.name) + ", " + variant.name + ", bucket " +
                                         std::to_string(bucket) + (boxes == kdtree::BoxKind::CellBounds ? ", cells" : ", tight") +
                                         ", P " + std::to_string(p) + ", mode " + std::to_string(int(c.mode)) +
                                         ", value " + std::to_string(c.value));
                            expectEveryQueryOnBothViews(built, tree, arrays, c.mode, c.value, p, 1);
                            if (::testing::Test::HasFailure()) return;
                        }
                    }
                }
            }
        }
    }
}

// Calls of many queries scan the leaf-ordered copy in blocks of eight
// points side by side and the rest in rows of their own count; from 5-D on, once a query's
// list is full they pass over candidates beyond its K-th distance, until a
// NaN distance (a query infinite where training points are) has been
// offered: from then on the NaN rules of the heap decide, and every
// candidate must be offered as the procedure offers it. Below 5-D they pass
// over whole blocks farther than the K-th distance, NaN or not, and of
// every other block offer only the points not farther, until a NaN distance
// is met (in the block or before it), and from then on every point of such
// a block: the reversed leaf lists put equally far points after and before
// the one kept. On the grids,
// coordinates of a few levels make many points equally far from a query,
// within a block and across its edges, and radii land on such distances;
// at 2-D and 3-D the Euclidean scans fix the dimension at compile time.
TYPED_TEST(Stepwise, NaNDistancesInBlocksOfCopiedPoints) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    std::vector<DataSet<T>> sets;
    {
        std::vector<T> X = uniformPoints<T>(9, 400, 321);
        for (size_t i = 0; i < 400; i += 7) X[9 * i + 2] = inf;
        X[9 * 150 + 8] = -inf;
        std::vector<T> Y = uniformPoints<T>(9, 40, 322, -1.2, 1.2);
        for (size_t i : {3u, 8u, 21u}) Y[9 * i + 2] = inf;
        Y[9 * 11 + 8] = -inf;
        sets.push_back({"uniform 9-D", 9, std::move(X), std::move(Y)});
    }
    for (uint32_t D : {2u, 3u}) {
        std::vector<T> X = gridPoints<T>(D, 400, 4, 323 + D);
        for (size_t i = 0; i < 400; i += 37) X[D * i + D - 1] = inf;
        X[D * 200] = -inf;
        std::vector<T> Y = gridPoints<T>(D, 40, 5, 325 + D);
        for (size_t i : {3u, 8u}) Y[D * i + D - 1] = inf;
        Y[D * 11] = -inf;
        sets.push_back({D == 2 ? "grid 2-D" : "grid 3-D", D, std::move(X), std::move(Y)});
    }
    struct Query {
        Mode mode;
        double value;
    };
    const Query queries[] = {{Mode::Knn, 1},  {Mode::Knn, 3},      {Mode::Knn, 12},     {Mode::Knn, 40},
                             {Mode::Ties, 1}, {Mode::Ties, 12},    {Mode::Radius, 1.0}, {Mode::Radius, 1.5},
                             {Mode::Radius, 2.0}};
    for (const DataSet<T>& data : sets) {
        const SearchProblem<T> built(data.D, data.X, data.Y, 20, kdtree::BoxKind::TightBounds);
        const uint32_t nxNoNaN = static_cast<uint32_t>(built.tree.nxNoNaN);
        // As built, each leaf lists its points by ascending number; listed in
        // reverse, a candidate after a NaN one in the same leaf can displace it.
        kdtree::KdTree reversed = built.tree;
        for (std::vector<double>& cell : reversed.idx) std::reverse(cell.begin(), cell.end());
        const kdtree::KdTree* const trees[] = {&built.tree, &reversed};
        // The same trees also over a caller's X whose training points hold
        // NaN coordinates (the trees were built on other values), the last
        // coordinate or the first: their terms there are NaN, and so are
        // their sums, however far their other coordinates lie, also for a
        // finite query. At 9-D blocks of copied points are left early once
        // all are beyond the K-th distance only in leaves whose points have
        // no NaN term (a leaf's first full scan shows it): a point with a
        // NaN term must still be offered, and a NaN distance displaces the
        // top when its number is smaller.
        std::vector<std::vector<T>> calledX{built.X};
        {
            const uint32_t D = data.D;
            std::vector<T> X = built.X;
            for (size_t i = 3; i < built.nx; i += 11) X[D * i + D - 1] = std::numeric_limits<T>::quiet_NaN();
            for (size_t i = 5; i < built.nx; i += 37) X[D * i] = std::numeric_limits<T>::quiet_NaN();
            calledX.push_back(std::move(X));
        }
        for (const std::vector<T>& X : calledX) {
            const kv::Array xArray = makePoints<T>(data.D, built.nx, X);
            for (const kdtree::KdTree* tree : trees) {
                const NodeTable table = tableOf(*tree);
                const std::vector<kv::Array> arrays = kdtree::toHostArrays(*tree);
                for (double p : kExponents) {
                    for (const Query& c : queries) {
                        SCOPED_TRACE(std::string(data.name) + (tree == &reversed ? ", leaves reversed" : ", as built") +
                                     (&X == &calledX.front() ? "" : ", NaN coordinates") + ", P " + std::to_string(p) +
                                     ", mode " + std::to_string(int(c.mode)) + ", value " + std::to_string(c.value));
                        const uint32_t k = c.mode == Mode::Radius ? 0 : static_cast<uint32_t>(c.value);
                        const kdtree::SearchInputs in(xArray.get(), built.yArray.get(), arrays, c.mode, c.value, p);
                        expectRows(searchModule().call(2, in.handles()),
                                   expectedStepwise(X.data(), table, built.Y.data(), built.ny, stepwiseModeOf(c.mode),
                                                    c.value, nxNoNaN, p),
                                   c.mode, k);
                    }
                }
            }
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// Below 5-D a block of copied points whose first candidate is taken may
// make a NaN distance the K-th (the heap's order breaks with NaN): a
// candidate beyond the K-th distance the block began with is then taken
// too. One leaf, listed so that the first block leaves (4, point 11) on top
// of (NaN, point 10) with K = 2; in the second, point 0 at 1 puts the NaN on
// top, and point 1 at 9, numbered below it, displaces it.
TYPED_TEST(Stepwise, NaNOnTopWithinABlockOfCopiedPoints) {
    using T = TypeParam;
    constexpr uint32_t nx = 32;
    std::vector<T> X(nx, T(10));
    X[11] = 2;
    X[10] = 0.5;  // NaN in the caller's X below
    X[0] = 1;
    X[1] = 3;
    const SearchProblem<T> built(1, X, std::vector<T>(40, T(0)), nx, kdtree::BoxKind::TightBounds);
    kdtree::KdTree tree = built.tree;
    ASSERT_EQ(tree.numNodes(), 1u);
    std::vector<double>& list = tree.idx[0];
    list.clear();
    for (uint32_t i : {11u, 10u, 12u, 13u, 14u, 15u, 16u, 17u, 0u, 1u}) list.push_back(i + 1);
    for (uint32_t i = 18; i < nx; ++i) list.push_back(i + 1);
    for (uint32_t i = 2; i < 10; ++i) list.push_back(i + 1);
    X[10] = std::numeric_limits<T>::quiet_NaN();
    const kv::Array xArray = makePoints<T>(1, nx, X);
    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
    const kdtree::SearchInputs in(xArray.get(), built.yArray.get(), arrays, Mode::Knn, 2, 2);
    const Expected<T> expected = expectedStepwise(X.data(), tableOf(tree), built.Y.data(), built.ny,
                                                  stepwiseModeOf(Mode::Knn), 2, nx, 2);
    ASSERT_EQ(expected.idx[0], (std::vector<double>{1, 2}));
    expectRows(searchModule().call(2, in.handles()), expected, Mode::Knn, 2);
}

// Once a list is full at distance 0, the scans of a call's later queries
// leave the rest of a leaf unread where every point left is numbered above
// the greatest kept: none can then be taken. One leaf of 40 points, 1-D,
// forty queries at 0; points 5 to 8 at 0 come first. Listed later, in a
// block of its own: point 3 at 0 (it must displace one kept), point 2 NaN
// in the caller's X (numbered lower, it displaces the top under the heap's
// rules), or only points numbered higher (the scan may stop). K = 1 keeps
// the heap, K = 2 and K = 4 the sorted list, K = 40 every point.
TYPED_TEST(Stepwise, RestOfALeafAfterAZeroKthDistance) {
    using T = TypeParam;
    constexpr uint32_t nx = 40;
    std::vector<T> X(nx, T(10));
    for (uint32_t i : {2u, 3u, 5u, 6u, 7u, 8u}) X[i] = 0;
    const SearchProblem<T> built(1, X, std::vector<T>(40, T(0)), nx, kdtree::BoxKind::TightBounds);
    ASSERT_EQ(built.tree.numNodes(), 1u);
    std::vector<T> withNaN = X;
    withNaN[2] = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        const char* name;
        uint32_t late;  // listed at position 16, after two full blocks
        const std::vector<T>* X;
    };
    const Case cases[] = {{"a zero numbered lower", 3, &X}, {"a NaN numbered lower", 2, &withNaN},
                          {"only higher numbers", 39, &X}};
    for (const Case& c : cases) {
        kdtree::KdTree tree = built.tree;
        std::vector<double>& list = tree.idx[0];
        list.clear();
        for (uint32_t i : {5u, 6u, 7u, 8u}) list.push_back(i + 1);
        for (uint32_t i = 9; list.size() < 16; ++i) list.push_back(i + 1);
        list.push_back(c.late + 1);
        for (uint32_t i = 0; i < nx; ++i) {
            if (std::find(list.begin(), list.end(), double(i + 1)) == list.end()) list.push_back(i + 1);
        }
        const kv::Array xArray = makePoints<T>(1, nx, *c.X);
        const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
        for (double p : {2.0, 1.0, kInf}) {
            for (uint32_t k : {1u, 2u, 4u, 40u}) {
                SCOPED_TRACE(std::string(c.name) + ", P " + std::to_string(p) + ", K " + std::to_string(k));
                const kdtree::SearchInputs in(xArray.get(), built.yArray.get(), arrays, Mode::Knn, k, p);
                expectRows(searchModule().call(2, in.handles()),
                           expectedStepwise(c.X->data(), tableOf(tree), built.Y.data(), built.ny,
                                            stepwiseModeOf(Mode::Knn), k, nx, p),
                           Mode::Knn, k);
            }
        }
    }
}

// A negative exponent makes a far box's distance small and a near one's
// large: the widened K-nearest search, whose list is not full before the
// last leaf, prunes nothing and finds points 1 and 3 at distance 1, where a
// search bounded by the current K-th distance would prune the leaf of
// point 1. Both views; the lazy one is given unused columns of X.
TYPED_TEST(Stepwise, NegativeExponentKeepsTheTieInAPrunedLeaf) {
    using T = TypeParam;
    const kdtree::KdTree tree = twoLeaves(1.5, {-kInf, -kInf, 1.5}, {kInf, 1.5, kInf}, {3, 2}, {1}, 3);
    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
    const kv::Array y = makePoints<T>(1, 1, {T(1)});
    onBothViews<T>({2, 1, 0}, [&](const std::vector<T>&, const kv::Array& X) {
        const kdtree::SearchInputs in(X.get(), y.get(), arrays, Mode::Ties, 1, -1);
        expectCells(searchModule().call(2, in.handles()), Expected<T>{{{1, 3}}, {{T(1), T(1)}}});
    });
}

// Boxes cut to the points, so that a query (4.9) lies outside its start
// leaf's box [0, 1]: the three points at 5 tie, the widened search's extra
// candidates all tie with the K-th, and the radius search with the K-th
// distance stops after the start leaf, whose faces are farther than that
// radius. A walk that keeps the ties as it goes finds the three points; the
// two searches do not. Both views.
TYPED_TEST(Stepwise, QueryOutsideItsStartLeafsBox) {
    using T = TypeParam;
    const kdtree::KdTree tree = twoLeaves(5, {0, 0, 5}, {5, 1, 5}, {1, 2}, {3, 4, 5}, 5);
    const NodeTable table = tableOf(tree);
    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
    const std::vector<T> q{T(4.9)};
    const kv::Array y = makePoints<T>(1, 1, q);
    onBothViews<T>({0, 1, 5, 5, 5}, [&](const std::vector<T>& x, const kv::Array& X) {
        for (double p : {1.0, 2.0, kInf}) {
            SCOPED_TRACE("P " + std::to_string(p));
            const kdtree::SearchInputs in(X.get(), y.get(), arrays, Mode::Ties, 1, p);
            expectCells(searchModule().call(2, in.handles()),
                        expectedStepwise(x.data(), table, q.data(), 1, StepwiseMode::Ties, 1, 5, p));
        }
    });
}

// Boxes that nest and whose siblings lie apart across every cut, as the
// builder's do, let a walk end at an ancestor whose box holds the query and
// the ball of its bound; moved all together by one offset they still do, but
// no longer hold their points nor the queries that descend to them. Queries
// with a NaN or infinite coordinate are searched (none is flagged in
// wasNaNY): the box tests then meet NaN and infinite differences. Both
// views: one call of all queries (the converted tree), and each query alone
// on at least 256 points (the lazily read tree).
TYPED_TEST(Stepwise, BoxesThatNestAndLieApartAndQueriesNotFlagged) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    auto withOddCoordinates = [&](std::vector<T> Y, uint32_t D) {
        Y[D * 1] = nan;
        Y[D * 4 + D - 1] = inf;
        Y[D * 6] = -inf;
        Y[D * 6 + 1] = inf;
        Y[D * 9 + 1] = nan;
        return Y;
    };
    const DataSet<T> sets[] = {
        {"grid 2-D", 2, gridPoints<T>(2, 300, 5, 331), withOddCoordinates(gridPoints<T>(2, 40, 5, 332), 2)},
        {"uniform 3-D", 3, uniformPoints<T>(3, 300, 333),
         withOddCoordinates(uniformPoints<T>(3, 40, 334, -1.2, 1.2), 3)},
    };
    struct Query {
        Mode mode;
        double value;
    };
    const Query queries[] = {{Mode::Knn, 1},   {Mode::Knn, 4},      {Mode::Knn, 12},    {Mode::Ties, 2},
                             {Mode::Ties, 12}, {Mode::Radius, 0.2}, {Mode::Radius, 1.5}};
    for (const DataSet<T>& data : sets) {
        for (kdtree::BoxKind boxes : {kdtree::BoxKind::CellBounds, kdtree::BoxKind::TightBounds}) {
            const SearchProblem<T> built(data.D, data.X, data.Y, 8, boxes);
            for (double offset : {0.0, 0.15}) {
                kdtree::KdTree tree = built.tree;
                for (double& b : tree.lowerBounds) b += offset;
                for (double& b : tree.upperBounds) b += offset;
                const NodeTable table = tableOf(tree);
                const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
                const uint32_t nxNoNaN = static_cast<uint32_t>(tree.nxNoNaN);
                for (double p : kExponents) {
                    for (const Query& c : queries) {
                        SCOPED_TRACE(std::string(data.name) + ", boxes moved by " + std::to_string(offset) +
                                     (boxes == kdtree::BoxKind::CellBounds ? ", cells" : ", tight") + ", P " +
                                     std::to_string(p) + ", mode " + std::to_string(int(c.mode)) + ", value " +
                                     std::to_string(c.value));
                        const uint32_t k = c.mode == Mode::Radius ? 0 : static_cast<uint32_t>(c.value);
                        const Expected<T> all = expectedStepwise(built.X.data(), table, built.Y.data(), built.ny,
                                                                 stepwiseModeOf(c.mode), c.value, nxNoNaN, p);
                        kdtree::SearchInputs in(built.xArray.get(), built.yArray.get(), arrays, c.mode, c.value, p);
                        in.replace(kdtree::kWasNaNY, kv::makeLogical(built.ny, 1, std::vector<uint8_t>(built.ny, 0)));
                        expectRows(searchModule().call(2, in.handles()), all, c.mode, k);
                        for (uint32_t i = 0; i < 10; ++i) {
                            SCOPED_TRACE("query " + std::to_string(i) + " alone");
                            const std::vector<T> y(built.Y.begin() + std::ptrdiff_t(i) * data.D,
                                                   built.Y.begin() + std::ptrdiff_t(i + 1) * data.D);
                            const kv::Array yArray = makePoints<T>(data.D, 1, y);
                            kdtree::SearchInputs one(built.xArray.get(), yArray.get(), arrays, c.mode, c.value, p);
                            one.replace(kdtree::kWasNaNY, kv::makeLogical(1, 1, std::vector<uint8_t>{0}));
                            expectRows(searchModule().call(2, one.handles()), Expected<T>{{all.idx[i]}, {all.dist[i]}},
                                       c.mode, k);
                        }
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

// Boxes that nest but overlap across the root's cut: the right leaf's box
// reaches into the left child's. The query's start leaf (its box [2, 4.5])
// does not hold the ball of its nearest point (3), the left child's box
// [0, 6] does, and yet the point at 4.6, in the right leaf, is nearer: only
// boxes that lie apart let a walk end at the left child. Both views.
TYPED_TEST(Stepwise, NestedBoxesThatOverlapAcrossACut) {
    using T = TypeParam;
    kdtree::KdTree tree;
    tree.dim = 1;
    tree.cutDim = {1, 1, 0, 0, 0};
    tree.cutVal = {5, 2, 0, 0, 0};
    tree.lowerBounds = {0, 0, 4, 0, 2};
    tree.upperBounds = {10, 6, 10, 2, 4.5};
    tree.leftChildren = {2, 4, 0, 0, 0};
    tree.rightChildren = {3, 5, 0, 0, 0};
    tree.leafNode = {0, 0, 1, 1, 1};
    tree.idx = {{}, {}, {3}, {1}, {2}};
    tree.nxNoNaN = 3;
    const NodeTable table = tableOf(tree);
    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
    const std::vector<T> q{T(4.4)};
    const kv::Array y = makePoints<T>(1, 1, q);
    onBothViews<T>({0, 3, T(4.6)}, [&](const std::vector<T>& x, const kv::Array& X) {
        struct Query {
            Mode mode;
            double value;
        };
        for (const Query c : {Query{Mode::Knn, 1}, Query{Mode::Ties, 1}, Query{Mode::Radius, 0.5}}) {
            SCOPED_TRACE("mode " + std::to_string(int(c.mode)));
            const Expected<T> expected =
                expectedStepwise(x.data(), table, q.data(), 1, stepwiseModeOf(c.mode), c.value, 3, 2);
            ASSERT_EQ(expected.idx, std::vector<std::vector<double>>{{3}});
            const kdtree::SearchInputs in(X.get(), y.get(), arrays, c.mode, c.value, 2);
            expectRows(searchModule().call(2, in.handles()), expected, c.mode, c.mode == Mode::Radius ? 0 : 1);
        }
    });
}

// Five points at the query's own coordinate, numbers 3 to 5 in the start
// leaf and 1 and 2 in the leaf visited after it, whose box touches the
// query: once the list is full at distance 0 only a lower number can
// enter, and the lower numbers lie in the later leaf. A walk that ended the
// start leaf's scan, or the search, on reaching distance 0 would keep 3 to
// 5. One query on each view, and forty copies of it (the leaf-ordered copy).
TYPED_TEST(Stepwise, LowerNumbersAtDistanceZeroInTheLaterLeaf) {
    using T = TypeParam;
    const kdtree::KdTree tree = twoLeaves(0, {-1, -1, 0}, {1, 0, 1}, {3, 4, 5}, {1, 2}, 5);
    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
    struct Case {
        Mode mode;
        uint32_t k;
        std::vector<double> numbers;
    };
    const Case cases[] = {{Mode::Knn, 1, {1}},
                          {Mode::Knn, 2, {1, 2}},
                          {Mode::Knn, 4, {1, 2, 3, 4}},
                          {Mode::Ties, 1, {1, 2, 3, 4, 5}},
                          {Mode::Ties, 5, {1, 2, 3, 4, 5}}};
    for (uint32_t nx : {5u, 256u}) {
        std::vector<T> x(nx, T(100));
        std::fill(x.begin(), x.begin() + 5, T(0));
        const kv::Array X = makePoints<T>(1, nx, x);
        for (uint32_t ny : {1u, 40u}) {
            if (nx == 256 && ny == 40) continue;  // neither view's own case
            SCOPED_TRACE(nx == 256 ? "lazily read tree" : ny == 1 ? "converted tree" : "leaf-ordered copy");
            const kv::Array y = makePoints<T>(1, ny, std::vector<T>(ny, T(0)));
            for (double p : {2.0, 1.0, kInf, 3.0}) {
                for (const Case& c : cases) {
                    SCOPED_TRACE("P " + std::to_string(p) + ", mode " + std::to_string(int(c.mode)) + ", K " +
                                 std::to_string(c.k));
                    const Expected<T> one{{c.numbers}, {std::vector<T>(c.numbers.size(), T(0))}};
                    Expected<T> all;
                    for (uint32_t i = 0; i < ny; ++i) {
                        all.idx.push_back(one.idx[0]);
                        all.dist.push_back(one.dist[0]);
                    }
                    const kdtree::SearchInputs in(X.get(), y.get(), arrays, c.mode, c.k, p);
                    expectRows(searchModule().call(2, in.handles()), all, c.mode, c.k);
                }
            }
        }
    }
}

// Many points at each of a few coordinates, queries on them and beside
// them, so that lists fill at distance 0 (or NaN, where a query is infinite
// where points are, or the exponent is NaN) and from then on only lower
// point numbers enter: the leaves list their points as built (ascending),
// in reverse, shuffled, and with a number twice. Every exponent class, both
// kinds of boxes, both views, against the step-by-step procedures.
TYPED_TEST(Stepwise, DuplicatePointsInEveryLeafOrder) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    std::vector<T> withInf = gridPoints<T>(2, 400, 4, 331);
    for (size_t i = 0; i < 400; i += 9) withInf[2 * i] = inf;
    std::vector<T> infQueries = gridPoints<T>(2, 40, 4, 332);
    for (size_t i : {2u, 9u, 30u}) infQueries[2 * i] = inf;
    const DataSet<T> sets[] = {
        {"grid 2-D, 16 spots", 2, gridPoints<T>(2, 400, 4, 333), gridPoints<T>(2, 40, 5, 334)},
        {"grid 2-D with infinities", 2, std::move(withInf), std::move(infQueries)},
        {"grid 3-D, 8 spots", 3, gridPoints<T>(3, 300, 2, 335), gridPoints<T>(3, 40, 3, 336)},
    };
    using Reorder = void (*)(std::vector<double>& cell, SeededRandom& random);
    const std::pair<const char*, Reorder> orders[] = {
        {"as built", [](std::vector<double>&, SeededRandom&) {}},
        {"reversed", [](std::vector<double>& cell, SeededRandom&) { std::reverse(cell.begin(), cell.end()); }},
        {"shuffled",
         [](std::vector<double>& cell, SeededRandom& random) {
             for (size_t i = cell.size(); i > 1; --i) std::swap(cell[i - 1], cell[random.below(i)]);
         }},
        {"a number twice",
         [](std::vector<double>& cell, SeededRandom&) {
             if (!cell.empty()) cell.insert(cell.begin() + std::ptrdiff_t(cell.size() / 2), cell.front());
         }},
    };
    struct Query {
        Mode mode;
        double value;
    };
    const Query queries[] = {{Mode::Knn, 1}, {Mode::Knn, 3}, {Mode::Knn, 10}, {Mode::Knn, 40}, {Mode::Ties, 1},
                             {Mode::Ties, 10}};
    for (const DataSet<T>& data : sets) {
        for (kdtree::BoxKind boxes : {kdtree::BoxKind::CellBounds, kdtree::BoxKind::TightBounds}) {
            for (uint32_t bucket : {8u, 40u}) {
                const SearchProblem<T> built(data.D, data.X, data.Y, bucket, boxes);
                for (const auto& order : orders) {
                    kdtree::KdTree tree = built.tree;
                    SeededRandom random(337);
                    for (uint32_t n = 0; n < tree.numNodes(); ++n) {
                        if (tree.leafNode[n] != 0) order.second(tree.idx[n], random);
                    }
                    const std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
                    for (double p : kExponents) {
                        for (const Query& c : queries) {
                            SCOPED_TRACE(std::string(data.name) + ", " + order.first + ", bucket " +
                                         std::to_string(bucket) +
                                         (boxes == kdtree::BoxKind::CellBounds ? ", cells" : ", tight") + ", P " +
                                         std::to_string(p) + ", mode " + std::to_string(int(c.mode)) + ", value " +
                                         std::to_string(c.value));
                            expectEveryQueryOnBothViews(built, tree, arrays, c.mode, c.value, p, 3);
                            if (::testing::Test::HasFailure()) return;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kvtest
