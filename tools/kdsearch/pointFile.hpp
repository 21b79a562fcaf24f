// Reading a file of points, CSV or .npy (told apart by the .npy magic, not by
// the name; "-" is standard input). Every failure is one CliError line naming
// the file, and for CSV the line and column of the offending field.
#pragma once

#include <cstdint>
#include <string>

#include "pointSet.hpp"

namespace kdsearch {

class ProgressBar;

// Reports the bytes read to `progress` when it is given.
PointSet readPointFile(const std::string& path, Precision precision, ProgressBar* progress = nullptr);

// The size of the file at `path` when it is a regular file, else 0.
uint64_t inputSize(const std::string& path);

// The CSV reader on text already in memory; `name` is used in messages.
PointSet parseCsvPoints(const std::string& text, const std::string& name, Precision precision);

}  // namespace kdsearch
