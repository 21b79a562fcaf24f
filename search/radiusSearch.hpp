// Radius search for one query: every point whose accumulated distance is at
// most R, sorted ascending. The start leaf is scanned first and ends the
// search when the ball lies inside its box; otherwise the tree is walked from
// the root, pruning boxes farther than R. A point's accumulation stops as soon
// as it exceeds R, which for infinite P (where a NaN term can be replaced by
// later terms) decides whether the point is a hit; for the sums, whose running
// value never decreases, the full distance decides the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "search/distance.hpp"
#include "search/neighbor.hpp"
#include "search/singleBound.hpp"
#include "search/treeDescent.hpp"
#include "search/treeWalk.hpp"

namespace kdsearch {

// Appends the hit {distance, index} field by field. A record built whole
// and then copied in is stored in two parts and loaded as one, and that load
// waits until both stores have completed (they cannot be forwarded to it).
template <typename T>
inline void appendHit(NeighborList<T>& hits, T distance, uint32_t index) {
    Neighbor<T>& hit = hits.emplace_back();
    hit.distance = distance;
    hit.index = index;
}

template <typename T, typename Metric, typename Tree, uint32_t Dim = 0>
class RadiusSearch {
public:
    RadiusSearch(const Tree& tree, Metric metric)
        : tree_(tree), metric_(metric), walk_(tree), asksForNumbers_(asksForPointNumbers(tree)) {}

    // Leaves in `hits` every point within accumulated radius r of q, sorted;
    // start is findLeaf(tree, q).
    void search(const T* q, uint32_t start, T r, NeighborList<T>& hits) {
        hits.clear();
        const uint32_t D = tree_.dim;
        if constexpr (kBoundsInSingle) {
            boundedQuery_ = tree_.leafOrderedSingles && single_.prepare(q, D, tree_.leafSinglesLargest);
            if (boundedQuery_) threshold_ = single_.threshold(r);
        }
        scanLeaf(start, q, r, hits);
        if (!ballWithinBounds<Dim>(q, tree_.box(start), r, D, metric_)) {
            walk_.template afterStartLeaf<WalkBound::Fixed>(
                q, start, [&](uint32_t n) { return !boundsOverlapBallInlined<Dim>(q, tree_.box(n), r, D, metric_); },
                [&](uint32_t n) { scanLeaf(n, q, r, hits); },
                [&](uint32_t n) { return enclosesWalk<Dim>(q, tree_.box(n), r, D, metric_); });
        }
        sortAscendingNoNaN(hits);  // a hit is at most r, so never NaN
    }

private:
    void scanLeaf(uint32_t n, const T* q, T r, NeighborList<T>& hits) {
        const uint32_t D = dimensionOf<Dim>(tree_.dim);
        if constexpr (kBoundsInSingle) {
            if (boundedQuery_) return scanLeafBounded(n, q, r, hits);
        }
        const LeafRange points = tree_.leaf(n);
        // From the leaf-ordered copy when the view holds one, else from X.
        const T* copy = tree_.leafCopy(n);
        if constexpr (Metric::kLaneTerms) {
            if (copy != nullptr && D < kBlocksInRegistersBelowDim) return scanBlocks(points, q, r, copy, hits);
        }
        const uint32_t* p = points.begin;
        if (copy != nullptr) {
            // The copy's full blocks of points, side by side; the points
            // past the last full block are taken one by one below.
            T distance[kPointBlock];
            for (; points.end - p >= ptrdiff_t(kPointBlock); p += kPointBlock) {
                const T* block = copy + size_t(p - points.begin) * D;
                if constexpr (Metric::kNeverDecreases) {
                    // Leaving a block once all its points are beyond r
                    // was measured slower (8-D, 9 %): the loads of its
                    // rows, not the sums, take the time.
                    blockDistances<Dim>(block, q, D, metric_, distance);
                } else {
                    blockDistancesLeftAbove<Dim>(block, q, D, r, metric_, distance);
                }
                for (uint32_t w = 0; w < kPointBlock; ++w) {
                    if (distance[w] <= r) appendHit(hits, distance[w], p[w]);
                }
            }
        } else {
            prefetchLeafPoints(tree_.point(0), tree_.dim, points);
        }
        // The copy's leftover points lie in rows of their count.
        const uint32_t* const leftover = p;
        const size_t rows = size_t(points.end - leftover);
        for (; p != points.end; ++p) {
            const CopiedPoint<T> x =
                copy != nullptr ? CopiedPoint<T>{copy + size_t(leftover - points.begin) * D + size_t(p - leftover), rows}
                                : CopiedPoint<T>{tree_.point(*p), 1};
            T acc = 0;
            if constexpr (Metric::kNeverDecreases) {
                // A point that would be left early ends above r (or NaN)
                // anyway, and a hit is never left early: the full distance,
                // without a branch per coordinate, decides alike.
                acc = pointDistance<Dim>(x, q, D, metric_);
            } else {
                acc = distanceLeftAbove(x, q, D, r);
            }
            // A point left early has acc > r, so this test alone decides.
            if (acc <= r) appendHit(hits, acc, *p);
        }
    }

