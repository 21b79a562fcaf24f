// The fuzz target: every byte string becomes one search-module call through
// the call layer, sometimes with one of the call's memory requests failed
// (an array creation, an allocation of the module's own, or a request for
// memory the module can do without), and the
// call must end in a result or in one of the module's or the host's error
// identifiers, leaving no array alive; a call whose tree is well formed must
// give the answer (or the error) the brute-force oracle predicts. Memory
// errors, undefined behaviour and leaks are the sanitizers' to report; this
// target aborts on what they cannot see: an escaped C++ exception, a foreign
// error identifier, host arrays outliving the call, a wrong answer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>

#include "answerCheck.hpp"
#include "fuzzedCall.hpp"
#include "kvHost.hpp"
#include "kvHostControl.h"
#include "moduleAllocations.hpp"

#ifndef KV_MODULE_FILE
#error "KV_MODULE_FILE must name the module under test"
#endif

namespace {

// Outputs larger than this raise the host's out-of-memory error instead of
// taking the machine's memory: a huge K is a legitimate input.
constexpr uint64_t kArrayByteLimit = uint64_t(64) << 20;

const kv::Module& module() {
    static const std::unique_ptr<kv::Module> m = std::make_unique<kv::Module>(KV_MODULE_FILE);
    return *m;
}

bool acceptedError(const std::string& id) {
    static const std::string moduleIds = "tamsel:KDTreeSearcher:orvik:";
    return id.compare(0, moduleIds.size(), moduleIds) == 0 || id == "kv:outOfMemory";
}

// What the runs tried, printed when the process ends: how many inputs, how
// many of them distinct (by a 64-bit hash of the bytes), and how the calls ended.
struct Tally {
    uint64_t runs = 0;
    uint64_t results = 0;
    uint64_t errors = 0;
    uint64_t checked = 0;  // well-formed calls whose answer or error was compared
    uint64_t faults = 0;   // calls with an injected failure of a memory request
    uint64_t outOfMemory = 0;  // calls that ended in the host's out-of-memory error
    std::unordered_set<uint64_t> distinct;

    void add(const uint8_t* data, size_t size, bool ok) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
        distinct.insert(h ^ size);
        ++runs;
        ++(ok ? results : errors);
    }
    ~Tally() {
        std::fprintf(stderr,
                     "search fuzzer: %llu runs, %zu distinct inputs, %llu results, %llu errors, %llu answers "
                     "checked, %llu with a memory request failed, %llu out of memory\n",
                     static_cast<unsigned long long>(runs), distinct.size(), static_cast<unsigned long long>(results),
                     static_cast<unsigned long long>(errors), static_cast<unsigned long long>(checked),
                     static_cast<unsigned long long>(faults), static_cast<unsigned long long>(outOfMemory));
    }
};

Tally& tally() {
    static Tally t;
    return t;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "search fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Makes the n-th request of the fault's kind fail from now on (0: none).
void armFault(kvfuzz::Fault fault, uint64_t n) {
    switch (fault) {
    case kvfuzz::Fault::None: return;
    case kvfuzz::Fault::HostCreation: return kvFailNthAllocation(n);
    case kvfuzz::Fault::ModuleAllocation: return moduleAllocations::failNth(n);
    case kvfuzz::Fault::OptionalMemory: return moduleAllocations::failNthNothrowRequest(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loaded before the first input, so the fuzzer sees the module's coverage from the start.
    module();
    if (!moduleAllocations::findModule()) fail("cannot find the module's file", KV_MODULE_FILE);
    tally();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvSetArrayByteLimit(kArrayByteLimit);
    const uint64_t liveBefore = kvLiveArrayCount();
    {
        kvfuzz::FuzzedCall call;
        try {
            call = kvfuzz::decodeCall(data, size);
        } catch (const std::exception&) {
            return 0;  // bytes naming an array the host itself cannot make
        }
        const uint64_t liveWithInputs = kvLiveArrayCount();
        {
            armFault(call.fault, call.faultAt);
            const kv::CallResult result = module().call(call.nOutputs, call.nInputs, call.handles);
            armFault(call.fault, 0);
            if (!result.ok() && !acceptedError(result.error->identifier))
                fail("unexpected error", result.error->identifier + ": " + result.error->message);
            tally().add(data, size, result.ok());
            if (call.fault != kvfuzz::Fault::None) ++tally().faults;
            if (!result.ok() && result.error->identifier == "kv:outOfMemory") ++tally().outOfMemory;
            const kvfuzz::AnswerCheck check = kvfuzz::checkAnswer(call, result);
            if (check.compared) ++tally().checked;
            if (!check.mismatch.empty()) fail("wrong answer", check.mismatch);
        }
        if (kvLiveArrayCount() != liveWithInputs)
            fail("arrays left alive by the call", std::to_string(kvLiveArrayCount() - liveWithInputs));
    }
    if (kvLiveArrayCount() != liveBefore) fail("arrays left alive", std::to_string(kvLiveArrayCount() - liveBefore));
    return 0;
}
