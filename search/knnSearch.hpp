// K-nearest search for one query: a depth-first branch and bound. The start
// leaf (the query's own) is scanned first; when the ball of the current K-th
// distance lies inside it the search ends there. Otherwise the tree is walked
// from the root with an explicit stack, the child on the query's side popped
// first, and every node whose box lies farther than the K-th distance is
// discarded when popped. One KnnSearch serves all queries of a call: its node
// stack and the caller's result list keep their storage between queries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "search/distance.hpp"
#include "search/neighbor.hpp"
#include "search/singleBound.hpp"
#include "search/treeDescent.hpp"
#include "search/treeWalk.hpp"

namespace kdsearch {

// Whether a collector, once full, refuses every candidate that neighborLess
// does not put before its greatest entry, ties included (it declares
// kRefusesTiesAfterTop); otherwise only those farther than that entry are
// known to be refused.
template <typename Collector, typename = void>
struct RefusesTiesAfterTop : std::false_type {};
template <typename Collector>
struct RefusesTiesAfterTop<Collector, std::void_t<decltype(Collector::kRefusesTiesAfterTop)>>
    : std::bool_constant<Collector::kRefusesTiesAfterTop> {};
template <typename Collector>
constexpr bool refusesTiesAfterTop() noexcept {
    return RefusesTiesAfterTop<Collector>::value;
}

// Whether a collector, once full, refuses every candidate farther than its
// worst(), leaving everything as it was, and never lets worst() rise (it
// declares kRefusesFartherThanWorst): the collector of the ties, which
// takes no NaN distance into its K nearest. Such a collector also holds, for
// a block of kPointBlock candidates none nearer than worst() nor NaN, the
// ones as far as it and not put before top() (holdTies): what their offers
// would do one by one.
template <typename Collector, typename = void>
struct RefusesFartherThanWorst : std::false_type {};
template <typename Collector>
struct RefusesFartherThanWorst<Collector, std::void_t<decltype(Collector::kRefusesFartherThanWorst)>>
    : std::bool_constant<Collector::kRefusesFartherThanWorst> {};
template <typename Collector>
constexpr bool refusesFartherThanWorst() noexcept {
    return RefusesFartherThanWorst<Collector>::value;
}

// Whether a collector can say that it keeps one entry (keepsOne()).
template <typename Collector, typename = void>
struct CanKeepOne : std::false_type {};
template <typename Collector>
struct CanKeepOne<Collector, std::void_t<decltype(std::declval<const Collector&>().keepsOne())>> : std::true_type {};

// Whether a collector is the heap of the K nearest (KnnCollector).
template <typename Collector>
struct IsHeapCollector : std::false_type {};
template <typename T, typename List>
struct IsHeapCollector<KnnCollector<T, List>> : std::true_type {};
template <typename Collector>
constexpr bool isHeapCollector() noexcept {
    return IsHeapCollector<Collector>::value;
}

template <typename T, typename Metric, typename Tree, uint32_t Dim = 0>
class KnnSearch {
public:
    KnnSearch(const Tree& tree, Metric metric)
        : tree_(tree),
          metric_(metric),
          walk_(tree),
          learnsLeaves_(!Tree::kChecksWalk && kLeavesBlocksEarly && dimensionOf<Dim>(tree.dim) >= kPassOverFromDim &&
                        metric.nanTermsFollowDifferences()),
          leafTerms_(learnsLeaves_ ? tree.numNodes() : 0, kUnknown),
          asksForNumbers_(asksForPointNumbers(tree)) {}

    // Leaves in `result` the k nearest points of q (all of them when the tree
    // holds fewer), sorted ascending; distances in accumulated form. k >= 1;
    // start is findLeaf(tree, q). List: a NeighborList or a list like it
    // (sortAscending).
    template <typename List>
    void search(const T* q, uint32_t start, uint32_t k, List& result) {
        // Over a checked tree a small k is kept sorted as it goes (k = 1 is
        // as cheap in the heap, which needs no NaN test). A view that checks
        // nodes as they are reached keeps to one walk per query: which nodes
        // a second walk reached could differ, and so could the faults it
        // meets.
        if (!Tree::kChecksWalk && SortedCollector<T>::serves(k)) {
            SortedCollector<T, List> sorted(result);
            sorted.reset(k);
            collect(q, start, sorted);
            if (!sorted.sawNaN()) {
                sorted.finishSorted();
                return;
            }
        }
        KnnCollector<T, List> best(result);
        best.reset(k);
        collect(q, start, best);
        best.finishSorted();
    }

