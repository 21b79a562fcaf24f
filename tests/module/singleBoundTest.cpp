// Euclidean calls of many double queries from 7-D scan a copy of the points
// rounded to single and compute exact distances only for the points whose
// single-precision bounds do not rule them out. Every mode against the
// brute-force oracle, on data where those bounds are loose (values far from
// the origin with a small spread, where single keeps few of their bits),
// tight (points at equal distances, a radius on a grid of integers), near
// the ends of the range the bounds accept (2^40, values below single's
// normal range) and beyond it (larger or infinite values in the points or
// a query, which the scans then take exactly).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<DataSet<double>> boundedSets() {
    std::vector<DataSet<double>> sets;
    sets.push_back({"uniform 8-D", 8, uniformPoints<double>(8, 2000, 401), uniformPoints<double>(8, 60, 402, -1.5, 1.5)});
    // From 13-D the copy holds each point's first coordinates apart from
    // the rest, and the scans read the rest only where the first leave a
    // block or a point in doubt.
    sets.push_back(
        {"uniform 16-D", 16, uniformPoints<double>(16, 2000, 422), uniformPoints<double>(16, 60, 423, -1.5, 1.5)});
    // Single holds 1e4 + 1e-3 to about 1e-3: every rounded point is one of a
    // few, and the bounds must allow for all of that.
    sets.push_back({"far from the origin 12-D", 12, uniformPoints<double>(12, 1500, 403, 1e4, 1e4 + 1e-3),
                    uniformPoints<double>(12, 40, 404, 1e4, 1e4 + 1e-3)});
    {
        // Squares below single's normal range, where they round by absolute
        // amounts (differences near 1e-21), all of them there (1e-40), and
        // values below every nonzero single (1e-300).
        std::vector<double> X;
        std::vector<double> Y;
        for (const double scale : {1e-20, 1e-40, 1e-300}) {
            const std::vector<double> points = uniformPoints<double>(7, 600, 405, 0, scale);
            const std::vector<double> queries = uniformPoints<double>(7, 15, 406, 0, scale);
            X.insert(X.end(), points.begin(), points.end());
            Y.insert(Y.end(), queries.begin(), queries.end());
        }
        sets.push_back({"tiny values 7-D", 7, std::move(X), std::move(Y)});
    }
    // Integer coordinates, many equal points: equal distances everywhere,
    // ties broken by point number, points exactly at an integer radius.
    sets.push_back({"integer grid 9-D", 9, gridPoints<double>(9, 3000, 3, 409), gridPoints<double>(9, 50, 4, 410)});
    // Points on a sphere around the first query, by sign flips and
    // rotations of one vector: equal or nearly equal distances, far beyond
    // what single tells apart; once at a scale where single's squares are
    // subnormal (and round by absolute amounts).
    for (const double scale : {1.0, 1e-21}) {
        const uint32_t D = 10;
        const std::vector<double> base = uniformPoints<double>(D, 1, 411, -scale, scale);
        const double centre = scale == 1.0 ? 0.5 : 0.0;
        std::vector<double> X;
        SeededRandom random(412);
        for (uint32_t i = 0; i < 1500; ++i) {
            for (uint32_t j = 0; j < D; ++j) {
                const double v = base[(j + i) % D] * (random.below(2) == 0 ? -1 : 1);
                X.push_back(centre + v);
            }
        }
        std::vector<double> Y(D, centre);
        const std::vector<double> more = uniformPoints<double>(D, 20, 413, centre - 2 * scale, centre + 2 * scale);
        Y.insert(Y.end(), more.begin(), more.end());
        sets.push_back({scale == 1.0 ? "equal distances 10-D" : "equal tiny distances 10-D", D, std::move(X),
                        std::move(Y)});
    }
    {
        // The largest magnitude the bounds accept.
        std::vector<double> X = uniformPoints<double>(8, 1500, 414, -0x1p40, 0x1p40);
        X[8 * 3] = 0x1p40;
        X[8 * 4 + 1] = -0x1p40;
        sets.push_back({"magnitudes up to 2^40 8-D", 8, std::move(X), uniformPoints<double>(8, 40, 415, -0x1p40, 0x1p40)});
    }
    {
        // Points just beyond 2^40, far beyond it (some distances infinite),
        // infinite and NaN: the copy stays double. At 8-D, and at 9-D and
        // 16-D, where the dimension is taken at run time (an odd one, and
        // the copy in two parts: the value in the second).
        const double kNaN = std::numeric_limits<double>::quiet_NaN();
        for (const uint32_t D : {8u, 9u, 16u}) {
            for (const double big : {std::nextafter(0x1p40, kInf), 1e300, kInf, kNaN}) {
                std::vector<double> X = uniformPoints<double>(D, 1500, 416, -1, 1);
                X[D * 7 + 2] = big;
                X[D * 9 + D - 1] = -big;
                X[D * 10] = big;
                const char* name = D == 8   ? "a point beyond 2^40 8-D"
                                   : D == 9 ? "a point beyond 2^40 9-D"
                                            : "a point beyond 2^40 16-D";
                sets.push_back({name, D, std::move(X), uniformPoints<double>(D, 40, 417, -1.2, 1.2)});
            }
        }
    }
    // Values around the largest single, some beyond it (infinite once
    // rounded), with finite distances.
    sets.push_back({"values beyond single's range 8-D", 8, uniformPoints<double>(8, 1500, 420, 3.3e38, 3.5e38),
                    uniformPoints<double>(8, 40, 421, 3.3e38, 3.5e38)});
    {
        // Queries beyond 2^40 or infinite among tame ones: those are
        // scanned from the points themselves.
        std::vector<double> Y = uniformPoints<double>(8, 40, 418, -1.2, 1.2);
        Y[8 * 2] = 3e12;
        Y[8 * 5 + 7] = -kInf;
        Y[8 * 6 + 3] = kInf;
        Y[8 * 11 + 1] = std::nextafter(-0x1p40, -kInf);
        sets.push_back({"queries beyond 2^40 8-D", 8, uniformPoints<double>(8, 1500, 419, -1, 1), std::move(Y)});
    }
    return sets;
}

