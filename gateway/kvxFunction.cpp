// The module's only exported function: checks the argument counts and the
// two point arrays, then hands the call to the driver for their common
// element type. No input handle is read before the input count is known good.
#include <new>
#include <stdexcept>

#include "gateway/hostArrays.hpp"
#include "gateway/raise.hpp"
#include "gateway/runSearch.hpp"

namespace {

constexpr int kInputCount = 16;
constexpr int kMaxOutputs = 2;

// Asks for every input's header, then for its elements, before the checks
// read them one after another. A call of one query meets a fresh Y, scalars
// and flags that the host made for it and that are out of cache: read in
// the checks' order, each miss would wait for the one before. Only hints;
// a header's data pointer is read as the checks read it.
void prefetchInputs(const kvArray** inputs) noexcept {
    for (int i = 0; i < kInputCount; ++i) {
        const char* header = reinterpret_cast<const char*>(inputs[i]);
        __builtin_prefetch(header);
        __builtin_prefetch(header + sizeof(kvArray) - 1);
    }
    for (int i = 0; i < kInputCount; ++i) __builtin_prefetch(kvGetData(inputs[i]));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void kvxFunction(int nOutputs, kvArray** outputs, int nInputs,
                                                                 const kvArray** inputs) {
    using namespace kdsearch;
    if (nInputs != kInputCount) raise<msg::BadNumberOfInputs>();
    if (nOutputs > kMaxOutputs) raise<msg::TooManyOutputs>();
    prefetchInputs(inputs);
    const kvArray* X = inputs[0];
    const kvArray* Y = inputs[1];
    if (kvIsEmpty(X) || kvIsEmpty(Y)) raise<msg::EmptyXorY>();
    if (kvIsSparse(X) || kvIsSparse(Y)) raise<msg::SparseOrComplexInput>();
    if (kvIsComplex(X) || kvIsComplex(Y)) raise<msg::SparseOrComplexInput>();
    const kvClassID xClass = kvStoredClassID(X);
    // Memory the module cannot get (a container growing, a list reserved
    // beyond what it can hold) fails the call with the host's out-of-memory
    // error. By the time the handler runs, the unwinding has released all
    // the call held.
    try {
        if (xClass == kvDOUBLE_CLASS && kvStoredClassID(Y) == xClass) {
            runSearch<double>(nOutputs, outputs, inputs);
        } else if (xClass == kvSINGLE_CLASS && kvStoredClassID(Y) == xClass) {
            runSearch<float>(nOutputs, outputs, inputs);
        } else {
            raise<msg::BadInputType>();
        }
    } catch (const std::bad_alloc&) {
        raiseOutOfMemory();
    } catch (const std::length_error&) {
        raiseOutOfMemory();
    }
}
