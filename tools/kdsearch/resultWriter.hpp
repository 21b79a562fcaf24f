// The neighbours as the bytes of an output file. CSV: one row per query,
// "n,i_1,...,i_n,d_1,...,d_n" (the count, the 1-based point numbers, the
// distances), the same layout in every mode. Distances are written in the
// shortest form that reads back to the same value of the search's precision.
// .npy (fixed-K only): a structured array of one record per query with fields
// 'index' (int64, K) and 'distance' (float64 or float32, K).
#pragma once

#include <string>

#include "neighbourSearch.hpp"
#include "pointSet.hpp"

namespace kdsearch {

enum class OutputFormat { Csv, Npy };

// .npy when the name ends in .npy, CSV otherwise (standard output included).
OutputFormat formatForName(const std::string& name);

std::string formatCsv(const Neighbours& result, Precision precision);
// Every query must have the same number K of neighbours.
std::string formatNpy(const Neighbours& result, Precision precision, size_t k);

}  // namespace kdsearch