TEST(SingleBound, EveryModeMatchesBruteForce) {
    const double p = 2;
    for (const DataSet<double>& data : boundedSets()) {
        // Leaves smaller and larger than the scans' chunks of 32 points.
        for (uint32_t bucket : {5u, 33u, 50u, 100u}) {
            for (kdtree::BoxKind boxes : {kdtree::BoxKind::CellBounds, kdtree::BoxKind::TightBounds}) {
                const SearchProblem<double> problem(data.D, data.X, data.Y, bucket, boxes);
                SCOPED_TRACE(std::string(data.name) + ", bucket " + std::to_string(bucket) +
                             (boxes == kdtree::BoxKind::CellBounds ? ", cell boxes" : ", tight boxes"));
                for (uint32_t k : {1u, 5u, 17u, 120u}) {
                    SCOPED_TRACE("K " + std::to_string(k));
                    expectMatrices(problem.run(Mode::Knn, k, p), problem.expected(Mode::Knn, k, p), k);
                    expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p), problem.flagged());
                }
                const Expected<double> tenth = problem.expected(Mode::Knn, 10, p);
                for (double r : {tenth.dist[0][9], tenth.dist[1][9], 2.0, 0.0, kInf}) {
                    SCOPED_TRACE("radius " + std::to_string(r));
                    expectCells(problem.run(Mode::Radius, r, p), problem.expected(Mode::Radius, r, p));
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Two points whose single sums order them against their distances: in
// single the squares of their differences to the query (the origin) are
// subnormal and round to multiples of 2^-149, each of A's up by almost half
// of that, so A is nearer than B but its sum exceeds B's distance by more
// than any relative margin. B comes first in the only leaf and is the
// nearest of its chunk of 32; A, in the next chunk, must not be passed over
// for it.
TEST(SingleBound, SumsThatRoundAgainstTheDistances) {
    const uint32_t D = 7;
    const double quantum = 0x1p-149;
    const double n = 100;
    // Coordinates that are singles, so that only the squares round; their
    // squares are exact in double, in units of the quantum.
    const auto coordinate = [&](double units) { return double(static_cast<float>(std::sqrt(units * quantum))); };
    const auto units = [&](double v) { return v * v / quantum; };
    const double a = coordinate(n + 0.51);
    const double b = coordinate(n + 0.53);
    ASSERT_LT(units(a), units(b));
    ASSERT_GT(D * std::round(units(a)), D * units(b) * 1.001 + 1);  // A's sum, past B's distance
    // Farther points, no larger than A and B in any coordinate: the bounds'
    // allowance for rounding grows with the largest.
    std::vector<double> X(size_t(D) * 60, coordinate(2 * n));
    std::fill(X.begin(), X.begin() + D, b);
    std::fill(X.begin() + 39 * D, X.begin() + 40 * D, a);
    std::vector<double> Y(size_t(D) * 4, 0.0);
    Y[D] = a;
    Y[2 * D + 3] = -a;
    Y[3 * D + 6] = b;
    const SearchProblem<double> problem(D, X, Y, 100, kdtree::BoxKind::TightBounds);
    const double p = 2;
    for (uint32_t k : {1u, 2u}) {
        expectMatrices(problem.run(Mode::Knn, k, p), problem.expected(Mode::Knn, k, p), k);
        expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p));
    }
    // A radius between the two distances.
    const double r = std::sqrt(D * (units(a) + units(b)) / 2 * quantum);
    expectCells(problem.run(Mode::Radius, r, p), problem.expected(Mode::Radius, r, p));
}

}  // namespace
}  // namespace kvtest
