// Seeded generation of the benchmark's data sets.
#include "benchData.hpp"

#include <cmath>
#include <random>

namespace kvbench {
namespace {

class Draws {
public:
    explicit Draws(uint64_t seed) : engine_(seed) {}
    // The top 53 bits fill a double's significand, so the product is exact and lies in [0, 1), at
    // most 1 - 2^-53.
    double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    // A remainder, so n must not be zero.
    uint64_t below(uint64_t n) { return engine_() % n; }
    double normal() {  // Box-Muller; 1 - unit() lies in (0, 1]
        // Separate statements fix which draw goes to u and which to v; within one expression the
        // order would be up to the compiler.
        const double u = 1.0 - unit();
        const double v = unit();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    std::mt19937_64 engine_;
};

std::vector<double> uniformValues(size_t count, Draws& draws) {
    std::vector<double> v(count);
    for (double& x : v) x = draws.unit();
    return v;
}

}  // namespace

DataSet uniformCube(uint32_t dim, uint32_t nx, uint32_t ny, uint64_t seed) {
    Draws draws(seed);
    DataSet s{"uniform" + std::to_string(dim) + "d", dim, nx, ny, {}, {}, 0};
    // Points come before queries in the one stream, so changing ny leaves the points as they were.
    s.points = uniformValues(size_t(dim) * nx, draws);
    s.queries = uniformValues(size_t(dim) * ny, draws);
    return s;
}

DataSet gaussianClusters(uint32_t dim, uint32_t nx, uint32_t ny, uint32_t clusters, uint64_t seed) {
    Draws draws(seed);
    DataSet s{"clustered" + std::to_string(dim) + "d", dim, nx, ny, {}, {}, 0};
    const std::vector<double> centres = uniformValues(size_t(dim) * clusters, draws);
    // Points and queries scatter around the same centres, with a standard deviation of 0.01 per
    // coordinate.
    const auto fill = [&](uint32_t n) {
        std::vector<double> v(size_t(dim) * n);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t c = draws.below(clusters);
            for (uint32_t j = 0; j < dim; ++j) v[size_t(i) * dim + j] = centres[c * dim + j] + 0.01 * draws.normal();
        }
        return v;
    };
    s.points = fill(nx);
    s.queries = fill(ny);
    return s;
}

DataSet duplicateGrid(uint32_t nx, uint32_t ny, uint32_t levels, uint64_t seed) {
    Draws draws(seed);
    DataSet s{"grid2d", 2, nx, ny, {}, {}, 0};
    const auto fill = [&](uint32_t n) {
        std::vector<double> v(size_t(2) * n);
        // With levels = 14 the coordinates are whole numbers from 0 to 13, exact in float too, so
        // equal distances tie in both precisions.
        for (double& x : v) x = static_cast<double>(draws.below(levels));
        return v;
    };
    s.points = fill(nx);
    s.queries = fill(ny);
    return s;
}

template <typename T>
std::vector<T> asElements(const std::vector<double>& values) {
    return std::vector<T>(values.begin(), values.end());
}

// The template's body is visible only here, so another element type needs its own instantiation.
template std::vector<double> asElements<double>(const std::vector<double>&);
template std::vector<float> asElements<float>(const std::vector<double>&);

}  // namespace kvbench
