// The call's leaf-ordered copy of the points its leaf lists name: the
// points of position i of the flat leaf list take D values from D * i on,
// so each leaf's points lie in one contiguous run that the leaf scans read
// instead of scattered columns of X, laid out within the run in blocks of
// points as leafBlocks.hpp says. The values are X's own, so no distance
// changes.
//
// The copy is made only where it pays and fits: when the call's queries are
// many against the points held (its cost is one gather of every point, which
// the searches repay only if they read many leaves again and again; a
// K-nearest query reads more as K grows, but a call that pays only by that
// must also spread its queries over the tree), and when it is no larger than
// X and than a fixed budget. Its memory, and that of the spread test, is
// asked for without throwing: when none is to be had the call reads X in
// place and gives the same outputs.
//
// A double call of the Euclidean distance from 7-D rounds its copy to single
// instead (singleCopyServes): its scans bound distances from it and take the
// distances themselves, for the few points not ruled out, from X.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "gateway/callInputs.hpp"
#include "gateway/largePages.hpp"
#include "gateway/searchCost.hpp"
#include "search/conversions.hpp"
#include "search/distance.hpp"
#include "search/leafBlocks.hpp"
#include "search/singleBound.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// The most one call's copy may take, whatever the tree.
constexpr uint64_t kLeafCopyBudgetBytes = uint64_t(1) << 30;

// Copies every leaf's points into its run of the copy, laid out as
// leafBlocks.hpp says (the runs follow one another in the order of the flat
// leaf list), converted to Out (the element type, or single for double
// points), with D fixed at compile time where it is small: a copy call per
// point would cost more than the point. The source points are scattered, so
// each is asked for some points ahead (gatherLookAhead), across leaves too.
// Into single, it also finds whether every value is tame for the
// single-precision bound (singleBound.hpp), and their largest magnitude.
struct GatheredValues {
    bool tame = true;
    double largest = 0;
};

// A point's value as the copy holds it: its own, or rounded to single.
template <typename Out, typename T>
inline Out valueOf(T v) noexcept {
    if constexpr (std::is_same_v<Out, T>) {
        return v;
    } else {
        return toSingle(v);
    }
}

// How many points ahead the gather asks for a point of X: about 4 KiB of
// points, from 24 to 128 of them, so that the scattered reads in flight
// cover the time they take. Measured, module alone on 10^6 uniform points,
// against 24 for every dimension: 2-D to 5-D 1.04-1.18x at K = 1 and
// 1.01-1.05x at K = 10, 8-D 1.01-1.07x, 12-D single 1.01-1.05x; 10^7 3-D
// points at K = 10 1.08-1.12x. The gather that rounds to single at a
// dimension taken at run time (from 9-D) does far more per point, and keeps
// 24: farther ahead it lost 1-3 % at 12-D and 16-D.
template <uint32_t Dim, bool Rounds>
size_t gatherLookAhead(size_t pointBytes) noexcept {
    if (Rounds && Dim == 0) return 24;
    return std::clamp<size_t>(4096 / pointBytes, 24, 128);
}

