// K-nearest search with ties for one query: the K nearest points and every
// further point at the same distance as the K-th. A K-nearest search for a
// few more candidates than K shows where the run of ties ends; when every
// extra candidate ties with the K-th (or there are none) the run may go on
// further, and a radius search with the K-th distance as radius finds it all.
//
// Which points those two searches reach depends on what their walks prune.
// Only where box distances bound point distances exactly (boxesBoundPoints:
// exponents 1, 2 and infinite, a tree whose boxes hold their points, a
// finite query inside its start leaf's box) are the rows exactly the points
// within the K-th distance, in order. There one K-nearest search that also
// keeps the points tied with its current K-th finds the same rows in a
// single walk, though it prunes with a smaller bound; anywhere else (a
// negative exponent makes a far box's distance small) it could prune a leaf
// the widened search scans. A NaN distance, too, sends the query back to
// the two searches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "search/knnSearch.hpp"
#include "search/leafBlocks.hpp"
#include "search/neighbor.hpp"

namespace kdsearch {

// How many candidates the K-nearest search is asked for: K plus
// min(max(K, 2), 5), capped at the count of training points without NaN and
// kept within [K, pointsHeld] so that the list always holds every position
// read. Computed in 64 bits: no wrap-around.
inline uint32_t tiesCandidateCount(uint32_t k, uint32_t nxNoNaN, uint64_t pointsHeld) noexcept {
    const uint64_t extra = k <= 2 ? 2 : (k < 5 ? k : 5);
    uint64_t count = uint64_t(k) + extra;
    if (count > nxNoNaN) count = nxNoNaN;
    if (count > pointsHeld) count = pointsHeld;
    if (count < k) count = k;  // k <= pointsHeld is checked by the caller
    return static_cast<uint32_t>(count);
}

template <typename T>
struct TiesOutcome {
    size_t rows;      // leading candidates that form the result, when not fallBack
    bool fallBack;    // the run of ties may go past the candidates
    T radius;         // the K-th distance, for the radius search when fallBack
};

// The end of the run of ties in the sorted `candidates` of a widened
// K-nearest search (count >= k entries): the first position from k on whose
// distance is strictly greater than the K-th. A NaN K-th distance ties with
// nothing, so the run is the K alone (a radius search with a NaN radius would
// find no point at all).
template <typename T>
inline TiesOutcome<T> endOfTies(const NeighborList<T>& candidates, uint32_t k, size_t count) {
    const T kth = candidates[k - 1].distance;
    if (std::isnan(kth)) return {k, false, kth};
    for (size_t p = k; p < count; ++p) {
        if (kth < candidates[p].distance) return {p, false, kth};
    }
    return {0, true, kth};
}

// Runs the widened K-nearest search into `candidates` (count >= k entries,
// which the tree holds) and finds the end of its run of ties.
template <typename T, typename Knn>
inline TiesOutcome<T> searchKnnWithTies(Knn& knn, const T* q, uint32_t start, uint32_t k, uint32_t count,
                                        NeighborList<T>& candidates) {
    knn.search(q, start, count, candidates);
    return endOfTies(candidates, k, count);
}

// The points of a one-walk result tied with its K-th distance beyond the k
// kept: the first `count` entries of `indices`, ascending once the walk is
// finished, all at `distance`. The storage only grows, and is kept from
// query to query.
template <typename T>
struct TiedPoints {
    std::vector<uint32_t> indices;
    size_t count = 0;
    T distance = 0;
    // While a walk runs: the displaced tops, apart (see TiesCollector).
    std::vector<uint32_t> displaced;
    size_t displacedCount = 0;
    std::vector<uint32_t> scratch;  // for sortAscendingRuns
};

// Merges the ascending runs [a, aEnd) and [b, bEnd) into `out`. Which run
// gives the next value is a data-dependent choice with no pattern, so it is
// taken as a value rather than a branch: the loop's only branch is its end.
inline uint32_t* mergeRuns(const uint32_t* a, const uint32_t* aEnd, const uint32_t* b, const uint32_t* bEnd,
                           uint32_t* out) noexcept {
    while (a != aEnd && b != bEnd) {
        const bool fromB = *b < *a;
        *out++ = fromB ? *b : *a;
        a += !fromB;
        b += fromB;
    }
    out = std::copy(a, aEnd, out);
    return std::copy(b, bEnd, out);
}

// Sorts v[0, n) ascending, using `scratch` (grown to n), without a branch
// on the data that the processor would have to guess. The values are
// distinct (the ties of one walk are points, each listed once) and come in a
// few ascending runs (those of one leaf in the order of its list, which a
// tree builder tends to leave ascending) that interleave without a pattern:
// a comparison sort's branches were guessed wrong at almost every step
// (measured: the sort was a fifth of a ties search on a grid with
// duplicates). Up to kRankedTies values each is placed at the count of the
// lesser ones (rankDistinct); more are merged run by run, pass after pass,
// between v and `scratch` (no run boundary is held: each pass finds them
// again).
constexpr size_t kRankedTies = 64;

// Sorts n <= kRankedTies distinct values: each goes to the count of the
// values below it. The counts are vector comparisons, sixteen values side
// by side against each value in all lanes, with no branch on the data (a
// loop over the values before and one over those after ended at a different
// point for each, a mispredicted branch or two per value). The values are
// compared as signed numbers with the sign bit flipped, the order of the
// unsigned ones; the padding after them is never counted as below a value.
//
// Each pair of values from two groups of sixteen is compared once: a value
// j beyond a group counts the group's values above it from the same lanes
// that count it below them, and since the values are distinct, the values
// of the group below it are the sixteen less those above. (Compared both
// ways, a sort of 40 values made 120 steps of four comparisons of four lanes
// where it now makes 72.)
inline void rankDistinct(uint32_t* v, size_t n) noexcept {
    typedef int32_t Int32Lanes __attribute__((vector_size(16)));
    constexpr size_t L = sizeof(Int32Lanes) / sizeof(int32_t);
    constexpr size_t kSideBySide = 4 * L;
    static_assert(kRankedTies % kSideBySide == 0, "whole groups of values fit");
    constexpr uint32_t kFlip = uint32_t(1) << 31;
    if (n == 0) return;
    int32_t keys[kRankedTies];
    Int32Lanes spread[kRankedTies];
    // For j from the second group on: minus the count of the earlier
    // groups' values above it, in lanes (to the next multiple of L).
    Int32Lanes above[kRankedTies];
    int32_t rank[kRankedTies];
    const size_t groups = (n + kSideBySide - 1) / kSideBySide;
    std::memset(keys + (groups - 1) * kSideBySide, 0, kSideBySide * sizeof(int32_t));
    for (size_t j = 0; j < n; ++j) {
        keys[j] = static_cast<int32_t>(v[j] ^ kFlip);
        spread[j] = Int32Lanes{} + keys[j];
    }
    // The first group sets above[j] for every j beyond it, the others add
    // to it. The sums below are taken L values at a time: the ones past the
    // last value are read too, and start at 0 (their ranks are not used).
    for (size_t j = n; j % L != 0; ++j) above[j] = Int32Lanes{};
    const auto rankGroup = [&](size_t g, auto first) {
        Int32Lanes x[4];
        Int32Lanes below[4] = {};
        std::memcpy(x, keys + g, sizeof x);
        const size_t groupEnd = std::min(g + kSideBySide, n);
        size_t j = g;
        for (; j < groupEnd; ++j) {
            for (size_t u = 0; u < 4; ++u) below[u] -= spread[j] < x[u];  // a true lane is -1
        }
        for (; j < n; ++j) {
            Int32Lanes lower[4];
            for (size_t u = 0; u < 4; ++u) {
                lower[u] = spread[j] < x[u];
                below[u] -= lower[u];
            }
            const Int32Lanes sum = (lower[0] + lower[1]) + (lower[2] + lower[3]);
            if constexpr (decltype(first)::value) {
                above[j] = sum;
            } else {
                above[j] += sum;
            }
        }
        std::memcpy(rank + g, below, sizeof below);
    };
    rankGroup(0, std::true_type{});
    for (size_t g = kSideBySide; g < n; g += kSideBySide) rankGroup(g, std::false_type{});
    // Four values' lane sums at a time: the four vectors transposed and added.
    for (size_t j = kSideBySide; j < n; j += L) {
        const Int32Lanes low = __builtin_shufflevector(above[j], above[j + 1], 0, 4, 1, 5) +
                               __builtin_shufflevector(above[j], above[j + 1], 2, 6, 3, 7);
        const Int32Lanes high = __builtin_shufflevector(above[j + 2], above[j + 3], 0, 4, 1, 5) +
                                __builtin_shufflevector(above[j + 2], above[j + 3], 2, 6, 3, 7);
        const Int32Lanes sums = __builtin_shufflevector(low, high, 0, 1, 4, 5) +
                                __builtin_shufflevector(low, high, 2, 3, 6, 7);
        Int32Lanes ranks;
        std::memcpy(&ranks, rank + j, sizeof ranks);
        ranks += sums + int32_t(j / kSideBySide * kSideBySide);
        std::memcpy(rank + j, &ranks, sizeof ranks);
    }
    for (size_t i = 0; i < n; ++i) v[rank[i]] = static_cast<uint32_t>(keys[i]) ^ kFlip;
}

inline void sortAscendingRuns(uint32_t* v, size_t n, std::vector<uint32_t>& scratch) {
    if (std::is_sorted(v, v + n)) return;
    if (n <= kRankedTies) {
        rankDistinct(v, n);
        return;
    }
    if (scratch.size() < n) scratch.resize(n);
    uint32_t* from = v;
    uint32_t* to = scratch.data();
    for (;;) {
        size_t runs = 0;
        for (size_t at = 0; at < n; ++runs) {
            const size_t middle = size_t(std::is_sorted_until(from + at, from + n) - from);
            const size_t end = size_t(std::is_sorted_until(from + middle, from + n) - from);
            mergeRuns(from + at, from + middle, from + middle, from + end, to + at);
            at = end;
        }
        std::swap(from, to);
        if (runs == 1) break;
    }
    if (from != v) std::copy(from, from + n, v);
}

// The k least candidates under neighborLess, as Kept (KnnCollector, or
// SortedCollector for a small k) keeps them, and beside them the index of
// every other candidate at the current K-th distance. Each of those ties is
// greater than every kept candidate (the kept ones are the k least), so the
// sorted k followed by the ties by index is the run in order. A NaN
// distance is not taken: it is only noted.
//
// A tie's distance equals the K-th distance (it neither exceeds it nor,
// with its index, undercuts it), and the ties are dropped whenever the K-th
// distance falls: every tie held is at the K-th distance of the moment, so
// only its index is kept, and the sort orders plain integers. (Equal
// accumulated distances have equal bits: no sum or maximum of terms that
// start from +0 is ever -0.)
template <typename T, typename Kept>
class TiesCollector {
public:
    TiesCollector(NeighborList<T>& nearest, TiedPoints<T>& ties) noexcept : nearest_(nearest), ties_(ties) {}

