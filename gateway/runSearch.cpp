// The driver: reads the inputs, picks the mode once (radius without K, ties
// with K and IncludeTies set, fixed K otherwise) and the tree view (the lazy
// one for few queries on a large tree, where the input phase left the tree
// unconverted), runs the mode with the exponent's metric, and ends every call
// the same way: the second output is handed over only when two outputs were
// asked for, and destroyed otherwise. The cell modes do not make a second
// output that would only be destroyed: with one output asked for, a radius
// call on every point of a large tree would otherwise create and free a
// distance row per query for nothing.
//
// The Euclidean searches over either view are instantiated for each
// dimension up to 8, so that their coordinate loops unroll (a call of one
// query on the lazy view spends most of its time in them too); every other
// combination takes the dimension at run time.
#include "gateway/runSearch.hpp"

#include <type_traits>

#include "gateway/callInputs.hpp"
#include "gateway/lazyTree.hpp"
#include "gateway/leafOrderedCopy.hpp"
#include "gateway/queryModes.hpp"
#include "search/distance.hpp"

namespace kdsearch {
namespace {

template <uint32_t Dim, typename T, typename Metric, typename Tree>
kvArray* runMode(const CallInputs<T>& call, const Tree& tree, const Metric& metric, kvArray** outputs) {
    if (call.k == 0) return runRadius<Dim>(call, tree, metric, outputs);
    if (call.tiesRequested) return runTies<Dim>(call, tree, metric, outputs);
    return runFixedK<Dim>(call, tree, metric, outputs);
}

template <typename T, typename Metric, typename Tree>
kvArray* runDispatched(const CallInputs<T>& call, const Tree& tree, const Metric& metric, kvArray** outputs) {
    if constexpr (std::is_same_v<Metric, EuclideanMetric<T>>) {
        switch (tree.dim) {
            case 1: return runMode<1>(call, tree, metric, outputs);
            case 2: return runMode<2>(call, tree, metric, outputs);
            case 3: return runMode<3>(call, tree, metric, outputs);
            case 4: return runMode<4>(call, tree, metric, outputs);
            case 5: return runMode<5>(call, tree, metric, outputs);
            case 6: return runMode<6>(call, tree, metric, outputs);
            case 7: return runMode<7>(call, tree, metric, outputs);
            case 8: return runMode<8>(call, tree, metric, outputs);
            default: break;
        }
    }
    return runMode<0>(call, tree, metric, outputs);
}

// Whether the lazy view can serve the call: it learns how many points the
// tree holds only from walks that meet them (a search, or the count of a
// call with no query to search), so a K mode needs a K no larger than X's
// columns (the most a well-formed tree holds).
template <typename T>
bool lazyServes(const CallInputs<T>& call) {
    if (call.treeBuilt) return false;
    return call.k <= call.nx;
}

}  // namespace

template <typename T>
void runSearch(int nOutputs, kvArray** outputs, const kvArray** inputs) {
    CallInputs<T> call;
    readInputs(inputs, call);
    call.distancesWanted = nOutputs >= 2;
    const bool lazy = lazyServes(call);
    if (!lazy) {
        if (!call.treeBuilt) buildEagerTree(call);
        makeLeafOrderedCopy(call);
    }
    kvArray* second = withMetric(call.p, [&](const auto& metric) {
        if (lazy) {
            const LazyTree<T> tree(call.nodeArrays, call.tree.dim, call.nx, call.tree.points);
            return runDispatched(call, tree, metric, outputs);
        }
        return runDispatched(call, call.tree, metric, outputs);
    });
    if (nOutputs >= 2) {
        outputs[1] = second;
    } else if (second != nullptr) {
        kvDestroyArray(second);
    }
}

template void runSearch<double>(int, kvArray**, const kvArray**);
template void runSearch<float>(int, kvArray**, const kvArray**);

}  // namespace kdsearch
