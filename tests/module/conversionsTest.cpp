// The module's two total conversions: double to a 32-bit count (truncation,
// low 32 bits, 0 for everything without a 64-bit truncation) and double to
// single with IEEE overflow to infinity.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "search/conversions.hpp"

namespace {

using kdsearch::toSingle;
using kdsearch::truncToUint32;

TEST(TruncToUint32, TableOfValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        uint32_t out;
    };
    const Case cases[] = {
        {3.9, 3u},
        {0.7, 0u},
        {-0.7, 0u},
        {-1.0, 4294967295u},
        {-1.5, 4294967295u},
        {4294967295.0, 4294967295u},
        {4294967296.0, 0u},
        {4294967298.0, 2u},
        {std::nan(""), 0u},
        {inf, 0u},
        {-inf, 0u},
        {9223372036854775808.0, 0u},      // 2^63: outside int64
        {-9223372036854775808.0, 0u},     // -2^63: inside, low 32 bits are 0
        {9223372036854774784.0, 4294966272u},  // largest double below 2^63
        {-9223372036854774784.0, 1024u},
        {1e300, 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(truncToUint32(c.in), c.out) << "input " << c.in;
}

TEST(ToSingle, RoundsAndOverflowsLikeIeee) {
    constexpr float finf = std::numeric_limits<float>::infinity();
    const double maxFloat = FLT_MAX;
    const double midpoint = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    EXPECT_EQ(toSingle(maxFloat), FLT_MAX);
    EXPECT_EQ(toSingle(std::nextafter(midpoint, 0.0)), FLT_MAX);
    EXPECT_EQ(toSingle(midpoint), finf);
    EXPECT_EQ(toSingle(-midpoint), -finf);
    EXPECT_EQ(toSingle(1e300), finf);
    EXPECT_EQ(toSingle(-1e300), -finf);
    EXPECT_EQ(toSingle(0.1), 0.1f);
    EXPECT_TRUE(std::isnan(toSingle(std::nan(""))));
    EXPECT_EQ(toSingle(std::numeric_limits<double>::infinity()), finf);
    EXPECT_EQ(toSingle(-std::numeric_limits<double>::infinity()), -finf);
    EXPECT_EQ(toSingle(-std::nextafter(midpoint, 0.0)), -FLT_MAX);
}

}  // namespace
