// The scan computes every distance and sorts only the candidates that can be
// kept; it is meant for a sample of queries.
#include "bruteForce.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kdsearch {

namespace {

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
    T s = 0;
    for (uint32_t d = 0; d < dim; ++d) s += std::pow(std::fabs(a[d] - b[d]), static_cast<T>(p));
    return std::pow(s, static_cast<T>(1 / p));
}

}  // namespace

template <typename T>
ScanResult bruteForceScan(const std::vector<T>& train, uint32_t dim, const T* query, kdtree::Mode mode,
                          double value, double p) {
    const size_t n = train.size() / dim;
    std::vector<std::pair<T, size_t>> all;
    all.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const T* point = train.data() + i * dim;
        bool nan = false;
        for (uint32_t d = 0; d < dim; ++d) nan = nan || std::isnan(point[d]);
        if (!nan) all.emplace_back(distanceTo(point, query, dim, p), i + 1);
    }
    // Only the candidates that can be kept are sorted: those within the
    // radius, or those no further than the K-th nearest.
    const auto byDistanceThenIndex = [](const std::pair<T, size_t>& a, const std::pair<T, size_t>& b) {
        return a < b;
    };
    T limit = 0;
    if (mode == kdtree::Mode::Radius) {
        limit = static_cast<T>(value);
    } else {
        const size_t k = std::min(all.size(), static_cast<size_t>(value));
        if (k == 0) return {};
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k - 1), all.end(), byDistanceThenIndex);
        limit = all[k - 1].first;
    }
    all.erase(std::remove_if(all.begin(), all.end(), [&](const std::pair<T, size_t>& c) {
                  return mode == kdtree::Mode::Radius ? !(static_cast<double>(c.first) <= value) : c.first > limit;
              }),
              all.end());
    std::sort(all.begin(), all.end(), byDistanceThenIndex);
    size_t keep = all.size();
    if (mode == kdtree::Mode::Knn) keep = std::min(keep, static_cast<size_t>(value));
    ScanResult r;
    for (size_t i = 0; i < keep; ++i) {
        r.index.push_back(static_cast<double>(all[i].second));
        r.distance.push_back(static_cast<double>(all[i].first));
    }
    return r;
}

template ScanResult bruteForceScan<double>(const std::vector<double>&, uint32_t, const double*, kdtree::Mode,
                                           double, double);
template ScanResult bruteForceScan<float>(const std::vector<float>&, uint32_t, const float*, kdtree::Mode, double,
                                          double);

}  // namespace kdsearch
