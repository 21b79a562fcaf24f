// The tree builder's invariants, checked on whole trees: the node arrays form
// one preorder-numbered binary tree, every point without NaN sits in exactly
// one leaf inside the boxes of all nodes above it, and every cut separates
// its children. These are what the search relies on to prune correctly. And
// the tree is the same, to the bit, on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
    // Large enough for the median to be selected from a sample, and for the
    // subtrees to be built on several threads.
    {"uniform3dLarge", Data::Uniform, 3, 20000, 18},
    {"grid3dLarge", Data::Grid, 3, 20000, 19},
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
                const BuildOptions options{bucket, boxes, 3};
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

// Data with what makes selection and the hand-over between threads hard:
// signed zeros and subnormals beside small integers, all points equal, and
// one heavy cluster of equal points that leaves one side of many splits tiny.
enum class Hard { SignedZeros, AllEqual, Lopsided };

template <typename T>
std::vector<T> makeHard(Hard kind, uint32_t D, uint32_t n, uint64_t seed) {
    kvtest::SeededRandom random(seed);
    const T tiny = std::numeric_limits<T>::denorm_min();
    std::vector<T> X(size_t(D) * n);
    for (size_t i = 0; i < X.size(); ++i) {
        switch (kind) {
        case Hard::SignedZeros: {
            const T values[] = {T(0), -T(0), tiny, -tiny, T(1), T(-1)};
            X[i] = values[random.below(6)];
            break;
        }
        case Hard::AllEqual: X[i] = T(0.25); break;
        case Hard::Lopsided: X[i] = i / D % 10 != 0 ? T(1) : static_cast<T>(random.unit()); break;
        }
    }
    return X;
}

struct IdentityCase {
    const char* name;
    uint32_t D;
    uint32_t n;
    std::function<std::vector<double>(uint32_t D, uint32_t n)> make;  // in double; cast for float
    uint32_t smallestBucket = 1;  // the bucket sizes tried are 1, 2 and 50 from this one on
};

const IdentityCase kIdentityCases[] = {
    {"empty", 3, 0, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 31); }},
    {"onePoint", 2, 1, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 32); }},
    {"small", 3, 37, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 33); }},
    {"uniform1d", 1, 20000, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 34); }},
    {"uniform3d", 3, 20000, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 35); }},
    {"uniform8d", 8, 8000, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 36); }},
    {"uniform16d", 16, 6000, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 37); }},
    {"clustered5d", 5, 15000,
     [](uint32_t D, uint32_t n) { return kvtest::clusteredPoints<double>(D, n, 7, 38, 0.01); }},
    {"gridDuplicates4d", 4, 15000, [](uint32_t D, uint32_t n) { return kvtest::gridPoints<double>(D, n, 3, 39); }},
    {"withNaN2d", 2, 15000,
     [](uint32_t D, uint32_t n) {
         auto X = kvtest::uniformPoints<double>(D, n, 40);
         kvtest::sprinkleNaN(X, D, 0.2, 41);
         return X;
     }},
    {"signedZeros2d", 2, 15000, [](uint32_t D, uint32_t n) { return makeHard<double>(Hard::SignedZeros, D, n, 42); }},
    {"allEqual3d", 3, 10000, [](uint32_t D, uint32_t n) { return makeHard<double>(Hard::AllEqual, D, n, 43); }},
    {"lopsided3d", 3, 30001, [](uint32_t D, uint32_t n) { return makeHard<double>(Hard::Lopsided, D, n, 44); }},
    // Enough points for the top nodes' passes to run over chunks on several
    // threads (the uniform one only with full buckets, to keep it quick).
    {"chunked1d", 1, 140000, [](uint32_t D, uint32_t n) { return kvtest::uniformPoints<double>(D, n, 45); }, 50},
    {"chunkedGrid2d", 2, 140000, [](uint32_t D, uint32_t n) { return kvtest::gridPoints<double>(D, n, 3, 46); }},
    {"chunkedSignedZeros2d", 2, 140000,
     [](uint32_t D, uint32_t n) { return makeHard<double>(Hard::SignedZeros, D, n, 47); }},
};

// Bitwise, so that -0 against +0 or a different NaN would count.
template <typename V>
bool sameBytes(const std::vector<V>& a, const std::vector<V>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(V)) == 0);
}

