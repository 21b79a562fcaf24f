// Descent to a query's start leaf and the two box tests that bound a search.
// Radii are in accumulated form; boxes come rounded to the element type, so
// every comparison is between values of the element type. Dim is the
// dimension fixed at compile time (the loops then unroll, doing the same
// operations in the same order), or 0 for the tree's own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "search/distance.hpp"
#include "search/inlineVector.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// Up to this many coordinates fixed at compile time, boundsOverlapBall
// takes every coordinate's term without a branch.
constexpr uint32_t kBranchFreeBoxTestDims = 8;

template <uint32_t Dim>
inline uint32_t dimensionOf(uint32_t runtimeDim) noexcept {
    return Dim != 0 ? Dim : runtimeDim;
}

// The child of an internal node on the query's side of its cut: left when the
// query coordinate is at most the cut value, right otherwise (also when
// either is NaN).
template <typename T>
inline bool goesLeft(const TreeNode<T>& node, const T* q) noexcept {
    return q[node.cutDim] <= node.cutValue;
}

// The child on the query's side, and the other one, chosen by arithmetic
// rather than a branch: on most descents the comparison is a coin toss, which
// a branch would mispredict every other level.
template <typename T>
inline uint32_t nearChild(const TreeNode<T>& node, const T* q) noexcept {
    const uint32_t mask = 0u - static_cast<uint32_t>(goesLeft(node, q));
    return node.right ^ ((node.left ^ node.right) & mask);
}

template <typename T>
inline uint32_t otherChild(const TreeNode<T>& node, uint32_t child) noexcept {
    return node.left ^ node.right ^ child;
}

// The internal nodes of one descent from the root, in order, each with the
// record the descent read.
template <typename T>
struct PathStep {
    uint32_t node;
    TreeNode<T> record;
};
template <typename T>
using TreePath = InlineVector<PathStep<T>, 40>;

// A view that checks its nodes as they are reached makes the descent itself
// (LazyTree::findLeaf), bounded by the node count.
template <typename T, typename Tree>
inline uint32_t findLeaf(const Tree& tree, const T* q) {
    if constexpr (Tree::kChecksWalk) {
        return tree.findLeaf(q);
    } else {
        uint32_t n = 0;
        for (;;) {
            const TreeNode<T>& node = tree.node(n);
            if (node.leaf) return n;
            n = nearChild(node, q);
        }
    }
}

// The start leaves of many queries over the eager view: starts[i] =
// findLeaf(tree, queries + columns[i] * D), found for a group of queries at a
// time. One descent is a chain of loads, each node's address waiting on the
// comparison at its parent; the descents of a group do not depend on one
// another, so stepping them together overlaps their chains. A leaf of the
// eager view is its own child on both sides: a lane that has reached its
// leaf stays there while the others go on, with no branch per lane (where
// leaves lie at uneven depths, as on data with many equal coordinates, such
// branches go wrong often), and the group is asked whether all have arrived
// only every few levels.
template <typename T, typename Tree>
inline void findLeaves(const Tree& tree, const T* queries, uint32_t D, const uint32_t* columns, size_t count,
                       uint32_t* starts) {
    // A root that is a leaf is every query's start (and the tree may have
    // D = 0, where no coordinate may be read); otherwise D >= 1, and a leaf's
    // record, whose cut dimension is 0, may be stepped like any other.
    static_assert(!Tree::kChecksWalk, "the lazy view checks each node as it is reached");
    if (tree.node(0).leaf) {
        std::fill(starts, starts + count, 0u);
        return;
    }
    constexpr size_t kLanes = 8;
    constexpr int kLevelsPerCheck = 4;
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const T* q[kLanes];
        uint32_t n[kLanes];
        for (size_t l = 0; l < kLanes; ++l) {
            q[l] = queries + size_t(columns[i + l]) * D;
            n[l] = 0;
        }
        for (bool arrived = false; !arrived;) {
            for (int level = 0; level < kLevelsPerCheck; ++level) {
                for (size_t l = 0; l < kLanes; ++l) n[l] = nearChild(tree.node(n[l]), q[l]);
            }
            arrived = true;
            for (size_t l = 0; l < kLanes; ++l) arrived &= tree.node(n[l]).leaf;
        }
        std::copy(n, n + kLanes, starts + i);
    }
    for (; i < count; ++i) starts[i] = findLeaf<T>(tree, queries + size_t(columns[i]) * D);
}

