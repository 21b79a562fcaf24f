// The Morton key of a query interleaves the bits of its cell numbers, the
// most significant bit of every coordinate first; with 64 bits of key each
// coordinate gets 64 / D of them (at most 21).
#include "spatialOrder.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kvbench {

std::vector<double> mortonOrdered(const std::vector<double>& queries, uint32_t dim) {
    const size_t ny = dim == 0 ? 0 : queries.size() / dim;
    const uint32_t bits = std::clamp<uint32_t>(64 / std::max<uint32_t>(dim, 1), 1, 21);
    const double cells = std::ldexp(1.0, int(bits));
    std::vector<double> lo(dim, INFINITY), hi(dim, -INFINITY);
    for (size_t q = 0; q < ny; ++q) {
        for (uint32_t j = 0; j < dim; ++j) {
            lo[j] = std::min(lo[j], queries[q * dim + j]);
            hi[j] = std::max(hi[j], queries[q * dim + j]);
        }
    }
    std::vector<uint64_t> key(ny, 0);
    std::vector<uint64_t> cell(dim);
    for (size_t q = 0; q < ny; ++q) {
        for (uint32_t j = 0; j < dim; ++j) {
            const double t = hi[j] > lo[j] ? (queries[q * dim + j] - lo[j]) / (hi[j] - lo[j]) * cells : 0;
            cell[j] = t > 0 ? uint64_t(std::min(t, cells - 1)) : 0;  // NaN lands in cell 0
        }
        uint64_t k = 0;
        for (uint32_t b = bits; b-- > 0;) {
            for (uint32_t j = 0; j < dim; ++j) k = (k << 1) | ((cell[j] >> b) & 1u);
        }
        key[q] = k;
    }
    std::vector<size_t> order(ny);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
    std::vector<double> sorted(queries.size());
    for (size_t i = 0; i < ny; ++i) {
        std::copy_n(queries.begin() + std::ptrdiff_t(order[i] * dim), dim, sorted.begin() + std::ptrdiff_t(i * dim));
    }
    return sorted;
}

}  // namespace kvbench
