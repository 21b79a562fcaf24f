// The neighbours as the bytes of an output file. CSV: one row per query,
// "n,i_1,...,i_n,d_1,...,d_n" (the count, the 1-based point numbers, the
// distances), the same layout in every mode. Distances are written in the
// shortest form that reads back to the same value of the search's precision.
// .npy (fixed-K only): a structured array of one record per query with fields
// 'index' (int64, K) and 'distance' (float64 or float32, K). Both are
// written a block of queries at a time, so the bytes never sit whole in memory.
#pragma once

#include <string>

#include "neighbourSearch.hpp"
#include "pointSet.hpp"

namespace kdsearch {

enum class OutputFormat { Csv, Npy };

// .npy when the name ends in .npy, CSV otherwise (standard output included).
OutputFormat formatForName(const std::string& name);

class OutputFile;
class ProgressBar;

// Both report the queries written to `progress`.
void writeCsv(const Neighbours& result, Precision precision, OutputFile& out, ProgressBar& progress);
// Every query must have the same number K of neighbours.
void writeNpy(const Neighbours& result, Precision precision, size_t k, OutputFile& out, ProgressBar& progress);

}  // namespace kdsearch