void expectSameTree(const KdTree& got, const KdTree& want) {
    EXPECT_EQ(got.dim, want.dim);
    EXPECT_TRUE(sameBytes(got.cutDim, want.cutDim)) << "CutDim";
    EXPECT_TRUE(sameBytes(got.cutVal, want.cutVal)) << "CutVal";
    EXPECT_TRUE(sameBytes(got.lowerBounds, want.lowerBounds)) << "LowerBounds";
    EXPECT_TRUE(sameBytes(got.upperBounds, want.upperBounds)) << "UpperBounds";
    EXPECT_TRUE(sameBytes(got.leftChildren, want.leftChildren)) << "LeftChildren";
    EXPECT_TRUE(sameBytes(got.rightChildren, want.rightChildren)) << "RightChildren";
    EXPECT_TRUE(sameBytes(got.leafNode, want.leafNode)) << "LeafNode";
    ASSERT_EQ(got.idx.size(), want.idx.size());
    for (size_t i = 0; i < got.idx.size(); ++i)
        EXPECT_TRUE(sameBytes(got.idx[i], want.idx[i])) << "Idx of node " << i + 1;
    EXPECT_EQ(got.nxNoNaN, want.nxNoNaN);
}

TYPED_TEST(BuilderInvariants, SameBytesOnAnyNumberOfThreads) {
    using T = TypeParam;
    for (const IdentityCase& c : kIdentityCases) {
        const std::vector<double> Xd = c.make(c.D, c.n);
        const std::vector<T> X(Xd.begin(), Xd.end());
        for (uint32_t bucket : {1u, 2u, 50u}) {
            if (bucket < c.smallestBucket) continue;
            for (BoxKind boxes : {BoxKind::CellBounds, BoxKind::TightBounds}) {
                const KdTree one = kdtree::buildKdTree(X.data(), c.D, c.n, BuildOptions{bucket, boxes, 1});
                for (unsigned threads : {2u, 3u, 8u}) {
                    SCOPED_TRACE(::testing::Message() << c.name << " bucket " << bucket << " threads " << threads
                                                      << (boxes == BoxKind::CellBounds ? " cell" : " tight"));
                    expectSameTree(kdtree::buildKdTree(X.data(), c.D, c.n, BuildOptions{bucket, boxes, threads}), one);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TYPED_TEST(BuilderInvariants, ZeroCutTakesTheSignTheFullSelectionSees) {
    using T = TypeParam;
    // 1-D, one split: 3000 points at -1, 2000 at -tiny (the smallest
    // subnormal), 2000 zeros of both signs and 3001 at 1. The median is a
    // zero, the zeros go right, and the cut, -tiny / 2 + z / 2 = -0 + z / 2,
    // is a zero of the sign of z: the first zero seen in the order
    // std::nth_element leaves the keys in. Selection from a sample orders
    // them otherwise; the builder must still give that sign.
    const T tiny = std::numeric_limits<T>::denorm_min();
    for (uint64_t seed : {51u, 52u, 53u, 54u, 55u, 56u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        kvtest::SeededRandom random(seed);
        std::vector<T> X;
        for (int i = 0; i < 10001; ++i)
            X.push_back(i < 3000 ? T(-1) : i < 5000 ? -tiny : i < 7000 ? (random.below(2) ? T(0) : -T(0)) : T(1));
        std::shuffle(X.begin(), X.end(), std::mt19937_64(seed));
        std::vector<T> keys = X;
        std::nth_element(keys.begin(), keys.begin() + 5000, keys.end());
        const T firstZero = *std::find(keys.begin(), keys.end(), T(0));
        const T firstZeroInPointOrder = *std::find(X.begin(), X.end(), T(0));
        for (unsigned threads : {1u, 3u}) {
            const KdTree tree =
                kdtree::buildKdTree(X.data(), 1, 10001, BuildOptions{5001, BoxKind::TightBounds, threads});
            ASSERT_EQ(tree.numNodes(), 3u);
            EXPECT_EQ(tree.cutVal[0], 0);
            EXPECT_EQ(std::signbit(tree.cutVal[0]), std::signbit(firstZero))
                << (std::signbit(firstZero) == std::signbit(firstZeroInPointOrder) ? ""
                                                                                : "(the point order's would differ)");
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
