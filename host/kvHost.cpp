// Host-side conveniences: builders that turn plain vectors into owning arrays,
// readers that turn any numeric array back into vectors, and Module, which
// hands back owned outputs or the raised error. Builders go through the libkv
// creation functions only, so they count for fault injection like any other
// creation and free everything they made when one step fails. Being C++, they
// throw kv::HostError where the C functions return a failure result.
#include "kvHost.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kvHostControl.h"
#include "kvHostError.hpp"

namespace kv {
namespace {

std::size_t checkedCount(uint32_t m, uint32_t n, std::size_t given, const char* what) {
    const std::size_t count = std::size_t{m} * std::size_t{n};
    if (given != count) {
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(given) + " values for a " +
                                    std::to_string(m) + "-by-" + std::to_string(n) + " array");
    }
    return count;
}

// A creation's result as an owning handle; a null result (outside a call) is
// thrown as the failure libkv recorded for it.
Array adopt(kvArray* a) {
    if (a == nullptr) throw HostError(kvLastErrorIdentifier(), kvLastErrorMessage());
    return Array(a);
}

// Rounds to nearest (halves away from zero) and saturates, as the host does
// when it converts to an integer class; NaN becomes 0.
template <typename T>
T toInteger(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The maximum of a 64-bit type is not a double; compare against 2^bits instead.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (r >= upper) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}

template <typename T>
void fillConverted(void* data, const std::vector<double>& values) {
    T* out = static_cast<T*>(data);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            out[i] = static_cast<T>(values[i]);
        } else {
            out[i] = toInteger<T>(values[i]);
        }
    }
}

template <typename T>
void appendAsDoubles(std::vector<double>& out, const void* data, std::size_t count) {
    const T* in = static_cast<const T*>(data);
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<double>(in[i]));
}

}  // namespace

Array makeDouble(uint32_t m, uint32_t n, const std::vector<double>& values) {
    const std::size_t count = checkedCount(m, n, values.size(), "makeDouble");
    Array a = adopt(kvCreateNumericMatrix_730(m, n, kvDOUBLE_CLASS, kvREAL));
    if (count > 0) std::memcpy(kvGetData(a.get()), values.data(), count * sizeof(double));
    return a;
}

Array makeSingle(uint32_t m, uint32_t n, const std::vector<float>& values) {
    const std::size_t count = checkedCount(m, n, values.size(), "makeSingle");
    Array a = adopt(kvCreateNumericMatrix_730(m, n, kvSINGLE_CLASS, kvREAL));
    if (count > 0) std::memcpy(kvGetData(a.get()), values.data(), count * sizeof(float));
    return a;
}

Array makeScalar(double v) { return makeDouble(1, 1, {v}); }

Array makeEmpty(kvClassID classId) {
    switch (classId) {
    case kvCELL_CLASS: return adopt(kvCreateCellMatrix_730(0, 0));
    case kvSTRUCT_CLASS:
    case kvFUNCTION_CLASS: return adopt(kvCreateHostClassMatrix(0, 0, classId, classId));
    default: return adopt(kvCreateNumericMatrix_730(0, 0, classId, kvREAL));
    }
}

Array makeLogical(uint32_t m, uint32_t n, const std::vector<uint8_t>& values) {
    const std::size_t count = checkedCount(m, n, values.size(), "makeLogical");
    Array a = adopt(kvCreateLogicalMatrix_730(m, n));
    uint8_t* out = static_cast<uint8_t*>(kvGetData(a.get()));
    for (std::size_t i = 0; i < count; ++i) out[i] = values[i] != 0 ? 1 : 0;
    return a;
}

Array makeLogicalScalar(bool v) { return makeLogical(1, 1, {static_cast<uint8_t>(v ? 1 : 0)}); }

