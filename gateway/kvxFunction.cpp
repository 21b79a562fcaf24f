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

}  // namespace

extern "C" __attribute__((visibility("default"))) void kvxFunction(int nOutputs, kvArray** outputs, int nInputs,
                                                                 const kvArray** inputs) {
    using namespace kdsearch;
    if (nInputs != kInputCount) raise<msg::BadNumberOfInputs>();
    if (nOutputs > kMaxOutputs) raise<msg::TooManyOutputs>();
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
