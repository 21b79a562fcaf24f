// The rows of a cell array laid end to end, or the pairs of points they
// name, read in one pass. The search module answers its radius and ties
// modes with one row per query in a cell; a host without C++ (ctypes) would
// otherwise visit every element from the interpreter, which costs more than
// the search. Nothing here throws: every failure is a non-zero result.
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

// The pairs (rowPoints[i], v - 1) for every value v of cell element i with
// v - 1 > rowPoints[i], in element order and, within an element, ascending
// in v: for rows of 1-based point numbers (of class `classId`) found for the
// 0-based points rowPoints, each pair of points once, from the lower's row,
// where both rows list the other.
// `rowPoints` holds one entry per element. Up to `capacity` pairs are
// written to first and second; *needed is set to the number of pairs in
// all, so that a caller whose capacity was short can call again with room
// for them. Returns 0; non-zero after the checks of kvCellRowOffsets, or
// for a value that is not a whole number from 1 to 2^53.
KV_API int kvCellRowPairs(const kvArray* cell, int classId, const int64_t* rowPoints, int64_t* first,
                          int64_t* second, uint64_t capacity, uint64_t* needed);
}