Array makeNumeric(kvClassID classId, uint32_t m, uint32_t n, const std::vector<double>& values) {
    checkedCount(m, n, values.size(), "makeNumeric");
    if (classId == kvLOGICAL_CLASS) {
        std::vector<uint8_t> flags(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) flags[i] = values[i] != 0 ? 1 : 0;
        return makeLogical(m, n, flags);
    }
    Array a = adopt(kvCreateNumericMatrix_730(m, n, classId, kvREAL));
    void* data = kvGetData(a.get());
    switch (classId) {
    case kvDOUBLE_CLASS: fillConverted<double>(data, values); break;
    case kvSINGLE_CLASS: fillConverted<float>(data, values); break;
    case kvINT8_CLASS: fillConverted<int8_t>(data, values); break;
    case kvUINT8_CLASS: fillConverted<uint8_t>(data, values); break;
    case kvINT16_CLASS: fillConverted<int16_t>(data, values); break;
    case kvUINT16_CLASS: fillConverted<uint16_t>(data, values); break;
    case kvINT32_CLASS: fillConverted<int32_t>(data, values); break;
    case kvUINT32_CLASS: fillConverted<uint32_t>(data, values); break;
    case kvINT64_CLASS: fillConverted<int64_t>(data, values); break;
    case kvUINT64_CLASS: fillConverted<uint64_t>(data, values); break;
    default: throw std::invalid_argument("makeNumeric: class " + std::to_string(classId) + " is not numeric");
    }
    return a;
}

Array makeString(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("makeString: text holds a NUL");
    return adopt(kvCreateString(text.c_str()));
}

Array makeCell(uint32_t m, uint32_t n, std::vector<Array> elements) {
    const std::size_t count = checkedCount(m, n, elements.size(), "makeCell");
    Array cell = adopt(kvCreateCellMatrix_730(m, n));
    for (std::size_t i = 0; i < count; ++i) {
        if (!elements[i]) continue;
        if (kvSetCell_730(cell.get(), static_cast<uint32_t>(i), elements[i].get()) != 0) {
            throw HostError(kvLastErrorIdentifier(), kvLastErrorMessage());
        }
        elements[i].release();  // the cell owns it now
    }
    return cell;
}

Array makeSparseDouble(uint32_t m, uint32_t n, const std::vector<double>& dense) {
    const std::size_t count = checkedCount(m, n, dense.size(), "makeSparseDouble");
    uint32_t nonZeros = 0;
    for (std::size_t i = 0; i < count; ++i) nonZeros += dense[i] != 0.0 ? 1u : 0u;  // NaN is stored
    Array a = adopt(kvCreateSparse_730(m, n, nonZeros, kvREAL));
    double* values = static_cast<double*>(kvGetData(a.get()));
    uint32_t* ir = kvGetIr(a.get());
    uint32_t* jc = kvGetJc(a.get());
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; ++j) {
        jc[j] = k;
        for (uint32_t i = 0; i < m; ++i) {
            const double v = dense[std::size_t{j} * m + i];
            if (v == 0.0) continue;
            values[k] = v;
            ir[k] = i;
            ++k;
        }
    }
    jc[n] = k;
    return a;
}

Array makeComplexDouble(uint32_t m, uint32_t n, const std::vector<double>& re, const std::vector<double>& im) {
    const std::size_t count = checkedCount(m, n, re.size(), "makeComplexDouble");
    checkedCount(m, n, im.size(), "makeComplexDouble (imaginary part)");
    Array a = adopt(kvCreateNumericMatrix_730(m, n, kvDOUBLE_CLASS, kvCOMPLEX));
    if (count > 0) {
        std::memcpy(kvGetData(a.get()), re.data(), count * sizeof(double));
        std::memcpy(kvGetImagData(a.get()), im.data(), count * sizeof(double));
    }
    return a;
}

