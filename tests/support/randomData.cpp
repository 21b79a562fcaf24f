// Seeded test data generators; every value is a function of the seed alone.
#include "randomData.hpp"

#include <cmath>
#include <limits>

namespace kvtest {

// Each call takes two draws and keeps nothing for the next one, so the engine's position alone
// decides the value.
double SeededRandom::normal() {
    // The two draws are separate statements because their order inside one expression would be up
    // to the compiler, and the same seed could then give other values.
    const double u1 = 1.0 - unit();  // (0, 1]: log stays finite
    const double u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

template <typename T>
std::vector<T> uniformPoints(uint32_t D, uint32_t n, uint64_t seed, double lo, double hi) {
    SeededRandom rng(seed);
    std::vector<T> points(size_t(D) * n);
    // Drawn in double and then narrowed, so the float set for a seed is the double set rounded.
    for (auto& v : points) v = static_cast<T>(rng.uniform(lo, hi));
    return points;
}

template <typename T>
std::vector<T> clusteredPoints(uint32_t D, uint32_t n, uint32_t clusters, uint64_t seed, double spread) {
    SeededRandom rng(seed);
    // Without this, below(0) would return 0 and the loop would read a first centre that does not
    // exist.
    if (clusters == 0) clusters = 1;
    std::vector<double> centres(size_t(D) * clusters);
    for (auto& c : centres) c = rng.uniform(-10, 10);
    std::vector<T> points(size_t(D) * n);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t c = static_cast<size_t>(rng.below(clusters));
        for (uint32_t j = 0; j < D; ++j)
            points[size_t(i) * D + j] = static_cast<T>(centres[c * D + j] + spread * rng.normal());
    }
    return points;
}

template <typename T>
std::vector<T> gridPoints(uint32_t D, uint32_t n, uint32_t levels, uint64_t seed) {
    SeededRandom rng(seed);
    std::vector<T> points(size_t(D) * n);
    for (auto& v : points) v = static_cast<T>(rng.below(levels));
    return points;
}

template <typename T>
uint32_t sprinkleNaN(std::vector<T>& points, uint32_t D, double fraction, uint64_t seed) {
    // One draw is spent per coordinate whatever the outcome, so with the same seed a larger
    // fraction marks every coordinate a smaller one does, and more.
    SeededRandom rng(seed);
    for (auto& v : points)
        if (rng.unit() < fraction) v = std::numeric_limits<T>::quiet_NaN();
    // Counted from the data afterwards, so columns that already held a NaN are included.
    uint32_t columns = 0;
    const size_t n = D == 0 ? 0 : points.size() / D;
    for (size_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < D; ++j)
            if (std::isnan(points[i * D + j])) {
                // One NaN settles the column; going on would count it again.
                ++columns;
                break;
            }
    return columns;
}

// The templates are defined in this source file, so other files can link only against the element
// types instantiated here.
#define KVTEST_INSTANTIATE(T)                                                                     \
    template std::vector<T> uniformPoints<T>(uint32_t, uint32_t, uint64_t, double, double);      \
    template std::vector<T> clusteredPoints<T>(uint32_t, uint32_t, uint32_t, uint64_t, double);  \
    template std::vector<T> gridPoints<T>(uint32_t, uint32_t, uint32_t, uint64_t);                \
    template uint32_t sprinkleNaN<T>(std::vector<T>&, uint32_t, double, uint64_t);
KVTEST_INSTANTIATE(double)
KVTEST_INSTANTIATE(float)
#undef KVTEST_INSTANTIATE

}  // namespace kvtest
