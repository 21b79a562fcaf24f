// boxesBoundPoints over one leaf of 21 points, read from X in place and from
// the leaf-ordered copy (two whole blocks of eight and five points left
// over), with the dimension fixed and at run time: a box that holds every
// point passes, and moving any one point past a face, or making one of its
// coordinates NaN or infinite, fails it, whichever place of the copy the
// point has. Over a tree of two levels below the root, each fault on its
// own fails it, wherever in the tree it lies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "search/boxesBoundPoints.hpp"
// after it: the copy's header takes dimensionOf from the one above
#include "gateway/leafOrderedCopy.hpp"

namespace {

constexpr uint32_t kD = 2;
constexpr uint32_t kPoints = 21;

template <uint32_t Dim, typename T>
bool boxHoldsLeaf(const std::vector<T>& X, const std::vector<T>& lower, const std::vector<T>& upper, bool copied) {
    kdsearch::TreeView<T> tree;
    tree.dim = kD;
    tree.points = X.data();
    tree.lowerBounds = lower.data();
    tree.upperBounds = upper.data();
    tree.nodes = {kdsearch::TreeNode<T>{T(0), 0, 0, 0, true}};  // the root is the leaf
    tree.parents = {0};
    tree.leafStart = {0, kPoints};
    for (uint32_t i = 0; i < kPoints; ++i) tree.leafPoints.push_back(i);
    if (copied) {
        tree.leafOrderedPoints = std::make_unique<T[]>(X.size());
        kdsearch::gatherLeaves<kD>(tree, tree.leafOrderedPoints.get());
    }
    return kdsearch::boxesBoundPoints<Dim>(tree, kPoints);
}

template <typename T>
struct BoxesBoundPoints : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(BoxesBoundPoints, ElementTypes);

TYPED_TEST(BoxesBoundPoints, EveryPointOfTheLeafCounts) {
    using T = TypeParam;
    std::vector<T> X;
    for (uint32_t p = 0; p < kPoints; ++p) X.insert(X.end(), {T(p % 5) - T(2), T(p % 7) * T(0.5)});
    const std::vector<T> lower{-2, 0};
    const std::vector<T> upper{2, 3};
    const T inf = std::numeric_limits<T>::infinity();
    const T outside[] = {T(-2.5), T(3.5), std::numeric_limits<T>::quiet_NaN(), inf, -inf};
    for (bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "from the copy" : "from X");
        EXPECT_TRUE(boxHoldsLeaf<kD>(X, lower, upper, copied));
        EXPECT_TRUE(boxHoldsLeaf<0>(X, lower, upper, copied));
        for (uint32_t p = 0; p < kPoints; ++p) {
            for (uint32_t i = 0; i < kD; ++i) {
                for (T v : outside) {
                    SCOPED_TRACE("point " + std::to_string(p) + ", coordinate " + std::to_string(i) + " at " +
                                 std::to_string(v));
                    std::vector<T> moved = X;
                    moved[p * kD + i] = v;
                    EXPECT_FALSE(boxHoldsLeaf<kD>(moved, lower, upper, copied));
                    EXPECT_FALSE(boxHoldsLeaf<0>(moved, lower, upper, copied));
                }
            }
        }
    }
}

// Root 0 cut along x at 0 into nodes 1 (left) and 2, each cut along y at 0
// into two leaves: 3 and 4 below node 1, 5 and 6 below node 2. Point 9 lies
// on the face between leaves 3 and 4, in leaf 4.
struct TwoLevels {
    std::vector<double> X{-3, -3, -1, -2, -2, -1, -3.5, 1, -1, 3, 1, -3, 3, 2, 2, -1, 1, 1, -1, 0};
    std::vector<double> lower{-4, -4, -4, -4, 0, -4, -4, -4, -4, 0, 0, -4, 0, 0};
    std::vector<double> upper{4, 4, 0, 4, 4, 4, 0, 0, 0, 4, 4, 0, 4, 4};
    std::vector<std::vector<uint32_t>> leaves{{}, {}, {}, {0, 1, 2}, {3, 4, 9}, {5, 7}, {6, 8}};
    void setLower(uint32_t node, uint32_t i, double v) { lower[node * 2 + i] = v; }
    void setUpper(uint32_t node, uint32_t i, double v) { upper[node * 2 + i] = v; }
};

