// Reads the rows of a cell array end to end (see cellRows.hpp).
#include "cellRows.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The element of a cell that holds one row, or null for an unset element;
// `ok` turns false when the element is not a row of the expected class.
const kvArray* rowOf(const kvArray* cell, uint32_t i, int classId, bool& ok) {
    const kvArray* row = kvGetCell(cell, i);
    if (row != nullptr && (kvStoredClassID(row) != classId || kvIsSparse(row) || kvIsComplex(row)))
        ok = false;
    return row;
}

bool isCell(const kvArray* cell) { return cell != nullptr && kvStoredClassID(cell) == kvCELL_CLASS; }

// visit(i, row) for every set element i of `cell`, in order, up to the first
// non-zero result, which is returned; 2 at an element that is not a row of
// class `classId`; else 0.
template <typename Visit>
int forEachRow(const kvArray* cell, int classId, Visit&& visit) {
    const uint32_t count = kvGetNumberOfElements(cell);
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        const kvArray* row = rowOf(cell, i, classId, ok);
        if (!ok) return 2;
        if (row == nullptr) continue;
        if (const int status = visit(i, row); status != 0) return status;
    }
    return 0;
}

// The pairs of kvCellRowPairs from rows of T; false at a value that names no
// point (the test is written so that NaN fails it too).
template <typename T>
bool appendPairs(const kvArray* row, int64_t point, int64_t* first, int64_t* second, uint64_t capacity,
                 uint64_t& found) {
    const T* values = static_cast<const T*>(kvGetData(row));
    const uint32_t n = kvGetNumberOfElements(row);
    const uint64_t rowStart = found;
    for (uint32_t k = 0; k < n; ++k) {
        const double v = static_cast<double>(values[k]);
        if (!(v >= 1.0 && v <= 9007199254740992.0) || v != static_cast<double>(static_cast<int64_t>(v))) return false;
        const int64_t j = static_cast<int64_t>(v) - 1;
        if (j <= point) continue;
        if (found < capacity) {
            first[found] = point;
            second[found] = j;
        }
        ++found;
    }
    // The row's pairs share their first point: ascending in the second, the
    // pairs of all rows are in (first, second) order once the rows are.
    if (found <= capacity) std::sort(second + rowStart, second + found);
    return true;
}

}  // namespace

extern "C" KV_API int kvCellRowOffsets(const kvArray* cell, int classId, uint64_t* offsets) {
    if (!isCell(cell) || offsets == nullptr) return 1;
    const uint32_t count = kvGetNumberOfElements(cell);
    bool ok = true;
    offsets[0] = 0;
    for (uint32_t i = 0; i < count && ok; ++i) {
        const kvArray* row = rowOf(cell, i, classId, ok);
        offsets[i + 1] = offsets[i] + (row == nullptr ? 0 : kvGetNumberOfElements(row));
    }
    return ok ? 0 : 2;
}

extern "C" KV_API int kvCellRowValues(const kvArray* cell, int classId, void* values, uint64_t capacity) {
    if (!isCell(cell) || (values == nullptr && capacity != 0)) return 1;
    auto* out = static_cast<unsigned char*>(values);
    uint64_t written = 0;
    return forEachRow(cell, classId, [&](uint32_t, const kvArray* row) {
        const uint64_t n = kvGetNumberOfElements(row);
        if (n == 0) return 0;
        if (n > capacity - written) return 3;
        const size_t size = kvGetElementSize(row);
        std::memcpy(out + written * size, kvGetData(row), static_cast<size_t>(n) * size);
        written += n;
        return 0;
    });
}

extern "C" KV_API int kvCellRowPairs(const kvArray* cell, int classId, const int64_t* rowPoints, int64_t* first,
                                     int64_t* second, uint64_t capacity, uint64_t* needed) {
    if (!isCell(cell) || (classId != kvDOUBLE_CLASS && classId != kvSINGLE_CLASS) || needed == nullptr) return 1;
    if ((kvGetNumberOfElements(cell) != 0 && rowPoints == nullptr) ||
        (capacity != 0 && (first == nullptr || second == nullptr)))
        return 1;
    uint64_t found = 0;
    const int status = forEachRow(cell, classId, [&](uint32_t i, const kvArray* row) {
        const bool named = classId == kvDOUBLE_CLASS
                               ? appendPairs<double>(row, rowPoints[i], first, second, capacity, found)
                               : appendPairs<float>(row, rowPoints[i], first, second, capacity, found);
        return named ? 0 : 4;
    });
    if (status == 0) *needed = found;
    return status;
}
