// The benchmark's one clock: wall time of single-threaded work, read with a
// monotonic clock so that no adjustment of the system time enters a ratio.
#pragma once

#include <chrono>

namespace kvbench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace kvbench
