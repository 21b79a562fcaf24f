// Trees the caller got wrong: every malformed node array, leaf list or count
// that would make a search read outside an array, loop or return garbage is
// refused with an identifier of its own; what the checks let through gives
// brute-force results.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include "randomData.hpp"
#include "searchHarness.hpp"

namespace kvtest {
namespace {

// Marks the open sides of the node boxes: the root is unbounded both ways, and each leaf is
// bounded only at the cut.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Four points on a line, x = 0, 1, 2, 3, in a root with two leaves, plus a
// fourth node that nothing reaches.
struct HandTree {
    // Every array in run() is built with four elements, so X and the per-node vectors must keep
    // that length whatever a case changes in them.
    std::vector<double> X{0, 1, 2, 3};
    // The query 1.5 sits exactly on the cut, 0.5 from both x = 1 and x = 2, so its nearest points
    // lie in different leaves and a search that visits one side only would lose a tie. expected()
    // has the count 3 written in, so it must change along with this list.
    std::vector<double> Y{0.2, 2.6, 1.5};
    // Cut dimensions, child numbers and point numbers are one-based while these vectors are
    // indexed from 0: left[0] = 2 names the node at index 1.
    std::vector<double> cutDim{1, 0, 0, 0};
    std::vector<double> cutVal{1.5, 0, 0, 0};
    std::vector<double> lower{-kInf, -kInf, 1.5, -kInf};
    std::vector<double> upper{kInf, 1.5, kInf, kInf};
    std::vector<double> left{2, 0, 0, 0};
    std::vector<double> right{3, 0, 0, 0};
    std::vector<uint8_t> leaf{0, 1, 1, 0};
    // Makers rather than finished arrays, because run() moves the cells into the cell array it
    // builds; one tree can then be run several times, each time with new cells.
    std::function<kv::Array()> leafCells[4] = {
        [] { return kv::makeDouble(1, 0, {}); },
        [] { return kv::makeDouble(1, 2, {1, 2}); },
        [] { return kv::makeDouble(1, 2, {3, 4}); },
        [] { return kv::makeDouble(1, 0, {}); },
    };
    double nxNoNaN = 4;

