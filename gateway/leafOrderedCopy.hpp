// The call's leaf-ordered copy of the points its leaf lists name: position i
// of the flat leaf list gets the D coordinates of its point, so each leaf's
// points lie in one contiguous block that the leaf scans read instead of
// scattered columns of X. The values are X's own, so no distance changes.
//
// The copy is made only where it pays and fits: when the call's queries are
// many against the points held (its cost is one gather of every point, which
// the searches repay only if they read many leaves again and again), and
// when it is no larger than X and than a fixed budget. Its memory is asked
// for without throwing: when none is to be had the call reads X in place
// and gives the same outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "gateway/searchCost.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// The most one call's copy may take, whatever the tree.
constexpr uint64_t kLeafCopyBudgetBytes = uint64_t(1) << 30;

// Copies the points of `index` in order, D values each, with D fixed at
// compile time where it is small: a copy call per point would cost more than
// the point. The source points are scattered, so each is asked for a few
// points ahead.
template <uint32_t Dim, typename T>
void gatherPoints(const T* X, uint32_t runtimeDim, const uint32_t* index, size_t count, T* out) noexcept {
    const uint32_t D = Dim != 0 ? Dim : runtimeDim;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < count; ++i, out += D) {
        if (i + kAhead < count) __builtin_prefetch(X + size_t(index[i + kAhead]) * D);
        const T* x = X + size_t(index[i]) * D;
        for (uint32_t j = 0; j < D; ++j) out[j] = x[j];
    }
}

// Fills tree.leafOrderedPoints when it pays and fits within X's size and
// the budget; otherwise, or when the memory cannot be had, leaves it null.
template <typename T>
void makeLeafOrderedCopy(TreeView<T>& tree, uint64_t nx, uint64_t queries) {
    const uint32_t D = tree.dim;
    const uint64_t positions = tree.leafPoints.size();
    if (positions == 0 || positions > nx) return;
    if (positions > kLeafCopyBudgetBytes / (uint64_t(D) * sizeof(T))) return;
    if (!leafCopyPays(queries, D, positions)) return;
    std::unique_ptr<T[]> copy(new (std::nothrow) T[size_t(positions) * D]);
    if (!copy) return;
    const uint32_t* index = tree.leafPoints.data();
    switch (D) {
        case 1: gatherPoints<1>(tree.points, D, index, positions, copy.get()); break;
        case 2: gatherPoints<2>(tree.points, D, index, positions, copy.get()); break;
        case 3: gatherPoints<3>(tree.points, D, index, positions, copy.get()); break;
        case 4: gatherPoints<4>(tree.points, D, index, positions, copy.get()); break;
        case 5: gatherPoints<5>(tree.points, D, index, positions, copy.get()); break;
        case 6: gatherPoints<6>(tree.points, D, index, positions, copy.get()); break;
        case 7: gatherPoints<7>(tree.points, D, index, positions, copy.get()); break;
        case 8: gatherPoints<8>(tree.points, D, index, positions, copy.get()); break;
        default: gatherPoints<0>(tree.points, D, index, positions, copy.get()); break;
    }
    tree.leafOrderedPoints = std::move(copy);
}

}  // namespace kdsearch
