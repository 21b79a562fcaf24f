// The brute-force oracle the search tests compare against: it measures every
// candidate point against a query with the module's fixed arithmetic (the same
// operations, in the same order, in the same precision) and sorts the results
// by (distance, index) with NaN last, so its expected outputs are exact to
// the bit. It is written independently of the module and shares no code with it.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

// How an exponent is evaluated, classified in this order: 2, 1, infinite
// (either sign), anything else.
enum class ExponentKind { Two, One, Infinite, General };

// A Minkowski exponent as the precision T sees it: for float, P is rounded to
// float first and classified afterwards.
template <typename T>
struct Minkowski {
    explicit Minkowski(double p);
    T p;
    ExponentKind kind;

    // One coordinate's contribution for the difference d = x - y.
    T term(T d) const;
    // The running value after one more term.
    T accumulate(T acc, T t) const;
    // The reported distance of an accumulated value.
    T finish(T acc) const;
    // A radius in accumulated form.
    T accumulatedRadius(double r) const;
};

// Conversion of a double to float that turns values beyond float's range into
// +-Inf (as the hardware rounds) instead of leaving it undefined.
float toFloat(double v);

// A double in precision T: unchanged for double, toFloat for float.
template <typename T>
T toPrecision(double v);
template <>
double toPrecision<double>(double v);
template <>
float toPrecision<float>(double v);

template <typename T>
struct Neighbour {
    uint32_t index;  // 0-based column of X
    T acc;           // accumulated distance
    T dist;          // reported distance
};

// Accumulated distance of column x to query y over all D coordinates.
template <typename T>
T accumulatedDistance(const T* x, const T* y, uint32_t D, const Minkowski<T>& metric);

// 0-based numbers of the columns of X (D-by-nx) without NaN: the points a
// built tree holds.
template <typename T>
std::vector<uint32_t> nonNaNColumns(const T* X, uint32_t D, uint32_t nx);

// Every candidate measured against query y, in the reported order: ascending
// accumulated distance, equal distances by ascending index, NaN after all
// others by index.
template <typename T>
std::vector<Neighbour<T>> sortedNeighbours(const T* X, uint32_t D, const std::vector<uint32_t>& candidates,
                                           const T* y, double p);

// Expected output of one mode for all queries: per query the 1-based point
// numbers and reported distances, in reported order.
template <typename T>
struct Expected {
    std::vector<std::vector<double>> idx;
    std::vector<std::vector<T>> dist;
};

// The first K of the order (K larger than the candidates takes them all).
template <typename T>
Expected<T> expectedKnn(const T* X, uint32_t D, const std::vector<uint32_t>& candidates, const T* Y, uint32_t ny,
                        uint32_t K, double p);

// The first K of the order and every later point whose accumulated distance
// equals the K-th's (a NaN K-th has no equals).
template <typename T>
Expected<T> expectedTies(const T* X, uint32_t D, const std::vector<uint32_t>& candidates, const T* Y, uint32_t ny,
                         uint32_t K, double p);

// Every point with accumulated distance <= the accumulated radius, in the
// reported order. A point is dropped as soon as its running value exceeds the
// radius after some coordinate, as the module's scan does (this matters only
// for an infinite exponent, where a later term could replace a NaN).
template <typename T>
Expected<T> expectedRadius(const T* X, uint32_t D, const std::vector<uint32_t>& candidates, const T* Y,
                           uint32_t ny, double radius, double p);

// Whether the radius scan accepts column x for query y.
template <typename T>
bool withinRadius(const T* x, const T* y, uint32_t D, const Minkowski<T>& metric, T accRadius, T* acc);

}  // namespace kvtest
