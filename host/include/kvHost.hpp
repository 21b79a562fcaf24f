// C++ conveniences over libkv and the call layer for host programs and tests:
// owning array handles, builders for arrays of every class, readers for
// outputs, and a Module that returns either outputs or the raised error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv.h"
#include "kvCall.h"

namespace kv {

struct ArrayDeleter {
    void operator()(kvArray* a) const noexcept { kvDestroyArray(a); }
};
using Array = std::unique_ptr<kvArray, ArrayDeleter>;

// Builders. Matrices are filled column-major from `values` (size m*n).
Array makeDouble(uint32_t m, uint32_t n, const std::vector<double>& values);
Array makeSingle(uint32_t m, uint32_t n, const std::vector<float>& values);
Array makeScalar(double v);                               // 1-by-1 double
Array makeEmpty(kvClassID classId = kvDOUBLE_CLASS);      // 0-by-0
Array makeLogical(uint32_t m, uint32_t n, const std::vector<uint8_t>& values);
Array makeLogicalScalar(bool v);
// Any numeric class from doubles, converted element by element.
Array makeNumeric(kvClassID classId, uint32_t m, uint32_t n, const std::vector<double>& values);
Array makeString(const std::string& text);
// Cell column (m-by-1) or matrix; a null entry stays unset.
Array makeCell(uint32_t m, uint32_t n, std::vector<Array> elements);
Array makeSparseDouble(uint32_t m, uint32_t n, const std::vector<double>& dense);
Array makeComplexDouble(uint32_t m, uint32_t n, const std::vector<double>& re, const std::vector<double>& im);

// Readers.
std::vector<double> toDoubles(const kvArray* a);   // any numeric class, element order
std::vector<float> toSingles(const kvArray* a);    // single class only
std::vector<uint32_t> dims(const kvArray* a);

struct CallError {
    std::string identifier;
    std::string message;
};

// The owned outputs of one call, in slot order. A call of up to four
// outputs keeps them inside the object, so that a caller making one call per
// query allocates nothing for them; more go to the heap.
class CallOutputs {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Array* begin() { return slots(); }
    Array* end() { return slots() + size_; }
    const Array* begin() const { return slots(); }
    const Array* end() const { return slots() + size_; }
    Array& operator[](std::size_t i) { return slots()[i]; }
    const Array& operator[](std::size_t i) const { return slots()[i]; }

    // Room for n outputs, claimed before a call so that its outputs can be
    // taken over without any further allocation. Call before the first add.
    void reserve(std::size_t n) {
        if (n > few_.size()) many_.resize(n);
    }
    // Takes over `a`; within the room reserved.
    void add(kvArray* a) { slots()[size_++].reset(a); }

private:
    Array* slots() { return many_.empty() ? few_.data() : many_.data(); }
    const Array* slots() const { return many_.empty() ? few_.data() : many_.data(); }

    std::array<Array, 4> few_;
    std::vector<Array> many_;
    std::size_t size_ = 0;
};

// The result of one call: outputs on success (owned), or the error.
struct CallResult {
    CallOutputs outputs;
    std::optional<CallError> error;
    bool ok() const { return !error.has_value(); }
};

class Module {
public:
    // Throws std::runtime_error when the file cannot be loaded or has no kvxFunction.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CallResult call(int nOutputs, const std::vector<const kvArray*>& inputs) const;
    // Same, with nInputs given separately (it may differ from inputs.size()).
    CallResult call(int nOutputs, int nInputs, const std::vector<const kvArray*>& inputs) const;

private:
    kvModule* module_;
};

}  // namespace kv
