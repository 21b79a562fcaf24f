// Query columns ordered by slabs of space: equal slices of the range of the
// queries' widest coordinate, stable within a slice, so that consecutive
// queries lie near each other and a block of them shares the part of the tree
// its searches read. The module answers each query on its own, so the order
// changes no result; it only has to be cheap: a counting sort of the slices,
// one pass to count and one to place, rather than an exact sort.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kdtree {

// The numbers of the `count` columns of D values at `points` (column after
// column) in slab order. A NaN or +infinity in the slab coordinate goes to
// the last slice, -infinity to the first; a range of no finite width puts
// every finite column in the first slice.
template <typename T>
std::vector<uint32_t> slabOrder(const T* points, uint32_t D, uint32_t count) {
    constexpr uint32_t kSlices = 4096;
    const auto coordinate = [&](uint32_t q, uint32_t d) { return static_cast<double>(points[size_t(q) * D + d]); };
    std::vector<double> lo(D, std::numeric_limits<double>::infinity());
    std::vector<double> hi(D, -std::numeric_limits<double>::infinity());
    for (uint32_t q = 0; q < count; ++q)
        for (uint32_t d = 0; d < D; ++d) {
            const double x = coordinate(q, d);
            if (!std::isfinite(x)) continue;
            lo[d] = std::min(lo[d], x);
            hi[d] = std::max(hi[d], x);
        }
    uint32_t axis = 0;
    double widest = 0;
    for (uint32_t d = 0; d < D; ++d)
        if (hi[d] - lo[d] > widest) {
            widest = hi[d] - lo[d];
            axis = d;
        }
    const double scale = std::isfinite(widest) && widest > 0 ? (kSlices - 1) / widest : 0.0;
    std::vector<uint32_t> slice(count);
    std::vector<uint32_t> start(kSlices + 1, 0);
    for (uint32_t q = 0; q < count; ++q) {
        const double x = D != 0 ? coordinate(q, axis) : 0.0;
        uint32_t s = 0;
        if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) {
            s = kSlices - 1;
        } else if (x > lo[axis]) {
            s = static_cast<uint32_t>(std::min<double>((x - lo[axis]) * scale, kSlices - 1));
        }
        slice[q] = s;
        ++start[s + 1];
    }
    for (uint32_t s = 0; s < kSlices; ++s) start[s + 1] += start[s];
    std::vector<uint32_t> order(count);
    for (uint32_t q = 0; q < count; ++q) order[start[slice[q]]++] = q;
    return order;
}

}  // namespace kdtree
