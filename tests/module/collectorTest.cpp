// The two collectors of the K least candidates, offered the same candidates
// in the same order: the sorted one must end with the K least under
// neighborLess, as the heap does, and while full must agree with the heap's
// top after every offer (the search prunes with it). Candidates from a
// small set of distances, so that most of them tie, in double and single.
// And the sort of a radius search's hits against a sort by neighborLess.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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
        bool extremes;  // distances drawn from 0, the least subnormal, ..., the greatest finite and +Inf instead
    };
    const Case cases[] = {
        {2, 50, 3, false, false},   {10, 100, 2, false, false}, {10, 100, 40, false, false},
        {10, 7, 3, false, false},   {10, 10, 1, false, false},  {32, 200, 5, false, false},
        {32, 31, 5, false, false},  {10, 60, 2, true, false},   {8, 8, 3, false, false},
        {8, 80, 4, false, false},   {9, 90, 3, false, false},   {10, 100, 6, false, true},
        {16, 16, 6, false, true},
    };
    const T extremes[] = {T(0), std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::min(), T(1),
                          std::numeric_limits<T>::max(), std::numeric_limits<T>::infinity()};
    std::mt19937 draws(7);
    for (const Case& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", " + std::to_string(c.offered) + " offered, " +
                     std::to_string(c.distances) + " distances");
        std::vector<Neighbor<T>> candidates;
        std::vector<uint32_t> indices(c.offered);
        for (uint32_t i = 0; i < c.offered; ++i) indices[i] = 3 * i + 1;
        std::shuffle(indices.begin(), indices.end(), draws);
        if (c.repeatIndex) indices[c.offered / 2] = indices[0];
        for (uint32_t i : indices) {
            const uint32_t draw = uint32_t(draws() % c.distances);
            candidates.push_back({c.extremes ? extremes[draw] : T(draw), i});
        }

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

// The sort of a radius search's hits (no NaN distance): short lists are
// placed by ranks, lists in order or one step out of it are left to a sort,
// and must all end as a sort by neighborLess leaves them; a point listed
// twice in a leaf gives two identical hits, which must both stay.
TYPED_TEST(Collectors, HitsSortAsNeighborLessOrders) {
    using T = TypeParam;
    enum class Start { Shuffled, Ascending, OneSwap, Descending };
    struct Case {
        uint32_t hits;
        uint32_t distances;  // drawn from 0, 1, ..., distances - 1
        bool repeatHit;  // one hit twice, distance and number alike
        Start start;
    };
    const Case cases[] = {
        {0, 1, false, Start::Shuffled},    {1, 1, false, Start::Shuffled},   {2, 3, false, Start::Descending},
        {5, 2, false, Start::Shuffled},    {10, 1, false, Start::Shuffled},  {10, 40, true, Start::Shuffled},
        {16, 4, true, Start::Shuffled},    {16, 40, false, Start::OneSwap},  {16, 40, false, Start::Ascending},
        {16, 3, false, Start::Descending}, {17, 40, true, Start::Shuffled},  {40, 5, false, Start::Shuffled},
        {2, 1, true, Start::Shuffled},
    };
    std::mt19937 draws(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hits) + " hits, " + std::to_string(c.distances) + " distances, start " +
                     std::to_string(int(c.start)) + (c.repeatHit ? ", one twice" : ""));
        NeighborList<T> hits;
        for (uint32_t i = 0; i < c.hits; ++i) hits.push_back({T(draws() % c.distances) / 4, 5 * i + 2});
        if (c.repeatHit && c.hits > 1) hits[c.hits - 1] = hits[0];
        std::vector<Neighbor<T>> expected = hits;
        std::sort(expected.begin(), expected.end(), kdsearch::neighborLess<T>);
        switch (c.start) {
            case Start::Shuffled: std::shuffle(hits.begin(), hits.end(), draws); break;
            case Start::Ascending: hits = expected; break;
            case Start::OneSwap:
                hits = expected;
                std::swap(hits[3], hits[9]);
                break;
            case Start::Descending: hits.assign(expected.rbegin(), expected.rend()); break;
        }
        kdsearch::sortAscendingNoNaN(hits);
        ASSERT_EQ(hits.size(), expected.size());
        for (size_t j = 0; j < expected.size(); ++j) {
            EXPECT_EQ(hits[j].distance, expected[j].distance) << j;
            EXPECT_EQ(hits[j].index, expected[j].index) << j;
        }
    }
}

}  // namespace