    // The branch and bound itself, offering every point it reaches to `best`:
    // a collector with full(), worst() and offer(distance, index). Nothing is
    // pruned while it is not full(); a box is pruned only when it lies
    // farther than worst().
    template <typename Collector>
    void collect(const T* q, uint32_t start, Collector& best) {
        const uint32_t D = tree_.dim;
        offeredNaN_ = false;
        queryFinite_ = learnsLeaves_ && std::all_of(q, q + D, [](T v) { return std::isfinite(v); });
        if constexpr (kBoundsInSingle) {
            boundedQuery_ = tree_.leafOrderedSingles && single_.prepare(q, D, tree_.leafSinglesLargest);
            thresholdFor_ = std::numeric_limits<T>::quiet_NaN();
        }
        scanLeaf(start, q, best);
        if (best.full()) {
            const T worst = best.worst();
            if constexpr (isHeapCollector<Collector>()) metZeroWorst_ |= worst == T(0);
            if (ballWithinBounds<Dim>(q, tree_.box(start), worst, D, metric_)) return;
        }
        walk_.afterStartLeaf(
            q, start,
            [&](uint32_t n) {
                // A lazy view tests its boxes its own way (LazyTree::boxOverlapsBall).
                if constexpr (Tree::kChecksWalk) {
                    return best.full() && !tree_.template boxOverlapsBall<Dim>(n, q, best.worst(), metric_);
                } else {
                    return best.full() && !boundsOverlapBallInlined<Dim>(q, tree_.box(n), best.worst(), D, metric_);
                }
            },
            [&](uint32_t n) { scanLeaf(n, q, best); },
            [&](uint32_t n) { return best.full() && enclosesWalk<Dim>(q, tree_.box(n), best.worst(), D, metric_); });
    }

private:
    // Distances first, for a block of points at a time, then the offers in
    // the same order: the distance loop has no branch, so its loads overlap
    // (which makes a prefetch of the leaf's points redundant), and the
    // offers' hard-to-predict branches no longer stall them.
    // The points come from the leaf-ordered copy when the view holds one
    // (a contiguous run), from X through the leaf's list otherwise.
    //
    // A block of the copy is left early (blockDistancesUpTo) once its points
    // are all beyond the bound at the start of the chunk, which then only
    // falls (no NaN offered yet), where no NaN term can arise: the query is
    // finite and the leaf is known to hold no point with a NaN term. A
    // leaf's first full scan by a finite query tells: a sum that meets a
    // NaN term stays NaN, and whether a term is NaN depends, for a finite
    // query, on the training coordinate alone (nanTermsFollowDifferences).
    // Kept out of line: inlined into collect() at one of its two calls (as
    // the compiler chose for 8-D single once scanBlocks took two forms), it
    // cost 2.5 % more instructions per call.
    template <typename Collector>
    __attribute__((noinline)) void scanLeaf(uint32_t n, const T* q, Collector& best) {
        if constexpr (kBoundsInSingle) {
            if (boundedQuery_) return scanLeafBounded(n, q, best);
        }
        const uint32_t D = dimensionOf<Dim>(tree_.dim);
        const T* X = tree_.point(0);  // point i at X + i * D
        const T* copy = tree_.leafCopy(n);
        if constexpr (Metric::kLaneTerms && (refusesTiesAfterTop<Collector>() || refusesFartherThanWorst<Collector>())) {
            if (copy != nullptr && D <= kBlocksInRegistersUpToDim) {
                if constexpr (isHeapCollector<Collector>()) {
                    if (metZeroWorst_) return scanBlocks<true>(n, q, copy, best);
                }
                return scanBlocks<false>(n, q, copy, best);
            }
        }
        const LeafRange points = tree_.leaf(n);
        constexpr ptrdiff_t kBlock = 4 * kPointBlock;
        T distance[kBlock];
        const uint8_t terms = queryFinite_ ? leafTerms_[n] : kUnknown;
        const bool learning = queryFinite_ && terms == kUnknown;
        bool metNaN = false;
        for (const uint32_t* p = points.begin; p != points.end;) {
            const ptrdiff_t count = std::min(kBlock, points.end - p);
            if (copy != nullptr) {
                // kBlock is a multiple of kPointBlock: only the leaf's last
                // chunk holds points past its last full block.
                const T* x = copy + size_t(p - points.begin) * D;
                ptrdiff_t j = 0;
                if constexpr (kLeavesBlocksEarly) {
                    if (terms == kNoNaN && best.full() && !offeredNaN_) {
                        const T bound = best.worst();
                        for (; j + kPointBlock <= count; j += kPointBlock) {
                            blockDistancesUpTo<Dim>(x + size_t(j) * D, q, D, bound, metric_, distance + j);
                        }
                    }
                }
                for (; j + kPointBlock <= count; j += kPointBlock) {
                    blockDistances<Dim>(x + size_t(j) * D, q, D, metric_, distance + j);
                }
                // The leftover points, in rows of their count.
                const T* leftover = x + size_t(j) * D;
                const size_t rows = size_t(count - j);
                for (ptrdiff_t w = 0; j < count; ++j, ++w) {
                    distance[j] = pointDistance<Dim>(CopiedPoint<T>{leftover + w, rows}, q, D, metric_);
                }
            } else {
                for (ptrdiff_t j = 0; j < count; ++j) {
                    distance[j] = pointDistance<Dim>(X + size_t(p[j]) * D, q, D, metric_);
                }
            }
            if (learning) {
                for (ptrdiff_t j = 0; j < count; ++j) metNaN |= std::isnan(distance[j]);
            }
            offerAll(distance, p, count, best);
            p += count;
        }
        if (learning) leafTerms_[n] = metNaN ? kSomeNaN : kNoNaN;
    }

