// The box test of the walks (boundsOverlapBall), which from 5-D takes the
// terms of several coordinates at a time without a branch, against the
// procedure written out here: one coordinate at a time, a term only where
// the query lies outside the box's extent, the running value compared with
// the radius after every coordinate. Boxes, queries and radii are drawn
// (fixed seed) from values that include NaN, both infinities, both zeros and
// values on the box's faces, so that every comparison meets its odd cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/distance.hpp"
#include "search/treeDescent.hpp"

namespace {

template <typename T, typename Metric>
bool overlapsStepByStep(const std::vector<T>& q, const std::vector<T>& lo, const std::vector<T>& hi, T r,
                        const Metric& metric) {
    T acc = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        if (lo[i] > q[i]) {
            acc = metric.accumulate(acc, metric.term(T(q[i] - lo[i])));
        } else if (hi[i] < q[i]) {
            acc = metric.accumulate(acc, metric.term(T(q[i] - hi[i])));
        }
        if (acc > r) return false;
    }
    return true;
}

template <typename T>
T drawValue(std::mt19937_64& random) {
    const T special[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                         -std::numeric_limits<T>::infinity(), T(0), T(-0.0), T(1), T(-1),
                         std::numeric_limits<T>::max()};
    std::uniform_int_distribution<int> pick(0, 15);
    const int k = pick(random);
    if (k < 8) return special[k];
    return static_cast<T>(std::uniform_real_distribution<double>(-2, 2)(random));
}

// Dim is the dimension fixed at compile time, or 0 for D at run time.
template <uint32_t Dim, typename T, typename Metric>
void expectSameAsStepByStep(uint32_t D, const Metric& metric, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<T> q(D), lo(D), hi(D);
    for (int c = 0; c < 4000; ++c) {
        for (uint32_t i = 0; i < D; ++i) {
            q[i] = drawValue<T>(random);
            lo[i] = drawValue<T>(random);
            hi[i] = drawValue<T>(random);
            // Often an ordinary box; sometimes the query on a face.
            if (random() % 2 == 0 && !(lo[i] <= hi[i])) std::swap(lo[i], hi[i]);
            if (random() % 8 == 0) q[i] = random() % 2 == 0 ? lo[i] : hi[i];
        }
        T radii[] = {drawValue<T>(random), T(0), T(-1), T(0.25), T(3), std::numeric_limits<T>::infinity(),
                     std::numeric_limits<T>::quiet_NaN(), T(0)};
        // A radius at exactly the box's distance, where the comparison is
        // decided by the last bit.
        T acc = 0;
        for (uint32_t i = 0; i < D; ++i) {
            if (lo[i] > q[i]) acc = metric.accumulate(acc, metric.term(T(q[i] - lo[i])));
            if (!(lo[i] > q[i]) && hi[i] < q[i]) acc = metric.accumulate(acc, metric.term(T(q[i] - hi[i])));
        }
        radii[7] = acc;
        for (const T r : radii) {
            const bool got =
                kdsearch::boundsOverlapBall<Dim>(q.data(), kdsearch::BoxRef<T>{lo.data(), hi.data()}, r, D, metric);
            ASSERT_EQ(got, overlapsStepByStep(q, lo, hi, r, metric))
                << "seed " << seed << ", case " << c << ", D " << D << ", r " << r;
        }
    }
}

template <typename T>
struct BoxTest : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(BoxTest, ElementTypes);

TYPED_TEST(BoxTest, AgreesWithTheStepwiseTestFromFiveDimensions) {
    using T = TypeParam;
    const kdsearch::EuclideanMetric<T> euclidean;
    const kdsearch::ManhattanMetric<T> manhattan;
    const kdsearch::ChebyshevMetric<T> chebyshev;
    for (uint32_t D : {1u, 4u, 5u, 6u, 7u, 9u, 12u, 13u, 16u}) {
        SCOPED_TRACE("D " + std::to_string(D));
        expectSameAsStepByStep<0, T>(D, euclidean, 1100 + D);
        expectSameAsStepByStep<0, T>(D, manhattan, 1200 + D);
        expectSameAsStepByStep<0, T>(D, chebyshev, 1300 + D);
    }
    expectSameAsStepByStep<5, T>(5, euclidean, 1405);
    expectSameAsStepByStep<8, T>(8, euclidean, 1408);
    expectSameAsStepByStep<6, T>(6, manhattan, 1406);
    expectSameAsStepByStep<7, T>(7, chebyshev, 1407);
}

}  // namespace
