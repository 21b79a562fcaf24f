// The scan sorts every candidate; it is meant for a sample of queries, where
// clarity beats speed.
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
    if (std::isinf(p)) {
        T m = std::fabs(a[0] - b[0]);
        for (uint32_t d = 1; d < dim; ++d)
            m = p > 0 ? std::max(m, std::fabs(a[d] - b[d])) : std::min(m, std::fabs(a[d] - b[d]));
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
    std::sort(all.begin(), all.end());
    size_t keep = 0;
    if (mode == kdtree::Mode::Radius) {
        while (keep < all.size() && static_cast<double>(all[keep].first) <= value) ++keep;
    } else {
        keep = std::min(all.size(), static_cast<size_t>(value));
        if (mode == kdtree::Mode::Ties && keep > 0)
            while (keep < all.size() && all[keep].first == all[keep - 1].first) ++keep;
    }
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
