// How many training points one query's search reads, estimated from the
// dimension alone: a few leaves' worth at low D, growing by a near constant
// factor with every further dimension (the ball of the K-th distance meets
// ever more cells) until a search reads most of the tree. The call's two choices of
// how to hold its data weigh its queries by this estimate: whether to
// convert the whole tree (the eager model) rather than read it as the walks
// reach it, and whether to copy the leaves' points into leaf order.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kdsearch {

// Read off the copy's break-even on 10^6 uniform points with leaves of 50
// (the call pays from one query per this many points): about 1/60 at D = 3
// and 1/1000 at D = 8, so a factor of about 1.7 per dimension above 3, and
// a doubling per dimension below (a 2-D grid gains from one query per 10).
// Capped at D = 16, beyond which a search reads most of any tree.
inline uint64_t pointsReadPerQuery(uint32_t D) noexcept {
    if (D <= 3) return uint64_t(4) << D;
    uint64_t points = 32;
    for (uint32_t d = 4; d <= std::min<uint32_t>(D, 16); ++d) points = points * 17 / 10;
    return points;
}

// Whether converting the whole tree of nx points pays for `queries` queries:
// the conversion costs about as much as a few hundred 3-D queries' worth of
// leaf reads, so from one query per 256 points at D = 3, and proportionally
// fewer queries as each reads more.
inline bool eagerTreePays(uint64_t queries, uint32_t D, uint64_t nx) noexcept {
    const uint64_t pointsPerQuery = std::max<uint64_t>(256, 8 * pointsReadPerQuery(D));
    return queries * pointsPerQuery > nx;
}

// Whether the searches of `queries` queries repay copying `positions` points
// into leaf order. The copy costs about one scattered read of every point;
// the searches gain on every later read of a leaf. Measured, module alone on
// 10^6 points (uniform, clustered) and a 2-D grid with duplicates, K = 1,
// K = 10 and radius, queries in given and in spatial order: at D = 3 the
// copy breaks even near one query per 60 points and gains 10-20 % at one per
// 10; at D = 8 it loses 6 % at one query per 1000 points, gains 33 % at one
// per 500 and 70-90 % at one per 50. So: from one query per
// pointsReadPerQuery(D) points.
inline bool leafCopyPays(uint64_t queries, uint32_t D, uint64_t positions) noexcept {
    return queries * pointsReadPerQuery(D) >= positions;
}

}  // namespace kdsearch
