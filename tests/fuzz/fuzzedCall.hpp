// One search-module call decoded from fuzzer bytes: the sixteen inputs and
// the output count. The decoding favours calls that pass the early checks (a
// tree from the host-side builder, matching classes and shapes) and then
// damages a few inputs, values or tree links, so that the deep paths of the
// input checks and the searches are reached as often as the shallow ones.
// Every array the call holds is owned by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvHost.hpp"

namespace kvfuzz {

struct FuzzedCall {
    std::vector<kv::Array> inputs;          // sixteen, in the module's order, never null
    std::vector<const kvArray*> handles;    // the same, as the call layer takes them
    int nOutputs = 2;
};

FuzzedCall decodeCall(const uint8_t* data, size_t size);

}  // namespace kvfuzz
