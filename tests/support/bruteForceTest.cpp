// Hand-computed cases for the brute-force oracle: if the oracle is wrong every
// search test is wrong with it, so its arithmetic and orderings are pinned
// here against values worked out on paper.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "bruteForce.hpp"

namespace {

using kvtest::ExponentKind;
using kvtest::Minkowski;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
class OracleArithmetic : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(OracleArithmetic, Precisions);

TYPED_TEST(OracleArithmetic, HandComputedDistances) {
    using T = TypeParam;
    struct Case {
        double p;
        T x[3];
        T y[3];
        uint32_t D;
        double acc;
        double dist;
    };
    const Case cases[] = {
        {2, {4, 6}, {1, 2}, 2, 25, 5},        // the differences are (3, 4)
        {1, {4, 6}, {1, 2}, 2, 7, 7},
        {kInf, {4, 6}, {1, 2}, 2, 4, 4},
        {-kInf, {4, 6}, {1, 2}, 2, 4, 4},     // either infinity is the maximum
        {2, {0, 0, 0}, {0, 0, 0}, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p=" << c.p);
        const Minkowski<T> metric(c.p);
        const T acc = kvtest::accumulatedDistance(c.x, c.y, c.D, metric);
        EXPECT_EQ(acc, static_cast<T>(c.acc));
        EXPECT_EQ(metric.finish(acc), static_cast<T>(c.dist));
    }
}

TYPED_TEST(OracleArithmetic, InfiniteExponentLetsALaterTermReplaceNaN) {
    using T = TypeParam;
    // Terms 5, NaN, 1: the NaN replaces 5 (NaN < 5 is false), then 1 replaces
    // the NaN (1 < NaN is false).
    const T x[3] = {5, static_cast<T>(kNaN), 1};
    const T y[3] = {0, 0, 0};
    const Minkowski<T> metric(kInf);
    EXPECT_EQ(kvtest::accumulatedDistance(x, y, 3, metric), T(1));
    // A finite exponent keeps the NaN.
    EXPECT_TRUE(std::isnan(kvtest::accumulatedDistance(x, y, 3, Minkowski<T>(2))));

    // The radius scan gives up once the running value passes the radius, so
    // with radius 2 the point is out even though its final value would be 1.
    const std::vector<uint32_t> all = {0};
    EXPECT_TRUE(kvtest::expectedRadius(x, 3, all, y, 1, 2.0, kInf).idx[0].empty());
    const auto atFive = kvtest::expectedRadius(x, 3, all, y, 1, 5.0, kInf);
    EXPECT_EQ(atFive.idx[0], std::vector<double>{1});
    EXPECT_EQ(atFive.dist[0], std::vector<T>{1});
}

TYPED_TEST(OracleArithmetic, OrderIsDistanceThenIndexWithNaNLast) {
    using T = TypeParam;
    // 1-D points; query at 0. Columns 1 and 3 tie at distance 1, column 4 is
    // NaN-distance (a NaN coordinate given to the oracle as a candidate).
    const T X[5] = {2, -1, static_cast<T>(kNaN), 1, 3};
    const T y[1] = {0};
    const std::vector<uint32_t> all = {0, 1, 2, 3, 4};
    const auto sorted = kvtest::sortedNeighbours(X, 1, all, y, 2);
    std::vector<uint32_t> order;
    for (const auto& n : sorted) order.push_back(n.index);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 0, 4, 2}));

    EXPECT_EQ(kvtest::expectedKnn(X, 1, all, y, 1, 1, 2).idx[0], std::vector<double>{2});
    EXPECT_EQ(kvtest::expectedTies(X, 1, all, y, 1, 1, 2).idx[0], (std::vector<double>{2, 4}));
    EXPECT_EQ(kvtest::expectedTies(X, 1, all, y, 1, 3, 2).idx[0], (std::vector<double>{2, 4, 1}));
    // K beyond the candidates takes them all; a NaN K-th has no equals.
    EXPECT_EQ(kvtest::expectedKnn(X, 1, all, y, 1, 9, 2).idx[0].size(), 5u);
    const T twoNaN[2] = {static_cast<T>(kNaN), static_cast<T>(kNaN)};
    EXPECT_EQ(kvtest::expectedTies(twoNaN, 1, {0, 1}, y, 1, 1, 2).idx[0], std::vector<double>{1});
    // Only the candidates given count.
    EXPECT_EQ(kvtest::expectedKnn(X, 1, {0, 4}, y, 1, 5, 2).idx[0], (std::vector<double>{1, 5}));
    EXPECT_EQ(kvtest::nonNaNColumns(X, 1, 5), (std::vector<uint32_t>{0, 1, 3, 4}));
}

