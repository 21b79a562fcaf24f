// Blocks are sized for the module's per-call set-up: each call re-reads the
// whole tree, so blocks are large. The slab order is a counting sort of
// equal slices of the range, one pass to count and one to place, far cheaper
// than ordering the queries exactly; the blocks only need to be slabs.
#include "queryBlocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kdsearch {

namespace {

// About two blocks per thread, and never so small that the set-up outweighs
// the searching: the threads take the next block as they finish. Above the
// largest, a call of 10^6 points or more converts the whole tree and may copy
// its points into leaf order, memory that every thread's call holds at once.
constexpr size_t kMinBlock = 1024;
constexpr size_t kMaxBlock = 16384;
constexpr uint32_t kSlices = 4096;

}  // namespace

size_t blockCount(size_t queries, unsigned threads) {
    threads = std::max(1u, threads);
    const size_t perBlock = (queries + size_t(threads) * 2 - 1) / (size_t(threads) * 2);
    const size_t size = std::clamp(perBlock, kMinBlock, kMaxBlock);
    return (queries + size - 1) / size;
}

std::vector<uint32_t> slabOrder(const PointSet& queries) {
    const uint32_t D = queries.dim;
    const uint32_t ny = queries.count;
    std::vector<double> lo(D, std::numeric_limits<double>::infinity());
    std::vector<double> hi(D, -std::numeric_limits<double>::infinity());
    for (uint32_t q = 0; q < ny; ++q)
        for (uint32_t d = 0; d < D; ++d) {
            const double x = queries.coordinate(q, d);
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
    // A range of no finite width (one finite value, or none) puts every
    // finite query in the first slice.
    const double scale = std::isfinite(widest) && widest > 0 ? (kSlices - 1) / widest : 0.0;
    std::vector<uint32_t> slice(ny);
    std::vector<uint32_t> start(kSlices + 1, 0);
    for (uint32_t q = 0; q < ny; ++q) {
        const double x = D != 0 ? queries.coordinate(q, axis) : 0.0;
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
    std::vector<uint32_t> order(ny);
    for (uint32_t q = 0; q < ny; ++q) order[start[slice[q]]++] = q;
    return order;
}

}  // namespace kdsearch