    // Builds every argument afresh from the current fields and makes one call. The value is K in
    // the Knn and Ties modes and the radius in Radius mode. The push order is the order in which
    // the module gets the tree's arrays, so it must not change.
    kv::CallResult run(kdtree::Mode mode, double value, double p = 2) const {
        const kv::Array x = kv::makeDouble(1, 4, X);
        const kv::Array y = kv::makeDouble(1, static_cast<uint32_t>(Y.size()), Y);
        std::vector<kv::Array> cells;
        for (const auto& make : leafCells) cells.push_back(make());
        std::vector<kv::Array> arrays;
        arrays.push_back(kv::makeDouble(1, 4, cutDim));
        arrays.push_back(kv::makeDouble(1, 4, cutVal));
        arrays.push_back(kv::makeDouble(1, 4, lower));
        arrays.push_back(kv::makeDouble(1, 4, upper));
        arrays.push_back(kv::makeDouble(1, 4, left));
        arrays.push_back(kv::makeDouble(1, 4, right));
        arrays.push_back(kv::makeLogical(1, 4, leaf));
        arrays.push_back(kv::makeCell(4, 1, std::move(cells)));
        arrays.push_back(kv::makeScalar(nxNoNaN));
        const kdtree::SearchInputs in(x.get(), y.get(), arrays, mode, value, p);
        return searchModule().call(2, in.handles());
    }
    // Works by brute force from X and Y and never looks at the tree, so it is a fair reference
    // only while the reached leaves still hold all four points between them. The point list passed
    // on is zero-based, unlike the leaf cells.
    Expected<double> expected(kdtree::Mode mode, double value, double p = 2) const {
        const std::vector<uint32_t> all{0, 1, 2, 3};
        if (mode == kdtree::Mode::Knn) return expectedKnn(X.data(), 1, all, Y.data(), 3, uint32_t(value), p);
        if (mode == kdtree::Mode::Ties) return expectedTies(X.data(), 1, all, Y.data(), 3, uint32_t(value), p);
        return expectedRadius(X.data(), 1, all, Y.data(), 3, value, p);
    }
};

TEST(TreeChecks, MalformedTreesAreRefused) {
    struct Case {
        const char* what;
        // Applied to a newly built HandTree, so no damage carries over to another case or mode.
        std::function<void(HandTree&)> spoil;
        const char* id;
    };
    const Case cases[] = {
        {"cut dimension 0", [](HandTree& t) { t.cutDim[0] = 0; }, "BadCutDimValue"},
        {"cut dimension above D", [](HandTree& t) { t.cutDim[0] = 2; }, "BadCutDimValue"},
        {"cut dimension NaN", [](HandTree& t) { t.cutDim[0] = std::nan(""); }, "BadCutDimValue"},
        {"child 0", [](HandTree& t) { t.left[0] = 0; }, "BadChildrenValue"},
        {"child above numNodes", [](HandTree& t) { t.right[0] = 5; }, "BadChildrenValue"},
        {"child -1 (wraps to 2^32 - 1)", [](HandTree& t) { t.right[0] = -1; }, "BadChildrenValue"},
        {"child back to the root", [](HandTree& t) { t.left[0] = 1; }, "BadTreeStructure"},
        {"both children the same node", [](HandTree& t) { t.right[0] = 2; }, "BadTreeStructure"},
        {"a cycle below the root",
         [](HandTree& t) {
             // Node 2 becomes internal with a cut dimension and child numbers that are all in
             // range, so only the shape is wrong: going right from node 2 leads to node 1, and the
             // walk 1, 2, 1 would never end.
             t.leaf[1] = 0;
             t.cutDim[1] = 1;
             t.left[1] = 4;
             t.right[1] = 1;
         },
         "BadTreeStructure"},
        {"leaf cell unset", [](HandTree& t) { t.leafCells[1] = [] { return kv::Array(); }; }, "BadIdxCell"},
        {"leaf cell of chars", [](HandTree& t) { t.leafCells[1] = [] { return kv::makeString("ab"); }; },
         "BadIdxCell"},
        {"leaf cell logical", [](HandTree& t) { t.leafCells[2] = [] { return kv::makeLogical(1, 1, {1}); }; },
         "BadIdxCell"},
        {"leaf cell sparse",
         [](HandTree& t) { t.leafCells[2] = [] { return kv::makeSparseDouble(1, 2, {3, 4}); }; }, "BadIdxCell"},
        {"leaf cell holding a cell",
         [](HandTree& t) {
             // The inner value 3 would be a good point number, so it is the class of the leaf cell
             // that gets refused.
             t.leafCells[2] = [] {
                 std::vector<kv::Array> inner;
                 inner.push_back(kv::makeScalar(3));
                 return kv::makeCell(1, 1, std::move(inner));
             };
         },
         "BadIdxCell"},
        {"point number 0", [](HandTree& t) { t.leafCells[1] = [] { return kv::makeDouble(1, 2, {0, 2}); }; },
         "BadIdxValue"},
        {"point number above nx", [](HandTree& t) { t.leafCells[2] = [] { return kv::makeDouble(1, 2, {3, 5}); }; },
         "BadIdxValue"},
        {"point number NaN",
         [](HandTree& t) { t.leafCells[2] = [] { return kv::makeDouble(1, 2, {3, std::nan("")}); }; },
         "BadIdxValue"},
        {"point number 0.5 truncates to 0",
         [](HandTree& t) { t.leafCells[2] = [] { return kv::makeDouble(1, 2, {3, 0.5}); }; }, "BadIdxValue"},
        {"point number above nx after a pair of good ones",
         [](HandTree& t) { t.leafCells[2] = [] { return kv::makeDouble(1, 3, {3, 4, 5}); }; }, "BadIdxValue"},
        {"unreachable leaf with a bad number",
         [](HandTree& t) {
             // No child number names node 4, yet its list is still checked: 9 is above the four
             // points. An unreachable internal node, by contrast, may hold garbage, as the next
             // test shows.
             t.leaf[3] = 1;
             t.leafCells[3] = [] { return kv::makeDouble(1, 1, {9}); };
         },
         "BadIdxValue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (kdtree::Mode mode : {kdtree::Mode::Knn, kdtree::Mode::Ties, kdtree::Mode::Radius}) {
            HandTree tree;
            c.spoil(tree);
            // With four points held, 2 is an acceptable K as well as a radius, so the value itself
            // gives no cause for refusal.
            expectError(tree.run(mode, 2), c.id);
        }
    }
}

TEST(TreeChecks, WhatTheChecksAcceptSearchesCorrectly) {
    struct Case {
        const char* what;
        std::function<void(HandTree&)> change;
    };
    const Case cases[] = {
        {"as built", [](HandTree&) {}},
        {"cut dimension 1.9 truncates to 1", [](HandTree& t) { t.cutDim[0] = 1.9; }},
        {"children 2.5 and 3.99 truncate", [](HandTree& t) { t.left[0] = 2.5; t.right[0] = 3.99; }},
        {"unreachable internal node with garbage",
         [](HandTree& t) {
             // Node 4 is neither a leaf nor anyone's child, so a cut dimension above D, a child
             // above 4 and a NaN child are all let through.
             t.cutDim[3] = 99;
             t.left[3] = 77;
             t.right[3] = std::nan("");
         }},
        {"internal node's cell holds anything", [](HandTree& t) { t.leafCells[0] = [] { return kv::makeString("x"); }; }},
        {"leaf cells of int32 and single",
         [](HandTree& t) {
             // The two lists differ in shape as well as class: a row of int32 and a column of
             // single.
             t.leafCells[1] = [] { return kv::makeNumeric(kvINT32_CLASS, 1, 2, {1, 2}); };
             t.leafCells[2] = [] { return kv::makeSingle(2, 1, {3, 4}); };
         }},
        {"non-whole point numbers truncate",
         [](HandTree& t) { t.leafCells[2] = [] { return kv::makeDouble(1, 2, {3.7, 4.2}); }; }},
        {"point number 2^32 + 3 wraps to 3",
         [](HandTree& t) { t.leafCells[2] = [] { return kv::makeDouble(1, 2, {4294967299.0, 4}); }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandTree tree;
        c.change(tree);
        expectMatrices(tree.run(kdtree::Mode::Knn, 3), tree.expected(kdtree::Mode::Knn, 3), 3);
        // With K 1 the query 1.5 must return points 2 and 3, both at 0.5 and one from each leaf.
        expectCells(tree.run(kdtree::Mode::Ties, 1), tree.expected(kdtree::Mode::Ties, 1));
        // No distance equals 1.1, so rounding at the edge cannot matter: query 2.6 keeps points 4
        // and 3, at 0.4 and 0.6, and drops point 2 at 1.6.
        expectCells(tree.run(kdtree::Mode::Radius, 1.1), tree.expected(kdtree::Mode::Radius, 1.1));
    }
}

TEST(TreeChecks, SingleLeafTreeKeepsItsListInCellOrder) {
    // One leaf holding [3 1 2.7]: point numbers 3, 1 and 2 after truncation.
    HandTree tree;
    // The root is now the leaf, so its cut dimension of 0 is not refused, and its leftover child
    // numbers 2 and 3 are not followed.
    tree.cutDim = {0, 0, 0, 0};
    tree.leaf = {1, 0, 0, 0};
    tree.leafCells[0] = [] { return kv::makeDouble(1, 3, {3, 1, 2.7}); };
    // Zero-based numbers of the points in the leaf. Point 4 is left out, so for query 2.6 the
    // nearest is point 3 at 0.6, although x = 3 is only 0.4 away.
    const std::vector<uint32_t> held{0, 1, 2};
    const Expected<double> want = expectedKnn(tree.X.data(), 1, held, tree.Y.data(), 3, 3, 2);
    expectMatrices(tree.run(kdtree::Mode::Knn, 3), want, 3);
}

TEST(TreeChecks, KAbovePointsHeldIsRefusedAndKEqualToThemIsNot) {
    HandTree tree;
    expectError(tree.run(kdtree::Mode::Knn, 5), "NumNNExceedsPoints");
    expectError(tree.run(kdtree::Mode::Ties, 5), "NumNNExceedsPoints");
    // K 4 uses up every point in the two reached leaves, the largest K this tree allows.
    expectMatrices(tree.run(kdtree::Mode::Knn, 4), tree.expected(kdtree::Mode::Knn, 4), 4);
    expectCells(tree.run(kdtree::Mode::Ties, 4), tree.expected(kdtree::Mode::Ties, 4));
    // A leaf nothing reaches holds no point the search can find.
    tree.leaf[3] = 1;
    // The leaf lists now have five entries in total, but the reached leaves still hold four, so K
    // 5 stays refused.
    tree.leafCells[3] = [] { return kv::makeDouble(1, 1, {1}); };
    expectError(tree.run(kdtree::Mode::Knn, 5), "NumNNExceedsPoints");
}

TEST(TreeChecks, TiesWithNXNoNaNOutsideItsRangeStillGivesEveryTie) {
    // NXNoNAN above the points held, equal to K, and below K: the candidate
    // count stays within the list, and the rows are the K nearest plus ties.
    for (double nxNoNaN : {100.0, 2.0, 1.0, 0.0, -1.0}) {
        SCOPED_TRACE(nxNoNaN);
        HandTree tree;
        tree.nxNoNaN = nxNoNaN;
        // expected() does not read nxNoNaN, so all five values are held to the same rows; query
        // 1.5, for example, must give points 2 and 3.
        expectCells(tree.run(kdtree::Mode::Ties, 2), tree.expected(kdtree::Mode::Ties, 2));
    }
}

// The same tree with node n renumbered newIndex[n] (0-based; the root stays
// node 1): children, boxes and leaf cells move with their nodes.
kdtree::KdTree renumbered(const kdtree::KdTree& t, const std::vector<uint32_t>& newIndex) {
    const uint32_t numNodes = t.numNodes();
    const uint32_t D = t.dim;
    kdtree::KdTree u = t;
    for (uint32_t n = 0; n < numNodes; ++n) {
        const uint32_t m = newIndex[n];
        u.cutDim[m] = t.cutDim[n];
        u.cutVal[m] = t.cutVal[n];
        for (uint32_t d = 0; d < D; ++d) {
            u.lowerBounds[size_t(m) * D + d] = t.lowerBounds[size_t(n) * D + d];
            u.upperBounds[size_t(m) * D + d] = t.upperBounds[size_t(n) * D + d];
        }
        u.leafNode[m] = t.leafNode[n];
        u.idx[m] = t.idx[n];
        const bool internal = t.leafNode[n] == 0;
        u.leftChildren[m] = internal ? newIndex[uint32_t(t.leftChildren[n]) - 1] + 1.0 : 0;
        u.rightChildren[m] = internal ? newIndex[uint32_t(t.rightChildren[n]) - 1] + 1.0 : 0;
    }
    return u;
}

// Breadth first from the root: every child numbered above its parent, as
// depth first (the builder's numbering) does too, but in another order.
std::vector<uint32_t> breadthFirst(const kdtree::KdTree& t) {
    std::vector<uint32_t> newIndex(t.numNodes());
    std::deque<uint32_t> pending{0};
    uint32_t next = 0;
    while (!pending.empty()) {
        const uint32_t n = pending.front();
        pending.pop_front();
        newIndex[n] = next++;
        if (t.leafNode[n] != 0) continue;
        pending.push_back(uint32_t(t.leftChildren[n]) - 1);
        pending.push_back(uint32_t(t.rightChildren[n]) - 1);
    }
    return newIndex;
}

// Every node but the root numbered backwards: below the root's children,
// every child is numbered below its parent.
std::vector<uint32_t> backwards(const kdtree::KdTree& t) {
    std::vector<uint32_t> newIndex(t.numNodes());
    for (uint32_t n = 1; n < t.numNodes(); ++n) newIndex[n] = t.numNodes() - n;
    return newIndex;
}

template <typename T>
void expectNumberingChangesNothing() {
    SearchProblem<T> problem(3, uniformPoints<T>(3, 3000, 41), uniformPoints<T>(3, 400, 42), 8);
    const kdtree::KdTree& built = problem.tree;
    const struct {
        const char* what;
        std::vector<uint32_t> newIndex;
    } numberings[] = {{"breadth first", breadthFirst(built)}, {"backwards", backwards(built)}};
    for (const auto& numbering : numberings) {
        SCOPED_TRACE(numbering.what);
        problem.treeArrays = kdtree::toHostArrays(renumbered(built, numbering.newIndex));
        expectMatrices(problem.run(kdtree::Mode::Knn, 5, 2), problem.expected(kdtree::Mode::Knn, 5, 2), 5);
        expectCells(problem.run(kdtree::Mode::Radius, 0.2, 1), problem.expected(kdtree::Mode::Radius, 0.2, 1));

        // Two faults: a cut dimension in the root's left subtree, which
        // comes first in node order, and a child number in its right one,
        // which the depth-first walk (right child first) meets first.
        kdtree::KdTree spoilt = renumbered(built, numbering.newIndex);
        const uint32_t left = uint32_t(spoilt.leftChildren[0]) - 1;
        const uint32_t right = uint32_t(spoilt.rightChildren[0]) - 1;
        spoilt.cutDim[left] = 4;
        spoilt.leftChildren[right] = 0;
        problem.treeArrays = kdtree::toHostArrays(spoilt);
        expectError(problem.run(kdtree::Mode::Knn, 5, 2), "BadChildrenValue");
        // A node reached twice, deep in the tree.
        kdtree::KdTree twice = renumbered(built, numbering.newIndex);
        const uint32_t grandchild = uint32_t(twice.leftChildren[left]) - 1;
        twice.rightChildren[grandchild] = twice.leftChildren[right];
        problem.treeArrays = kdtree::toHostArrays(twice);
        expectError(problem.run(kdtree::Mode::Knn, 5, 2), "BadTreeStructure");
    }
}

// However a valid tree's nodes are numbered, the searches give the same
// results, and a malformed one is refused with what the depth-first walk
// from the root meets first.
TEST(TreeChecks, NodeNumberingChangesNothing) {
    expectNumberingChangesNothing<double>();
    expectNumberingChangesNothing<float>();
}

}  // namespace
}  // namespace kvtest