// A finite query inside a box (faces included). Every box test of a box that
// holds the query adds no term, so it ends with the accumulated value 0.
template <typename T>
inline bool boxHoldsQuery(const T* q, BoxRef<T> box, uint32_t D) noexcept {
    for (uint32_t i = 0; i < D; ++i) {
        if (!(std::isfinite(q[i]) && box.lower[i] <= q[i] && q[i] <= box.upper[i])) return false;
    }
    return true;
}

// True when, in every coordinate, both faces of the box lie farther than r
// from the query: the ball of radius r lies inside the box. A face at exactly
// r makes it false; a NaN term never does.
template <uint32_t Dim, typename T, typename Metric>
inline bool ballWithinBounds(const T* q, BoxRef<T> box, T r, uint32_t runtimeDim, const Metric& metric) noexcept {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    for (uint32_t i = 0; i < D; ++i) {
        if (metric.term(q[i] - box.lower[i]) <= r) return false;
        if (metric.term(q[i] - box.upper[i]) <= r) return false;
    }
    return true;
}

// Whether a walk may end at node n, an internal ancestor of q's start leaf
// whose box holds q, over an eager view whose boxes nest and lie apart
// (TreeView::boxesApart), r being the bound its remaining box tests would
// compare with. True when the metric's terms grow with |d|
// (kBoxBoundsPoints), r >= 0 and every face of n's box lies farther than r
// from q. Then every remaining test prunes:
//
// each box the walk tests after n is that of a sibling S of n or of one of
// n's ancestors, B, under a parent cutting along c. Say B is the left child
// (the right one is the mirror image). Lying apart gives
// S.lower[c] >= B.upper[c], nesting B.upper[c] >= n.upper[c], and q inside
// n's box with term(q[c] - n.upper[c]) > r >= 0 gives n.upper[c] > q[c]. So
// S.lower[c] > q[c], and boundsOverlapBall folds in the term of
// q[c] - S.lower[c] <= q[c] - n.upper[c] < 0 (a rounded difference is
// monotone in each operand), which is at least term(q[c] - n.upper[c]) > r:
// the term is one rounding of d * d or |d|. q being finite and a NaN bound
// adding no term, acc is never NaN, and a sum of terms >= 0, or their
// maximum, is at least each of them: acc > r after coordinate c at the
// latest, and S is pruned. A pruned box scans nothing, so the bound stays r
// for the next test, and the walk would scan nothing more.
template <uint32_t Dim, typename T, typename Metric>
inline bool enclosesWalk(const T* q, BoxRef<T> box, T r, uint32_t runtimeDim, const Metric& metric) noexcept {
    return Metric::kBoxBoundsPoints && r >= T(0) && ballWithinBounds<Dim>(q, box, r, runtimeDim, metric);
}

// The differences of q to a box a vector of coordinates at a time, as
// boundsOverlapBall takes them (a lane computes what the scalar code
// computes): q - lower where lower > q, q - upper where upper < q, and 0
// elsewhere, which adds nothing (see boundsOverlapBall); then their terms.
template <typename T, typename Metric>
inline Lanes<T> boxTermLanes(Lanes<T> qv, Lanes<T> lo, Lanes<T> hi, const Metric& metric) noexcept {
    const Lanes<T> zero{};
    return metric.termLanes(lo > qv ? qv - lo : hi < qv ? qv - hi : zero);
}

