// A lower bound, computed in single precision, of the double-precision
// Euclidean distance (sum of squares) of a training point and a query: both
// rounded to single, the single sum of the squares of their differences S,
// and a threshold such that S above it proves the exact distance above a
// bound w. A scan that reads the points' single-precision copy (half the
// bytes of a double one, where the scans wait on memory) computes the exact
// distance, from X, only for the few points whose S does not prove them
// farther than the K-th distance or the radius.
//
// Why S above threshold(w) proves acc > w, for values that are tame (finite
// and at most kSingleBoundLargest in magnitude) and D <= kSingleBoundMostDims;
// u = 2^-24 and U = 2^-53 are the unit roundoffs of single and double, x the
// point, q the query, xf and qf the same rounded to single, |.| Euclidean
// norms:
// 1. Rounding to single moves a value v by at most u |v| + 2^-150 (half an
//    ulp; 2^-150 below the normal range). With Mx and Mq at least the largest
//    magnitudes of the points and of the query, every coordinate of
//    (xf - qf) - (x - q) is at most e = u (Mx + Mq) + 2^-149, so
//    |x - q| >= |xf - qf| - e sqrt(D).
// 2. Each single operation of S (a difference, a square, a sum of terms that
//    are never negative) gives at most 1 + u times its exact result, or its
//    exact result plus 2^-150 for a square below the normal range (a
//    difference or a sum that falls there is exact); nothing overflows, as
//    |xf - qf| <= 2^41. So S <= (1 + u)^(D+3) |xf - qf|^2 + D 2^-150 (1 + u)^D.
// 3. In the same way the exact distance, folded in double, is
//    acc >= (1 - U)^(D+3) |x - q|^2 - D 2^-1075.
// Together: S > (1 + u)^(D+3) (sqrt(W) + e sqrt(D))^2 + D 2^-150 (1 + u)^D,
// with W = (w + D 2^-1075) / (1 - U)^(D+3), gives |xf - qf| > sqrt(W) +
// e sqrt(D) by 2, |x - q|^2 > W by 1, and acc > w by 3. threshold() returns
// a single value at least that, with margins that cover its own roundings
// (for D <= 1024, (1 + u)^(D+3) < 1 + 2^-13 and (1 - U)^-(D+3) < 1 + 2^-42),
// rounded up to single. A NaN or infinite w gives a NaN or infinite
// threshold, which no S exceeds.
//
// With tame points and a tame query no distance is NaN, so the K-th
// distance of a search only falls: a point that S proves farther than the
// K-th distance of an earlier moment would be refused when offered.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/distance.hpp"
#include "search/leafBlocks.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// The largest magnitude of a tame value (NaN is not tame).
constexpr double kSingleBoundLargest = 0x1p40;
constexpr uint32_t kSingleBoundMostDims = 1024;

// The copy is rounded to single from this dimension on (see
// singleCopyServes, leafOrderedCopy.hpp).
constexpr uint32_t kSingleCopyFromDim = 7;

inline bool singleBoundTame(double v) noexcept { return std::abs(v) <= kSingleBoundLargest; }

// One query's side of the bound over points whose magnitudes are at most
// `largest`: the query rounded to single, and e sqrt(D) of the argument above.
class SingleBound {
public:
    // False when a coordinate of q is not tame: the points must then be
    // scanned exactly.
    bool prepare(const double* q, uint32_t D, double largest) {
        query_.resize(D);
        double magnitude = 0;
        for (uint32_t j = 0; j < D; ++j) {
            if (!singleBoundTame(q[j])) return false;
            magnitude = std::max(magnitude, std::abs(q[j]));
            query_[j] = static_cast<float>(q[j]);
        }
        // Each operation rounds by a factor of at least 1 - U, which the
        // last factor more than makes up for.
        allowance_ = (0x1p-24 * (largest + magnitude) + 0x1p-149) * std::sqrt(double(D)) * (1 + 0x1p-40);
        return true;
    }

    const float* query() const noexcept { return query_.data(); }

    // A single value that S must exceed to prove the exact distance above w.
    float threshold(double w) const noexcept {
        // sqrt(w) (correctly rounded) times 1 + 2^-40 exceeds sqrt(W), with
        // 2^-500 for the subnormal terms; the factor 1 + 2^-12 covers
        // (1 + u)^(D+3) and the roundings of these few operations, and 2^-130
        // the terms below the normal range of single.
        const double root = std::sqrt(w) * (1 + 0x1p-40) + 0x1p-500 + allowance_;
        const double bound = root * root * (1 + 0x1p-12) + 0x1p-130;
        const float rounded = static_cast<float>(bound);  // bound is at least 0, or NaN
        return double(rounded) < bound ? std::nextafter(rounded, std::numeric_limits<float>::infinity()) : rounded;
    }

private:
    std::vector<float> query_;
    double allowance_ = 0;
};

