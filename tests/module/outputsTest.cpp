// What a call hands back: the mode its inputs select, the number of outputs,
// the fill of queries flagged as holding NaN, the output size limit, and that
// nothing the module creates outlives the call unless handed over.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvHostControl.h"
#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;
using kdtree::SearchInputs;

// Runs the search module on generated points and holds its outputs against a brute-force answer,
// or against the fill a query with NaN must get. gtest makes a new Outputs for each test; a test
// that needs a NaN copies problem.Y and builds a second SearchProblem, because the host arrays are
// made from the points in the constructor. Checks for leftover arrays compare kvLiveArrayCount
// before and after a call, so whatever lives across both counts cancels out. The size limit test
// stands outside the fixture because it needs far more points and reads only errors.
struct Outputs : ::testing::Test {
    SearchProblem<double> problem{3, uniformPoints<double>(3, 200, 21), uniformPoints<double>(3, 7, 22), 8};
};

TEST_F(Outputs, ModeFollowsNumNNAndIncludeTies) {
    struct Case {
        const char* what;
        bool numNNGiven;
        int includeTies;  // -1 empty, 0 false, 1 true
        Mode expectedMode;
    };
    const Case cases[] = {
        {"K, ties false", true, 0, Mode::Knn},
        {"K, ties empty", true, -1, Mode::Knn},
        {"K, ties true", true, 1, Mode::Ties},
        {"no K, ties true", false, 1, Mode::Radius},
        {"no K, ties empty", false, -1, Mode::Radius},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a plain K = 3 call; the three inputs that bear on the mode are then replaced
        // for the case.
        SearchInputs in = problem.inputs(Mode::Knn, 3, 2);
        in.replace(kdtree::kNumNN, c.numNNGiven ? kv::makeScalar(3) : kv::makeEmpty());
        in.replace(kdtree::kIncludeTies,
                   c.includeTies < 0 ? kv::makeEmpty(kvLOGICAL_CLASS) : kv::makeLogicalScalar(c.includeTies == 1));
        // The radius is present in every case, so the K cases also show that a given K wins over
        // it.
        in.replace(kdtree::kRadius, kv::makeScalar(0.3));
        const kv::CallResult got = searchModule().call(2, in.handles());
        // The oracle takes one number whose meaning follows the mode: the radius 0.3, or K = 3.
        const double value = c.expectedMode == Mode::Radius ? 0.3 : 3;
        const Expected<double> want = problem.expected(c.expectedMode, value, 2);
        if (c.expectedMode == Mode::Knn) {
            expectMatrices(got, want, 3);
        } else {
            expectCells(got, want);
        }
    }
}

TEST_F(Outputs, SecondOutputIsHandedOverOnlyWhenAskedFor) {
    for (Mode mode : {Mode::Knn, Mode::Ties, Mode::Radius}) {
        // Counts below 1 must still give one output, so -3, 0 and 1 all expect a single array.
        for (int nOutputs : {-3, 0, 1, 2}) {
            SCOPED_TRACE(nOutputs);
            const uint64_t liveBefore = kvLiveArrayCount();
            {
                // The inner block destroys the result before the count below is taken; otherwise
                // its own outputs would count as leftovers.
                const kv::CallResult got = problem.run(mode, mode == Mode::Radius ? 0.3 : 2, 2, nOutputs);
                ASSERT_TRUE(got.ok());
                ASSERT_EQ(got.outputs.size(), size_t(nOutputs >= 2 ? 2 : 1));
                ASSERT_NE(got.outputs[0], nullptr);
                if (nOutputs >= 2) {
                    ASSERT_NE(got.outputs[1], nullptr);
                }
            }
            EXPECT_EQ(kvLiveArrayCount(), liveBefore) << "an array outlived its call";
        }
    }
}

TEST_F(Outputs, OneOutputHoldsTheIndexRowsOfTwo) {
    // With one output asked for, the cell modes make no distance rows; the
    // index rows, a flagged query's fill among them, stay as with two.
    std::vector<double> Y = problem.Y;
    // Three values per query, so element 6 is the first coordinate of query 2.
    Y[2 * 3] = std::nan("");
    SearchProblem<double> p(3, problem.X, Y, 8);
    const std::vector<uint8_t> flagged = p.flagged();
    for (Mode mode : {Mode::Radius, Mode::Ties}) {
        SCOPED_TRACE(mode == Mode::Radius ? "radius" : "ties");
        const double value = mode == Mode::Radius ? 0.4 : 3;
        const Expected<double> want = p.expected(mode, value, 2);
        const kv::CallResult two = p.run(mode, value, 2, 2);
        // The oracle clears a flagged query's rows in both modes. Only the ties mode leaves the
        // cells unset, so the flags are passed for it alone; in radius mode the same query must
        // give 1-by-0 rows.
        expectCells(two, want, mode == Mode::Ties ? flagged : std::vector<uint8_t>{});
        for (int nOutputs : {0, 1}) {
            SCOPED_TRACE(nOutputs);
            const kv::CallResult one = p.run(mode, value, 2, nOutputs);
            ASSERT_TRUE(one.ok());
            ASSERT_EQ(one.outputs.size(), 1u);
            const kvArray* cells = one.outputs[0].get();
            ASSERT_EQ(kvGetClassIDStored(cells), kvCELL_CLASS);
            ASSERT_EQ(kvGetNumberOfElements(cells), kvGetNumberOfElements(two.outputs[0].get()));
            for (uint32_t i = 0; i < kvGetNumberOfElements(cells); ++i) {
                const kvArray* row = kvGetCell(cells, i);
                const kvArray* twoRow = kvGetCell(two.outputs[0].get(), i);
                ASSERT_EQ(row == nullptr, twoRow == nullptr) << "query " << i;
                // The assertion above has shown that both cells are unset, so there are no rows to
                // compare.
                if (row == nullptr) continue;
                EXPECT_EQ(kvGetClassIDStored(row), kvDOUBLE_CLASS);
                EXPECT_EQ(kvGetM(row), 1u);
                EXPECT_EQ(elementsOf<double>(row), elementsOf<double>(twoRow)) << "query " << i;
            }
        }
    }
}

