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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <sys/mman.h>

#include "gateway/callInputs.hpp"
#include "gateway/searchCost.hpp"
#include "search/leafBlocks.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// The most one call's copy may take, whatever the tree.
constexpr uint64_t kLeafCopyBudgetBytes = uint64_t(1) << 30;

// Copies every leaf's points into its run of the copy, laid out as
// leafBlocks.hpp says (the runs follow one another in the order of the flat
// leaf list), with D fixed at compile time where it is small: a copy call
// per point would cost more than the point. The source points are
// scattered, so each is asked for a few points ahead, across leaves too.
template <uint32_t Dim, typename T>
void gatherLeaves(const TreeView<T>& tree, T* out) noexcept {
    const uint32_t D = dimensionOf<Dim>(tree.dim);
    const T* X = tree.points;
    const uint32_t* index = tree.leafPoints.data();
    const size_t positions = tree.leafPoints.size();
    constexpr size_t kAhead = 24;
    size_t leafBegin = 0;  // the leaf holding position i: [leafBegin, leafEnd)
    size_t leafEnd = 0;
    size_t blockedEnd = 0;  // the end of its full blocks
    size_t next = 0;        // the next node's leafStart entry
    for (size_t i = 0; i < positions; ++i) {
        while (i == leafEnd) {
            leafBegin = leafEnd;
            leafEnd = tree.leafStart[++next];
            blockedEnd = leafEnd - (leafEnd - leafBegin) % kPointBlock;
        }
        if (i + kAhead < positions) prefetchPoint(X + size_t(index[i + kAhead]) * D, D);
        const T* x = X + size_t(index[i]) * D;
        if (i < blockedEnd) {
            const size_t w = (i - leafBegin) % kPointBlock;
            T* block = out + (i - w) * D + w;
            for (uint32_t j = 0; j < D; ++j) block[size_t(j) * kPointBlock] = x[j];
        } else {
            T* row = out + i * D;
            for (uint32_t j = 0; j < D; ++j) row[j] = x[j];
        }
    }
}

// Asks the system to back the copy with 2 MiB pages where it can, before
// the copy is written. The scans reach the copy's leaves in no sequential
// order, and with 4 KiB pages almost every leaf read misses the address
// translation cache (the copy is tens of MiB). Only a hint: it may be
// refused or ignored.
inline void askForLargePages(void* memory, size_t bytes) noexcept {
    constexpr uintptr_t kLargePage = uintptr_t(1) << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kLargePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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
    std::unique_ptr<T[]> copy(new (std::nothrow) T[size_t(positions) * D]);
    if (!copy) return;
    askForLargePages(copy.get(), size_t(positions) * D * sizeof(T));
    T* out = copy.get();
    switch (D) {
        case 1: gatherLeaves<1>(tree, out); break;
        case 2: gatherLeaves<2>(tree, out); break;
        case 3: gatherLeaves<3>(tree, out); break;
        case 4: gatherLeaves<4>(tree, out); break;
        case 5: gatherLeaves<5>(tree, out); break;
        case 6: gatherLeaves<6>(tree, out); break;
        case 7: gatherLeaves<7>(tree, out); break;
        case 8: gatherLeaves<8>(tree, out); break;
        default: gatherLeaves<0>(tree, out); break;
    }
    tree.leafOrderedPoints = std::move(copy);
}

}  // namespace kdsearch