// Which of the positions [begin, end) of a leaf's run of `count` points in
// the single-precision copy (its parts as leafBlocks.hpp says; begin a
// multiple of kPointBlock, end - begin at most 64) have S at most `bound`,
// or not above it: bit j - begin for position j. S is folded over the first
// part's coordinates and then over the second's, in ascending order as
// always. Where the copy is in two parts (Split), a block (or the points
// past the last full block, read as one) whose sums over the first already
// exceed bound is left there, its second part unread: no term is negative
// or NaN, so S is at least those sums.
template <uint32_t Dim, bool Split>
uint64_t singleSumsWithinParts(SingleRuns run, size_t count, size_t begin, size_t end, const float* qf,
                               uint32_t runtimeDim, float bound) noexcept {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    constexpr uint32_t kHead = Dim != 0 ? singleHeadDims(Dim) : 0;
    constexpr uint32_t kTail = Dim != 0 ? Dim - kHead : 0;
    const uint32_t H = Split ? singleHeadDims(D) : D;
    const uint32_t R = D - H;
    const float* qTail = qf + H;
    const EuclideanMetric<float> metric;
    const size_t blocked = count - count % kPointBlock;
    uint64_t within = 0;
    size_t j = begin;
    constexpr uint32_t kAll = (1u << kPointBlock) - 1;
    for (; j + kPointBlock <= end && j < blocked; j += kPointBlock) {
        Lanes<float> sums[kBlockVectors<float>];
        foldLanes<kHead, LaneFold::Full>(copyBlockRows(run.head + j * H), qf, H, 0.0f, metric, sums);
        if constexpr (Split) {
            if (allLanesAbove(sums, bound)) continue;
            foldLanesOnto<kTail>(copyBlockRows(run.tail + j * R), qTail, R, metric, sums);
        }
        within |= uint64_t(kAll & ~boundBits<LaneTest::Above>(sums, bound)) << (j - begin);
    }
    // The leftover points, in rows of their count, as one more block (a
    // chunk that holds them ends with them, so here j == blocked): its lanes
    // past them hold no point's values (leafBlocks.hpp), are set to +Inf
    // before a test of all lanes, and are left out of the result.
    if (j == end) return within;
    const uint32_t rows = uint32_t(count - blocked);
    Lanes<float> sums[kBlockVectors<float>];
    foldLanes<kHead, LaneFold::Full>(leftoverRows(run.head + blocked * H, rows), qf, H, 0.0f, metric, sums);
    if constexpr (Split) {
        infinityPast<float>(rows, sums);
        if (allLanesAbove(sums, bound)) return within;
        foldLanesOnto<kTail>(leftoverRows(run.tail + blocked * R, rows), qTail, R, metric, sums);
    }
    return within | uint64_t(((1u << rows) - 1) & ~boundBits<LaneTest::Above>(sums, bound)) << (blocked - begin);
}

template <uint32_t Dim>
uint64_t singleSumsWithin(SingleRuns run, size_t count, size_t begin, size_t end, const float* qf,
                          uint32_t runtimeDim, float bound) noexcept {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    if (singleHeadDims(D) == D) return singleSumsWithinParts<Dim, false>(run, count, begin, end, qf, D, bound);
    return singleSumsWithinParts<Dim, true>(run, count, begin, end, qf, D, bound);
}

// Hands take(i) the point numbers index[j] of the set bits j of `which`, in
// ascending order, after asking for all of their points in X: the points
// are scattered, and their misses then overlap.
template <typename Take>
inline void takePointsOf(const double* X, uint32_t D, const uint32_t* index, uint64_t which, Take&& take) {
    for (uint64_t w = which; w != 0; w &= w - 1) prefetchPoint(X + size_t(index[__builtin_ctzll(w)]) * D, D);
    for (; which != 0; which &= which - 1) take(index[__builtin_ctzll(which)]);
}

// The scan of one leaf from its run in the single-precision copy, a chunk of
// points at a time: hands take(i), in order, each point number i whose S is
// not above bound(), asked at the start of each chunk. An infinite bound
// (a collector not yet full) takes every point; it is then asked again
// after each point taken, so that the points after the first finite one are
// sorted out by it: the rest of that point's chunk, from its block on, and
// the chunks after it. A K-nearest search's start leaf would otherwise read
// its whole first chunk from X where the first K points give a bound
// (measured, 10^6 uniform 8-D points, K = 1: a query reads 17 points from X
// instead of 32).
template <uint32_t Dim, typename Bound, typename Take>
inline void scanWithin(SingleRuns run, LeafRange points, const double* X, const float* qf, uint32_t runtimeDim,
                       Bound&& bound, Take&& take) {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    const size_t count = size_t(points.end - points.begin);
    constexpr size_t kChunk = 4 * kPointBlock;
    constexpr float kTakesAll = std::numeric_limits<float>::infinity();
    // Points taken one by one are asked for a few ahead, so that the misses
    // of a collector's first K overlap as a chunk's do.
    constexpr size_t kAhead = 12;
    size_t c = 0;
    float first = bound();
    if (first == kTakesAll) {
        for (size_t a = 0; a < std::min(count, kAhead); ++a) prefetchPoint(X + size_t(points.begin[a]) * D, D);
    }
    for (; c < count && first == kTakesAll; ++c) {
        if (c + kAhead < count) prefetchPoint(X + size_t(points.begin[c + kAhead]) * D, D);
        take(points.begin[c]);
        first = bound();
    }
    if (c == count) return;
    // Sums from the start of c's block, its points before c left out.
    const size_t blockStart = c - c % kPointBlock;
    size_t end = std::min(count, blockStart + kChunk);
    const uint64_t within = singleSumsWithin<Dim>(run, count, blockStart, end, qf, D, first) >> (c - blockStart);
    takePointsOf(X, D, points.begin + c, within, take);
    for (c = end; c < count; c += kChunk) {
        end = std::min(count, c + kChunk);
        takePointsOf(X, D, points.begin + c, singleSumsWithin<Dim>(run, count, c, end, qf, D, bound()), take);
    }
}

}  // namespace kdsearch
