// Every allocation of a call failed in turn: each array creation, as a host
// out of memory would fail it, and each allocation the module makes for
// itself. Such a call must end with the host's out-of-memory error, leave no
// array alive, and leave the module able to give the normal result on the
// next call. Leaks of the module's own memory are the leak checker's to find
// (run.sh runs this under it).
//
// The module also asks for memory it can do without (its leaf-ordered copy
// of the points) through the non-throwing array new, so that the sweep can
// fail those requests too: such a call must succeed with the normal outputs.
// Both kinds of the module's requests are failed through moduleAllocations.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kvHostControl.h"
#include "moduleAllocations.hpp"
#include "modulePath.hpp"
#include "sameOutputs.hpp"
#include "searchHarness.hpp"

namespace {

using kdtree::Mode;

struct SweepCase {
    const char* name;
    Mode mode;
    double value;  // K, or the radius
    double p;
};

// Every mode; the radius and ties cases make one pair of cell rows per query.
const SweepCase kCases[] = {
    {"fixed K", Mode::Knn, 3, 2},
    {"fixed K, every point", Mode::Knn, 30, 1},
    {"ties", Mode::Ties, 2, 2},
    {"radius", Mode::Radius, 0.75, 2},
    {"radius, infinite exponent", Mode::Radius, 0.5, kvGetInf()},
};

struct Totals {
    uint64_t injected = 0;
    uint64_t survived = 0;
};

template <typename T>
kvtest::SearchProblem<T> sweepProblem() {
    // Grid points give ties; one query holds a NaN, so each mode's fill path runs too.
    std::vector<T> Y = kvtest::gridPoints<T>(2, 6, 4, 12);
    Y[3] = static_cast<T>(kvGetNaN());
    return kvtest::SearchProblem<T>(2, kvtest::gridPoints<T>(2, 30, 4, 11), std::move(Y), 4);
}

// One query on many points: the module then reads the tree lazily, as the walks reach it.
template <typename T>
kvtest::SearchProblem<T> fewQueriesProblem() {
    return kvtest::SearchProblem<T>(2, kvtest::gridPoints<T>(2, 600, 8, 13), kvtest::gridPoints<T>(2, 1, 8, 14), 4);
}

// One kind of fault: fail the n-th allocation of its kind from now on (0:
// none), and count those made since.
struct FaultKind {
    const char* name;
    void (*failNth)(uint64_t n);
    uint64_t (*count)();
};

const FaultKind kHostCreations{"array creations", kvFailNthAllocation, kvAllocationCount};
const FaultKind kModuleAllocations{"the module's own allocations", moduleAllocations::failNth,
                                   moduleAllocations::count};

template <typename T>
void sweep(const FaultKind& kind, const kvtest::SearchProblem<T>& problem, const char* problemName,
           Totals& totals) {
    SCOPED_TRACE(problemName);
    for (const SweepCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const kdtree::SearchInputs inputs = problem.inputs(c.mode, c.value, c.p);
        const kv::Module& module = kvtest::searchModule();

        kind.failNth(0);
        const kv::CallResult normal = module.call(2, inputs.handles());
        const uint64_t allocations = kind.count();
        ASSERT_TRUE(normal.ok()) << normal.error->identifier;
        // A K-nearest call of one query with a small K holds its stack, leaf
        // buffer, order and list inside its own objects: none of its memory
        // is the module's to ask for. Every other call asks for some.
        const bool needsNone = std::string(problemName) == "one query" && c.mode == Mode::Knn && c.value <= 16;
        if (allocations == 0) {
            EXPECT_TRUE(needsNone) << "no allocation to fail";
            continue;
        }

        for (uint64_t n = 1; n <= allocations; ++n) {
            const uint64_t liveBefore = kvLiveArrayCount();
            kind.failNth(n);
            {
                const kv::CallResult failed = module.call(2, inputs.handles());
                ASSERT_FALSE(failed.ok()) << "allocation " << n << " of " << allocations << " did not fail the call";
                EXPECT_EQ(failed.error->identifier, "kv:outOfMemory") << failed.error->message;
                EXPECT_TRUE(failed.outputs.empty());
            }
            ++totals.injected;
            const bool nothingLeft = kvLiveArrayCount() == liveBefore;
            EXPECT_TRUE(nothingLeft) << "arrays left alive after failing allocation " << n;

            kind.failNth(0);
            const kv::CallResult after = module.call(2, inputs.handles());
            const ::testing::AssertionResult same = kvtest::sameOutputs(after, normal);
            EXPECT_TRUE(same) << "the call after failing allocation " << n;
            if (nothingLeft && same) ++totals.survived;
        }
    }
}

void sweepAll(const FaultKind& kind) {
    Totals totals;
    sweep(kind, sweepProblem<double>(), "many queries", totals);
    sweep(kind, sweepProblem<float>(), "many queries", totals);
    sweep(kind, fewQueriesProblem<double>(), "one query", totals);
    sweep(kind, fewQueriesProblem<float>(), "one query", totals);
    kind.failNth(0);
    std::printf("fault sweep: %s: %llu faults injected, %llu survived with nothing lost\n", kind.name,
                static_cast<unsigned long long>(totals.injected), static_cast<unsigned long long>(totals.survived));
    EXPECT_EQ(totals.survived, totals.injected);
}

TEST(FaultSweep, EveryCreationFailsCleanlyInEveryMode) { sweepAll(kHostCreations); }

// The module's own memory: its tree model, search order, node stacks and
// candidate lists, in every mode and on both tree views.
TEST(FaultSweep, EveryModuleAllocationFailsCleanlyInEveryMode) {
    kvtest::searchModule();
    ASSERT_TRUE(moduleAllocations::findModule());
    sweepAll(kModuleAllocations);
}

}  // namespace

