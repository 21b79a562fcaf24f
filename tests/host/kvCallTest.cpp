// The call layer's guarantees, shown with a test module that misbehaves on
// purpose: outputs are owned by the caller on success; on any error (host
// error, escaped C++ exception, non-standard throw, host out of memory) the
// error arrives with identifier and message and nothing the call created
// survives; arrays the module drops are freed either way; load failures are
// reported, and a module can be unloaded after it has been called.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kvCall.h"
#include "kvHost.hpp"
#include "kvHostControl.h"
#include "kvHostError.hpp"
#include "qltamsel_res.hpp"

namespace {

using kv::Array;

enum Mode {
    kEcho = 0,
    kRaiseAfterWork,
    kThrowBadAlloc,
    kLeakAndReturn,
    kThrowNonStd,
    kHugeArray,
    kRows,
    kTooManyInputs,
    kReturnInput,
    kSameOutputTwice,
    kLongMessage,
};

class CallTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(kvLiveArrayCount(), live_) << "arrays leaked or freed twice"; }

    kv::CallResult run(Mode mode, int nOutputs, std::vector<const kvArray*> rest = {}) {
        const Array m = kv::makeScalar(mode);
        rest.insert(rest.begin(), m.get());
        return module_.call(nOutputs, rest);
    }

    uint64_t live_ = kvLiveArrayCount();
    kv::Module module_{KV_TEST_MODULE};
};