    void reset(size_t k) {
        nearest_.reset(k);
        ties_.count = 0;
        ties_.displacedCount = 0;
        sawNaN_ = false;
    }
    bool full() const noexcept { return nearest_.full(); }
    // Once full, a candidate farther than worst() is dropped; a NaN one is
    // only noted, so worst() never rises.
    static constexpr bool kRefusesFartherThanWorst = true;
    T worst() const noexcept { return nearest_.worst(); }
    Neighbor<T> top() const noexcept { return nearest_.top(); }
    bool sawNaN() const noexcept { return sawNaN_; }
    // Leaves in the list Kept fills the k kept, sorted ascending, and the
    // ties by ascending index, at the K-th distance.
    void finish() {
        if (ties_.count + ties_.displacedCount != 0) ties_.distance = worst();
        nearest_.finishSorted();
        // The displaced tops, each numbered below the one before (see
        // offer), join the others as one more ascending run.
        const size_t held = ties_.count + ties_.displacedCount;
        if (ties_.indices.size() < held) ties_.indices.resize(held);
        std::reverse_copy(ties_.displaced.data(), ties_.displaced.data() + ties_.displacedCount,
                          ties_.indices.data() + ties_.count);
        ties_.count = held;
        ties_.displacedCount = 0;
        sortAscendingRuns(ties_.indices.data(), ties_.count, ties_.scratch);
    }

