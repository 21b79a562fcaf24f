// The module as a host calls it: the points and queries as host arrays, the
// tree from the host-side builder, the sixteen inputs assembled before the
// clock starts, and one call through the call layer timed whole (the module's
// input phase, searches and output creation). Outputs are read back after the
// clock stops. The points' host array is the host's data, lent by the caller:
// it is not part of the module's index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "benchData.hpp"
#include "bruteScan.hpp"
#include "kdTreeBuilder.hpp"
#include "kvHost.hpp"
#include "queryResults.hpp"
#include "stopwatch.hpp"

namespace kvbench {

// `cols` points of `rows` values each, copied into a host array.
kv::Array hostPoints(uint32_t rows, uint32_t cols, const double* v);
kv::Array hostPoints(uint32_t rows, uint32_t cols, const float* v);

template <typename T>
class ModuleContender {
public:
    // `x` holds `points` as the host's D-by-nx array and must outlive this.
    ModuleContender(const kv::Module& module, const kvArray* x, const std::vector<T>& points, uint32_t dim,
                    const kdtree::BuildOptions& build);

    // The first ny of `queries` (D values each) in one call; `lap` times the call.
    QueryResults run(const T* queries, uint32_t ny, Mode mode, double value, Lap& lap) const;
    // The same, one call each; `lap` times the loop of calls.
    QueryResults runOnePerCall(const T* queries, uint32_t ny, uint32_t k, Lap& lap) const;
    // `calls` calls of K = 1, each with one query that holds NaN, which the
    // module does not search: what a call costs before and around its
    // searches (the input phase, the tree view it prepares, a filler row).
    void runInputPhase(uint32_t calls, Lap& lap) const;

private:
    const kv::Module& module_;
    const kvArray* x_;
    uint32_t dim_;
    std::vector<kv::Array> tree_;
};

}  // namespace kvbench
