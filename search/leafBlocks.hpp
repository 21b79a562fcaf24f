// The layout of the leaf-ordered copy: each leaf's points lie in one
// contiguous run of D values per point, cut into blocks of kPointBlock
// points held coordinate by coordinate (coordinate j of the block's point w
// at j * kPointBlock + w), followed by the fewer than kPointBlock points
// left over, held point by point. One query's distances to the points of a
// block are then independent sums over the same coordinate rows, which the
// leaf scans compute side by side in vector registers, each point's own sum
// still folded in ascending order of coordinates. The run takes exactly the
// leaf's points times D values: nothing is padded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdsearch {

// Eight points: four double or two single vector registers of the baseline
// x86-64 instruction set per coordinate row.
constexpr uint32_t kPointBlock = 8;

// Where the coordinates of one point of a leaf's run lie: coordinate j at
// first[j * stride].
template <typename T>
struct CopiedPoint {
    const T* first;
    size_t stride;
};

// Point `at` of a leaf of `count` points whose run starts at `run`.
template <typename T>
inline CopiedPoint<T> copiedPoint(const T* run, size_t count, size_t at, uint32_t D) noexcept {
    const size_t blockStart = at - at % kPointBlock;
    if (blockStart + kPointBlock <= count) return {run + blockStart * D + (at - blockStart), kPointBlock};
    return {run + at * D, 1};
}

// The points of a leaf's run of `count` points from `first`, the first
// past its last full block (held point by point), as the lanes of one more
// block: lane w holds point first + w, the lanes past the last point
// repeat it.
template <typename T>
inline void leftoverLanes(const T* run, uint32_t first, uint32_t count, uint32_t D,
                          const T* (&point)[kPointBlock]) noexcept {
    const T* at = run + size_t(first) * D;
    for (uint32_t w = 0; w < kPointBlock; ++w) {
        point[w] = at;
        if (first + w + 1 < count) at += D;
    }
}

}  // namespace kdsearch
