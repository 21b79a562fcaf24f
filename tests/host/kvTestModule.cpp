// A module for the call-layer tests. Input 0 is a mode number; each mode
// misbehaves in one way a real module could (raises a host error mid-work,
// lets a C++ exception escape, creates arrays it never hands back), so the
// tests can show what the call layer guarantees for each.
#include <new>
#include <stdexcept>
#include <string>

#include "kv.h"
#include "qltamsel_res.hpp"

namespace {

enum Mode {
    kEcho = 0,          // output i: a copy of input i+1 (double)
    kRaiseAfterWork,    // create arrays (one as output, some in a cell), then raise BadNumNN
    kThrowBadAlloc,     // create arrays, then throw std::bad_alloc
    kLeakAndReturn,     // create arrays it drops, return one 1-by-1 output
    kThrowNonStd,       // create an array, then throw an int
    kHugeArray,         // request an array too large for the host
    kRows,              // output 0: an n-by-1 cell of 1-by-k double rows (n, k from input 1)
    kTooManyInputs,     // raise BadNumberOfInputs unless exactly 2 inputs, without reading them
    kReturnInput,       // output 0: input 0 itself
    kSameOutputTwice,   // outputs 0 and 1: one new array
    kLongMessage,       // throw a message longer than the error buffer, a 2-byte UTF-8 character across its end
};

kvArray* copyDouble(const kvArray* in) {
    kvArray* out = kvCreateNumericMatrix_730(kvGetM(in), kvGetN(in), kvDOUBLE_CLASS, kvREAL);
    const double* src = static_cast<const double*>(kvGetData(in));
    double* dst = static_cast<double*>(kvGetData(out));
    for (uint32_t i = 0, n = kvGetNumberOfElements(in); i < n; ++i) dst[i] = src[i];
    return out;
}

void rows(kvArray** outputs, const kvArray* shape) {
    const double* s = static_cast<const double*>(kvGetData(shape));
    const uint32_t n = static_cast<uint32_t>(s[0]);
    const uint32_t k = static_cast<uint32_t>(s[1]);
    outputs[0] = kvCreateCellMatrix_730(n, 1);
    for (uint32_t r = 0; r < n; ++r) {
        kvArray* row = kvCreateNumericMatrix_730(1, k, kvDOUBLE_CLASS, kvREAL);
        double* d = static_cast<double*>(kvGetData(row));
        for (uint32_t j = 0; j < k; ++j) d[j] = r * 1000.0 + j;
        kvSetCell_730(outputs[0], r, row);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void kvxFunction(int nOutputs, kvArray** outputs, int nInputs,
                                                                   const kvArray** inputs) {
    if (nInputs < 1) throw std::invalid_argument("test module: no mode input");
    switch (static_cast<int>(kvGetScalar(inputs[0]))) {
    case kEcho:
        for (int i = 0; i < nOutputs && i + 1 < nInputs; ++i) outputs[i] = copyDouble(inputs[i + 1]);
        return;
    case kRaiseAfterWork: {
        outputs[0] = kvCreateNumericMatrix_730(3, 3, kvDOUBLE_CLASS, kvREAL);
        kvArray* cell = kvCreateCellMatrix_730(2, 1);
        kvSetCell_730(cell, 0, kvCreateString("row"));
        kvSetCell_730(cell, 1, kvCreateNumericMatrix_730(1, 4, kvSINGLE_CLASS, kvREAL));
        kvCreateLogicalMatrix_730(5, 5);
        kvErrMsgId(tamsel::KDTreeSearcher::orvik::BadNumNN());
    }
    case kThrowBadAlloc:
        outputs[0] = kvCreateNumericMatrix_730(2, 2, kvDOUBLE_CLASS, kvREAL);
        kvCreateCellMatrix_730(1, 1);
        throw std::bad_alloc();
    case kLeakAndReturn:
        for (int i = 0; i < 10; ++i) kvCreateNumericMatrix_730(1, 8, kvDOUBLE_CLASS, kvREAL);
        kvSetCell_730(kvCreateCellMatrix_730(1, 1), 0, kvCreateString("dropped"));
        outputs[0] = kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL);
        static_cast<double*>(kvGetData(outputs[0]))[0] = 42.0;
        return;
    case kThrowNonStd:
        outputs[0] = kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL);
        throw 7;
    case kHugeArray:
        outputs[0] = kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL);
        outputs[0] = kvCreateNumericMatrix_730(1u << 16, 1u << 16, kvDOUBLE_CLASS, kvREAL);
        return;
    case kRows:
        rows(outputs, inputs[1]);
        return;
    case kTooManyInputs:
        if (nInputs != 2) kvErrMsgId(tamsel::KDTreeSearcher::orvik::BadNumberOfInputs());
        return;
    case kReturnInput:
        outputs[0] = const_cast<kvArray*>(inputs[0]);
        return;
    case kSameOutputTwice:
        outputs[0] = kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL);
        if (nOutputs > 1) outputs[1] = outputs[0];
        return;
    case kLongMessage:
        throw std::runtime_error(std::string(1022, 'a') + "\xc3\xa9" + std::string(100, 'b'));
    default:
        throw std::invalid_argument("test module: unknown mode");
    }
}