    // scanLeaf over the copy below 5-D for the metrics with lane
    // operations: each block's values stay in vector registers, where they
    // are compared with r, and are stored only for the hits. The points past
    // the leaf's last full block are taken as one more block, read from
    // their rows as a full block's, the lanes past the leaf's last point
    // left out of the hits. A value is the point's
    // distance, or for the maximum one left above r (see
    // blockDistancesLeftAbove): only the hits' values are kept, and those are
    // their distances.
    void scanBlocks(LeafRange points, const T* q, T r, const T* copy, NeighborList<T>& hits) {
        constexpr LaneFold kFold = Metric::kNeverDecreases ? LaneFold::Full : LaneFold::StopAbove;
        const uint32_t D = dimensionOf<Dim>(tree_.dim);
        // The query in a local, which no store of a hit can reach.
        T query[kBlocksInRegistersBelowDim - 1];
        std::copy(q, q + D, query);
        const uint32_t count = uint32_t(points.end - points.begin);
        if (asksForNumbers_ && count != 0) prefetchPointNumbers(points);
        Lanes<T> acc[kBlockVectors<T>];
        const auto keep = [&](const uint32_t* index, uint32_t real) {
            const uint32_t within = boundBits<LaneTest::AtMost>(acc, r) & real;
            if (within == 0) return;
            T distance[kPointBlock];
            for (uint32_t v = 0; v < kBlockVectors<T>; ++v) storeLanes(distance + v * kLanes<T>, acc[v]);
            for (uint32_t m = within; m != 0; m &= m - 1) {
                const uint32_t w = uint32_t(__builtin_ctz(m));
                appendHit(hits, distance[w], index[w]);
            }
        };
        uint32_t j = 0;
        for (; j + kPointBlock <= count; j += kPointBlock) {
            foldLanes<Dim, kFold>(copyBlockRows(copy + size_t(j) * D), query, D, r, metric_, acc);
            keep(points.begin + j, (1u << kPointBlock) - 1);
        }
        if (j == count) return;
        foldLanes<Dim, kFold>(leftoverRows(copy + size_t(j) * D, count - j), query, D, r, metric_, acc);
        keep(points.begin + j, (1u << (count - j)) - 1);
    }

    // The leaf from the copy rounded to single (singleBound.hpp): only the
    // points whose single sums do not prove them beyond r are read from X
    // and tested with their distances.
    void scanLeafBounded(uint32_t n, const T* q, T r, NeighborList<T>& hits) {
        const uint32_t D = dimensionOf<Dim>(tree_.dim);
        scanWithin<Dim>(tree_.template leafSingles<Dim>(n), tree_.leaf(n), tree_.point(0), single_.query(), D,
                        [&] { return threshold_; },
                        [&](uint32_t i) {
                            const T acc = pointDistance<Dim>(tree_.point(i), q, D, metric_);
                            if (acc <= r) appendHit(hits, acc, i);
                        });
    }

    // The running value, folded coordinate by coordinate in ascending order
    // and left as soon as it exceeds r. The terms of a block of four
    // coordinates are computed together (a term past the point of leaving
    // is computed and never used); the folds and tests stay one coordinate
    // at a time.
    T distanceLeftAbove(CopiedPoint<T> point, const T* q, uint32_t D, T r) const noexcept {
        const auto x = [point](uint32_t j) { return point.first[j * point.stride]; };
        constexpr uint32_t kBlock = 4;
        T acc = 0;
        uint32_t j = 0;
        for (; j + kBlock <= D; j += kBlock) {
            T t[kBlock];
            for (uint32_t b = 0; b < kBlock; ++b) t[b] = metric_.term(x(j + b) - q[j + b]);
            for (uint32_t b = 0; b < kBlock; ++b) {
                acc = metric_.accumulate(acc, t[b]);
                if (acc > r) return acc;
            }
        }
        for (; j < D; ++j) {
            acc = metric_.accumulate(acc, metric_.term(x(j) - q[j]));
            if (acc > r) return acc;
        }
        return acc;
    }

    static constexpr uint32_t kBlocksInRegistersBelowDim = 5;
    const Tree& tree_;
    Metric metric_;
    TreeWalk<Tree> walk_;
    // As in KnnSearch: a tame query over a copy rounded to single is scanned
    // from it, with the threshold for r.
    static constexpr bool kBoundsInSingle = std::is_same_v<T, double> &&
                                            std::is_same_v<Metric, EuclideanMetric<double>> && !Tree::kChecksWalk &&
                                            (Dim == 0 || Dim >= kSingleCopyFromDim);
    SingleBound single_;
    bool boundedQuery_ = false;
    float threshold_ = 0;
    bool asksForNumbers_;  // scanBlocks asks for a leaf's point numbers ahead
};

}  // namespace kdsearch
