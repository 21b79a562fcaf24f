// The fuzz target: every byte string becomes one search-module call through
// the call layer, sometimes with one of the call's creations failed, and the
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
    uint64_t faults = 0;   // calls with an injected allocation failure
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
                     "checked, %llu with an injected allocation failure\n",
                     static_cast<unsigned long long>(runs), distinct.size(), static_cast<unsigned long long>(results),
                     static_cast<unsigned long long>(errors), static_cast<unsigned long long>(checked),
                     static_cast<unsigned long long>(faults));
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loaded before the first input, so the fuzzer sees the module's coverage from the start.
    module();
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
            kvFailNthAllocation(call.failAllocation);
            const kv::CallResult result = module().call(call.nOutputs, call.nInputs, call.handles);
            kvFailNthAllocation(0);
            if (!result.ok() && !acceptedError(result.error->identifier))
                fail("unexpected error", result.error->identifier + ": " + result.error->message);
            tally().add(data, size, result.ok());
            if (call.failAllocation != 0) ++tally().faults;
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
