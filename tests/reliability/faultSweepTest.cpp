// Every allocation of a call failed in turn: each array creation, as a host
// out of memory would fail it, and each allocation the module makes for
// itself. Such a call must end with the host's out-of-memory error, leave no
// array alive, and leave the module able to give the normal result on the
// next call. Leaks of the module's own memory are the leak checker's to find
// (run.sh runs this under it).
//
// The module also asks for memory it can do without (its leaf-ordered copy
// of the points) through the non-throwing array new, which this program
// replaces (the module it loads binds to it) so that the sweep can fail
// those requests too: such a call must succeed with the normal outputs.
//
// The module's other allocations come through operator new, which this
// program replaces too: an allocation is the module's when the code calling
// operator new lies in the module's file (found by address).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kvHostControl.h"
#include "modulePath.hpp"
#include "sameOutputs.hpp"
#include "searchHarness.hpp"

namespace moduleAllocations {

const void* moduleBase = nullptr;  // set once the module is loaded
thread_local uint64_t counted = 0;
thread_local uint64_t failAt = 0;  // 1-based; 0: none fails

bool fromModule(const void* caller) {
    Dl_info info;
    return moduleBase != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == moduleBase;
}

// True when this allocation, made by the code at `caller`, is to fail.
bool fails(const void* caller) {
    if (moduleBase == nullptr || !fromModule(caller)) return false;
    return ++counted == failAt;
}

// The n-th allocation the module makes through operator new from now on
// (1-based) on this thread throws std::bad_alloc; 0 switches it off.
void failNth(uint64_t n) {
    counted = 0;
    failAt = n;
}

uint64_t count() { return counted; }

void findModule() {
    void* handle = dlopen(kvtest::modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the module is not loaded";
    Dl_info info;
    ASSERT_NE(dladdr(dlsym(handle, "kvxFunction"), &info), 0);
    moduleBase = info.dli_fbase;
    dlclose(handle);
}

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

}  // namespace moduleAllocations

void* operator new(std::size_t size) {
    if (moduleAllocations::fails(__builtin_return_address(0))) throw std::bad_alloc();
    void* p = moduleAllocations::allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (moduleAllocations::fails(__builtin_return_address(0))) return nullptr;
    return moduleAllocations::allocate(size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

thread_local uint64_t tNothrowRequests = 0;  // since the last failNthNothrowRequest
thread_local uint64_t tNothrowFailAt = 0;    // 0: none fails

// The n-th non-throwing array request from now on (1-based) on this thread
// gets no memory; 0 switches it off.
void failNthNothrowRequest(uint64_t n) {
    tNothrowRequests = 0;
    tNothrowFailAt = n;
}

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (++tNothrowRequests == tNothrowFailAt) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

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
        ASSERT_GT(allocations, 0u);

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
    moduleAllocations::findModule();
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

        failNthNothrowRequest(0);
        const kv::CallResult normal = module.call(2, inputs.handles());
        const uint64_t requests = tNothrowRequests;
        ASSERT_TRUE(normal.ok()) << normal.error->identifier;
        for (uint64_t n = 1; n <= requests; ++n) {
            failNthNothrowRequest(n);
            const kv::CallResult refused = module.call(2, inputs.handles());
            ++totals.injected;
            const ::testing::AssertionResult same = kvtest::sameOutputs(refused, normal);
            EXPECT_TRUE(same) << "refusing request " << n << " of " << requests;
            if (same) ++totals.survived;
        }
        failNthNothrowRequest(0);
    }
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
    std::printf("fault sweep: the leaf copy refused %llu times, %llu gave the normal outputs\n",
                static_cast<unsigned long long>(totals.injected), static_cast<unsigned long long>(totals.survived));
    EXPECT_GT(totals.injected, 0u) << "no call asked for its leaf copy";
    EXPECT_EQ(totals.survived, totals.injected);
}

}  // namespace
