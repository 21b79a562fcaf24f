// sortAscendingRuns, the sort of the point numbers tied with a K-th
// distance, against std::sort: for counts on both sides of every group of
// sixteen that the ranking compares side by side and of the largest count it
// ranks, for the ascending runs that leaf scans give and for values in any
// order, with numbers on both sides of 2^31 (the ranking compares them as
// signed numbers with the sign bit flipped).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "search/tiesSearch.hpp"

namespace {

// n distinct numbers drawn from `pool`, in `runs` ascending runs that
// interleave (runs = 0: in any order).
std::vector<uint32_t> tiedNumbers(size_t n, size_t runs, const std::vector<uint32_t>& pool, std::mt19937& draws) {
    std::vector<uint32_t> picked = pool;
    std::shuffle(picked.begin(), picked.end(), draws);
    picked.resize(n);
    if (runs == 0) return picked;
    std::vector<std::vector<uint32_t>> parts(runs);
    for (size_t i = 0; i < n; ++i) parts[i % runs].push_back(picked[i]);
    std::vector<uint32_t> v;
    for (std::vector<uint32_t>& part : parts) {
        std::sort(part.begin(), part.end());
        v.insert(v.end(), part.begin(), part.end());
    }
    return v;
}

TEST(SortAscendingRuns, SortsAsStdSort) {
    std::mt19937 draws(11);
    std::vector<uint32_t> small(100000);
    std::iota(small.begin(), small.end(), 0u);
    std::vector<uint32_t> wide;
    for (uint32_t d = 0; d < 300; ++d) {
        wide.insert(wide.end(), {d, 0x7FFFFFFFu - d, 0x80000000u + d, 0xFFFFFFFEu - d});
    }
    const size_t counts[] = {0, 1, 2, 3, 15, 16, 17, 20, 31, 32, 33, 37, 47, 48, 49, 63, 64, 65, 100, 300};
    for (const std::vector<uint32_t>* pool : {&small, &wide}) {
        for (size_t n : counts) {
            for (size_t runs : {0, 1, 2, 4, 5}) {
                SCOPED_TRACE(std::to_string(n) + " numbers, " + std::to_string(runs) + " runs" +
                             (pool == &wide ? ", about 2^31" : ""));
                std::vector<uint32_t> v = tiedNumbers(n, runs, *pool, draws);
                std::vector<uint32_t> expected = v;
                std::sort(expected.begin(), expected.end());
                std::vector<uint32_t> scratch;
                kdsearch::sortAscendingRuns(v.data(), v.size(), scratch);
                EXPECT_EQ(v, expected);
            }
        }
    }
}

}  // namespace
