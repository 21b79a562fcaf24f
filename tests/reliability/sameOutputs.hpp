// Equality of two calls' outputs to the bit: the same classes, the same
// dimensions, the same bytes, and the same set and unset cells, recursively.
// A call repeated after a fault or on another thread must give exactly this.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvHost.hpp"

namespace kvtest {

inline ::testing::AssertionResult sameArray(const kvArray* a, const kvArray* b, const std::string& where) {
    if ((a == nullptr) != (b == nullptr)) return ::testing::AssertionFailure() << where << ": set/unset differs";
    if (a == nullptr) return ::testing::AssertionSuccess();
    if (kvGetClassIDStored(a) != kvGetClassIDStored(b)) return ::testing::AssertionFailure() << where << ": class";
    if (kv::dims(a) != kv::dims(b)) return ::testing::AssertionFailure() << where << ": dimensions";
    const uint32_t n = kvGetNumberOfElements(a);
    if (kvGetClassIDStored(a) == kvCELL_CLASS) {
        for (uint32_t i = 0; i < n; ++i) {
            auto r = sameArray(kvGetCell(a, i), kvGetCell(b, i), where + " cell " + std::to_string(i));
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (n != 0 && std::memcmp(kvGetDataPtr(a), kvGetDataPtr(b), n * kvGetElementSize(a)) != 0)
        return ::testing::AssertionFailure() << where << ": values";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameOutputs(const kv::CallResult& a, const kv::CallResult& b) {
    if (a.ok() != b.ok()) return ::testing::AssertionFailure() << "one call failed, the other did not";
    if (!a.ok()) {
        if (a.error->identifier != b.error->identifier) return ::testing::AssertionFailure() << "error identifiers";
        return ::testing::AssertionSuccess();
    }
    if (a.outputs.size() != b.outputs.size()) return ::testing::AssertionFailure() << "output counts";
    for (size_t i = 0; i < a.outputs.size(); ++i) {
        auto r = sameArray(a.outputs[i].get(), b.outputs[i].get(), "output " + std::to_string(i));
        if (!r) return r;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kvtest
