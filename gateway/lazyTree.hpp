// The lazy view of a call's tree, for calls of few queries on a large tree:
// nothing is converted up front; a node is read and checked when a walk
// reaches it (its cut dimension and children), a leaf's Idx cell when the
// leaf is scanned (each index range-checked as it is converted), and walks
// are bounded by the node count (TreeWalk, findLeaf), so the cost of a call
// follows what its queries visit, not the size of the tree. On a tree the
// eager model accepts, every read gives what the eager model holds; faults
// raise the eager model's identifiers, but only where a walk meets them.
//
// The view keeps the path of its latest descent to a start leaf, node
// records included: the walk that follows a query's start leaf goes down
// the same path from the root, and takes the records from there instead of
// reading and checking the same nodes a second time.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "gateway/nodeReads.hpp"
#include "search/conversions.hpp"
#include "search/distance.hpp"
#include "search/inlineVector.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

template <typename T>
class LazyTree {
public:
    static constexpr bool kChecksWalk = true;

    LazyTree(const NodeArrays& arrays, uint32_t D, uint32_t nx, const T* points)
        : dim(D),
          arrays_(arrays),
          nx_(nx),
          points_(points),
          box_(inlineBox_.data()) {
        if constexpr (!std::is_same_v<T, double>) {
            if (2 * size_t(D) > inlineBox_.size()) {
                largeBox_.resize(2 * size_t(D));
                box_ = largeBox_.data();
            }
        }
    }
    // box_ may point into the object itself.
    LazyTree(const LazyTree&) = delete;
    LazyTree& operator=(const LazyTree&) = delete;

    const uint32_t dim;

    uint32_t numNodes() const noexcept { return arrays_.numNodes; }

    // Inlined into the walks, in both precisions: a call of one query reads
    // a few dozen nodes, and a call per node would cost as much as the read.
    [[gnu::always_inline]] TreeNode<T> node(uint32_t n) const {
        TreeNode<T> r{T(0), 0, 0, 0, arrays_.leafNode[n] != 0};
        if (r.leaf) return r;
        r.cutDim = cutDimIndex(arrays_.cutDim[n], dim);
        r.cutValue = toElement<T>(arrays_.cutVal[n]);
        r.left = childIndex(arrays_.leftChildren[n], arrays_.numNodes);
        r.right = childIndex(arrays_.rightChildren[n], arrays_.numNodes);
        return r;
    }

    // Single precision rounds the box into a buffer that the next box() call
    // reuses: every search reads a box before it asks for another. The
    // vector unit rounds two bounds at a time as the scalar conversion
    // rounds each (to nearest, beyond the largest float to an infinity),
    // which is toSingle's result. Inlined into the box tests, which a walk
    // makes at every node it pops.
    [[gnu::always_inline]] BoxRef<T> box(uint32_t n) const {
        const double* lower = arrays_.lowerBounds + size_t(n) * dim;
        const double* upper = arrays_.upperBounds + size_t(n) * dim;
        if constexpr (std::is_same_v<T, double>) {
            return {lower, upper};
        } else {
            uint32_t i = 0;
#ifdef __SSE2__
            for (; i + 2 <= dim; i += 2) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(box_ + i),
                                 _mm_castps_si128(_mm_cvtpd_ps(_mm_loadu_pd(lower + i))));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(box_ + dim + i),
                                 _mm_castps_si128(_mm_cvtpd_ps(_mm_loadu_pd(upper + i))));
            }
