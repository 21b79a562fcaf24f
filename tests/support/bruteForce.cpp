// The brute-force oracle's arithmetic and orderings. Each operation is written
// out in the precision T with nothing fused or reordered, so every value here
// is the one the fixed evaluation order defines.
#include "bruteForce.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kvtest {

// The branches leave the final cast only magnitudes up to FLT_MAX, where C++ defines the
// conversion. NaN goes first because every comparison below is false for it.
float toFloat(double v) {
    // A NaN keeps its sign, as the hardware conversion keeps it.
    if (std::isnan(v)) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return std::signbit(v) ? -nan : nan;
    }
    // Halfway between FLT_MAX and 2^128: from there on, round-to-nearest
    // gives infinity; below it, FLT_MAX.
    const double halfway = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    // The halfway point is 2^128 - 2^103, and FLT_MAX is 2^128 - 2^104. So 3.4028235e38, just
    // above FLT_MAX, still gives FLT_MAX, while 1e39 gives infinity.
    const double a = std::fabs(v);
    const float inf = std::numeric_limits<float>::infinity();
    if (a >= halfway) return v > 0 ? inf : -inf;
    if (a > static_cast<double>(FLT_MAX)) return v > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(v);
}

template <>
double toPrecision<double>(double v) { return v; }
template <>
float toPrecision<float>(double v) { return toFloat(v); }

namespace {

// Expects p already rounded to T, so 1e300 arrives here as infinity for float. A NaN fails all
// three tests and ends up General.
template <typename T>
ExponentKind classify(T p) {
    if (p == 2) return ExponentKind::Two;
    if (p == 1) return ExponentKind::One;
    if (std::isinf(p)) return ExponentKind::Infinite;
    return ExponentKind::General;
}

// A strict weak ordering even with NaN, which std::sort requires and a plain < would not give: a
// lone NaN sorts last, two NaNs go by index. It compares acc, not dist, because the root can round
// two different accumulated values to the same reported distance.
template <typename T>
bool before(const Neighbour<T>& a, const Neighbour<T>& b) {
    const bool aNaN = std::isnan(a.acc), bNaN = std::isnan(b.acc);
    if (aNaN || bNaN) return aNaN == bNaN ? a.index < b.index : bNaN;
    if (a.acc != b.acc) return a.acc < b.acc;
    return a.index < b.index;
}

}  // namespace

// kind is classified from the member p, not from pIn, so p must stay declared before kind: members
// are initialised in declaration order.
template <typename T>
Minkowski<T>::Minkowski(double pIn) : p(toPrecision<T>(pIn)), kind(classify(p)) {}

template <typename T>
T Minkowski<T>::term(T d) const {
    switch (kind) {
    case ExponentKind::Two: return d * d;
    case ExponentKind::One:
    case ExponentKind::Infinite: return std::fabs(d);
    case ExponentKind::General: break;
    }
    // The absolute value keeps pow from returning NaN for a negative difference under a fractional
    // exponent. The power is computed in double and rounded once to T.
    return toPrecision<T>(std::pow(static_cast<double>(std::fabs(d)), static_cast<double>(p)));
}

template <typename T>
T Minkowski<T>::accumulate(T acc, T t) const {
    // The form of this comparison matters: with a NaN on either side it is false and takes t.
    // std::max(acc, t) would keep acc instead, and so drop a NaN term.
    if (kind == ExponentKind::Infinite) return (t < acc) ? acc : t;
    return acc + t;
}

template <typename T>
T Minkowski<T>::finish(T acc) const {
    switch (kind) {
    case ExponentKind::Two: return toPrecision<T>(std::sqrt(static_cast<double>(acc)));
    case ExponentKind::One:
    case ExponentKind::Infinite: return acc;
    case ExponentKind::General: break;
    }
    // The reciprocal is rounded to T before it is widened for pow; dividing in double would change
    // the last bit of some float results.
    const T e = T(1) / p;
    return toPrecision<T>(std::pow(static_cast<double>(acc), static_cast<double>(e)));
}

// Applies the same operations to the radius as term applies to a difference, so a single
// coordinate exactly r away compares equal and is accepted. The sign is lost: -0.5 acts as 0.5.
template <typename T>
T Minkowski<T>::accumulatedRadius(double rIn) const {
    const T r = toPrecision<T>(rIn);
    switch (kind) {
    case ExponentKind::Two: return r * r;
    case ExponentKind::One:
    case ExponentKind::Infinite: return std::fabs(r);
    case ExponentKind::General: break;
    }
    return toPrecision<T>(std::pow(static_cast<double>(std::fabs(r)), static_cast<double>(p)));
}

template <typename T>
T accumulatedDistance(const T* x, const T* y, uint32_t D, const Minkowski<T>& metric) {
    T acc = 0;
    for (uint32_t j = 0; j < D; ++j) {
        // Equal infinities in x and y give a NaN difference here, not 0.
        const T d = x[j] - y[j];
        acc = metric.accumulate(acc, metric.term(d));
    }
    return acc;
}

template <typename T>
bool withinRadius(const T* x, const T* y, uint32_t D, const Minkowski<T>& metric, T accRadius, T* accOut) {
    T acc = 0;
    for (uint32_t j = 0; j < D; ++j) {
        const T d = x[j] - y[j];
        acc = metric.accumulate(acc, metric.term(d));
        // A NaN running value does not stop the scan, since this comparison is false for it; if it
        // lasts to the end, the final <= rejects the point. After a break, acc covers only the
        // coordinates read so far, so *accOut is a full distance only when the result is true.
        if (acc > accRadius) break;
    }
    if (accOut != nullptr) *accOut = acc;
    return acc <= accRadius;
}

