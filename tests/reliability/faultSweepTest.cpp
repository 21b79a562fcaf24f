// Every array creation of a call, failed in turn, as a host out of memory
// would fail it: each such call must end with the host's out-of-memory error,
// leave no array alive, and leave the module able to give the normal result
// on the next call. Leaks of the module's own memory are the leak checker's
// to find (run.sh runs this under it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvHostControl.h"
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

template <typename T>
void sweep(const kvtest::SearchProblem<T>& problem, const char* problemName, Totals& totals) {
    SCOPED_TRACE(problemName);
    for (const SweepCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const kdtree::SearchInputs inputs = problem.inputs(c.mode, c.value, c.p);
        const kv::Module& module = kvtest::searchModule();

        kvFailNthAllocation(0);
        const kv::CallResult normal = module.call(2, inputs.handles());
        const uint64_t creations = kvAllocationCount();
        ASSERT_TRUE(normal.ok()) << normal.error->identifier;
        ASSERT_GT(creations, 0u);

        for (uint64_t n = 1; n <= creations; ++n) {
            const uint64_t liveBefore = kvLiveArrayCount();
            kvFailNthAllocation(n);
            {
                const kv::CallResult failed = module.call(2, inputs.handles());
                ASSERT_FALSE(failed.ok()) << "creation " << n << " of " << creations << " did not fail the call";
                EXPECT_EQ(failed.error->identifier, "kv:outOfMemory") << failed.error->message;
                EXPECT_TRUE(failed.outputs.empty());
            }
            ++totals.injected;
            const bool nothingLeft = kvLiveArrayCount() == liveBefore;
            EXPECT_TRUE(nothingLeft) << "arrays left alive after failing creation " << n;

            kvFailNthAllocation(0);
            const kv::CallResult after = module.call(2, inputs.handles());
            const ::testing::AssertionResult same = kvtest::sameOutputs(after, normal);
            EXPECT_TRUE(same) << "the call after failing creation " << n;
            if (nothingLeft && same) ++totals.survived;
        }
    }
}

TEST(FaultSweep, EveryCreationFailsCleanlyInEveryMode) {
    Totals totals;
    sweep(sweepProblem<double>(), "many queries", totals);
    sweep(sweepProblem<float>(), "many queries", totals);
    sweep(fewQueriesProblem<double>(), "one query", totals);
    sweep(fewQueriesProblem<float>(), "one query", totals);
    kvFailNthAllocation(0);
    std::printf("fault sweep: %llu faults injected, %llu survived with nothing lost\n",
                static_cast<unsigned long long>(totals.injected), static_cast<unsigned long long>(totals.survived));
    EXPECT_EQ(totals.survived, totals.injected);
}

}  // namespace