template <uint32_t Dim, typename T>
bool boxesHoldTwoLevels(const TwoLevels& t, bool copied) {
    const std::vector<T> X(t.X.begin(), t.X.end());
    const std::vector<T> lower(t.lower.begin(), t.lower.end());
    const std::vector<T> upper(t.upper.begin(), t.upper.end());
    kdsearch::TreeView<T> tree;
    tree.dim = kD;
    tree.points = X.data();
    tree.lowerBounds = lower.data();
    tree.upperBounds = upper.data();
    tree.nodes = {{T(0), 0, 1, 2, false}, {T(0), 1, 3, 4, false}, {T(0), 1, 5, 6, false}, {T(0), 0, 3, 3, true},
                  {T(0), 0, 4, 4, true},  {T(0), 0, 5, 5, true},  {T(0), 0, 6, 6, true}};
    tree.parents = {0, 0, 0, 1, 1, 2, 2};
    tree.leafStart = {0};
    for (const std::vector<uint32_t>& leaf : t.leaves) {
        for (uint32_t p : leaf) tree.leafPoints.push_back(p);
        tree.leafStart.push_back(tree.leafPoints.size());
    }
    if (copied) {
        tree.leafOrderedPoints = std::make_unique<T[]>(tree.leafPoints.size() * kD);
        kdsearch::gatherLeaves<kD>(tree, tree.leafOrderedPoints.get());
    }
    return kdsearch::boxesBoundPoints<Dim>(tree, uint32_t(X.size() / kD));
}

TYPED_TEST(BoxesBoundPoints, EachFaultOfATreeCounts) {
    using T = TypeParam;
    const std::vector<std::pair<std::string, std::function<void(TwoLevels&)>>> faults{
        {"the root's box misses a point of the last leaf", [](TwoLevels& t) { t.setUpper(0, 0, 2.5); }},
        {"an inner box misses a point of its first leaf", [](TwoLevels& t) { t.setLower(1, 1, -2.5); }},
        {"an inner box misses a point of its second leaf", [](TwoLevels& t) { t.setLower(1, 0, -3.2); }},
        {"a leaf box misses a point", [](TwoLevels& t) { t.setUpper(6, 1, 1.5); }},
        {"a lower leaf box reaches past the upper points", [](TwoLevels& t) { t.setUpper(3, 1, 1.5); }},
        {"the lower points reach past an upper leaf box", [](TwoLevels& t) { t.setLower(4, 1, -1.5); }},
        {"the first left leaf box reaches past the right points", [](TwoLevels& t) { t.setUpper(3, 0, 1.5); }},
        {"the left points reach past the first right leaf box", [](TwoLevels& t) { t.setLower(5, 0, -1.5); }},
        {"the left points reach past the last right leaf box", [](TwoLevels& t) { t.setLower(6, 0, -1.5); }},
        {"a point in two leaves", [](TwoLevels& t) { t.leaves[3].push_back(9); }},
        {"a point twice in one leaf", [](TwoLevels& t) { t.leaves[5].push_back(5); }},
        {"a point of the last leaf NaN", [](TwoLevels& t) { t.X[16] = std::numeric_limits<double>::quiet_NaN(); }},
    };
    for (bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "from the copy" : "from X");
        const TwoLevels sound;
        EXPECT_TRUE((boxesHoldTwoLevels<kD, T>(sound, copied)));
        EXPECT_TRUE((boxesHoldTwoLevels<0, T>(sound, copied)));
        for (const auto& [what, fault] : faults) {
            SCOPED_TRACE(what);
            TwoLevels t;
            fault(t);
            EXPECT_FALSE((boxesHoldTwoLevels<kD, T>(t, copied)));
            EXPECT_FALSE((boxesHoldTwoLevels<0, T>(t, copied)));
        }
    }
}

}  // namespace
