// What every contender hands back for one batch of queries, in one form so
// that they can be compared: per query a run of (0-based point, distance)
// pairs, the distance rooted and widened to double. Query i owns entries
// [offsets[i], offsets[i + 1]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvbench {

struct QueryResults {
    std::vector<size_t> offsets{0};
    std::vector<uint32_t> index;
    std::vector<double> distance;

    void add(uint32_t i, double d) {
        index.push_back(i);
        distance.push_back(d);
    }
    void endQuery() { offsets.push_back(index.size()); }
    size_t queries() const { return offsets.size() - 1; }
    size_t count(size_t q) const { return offsets[q + 1] - offsets[q]; }
};

}  // namespace kvbench
