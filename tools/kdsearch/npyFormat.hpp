// numpy's .npy container: the magic, a version, a Python-literal header
// dictionary (descr, fortran_order, shape) padded so the data starts on a
// 64-byte boundary, then the raw elements. Reading accepts versions 1 to 3;
// writing produces version 1.0, which every numpy reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pointSet.hpp"

namespace kdsearch {

// True when the bytes begin with the .npy magic.
bool looksLikeNpy(const std::string& bytes);

// The points of a 2-D float64 or float32 array (rows are points), in either
// element order, converted to `precision`. Throws CliError naming `name`.
PointSet readNpyPoints(const std::string& bytes, const std::string& name, Precision precision);

// A complete version 1.0 header for data of dtype `descr` (a numpy dtype
// literal, e.g. "'<f8'" or a structured list) and the given shape, C order.
std::string npyHeader(const std::string& descr, const std::vector<uint64_t>& shape);

}  // namespace kdsearch