    // scanLeaf over the copy up to kBlocksInRegistersUpToDim, for the
    // collectors of the K nearest alone and the metrics with lane
    // operations: each block's distances
    // stay in vector registers and are tested there against the collector as
    // it stands (offerBlock), stored only for the offers. The points past the
    // leaf's last full block are taken as one more block, read from their
    // rows as a full block's; the lanes past the leaf's last point hold no
    // point's value and are never offered, and are set to +Inf only so that
    // such a block can be passed over whole. Measured from 5-D, module
    // alone on 10^6 uniform points (8-D: 10^6, 5,000 queries), against the
    // distances stored and offered one by one: 5-D 1.01-1.04x in double,
    // 1.03-1.10x in single, 8-D single 1.07-1.14x, 12-D and 16-D single
    // 1.09-1.13x (instructions per call 11-24 % fewer).
    //
    // With StopAtZero (the heap's scans, once a search of the call has left
    // its start leaf with a K-th distance of 0: metZeroWorst_): once the
    // collector is full with a K-th distance of 0 and no number left in the
    // leaf is below top()'s, the rest of the leaf is not read. No distance
    // of these metrics is below 0, so each of those candidates, whatever its
    // distance (NaN included, which neighborLess then orders by number),
    // would be refused and leave the heap as it was. On data with
    // duplicates, at K = 1, that is the rest of the start leaf once the
    // query's first copy is taken. The test after every block costs
    // elsewhere (+2.7 % instructions per call on 10^5 uniform 3-D points
    // when made in every scan); the sorted list gained nothing from it on a
    // 2-D grid at K = 10, where the K-th distance reaches 0 late in a leaf.
    template <bool StopAtZero, typename Collector>
    void scanBlocks(uint32_t n, const T* q, const T* copy, Collector& best) {
        const uint32_t D = dimensionOf<Dim>(tree_.dim);
        // The query in a local, which no offer's store can reach: its
        // coordinates may then stay in registers across the blocks.
        T query[Dim != 0 ? Dim : kBlocksInRegistersUpToDim];
        std::copy(q, q + D, query);
        const LeafRange points = tree_.leaf(n);
        const uint32_t count = uint32_t(points.end - points.begin);
        if (asksForNumbers_ && count != 0) prefetchPointNumbers(points);
        Lanes<T> acc[kBlockVectors<T>];
        uint32_t j = 0;
        for (; j + kPointBlock <= count; j += kPointBlock) {
            foldLanes<Dim, LaneFold::Full>(copyBlockRows(copy + size_t(j) * D), query, D, T(0), metric_, acc);
            offerBlock(acc, points.begin + j, kPointBlock, best);
            if constexpr (StopAtZero) {
                if (best.full() && best.worst() == T(0) &&
                    numbersFrom(points.begin + j + kPointBlock, points.end, best.top().index))
                    return;
            }
        }
        if (j == count) return;
        foldLanes<Dim, LaneFold::Full>(leftoverRows(copy + size_t(j) * D, count - j), query, D, T(0), metric_, acc);
        infinityPast<T>(count - j, acc);
        offerBlock(acc, points.begin + j, count - j, best);
    }

