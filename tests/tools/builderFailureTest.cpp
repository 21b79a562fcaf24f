// A failure on one of the builder's threads reaches the caller: every memory
// request the helper threads make is failed in turn, and each build must end
// in std::bad_alloc on the calling thread (no terminate, nothing left
// running, nothing leaked: the sanitizer builds check that), and the next
// build must give the whole tree again. This program replaces operator new so
// that requests off the test's own thread can be failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kdTreeBuilder.hpp"
#include "kvHostControl.h"
#include "randomData.hpp"

namespace {

thread_local bool onTestThread = false;
std::atomic<uint64_t> failAt{0};  // the helpers' n-th request from now fails; 0: none
std::atomic<uint64_t> helperRequests{0};

void failHelpersNth(uint64_t n) {
    helperRequests = 0;
    failAt = n;
}

// Out of line, so that the compiler does not pair the free with a new
// expression it sees inlined and warn of a mismatch that is not one.
[[gnu::noinline]] void releaseRequest(void* p) noexcept { std::free(p); }

bool sameBytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

void* operator new(std::size_t size) {
    if (!onTestThread) {
        const uint64_t n = failAt.load();
        if (n != 0 && helperRequests.fetch_add(1) + 1 == n) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { releaseRequest(p); }
void operator delete(void* p, std::size_t) noexcept { releaseRequest(p); }

namespace {

TEST(BuilderFailure, AHelperThreadsFailedRequestReachesTheCaller) {
    onTestThread = true;
    // Large enough for the top nodes to run over chunks on several threads.
    const auto X = kvtest::clusteredPoints<double>(2, 140000, 4, 61, 0.05);
    const kdtree::BuildOptions options{50, kdtree::BoxKind::TightBounds, 4};
    const kdtree::KdTree reference = kdtree::buildKdTree(X.data(), 2, 140000, {50, kdtree::BoxKind::TightBounds, 1});
    // Every request up to 64, then every 1.25-th, until a build makes fewer
    // requests off this thread than the one to fail.
    uint64_t failures = 0;
    for (uint64_t n = 1;; n = n < 64 ? n + 1 : n + n / 4) {
        SCOPED_TRACE(::testing::Message() << "request " << n);
        failHelpersNth(n);
        bool failed = false;
        try {
            const kdtree::KdTree tree = kdtree::buildKdTree(X.data(), 2, 140000, options);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        const uint64_t made = helperRequests.load();
        failHelpersNth(0);
        if (!failed) {
            EXPECT_LT(made, n) << "a failed request went unreported";
            break;
        }
        ++failures;
        const kdtree::KdTree again = kdtree::buildKdTree(X.data(), 2, 140000, options);
        ASSERT_TRUE(sameBytes(again.cutVal, reference.cutVal) && sameBytes(again.lowerBounds, reference.lowerBounds));
    }
    EXPECT_GT(failures, 64u) << "the helpers made fewer requests than expected: were threads used?";
}

TEST(BuilderFailure, TheCEntryReportsItAndWritesNothing) {
    // Any thread's request may fail here, the calling thread's too: on a
    // single CPU the calling thread can build every part before a helper
    // runs, and a failure left to the helpers would then never come.
    onTestThread = false;
    const auto values = kvtest::uniformPoints<double>(2, 20000, 62);
    const kv::Array X = kv::makeDouble(2, 20000, values);
    for (uint64_t n : {1u, 10u, 100u}) {
        SCOPED_TRACE(::testing::Message() << "request " << n);
        const uint64_t live = kvLiveArrayCount();
        std::vector<kvArray*> out(9, nullptr);
        failHelpersNth(n);
        const int status = kvBuildKdTreeOnThreads(X.get(), 10, 1, 4, out.data());
        failHelpersNth(0);
        EXPECT_NE(status, 0);
        for (kvArray* a : out) EXPECT_EQ(a, nullptr);
        EXPECT_EQ(kvLiveArrayCount(), live);
    }
}

}  // namespace