TYPED_TEST(OracleArithmetic, RadiusIsInclusiveAndSorted) {
    using T = TypeParam;
    const T X[4] = {3, -2, 0.5, -3};
    const T y[1] = {0};
    const auto hits = kvtest::expectedRadius(X, 1, {0, 1, 2, 3}, y, 1, 3.0, 2);
    EXPECT_EQ(hits.idx[0], (std::vector<double>{3, 2, 1, 4}));
    EXPECT_EQ(hits.dist[0], (std::vector<T>{0.5, 2, 3, 3}));
    EXPECT_EQ(kvtest::expectedRadius(X, 1, {0, 1, 2, 3}, y, 1, 2.9, 2).idx[0], (std::vector<double>{3, 2}));
}

TEST(OracleSinglePrecision, EveryStepIsRoundedToFloat) {
    // 1 + 1e-8 is 1 in float: the sum is rounded, not kept in double.
    const float x[2] = {1.0f, 1e-8f};
    const float y[2] = {0, 0};
    EXPECT_EQ(kvtest::accumulatedDistance(x, y, 2, Minkowski<float>(1)), 1.0f);
    const double xd[2] = {1.0, 1e-8};
    const double yd[2] = {0, 0};
    EXPECT_EQ(kvtest::accumulatedDistance(xd, yd, 2, Minkowski<double>(1)), 1.0 + 1e-8);

    // P is rounded before it is classified: 2 + 1e-12 is 2 in float.
    EXPECT_EQ(Minkowski<float>(2 + 1e-12).kind, ExponentKind::Two);
    EXPECT_EQ(Minkowski<double>(2 + 1e-12).kind, ExponentKind::General);
    EXPECT_EQ(Minkowski<float>(1e300).kind, ExponentKind::Infinite);

    // The radius too: 0.1 becomes 0.1f, squared in float.
    EXPECT_EQ(Minkowski<float>(2).accumulatedRadius(0.1), 0.1f * 0.1f);
    EXPECT_EQ(Minkowski<double>(2).accumulatedRadius(0.1), 0.1 * 0.1);
    EXPECT_EQ(Minkowski<float>(kInf).accumulatedRadius(-0.5), 0.5f);
    EXPECT_EQ(Minkowski<float>(2).accumulatedRadius(1e300), std::numeric_limits<float>::infinity());

    // General exponent: 1/P is taken in float, the power in double.
    const Minkowski<float> cube(3);
    const float e = 1.0f / 3.0f;
    const float x3[2] = {3, 0}, y3[2] = {0, 4};
    EXPECT_EQ(kvtest::accumulatedDistance(x3, y3, 2, cube), 91.0f);
    EXPECT_EQ(cube.finish(91.0f), static_cast<float>(std::pow(91.0, static_cast<double>(e))));
    // Here the float 1/3 matters: with 1/3 in double the root would come out
    // one unit lower, 1.8171206f.
    EXPECT_EQ(cube.finish(6.0f), 1.8171207f);
    const double x3d[2] = {3, 0}, y3d[2] = {0, 4};
    EXPECT_EQ(kvtest::accumulatedDistance(x3d, y3d, 2, Minkowski<double>(3)), 91.0);
    EXPECT_EQ(Minkowski<double>(3).finish(91.0), std::pow(91.0, 1.0 / 3.0));
}

TEST(OracleSinglePrecision, OutOfRangeDoublesBecomeInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    const double halfway = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    EXPECT_EQ(kvtest::toFloat(1e39), inf);
    EXPECT_EQ(kvtest::toFloat(-1e39), -inf);
    EXPECT_EQ(kvtest::toFloat(halfway), inf);
    EXPECT_EQ(kvtest::toFloat(std::nextafter(halfway, 0.0)), FLT_MAX);
    EXPECT_EQ(kvtest::toFloat(-std::nextafter(halfway, 0.0)), -FLT_MAX);
    EXPECT_EQ(kvtest::toFloat(0.1), 0.1f);
    EXPECT_TRUE(std::isnan(kvtest::toFloat(kNaN)));
    // A general-P term beyond float's range is infinite, not undefined.
    EXPECT_EQ(Minkowski<float>(3).term(1e20f), inf);
}

}  // namespace
