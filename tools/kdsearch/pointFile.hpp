// Reading a file of points, CSV or .npy (told apart by the .npy magic, not by
// the name). Every failure is one CliError line naming the file, and for CSV
// the line and column of the offending field.
#pragma once

#include <string>

#include "pointSet.hpp"

namespace kdsearch {

PointSet readPointFile(const std::string& path, Precision precision);

// The CSV reader on text already in memory; `name` is used in messages.
PointSet parseCsvPoints(const std::string& text, const std::string& name, Precision precision);

}  // namespace kdsearch
