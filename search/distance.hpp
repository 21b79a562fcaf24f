// Minkowski distances in accumulated form: the value before the final root
// (sum of squares for P = 2, sum of absolute differences for P = 1, largest
// absolute difference for infinite P, sum of |difference|^P otherwise). Every
// comparison in a search is made in this form; only reported distances are
// rooted (finish). One struct per class of exponent, chosen once per call, so
// the inner loops carry no branch on P.
//
// kBoxBoundsPoints: each term is one rounding of a value that grows with |d|
// (d * d, |d|), and sums and maxima of such terms grow with each of them, so
// without NaN the distance to a box is never more than the distance to any
// point inside it.
//
// Single precision rounds at fixed points: each difference, square and sum is
// a float operation; powers and square roots are evaluated in double on the
// float arguments and rounded to float; the root exponent 1/P is formed in
// float first.
#pragma once

#include <cmath>
#include <cstdint>

#include "search/conversions.hpp"

namespace kdsearch {

// Evaluates pow in double precision on element-type arguments and rounds the
// result back to the element type.
template <typename T>
inline T powInDouble(T base, T exponent) noexcept {
    return toElement<T>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

template <typename T>
struct EuclideanMetric {  // P = 2
    static constexpr bool kNeverDecreases = true;  // the running value, term by term
    static constexpr bool kBoxBoundsPoints = true;
    T term(T d) const noexcept { return d * d; }
    T accumulate(T acc, T t) const noexcept { return acc + t; }
    T finish(T v) const noexcept { return toElement<T>(std::sqrt(static_cast<double>(v))); }
    T radius(T r) const noexcept { return r * r; }
};

template <typename T>
struct ManhattanMetric {  // P = 1
    static constexpr bool kNeverDecreases = true;
    static constexpr bool kBoxBoundsPoints = true;
    T term(T d) const noexcept { return std::abs(d); }
    T accumulate(T acc, T t) const noexcept { return acc + t; }
    T finish(T v) const noexcept { return v; }
    T radius(T r) const noexcept { return std::abs(r); }
};

template <typename T>
struct ChebyshevMetric {  // P = +Inf or -Inf
    static constexpr bool kNeverDecreases = false;  // a NaN term can be replaced
    static constexpr bool kBoxBoundsPoints = true;
    T term(T d) const noexcept { return std::abs(d); }
    // The maximum, written so that a NaN term replaces the running value and a
    // NaN running value is replaced by the next term.
    T accumulate(T acc, T t) const noexcept { return t < acc ? acc : t; }
    T finish(T v) const noexcept { return v; }
    T radius(T r) const noexcept { return std::abs(r); }
};

template <typename T>
struct PowerMetric {  // any other P, including 0, negative values and NaN
    static constexpr bool kNeverDecreases = true;  // terms are >= 0 or NaN
    // A negative P makes far terms small; and a rounded power is not known
    // to grow with its base for every P.
    static constexpr bool kBoxBoundsPoints = false;
    T p;
    T term(T d) const noexcept { return powInDouble(std::abs(d), p); }
    T accumulate(T acc, T t) const noexcept { return acc + t; }
    T finish(T v) const noexcept { return powInDouble(v, static_cast<T>(T(1) / p)); }
    T radius(T r) const noexcept { return powInDouble(std::abs(r), p); }
};

enum class MetricKind { Euclidean, Manhattan, Chebyshev, Power };

// The one classification of P: 2, then 1, then infinite, then the rest.
template <typename T>
inline MetricKind classifyExponent(T p) noexcept {
    if (p == T(2)) return MetricKind::Euclidean;
    if (p == T(1)) return MetricKind::Manhattan;
    if (std::isinf(p)) return MetricKind::Chebyshev;
    return MetricKind::Power;
}

// Calls f(metric) with the metric struct for P; the caller's code is thereby
// instantiated once per class of exponent.
template <typename T, typename F>
inline decltype(auto) withMetric(T p, F&& f) {
    switch (classifyExponent(p)) {
        case MetricKind::Euclidean: return f(EuclideanMetric<T>{});
        case MetricKind::Manhattan: return f(ManhattanMetric<T>{});
        case MetricKind::Chebyshev: return f(ChebyshevMetric<T>{});
        case MetricKind::Power: break;
    }
    return f(PowerMetric<T>{p});
}

// A radius as the caller gives it, in accumulated form: rounded to the element
// type first, then transformed like one coordinate term (a negative radius
// acts as its absolute value).
template <typename T, typename Metric>
inline T prepareRadius(double r, const Metric& metric) noexcept {
    return metric.radius(toElement<T>(r));
}

// The full accumulated distance of a training point and a query, coordinates
// in ascending order, difference taken as training minus query. A non-zero
// Dim fixes the dimension at compile time: the loop unrolls into the same
// operations in the same order. A dimension known only at run time is taken
// in blocks of four coordinates: the block's differences and terms do not
// depend on one another and are computed together, and are then folded into
// the running value one after another, in ascending order as always.
template <uint32_t Dim, typename T, typename Metric>
inline T pointDistance(const T* x, const T* q, uint32_t runtimeDim, const Metric& metric) noexcept {
    T acc = 0;
    if constexpr (Dim != 0) {
        for (uint32_t j = 0; j < Dim; ++j) acc = metric.accumulate(acc, metric.term(x[j] - q[j]));
    } else {
        constexpr uint32_t kBlock = 4;
        uint32_t j = 0;
        for (; j + kBlock <= runtimeDim; j += kBlock) {
            T t[kBlock];
            for (uint32_t b = 0; b < kBlock; ++b) t[b] = metric.term(x[j + b] - q[j + b]);
            for (uint32_t b = 0; b < kBlock; ++b) acc = metric.accumulate(acc, t[b]);
        }
        for (; j < runtimeDim; ++j) acc = metric.accumulate(acc, metric.term(x[j] - q[j]));
    }
    return acc;
}

}  // namespace kdsearch
