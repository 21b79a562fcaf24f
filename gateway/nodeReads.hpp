// Reads of the caller's node arrays with the checks that keep every later
// read inside the arrays: a child number names a node, a cut dimension names
// a coordinate, a leaf's Idx cell is a dense numeric array whose values name
// columns of X. Shared by the eager tree model, which reads every node once
// per call, and the lazy view, which reads a node when a walk reaches it, so
// that both raise the same identifier for the same fault.
#pragma once

#include <cstdint>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "gateway/hostArrays.hpp"
#include "gateway/raise.hpp"
#include "kv.h"
#include "search/conversions.hpp"

namespace kdsearch {

struct NodeArrays {
    uint32_t numNodes;
    const double* cutDim;
    const double* cutVal;
    const double* leftChildren;
    const double* rightChildren;
    const uint8_t* leafNode;
    const kvArray* const* idx;  // numNodes cell elements, null when unset
    const double* lowerBounds;  // D values per node
    const double* upperBounds;
};

// A 1-based number stored as a double, as a 0-based index below `count`, or
// `count` itself when the number names none. A value in [1, count + 1)
// truncates to a valid number directly, which is what a well-formed tree
// holds; any other value takes the general conversion, which may still wrap
// it to a valid number. The lazy view reads a node per step of every walk:
// with the vector unit the range test is one truncation and one unsigned
// comparison of what it gives, less 1 (the truncation gives INT64_MIN for
// NaN and beyond the signed 64-bit range, and a value below 1 gives at most
// 0, so each lands at or above `count`), instead of two comparisons of the
// double before it.
inline uint32_t numberIndex(double number, uint32_t count) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    const uint64_t direct = static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(number))) - 1;
    if (direct < count) return static_cast<uint32_t>(direct);
#else
    if (number >= 1.0 && number < static_cast<double>(count) + 1.0) return static_cast<uint32_t>(number) - 1;
#endif
    const uint32_t n = truncToUint32(number);
    return n == 0 || n > count ? count : n - 1;
}

// A 1-based node number as a 0-based index, checked against numNodes.
inline uint32_t childIndex(double number, uint32_t numNodes) {
    const uint32_t n = numberIndex(number, numNodes);
    if (n == numNodes) raise<msg::BadChildrenValue>();
    return n;
}

// A 1-based cut dimension as a 0-based one, checked against D.
inline uint32_t cutDimIndex(double number, uint32_t D) {
    const uint32_t d = numberIndex(number, D);
    if (d == D) raise<msg::BadCutDimValue>();
    return d;
}

// The first pass of convertLeafPoints for a double cell of a tree on fewer
// than 2^31 columns, four values at a time in vector registers: each value
// truncated through a signed 32-bit integer (which a value beyond that range
// or NaN gives as INT32_MIN) less 1, stored; true when all were in [1, nx + 1).
// For such a double the truncation is exact, and a value lies in that range
// exactly when its truncation, less 1, lies in [0, nx) read unsigned, which
// the vector unit compares signed with both sides offset by 2^31. A value
// outside makes the result false, and the caller converts the cell again.
// Without the vector unit, for the last values, and for nx = 0 (nothing in
// range), the loop below does it.
inline bool convertInRange(const double* values, uint32_t count, uint32_t nx, uint32_t* out) noexcept {
    const double end = static_cast<double>(nx) + 1.0;
    bool direct = true;
    uint32_t i = 0;
#ifdef __SSE2__
    if (nx != 0) {
        const __m128i one = _mm_set1_epi32(1);
        const __m128i offset = _mm_set1_epi32(INT32_MIN);
        const __m128i lastValid = _mm_set1_epi32(static_cast<int32_t>((nx - 1) ^ 0x80000000u));
        __m128i outside = _mm_setzero_si128();
        for (; i + 4 <= count; i += 4) {
            const __m128i low = _mm_cvttpd_epi32(_mm_loadu_pd(values + i));
            const __m128i high = _mm_cvttpd_epi32(_mm_loadu_pd(values + i + 2));
            const __m128i index = _mm_sub_epi32(_mm_unpacklo_epi64(low, high), one);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), index);
            outside = _mm_or_si128(outside, _mm_cmpgt_epi32(_mm_xor_si128(index, offset), lastValid));
        }
        direct = _mm_movemask_epi8(outside) == 0;
    }
#endif
    for (; i < count; ++i) {
        const double v = values[i];
        const bool inRange = (v >= 1.0) & (v < end);
        direct &= inRange;
        out[i] = (inRange ? static_cast<uint32_t>(v) : 1u) - 1;
    }
    return direct;
}

// Converts `count` values of a leaf cell, read as elements of type E, into
// 0-based point indices: each value truncated, then checked to name a column
// of X.
template <typename E>
void convertLeafPoints(const E* values, uint32_t count, uint32_t nx, uint32_t* out) {
    const double end = static_cast<double>(nx) + 1.0;
    // Values in [1, nx + 1) truncate to a valid number directly: one pass
    // converts them all without a branch per value. Only a cell holding any
    // other value (which may still wrap to a valid number) takes the general
    // conversion.
    bool direct = true;
    if constexpr (std::is_same_v<E, double>) {
        if (end <= 2147483648.0) direct = convertInRange(values, count, nx, out);
    }
    if (!std::is_same_v<E, double> || end > 2147483648.0) {
        for (uint32_t i = 0; i < count; ++i) {
            const double v = static_cast<double>(values[i]);
            const bool inRange = (v >= 1.0) & (v < end);
            direct &= inRange;
            out[i] = (inRange ? static_cast<uint32_t>(v) : 1u) - 1;
        }
    }
    if (direct) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = truncToUint32(static_cast<double>(values[i]));
        if (number == 0 || number > nx) raise<msg::BadIdxValue>();
        out[i] = number - 1;
    }
}

// The 0-based point indices of one leaf cell, written where `room(count)`
// says once the cell is known to be readable: a dense array of a numeric
// class (else BadIdxCell), whose `count` elements are then converted.
template <typename Room>
void readLeaf(const kvArray* cell, uint32_t nx, Room&& room) {
    if (cell == nullptr || kvIsSparse(cell)) raise<msg::BadIdxCell>();
    const auto convert = [&](auto element) {
        using E = decltype(element);
        const uint32_t count = kvGetNumberOfElements(cell);
        convertLeafPoints(dataOf<E>(cell), count, nx, room(count));
    };
    switch (kvStoredClassID(cell)) {
        case kvDOUBLE_CLASS: return convert(double{});
        case kvSINGLE_CLASS: return convert(float{});
        case kvINT8_CLASS: return convert(int8_t{});
        case kvUINT8_CLASS: return convert(uint8_t{});
        case kvINT16_CLASS: return convert(int16_t{});
        case kvUINT16_CLASS: return convert(uint16_t{});
        case kvINT32_CLASS: return convert(int32_t{});
        case kvUINT32_CLASS: return convert(uint32_t{});
        case kvINT64_CLASS: return convert(int64_t{});
        case kvUINT64_CLASS: return convert(uint64_t{});
        default: raise<msg::BadIdxCell>();
    }
}

}  // namespace kdsearch