// Columns lie one after another, D values each. Infinite coordinates are kept, and the result is
// in ascending order.
template <typename T>
std::vector<uint32_t> nonNaNColumns(const T* X, uint32_t D, uint32_t nx) {
    std::vector<uint32_t> columns;
    for (uint32_t i = 0; i < nx; ++i) {
        bool nan = false;
        for (uint32_t j = 0; j < D && !nan; ++j) nan = std::isnan(X[size_t(i) * D + j]);
        if (!nan) columns.push_back(i);
    }
    return columns;
}

template <typename T>
std::vector<Neighbour<T>> sortedNeighbours(const T* X, uint32_t D, const std::vector<uint32_t>& candidates,
                                           const T* y, double p) {
    const Minkowski<T> metric(p);
    std::vector<Neighbour<T>> all;
    all.reserve(candidates.size());
    for (uint32_t i : candidates) {
        // Widening i before the multiplication keeps the offset from wrapping at 32 bits.
        const T acc = accumulatedDistance(X + size_t(i) * D, y, D, metric);
        all.push_back({i, acc, metric.finish(acc)});
    }
    // With distinct candidates no two entries compare equal, so the order is unique although
    // std::sort is not stable.
    std::sort(all.begin(), all.end(), before<T>);
    return all;
}

namespace {

// count must not exceed list.size(). A query without results still appends an empty row, so row q
// always belongs to query q.
template <typename T>
void appendQuery(Expected<T>& out, const std::vector<Neighbour<T>>& list, size_t count) {
    std::vector<double> idx;
    std::vector<T> dist;
    for (size_t k = 0; k < count; ++k) {
        // Converted before adding 1, so the largest uint32_t index cannot wrap to 0; double holds
        // all these values exactly.
        idx.push_back(static_cast<double>(list[k].index) + 1);
        dist.push_back(list[k].dist);
    }
    out.idx.push_back(std::move(idx));
    out.dist.push_back(std::move(dist));
}

}  // namespace

template <typename T>
Expected<T> expectedKnn(const T* X, uint32_t D, const std::vector<uint32_t>& candidates, const T* Y, uint32_t ny,
                        uint32_t K, double p) {
    Expected<T> out;
    for (uint32_t q = 0; q < ny; ++q) {
        const auto list = sortedNeighbours(X, D, candidates, Y + size_t(q) * D, p);
        appendQuery(out, list, std::min<size_t>(K, list.size()));
    }
    return out;
}

template <typename T>
Expected<T> expectedTies(const T* X, uint32_t D, const std::vector<uint32_t>& candidates, const T* Y, uint32_t ny,
                         uint32_t K, double p) {
    Expected<T> out;
    for (uint32_t q = 0; q < ny; ++q) {
        const auto list = sortedNeighbours(X, D, candidates, Y + size_t(q) * D, p);
        size_t count = std::min<size_t>(K, list.size());
        // Guards list[count - 1] against an empty list or K = 0.
        if (count > 0) {
            // Sorting has put equal distances side by side, so the scan can stop at the first
            // different one. With accumulated values 1, 1, 4, 9 and K = 1, count grows from 1 to
            // 2.
            const T kth = list[count - 1].acc;
            while (count < list.size() && list[count].acc == kth) ++count;
        }
        appendQuery(out, list, count);
    }
    return out;
}

template <typename T>
Expected<T> expectedRadius(const T* X, uint32_t D, const std::vector<uint32_t>& candidates, const T* Y,
                           uint32_t ny, double radius, double p) {
    const Minkowski<T> metric(p);
    const T accRadius = metric.accumulatedRadius(radius);
    Expected<T> out;
    for (uint32_t q = 0; q < ny; ++q) {
        const T* y = Y + size_t(q) * D;
        std::vector<Neighbour<T>> hits;
        for (uint32_t i : candidates) {
            T acc = 0;
            // A hit has been through all D coordinates, so acc is complete and finish can turn it
            // into the reported distance.
            if (withinRadius(X + size_t(i) * D, y, D, metric, accRadius, &acc)) hits.push_back({i, acc, metric.finish(acc)});
        }
        std::sort(hits.begin(), hits.end(), before<T>);
        appendQuery(out, hits, hits.size());
    }
    return out;
}

// The templates are defined in this source file, so other files can link only to the
// instantiations listed here. A new template declared in the header needs its line in this macro.
#define KVTEST_INSTANTIATE(T)                                                                                      \
    template struct Minkowski<T>;                                                                                  \
    template T accumulatedDistance<T>(const T*, const T*, uint32_t, const Minkowski<T>&);                          \
    template bool withinRadius<T>(const T*, const T*, uint32_t, const Minkowski<T>&, T, T*);                       \
    template std::vector<uint32_t> nonNaNColumns<T>(const T*, uint32_t, uint32_t);                                 \
    template std::vector<Neighbour<T>> sortedNeighbours<T>(const T*, uint32_t, const std::vector<uint32_t>&,       \
                                                           const T*, double);                                      \
    template Expected<T> expectedKnn<T>(const T*, uint32_t, const std::vector<uint32_t>&, const T*, uint32_t,      \
                                        uint32_t, double);                                                         \
    template Expected<T> expectedTies<T>(const T*, uint32_t, const std::vector<uint32_t>&, const T*, uint32_t,     \
                                         uint32_t, double);                                                        \
    template Expected<T> expectedRadius<T>(const T*, uint32_t, const std::vector<uint32_t>&, const T*, uint32_t,   \
                                           double, double);
KVTEST_INSTANTIATE(double)
KVTEST_INSTANTIATE(float)
#undef KVTEST_INSTANTIATE

}  // namespace kvtest
