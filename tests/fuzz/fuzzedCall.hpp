// One search-module call decoded from fuzzer bytes: the inputs, the input
// and output counts, an allocation fault to inject, and, for a call whose
// tree is well formed, what the answer check needs to know about it. The
// decoding favours calls that pass the early checks (a tree from the
// host-side builder, matching classes and shapes) and then damages a few
// inputs, values or tree links, so that the deep paths of the input checks
// and the searches are reached as often as the shallow ones. Every array the
// call holds is owned by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvHost.hpp"
#include "searchInputs.hpp"
#include "stepwiseSearch.hpp"

namespace kvfuzz {

// What a call whose tree is well formed asks for, as the answer check reads
// it. Well formed: every input but the tree's own values is as the host would
// pass it (the NaN flags may be flipped), and the tree keeps to what the
// module's caller guarantees: cut dimensions and children are whole numbers
// in range, each node is reached once from the root, and every leaf lists
// whole point numbers in 1..nx. Its cut values, boxes and NXNoNAN count may
// be anything.
struct WellFormedCall {
    kdtree::Mode mode = kdtree::Mode::Knn;
    double numNN = 0;          // K as given (fixed-K and ties modes)
    double p = 2;              // Exp as given
    double radius = 0;         // the radius as given (radius mode)
    double nxNoNaN = 0;        // the NXNoNAN count as given
    std::vector<uint8_t> wasNaNY;  // the flags as given
    kvtest::NodeTable tree;    // the node arrays as passed
    // The builder's boxes, unchanged: every box holds the points listed below
    // it and leaf boxes meet only at the cuts, so a prune or an early stop
    // drops only points farther than its bound.
    bool boxesHoldTheirPoints = false;
};
// Which memory request of the call fails: one of the host's array creations,
// one of the module's own allocations, or one of its requests for memory it
// can do without.
enum class Fault { None, HostCreation, ModuleAllocation, OptionalMemory };

struct FuzzedCall {
    std::vector<kv::Array> inputs;          // sixteen, in the module's order, never null
    std::vector<const kvArray*> handles;    // the same, as the call layer takes them
    int nOutputs = 2;
    int nInputs = 16;                       // as passed to the module (handles are padded past 16)
    Fault fault = Fault::None;
    uint64_t faultAt = 0;                   // the call's n-th request of that kind fails (1-based)
    bool wellFormed = false;                // the tree and every input but K, P and the flags are sound
    WellFormedCall plan;                    // meaningful when wellFormed
};

FuzzedCall decodeCall(const uint8_t* data, size_t size);

}  // namespace kvfuzz