// boundsOverlapBall from 5-D with the dimension known only at run time, for
// the same metrics and on the same grounds as its branch-free form: the
// terms of four coordinates at a time without a branch, folded one by one
// in ascending order, and acc tested once per four (acc never falls, so a
// test after every coordinate decides alike).
template <typename T, typename Metric>
inline bool boundsOverlapBallInChunks(const T* q, BoxRef<T> box, T r, uint32_t D, const Metric& metric) noexcept {
    constexpr uint32_t kVectors = 4 / kLanes<T> > 0 ? 4 / kLanes<T> : 1;
    constexpr uint32_t kWidth = kVectors * kLanes<T>;
    T acc = 0;
    uint32_t i = 0;
    for (; i + kWidth <= D; i += kWidth) {
        T t[kWidth];
        for (uint32_t v = 0; v < kVectors; ++v) {
            const uint32_t at = i + v * kLanes<T>;
            const Lanes<T> terms =
                boxTermLanes<T>(loadLanes(q + at), loadLanes(box.lower + at), loadLanes(box.upper + at), metric);
            storeLanes(t + v * kLanes<T>, terms);
        }
        for (uint32_t b = 0; b < kWidth; ++b) acc = metric.accumulate(acc, t[b]);
        if (acc > r) return false;
    }
    for (; i < D; ++i) {
        const T lo = box.lower[i];
        const T hi = box.upper[i];
        acc = metric.accumulate(acc, metric.term(lo > q[i] ? q[i] - lo : hi < q[i] ? q[i] - hi : T(0)));
    }
    return !(acc > r);
}

// True when the box comes within r of the query: the accumulated distance to
// the box's nearest point, checked after every coordinate, never exceeds r.
// A box at exactly r overlaps; NaN never rejects.
//
// With the dimension fixed (a few coordinates) and a metric whose terms grow
// with |d| (kBoxBoundsPoints), the test is made without a branch per
// coordinate, on the final value alone: a term is taken only where a bound
// compares true against q, so q - bound is never NaN (an infinite q beyond
// an infinite bound of its own sign compares false), every term is >= 0 and
// not NaN, and acc, a sum or maximum of such terms starting at 0, never
// falls from one coordinate to the next. So acc exceeds r after some
// coordinate exactly when it does after the last; adding the term of a
// difference of 0, which is 0, leaves acc as it is (acc is never -0). Every
// value is the one the coordinate-by-coordinate test computes.
//
// boundsOverlapBallInlined is the same test, always inlined, for the walks
// of calls of one query, which make a few dozen tests each (measured in
// double precision: 4 % fewer instructions per call).
template <uint32_t Dim, typename T, typename Metric>
[[gnu::always_inline]] inline bool boundsOverlapBallInlined(const T* q, BoxRef<T> box, T r, uint32_t runtimeDim,
                                                            const Metric& metric) noexcept {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    T acc = 0;
    if constexpr (Dim != 0 && Dim <= kBranchFreeBoxTestDims && Metric::kBoxBoundsPoints && Metric::kLaneTerms) {
        // The differences and terms a vector of coordinates at a time (a
        // lane computes what the scalar code computes); lanes past D repeat
        // the last coordinate, and their terms are not used.
        constexpr uint32_t L = kLanes<T>;
        T t[(Dim + L - 1) / L * L];
        for (uint32_t i = 0; i < Dim; i += L) {
            Lanes<T> qv, lo, hi;
            for (uint32_t l = 0; l < L; ++l) {
                const uint32_t j = i + l < Dim ? i + l : Dim - 1;
                qv[l] = q[j];
                lo[l] = box.lower[j];
                hi[l] = box.upper[j];
            }
            const Lanes<T> terms = boxTermLanes<T>(qv, lo, hi, metric);
            for (uint32_t l = 0; l < L; ++l) t[i + l] = terms[l];
        }
        for (uint32_t i = 0; i < Dim; ++i) acc = metric.accumulate(acc, t[i]);
        return !(acc > r);
    }
    if constexpr (Dim == 0 && Metric::kBoxBoundsPoints && Metric::kLaneTerms) {
        if (D >= 5) return boundsOverlapBallInChunks(q, box, r, D, metric);
    }
    for (uint32_t i = 0; i < D; ++i) {
        const T lo = box.lower[i];
        const T hi = box.upper[i];
        if (lo > q[i]) {
            acc = metric.accumulate(acc, metric.term(q[i] - lo));
        } else if (hi < q[i]) {
            acc = metric.accumulate(acc, metric.term(q[i] - hi));
        }
        if (acc > r) return false;
    }
    return true;
}

template <uint32_t Dim, typename T, typename Metric>
inline bool boundsOverlapBall(const T* q, BoxRef<T> box, T r, uint32_t runtimeDim, const Metric& metric) noexcept {
    return boundsOverlapBallInlined<Dim>(q, box, r, runtimeDim, metric);
}

}  // namespace kdsearch
