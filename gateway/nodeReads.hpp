// Reads of the caller's node arrays with the checks that keep every later
// read inside the arrays: a child number names a node, a cut dimension names
// a coordinate, a leaf's Idx cell is a dense numeric array whose values name
// columns of X. Shared by the eager tree model, which reads every node once
// per call, and the lazy view, which reads a node when a walk reaches it, so
// that both raise the same identifier for the same fault.
#pragma once

#include <cstdint>
#include <vector>

#include "gateway/hostArrays.hpp"
#include "gateway/raise.hpp"
#include "kv.h"
#include "search/conversions.hpp"

namespace kdsearch {

struct NodeArrays {
    uint32_t numNodes;
    const double* cutDim;
    const double* cutVal;
    const double* leftChildren;
    const double* rightChildren;
    const uint8_t* leafNode;
    const kvArray* const* idx;  // numNodes cell elements, null when unset
    const double* lowerBounds;  // D values per node
    const double* upperBounds;
};

// A 1-based number stored as a double, as a 0-based index below `count`, or
// `count` itself when the number names none. A value in [1, count + 1)
// truncates to a valid number directly, which is what a well-formed tree
// holds; any other value takes the general conversion, which may still wrap
// it to a valid number.
inline uint32_t numberIndex(double number, uint32_t count) noexcept {
    if (number >= 1.0 && number < static_cast<double>(count) + 1.0) return static_cast<uint32_t>(number) - 1;
    const uint32_t n = truncToUint32(number);
    return n == 0 || n > count ? count : n - 1;
}

// A 1-based node number as a 0-based index, checked against numNodes.
inline uint32_t childIndex(double number, uint32_t numNodes) {
    const uint32_t n = numberIndex(number, numNodes);
    if (n == numNodes) raise<msg::BadChildrenValue>();
    return n;
}

// A 1-based cut dimension as a 0-based one, checked against D.
inline uint32_t cutDimIndex(double number, uint32_t D) {
    const uint32_t d = numberIndex(number, D);
    if (d == D) raise<msg::BadCutDimValue>();
    return d;
}

// Appends the 0-based point indices of one leaf cell, read as elements of
// type E: each value truncated, then checked to name a column of X.
template <typename E>
void appendLeafPoints(const kvArray* cell, uint32_t nx, std::vector<uint32_t>& points) {
    const E* values = dataOf<E>(cell);
    const uint32_t count = kvGetNumberOfElements(cell);
    const double end = static_cast<double>(nx) + 1.0;
    const size_t first = points.size();
    points.resize(first + count);
    uint32_t* out = points.data() + first;
    // Values in [1, nx + 1) truncate to a valid number directly: one pass
    // converts them all without a branch per value. Only a cell holding any
    // other value (which may still wrap to a valid number) takes the general
    // conversion.
    bool direct = true;
    for (uint32_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(values[i]);
        const bool inRange = (v >= 1.0) & (v < end);
        direct &= inRange;
        out[i] = (inRange ? static_cast<uint32_t>(v) : 1u) - 1;
    }
    if (direct) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = truncToUint32(static_cast<double>(values[i]));
        if (number == 0 || number > nx) raise<msg::BadIdxValue>();
        out[i] = number - 1;
    }
}

inline void appendLeaf(const kvArray* cell, uint32_t nx, std::vector<uint32_t>& points) {
    if (cell == nullptr || kvIsSparse(cell)) raise<msg::BadIdxCell>();
    switch (kvStoredClassID(cell)) {
        case kvDOUBLE_CLASS: return appendLeafPoints<double>(cell, nx, points);
        case kvSINGLE_CLASS: return appendLeafPoints<float>(cell, nx, points);
        case kvINT8_CLASS: return appendLeafPoints<int8_t>(cell, nx, points);
        case kvUINT8_CLASS: return appendLeafPoints<uint8_t>(cell, nx, points);
        case kvINT16_CLASS: return appendLeafPoints<int16_t>(cell, nx, points);
        case kvUINT16_CLASS: return appendLeafPoints<uint16_t>(cell, nx, points);
        case kvINT32_CLASS: return appendLeafPoints<int32_t>(cell, nx, points);
        case kvUINT32_CLASS: return appendLeafPoints<uint32_t>(cell, nx, points);
        case kvINT64_CLASS: return appendLeafPoints<int64_t>(cell, nx, points);
        case kvUINT64_CLASS: return appendLeafPoints<uint64_t>(cell, nx, points);
        default: raise<msg::BadIdxCell>();
    }
}

}  // namespace kdsearch
