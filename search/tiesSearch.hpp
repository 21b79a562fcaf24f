// K-nearest search with ties for one query: the K nearest points and every
// further point at the same distance as the K-th. A K-nearest search for a
// few more candidates than K shows where the run of ties ends; when every
// extra candidate ties with the K-th (or there are none) the run may go on
// further, and a radius search with the K-th distance as radius finds it all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/knnSearch.hpp"
#include "search/neighbor.hpp"

namespace kdsearch {

// How many candidates the K-nearest search is asked for: K plus
// min(max(K, 2), 5), capped at the count of training points without NaN and
// kept within [K, pointsHeld] so that the list always holds every position
// read. Computed in 64 bits: no wrap-around.
inline uint32_t tiesCandidateCount(uint32_t k, uint32_t nxNoNaN, uint64_t pointsHeld) noexcept {
    const uint64_t extra = k <= 2 ? 2 : (k < 5 ? k : 5);
    uint64_t count = uint64_t(k) + extra;
    if (count > nxNoNaN) count = nxNoNaN;
    if (count > pointsHeld) count = pointsHeld;
    if (count < k) count = k;  // k <= pointsHeld is checked by the caller
    return static_cast<uint32_t>(count);
}

template <typename T>
struct TiesOutcome {
    size_t rows;      // leading candidates that form the result, when not fallBack
    bool fallBack;    // the run of ties may go past the candidates
    T radius;         // the K-th distance, for the radius search when fallBack
};

// The end of the run of ties in the sorted `candidates` of a widened
// K-nearest search (count >= k entries): the first position from k on whose
// distance is strictly greater than the K-th.
template <typename T>
inline TiesOutcome<T> endOfTies(const NeighborList<T>& candidates, uint32_t k, size_t count) {
    const T kth = candidates[k - 1].distance;
    for (size_t p = k; p < count; ++p) {
        if (kth < candidates[p].distance) return {p, false, kth};
    }
    return {0, true, kth};
}

// Runs the widened K-nearest search into `candidates` (count >= k entries,
// which the tree holds) and finds the end of its run of ties.
template <typename T, typename Knn>
inline TiesOutcome<T> searchKnnWithTies(Knn& knn, const T* q, uint32_t start, uint32_t k, uint32_t count,
                                        NeighborList<T>& candidates) {
    knn.search(q, start, count, candidates);
    return endOfTies(candidates, k, count);
}

}  // namespace kdsearch
