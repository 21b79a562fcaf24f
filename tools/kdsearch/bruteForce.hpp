// The demo's own check: a plain scan over every training point, written
// independently of the module. Distances are computed in the precision of
// the points, coordinate by coordinate in order; neighbours are ordered by
// distance, then by point number.
#pragma once

#include <cstdint>
#include <vector>

#include "searchInputs.hpp"

namespace kdsearch {

struct ScanResult {
    std::vector<double> index;     // 1-based
    std::vector<double> distance;
};

// `train` holds n points of dim coordinates, point after point; `query` one point.
template <typename T>
ScanResult bruteForceScan(const std::vector<T>& train, uint32_t dim, const T* query, kdtree::Mode mode,
                          double value, double p);

}  // namespace kdsearch
