// How the tool cuts its queries into blocks, one module call each: how many
// blocks for the threads, and an order of the queries in which
// consecutive ones lie in one slab of space (equal slices of the queries'
// widest coordinate), so that each block's searches share the part of the
// tree they read. The module answers each query on its own, so neither
// choice changes any result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pointSet.hpp"

namespace kdsearch {

// The number of blocks for `queries` queries on `threads` threads; 1 for a
// single call, 0 for no queries.
size_t blockCount(size_t queries, unsigned threads);

// The query numbers in slab order, stable within a slice; queries holding
// NaN or an infinity in the slab coordinate go to the ends.
std::vector<uint32_t> slabOrder(const PointSet& queries);

}  // namespace kdsearch
