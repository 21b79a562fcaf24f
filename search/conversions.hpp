// The two numeric conversions every part of the module shares: a double from
// the caller to an unsigned 32-bit count or index, and a double to single
// precision. Both are total: no input value leads to undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kdsearch {

// Truncates toward zero to a signed 64-bit integer and keeps the low 32 bits
// (the value modulo 2^32). NaN, infinities and values whose truncation lies
// outside the signed 64-bit range give 0. So 3.9 -> 3, -1 -> 4294967295 and
// 4294967298 -> 2.
inline uint32_t truncToUint32(double v) noexcept {
    // The range is tested before converting: [-2^63, 2^63) after truncation.
    constexpr double kTwo63 = 9223372036854775808.0;
    const double t = std::trunc(v);
    if (!(t >= -kTwo63 && t < kTwo63)) return 0;  // NaN fails both comparisons
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

// Rounds to the nearest single-precision value as IEEE conversion does; a
// value beyond the largest finite float by half an ulp or more becomes an
// infinity of its sign. Written out so that no out-of-range conversion occurs.
inline float toSingle(double v) noexcept {
    // 2^128 - 2^103: the midpoint between the largest float and 2^128. At and
    // beyond it round-to-nearest-even gives infinity.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;
    // One test for both signs (NaN fails it and converts as NaN): the lazy
    // tree view rounds every box it reads.
    if (std::fabs(v) >= kOverflow) {
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

// The element type's own view of a double from the caller: exact for double,
// rounded for single.
template <typename T>
inline T toElement(double v) noexcept;
template <>
inline double toElement<double>(double v) noexcept { return v; }
template <>
inline float toElement<float>(double v) noexcept { return toSingle(v); }

}  // namespace kdsearch
