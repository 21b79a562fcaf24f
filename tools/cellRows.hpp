// The rows of a cell array laid end to end, read in one pass. The search
// module answers its radius and ties modes with one row per query in a cell;
// a host without C++ (ctypes) would otherwise visit every element from the
// interpreter, which costs more than the search. Nothing here throws: every
// failure is a non-zero result.
#pragma once

#include <cstdint>

#include "kv.h"

extern "C" {
// offsets[0] = 0 and offsets[i + 1] = offsets[i] + the number of elements of
// cell element i, for every element of `cell` (an unset element counts as
// empty), so `offsets` needs room for one more than the cell's elements.
// Returns 0; non-zero when `cell` is not a cell or a set element is not a
// dense real array of class `classId`.
KV_API int kvCellRowOffsets(const kvArray* cell, int classId, uint64_t* offsets);

// Copies the values of every element of `cell`, in element order, to
// `values`, which has room for `capacity` values of class `classId`. Returns
// 0; non-zero, after the same checks as above, or when they do not fit.
KV_API int kvCellRowValues(const kvArray* cell, int classId, void* values, uint64_t capacity);
}
