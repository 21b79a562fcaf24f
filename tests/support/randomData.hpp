// Seeded test data: uniform, clustered and integer-grid point sets, column-
// major D-by-n. The generator maps raw 64-bit draws to values itself, so the
// same seed gives the same points with every standard library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kvtest {

class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : engine_(seed) {}
    // Uniform in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // Uniform integer in [0, n).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : engine_() % n; }
    // Standard normal (Box-Muller).
    double normal();

private:
    std::mt19937_64 engine_;
};

// Every coordinate uniform in [lo, hi).
template <typename T>
std::vector<T> uniformPoints(uint32_t D, uint32_t n, uint64_t seed, double lo = -1, double hi = 1);

// n points around `clusters` centres drawn uniformly in [-10, 10), each
// coordinate offset by a normal of deviation `spread`.
template <typename T>
std::vector<T> clusteredPoints(uint32_t D, uint32_t n, uint32_t clusters, uint64_t seed, double spread = 0.1);

// Coordinates drawn from the integers 0..levels-1: with few levels, many
// equal coordinates, equal points and equal distances.
template <typename T>
std::vector<T> gridPoints(uint32_t D, uint32_t n, uint32_t levels, uint64_t seed);

// Sets about `fraction` of the coordinates to NaN; returns how many columns
// now hold a NaN.
template <typename T>
uint32_t sprinkleNaN(std::vector<T>& points, uint32_t D, double fraction, uint64_t seed);

}  // namespace kvtest
