// The scan measures every point; it is meant for a sample of queries.
#include "bruteForce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

namespace kdsearch {

namespace {

// All sums are kept in T, so single precision points are measured in single precision. The
// exponents 2, 1 and infinity have branches of their own; any other p takes the general power sum
// at the end.
template <typename T>
T distanceTo(const T* a, const T* b, uint32_t dim, double p) {
    if (p == 2) {
        T s = 0;
        for (uint32_t d = 0; d < dim; ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
        return std::sqrt(s);
    }
    if (p == 1) {
        T s = 0;
        for (uint32_t d = 0; d < dim; ++d) s += std::fabs(a[d] - b[d]);
        return s;
    }
    if (std::isinf(p)) {  // either sign: the largest coordinate difference
        T m = 0;
        for (uint32_t d = 0; d < dim; ++d) m = std::max(m, std::fabs(a[d] - b[d]));
        return m;
    }
    // For p = 3 and coordinate differences 1 and 2 this gives 1 + 8 = 9, then the cube root, about
    // 2.08. An infinite p must not get here: 1 / p would be 0 and the last power 1 whatever the
    // sum.
    T s = 0;
    for (uint32_t d = 0; d < dim; ++d) s += std::pow(std::fabs(a[d] - b[d]), static_cast<T>(p));
    return std::pow(s, static_cast<T>(1 / p));
}

}  // namespace

// In Radius mode value is the radius, in the other modes it is K. Both are turned into one
// distance limit, after which the modes share the same filter and sort.
template <typename T>
ScanResult bruteForceScan(const std::vector<T>& train, uint32_t dim, const T* query, kdtree::Mode mode,
                          double value, double p) {
    const size_t n = train.size() / dim;
    // A point with a NaN keeps its slot in dist, so that position i still means point number i +
    // 1. Its NaN distance fails the comparison with the limit below and so drops out.
    const T nan = std::numeric_limits<T>::quiet_NaN();
    std::vector<T> dist(n);
    size_t held = 0;
    for (size_t i = 0; i < n; ++i) {
        const T* point = train.data() + i * dim;
        bool hasNaN = false;
        for (uint32_t d = 0; d < dim; ++d) hasNaN = hasNaN || std::isnan(point[d]);
        dist[i] = hasNaN ? nan : distanceTo(point, query, dim, p);
        held += hasNaN ? 0 : 1;
    }
    // Only candidates that can be kept are sorted: those within the radius,
    // or those no further than the K-th nearest.
    double limit = value;
    if (mode != kdtree::Mode::Radius) {
        // K is capped at the number of points without NaN. When that leaves 0 there is no K-th
        // distance to use as a limit, and the result is empty.
        const size_t k = std::min(held, static_cast<size_t>(value));
        if (k == 0) return {};
        // The K smallest distances so far, largest on top.
        std::priority_queue<T> nearest;
        // For K = 2 and distances 5, 3, 4, 3 the queue goes from {5, 3} to {4, 3} to {3, 3}, so
        // the limit becomes 3.
        for (T d : dist) {
            if (std::isnan(d)) continue;
            if (nearest.size() < k) nearest.push(d);
            else if (d < nearest.top()) {
                nearest.pop();
                nearest.push(d);
            }
        }
        limit = static_cast<double>(nearest.top());
    }
    std::vector<std::pair<T, size_t>> kept;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<double>(dist[i]) <= limit) kept.emplace_back(dist[i], i + 1);
    // Pairs compare by distance first and then by point number, which settles the order of ties.
    std::sort(kept.begin(), kept.end());
    // The limit lets in every point tied with the K-th. For K = 2 and distances 1, 2, 2 three
    // points are kept; Knn cuts them to the two with the lower numbers in order, while the other K
    // mode returns all three.
    if (mode == kdtree::Mode::Knn) kept.resize(std::min(kept.size(), static_cast<size_t>(value)));
    ScanResult r;
    for (const auto& [d, i] : kept) {
        r.index.push_back(static_cast<double>(i));
        r.distance.push_back(static_cast<double>(d));
    }
    return r;
}

// The template body is in this source file, so other files can link only against the two types
// instantiated here.
template ScanResult bruteForceScan<double>(const std::vector<double>&, uint32_t, const double*, kdtree::Mode,
                                           double, double);
template ScanResult bruteForceScan<float>(const std::vector<float>&, uint32_t, const float*, kdtree::Mode, double,
                                          double);

}  // namespace kdsearch