TEST_F(Outputs, FlaggedQueriesGetTheirModesFill) {
    // Query 3 holds a NaN and is flagged; its neighbours are searched normally.
    std::vector<double> Y = problem.Y;
    // Element 10 is the middle coordinate of query 3, so a NaN past the first coordinate must be
    // noticed too.
    Y[3 * 3 + 1] = std::nan("");
    SearchProblem<double> p(3, problem.X, Y, 8);
    std::vector<uint32_t> searched{0, 1, 2, 4, 5, 6};

    const kv::CallResult knn = p.run(Mode::Knn, 4, 2);
    ASSERT_TRUE(knn.ok());
    const std::vector<double> idx = elementsOf<double>(knn.outputs[0].get());
    const std::vector<double> dist = elementsOf<double>(knn.outputs[1].get());
    for (uint32_t j = 0; j < 4; ++j) {
        // Each query owns K = 4 consecutive elements, so query 3 starts at 12 and must read 1, 2,
        // 3, 4 there, with NaN distances.
        EXPECT_EQ(idx[3 * 4 + j], j + 1.0);
        EXPECT_TRUE(std::isnan(dist[3 * 4 + j]));
    }
    const Expected<double> want = p.expected(Mode::Knn, 4, 2);
    for (uint32_t i : searched) {
        for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(idx[i * 4 + j], want.idx[i][j]);
    }

    const kv::CallResult radius = p.run(Mode::Radius, 0.4, 2);
    ASSERT_TRUE(radius.ok());
    for (const auto& out : radius.outputs) {
        const kvArray* row = kvGetCell(out.get(), 3);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(kvGetM(row), 1u);
        EXPECT_EQ(kvGetN(row), 0u);
        EXPECT_EQ(kvGetClassIDStored(row), kvDOUBLE_CLASS);
    }

    const kv::CallResult ties = p.run(Mode::Ties, 2, 2);
    ASSERT_TRUE(ties.ok());
    for (const auto& out : ties.outputs) {
        // An unset cell reads as null, unlike the radius mode's empty row, which is an array of
        // its own.
        EXPECT_EQ(kvGetCell(out.get(), 3), nullptr);
        for (uint32_t i : searched) EXPECT_NE(kvGetCell(out.get(), i), nullptr);
    }
}

TEST_F(Outputs, SingleFlaggedQueryFillRoundsToSingle) {
    std::vector<float> X = uniformPoints<float>(2, 50, 31);
    std::vector<float> Y{0.5f, std::nanf("")};
    SearchProblem<float> p(2, X, Y, 5);
    const kv::CallResult got = p.run(Mode::Knn, 3, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(kvGetClassIDStored(got.outputs[0].get()), kvSINGLE_CLASS);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(elementsOf<float>(got.outputs[0].get()), (std::vector<float>{1, 2, 3}));
    for (float d : elementsOf<float>(got.outputs[1].get())) EXPECT_TRUE(std::isnan(d));
}

TEST(OutputSize, LimitIsKTimesQueriesBelowTwoToThe30) {
    // 32767 x 32769 = 2^30 - 1 passes the limit; the host then fails to make
    // the 8 GB matrix, which a byte cap turns into its out-of-memory error.
    // 32768 x 32768 = 2^30 and 1024 x 2^20 are refused before anything is made.
    struct Case {
        uint32_t k;
        uint32_t ny;
        const char* id;
    };
    const Case cases[] = {
        {32767, 32769, "kv:outOfMemory"},
        {32768, 32768, "tamsel:KDTreeSearcher:orvik:OutputTooLarge"},
        {1024, 1u << 20, "tamsel:KDTreeSearcher:orvik:OutputTooLarge"},
    };
    // 32768 points, so the largest K in the table does not exceed the number of points.
    std::vector<double> X(32768);
    for (size_t i = 0; i < X.size(); ++i) X[i] = static_cast<double>(i);
    const kv::Array x = kv::makeDouble(1, 32768, X);
    const std::vector<kv::Array> arrays = kdtree::toHostArrays(kdtree::buildKdTree<double>(X.data(), 1, 32768));
    // The cap is 2^30 bytes. The first case needs (2^30 - 1) * 8 bytes and fails on it, while the
    // largest query array, 2^20 doubles or 8 MB, still fits.
    kvSetArrayByteLimit(uint64_t(1) << 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ny);
        const kv::Array y = kv::makeDouble(1, c.ny, std::vector<double>(c.ny, 0.25));
        const kdtree::SearchInputs in(x.get(), y.get(), arrays, Mode::Knn, c.k, 2);
        // Counted after the queries and inputs exist, so only arrays made by the failing call
        // could change the number.
        const uint64_t liveBefore = kvLiveArrayCount();
        const kv::CallResult got = searchModule().call(2, in.handles());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error->identifier, c.id);
        EXPECT_EQ(kvLiveArrayCount(), liveBefore);
    }
    kvSetArrayByteLimit(0);
}

}  // namespace
}  // namespace kvtest
