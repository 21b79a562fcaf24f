// boxesBoundPoints over one leaf of 21 points, read from X in place and from
// the leaf-ordered copy (two whole blocks of eight and five points left
// over), with the dimension fixed and at run time: a box that holds every
// point passes, and moving any one point past a face, or making one of its
// coordinates NaN or infinite, fails it, whichever place of the copy the
// point has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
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

}  // namespace
