// Wrong answers the fuzz target's answer check found, each as the smallest
// call that shows it, against the brute-force oracle.
//
// Ties mode over boxes that do not hold the leaves' points (here every box is
// everything, as a caller without boxes may pass them): the K-nearest search
// asked for the widened count does not stop after the start leaf while its
// list is short of that count, so it meets the nearer point across the cut;
// a search that stops once it holds K candidates, trusting the start leaf's
// box, does not.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "searchHarness.hpp"

namespace {

using kdtree::Mode;

TEST(FuzzFindings, TiesOverBoxesThatAreEverythingFindTheNearestAcrossTheCut) {
    // Two points split on the second coordinate at 5; the query (9, 4.9)
    // starts left, at (0, 0), but (1, 10) is nearer under every exponent.
    kvtest::SearchProblem<double> problem(2, {0, 0, 1, 10}, {9, 4.9}, 1);
    const uint32_t nodes = problem.tree.numNodes();
    ASSERT_EQ(nodes, 3u);
    const double inf = std::numeric_limits<double>::infinity();
    problem.treeArrays[2] = kv::makeDouble(2, nodes, std::vector<double>(2 * nodes, -inf));
    problem.treeArrays[3] = kv::makeDouble(2, nodes, std::vector<double>(2 * nodes, inf));
    for (const double p : {2.0, 1.0, 3.0, inf}) {
        SCOPED_TRACE(p);
        kvtest::expectCells(problem.run(Mode::Ties, 1, p), problem.expected(Mode::Ties, 1, p));
    }
}

}  // namespace
