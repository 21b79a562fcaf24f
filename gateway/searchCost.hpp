// How many training points one query's search reads, estimated from the
// dimension alone: a few leaves' worth at low D, growing by a near constant
// factor with every further dimension (the ball of the K-th distance meets
// ever more cells) until a search reads most of the tree. The call's two
// choices of how to hold its data weigh its queries by this estimate:
// whether to copy the leaves' points into leaf order, and whether to convert
// the whole tree (the eager model, which the copy needs) rather than read it
// as the walks reach it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kdsearch {

// Read off the leaf copy's break-even, module alone on 10^6 uniform points
// with leaves of 50 (the copy pays from one query per this many points):
// about 60 at D = 3, 700 at D = 8, 16,000 at D = 12 and 90,000 at D = 16
// (where a query reading in place takes 1.1 and 7 ms, 0.44 and 2.9 ms with
// the copy, which costs about 40 ms). Between those points the estimate
// grows by a constant factor per dimension; below D = 3 it halves per
// dimension. Capped at D = 16, beyond which a search reads most of any tree.
inline uint64_t pointsReadPerQuery(uint32_t D) noexcept {
    if (D <= 3) return uint64_t(4) << D;
    uint64_t points = 32;
    for (uint32_t d = 4; d <= std::min<uint32_t>(D, 16); ++d) {
        if (d <= 8) {
            points = points * 185 / 100;  // 32 -> 686 at D = 8
        } else if (d <= 12) {
            points = points * 22 / 10;  // -> 16,062 at D = 12
        } else {
            points = points * 155 / 100;  // -> 92,707 at D = 16
        }
    }
    return points;
}

// Whether the searches of `queries` queries repay copying `positions` points
// into leaf order. The copy costs about one scattered read of every point;
// the searches gain on every later read of a leaf. Measured, module alone on
// 10^6 points (uniform, clustered) and a 2-D grid with duplicates, K = 1,
// K = 10 and radius, queries in given and in spatial order: at D = 3 the
// copy breaks even near one query per 60 points and gains 10-20 % at one per
// 10; at D = 8 it loses 6 % at one query per 1000 points, gains 33 % at one
// per 500 and 70-90 % at one per 50; a 2-D grid gains at one per 10.
inline bool leafCopyPays(uint64_t queries, uint32_t D, uint64_t positions) noexcept {
    return queries * pointsReadPerQuery(D) >= positions;
}

// How many times one query's reads grow with K (0 for radius searches): a
// K-nearest search reads until it holds K candidates and then every leaf
// its K-th distance reaches, so more leaves as K grows. Measured, module
// alone on 10^7 uniform 3-D points with 10^5 queries (one per 100 points),
// copying every time: K = 10 gains 21-34 % (both orders, double and
// single), K = 1 loses 5-10 %. Capped, so that no product overflows.
inline uint64_t readsGrowWithK(uint64_t k) noexcept { return k <= 1 ? 1 : 1 + (std::min<uint64_t>(k, 3000) - 1) / 3; }

// Whether the searches of `queries` queries with K = k would repay the copy
// by their reads alone: leafCopyPays with each query weighed by K. Where
// only the weight makes it pay, the copy is made only for queries spread
// over the tree (queriesSpreadOverTree, leafOrderedCopy.hpp).
inline bool leafCopyPaysAtK(uint64_t queries, uint64_t k, uint32_t D, uint64_t positions) noexcept {
    return queries * pointsReadPerQuery(D) * readsGrowWithK(k) >= positions;
}

// The share of the points held (one in this many) that the start leaves of
// a call's queries must hold for the queries to count as spread over the
// tree. A call of queries gathered in one part of space (one of the blocks
// of a larger query set that the command-line tool and the Python workers
// search on every thread: a slab of a sixtieth of space with all threads)
// re-reads the few leaves there, which stay in cache, while a copy of the
// whole tree would be mostly unread; and each of the concurrent calls would
// hold one. Measured: the start leaves of a uniform call of 10^5 queries on
// 10^7 3-D points hold 32 % of them (about a quarter at one query per 128
// points, where K = 10 first pays), those of the Python workers' blocks on
// 15 threads (about 16,100 queries on 10^6 points) at most 6.3 %.
constexpr uint64_t kSpreadShare = 8;

// Whether converting the whole tree of nx points pays for `queries` queries:
// the conversion costs about as much as a few hundred 3-D queries' worth of
// leaf reads, so from one query per 256 points, or wherever the leaf copy,
// which needs the converted tree, pays.
inline bool eagerTreePays(uint64_t queries, uint32_t D, uint64_t nx) noexcept {
    return queries * 256 > nx || leafCopyPays(queries, D, nx);
}

}  // namespace kdsearch
