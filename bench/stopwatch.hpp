// The benchmark's one clock: wall time of single-threaded work, read with a
// monotonic clock so that no adjustment of the system time enters a ratio. A
// Lap is one timed part of a contender's run; when the run is being measured
// for memory, the lap also takes the peak resident size at the moment the
// clock stops, before the contender converts its results.
#pragma once

#include <chrono>

#include "residentMemory.hpp"

namespace kvbench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Lap {
    bool samplePeak = false;
    double seconds = 0;
    long peakKiB = 0;

    void stop(Clock::time_point start) {
        seconds = since(start);
        if (samplePeak) peakKiB = peakResidentKiB();
    }
};

}  // namespace kvbench
