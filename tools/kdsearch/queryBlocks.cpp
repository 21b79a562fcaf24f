// Blocks are sized for the module's per-call set-up: each call re-reads the
// whole tree, so blocks are large. The slab order is kdtree::slabOrder.
#include "queryBlocks.hpp"

#include <algorithm>

#include "slabOrder.hpp"

namespace kdsearch {

namespace {

// About two blocks per thread, and never so small that the set-up outweighs
// the searching: the threads take the next block as they finish. Above the
// largest, a call of 10^6 points or more converts the whole tree and may copy
// its points into leaf order, memory that every thread's call holds at once.
constexpr size_t kMinBlock = 1024;
constexpr size_t kMaxBlock = 16384;

}  // namespace

size_t blockCount(size_t queries, unsigned threads) {
    threads = std::max(1u, threads);
    const size_t perBlock = (queries + size_t(threads) * 2 - 1) / (size_t(threads) * 2);
    const size_t size = std::clamp(perBlock, kMinBlock, kMaxBlock);
    return (queries + size - 1) / size;
}

std::vector<uint32_t> slabOrder(const PointSet& queries) {
    if (queries.precision == Precision::Double) return kdtree::slabOrder(queries.doubles.data(), queries.dim, queries.count);
    return kdtree::slabOrder(queries.singles.data(), queries.dim, queries.count);
}

}  // namespace kdsearch
