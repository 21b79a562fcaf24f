// The tree builder's invariants, checked on whole trees: the node arrays form
// one preorder-numbered binary tree, every point without NaN sits in exactly
// one leaf inside the boxes of all nodes above it, and every cut separates
// its children. These are what the search relies on to prune correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kdTreeBuilder.hpp"
#include "randomData.hpp"

namespace {

using kdtree::BoxKind;
using kdtree::BuildOptions;
using kdtree::KdTree;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks every structural invariant of `tree` built from X; failures name the node.
template <typename T>
void checkTree(const std::vector<T>& X, uint32_t D, const BuildOptions& options, const KdTree& tree) {
    const uint32_t nx = D == 0 ? 0 : static_cast<uint32_t>(X.size() / D);
    const uint32_t n = tree.numNodes();
    const size_t bucket = std::max<uint32_t>(options.bucketSize, 1);
    ASSERT_GE(n, 1u);
    ASSERT_EQ(tree.dim, D);
    ASSERT_EQ(tree.cutVal.size(), n);
    ASSERT_EQ(tree.leftChildren.size(), n);
    ASSERT_EQ(tree.rightChildren.size(), n);
    ASSERT_EQ(tree.leafNode.size(), n);
    ASSERT_EQ(tree.idx.size(), n);
    ASSERT_EQ(tree.lowerBounds.size(), size_t(D) * n);
    ASSERT_EQ(tree.upperBounds.size(), size_t(D) * n);

    auto coord = [&](uint32_t point, size_t j) { return static_cast<double>(X[size_t(point) * D + j]); };
    auto hasNaN = [&](uint32_t point) {
        for (uint32_t j = 0; j < D; ++j)
            if (std::isnan(coord(point, j))) return true;
        return false;
    };
    uint32_t withoutNaN = 0;
    for (uint32_t i = 0; i < nx; ++i) withoutNaN += hasNaN(i) ? 0 : 1;
    EXPECT_EQ(tree.nxNoNaN, static_cast<double>(withoutNaN));

    // Walk from the root; each node must be reached exactly once, and its
    // points (the leaves below it) come back to the parent for the checks.
    std::vector<int> seen(n, 0);
    std::vector<int> leafOf(nx, -1);
    std::function<std::vector<uint32_t>(uint32_t)> visit = [&](uint32_t node) -> std::vector<uint32_t> {
        SCOPED_TRACE(::testing::Message() << "node " << node + 1);
        std::vector<uint32_t> points;
        if (++seen[node] != 1) {
            ADD_FAILURE() << "reached twice";
            return points;
        }
        const double* lower = tree.lowerBounds.data() + size_t(node) * D;
        const double* upper = tree.upperBounds.data() + size_t(node) * D;
        if (tree.leafNode[node]) {
            EXPECT_EQ(tree.cutDim[node], 0);
            EXPECT_EQ(tree.cutVal[node], 0);
            EXPECT_EQ(tree.leftChildren[node], 0);
            EXPECT_EQ(tree.rightChildren[node], 0);
            for (double number : tree.idx[node]) {
                EXPECT_EQ(number, std::floor(number));
                EXPECT_GE(number, 1);
                EXPECT_LE(number, nx);
                if (!(number >= 1 && number <= nx)) continue;
                const uint32_t point = static_cast<uint32_t>(number) - 1;
                EXPECT_FALSE(hasNaN(point)) << "point " << number << " holds NaN";
                EXPECT_EQ(leafOf[point], -1) << "point " << number << " in two leaves";
                leafOf[point] = static_cast<int>(node);
                points.push_back(point);
            }
            if (points.size() > bucket) {
                // Only points that are all equal may overfill a leaf.
                for (uint32_t p : points)
                    for (uint32_t j = 0; j < D; ++j) EXPECT_EQ(coord(p, j), coord(points[0], j)) << "overfull leaf";
            }
        } else {
            EXPECT_TRUE(tree.idx[node].empty());
            const double cd = tree.cutDim[node];
            EXPECT_TRUE(cd >= 1 && cd <= D && cd == std::floor(cd)) << "cut dimension " << cd;
            const double left = tree.leftChildren[node], right = tree.rightChildren[node];
            // Preorder: the left child follows its parent, the right child
            // follows the whole left subtree.
            EXPECT_EQ(left, node + 2.0);
            EXPECT_GT(right, left);
            EXPECT_LE(right, n);
            if (!(cd >= 1 && cd <= D && left == node + 2.0 && right > left && right <= n)) return points;
            const size_t cut = static_cast<size_t>(cd) - 1;
            const uint32_t l = static_cast<uint32_t>(left) - 1, r = static_cast<uint32_t>(right) - 1;
            const std::vector<uint32_t> lp = visit(l), rp = visit(r);
            // Median split: points equal to the median all go to one side,
            // the side that leaves the split closer to even.
            std::vector<double> values;
            for (uint32_t p : lp) values.push_back(coord(p, cut));
            for (uint32_t p : rp) values.push_back(coord(p, cut));
            std::sort(values.begin(), values.end());
            const size_t half = values.size() / 2;
            const double median = values[half];
            const size_t less = size_t(std::lower_bound(values.begin(), values.end(), median) - values.begin());
            const size_t lessOrEqual = size_t(std::upper_bound(values.begin(), values.end(), median) - values.begin());
            const auto imbalance = [half](size_t c) { return c > half ? c - half : half - c; };
            const bool equalsLeft = less == 0 || (lessOrEqual < values.size() && imbalance(lessOrEqual) < imbalance(less));
            EXPECT_EQ(lp.size(), equalsLeft ? lessOrEqual : less);
            double leftMax = -kInf, rightMin = kInf;
            for (uint32_t p : lp) leftMax = std::max(leftMax, coord(p, cut));
            for (uint32_t p : rp) rightMin = std::min(rightMin, coord(p, cut));
            // No coordinate on both sides, and the cut between them.
            EXPECT_LT(leftMax, rightMin);
            EXPECT_LE(leftMax, tree.cutVal[node]);
            EXPECT_LE(tree.cutVal[node], rightMin);
            points = lp;
            points.insert(points.end(), rp.begin(), rp.end());

            // The cut dimension has the widest spread, the first on ties.
            std::vector<double> spread(D);
            for (uint32_t j = 0; j < D; ++j) {
                double lo = kInf, hi = -kInf;
                for (uint32_t p : points) lo = std::min(lo, coord(p, j)), hi = std::max(hi, coord(p, j));
                spread[j] = lo == hi ? 0 : hi - lo;
            }
            EXPECT_EQ(size_t(std::max_element(spread.begin(), spread.end()) - spread.begin()), cut);
            EXPECT_GT(spread[cut], 0) << "split of equal points";

            for (uint32_t child : {l, r}) {
                const double* cl = tree.lowerBounds.data() + size_t(child) * D;
                const double* cu = tree.upperBounds.data() + size_t(child) * D;
                // Tight boxes shrink internal nodes only; a leaf keeps its cell,
                // which may reach past its parent's shrunken box.
                const bool nested = options.boxes == BoxKind::CellBounds || tree.leafNode[child] == 0;
                for (uint32_t j = 0; j < D && nested; ++j) {
                    EXPECT_GE(cl[j], lower[j]) << "child " << child + 1 << " box leaves parent's, dim " << j;
                    EXPECT_LE(cu[j], upper[j]) << "child " << child + 1 << " box leaves parent's, dim " << j;
                    if (options.boxes == BoxKind::CellBounds) {
                        // The cell box is the parent's with one side moved to the cut.
                        const bool moved = j == cut;
                        EXPECT_EQ(cl[j], moved && child == r ? tree.cutVal[node] : lower[j]);
                        EXPECT_EQ(cu[j], moved && child == l ? tree.cutVal[node] : upper[j]);
                    }
                }
            }
        }
        for (uint32_t j = 0; j < D; ++j) {
            double lo = kInf, hi = -kInf;
            for (uint32_t p : points) {
                EXPECT_GE(coord(p, j), lower[j]) << "point " << p + 1 << " below its box";
                EXPECT_LE(coord(p, j), upper[j]) << "point " << p + 1 << " above its box";
                lo = std::min(lo, coord(p, j));
                hi = std::max(hi, coord(p, j));
            }
            if (options.boxes == BoxKind::TightBounds && tree.leafNode[node] == 0 && !points.empty()) {
                EXPECT_EQ(lower[j], lo);
                EXPECT_EQ(upper[j], hi);
            }
            if (options.boxes == BoxKind::CellBounds && node == 0) {
                EXPECT_EQ(lower[j], -kInf);
                EXPECT_EQ(upper[j], kInf);
            }
        }
        return points;
    };
    visit(0);
    for (uint32_t node = 0; node < n; ++node) EXPECT_EQ(seen[node], 1) << "node " << node + 1 << " unreachable";
    for (uint32_t i = 0; i < nx; ++i)
        EXPECT_EQ(leafOf[i] >= 0, !hasNaN(i)) << "point " << i + 1 << (hasNaN(i) ? " (NaN) in a leaf" : " in no leaf");
}

enum class Data { Uniform, Clustered, Grid, GridWithNaN, UniformWithNaN, Infinite };

struct DataCase {
    const char* name;
    Data data;
    uint32_t D;
    uint32_t n;
    uint64_t seed;
};

template <typename T>
std::vector<T> makeData(const DataCase& c) {
    switch (c.data) {
    case Data::Uniform: return kvtest::uniformPoints<T>(c.D, c.n, c.seed);
    case Data::Clustered: return kvtest::clusteredPoints<T>(c.D, c.n, 5, c.seed, 0.01);
    case Data::Grid: return kvtest::gridPoints<T>(c.D, c.n, 3, c.seed);
    case Data::GridWithNaN: {
        auto X = kvtest::gridPoints<T>(c.D, c.n, 2, c.seed);
        kvtest::sprinkleNaN(X, c.D, 0.1, c.seed + 1);
        return X;
    }
    case Data::UniformWithNaN: {
        auto X = kvtest::uniformPoints<T>(c.D, c.n, c.seed);
        kvtest::sprinkleNaN(X, c.D, 0.3, c.seed + 1);
        return X;
    }
    case Data::Infinite: {
        // Infinite coordinates, some columns entirely +Inf: the spread of
        // equal infinities must count as zero, not NaN.
        auto X = kvtest::gridPoints<T>(c.D, c.n, 4, c.seed);
        const T inf = std::numeric_limits<T>::infinity();
        for (auto& v : X) v = v == 0 ? -inf : v == 3 ? inf : v;
        for (uint32_t i = 0; i < c.n; i += 3)
            for (uint32_t j = 0; j < c.D; ++j) X[size_t(i) * c.D + j] = inf;
        return X;
    }
    }
    return {};
}

const DataCase kDataCases[] = {
    {"uniform3d", Data::Uniform, 3, 1000, 11},
    {"uniform1d", Data::Uniform, 1, 257, 12},
    {"clustered5d", Data::Clustered, 5, 800, 13},
    {"grid2dDuplicates", Data::Grid, 2, 600, 14},
    {"grid4dWithNaN", Data::GridWithNaN, 4, 500, 15},
    {"uniform2dWithNaN", Data::UniformWithNaN, 2, 400, 16},
    {"infinite3d", Data::Infinite, 3, 300, 17},
};

template <typename T>
class BuilderInvariants : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(BuilderInvariants, Precisions);

TYPED_TEST(BuilderInvariants, HoldOnEveryDataSetBucketAndBoxKind) {
    using T = TypeParam;
    for (const DataCase& c : kDataCases) {
        const std::vector<T> X = makeData<T>(c);
        for (uint32_t bucket : {0u, 1u, 3u, 50u, 5000u}) {
            for (BoxKind boxes : {BoxKind::CellBounds, BoxKind::TightBounds}) {
                SCOPED_TRACE(::testing::Message() << c.name << " seed " << c.seed << " bucket " << bucket
                                                  << (boxes == BoxKind::CellBounds ? " cell" : " tight"));
                const BuildOptions options{bucket, boxes};
                const KdTree tree = kdtree::buildKdTree(X.data(), c.D, c.n, options);
                checkTree(X, c.D, options, tree);
                if (bucket >= c.n) {
                    EXPECT_EQ(tree.numNodes(), 1u) << "all points fit in one bucket";
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

TYPED_TEST(BuilderInvariants, EqualPointsStayInOneLeaf) {
    using T = TypeParam;
    // 40 copies of one point, then one distinct point: the copies cannot be
    // cut apart, so they end in one overfull leaf instead of a deep chain.
    std::vector<T> X;
    for (int i = 0; i < 40; ++i) X.insert(X.end(), {T(1), T(2)});
    for (BoxKind boxes : {BoxKind::CellBounds, BoxKind::TightBounds}) {
        const BuildOptions options{1, boxes};
        const KdTree same = kdtree::buildKdTree(X.data(), 2, 40, options);
        checkTree(X, 2, options, same);
        ASSERT_EQ(same.numNodes(), 1u);
        EXPECT_EQ(same.idx[0].size(), 40u);

        std::vector<T> withOther = X;
        withOther.insert(withOther.end(), {T(1), T(3)});
        const KdTree two = kdtree::buildKdTree(withOther.data(), 2, 41, options);
        checkTree(withOther, 2, options, two);
        EXPECT_LE(two.numNodes(), 2u * 6 + 1) << "depth grows with log n, not with the copies";
    }
}

TYPED_TEST(BuilderInvariants, NoPointsGiveOneEmptyLeafWithAnInfiniteBox) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const std::vector<T> allNaN = {nan, 1, 2, nan, nan, nan};
    for (BoxKind boxes : {BoxKind::CellBounds, BoxKind::TightBounds}) {
        for (uint32_t nx : {0u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "nx " << nx);
            const KdTree tree = kdtree::buildKdTree(allNaN.data(), 2, nx, BuildOptions{5, boxes});
            ASSERT_EQ(tree.numNodes(), 1u);
            EXPECT_EQ(tree.leafNode[0], 1);
            EXPECT_TRUE(tree.idx[0].empty());
            EXPECT_EQ(tree.nxNoNaN, 0);
            EXPECT_EQ(tree.lowerBounds, (std::vector<double>{-kInf, -kInf}));
            EXPECT_EQ(tree.upperBounds, (std::vector<double>{kInf, kInf}));
        }
    }
}

TEST(BuilderSmallTree, MatchesAHandBuiltTree) {
    // 1-D points 5, 1, 4, 2, 3 with bucket 2: the root splits below the
    // median 3 (left gets 1, 2) and cuts midway, at 2.5; the right part
    // 5, 4, 3 is split below its median 4 and cut at 3.5.
    const std::vector<double> X = {5, 1, 4, 2, 3};
    const KdTree tree = kdtree::buildKdTree(X.data(), 1, 5, BuildOptions{2, BoxKind::CellBounds});
    ASSERT_EQ(tree.numNodes(), 5u);
    EXPECT_EQ(tree.cutDim, (std::vector<double>{1, 0, 1, 0, 0}));
    EXPECT_EQ(tree.cutVal, (std::vector<double>{2.5, 0, 3.5, 0, 0}));
    EXPECT_EQ(tree.leftChildren, (std::vector<double>{2, 0, 4, 0, 0}));
    EXPECT_EQ(tree.rightChildren, (std::vector<double>{3, 0, 5, 0, 0}));
    EXPECT_EQ(tree.leafNode, (std::vector<uint8_t>{0, 1, 0, 1, 1}));
    EXPECT_EQ(tree.lowerBounds, (std::vector<double>{-kInf, -kInf, 2.5, 2.5, 3.5}));
    EXPECT_EQ(tree.upperBounds, (std::vector<double>{kInf, 2.5, kInf, 3.5, kInf}));
    auto sorted = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(tree.idx[1]), (std::vector<double>{2, 4}));
    EXPECT_EQ(sorted(tree.idx[3]), (std::vector<double>{5}));
    EXPECT_EQ(sorted(tree.idx[4]), (std::vector<double>{1, 3}));
    EXPECT_EQ(tree.nxNoNaN, 5);
}

}  // namespace