template <uint32_t Dim, bool Split = false, typename Out, typename T>
GatheredValues gatherLeaves(const TreeView<T>& tree, Out* out) noexcept {
    constexpr bool kRounds = !std::is_same_v<Out, T>;
    const uint32_t D = dimensionOf<Dim>(tree.dim);
    const T* X = tree.points;
    const uint32_t* index = tree.leafPoints.data();
    const size_t positions = tree.leafPoints.size();
    // Split, the copy's two parts (leafBlocks.hpp); otherwise one.
    const uint32_t H = Split ? singleHeadDims(D) : D;
    Out* tails = out + positions * H;
    const size_t ahead = gatherLookAhead<Dim, kRounds>(D * sizeof(T));
    GatheredValues values;
    // Into single, pairs of coordinates in vector registers: magnitude,
    // test and conversion of both at once, a value that is not tame
    // converted as 0 (it drops the copy; nothing beyond single's range is
    // converted). Gathered per lane, joined at the end. Measured on 10^6
    // uniform points: 8-D 115 -> 72 instructions per point, 16-D 428 -> 210,
    // against a test in every conversion and a pass of tests after.
    typedef double Pair __attribute__((vector_size(16)));
    typedef int64_t PairBits __attribute__((vector_size(16)));
    typedef float SinglePair __attribute__((vector_size(8)));
    constexpr PairBits kMagnitudeBits = {INT64_MAX, INT64_MAX};
    constexpr Pair kTameLimit = {kSingleBoundLargest, kSingleBoundLargest};
    PairBits tamePairs = {-1, -1};
    Pair largestPairs = {0, 0};
    // Coordinates [0, count) of x to to[j * stride].
    const auto copyCoordinates = [&](const T* x, uint32_t count, Out* to, size_t stride) {
        uint32_t j = 0;
        if constexpr (kRounds) {
            for (; j + 1 < count; j += 2) {
                Pair v;
                std::memcpy(&v, x + j, sizeof v);
                const Pair magnitude = (Pair)((PairBits)v & kMagnitudeBits);
                const PairBits tame = magnitude <= kTameLimit;  // false for NaN
                tamePairs &= tame;
                largestPairs = magnitude > largestPairs ? magnitude : largestPairs;
                const SinglePair rounded = __builtin_convertvector((Pair)((PairBits)v & tame), SinglePair);
                to[j * stride] = rounded[0];
                to[(j + 1) * stride] = rounded[1];
            }
        }
        for (; j < count; ++j) {
            to[j * stride] = valueOf<Out>(x[j]);
            if constexpr (kRounds) {
                values.tame &= singleBoundTame(x[j]);
                values.largest = std::max(values.largest, std::abs(x[j]));
            }
        }
    };
    // Position i's point, lane w of the block or the leftover rows that
    // start at position `at`, its coordinates `stride` apart, in each part.
    const auto copyPoint = [&](size_t i, size_t at, size_t w, size_t stride) {
        if (i + ahead < positions) prefetchPoint(X + size_t(index[i + ahead]) * D, D);
        const T* x = X + size_t(index[i]) * D;
        copyCoordinates(x, H, out + at * H + w, stride);
        copyCoordinates(x + H, D - H, tails + at * (D - H) + w, stride);
    };
    // Node by node: an inner node's range is empty.
    for (size_t n = 0; n + 1 < tree.leafStart.size(); ++n) {
        const size_t begin = tree.leafStart[n];
        const size_t end = tree.leafStart[n + 1];
        const size_t blockedEnd = end - (end - begin) % kPointBlock;
        for (size_t b = begin; b < blockedEnd; b += kPointBlock) {
            for (uint32_t w = 0; w < kPointBlock; ++w) copyPoint(b + w, b, w, kPointBlock);
        }
        for (size_t i = blockedEnd; i < end; ++i) copyPoint(i, blockedEnd, i - blockedEnd, end - blockedEnd);
    }
    if constexpr (kRounds) {
        values.tame &= tamePairs[0] != 0 && tamePairs[1] != 0;
        values.largest = std::max({values.largest, largestPairs[0], largestPairs[1]});
    }
    return values;
}

template <typename Out, typename T>
GatheredValues gatherLeavesAnyDim(const TreeView<T>& tree, Out* out) noexcept {
    switch (tree.dim) {
        case 1: return gatherLeaves<1>(tree, out);
        case 2: return gatherLeaves<2>(tree, out);
        case 3: return gatherLeaves<3>(tree, out);
        case 4: return gatherLeaves<4>(tree, out);
        case 5: return gatherLeaves<5>(tree, out);
        case 6: return gatherLeaves<6>(tree, out);
        case 7: return gatherLeaves<7>(tree, out);
        case 8: return gatherLeaves<8>(tree, out);
        default: break;
    }
    // Only the copy rounded to single is ever in two parts, and only at
    // dimensions the cases above leave to run time.
    static_assert(kSingleSplitFromDim > 8, "two parts only where the dimension is taken at run time");
    if constexpr (!std::is_same_v<Out, T>) {
        if (singleHeadDims(tree.dim) != tree.dim) return gatherLeaves<0, true>(tree, out);
    }
    return gatherLeaves<0>(tree, out);
}