#endif
            for (; i < dim; ++i) {
                box_[i] = toElement<T>(lower[i]);
                box_[dim + i] = toElement<T>(upper[i]);
            }
            return {box_, box_ + dim};
        }
    }

    // boundsOverlapBall over box(n), as the K-nearest walks test their
    // boxes. Inlined: a call of one query makes a few dozen tests (measured
    // in double precision: 4 % fewer instructions per call). In single
    // precision, for a dimension fixed up to 8 and a metric whose test takes
    // every coordinate's term without a branch, the bounds are rounded in
    // vector registers, four coordinates at a time, and go straight to the
    // test's own lane computation (boxTermLanes, terms folded in ascending
    // order): the values are box()'s and the result is the test's, without
    // the buffer and the gathering of its values into lanes, which cost more
    // than the test (measured: 11,634 -> 9,414 instructions per call, 3-D,
    // K = 1).
    template <uint32_t Dim, typename Metric>
    [[gnu::always_inline]] bool boxOverlapsBall(uint32_t n, const T* q, T r, const Metric& metric) const {
#ifdef __SSE2__
        if constexpr (std::is_same_v<T, float> && Dim != 0 && Dim <= kBranchFreeBoxTestDims &&
                      Metric::kBoxBoundsPoints && Metric::kLaneTerms) {
            const double* lower = arrays_.lowerBounds + size_t(n) * Dim;
            const double* upper = arrays_.upperBounds + size_t(n) * Dim;
            constexpr uint32_t L = kLanes<float>;
            T t[(Dim + L - 1) / L * L];
            for (uint32_t i = 0; i < Dim; i += L) {
                // Lanes past Dim repeat the last coordinate; their terms are not used.
                const auto at = [&](uint32_t l) { return i + l < Dim ? i + l : Dim - 1; };
                const auto rounded = [&](const double* bounds) {
                    const __m128 low = _mm_cvtpd_ps(_mm_set_pd(bounds[at(1)], bounds[at(0)]));
                    const __m128 high = _mm_cvtpd_ps(_mm_set_pd(bounds[at(3)], bounds[at(2)]));
                    return static_cast<Lanes<float>>(_mm_movelh_ps(low, high));
                };
                const Lanes<float> qv{q[at(0)], q[at(1)], q[at(2)], q[at(3)]};
                const Lanes<float> terms = boxTermLanes<float>(qv, rounded(lower), rounded(upper), metric);
                for (uint32_t l = 0; l < L; ++l) t[i + l] = terms[l];
            }
            T acc = 0;
            for (uint32_t i = 0; i < Dim; ++i) acc = metric.accumulate(acc, t[i]);
            return !(acc > r);
        }
#endif
        if constexpr (std::is_same_v<T, double>) return boundsOverlapBallInlined<Dim>(q, box(n), r, dim, metric);
        return boundsOverlapBall<Dim>(q, box(n), r, dim, metric);
    }

    // Converted into a buffer that the next leaf() call reuses: a search
    // scans one leaf to the end before it reaches the next. The buffer only
    // grows, so a leaf no larger than an earlier one costs no allocation and
    // no filling.
    LeafRange leaf(uint32_t n) const {
        uint32_t held = 0;
        readLeaf(arrays_.idx[n], nx_, [&](uint32_t count) {
            if (leaf_.size() < count) leaf_.resize(count);
            held = count;
            return leaf_.data();
        });
        return {leaf_.data(), leaf_.data() + held};
    }

    // Asks for node n's bounds, and a leaf's Idx cell, before the search
    // reads them: a call of a few queries meets them cold, and the walk's
    // re-descent from the root would otherwise wait for each level's bounds
    // in turn. Only a hint.
    void prefetchNode(uint32_t n) const noexcept {
        __builtin_prefetch(arrays_.lowerBounds + size_t(n) * dim);
        __builtin_prefetch(arrays_.upperBounds + size_t(n) * dim);
        if (arrays_.leafNode[n] != 0) __builtin_prefetch(arrays_.idx[n]);
    }

    // The descent to q's start leaf, as findLeaf makes it: bounded by the
    // node count, so a cycle in the children ends in its error. The internal
    // nodes it passes are recorded, root first, for pathTo().
    uint32_t findLeaf(const T* q) const {
        path_.clear();
        pathQuery_ = q;
        pathLeaf_ = numNodes();  // names no leaf until the descent ends
        uint32_t n = 0;
        for (uint32_t steps = 0;; ++steps) {
            // The searches test the boxes of these nodes next, and scan the leaf.
            prefetchNode(n);
            const TreeNode<T> record = node(n);
            if (record.leaf) {
                pathLeaf_ = n;
                return n;
            }
            if (steps >= numNodes()) walkOverrun();
            path_.push_back({n, record});
            // A branch, where the eager descents choose by arithmetic: the
            // next node's reads then start on the predicted side while this
            // comparison waits for its coordinate, instead of after it.
            // (The empty statement keeps the compiler from making the
            // branch a conditional move.)
            if (goesLeft(record, q)) {
                n = record.left;
            } else {
                n = record.right;
                asm volatile("");
            }
        }
    }

    // The internal nodes from the root to `start`, when the latest descent
    // was q's and ended there; null otherwise.
    const TreePath<T>* pathTo(const T* q, uint32_t start) const noexcept {
        return q == pathQuery_ && start == pathLeaf_ ? &path_ : nullptr;
    }

    const T* point(uint32_t i) const noexcept { return points_ + size_t(i) * dim; }
    // Few queries: the points are read in place.
    const T* leafCopy(uint32_t) const noexcept { return nullptr; }

    [[noreturn]] void walkOverrun() const { raise<msg::BadTreeStructure>(); }

private:
    NodeArrays arrays_;
    uint32_t nx_;
    const T* points_;
    // The rounded box of single precision: inline up to D = 8, so that a
    // call allocates nothing for it. Double reads the caller's bounds.
    static constexpr size_t kInlineBox = std::is_same_v<T, double> ? 0 : 16;
    std::array<T, kInlineBox> inlineBox_{};
    std::vector<T> largeBox_;
    T* box_;
    // A leaf of the default bucket size fits the inline part.
    mutable InlineVector<uint32_t, 64> leaf_;
    mutable TreePath<T> path_;
    mutable const T* pathQuery_ = nullptr;
    mutable uint32_t pathLeaf_ = 0;
};

}  // namespace kdsearch
