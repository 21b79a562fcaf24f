// The module as a host calls it: the points and queries as host arrays, the
// tree from the host-side builder, the sixteen inputs assembled before the
// clock starts, and one call through the call layer timed whole (the module's
// input phase, searches and output creation). Outputs are read back after the
// clock stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "benchData.hpp"
#include "bruteScan.hpp"
#include "kdTreeBuilder.hpp"
#include "kvHost.hpp"
#include "queryResults.hpp"

namespace kvbench {

template <typename T>
class ModuleContender {
public:
    ModuleContender(const kv::Module& module, const std::vector<T>& points, const std::vector<T>& queries,
                    uint32_t dim, const kdtree::BuildOptions& build);

    // Queries [0, ny) in one call; `seconds` receives the call's wall time.
    QueryResults run(uint32_t ny, Mode mode, double value, double& seconds) const;
    // Queries [0, ny), one call each; `seconds` receives the loop's wall time.
    QueryResults runOnePerCall(uint32_t ny, uint32_t k, double& seconds) const;

private:
    const kv::Module& module_;
    const std::vector<T>& queries_;
    uint32_t dim_;
    kv::Array x_;
    std::vector<kv::Array> tree_;
};

}  // namespace kvbench
