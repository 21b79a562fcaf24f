// The driver: reads the inputs, picks the mode once (radius without K, ties
// with K and IncludeTies set, fixed K otherwise), runs it with the exponent's
// metric, and ends every call the same way: the second output is handed over
// only when two outputs were asked for, and destroyed otherwise.
#include "gateway/runSearch.hpp"

#include "gateway/callInputs.hpp"
#include "gateway/queryModes.hpp"
#include "search/distance.hpp"

namespace kdsearch {

template <typename T>
void runSearch(int nOutputs, kvArray** outputs, const kvArray** inputs) {
    CallInputs<T> call;
    readInputs(inputs, call);
    kvArray* second = withMetric(call.p, [&](const auto& metric) {
        if (call.k == 0) return runRadius(call, metric, outputs);
        if (call.tiesRequested) return runTies(call, metric, outputs);
        return runFixedK(call, metric, outputs);
    });
    if (nOutputs >= 2) {
        outputs[1] = second;
    } else {
        kvDestroyArray(second);
    }
}

template void runSearch<double>(int, kvArray**, const kvArray**);
template void runSearch<float>(int, kvArray**, const kvArray**);

}  // namespace kdsearch
