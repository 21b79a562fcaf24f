// The layout of the leaf-ordered copy: each leaf's points lie in one
// contiguous run of D values per point, cut into blocks of kPointBlock
// points held coordinate by coordinate (coordinate j of the block's point w
// at j * kPointBlock + w), followed by the r < kPointBlock points left over,
// held coordinate by coordinate too, in rows of r (coordinate j of leftover
// point w at j * r + w). One query's distances to the points of a block are
// then independent sums over the same coordinate rows, which the leaf scans
// compute side by side in vector registers, each point's own sum still
// folded in ascending order of coordinates. The run takes exactly the leaf's
// points times D values: no run is padded. A row of the leftover points
// read as a full block's row (kPointBlock values) runs past them into what
// follows, at most kPointBlock - 1 values past the run: the copy holds
// kCopySlack values more after its last run, so that such a read stays in
// it. The lanes past the leftover points hold values of no point of the
// leaf, and the scans leave them out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kdsearch {

// Eight points: four double or two single vector registers of the baseline
// x86-64 instruction set per coordinate row.
constexpr uint32_t kPointBlock = 8;

// Values the copy holds after its last run (zeros): see above.
constexpr uint32_t kCopySlack = kPointBlock;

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
    const size_t stride = std::min<size_t>(count - blockStart, kPointBlock);
    return {run + blockStart * D + (at - blockStart), stride};
}

// From this dimension on, the copy rounded to single (singleBound.hpp)
// holds the first singleHeadDims(D) coordinates of every point apart from
// the others: its runs are then two, each laid out as above, one of those
// first coordinates of every point (the copy's first part) and one of the
// rest (its second part, after the first part's runs). A scan reads a
// block's second part only where its first does not already rule it out.
// Measured, module alone on 10^6 uniform points in spatial order, K = 1
// and K = 10, against one part: 1.06-1.17x at 16-D (three quarters first),
// 0.99-1.07x at 12-D, 0.94-0.98x at 8-D (the second part's reads then wait
// as long as the first's).
constexpr uint32_t kSingleSplitFromDim = 13;
constexpr uint32_t singleHeadDims(uint32_t D) noexcept { return D < kSingleSplitFromDim ? D : D * 3 / 4; }

// One leaf's runs in the two parts of the copy rounded to single (the
// second empty below kSingleSplitFromDim).
struct SingleRuns {
    const float* head;
    const float* tail;
};

}  // namespace kdsearch
