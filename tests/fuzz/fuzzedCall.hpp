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

namespace kvfuzz {

// What a call whose tree is well formed asks for, as the answer check reads
// it: every input but the tree's own arrays is as the host would pass it, the
// leaf lists hold valid point numbers, and the links form a tree.
struct WellFormedCall {
    kdtree::Mode mode = kdtree::Mode::Knn;
    double numNN = 0;          // K as given (fixed-K and ties modes)
    double p = 2;              // Exp as given
    double radius = 0;         // the radius as given (radius mode)
    uint32_t nxNoNaN = 0;      // the NXNoNAN count as given
    std::vector<uint8_t> wasNaNY;  // the flags as given (possibly flipped)
    // Per leaf, in node order, its 0-based point indices as listed.
    std::vector<std::vector<uint32_t>> leaves;
    // Every box holds the points listed below it (the builder's boxes), so a
    // prune drops only points farther than its bound.
    bool boxesHoldTheirPoints = false;
    bool boundsInfinite = false;  // every lower bound -Inf and every upper +Inf
    bool rootIsLeaf = false;
    bool pointInTwoLeaves = false;  // some point is listed by two leaves
};

struct FuzzedCall {
    std::vector<kv::Array> inputs;          // sixteen, in the module's order, never null
    std::vector<const kvArray*> handles;    // the same, as the call layer takes them
    int nOutputs = 2;
    int nInputs = 16;                       // as passed to the module (handles are padded past 16)
    uint64_t failAllocation = 0;            // the call's n-th creation fails (0: none)
    bool wellFormed = false;                // the tree and every input but K, P and the flags are sound
    WellFormedCall plan;                    // meaningful when wellFormed
};

FuzzedCall decodeCall(const uint8_t* data, size_t size);

}  // namespace kvfuzz
