// Rows of a C-ordered table copied out in a chosen order, in one pass: a
// host without C++ (numpy through ctypes) copies each row by a call of its
// own, which for rows of a few values costs more than the reads. Positions
// are checked before anything is written, so a refused call leaves the
// target as it was.
#pragma once

#include <cstdint>

#include "kv.h"

extern "C" {
// Copies row positions[i] of `source`, a table of sourceRows rows of
// rowBytes bytes each, to row i of `target`, for every i < count. Returns 0;
// non-zero, having written nothing, when a position is not a row of source
// or a pointer that count needs is null.
KV_API int kvGatherRows(const void* source, uint64_t sourceRows, uint64_t rowBytes, const int64_t* positions,
                        uint64_t count, void* target);
}