    // Offers the first `count` candidates of a block, in order, their
    // distances in acc (the lanes past count hold +Inf). Once the
    // collector is full, a candidate farther than its K-th distance as it
    // stands is refused, and the collector is left as it was; so a block
    // whose candidates are all farther is passed over whole (this needs no
    // monotone bound, and holds after a NaN offer too). Otherwise, while no
    // NaN has been offered (nor is in the block), only the candidates that
    // neighborLess puts before the greatest entry at the block's start are
    // offered: every entry the collector holds then has a distance that is
    // not NaN, neighborLess orders them strictly and weakly, and an accepted
    // candidate replaces the greatest entry by a lesser one, so the greatest
    // never rises; a candidate not put before it at the block's start is
    // refused at its turn too. With NaN, every candidate is offered.
    //
    // Inlined into the scans by force: left to itself the compiler stops
    // inlining it once it grows (a call per block, its lanes passed through
    // memory: measured 3-10 % slower on a 2-D grid with duplicates).
    template <typename Collector>
    [[gnu::always_inline]] void offerBlock(const Lanes<T> (&acc)[kBlockVectors<T>], const uint32_t* index,
                                           uint32_t count, Collector& best) {
        T distance[kPointBlock];
        if constexpr (CanKeepOne<Collector>::value && kOffersNearestAlone) {
            if (!best.full() && best.keepsOne() && !offeredNaN_ && !anyLaneNaN<T>(acc) &&
                offeredNearest(acc, index, count, best)) {
                return;
            }
        }
        if (best.full()) {
            const T bound = best.worst();
            if (allLanesAbove(acc, bound)) return;
            if constexpr (refusesFartherThanWorst<Collector>()) {
                // Farther than worst() at the block's start is farther than
                // it at the candidate's turn: only those not farther (NaN
                // included) are offered.
                uint32_t offered = ((1u << count) - 1) & ~boundBits<LaneTest::Above>(acc, bound);
                // On data with duplicates most blocks offer points as far as
                // the K-th that follow the greatest kept: ties, each of which
                // leaves the K nearest as they were. They are held at once,
                // before the block's other candidates are offered: whatever
                // order they come in, a tie is held in the end exactly when
                // the K-th distance has not fallen during the block (when
                // it falls, the offer drops every tie held; before that, each
                // new greatest entry is numbered below the one it replaced).
                if (count == kPointBlock) {
                    const uint32_t tiesAfter =
                        offered & boundBits<LaneTest::Equal>(acc, bound) & numbersAtLeast(index, best.top().index);
                    if (tiesAfter != 0) {
                        best.holdTies(index, tiesAfter);
                        offered &= ~tiesAfter;
                        if (offered == 0) return;
                    }
                }
                for (uint32_t v = 0; v < kBlockVectors<T>; ++v) storeLanes(distance + v * kLanes<T>, acc[v]);
                for (uint32_t m = offered; m != 0; m &= m - 1) {
                    const uint32_t w = uint32_t(__builtin_ctz(m));
                    best.offer(distance[w], index[w]);
                }
                return;
            } else if (!offeredNaN_ && !anyLaneNaN<T>(acc)) {
                uint32_t offered = ((1u << count) - 1) & ~boundBits<LaneTest::Above>(acc, bound);
                if (count == kPointBlock) {
                    // As far as the K-th, and numbered after it: refused too
                    // (on data with duplicates, the equally far points that
                    // follow the kept one).
                    const uint32_t ties = offered & boundBits<LaneTest::Equal>(acc, bound);
                    if (ties != 0) offered &= ~(ties & numbersAtLeast(index, best.top().index));
                    if (offered == 0) return;
                }
                for (uint32_t v = 0; v < kBlockVectors<T>; ++v) storeLanes(distance + v * kLanes<T>, acc[v]);
                for (uint32_t m = offered; m != 0; m &= m - 1) {
                    const uint32_t w = uint32_t(__builtin_ctz(m));
                    best.offer(distance[w], index[w]);
                }
                return;
            }
        }
        for (uint32_t v = 0; v < kBlockVectors<T>; ++v) storeLanes(distance + v * kLanes<T>, acc[v]);
        bool offeredNaN = false;
        for (uint32_t w = 0; w < count; ++w) {
            offeredNaN |= std::isnan(distance[w]);
            best.offer(distance[w], index[w]);
        }
        offeredNaN_ |= offeredNaN;
    }

