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
#include <cstring>
#include <limits>
#include <type_traits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "search/conversions.hpp"
#include "search/leafBlocks.hpp"

namespace kdsearch {

// Evaluates pow in double precision on element-type arguments and rounds the
// result back to the element type.
template <typename T>
inline T powInDouble(T base, T exponent) noexcept {
    return toElement<T>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// Vectors of the width of the baseline x86-64 vector registers (two
// doubles or four floats), for the leaf scans' blocks of points. Their
// operations are the element type's own, lane by lane, with the same
// rounding: a lane computes what the scalar code computes.
template <typename T>
struct LaneVector {
    typedef T type __attribute__((vector_size(16)));
};
template <typename T>
using Lanes = typename LaneVector<T>::type;
template <typename T>
constexpr uint32_t kLanes = 16 / sizeof(T);

// The absolute value as std::abs takes it: the sign bit cleared, so a NaN
// keeps its payload and -0 becomes +0.
template <typename T>
[[gnu::always_inline]] inline Lanes<T> absLanes(Lanes<T> d) noexcept {
    using Bits = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
    typedef Bits BitLanes __attribute__((vector_size(16)));
    const Bits magnitude = std::numeric_limits<Bits>::max();  // every bit but the sign
    return (Lanes<T>)((BitLanes)d & magnitude);
}

template <typename T>
struct EuclideanMetric {  // P = 2
    static constexpr bool kNeverDecreases = true;  // the running value, term by term
    static constexpr bool kBoxBoundsPoints = true;
    static constexpr bool kLaneTerms = true;       // termLanes and accumulateLanes exist
    // A sum: a NaN term leaves the running value NaN. And a term is NaN
    // only where the coordinate difference is.
    bool nanTermsFollowDifferences() const noexcept { return true; }
    T term(T d) const noexcept { return d * d; }
    T accumulate(T acc, T t) const noexcept { return acc + t; }
    Lanes<T> termLanes(Lanes<T> d) const noexcept { return d * d; }
    Lanes<T> accumulateLanes(Lanes<T> acc, Lanes<T> t) const noexcept { return acc + t; }
    T finish(T v) const noexcept { return toElement<T>(std::sqrt(static_cast<double>(v))); }
    T radius(T r) const noexcept { return r * r; }
};

template <typename T>
struct ManhattanMetric {  // P = 1
    static constexpr bool kNeverDecreases = true;
    static constexpr bool kBoxBoundsPoints = true;
    static constexpr bool kLaneTerms = true;
    bool nanTermsFollowDifferences() const noexcept { return true; }
    T term(T d) const noexcept { return std::abs(d); }
    T accumulate(T acc, T t) const noexcept { return acc + t; }
    Lanes<T> termLanes(Lanes<T> d) const noexcept { return absLanes<T>(d); }
    Lanes<T> accumulateLanes(Lanes<T> acc, Lanes<T> t) const noexcept { return acc + t; }
    T finish(T v) const noexcept { return v; }
    T radius(T r) const noexcept { return std::abs(r); }
};

template <typename T>
struct ChebyshevMetric {  // P = +Inf or -Inf
    static constexpr bool kNeverDecreases = false;  // a NaN term can be replaced
    static constexpr bool kBoxBoundsPoints = true;
    // Not a sum: a NaN term may be replaced, so no NaN in a value says
    // nothing of its terms.
    bool nanTermsFollowDifferences() const noexcept { return false; }
    T term(T d) const noexcept { return std::abs(d); }
    // The maximum, written so that a NaN term replaces the running value and a
    // NaN running value is replaced by the next term.
    T accumulate(T acc, T t) const noexcept { return t < acc ? acc : t; }
    static constexpr bool kLaneTerms = true;
    Lanes<T> termLanes(Lanes<T> d) const noexcept { return absLanes<T>(d); }
    Lanes<T> accumulateLanes(Lanes<T> acc, Lanes<T> t) const noexcept { return t < acc ? acc : t; }
    T finish(T v) const noexcept { return v; }
    T radius(T r) const noexcept { return std::abs(r); }
};

template <typename T>
struct PowerMetric {  // any other P, including 0, negative values and NaN
    static constexpr bool kNeverDecreases = true;  // terms are >= 0 or NaN
    // A negative P makes far terms small; and a rounded power is not known
    // to grow with its base for every P.
    static constexpr bool kBoxBoundsPoints = false;
    static constexpr bool kLaneTerms = false;  // a power per term: nothing to gain
    T p;
    // pow(x, NaN) is NaN for every x but 1, whatever the difference; with
    // any other P a term is NaN only where the difference is (P = 0 makes
    // no term NaN at all).
    bool nanTermsFollowDifferences() const noexcept { return !std::isnan(p); }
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
// the running value one after another, in ascending order as always. The
// point's coordinates lie x.stride apart (a point of the leaf-ordered copy)
// or side by side.
//
// foldDistance folds the coordinates of x and q into acc, the running value
// of coordinates before them: a distance taken in parts, each folded onto
// the one before, takes the same operations in the same order.
template <uint32_t Dim, typename T, typename Metric>
inline T foldDistance(T acc, CopiedPoint<T> x, const T* q, uint32_t runtimeDim, const Metric& metric) noexcept {
    const auto at = [x](uint32_t j) { return x.first[j * x.stride]; };
    if constexpr (Dim != 0) {
        for (uint32_t j = 0; j < Dim; ++j) acc = metric.accumulate(acc, metric.term(at(j) - q[j]));
    } else {
        constexpr uint32_t kBlock = 4;
        uint32_t j = 0;
        for (; j + kBlock <= runtimeDim; j += kBlock) {
            T t[kBlock];
            for (uint32_t b = 0; b < kBlock; ++b) t[b] = metric.term(at(j + b) - q[j + b]);
            for (uint32_t b = 0; b < kBlock; ++b) acc = metric.accumulate(acc, t[b]);
        }
        for (; j < runtimeDim; ++j) acc = metric.accumulate(acc, metric.term(at(j) - q[j]));
    }
    return acc;
}

template <uint32_t Dim, typename T, typename Metric>
inline T pointDistance(CopiedPoint<T> x, const T* q, uint32_t runtimeDim, const Metric& metric) noexcept {
    return foldDistance<Dim>(T(0), x, q, runtimeDim, metric);
}

template <uint32_t Dim, typename T, typename Metric>
inline T pointDistance(const T* x, const T* q, uint32_t runtimeDim, const Metric& metric) noexcept {
    return pointDistance<Dim>(CopiedPoint<T>{x, 1}, q, runtimeDim, metric);
}

// The lane helpers below are always inlined: each is a few instructions
// of a block scan's loop, and the compiler, as the instantiations of the
// scans grow, otherwise leaves some of them as calls (measured: a block scan
// calling allLanesAbove, anyLaneNaN and boundBits, up to 11 % slower on a
// 2-D grid with duplicates, K = 1).
//
// Lane vector from memory of any alignment; the copy's blocks are only as
// aligned as the element type.
template <typename T>
[[gnu::always_inline]] inline Lanes<T> loadLanes(const T* from) noexcept {
    Lanes<T> v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <typename T>
[[gnu::always_inline]] inline void storeLanes(T* to, Lanes<T> v) noexcept {
    std::memcpy(to, &v, sizeof v);
}

// Lane tests as masks held in the lane type (every bit of a lane set where
// the test holds), and the masks' sign bits, lane l of vector v at bit
// v * kLanes + l: a block's kPointBlock points in the order they are held.
// The baseline vector instructions are named where they exist: the
// compiler's own lowering of a comparison's mask to bits goes through the
// general registers lane by lane.
//
// A lane's value against a bound; a NaN lane passes none of them.
enum class LaneTest { Above, AtMost, Equal };
template <LaneTest Test, typename T>
[[gnu::always_inline]] inline Lanes<T> boundMask(Lanes<T> a, T bound) noexcept {
#ifdef __SSE2__
    if constexpr (sizeof(T) == 8) {
        const __m128d b = _mm_set1_pd(bound);
        if constexpr (Test == LaneTest::Above) return _mm_cmpgt_pd(a, b);
        else if constexpr (Test == LaneTest::AtMost) return _mm_cmple_pd(a, b);
        else return _mm_cmpeq_pd(a, b);
    } else {
        const __m128 b = _mm_set1_ps(bound);
        if constexpr (Test == LaneTest::Above) return _mm_cmpgt_ps(a, b);
        else if constexpr (Test == LaneTest::AtMost) return _mm_cmple_ps(a, b);
        else return _mm_cmpeq_ps(a, b);
    }
#else
    if constexpr (Test == LaneTest::Above) return (Lanes<T>)(a > bound);
    else if constexpr (Test == LaneTest::AtMost) return (Lanes<T>)(a <= bound);
    else return (Lanes<T>)(a == bound);
#endif
}
template <typename T>
[[gnu::always_inline]] inline Lanes<T> nanMask(Lanes<T> a) noexcept {
#ifdef __SSE2__
    if constexpr (sizeof(T) == 8) return _mm_cmpunord_pd(a, a);
    else return _mm_cmpunord_ps(a, a);
#else
    return (Lanes<T>)(a != a);
#endif
}
// Both masks (Both) or either of them.
template <bool Both, typename T>
[[gnu::always_inline]] inline Lanes<T> joinMasks(Lanes<T> a, Lanes<T> b) noexcept {
#ifdef __SSE2__
    if constexpr (sizeof(T) == 8) return Both ? _mm_and_pd(a, b) : _mm_or_pd(a, b);
    else return Both ? _mm_and_ps(a, b) : _mm_or_ps(a, b);
#else
    using Bits = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
    typedef Bits BitLanes __attribute__((vector_size(16)));
    return (Lanes<T>)(Both ? (BitLanes)a & (BitLanes)b : (BitLanes)a | (BitLanes)b);
#endif
}
template <typename T>
[[gnu::always_inline]] inline uint32_t maskBits(Lanes<T> mask) noexcept {
#ifdef __SSE2__
    if constexpr (sizeof(T) == 8) return uint32_t(_mm_movemask_pd(mask));
    else return uint32_t(_mm_movemask_ps(mask));
#else
    using Bits = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
    typedef Bits BitLanes __attribute__((vector_size(16)));
    uint32_t bits = 0;
    for (uint32_t l = 0; l < kLanes<T>; ++l) bits |= uint32_t(((BitLanes)mask)[l] != 0) << l;
    return bits;
#endif
}

// Whether every lane of the kVectors vectors holds a value above bound.
template <typename T, uint32_t kVectors>
[[gnu::always_inline]] inline bool allLanesAbove(const Lanes<T> (&acc)[kVectors], T bound) noexcept {
    Lanes<T> above = boundMask<LaneTest::Above>(acc[0], bound);
    for (uint32_t v = 1; v < kVectors; ++v) above = joinMasks<true, T>(above, boundMask<LaneTest::Above>(acc[v], bound));
    return maskBits<T>(above) == (1u << kLanes<T>) - 1;
}

// Whether any lane holds NaN.
template <typename T, uint32_t kVectors>
[[gnu::always_inline]] inline bool anyLaneNaN(const Lanes<T> (&acc)[kVectors]) noexcept {
    Lanes<T> nan = nanMask<T>(acc[0]);
    for (uint32_t v = 1; v < kVectors; ++v) nan = joinMasks<false, T>(nan, nanMask<T>(acc[v]));
    return maskBits<T>(nan) != 0;
}

// The least value of the kVectors vectors' lanes, none of them NaN (the
// lanes' minimum is then each comparison's own answer, whatever the order).
template <typename T, uint32_t kVectors>
[[gnu::always_inline]] inline T leastLane(const Lanes<T> (&acc)[kVectors]) noexcept {
    Lanes<T> least = acc[0];
    for (uint32_t v = 1; v < kVectors; ++v) least = acc[v] < least ? acc[v] : least;
    T m = least[0];
    for (uint32_t l = 1; l < kLanes<T>; ++l) m = least[l] < m ? least[l] : m;
    return m;
}

// The bits of the lanes that pass Test.
template <LaneTest Test, typename T, uint32_t kVectors>
[[gnu::always_inline]] inline uint32_t boundBits(const Lanes<T> (&acc)[kVectors], T bound) noexcept {
    uint32_t bits = 0;
    for (uint32_t v = 0; v < kVectors; ++v) bits |= maskBits<T>(boundMask<Test>(acc[v], bound)) << (v * kLanes<T>);
    return bits;
}

// The bits of the kPointBlock numbers at index[0..kPointBlock) that are at
// least `number`, in the same order.
[[gnu::always_inline]] inline uint32_t numbersAtLeast(const uint32_t* index, uint32_t number) noexcept {
    typedef uint32_t Numbers __attribute__((vector_size(16)));
    constexpr uint32_t L = sizeof(Numbers) / sizeof(uint32_t);
    uint32_t bits = 0;
    for (uint32_t v = 0; v < kPointBlock / L; ++v) {
        Numbers n;
        std::memcpy(&n, index + v * L, sizeof n);
        bits |= maskBits<float>((Lanes<float>)(n >= number)) << (v * L);
    }
    return bits;
}

// The vectors of one block's kPointBlock values.
template <typename T>
constexpr uint32_t kBlockVectors = kPointBlock / kLanes<T>;

// How foldLanes ends a lane's fold: after every coordinate (Full); for
// every lane once all lanes' running values exceed the bound (LeaveAbove,
// see foldBlock); or, lane by lane, at the first coordinate after which its
// running value exceeds the bound (StopAbove, see blockDistancesLeftAbove).
enum class LaneFold { Full, LeaveAbove, StopAbove };

// The accumulated distances of kPointBlock points to q, each in a lane of
// its own, for the metrics with lane operations: row(j, v) gives
// coordinate j of the points of vector v. Each lane takes the operations of
// pointDistance in the same order, up to where Fold ends it.
//
// foldLanesOnto folds every coordinate into acc, the running values of
// coordinates before them (as foldDistance does, lane by lane).
template <uint32_t Dim, typename T, typename Metric, typename Row>
inline void foldLanesOnto(Row row, const T* q, uint32_t runtimeDim, const Metric& metric,
                          Lanes<T> (&acc)[kBlockVectors<T>]) noexcept {
    const uint32_t D = Dim != 0 ? Dim : runtimeDim;
    for (uint32_t j = 0; j < D; ++j) {
        const T qj = q[j];
        for (uint32_t v = 0; v < kBlockVectors<T>; ++v) {
            acc[v] = metric.accumulateLanes(acc[v], metric.termLanes(row(j, v) - qj));
        }
    }
}

template <uint32_t Dim, LaneFold Fold, typename T, typename Metric, typename Row>
inline void foldLanes(Row row, const T* q, uint32_t runtimeDim, T bound, const Metric& metric,
                      Lanes<T> (&acc)[kBlockVectors<T>]) noexcept {
    const uint32_t D = Dim != 0 ? Dim : runtimeDim;
    for (uint32_t v = 0; v < kBlockVectors<T>; ++v) acc[v] = Lanes<T>{};
    for (uint32_t j = 0; j < D; ++j) {
        const T qj = q[j];
        for (uint32_t v = 0; v < kBlockVectors<T>; ++v) {
            const Lanes<T> term = metric.termLanes(row(j, v) - qj);
            if (j == 0) {
                // A term of these metrics is never negative nor -0 (a square
                // or an absolute value), so folded into the starting 0 it
                // gives itself, bit for bit, a NaN term its own NaN (the
                // sum's one NaN operand; the maximum's value that is not
                // less): the first coordinate's term is the running value.
                acc[v] = term;
                continue;
            }
            const Lanes<T> next = metric.accumulateLanes(acc[v], term);
            if constexpr (Fold == LaneFold::StopAbove) {
                acc[v] = acc[v] > bound ? acc[v] : next;
            } else {
                acc[v] = next;
            }
        }
        if constexpr (Fold == LaneFold::LeaveAbove) {
            if (allLanesAbove(acc, bound)) break;
        }
    }
}

// The rows of one block of the leaf-ordered copy (coordinate j of point w
// at block[j * kPointBlock + w]), and of its leftover points (coordinate j
// of point w at block[j * count + w], w < count), for foldLanes. A row of
// the leftover points fills the lanes from w = count on with the values
// that follow it (leafBlocks.hpp): those lanes are no point's.
template <typename T>
inline auto copyBlockRows(const T* block) noexcept {
    return [block](uint32_t j, uint32_t v) { return loadLanes(block + size_t(j) * kPointBlock + v * kLanes<T>); };
}
template <typename T>
inline auto leftoverRows(const T* block, uint32_t count) noexcept {
    return [block, count](uint32_t j, uint32_t v) { return loadLanes(block + size_t(j) * count + v * kLanes<T>); };
}

// Sets the lanes from `count` on to +Inf (a value above every bound but an
// infinite or NaN one), leaving the others as they are, NaN included: each
// lane keeps the greater of itself and -Inf, or of itself and +Inf, or
// itself where it is NaN (a lane past count then stays NaN).
template <typename T>
[[gnu::always_inline]] inline void infinityPast(uint32_t count, Lanes<T> (&acc)[kBlockVectors<T>]) noexcept {
    constexpr T inf = std::numeric_limits<T>::infinity();
    static constexpr T kFloor[2 * kPointBlock] = {-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf,
                                                  inf,  inf,  inf,  inf,  inf,  inf,  inf,  inf};
    const T* floor = kFloor + kPointBlock - count;
    for (uint32_t v = 0; v < kBlockVectors<T>; ++v) {
        const Lanes<T> least = loadLanes(floor + v * kLanes<T>);
        acc[v] = acc[v] < least ? least : acc[v];
    }
}

// The accumulated distances of the kPointBlock points of one block of the
// leaf-ordered copy (coordinate j of point w at block[j * kPointBlock + w])
// to q, into out. Each point's value takes the same operations in the same
// order as pointDistance; only the points are side by side, each in a lane
// of its own, so one coordinate row is one vector operation per register.
// The general power, whose terms are calls, is taken point by point.
//
// With LeaveAbove, for a fold whose running value never falls (a sum of
// terms that are never negative) and meets no NaN term, the block is left
// as soon as every point's running value exceeds bound (checked after each
// coordinate row; a point of the power after each term), since none of
// their distances could then come back to it. Each value in out is then the
// point's distance, or a partial value above bound of a point whose
// distance is above bound too: a caller that takes only values up to bound
// takes the same points with the same values.
template <uint32_t Dim, bool LeaveAbove, typename T, typename Metric>
inline void foldBlock(const T* block, const T* q, uint32_t runtimeDim, T bound, const Metric& metric,
                      T* out) noexcept {
    static_assert(!LeaveAbove || Metric::kNeverDecreases, "a running value that never falls");
    const uint32_t D = Dim != 0 ? Dim : runtimeDim;
    if constexpr (Metric::kLaneTerms) {
        Lanes<T> acc[kBlockVectors<T>];
        constexpr LaneFold kFold = LeaveAbove ? LaneFold::LeaveAbove : LaneFold::Full;
        foldLanes<Dim, kFold>(copyBlockRows(block), q, runtimeDim, bound, metric, acc);
        for (uint32_t v = 0; v < kBlockVectors<T>; ++v) storeLanes(out + v * kLanes<T>, acc[v]);
    } else {
        for (uint32_t w = 0; w < kPointBlock; ++w) {
            T acc = 0;
            for (uint32_t j = 0; j < D; ++j) {
                acc = metric.accumulate(acc, metric.term(block[size_t(j) * kPointBlock + w] - q[j]));
                if constexpr (LeaveAbove) {
                    if (acc > bound) break;
                }
            }
            out[w] = acc;
        }
    }
}

template <uint32_t Dim, typename T, typename Metric>
inline void blockDistances(const T* block, const T* q, uint32_t runtimeDim, const Metric& metric, T* out) noexcept {
    foldBlock<Dim, false>(block, q, runtimeDim, T(0), metric, out);
}

template <uint32_t Dim, typename T, typename Metric>
inline void blockDistancesUpTo(const T* block, const T* q, uint32_t runtimeDim, T bound, const Metric& metric,
                               T* out) noexcept {
    foldBlock<Dim, true>(block, q, runtimeDim, bound, metric, out);
}

// The same for a fold that is left as soon as its running value exceeds r:
// a point's value stops at the first coordinate after which it exceeds r
// (and is then above r), so each value equals what a fold of that point
// alone, left at that coordinate, returns. Stopping is a per-lane select
// rather than a branch, so the block's points stay side by side. For the
// metrics with lane operations only (the maximum is the one that needs it).
template <uint32_t Dim, typename T, typename Metric>
inline void blockDistancesLeftAbove(const T* block, const T* q, uint32_t runtimeDim, T r, const Metric& metric,
                                    T* out) noexcept {
    static_assert(Metric::kLaneTerms, "lane operations needed");
    Lanes<T> acc[kBlockVectors<T>];
    foldLanes<Dim, LaneFold::StopAbove>(copyBlockRows(block), q, runtimeDim, r, metric, acc);
    for (uint32_t v = 0; v < kBlockVectors<T>; ++v) storeLanes(out + v * kLanes<T>, acc[v]);
}

}  // namespace kdsearch
