// The queries in spatial order: sorted along a Morton (Z-order) curve over
// their bounding box, so that consecutive queries are near each other and
// every contender meets the same locality, whatever grouping of its own it
// does. The order is fixed by the values alone: ties of the curve key keep
// the generation order.
#pragma once

#include <cstdint>
#include <vector>

namespace kvbench {

// `queries` holds `dim` contiguous values per query; the result holds the
// same queries, reordered.
std::vector<double> mortonOrdered(const std::vector<double>& queries, uint32_t dim);

}  // namespace kvbench
