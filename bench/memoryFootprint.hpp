// The memory one contender needs, measured in a process of its own so that
// no other contender's freed memory can be reused unseen: a child forked from
// the benchmark (holding the data sets, which are not counted) builds the
// contender's index from scratch and makes each of the row's calls (twice:
// the second is measured).
// Reported: the resident growth from building the index, and per call the
// peak resident growth above the level before the call, up to the moment its
// clock stops (the search's own buffers and its outputs; not the conversion
// of the results for the comparison). Sizes are in pages touched, as the
// kernel counts them, after the allocator has handed back its free memory.
#pragma once

#include <functional>
#include <vector>

#include "stopwatch.hpp"

namespace kvbench {

struct Footprint {
    bool measured = false;
    double indexMiB = 0;
    std::vector<double> callMiB;  // one per call; negative when the peak could not be reset
};

using MeasuredCall = std::function<void(Lap&)>;

// `prepare` runs in the child: it builds the index and returns the calls,
// which own what they need of it.
Footprint measureFootprint(const std::function<std::vector<MeasuredCall>()>& prepare);

}  // namespace kvbench
