// One query's result in the cell modes: a 1-by-n row of 1-based point
// numbers and a 1-by-n row of reported distances, of the class of X, stored
// as element i of the two output cell arrays (which then own them). A call
// that asked for one output has no distance cell, and makes no distance rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "gateway/hostArrays.hpp"
#include "gateway/raise.hpp"
#include "search/neighbor.hpp"

namespace kdsearch {

// The 1-based point number of a 0-based index, formed in double (exact) and
// then given the element type (single rounds above 2^24).
template <typename T>
inline T pointNumber(uint32_t index) noexcept {
    return static_cast<T>(static_cast<double>(index) + 1.0);
}

struct CellOutputs {
    kvArray* indices;
    kvArray* distances;  // null when the call asked for one output
    kvClassID rowClass;
};

// The rows hold the first n entries of `sorted` and after them, when given,
// `tiedCount` points at the one distance `tied` (the ties of a one-walk
// ties search, by ascending index), whose reported distance is computed
// once.
template <typename T, typename Metric>
void writeQueryRows(const NeighborList<T>& sorted, size_t n, const Metric& metric, const CellOutputs& out,
                    uint32_t i, const uint32_t* tiedIndices = nullptr, size_t tiedCount = 0, T tied = T(0)) {
    const size_t total = n + tiedCount;
    if (total > UINT32_MAX) raise<msg::OutputTooLarge>();  // a row's size is a 32-bit count
    const uint32_t columns = static_cast<uint32_t>(total);
    kvArray* indexRow = kvCreateNumericMatrix_730(1, columns, out.rowClass, kvREAL);
    T* indexData = mutableDataOf<T>(indexRow);
    for (size_t j = 0; j < n; ++j) indexData[j] = pointNumber<T>(sorted[j].index);
    for (size_t j = 0; j < tiedCount; ++j) indexData[n + j] = pointNumber<T>(tiedIndices[j]);
    if (out.distances == nullptr) {
        kvSetCell_730(out.indices, i, indexRow);
        return;
    }
    kvArray* distanceRow = kvCreateNumericMatrix_730(1, columns, out.rowClass, kvREAL);
    T* distanceData = mutableDataOf<T>(distanceRow);
    for (size_t j = 0; j < n; ++j) distanceData[j] = metric.finish(sorted[j].distance);
    if (tiedCount != 0) std::fill(distanceData + n, distanceData + total, metric.finish(tied));
    kvSetCell_730(out.indices, i, indexRow);
    kvSetCell_730(out.distances, i, distanceRow);
}

}  // namespace kdsearch