    // For an empty collector that keeps one entry, and a block with no NaN:
    // whether one candidate is nearer than all others, in which case it
    // alone is offered. The offers of all of them, in order, would leave the
    // collector holding that one: the first is taken, and each later one
    // replaces the entry when it is nearer. In the first block of a start
    // leaf many candidates are nearer than all before them, and each such
    // replacement is a branch hard to foresee. A block whose nearest
    // candidates tie (data with duplicates) is left to the offers.
    template <typename Collector>
    [[gnu::always_inline]] bool offeredNearest(const Lanes<T> (&acc)[kBlockVectors<T>], const uint32_t* index, uint32_t count,
                        Collector& best) noexcept {
        const T least = leastLane<T>(acc);
        // The lanes past count hold +Inf: as near as the least only where
        // every candidate is infinitely far, and then left out.
        const uint32_t nearest = boundBits<LaneTest::Equal>(acc, least) & ((1u << count) - 1);
        if (nearest == 0 || (nearest & (nearest - 1)) != 0) return false;
        best.offer(least, index[__builtin_ctz(nearest)]);
        return true;
    }

    // Whether every number in [from, end) is at least `number`.
    static bool numbersFrom(const uint32_t* from, const uint32_t* end, uint32_t number) noexcept {
        typedef uint32_t Numbers __attribute__((vector_size(16)));
        constexpr ptrdiff_t L = sizeof(Numbers) / sizeof(uint32_t);
        Numbers below{};
        for (; end - from >= L; from += L) {
            Numbers n;
            std::memcpy(&n, from, sizeof n);
            below |= (Numbers)(n < number);
        }
        bool all = true;
        for (ptrdiff_t l = 0; l < L; ++l) all &= below[l] == 0;
        for (; from != end; ++from) all &= *from >= number;
        return all;
    }

    // The leaf from the copy rounded to single (singleBound.hpp), a chunk of
    // points at a time: while the collector is not full every point is
    // offered; once it is, only those whose single sums do not prove them
    // farther than its K-th distance at the start of the chunk, which only
    // falls (no distance is NaN). They are offered in order, with their
    // distances from X, and each of the others would have been refused: the
    // collector ends as the scan of every point leaves it.
    template <typename Collector>
    void scanLeafBounded(uint32_t n, const T* q, Collector& best) {
        const uint32_t D = dimensionOf<Dim>(tree_.dim);
        scanWithin<Dim>(
            tree_.template leafSingles<Dim>(n), tree_.leaf(n), tree_.point(0), single_.query(), D,
            [&] {
                if (!best.full()) return std::numeric_limits<float>::infinity();
                if (!(best.worst() == thresholdFor_)) {
                    thresholdFor_ = best.worst();
                    threshold_ = single_.threshold(thresholdFor_);
                }
                return threshold_;
            },
            [&](uint32_t i) { best.offer(pointDistance<Dim>(tree_.point(i), q, D, metric_), i); });
    }

