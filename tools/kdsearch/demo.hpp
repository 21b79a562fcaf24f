// kdsearch demo: the tool's main job on a data set it makes itself. Fixed
// seed, fixed sizes; coordinates lie on a grid of step 1/1024 so distances
// are exact in both precisions and ties really occur, which lets every
// sampled query be compared with a brute-force scan bit for bit.
#pragma once

#include <string>

#include "commandLine.hpp"

namespace kdsearch {

// Returns the exit status: 0 only when every check matched.
int runDemo(const Options& options, const std::string& modulePath);

}  // namespace kdsearch