// Whether the start leaves of the call's searched queries hold at least one
// in kSpreadShare of the `positions` points the leaf lists hold (false when
// the memory to mark them cannot be had). Over the eager view only.
template <typename T>
bool queriesSpreadOverTree(const CallInputs<T>& call, uint64_t positions) noexcept {
    const TreeView<T>& tree = call.tree;
    std::unique_ptr<uint8_t[]> isStart(new (std::nothrow) uint8_t[tree.numNodes()]());
    if (!isStart) return false;
    constexpr uint32_t kChunk = 256;
    uint32_t columns[kChunk];
    uint32_t starts[kChunk];
    uint64_t held = 0;
    for (uint32_t i = 0; i < call.numQueries;) {
        size_t count = 0;
        for (; i < call.numQueries && count < kChunk; ++i) {
            if (call.wasNaNY[i] == 0) columns[count++] = i;
        }
        findLeaves(tree, call.queries, tree.dim, columns, count, starts);
        for (size_t s = 0; s < count; ++s) {
            const uint32_t n = starts[s];
            if (isStart[n] != 0) continue;
            isStart[n] = 1;
            held += tree.leafStart[n + 1] - tree.leafStart[n];
        }
    }
    return held * kSpreadShare >= positions;
}

// Whether a double call's copy is better rounded to single: the Euclidean
// scans then read half the bytes and bound the distances from them
// (singleBound.hpp), reading the few points not ruled out from X. From 7-D,
// where the scans wait on memory. Measured, module alone on 10^6 uniform
// points, queries in spatial order, K = 1 and K = 10, against the double
// copy: 0.91-0.92x at 5-D and 0.98-1.0x at 6-D (the reads from X cost more
// than the scan saves), 1.05-1.07x at 7-D, 1.18-1.25x at 8-D, 1.41-1.56x at
// 12-D, 1.43-1.58x at 16-D.
inline bool singleCopyServes(double p, uint32_t D) noexcept {
    return classifyExponent(p) == MetricKind::Euclidean && D >= kSingleCopyFromDim && D <= kSingleBoundMostDims;
}

// Fills tree.leafOrderedSingles; false when its memory cannot be had or a
// value is not tame (NaN, infinite or too large).
inline bool makeSingleCopy(TreeView<double>& tree) {
    const size_t values = tree.leafPoints.size() * tree.dim;
    std::unique_ptr<float[]> copy(new (std::nothrow) float[values + kCopySlack]);
    if (!copy) return false;
    askForLargePages(copy.get(), (values + kCopySlack) * sizeof(float));
    std::fill_n(copy.get() + values, kCopySlack, 0.0f);
    const GatheredValues gathered = gatherLeavesAnyDim(tree, copy.get());
    if (!gathered.tame) return false;
    tree.leafOrderedSingles = std::move(copy);
    tree.leafSinglesLargest = gathered.largest;
    return true;
}

// Fills call.tree.leafOrderedPoints when it pays and fits within X's size
// and the budget; otherwise, or when the memory cannot be had, leaves it
// null.
template <typename T>
void makeLeafOrderedCopy(CallInputs<T>& call) {
    TreeView<T>& tree = call.tree;
    const uint32_t D = tree.dim;
    const uint64_t positions = tree.leafPoints.size();
    const uint64_t queries = call.numQueries;
    if (positions == 0 || positions > call.nx) return;
    if (positions > kLeafCopyBudgetBytes / (uint64_t(D) * sizeof(T))) return;
    if (!leafCopyPays(queries, D, positions)) {
        if (!leafCopyPaysAtK(queries, call.k, D, positions)) return;
        if (!queriesSpreadOverTree(call, positions)) return;
    }
    if constexpr (std::is_same_v<T, double>) {
        if (singleCopyServes(call.p, D) && makeSingleCopy(tree)) return;
    }
    const size_t values = size_t(positions) * D;
    std::unique_ptr<T[]> copy(new (std::nothrow) T[values + kCopySlack]);
    if (!copy) return;
    askForLargePages(copy.get(), (values + kCopySlack) * sizeof(T));
    std::fill_n(copy.get() + values, kCopySlack, T(0));
    gatherLeavesAnyDim(tree, copy.get());
    tree.leafOrderedPoints = std::move(copy);
}

}  // namespace kdsearch