namespace {

// Every memory request the module may be refused without an error, failed in
// turn: the call must give exactly the outputs it gives with the memory.
template <typename T>
void sweepOptionalMemory(const kvtest::SearchProblem<T>& problem, const char* problemName, Totals& totals) {
    SCOPED_TRACE(problemName);
    for (const SweepCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const kdtree::SearchInputs inputs = problem.inputs(c.mode, c.value, c.p);
        const kv::Module& module = kvtest::searchModule();

        moduleAllocations::failNthNothrowRequest(0);
        const kv::CallResult normal = module.call(2, inputs.handles());
        const uint64_t requests = moduleAllocations::nothrowRequests();
        ASSERT_TRUE(normal.ok()) << normal.error->identifier;
        for (uint64_t n = 1; n <= requests; ++n) {
            moduleAllocations::failNthNothrowRequest(n);
            const kv::CallResult refused = module.call(2, inputs.handles());
            ++totals.injected;
            const ::testing::AssertionResult same = kvtest::sameOutputs(refused, normal);
            EXPECT_TRUE(same) << "refusing request " << n << " of " << requests;
            if (same) ++totals.survived;
        }
        moduleAllocations::failNthNothrowRequest(0);
    }
}

// 100 queries on 4096 3-D points in leaves of 16: too few for the copy at
// K = 1 (100 x 32 < 4096) but enough with K = 30 weighing each query ten
// times, which the kCases' "every point" case brings. Spread over the whole
// grid, or gathered in one corner of it.
template <typename T>
kvtest::SearchProblem<T> spreadQueriesProblem(bool spread) {
    return kvtest::SearchProblem<T>(3, kvtest::gridPoints<T>(3, 4096, 16, 17),
                                    kvtest::uniformPoints<T>(3, 100, 18, 0, spread ? 15 : 1.5), 16);
}

// Many queries on few points: the module copies the leaves' points, and a
// call refused that memory reads them in place. The 9-D problem takes the
// dimension at run time.
TEST(FaultSweep, RefusedLeafCopyGivesTheSameOutputs) {
    Totals totals;
    sweepOptionalMemory(sweepProblem<double>(), "many queries", totals);
    sweepOptionalMemory(sweepProblem<float>(), "many queries", totals);
    const kvtest::SearchProblem<double> nineD(9, kvtest::gridPoints<double>(9, 200, 4, 15),
                                              kvtest::gridPoints<double>(9, 40, 4, 16), 4);
    sweepOptionalMemory(nineD, "9-D", totals);
    sweepOptionalMemory(fewQueriesProblem<double>(), "one query", totals);
    sweepOptionalMemory(spreadQueriesProblem<double>(true), "queries weighed by K", totals);
    sweepOptionalMemory(spreadQueriesProblem<float>(true), "queries weighed by K", totals);
    std::printf("fault sweep: the leaf copy refused %llu times, %llu gave the normal outputs\n",
                static_cast<unsigned long long>(totals.injected), static_cast<unsigned long long>(totals.survived));
    EXPECT_GT(totals.injected, 0u) << "no call asked for its leaf copy";
    EXPECT_EQ(totals.survived, totals.injected);
}

}  // namespace

namespace {

// A call that would pay for the copy only by K's weight asks for it only when
// its queries spread over the tree: the same queries gathered in one corner
// ask for the memory of the spread test alone, and both calls give the
// brute-force oracle's outputs.
TEST(FaultSweep, QueriesWeighedByKCopyOnlyWhenSpread) {
    kvtest::searchModule();
    ASSERT_TRUE(moduleAllocations::findModule());
    const uint32_t k = 30;
    for (const bool spread : {true, false}) {
        SCOPED_TRACE(spread ? "spread" : "gathered");
        const kvtest::SearchProblem<double> problem = spreadQueriesProblem<double>(spread);
        moduleAllocations::failNthNothrowRequest(0);
        const kv::CallResult result = problem.run(Mode::Knn, k, 2);
        EXPECT_EQ(moduleAllocations::nothrowRequests(), spread ? 2u : 1u);
        kvtest::expectMatrices(result, problem.expected(Mode::Knn, k, 2), k);
        moduleAllocations::failNthNothrowRequest(0);
        (void)problem.run(Mode::Knn, 1, 2);
        EXPECT_EQ(moduleAllocations::nothrowRequests(), 0u) << "K = 1 copies as many queries only on fewer points";
    }
}

}  // namespace
