// The driver of one call, instantiated for double and single precision
// points: the input phase, the mode selection, the query loop of the mode and
// the common end that hands over or discards the second output.
#pragma once

#include "kv.h"

namespace kdsearch {

template <typename T>
void runSearch(int nOutputs, kvArray** outputs, const kvArray** inputs);

extern template void runSearch<double>(int, kvArray**, const kvArray**);
extern template void runSearch<float>(int, kvArray**, const kvArray**);

}  // namespace kdsearch
