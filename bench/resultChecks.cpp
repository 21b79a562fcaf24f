// The comparisons behind the agreement check; each stops at the first
// difference of a row, which is enough to show that the row disagrees.
#include "resultChecks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kvbench {

// Compares result sets query by query and turns the first difference into one printed line and one
// count. The public checks return through fail, so a call adds at most one failure. Entries are
// matched by position, so both sides must list a query's neighbours in order of distance.
void ResultChecks::fail(const std::string& what) {
    ++failures_;
    std::printf("  MISMATCH %s\n", what.c_str());
}

// Only the scan's queries are visited, so module may hold more of them but not fewer. Counts are
// compared first because the position loop indexes both sides up to the scan's count.
void ResultChecks::exact(const QueryResults& module, const QueryResults& brute, const std::string& row) {
    for (size_t q = 0; q < brute.queries(); ++q) {
        if (module.count(q) != brute.count(q)) {
            return fail(row + ": brute force, query " + std::to_string(q) + ": " + std::to_string(module.count(q)) +
                        " vs " + std::to_string(brute.count(q)) + " neighbours");
        }
        for (size_t j = 0; j < brute.count(q); ++j) {
            const size_t a = module.offsets[q] + j;
            const size_t b = brute.offsets[q] + j;
            if (module.index[a] != brute.index[b] || module.distance[a] != brute.distance[b]) {
                return fail(row + ": brute force, query " + std::to_string(q) + " position " + std::to_string(j));
            }
        }
    }
}

void ResultChecks::distances(const QueryResults& module, const QueryResults& peer, double tol, double onBoundary,
                             const std::string& row) {
    if (module.queries() != peer.queries()) return fail(row + ": query counts differ");
    std::vector<double> mine;
    for (size_t q = 0; q < peer.queries(); ++q) {
        mine.assign(module.distance.begin() + std::ptrdiff_t(module.offsets[q]),
                    module.distance.begin() + std::ptrdiff_t(module.offsets[q + 1]));
        // Boundary hits are dropped only when the module has more than the peer, and then all at
        // once. With radius 2.5, distances 1, 2.5, 2.5 shrink to 1. The match is exact, so
        // onBoundary must be rounded as the module's distances are.
        if (mine.size() > peer.count(q) && onBoundary > 0) {
            mine.erase(std::remove(mine.begin(), mine.end(), onBoundary), mine.end());
        }
        if (mine.size() != peer.count(q)) {
            return fail(row + ", query " + std::to_string(q) + ": " + std::to_string(peer.count(q)) + " vs module's " +
                        std::to_string(module.count(q)) + " neighbours");
        }
        for (size_t j = 0; j < peer.count(q); ++j) {
            const double a = mine[j];
            const double b = peer.distance[peer.offsets[q] + j];
            // The tolerance is relative to the larger distance, and two zeros pass because 0 > 0
            // is false. Indices are not compared, since equal distances may come in another order.
            if (std::abs(a - b) > tol * std::max(std::abs(a), std::abs(b))) {
                return fail(row + ", query " + std::to_string(q) + " position " + std::to_string(j) + ": distance " +
                            std::to_string(b) + " vs module's " + std::to_string(a));
            }
        }
    }
}

void ResultChecks::tiesExtend(const QueryResults& ties, const QueryResults& knn, const std::string& row) {
    for (size_t q = 0; q < knn.queries(); ++q) {
        const size_t k = knn.count(q);
        if (ties.count(q) < k) return fail(row + ": fewer than K, query " + std::to_string(q));
        // This reads the last of the K entries, so knn needs at least one neighbour per query.
        // After distances 1, 2, 4, ties may go on with 4 but not 4.5.
        const double kth = knn.distance[knn.offsets[q] + k - 1];
        for (size_t j = 0; j < ties.count(q); ++j) {
            const size_t a = ties.offsets[q] + j;
            const bool same = j < k ? ties.index[a] == knn.index[knn.offsets[q] + j] &&
                                          ties.distance[a] == knn.distance[knn.offsets[q] + j]
                                    : ties.distance[a] == kth;
            if (!same) return fail(row + ": ties vs K, query " + std::to_string(q) + " position " + std::to_string(j));
        }
    }
}

}  // namespace kvbench