TEST_F(CallTest, SuccessHandsOutputsToTheCaller) {
    const Array a = kv::makeDouble(2, 2, {1, 2, 3, 4});
    const Array b = kv::makeScalar(-1);
    kv::CallResult r = run(kEcho, 3, {a.get(), b.get()});
    ASSERT_TRUE(r.ok()) << r.error->identifier;
    ASSERT_EQ(r.outputs.size(), 3u);
    EXPECT_EQ(kv::toDoubles(r.outputs[0].get()), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(kv::dims(r.outputs[0].get()), (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(kv::toDoubles(r.outputs[1].get()), (std::vector<double>{-1}));
    EXPECT_EQ(r.outputs[2], nullptr) << "a slot the module left alone stays null";

    kv::CallResult zero = run(kEcho, 0, {a.get()});
    ASSERT_TRUE(zero.ok());
    ASSERT_EQ(zero.outputs.size(), 1u) << "zero outputs still get one slot";
}

// Up to four outputs live inside the result, more on the heap: either way
// each slot keeps its array, also once the result has been moved.
TEST_F(CallTest, OutputsKeepTheirSlotsAtEveryCount) {
    std::vector<Array> values;
    std::vector<const kvArray*> echoed;
    for (int i = 0; i < 6; ++i) {
        values.push_back(kv::makeScalar(10.0 + i));
        echoed.push_back(values.back().get());
    }
    for (const int nOutputs : {1, 4, 5, 7}) {
        SCOPED_TRACE(nOutputs);
        std::vector<kv::CallResult> kept;
        kept.push_back(run(kEcho, nOutputs, echoed));
        kept.reserve(8);  // moves the result
        const kv::CallResult& r = kept.front();
        ASSERT_TRUE(r.ok()) << r.error->identifier;
        ASSERT_EQ(r.outputs.size(), size_t(nOutputs));
        for (int i = 0; i < nOutputs && i < 6; ++i) {
            EXPECT_EQ(kv::toDoubles(r.outputs[size_t(i)].get()), (std::vector<double>{10.0 + i})) << i;
        }
        if (nOutputs > 6) {
            EXPECT_EQ(r.outputs[6], nullptr);
        }
        size_t visited = 0;
        for (const Array& out : r.outputs) visited += out != nullptr ? 1 : 0;
        EXPECT_EQ(visited, size_t(std::min(nOutputs, 6)));
    }
}

TEST_F(CallTest, DroppedArraysAreFreedAfterSuccess) {
    kv::CallResult r = run(kLeakAndReturn, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(kvLiveArrayCount(), live_ + 1) << "only the output survives the call";
    EXPECT_EQ(kvGetScalar(r.outputs[0].get()), 42.0);
}

TEST_F(CallTest, CellOfRowsSurvivesWithAllItsRows) {
    const Array shape = kv::makeDouble(1, 2, {3000, 4});
    kv::CallResult r = run(kRows, 1, {shape.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(kvLiveArrayCount(), live_ + 1 + 3001) << "the shape input, the cell and its rows";
    const kvArray* last = kvGetCell(r.outputs[0].get(), 2999);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(kv::toDoubles(last), (std::vector<double>{2999000, 2999001, 2999002, 2999003}));
}

// Each failure kind must come back as an error with the right identifier and
// a message, with every output null and every array of the call freed.
TEST_F(CallTest, EveryFailureIsAnErrorAndFreesTheCall) {
    const tamsel::KDTreeSearcher::orvik::BadNumNN badNumNN;
    struct Case {
        Mode mode;
        std::string identifier;
        std::string message;  // empty: any non-empty message
    };
    const Case cases[] = {
        {kRaiseAfterWork, badNumNN.identifier(), badNumNN.message()},
        {kThrowBadAlloc, kvCALL_UNHANDLED_EXCEPTION_ID, std::bad_alloc().what()},
        {kThrowNonStd, kvCALL_UNHANDLED_EXCEPTION_ID, ""},
        {kHugeArray, kv::kOutOfMemoryId, ""},
        // Handing back an input or one array twice would make the caller free it twice.
        {kReturnInput, "kv:badOutput", ""},
        {kSameOutputTwice, "kv:badOutput", ""},
        // Cut to the buffer, never inside a UTF-8 sequence.
        {kLongMessage, kvCALL_UNHANDLED_EXCEPTION_ID, std::string(1022, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        kv::CallResult r = run(c.mode, 2);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, c.identifier);
        if (c.message.empty()) {
            EXPECT_FALSE(r.error->message.empty());
        } else {
            EXPECT_EQ(r.error->message, c.message);
        }
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(kvLiveArrayCount(), live_);
    }
}

TEST_F(CallTest, CArgumentsAreNulledAndErrorsFilled) {
    const Array mode = kv::makeScalar(kRaiseAfterWork);
    const kvArray* inputs[] = {mode.get()};
    kvArray* outputs[2] = {reinterpret_cast<kvArray*>(0x1), reinterpret_cast<kvArray*>(0x1)};
    kvCallError error;
    kvModule* m = kvModuleLoad(KV_TEST_MODULE, &error);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(kvModuleCall(m, 2, outputs, 1, inputs, &error), 0);
    EXPECT_EQ(outputs[0], nullptr);
    EXPECT_EQ(outputs[1], nullptr);
    EXPECT_STREQ(error.identifier, "tamsel:KDTreeSearcher:orvik:BadNumNN");
    EXPECT_NE(kvModuleCall(m, 1, outputs, 1, inputs, nullptr), 0) << "a null error pointer is allowed";
    kvModuleUnload(m);
    EXPECT_NE(kvModuleCall(nullptr, 1, outputs, 0, nullptr, &error), 0);
}

// A null handle would be read by the module without a test; the call layer
// refuses it before the module runs, wherever it stands among the inputs.
TEST_F(CallTest, NullInputsAreRefusedBeforeTheModuleRuns) {
    const Array mode = kv::makeScalar(kEcho);
    const Array x = kv::makeScalar(1);
    struct Case {
        std::vector<const kvArray*> inputs;
        const char* position;
    };
    const Case cases[] = {
        {{nullptr, x.get()}, "Input 1 of 2"},
        {{mode.get(), nullptr}, "Input 2 of 2"},
        {{mode.get(), x.get(), nullptr}, "Input 3 of 3"},
    };
    kvCallError error{};
    kvModule* m = kvModuleLoad(KV_TEST_MODULE, &error);
    ASSERT_NE(m, nullptr);
    for (const Case& c : cases) {
        kvArray* outputs[2] = {nullptr, nullptr};
        const uint64_t created = kvAllocationCount();
        EXPECT_NE(kvModuleCall(m, 2, outputs, static_cast<int>(c.inputs.size()), c.inputs.data(), &error), 0);
        EXPECT_STREQ(error.identifier, kvCALL_BAD_ARGUMENT_ID);
        EXPECT_NE(std::string(error.message).find(c.position), std::string::npos) << error.message;
        EXPECT_EQ(kvAllocationCount(), created) << "the module ran";
        EXPECT_EQ(outputs[0], nullptr);
    }
    kvArray* outputs[1] = {nullptr};
    EXPECT_NE(kvModuleCall(m, 1, outputs, 2, nullptr, &error), 0) << "no input array at all";
    EXPECT_STREQ(error.identifier, kvCALL_BAD_ARGUMENT_ID);
    // With no inputs declared there is nothing to refuse: the module runs (and
    // this one fails for want of its mode input).
    EXPECT_NE(kvModuleCall(m, 1, outputs, 0, nullptr, &error), 0);
    EXPECT_STREQ(error.identifier, kvCALL_UNHANDLED_EXCEPTION_ID);
    kvModuleUnload(m);
}

TEST_F(CallTest, DeclaredInputCountMayDifferFromInputsGiven) {
    const Array x = kv::makeScalar(0);
    const Array mode = kv::makeScalar(kTooManyInputs);
    EXPECT_TRUE(module_.call(1, 2, {mode.get(), x.get()}).ok());
    kv::CallResult r = module_.call(1, 17, {mode.get(), x.get()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "tamsel:KDTreeSearcher:orvik:BadNumberOfInputs");
}

TEST_F(CallTest, FaultInjectedDuringTheCallIsAnOutOfMemoryError) {
    const Array mode = kv::makeScalar(kRows);
    const Array shape = kv::makeDouble(1, 2, {50, 3});
    // The module creates the cell, then one row per query: 51 creations.
    for (uint64_t n : {1u, 2u, 25u, 51u}) {
        kvFailNthAllocation(n);
        kv::CallResult r = module_.call(1, {mode.get(), shape.get()});
        kvFailNthAllocation(0);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error->identifier, kv::kOutOfMemoryId) << n;
        EXPECT_EQ(kvLiveArrayCount(), live_ + 2) << "only the two inputs remain; creation " << n;
    }
}

TEST_F(CallTest, CallsOnThreadsAreIndependent) {
    std::vector<std::thread> threads;
    std::vector<int> okCounts(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const Array shape = kv::makeDouble(1, 2, {200, 2});
            for (int i = 0; i < 20; ++i) {
                // Odd threads fail every call; even threads succeed. Neither disturbs the other.
                kv::CallResult r = (t % 2 == 0) ? run(kRows, 1, {shape.get()}) : run(kRaiseAfterWork, 1);
                okCounts[static_cast<std::size_t>(t)] += r.ok() ? 1 : 0;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(okCounts, (std::vector<int>{20, 0, 20, 0}));
}

TEST(ModuleLoad, FailuresAreLoadErrors) {
    kvCallError error;
    EXPECT_EQ(kvModuleLoad("/nonexistent/module.so", &error), nullptr);
    EXPECT_STREQ(error.identifier, kvCALL_LOAD_ERROR_ID);
    EXPECT_NE(std::string(error.message).find("/nonexistent/module.so"), std::string::npos);

    EXPECT_EQ(kvModuleLoad(KV_NOENTRY_MODULE, &error), nullptr);
    EXPECT_STREQ(error.identifier, kvCALL_LOAD_ERROR_ID);
    EXPECT_NE(std::string(error.message).find("kvxFunction"), std::string::npos);
    EXPECT_EQ(dlopen(KV_NOENTRY_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "a refused module is unloaded";

    EXPECT_EQ(kvModuleLoad(nullptr, nullptr), nullptr);
    EXPECT_THROW(kv::Module("/nonexistent/module.so"), std::runtime_error);
}

TEST(ModuleLoad, ModuleUnloadsAfterCalls) {
    {
        kv::Module module(KV_TEST_MODULE);
        const Array mode = kv::makeScalar(kRaiseAfterWork);
        EXPECT_FALSE(module.call(1, {mode.get()}).ok());
        const Array echo = kv::makeScalar(kLeakAndReturn);
        EXPECT_TRUE(module.call(1, {echo.get()}).ok());
    }
    EXPECT_EQ(dlopen(KV_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the module stays mapped after unload (unique symbols or leaked references)";
}

}  // namespace
