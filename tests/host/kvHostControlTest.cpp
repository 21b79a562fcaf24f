// The host controls other tests rely on: the call scope that frees what a call
// leaves behind, fault injection on the n-th creation, and the per-array byte
// cap. Each test ends with the live-array count where it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "kv.h"
#include "kvHost.hpp"
#include "kvHostControl.h"
#include "kvHostError.hpp"

namespace {

using kv::Array;

class HostControlTest : public ::testing::Test {
protected:
    void TearDown() override {
        kvFailNthAllocation(0);
        kvSetArrayByteLimit(0);
        EXPECT_EQ(kvLiveArrayCount(), live_) << "arrays leaked or freed twice";
    }
    uint64_t live_ = kvLiveArrayCount();
};

void expectOutOfMemory(void (*f)()) {
    try {
        f();
        ADD_FAILURE() << "no error raised";
    } catch (const kv::HostError& e) {
        EXPECT_STREQ(e.identifier().c_str(), kv::kOutOfMemoryId);
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

// ---- Call scope -------------------------------------------------------------------

TEST_F(HostControlTest, ScopeFreesEverythingButTheKeptArrays) {
    const Array before = kv::makeScalar(1);  // created outside the scope: not the scope's to free
    kvBeginCallScope();
    kvArray* kept = kvCreateNumericMatrix_730(2, 2, kvDOUBLE_CLASS, kvREAL);
    kvArray* keptCell = kvCreateCellMatrix_730(1, 2);
    kvSetCell_730(keptCell, 0, kvCreateString("mine"));
    kvArray* droppedCell = kvCreateCellMatrix_730(1, 1);
    kvSetCell_730(droppedCell, 0, kvCreateNumericMatrix_730(1, 9, kvSINGLE_CLASS, kvREAL));
    kvDestroyArray(kvCreateLogicalMatrix_730(3, 3));  // destroyed during the call: not freed again
    kvCreateNumericMatrix_730(4, 4, kvINT32_CLASS, kvREAL);
    EXPECT_EQ(kvLiveArrayCount(), live_ + 7);
    kvArray* const keep[] = {kept, nullptr, keptCell, kept};  // nulls and repeats are harmless
    kvEndCallScope(keep, 4);

    EXPECT_EQ(kvLiveArrayCount(), live_ + 4) << "before, kept, keptCell and its element remain";
    EXPECT_EQ(kv::toDoubles(kvGetCell(keptCell, 0)), (std::vector<double>{'m', 'i', 'n', 'e'}));
    kvDestroyArray(kept);
    kvDestroyArray(keptCell);
}

TEST_F(HostControlTest, ScopeWithNothingKeptFreesEverythingAndCloses) {
    kvBeginCallScope();
    for (int i = 0; i < 5; ++i) kvCreateCellMatrix_730(2, 2);
    kvEndCallScope(nullptr, 0);
    EXPECT_EQ(kvLiveArrayCount(), live_);

    Array after = kv::makeScalar(2);  // the closed scope must not record this
    kvBeginCallScope();
    kvEndCallScope(nullptr, 0);
    EXPECT_EQ(kvGetScalar(after.get()), 2.0);
}

// Module code creates one small row per query and stores most of them in a
// cell, destroying some along the way; the scope's bookkeeping must survive
// arbitrary removal orders. A fixed seed keeps the order reproducible.
TEST_F(HostControlTest, ScopeBookkeepingSurvivesManyRowsAndRemovals) {
    const unsigned seed = 20240611u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    kvBeginCallScope();
    const uint32_t rows = 20000;
    kvArray* cell = kvCreateCellMatrix_730(rows, 1);
    std::vector<kvArray*> loose;
    for (uint32_t r = 0; r < rows; ++r) {
        kvArray* row = kvCreateNumericMatrix_730(1, 1 + r % 5, kvDOUBLE_CLASS, kvREAL);
        switch (rng() % 3) {
        case 0: kvSetCell_730(cell, r, row); break;
        case 1: loose.push_back(row); break;
        default: kvDestroyArray(row); break;
        }
    }
    std::shuffle(loose.begin(), loose.end(), rng);
    for (std::size_t i = 0; i < loose.size() / 2; ++i) kvDestroyArray(loose[i]);
    kvEndCallScope(&cell, 1);
    ASSERT_GT(kvLiveArrayCount(), live_);
    kvDestroyArray(cell);
}

TEST_F(HostControlTest, ScopeIsPerThread) {
    kvBeginCallScope();
    kvArray* fromOtherThread = nullptr;
    std::thread([&] { fromOtherThread = kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL); }).join();
    kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, kvREAL);
    kvEndCallScope(nullptr, 0);
    EXPECT_EQ(kvLiveArrayCount(), live_ + 1) << "only this thread's array belongs to this scope";
    kvDestroyArray(fromOtherThread);
}

// ---- Fault injection -------------------------------------------------------------

// Four creations: the outer cell, its numeric element, the nested cell and its string.
Array buildNested() {
    std::vector<Array> inner;
    inner.push_back(kv::makeString("leaf"));
    std::vector<Array> outer;
    outer.push_back(kv::makeDouble(1, 2, {1, 2}));
    outer.push_back(kv::makeCell(1, 1, std::move(inner)));
    outer.push_back(nullptr);
    return kv::makeCell(3, 1, std::move(outer));
}

TEST_F(HostControlTest, EveryCreationCanFailAndNothingLeaks) {
    kvFailNthAllocation(0);
    buildNested();
    const uint64_t total = kvAllocationCount();
    ASSERT_EQ(total, 4u);
    for (uint64_t n = 1; n <= total; ++n) {
        kvFailNthAllocation(n);
        try {
            buildNested();
            ADD_FAILURE() << "creation " << n << " did not fail";
        } catch (const kv::HostError& e) {
            EXPECT_STREQ(e.identifier().c_str(), kv::kOutOfMemoryId) << n;
        }
        EXPECT_EQ(kvAllocationCount(), n) << "the failure is raised at the n-th creation";
        EXPECT_EQ(kvLiveArrayCount(), live_) << "creation " << n;
    }
    kvFailNthAllocation(total + 1);
    EXPECT_NO_THROW(buildNested());
}

TEST_F(HostControlTest, InjectedFaultFiresOnceAndOnlyOnThisThread) {
    kvFailNthAllocation(2);
    Array first = kv::makeScalar(1);
    std::thread([] {
        EXPECT_EQ(kvAllocationCount(), 0u);
        for (int i = 0; i < 3; ++i) kv::makeScalar(i);  // the other thread has no fault armed
    }).join();
    expectOutOfMemory([] { kv::makeScalar(2); });
    EXPECT_NO_THROW(kv::makeScalar(3));
    EXPECT_EQ(kvAllocationCount(), 3u);
}

TEST_F(HostControlTest, FaultInsideAScopeIsFreedByEndingIt) {
    kvBeginCallScope();
    kvFailNthAllocation(4);
    kvArray* cell = kvCreateCellMatrix_730(3, 1);
    try {
        for (uint32_t i = 0; i < 3; ++i) kvSetCell_730(cell, i, kvCreateNumericMatrix_730(1, 4, kvDOUBLE_CLASS, kvREAL));
        ADD_FAILURE() << "no fault";
    } catch (const kv::HostError&) {
    }
    kvEndCallScope(nullptr, 0);
}

// ---- Byte cap ----------------------------------------------------------------------

// Outside a call a capped creation returns null and records the host's out-of-memory error.
void expectCapped(kvArray* a) {
    EXPECT_EQ(a, nullptr);
    kvDestroyArray(a);
    EXPECT_STREQ(kvLastErrorIdentifier(), kv::kOutOfMemoryId);
}

TEST_F(HostControlTest, ByteCapCountsEveryStoragePlane) {
    kvSetArrayByteLimit(800);
    EXPECT_NE(Array(kvCreateNumericMatrix_730(10, 10, kvDOUBLE_CLASS, kvREAL)), nullptr) << "exactly at the cap";
    expectCapped(kvCreateNumericMatrix_730(101, 1, kvDOUBLE_CLASS, kvREAL));
    expectCapped(kvCreateNumericMatrix_730(10, 6, kvDOUBLE_CLASS, kvCOMPLEX));
    EXPECT_NE(Array(kvCreateNumericMatrix_730(800, 1, kvUINT8_CLASS, kvREAL)), nullptr);
    EXPECT_NE(Array(kvCreateNumericMatrix_730(200, 1, kvSINGLE_CLASS, kvREAL)), nullptr);
    expectCapped(kvCreateCellMatrix_730(101, 1));
    expectCapped(kvCreateString(std::string(801, 'a').c_str()));
    // Sparse: 8 bytes per value, 4 per row index, 4 per column start (n+1).
    EXPECT_NE(Array(kvCreateSparse_730(1000, 19, 60, kvREAL)), nullptr);  // 480+240+80
    expectCapped(kvCreateSparse_730(1000, 20, 60, kvREAL));              // 480+240+84
    expectOutOfMemory([] { kv::makeDouble(101, 1, std::vector<double>(101)); });

    std::thread([] { EXPECT_NE(Array(kvCreateNumericMatrix_730(1000, 1, kvDOUBLE_CLASS, kvREAL)), nullptr); }).join();
    kvSetArrayByteLimit(0);
    EXPECT_NE(Array(kvCreateNumericMatrix_730(1000, 1, kvDOUBLE_CLASS, kvREAL)), nullptr);
}

}  // namespace