    // Offers the candidates in order. Once the collector is full, a
    // candidate farther than its K-th distance changes nothing (the offer
    // refuses it); that bound only falls while no NaN distance has been
    // offered (with NaN the heap's order, and so its top, is not monotone),
    // so until then candidates above the bound at the start of the chunk
    // are passed over with one comparison each, and the first NaN ends it
    // (from 5-D; below, that pass was measured 5-8 % slower on a 2-D grid
    // with duplicates, even in 3-D).
    //
    // Below 5-D, for the collectors of the K nearest alone (over the copy
    // with a metric of lane operations, and there up to 32-D too,
    // scanBlocks does this on the registers), the candidates are passed
    // over a block of kPointBlock at a time instead, with the
    // collector as it stands (allRefused): a block whose candidates it would
    // all refuse is skipped whole, since each refusal leaves the collector,
    // and so the next test, as it was; a NaN candidate is never refused
    // there and sends its block to the offers. This needs no monotone bound,
    // so it holds after a NaN offer too. Measured (instructions of the leaf
    // scans): 19 % fewer on 10^4 uniform 3-D points, K = 1, where the tree is
    // in cache and the offers were most of a scan; 18 % fewer on 10^6
    // clustered ones, K = 10; 10 % fewer on the 2-D grid with duplicates,
    // K = 10. The ties collector keeps the candidates as far as its K-th,
    // which on such a grid leaves few blocks to pass over (4 % more there).
    template <typename Collector>
    void offerAll(const T* distance, const uint32_t* index, ptrdiff_t count, Collector& best) {
        ptrdiff_t j = 0;
        // Gathered in a local: the offers write through pointers the
        // compiler cannot tell from the member, which it would otherwise
        // store at every offer.
        bool offeredNaN = false;
        if (dimensionOf<Dim>(tree_.dim) >= kPassOverFromDim) {
            if (best.full() && !offeredNaN_) {
                const T bound = best.worst();
                for (; j < count; ++j) {
                    const T d = distance[j];
                    if (d > bound) continue;
                    if (std::isnan(d)) break;
                    best.offer(d, index[j]);
                }
            }
        } else if constexpr (refusesTiesAfterTop<Collector>()) {
            while (j < count) {
                const ptrdiff_t end = std::min(j + ptrdiff_t(kPointBlock), count);
                if (best.full() && allRefused(distance + j, index + j, end - j, best)) {
                    j = end;
                    continue;
                }
                for (; j < end; ++j) {
                    offeredNaN |= std::isnan(distance[j]);
                    best.offer(distance[j], index[j]);
                }
            }
        }
        for (; j < count; ++j) {
            offeredNaN |= std::isnan(distance[j]);
            best.offer(distance[j], index[j]);
        }
        offeredNaN_ |= offeredNaN;
    }

