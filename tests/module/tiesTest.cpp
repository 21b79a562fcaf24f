// The ties mode: the K nearest plus every point at the K-th distance, whether
// the extra candidates show where the run of ties ends or a radius search has
// to find the rest.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;

TEST(Ties, HandComputedRuns) {
    // Points on a line, a query at 0, P = 1: the distances are the |x|.
    struct Case {
        const char* what;
        std::vector<double> x;
        uint32_t k;
        std::vector<double> rows;  // expected point numbers
    };
    const Case cases[] = {
        {"K 2, distances 1 4 4 9: the tie at position 2 is kept", {1, 4, -4, 9}, 2, {1, 2, 3}},
        {"K 3, distances 1 2 3 5 6 7: nothing ties", {1, 2, 3, 5, 6, 7}, 3, {1, 2, 3}},
        {"K 1, five points at 2: more ties than candidates", {2, -2, 2, -2, 2, 3}, 1, {1, 2, 3, 4, 5}},
        {"ties come out by ascending point number", {5, 1, 5, 9, 5, 1}, 3, {2, 6, 1, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t bucket : {1u, 2u, 50u}) {
            const SearchProblem<double> problem(1, c.x, {0.0}, bucket);
            const kv::CallResult got = problem.run(Mode::Ties, c.k, 1);
            ASSERT_TRUE(got.ok());
            const kvArray* row = kvGetCell(got.outputs[0].get(), 0);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(elementsOf<double>(row), c.rows) << "bucket " << bucket;
        }
    }
}

// m points at distance 1 around the query, in four directions taken in turn
// (so that the leaves split them into interleaved runs of point numbers),
// and a few points farther out: with K = 1 the rows are all m, by number.
// The counts cross the sizes where the sort of the ties changes method or
// fills a group of values compared side by side; eight queries, enough for
// the call to scan a leaf-ordered copy.
TEST(Ties, ManyTiesComeOutByNumber) {
    const double around[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (uint32_t m : {2u, 15u, 16u, 17u, 18u, 33u, 64u, 65u, 66u, 100u}) {
        std::vector<double> x;
        for (uint32_t j = 0; j < m; ++j) x.insert(x.end(), around[j % 4], around[j % 4] + 2);
        for (double far : {3.0, -4.0, 5.0}) x.insert(x.end(), {far, far});
        for (uint32_t bucket : {1u, 3u, 8u, 50u}) {
            const SearchProblem<double> problem(2, x, std::vector<double>(2 * 8, 0.0), bucket);
            for (double p : {2.0, 1.0}) {
                SCOPED_TRACE("m " + std::to_string(m) + ", bucket " + std::to_string(bucket) + ", P " +
                             std::to_string(p));
                expectCells(problem.run(Mode::Ties, 1, p), problem.expected(Mode::Ties, 1, p));
            }
        }
    }
}

template <typename T>
struct TiesOracle : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(TiesOracle, ElementTypes);

TYPED_TEST(TiesOracle, GridAndDuplicateData) {
    using T = TypeParam;
    std::vector<T> same(3 * 80, T(0.25));
    const DataSet<T> sets[] = {
        {"3-level grid 2-D", 2, gridPoints<T>(2, 300, 3, 201), gridPoints<T>(2, 30, 4, 202)},
        {"10-level grid 3-D", 3, gridPoints<T>(3, 800, 10, 203), gridPoints<T>(3, 30, 10, 204)},
        {"every point the same", 3, same, uniformPoints<T>(3, 5, 205)},
    };
    for (const DataSet<T>& data : sets) {
        for (uint32_t bucket : {1u, 4u, 50u}) {
            const SearchProblem<T> problem(data.D, data.X, data.Y, bucket);
            for (double p : {2.0, 1.0, 3.0, std::numeric_limits<double>::infinity()}) {
                for (uint32_t k : {1u, 2u, 3u, 5u, 9u}) {
                    SCOPED_TRACE(std::string(data.name) + ", bucket " + std::to_string(bucket) + ", P " +
                                 std::to_string(p) + ", K " + std::to_string(k));
                    expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p));
                }
            }
        }
    }
}

// A query with an infinite coordinate meets training points infinite in the
// same coordinate at a NaN distance and every other point at infinity: the
// NaN rules decide its run, among queries whose runs are ordinary.
TYPED_TEST(TiesOracle, NaNDistancesAmongOrdinaryQueries) {
    using T = TypeParam;
    const DataSet<T> data = gridWithInfinities<T>();
    for (uint32_t bucket : {1u, 6u, 50u}) {
        const SearchProblem<T> problem(2, data.X, data.Y, bucket);
        for (double p : {2.0, 1.0, 0.5, std::numeric_limits<double>::infinity()}) {
            for (uint32_t k : {1u, 4u, 60u, 298u, 300u}) {
                SCOPED_TRACE("bucket " + std::to_string(bucket) + ", P " + std::to_string(p) + ", K " +
                             std::to_string(k));
                expectCells(problem.run(Mode::Ties, k, p), problem.expected(Mode::Ties, k, p));
            }
        }
    }
}

}  // namespace
}  // namespace kvtest
