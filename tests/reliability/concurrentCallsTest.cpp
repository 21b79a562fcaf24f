// Many threads calling the module at once through one loaded module, each on
// its own points and queries, in every mode and both element types: every
// result must equal, to the bit, the one a serial call gave. Run under the
// thread checker in CI, this also shows the module keeps no shared state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sameOutputs.hpp"
#include "searchHarness.hpp"

namespace {

using kdtree::Mode;

constexpr unsigned kThreads = 12;
constexpr unsigned kRounds = 8;

// One thread's work: both types, every mode, a serial reference for each.
struct ThreadWork {
    std::unique_ptr<kvtest::SearchProblem<double>> doubles;
    std::unique_ptr<kvtest::SearchProblem<float>> singles;
    std::vector<kdtree::SearchInputs> calls;
    std::vector<kv::CallResult> reference;
    std::vector<std::string> mismatches;
};

template <typename T>
std::unique_ptr<kvtest::SearchProblem<T>> problemFor(unsigned thread) {
    // Thread by thread, other sizes, dimensions and bucket sizes, so the threads' trees differ;
    // every fourth thread has one query on many points, which the module reads lazily.
    const uint32_t D = 1 + thread % 3;
    const bool fewQueries = thread % 4 == 3;
    const uint32_t nx = fewQueries ? 500 + thread : 40 + 13 * thread;
    const uint32_t ny = fewQueries ? 1 : 9;
    std::vector<T> X = thread % 2 == 0 ? kvtest::gridPoints<T>(D, nx, 5, 100 + thread)
                                       : kvtest::clusteredPoints<T>(D, nx, 3, 100 + thread);
    std::vector<T> Y = kvtest::uniformPoints<T>(D, ny, 200 + thread, -3, 3);
    return std::make_unique<kvtest::SearchProblem<T>>(D, std::move(X), std::move(Y), 1 + thread % 7);
}

template <typename T>
void addCalls(const kvtest::SearchProblem<T>& problem, std::vector<kdtree::SearchInputs>& calls) {
    calls.push_back(problem.inputs(Mode::Knn, 4, 2));
    calls.push_back(problem.inputs(Mode::Knn, 1, kvGetInf()));
    calls.push_back(problem.inputs(Mode::Ties, 3, 1));
    calls.push_back(problem.inputs(Mode::Radius, 1.5, 2));
    calls.push_back(problem.inputs(Mode::Radius, 0.8, 3));
}

TEST(ConcurrentCalls, EveryModeOnManyThreadsMatchesSerialCalls) {
    const kv::Module& module = kvtest::searchModule();
    std::vector<ThreadWork> work(kThreads);
    for (unsigned t = 0; t < kThreads; ++t) {
        ThreadWork& w = work[t];
        w.doubles = problemFor<double>(t);
        w.singles = problemFor<float>(t);
        addCalls(*w.doubles, w.calls);
        addCalls(*w.singles, w.calls);
        for (const kdtree::SearchInputs& c : w.calls) {
            w.reference.push_back(module.call(2, c.handles()));
            ASSERT_TRUE(w.reference.back().ok()) << w.reference.back().error->message;
        }
    }

    // All threads wait at the start line, so their calls overlap.
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadWork& w = work[t];
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (unsigned round = 0; round < kRounds; ++round)
                for (size_t i = 0; i < w.calls.size(); ++i) {
                    const kv::CallResult r = module.call(2, w.calls[i].handles());
                    const ::testing::AssertionResult same = kvtest::sameOutputs(r, w.reference[i]);
                    if (!same) w.mismatches.push_back("call " + std::to_string(i) + ": " + same.message());
                }
        });
    }
    for (std::thread& th : threads) th.join();
    for (unsigned t = 0; t < kThreads; ++t)
        for (const std::string& m : work[t].mismatches) ADD_FAILURE() << "thread " << t << ", " << m;
}

}  // namespace
