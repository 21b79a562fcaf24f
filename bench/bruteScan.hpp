// The floor of the benchmark and its exact reference: every query compared
// with every training point, the squared Euclidean distance summed over the
// coordinates in ascending order in the element type and rooted in double,
// as the module defines its distances, so its results must agree to the bit,
// order included (distance, then point number).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "queryResults.hpp"

namespace kvbench {

enum class Mode { Knn, Radius, Ties };

template <typename T>
class BruteScan {
public:
    BruteScan(const T* points, uint32_t dim, uint32_t nx) : points_(points), dim_(dim), nx_(nx) {}

    // k for Knn and Ties; the radius for Radius.
    QueryResults run(const T* queries, uint32_t ny, Mode mode, double value) {
        QueryResults out;
        const T r = static_cast<T>(value);
        const T r2 = r * r;
        const uint32_t k = static_cast<uint32_t>(value);
        for (uint32_t q = 0; q < ny; ++q) {
            const T* y = queries + size_t(q) * dim_;
            all_.clear();
            for (uint32_t i = 0; i < nx_; ++i) {
                const T* x = points_ + size_t(i) * dim_;
                T acc = 0;
                for (uint32_t j = 0; j < dim_; ++j) {
                    const T d = x[j] - y[j];
                    acc = acc + d * d;
                }
                all_.emplace_back(acc, i);
            }
            size_t n = 0;
            if (mode == Mode::Radius) {
                const auto end = std::partition(all_.begin(), all_.end(), [&](const auto& e) { return e.first <= r2; });
                n = size_t(end - all_.begin());
                std::sort(all_.begin(), end);
            } else {
                const size_t kk = std::min<size_t>(k, all_.size());
                std::nth_element(all_.begin(), all_.begin() + (kk - 1), all_.end());
                const T kth = all_[kk - 1].first;
                const auto end = mode == Mode::Ties
                    ? std::partition(all_.begin(), all_.end(), [&](const auto& e) { return e.first <= kth; })
                    : all_.begin() + kk;
                n = size_t(end - all_.begin());
                std::sort(all_.begin(), end);
                n = mode == Mode::Ties ? n : kk;
            }
            for (size_t j = 0; j < n; ++j) {
                out.add(all_[j].second, static_cast<double>(static_cast<T>(std::sqrt(static_cast<double>(all_[j].first)))));
            }
            out.endQuery();
        }
        return out;
    }

private:
    const T* points_;
    uint32_t dim_;
    uint32_t nx_;
    std::vector<std::pair<T, uint32_t>> all_;
};

}  // namespace kvbench
