// The two collectors of the K least candidates, offered the same candidates
// in the same order: the sorted one must end with the K least under
// neighborLess, as the heap does, and while full must agree with the heap's
// top after every offer (the search prunes with it). Candidates from a
// small set of distances, so that most of them tie, in double and single.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "search/neighbor.hpp"

namespace {

using kdsearch::KnnCollector;
using kdsearch::Neighbor;
using kdsearch::NeighborList;
using kdsearch::SortedCollector;

template <typename T>
struct Collectors : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Collectors, ElementTypes);

TYPED_TEST(Collectors, SortedKeepsWhatTheHeapKeeps) {
    using T = TypeParam;
    struct Case {
        uint32_t k;
        uint32_t offered;  // fewer than k: the list never fills
        uint32_t distances;  // candidates drawn from 0, 1, ..., distances - 1
        bool repeatIndex;  // one point offered twice
    };
    const Case cases[] = {
        {2, 50, 3, false}, {10, 100, 2, false}, {10, 100, 40, false}, {10, 7, 3, false}, {10, 10, 1, false},
        {32, 200, 5, false}, {32, 31, 5, false}, {10, 60, 2, true},
    };
    std::mt19937 draws(7);
    for (const Case& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", " + std::to_string(c.offered) + " offered, " +
                     std::to_string(c.distances) + " distances");
        std::vector<Neighbor<T>> candidates;
        std::vector<uint32_t> indices(c.offered);
        for (uint32_t i = 0; i < c.offered; ++i) indices[i] = 3 * i + 1;
        std::shuffle(indices.begin(), indices.end(), draws);
        if (c.repeatIndex) indices[c.offered / 2] = indices[0];
        for (uint32_t i : indices) candidates.push_back({T(draws() % c.distances), i});

        NeighborList<T> heapList, sortedList;
        KnnCollector<T> heap(heapList);
        SortedCollector<T> sorted(sortedList);
        heap.reset(c.k);
        sorted.reset(c.k);
        for (const Neighbor<T>& r : candidates) {
            heap.offer(r.distance, r.index);
            sorted.offer(r.distance, r.index);
            ASSERT_EQ(sorted.full(), heap.full());
            if (heap.full()) {
                ASSERT_EQ(sorted.top().distance, heap.top().distance);
                ASSERT_EQ(sorted.top().index, heap.top().index);
            }
        }
        EXPECT_FALSE(sorted.sawNaN());
        heap.finishSorted();
        sorted.finishSorted();
        std::vector<Neighbor<T>> expected = candidates;
        std::sort(expected.begin(), expected.end(), kdsearch::neighborLess<T>);
        expected.resize(std::min<size_t>(c.k, expected.size()));
        ASSERT_EQ(sortedList.size(), expected.size());
        ASSERT_EQ(heapList.size(), expected.size());
        for (size_t j = 0; j < expected.size(); ++j) {
            EXPECT_EQ(sortedList[j].distance, expected[j].distance) << j;
            EXPECT_EQ(sortedList[j].index, expected[j].index) << j;
            EXPECT_EQ(heapList[j].index, expected[j].index) << j;
        }
    }
}

}  // namespace
