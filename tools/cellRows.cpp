// Reads the rows of a cell array end to end (see cellRows.hpp).
#include "cellRows.hpp"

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
    const uint32_t count = kvGetNumberOfElements(cell);
    auto* out = static_cast<unsigned char*>(values);
    uint64_t written = 0;
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        const kvArray* row = rowOf(cell, i, classId, ok);
        if (!ok) return 2;
        if (row == nullptr) continue;
        const uint64_t n = kvGetNumberOfElements(row);
        if (n == 0) continue;
        if (n > capacity - written) return 3;
        const size_t size = kvGetElementSize(row);
        std::memcpy(out + written * size, kvGetData(row), static_cast<size_t>(n) * size);
        written += n;
    }
    return 0;
}