std::vector<double> toDoubles(const kvArray* a) {
    if (a == nullptr) throw std::invalid_argument("toDoubles: no array");
    const std::size_t count = kvGetNumberOfElements(a);
    std::vector<double> out;
    if (kvIsSparse(a)) {
        // Expanded to the dense element order, so callers need not know the storage.
        out.assign(count, 0.0);
        const uint32_t m = kvGetM(a);
        const uint32_t n = kvGetN(a);
        const uint32_t* ir = kvGetIr(a);
        const uint32_t* jc = kvGetJc(a);
        const double* values = static_cast<const double*>(kvGetData(a));
        for (uint32_t j = 0; j < n; ++j) {
            for (uint32_t k = jc[j]; k < jc[j + 1]; ++k) out[std::size_t{j} * m + ir[k]] = values[k];
        }
        return out;
    }
    out.reserve(count);
    const void* data = kvGetData(a);
    switch (a->_get_class_id_non_trivial()) {
    case kvDOUBLE_CLASS: appendAsDoubles<double>(out, data, count); break;
    case kvSINGLE_CLASS: appendAsDoubles<float>(out, data, count); break;
    case kvINT8_CLASS: appendAsDoubles<int8_t>(out, data, count); break;
    case kvUINT8_CLASS: appendAsDoubles<uint8_t>(out, data, count); break;
    case kvINT16_CLASS: appendAsDoubles<int16_t>(out, data, count); break;
    case kvUINT16_CLASS: appendAsDoubles<uint16_t>(out, data, count); break;
    case kvINT32_CLASS: appendAsDoubles<int32_t>(out, data, count); break;
    case kvUINT32_CLASS: appendAsDoubles<uint32_t>(out, data, count); break;
    case kvINT64_CLASS: appendAsDoubles<int64_t>(out, data, count); break;
    case kvUINT64_CLASS: appendAsDoubles<uint64_t>(out, data, count); break;
    case kvLOGICAL_CLASS:
    case kvCHAR_CLASS: appendAsDoubles<uint8_t>(out, data, count); break;
    default: throw std::invalid_argument("toDoubles: array is not numeric, logical or char");
    }
    return out;
}

std::vector<float> toSingles(const kvArray* a) {
    if (a == nullptr || a->_get_class_id_non_trivial() != kvSINGLE_CLASS || kvIsSparse(a)) {
        throw std::invalid_argument("toSingles: not a single array");
    }
    const float* data = static_cast<const float*>(kvGetData(a));
    return std::vector<float>(data, data + kvGetNumberOfElements(a));
}

std::vector<uint32_t> dims(const kvArray* a) {
    if (a == nullptr) throw std::invalid_argument("dims: no array");
    const uint32_t* d = a->get_dimensions();
    return std::vector<uint32_t>(d, d + kvGetNumberOfDimensions(a));
}

Module::Module(const std::string& path) : module_(nullptr) {
    kvCallError error{};
    module_ = kvModuleLoad(path.c_str(), &error);
    if (module_ == nullptr) throw std::runtime_error(std::string(error.identifier) + ": " + error.message);
}

Module::~Module() { kvModuleUnload(module_); }

CallResult Module::call(int nOutputs, const std::vector<const kvArray*>& inputs) const {
    return call(nOutputs, static_cast<int>(inputs.size()), inputs);
}

CallResult Module::call(int nOutputs, int nInputs, const std::vector<const kvArray*>& inputs) const {
    // A count above the inputs given is padded with empty arrays (the call
    // layer refuses null handles), so a test can claim more inputs than it
    // passes without the module reading past the end.
    std::vector<const kvArray*> padded;
    std::vector<Array> padding;
    const bool pad = nInputs > 0 && static_cast<std::size_t>(nInputs) > inputs.size();
    if (pad) padded = inputs;
    while (pad && static_cast<std::size_t>(nInputs) > padded.size()) {
        padding.push_back(makeEmpty());
        padded.push_back(padding.back().get());
    }
    const kvArray* const* passed = pad ? padded.data() : inputs.data();
    // The slots of a call of a few outputs live on the stack: one allocation
    // fewer per call, which a caller making one call per query pays for
    // every query.
    const std::size_t slotCount = static_cast<std::size_t>(nOutputs > 1 ? nOutputs : 1);
    std::array<kvArray*, 4> fewSlots{};
    std::vector<kvArray*> manySlots(slotCount > fewSlots.size() ? slotCount : 0, nullptr);
    kvArray** slots = slotCount > fewSlots.size() ? manySlots.data() : fewSlots.data();
    // Not zero-filled: the call layer clears it before anything else, so
    // zeroing its 1.3 KB on every call would be wasted.
    kvCallError error;
    CallResult result;
    // Claim the slots' storage before the call: once the call succeeds the
    // outputs must land in owning handles without any further allocation.
    result.outputs.reserve(slotCount);
    const int rc = kvModuleCall(module_, nOutputs, slots, nInputs, passed, &error);
    if (rc != 0) {
        result.error = CallError{error.identifier, error.message};
        return result;
    }
    for (std::size_t i = 0; i < slotCount; ++i) result.outputs.add(slots[i]);
    return result;
}

}  // namespace kv
