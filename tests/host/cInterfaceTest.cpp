// The C interface of libkv and the call layer never lets an exception out to
// its caller, which may be C or Python (ctypes), where one ends the process:
// every exported function is driven into each failure it has, outside a
// module call, and must report it by its result instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kv.h"
#include "kvCall.h"
#include "kvHost.hpp"
#include "kvHostControl.h"
#include "kvHostError.hpp"

namespace {

// Each table row pairs a lambda, which drives one exported function into a failure, with the
// identifier that failure should record. The test runs the rows in order with no call scope open
// and reads kvLastErrorIdentifier straight after each one. Rows that arm a fault or set the byte
// cap undo it before they return, because those settings outlast the lambda and would reach the
// rows after it. The live-array count must end where it began, so a refused creation may leave
// nothing behind.
struct FailingCall {
    const char* name;
    std::function<bool()> call;  // true when the function reported a failure
    const char* identifier;      // what kvLastErrorIdentifier names afterwards, or null
};

// Destroys whatever came back before reporting, so a creation that wrongly succeeds fails its own
// row without also upsetting the live-array count checked at the end.
bool nullAndFreed(kvArray* a) {
    kvDestroyArray(a);
    return a == nullptr;
}

TEST(CInterface, NoExceptionLeavesAnExportedFunction) {
    const kv::Array cell(kvCreateCellMatrix_730(1, 1));
    const kv::Array scalar(kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL));
    // 65536 * 65536 is 2^32, one more than a uint32_t can hold. The lambda captures this array by
    // reference, so it has to outlive the table.
    const uint32_t dims[] = {65536, 65536};
    const std::vector<FailingCall> calls = {
        {"host class resolving to cell", [] { return nullAndFreed(kvCreateHostClassMatrix(1, 1, kvOBJECT_CLASS, kvCELL_CLASS)); },
         "kv:badArgument"},
        {"host class with a built-in id", [] { return nullAndFreed(kvCreateHostClassMatrix(1, 1, kvDOUBLE_CLASS, kvDOUBLE_CLASS)); },
         "kv:badArgument"},
        {"numeric of class cell", [] { return nullAndFreed(kvCreateNumericMatrix_730(1, 1, kvCELL_CLASS, kvREAL)); },
         "kv:badArgument"},
        {"numeric array without dims", [] { return nullAndFreed(kvCreateNumericArray_730(3, nullptr, kvDOUBLE_CLASS, kvREAL)); },
         "kv:badArgument"},
        {"numeric array of 2^32 elements", [&] { return nullAndFreed(kvCreateNumericArray_730(2, dims, kvINT8_CLASS, kvREAL)); },
         kv::kOutOfMemoryId},
        {"logical too large", [] { return nullAndFreed(kvCreateLogicalMatrix_730(65536, 65536)); }, kv::kOutOfMemoryId},
        {"cell too large", [] { return nullAndFreed(kvCreateCellMatrix_730(65536, 65536)); }, kv::kOutOfMemoryId},
        {"sparse of bad complexity", [] { return nullAndFreed(kvCreateSparse_730(2, 2, 1, static_cast<kvComplexity>(3))); },
         "kv:badArgument"},
        {"string under an injected fault",
         [] {
             // Armed for the very next allocation, the one kvCreateString makes, and disarmed with
             // 0 before returning.
             kvFailNthAllocation(1);
             const bool failed = nullAndFreed(kvCreateString("text"));
             kvFailNthAllocation(0);
             return failed;
         },
         kv::kOutOfMemoryId},
        {"storage beyond the byte cap",
         [] {
             // Three doubles need 24 bytes, over the cap of 16. Setting 0 afterwards lifts the
             // cap.
             kvSetArrayByteLimit(16);
             const bool failed = nullAndFreed(kvCreateNumericMatrix_730(3, 1, kvDOUBLE_CLASS, kvREAL));
             kvSetArrayByteLimit(0);
             return failed;
         },
         kv::kOutOfMemoryId},
        {"store out of range", [&] { return kvSetCell_730(cell.get(), 5, nullptr) != 0; }, "kv:badArgument"},
        {"store into a non-cell", [&] { return kvSetCell_730(scalar.get(), 0, nullptr) != 0; }, "kv:badArgument"},
        {"store a cell into itself", [&] { return kvSetCell_730(cell.get(), 0, cell.get()) != 0; }, "kv:badArgument"},
        {"load of a missing file",
         [] {
             // The call layer reports through the kvCallError it is handed, so this row compares
             // the identifier itself and leaves the table's identifier null.
             kvCallError error{};
             return kvModuleLoad("/nonexistent/module.so", &error) == nullptr &&
                    std::string(error.identifier) == kvCALL_LOAD_ERROR_ID;
         },
         nullptr},
        {"call with a null input",
         [&] {
             kvArray* outputs[1] = {nullptr};
             const kvArray* inputs[] = {scalar.get(), nullptr};
             kvCallError error{};
             kvModule* m = kvModuleLoad(KV_TEST_MODULE, &error);
             // A module that fails to load leaves this false, so a load error cannot pass for the
             // refusal of the null second input.
             const bool failed = m != nullptr && kvModuleCall(m, 1, outputs, 2, inputs, &error) != 0 &&
                                 std::string(error.identifier) == kvCALL_BAD_ARGUMENT_ID;
             kvModuleUnload(m);
             return failed;
         },
         nullptr},
    };
    // Taken after cell and scalar exist, so both are in the count before and after.
    const uint64_t live = kvLiveArrayCount();
    for (const FailingCall& c : calls) {
        SCOPED_TRACE(c.name);
        bool failed = false;
        // If the call throws, failed keeps its false from above and the loop still goes on to the
        // remaining rows.
        EXPECT_NO_THROW(failed = c.call());
        EXPECT_TRUE(failed);
        if (c.identifier != nullptr) {
            EXPECT_STREQ(kvLastErrorIdentifier(), c.identifier);
        }
    }
    EXPECT_EQ(kvLiveArrayCount(), live);
    EXPECT_EQ(kvGetCell(cell.get(), 0), nullptr) << "refused stores change nothing";
}

}  // namespace
