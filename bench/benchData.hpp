// The benchmark's data sets: training points and queries generated from fixed
// seeds, column-major D-by-n as the module takes them (each point's D values
// contiguous, which is also the row-major layout the peers read). The same
// seed gives the same points with every standard library: raw 64-bit draws
// are mapped to values here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvbench {

struct DataSet {
    std::string name;
    uint32_t dim = 0;
    uint32_t nx = 0;
    uint32_t ny = 0;
    std::vector<double> points;   // dim * nx
    std::vector<double> queries;  // dim * ny
    // A radius with a few significant bits, so that its square is exact in
    // single and double precision and every contender tests the same ball;
    // 0 until the benchmark has chosen it from the K = 10 distances.
    double radius = 0;
};

// The shapes the benchmark measures.
DataSet uniformCube(uint32_t dim, uint32_t nx, uint32_t ny, uint64_t seed);
DataSet gaussianClusters(uint32_t dim, uint32_t nx, uint32_t ny, uint32_t clusters, uint64_t seed);
// Integer grid points levels x levels, each drawn with repetition: about
// nx / levels^2 copies of every grid point; the queries are grid points too.
DataSet duplicateGrid(uint32_t nx, uint32_t ny, uint32_t levels, uint64_t seed);

template <typename T>
std::vector<T> asElements(const std::vector<double>& values);

}  // namespace kvbench