    // Whether the full collector `best`, one that refuses ties after top,
    // refuses each of `count` (at most kPointBlock) candidates. First, one
    // vector comparison: all farther than its greatest entry (a short block
    // filled up with infinities, which lie above every bound that can
    // answer true). Then, for a full block: all farther, or as far but not
    // numbered below it (what neighborLess does not put before top), which
    // on data with duplicates passes over the equally far points that
    // follow the kept one. A NaN distance compares false both ways and is
    // never refused here.
    template <typename Collector>
    static bool allRefused(const T* distance, const uint32_t* index, ptrdiff_t count, const Collector& best) noexcept {
        constexpr uint32_t L = kLanes<T>;
        constexpr uint32_t kVectors = kPointBlock / L;
        const T bound = best.worst();
        Lanes<T> lanes[kVectors];
        if (count == ptrdiff_t(kPointBlock)) {
            for (uint32_t v = 0; v < kVectors; ++v) lanes[v] = loadLanes(distance + v * L);
        } else {
            T padded[kPointBlock];
            for (ptrdiff_t w = 0; w < ptrdiff_t(kPointBlock); ++w) {
                padded[w] = w < count ? distance[w] : std::numeric_limits<T>::infinity();
            }
            for (uint32_t v = 0; v < kVectors; ++v) lanes[v] = loadLanes(padded + v * L);
        }
        if (allLanesAbove(lanes, bound)) return true;
        if (count != ptrdiff_t(kPointBlock)) return false;
        // Point numbers in lanes as wide as T's: as double (which holds
        // every 32-bit number exactly) beside doubles.
        using Number = std::conditional_t<sizeof(T) == 8, double, uint32_t>;
        typedef Number NumberLanes __attribute__((vector_size(16)));
        const Number topNumber = Number(best.top().index);
        bool all = true;
        for (uint32_t v = 0; v < kVectors; ++v) {
            NumberLanes numbers;
            for (uint32_t l = 0; l < L; ++l) numbers[l] = Number(index[v * L + l]);
            const auto refused = (lanes[v] > bound) | ((lanes[v] == bound) & (numbers >= topNumber));
            for (uint32_t l = 0; l < L; ++l) all &= refused[l] != 0;
        }
        return all;
    }

    const Tree& tree_;
    Metric metric_;
    TreeWalk<Tree> walk_;
    static constexpr uint32_t kPassOverFromDim = 5;
    // offerBlock offers the nearest of a block alone (offeredNearest) below
    // that dimension too: a search there scans a few leaves, of which the
    // start leaf's first block is a good share (measured 6-12 % faster at
    // K = 1 on 10^4 to 10^6 uniform and clustered points in 2-D and 3-D, 1 %
    // at 5-D, where the scans are many more; at 8-D, single precision, 2-3 %
    // slower).
    static constexpr bool kOffersNearestAlone = Dim != 0 && Dim < kPassOverFromDim;
    // scanBlocks serves the copy up to this dimension (its query is held
    // in a local array of this size).
    static constexpr uint32_t kBlocksInRegistersUpToDim = 32;
    bool offeredNaN_ = false;  // by this search: see offerAll
    bool metZeroWorst_ = false;  // after a start leaf of the call, by the heap: see scanBlocks
    // What the call's scans have learnt of each leaf's terms for a finite
    // query: see scanLeaf. Only over the eager view, from 5-D (where the
    // pass-over runs too), for the sums whose NaN terms follow the data.
    static constexpr uint8_t kUnknown = 0, kNoNaN = 1, kSomeNaN = 2;
    // Only where a term is a call (the general power): a block of lanes
    // costs less than the loads it waits on, and a test per coordinate row
    // only delays them (measured: 4-15 % slower at 12-D).
    static constexpr bool kLeavesBlocksEarly = Metric::kNeverDecreases && !Metric::kLaneTerms;
    bool learnsLeaves_;
    bool queryFinite_ = false;  // and learnsLeaves_
    std::vector<uint8_t> leafTerms_;  // per node, when learnsLeaves_
    // Double-precision Euclidean searches over an eager view whose copy is
    // rounded to single: for a query that is tame, the leaves are scanned
    // from it (scanLeafBounded); for any other, from X.
    static constexpr bool kBoundsInSingle = std::is_same_v<T, double> &&
                                            std::is_same_v<Metric, EuclideanMetric<double>> && !Tree::kChecksWalk &&
                                            (Dim == 0 || Dim >= kSingleCopyFromDim);
    SingleBound single_;
    bool boundedQuery_ = false;
    T thresholdFor_ = 0;  // the K-th distance threshold_ was computed for
    float threshold_ = 0;
    bool asksForNumbers_;  // scanBlocks asks for a leaf's point numbers ahead
};

}  // namespace kdsearch