    __attribute__((always_inline)) void offer(T distance, uint32_t index) {
        if (std::isnan(distance)) {
            sawNaN_ = true;
            return;
        }
        if (!nearest_.full()) {
            nearest_.offer(distance, index);
            return;
        }
        const Neighbor<T> top = nearest_.top();
        if (top.distance < distance) return;
        if (!neighborLess(Neighbor<T>{distance, index}, top)) {
            holdTie(index);  // at the K-th distance, after the kept ones
            return;
        }
        nearest_.offer(distance, index);  // takes the top's place
        // The displaced top stays a tie while the K-th distance is its own;
        // when the K-th distance fell, it and every earlier tie lie beyond.
        // While it holds, each new top is numbered below the one it
        // displaced (all kept at that distance were numbered below it, and
        // so is the candidate): the displaced tops come in descending order,
        // and are held apart so as not to break up the ascending runs of the
        // others.
        if (worst() < top.distance) {
            ties_.count = 0;
            ties_.displacedCount = 0;
        } else {
            hold(ties_.displaced, ties_.displacedCount, top.index);
        }
    }

    // Once full: holds index[w] for each bit w of `tied` (of kPointBlock),
    // in order, candidates that offer would hold as ties (as far as the K-th,
    // not put before top()). Each index is written, and counted only when
    // its bit is set: a loop with no branch on the bits.
    __attribute__((always_inline)) void holdTies(const uint32_t* index, uint32_t tied) {
        if (ties_.indices.size() < ties_.count + kPointBlock) grow(ties_.indices, ties_.count);
        uint32_t* held = ties_.indices.data();
        size_t count = ties_.count;
        for (uint32_t w = 0; w < kPointBlock; ++w) {
            held[count] = index[w];
            count += (tied >> w) & 1;
        }
        ties_.count = count;
    }

private:
    __attribute__((always_inline)) void holdTie(uint32_t index) { hold(ties_.indices, ties_.count, index); }
    // Written slot by slot into storage that only grows: an append through
    // the vector would be a call per tie.
    __attribute__((always_inline)) static void hold(std::vector<uint32_t>& held, size_t& count, uint32_t index) {
        if (count == held.size()) grow(held, count);
        held[count++] = index;
    }
    __attribute__((noinline)) static void grow(std::vector<uint32_t>& held, size_t count) {
        held.resize(2 * count + 64);
    }

    Kept nearest_;
    TiedPoints<T>& ties_;
    bool sawNaN_ = false;
};

// The walk of searchTiesInOneWalk with the k least kept by Kept.
template <typename Kept, typename T, typename Knn>
bool collectTies(Knn& knn, const T* q, uint32_t start, uint32_t k, NeighborList<T>& nearest, TiedPoints<T>& ties) {
    TiesCollector<T, Kept> best(nearest, ties);
    best.reset(k);
    knn.collect(q, start, best);
    if (best.sawNaN()) return false;
    best.finish();
    return true;
}

// The ties rows of one query in a single walk (k <= the points the tree
// holds): the k nearest, sorted, into `nearest`, and the points tied with
// the K-th beyond them into `ties`. False when a NaN distance was met: the
// two are then not the answer and the two searches must give it.
template <typename T, typename Knn>
bool searchTiesInOneWalk(Knn& knn, const T* q, uint32_t start, uint32_t k, NeighborList<T>& nearest,
                         TiedPoints<T>& ties) {
    if (SortedCollector<T>::serves(k)) return collectTies<SortedCollector<T>>(knn, q, start, k, nearest, ties);
    return collectTies<KnnCollector<T>>(knn, q, start, k, nearest, ties);
}

}  // namespace kdsearch
