// The peers, each behind one interface: nanoflann's single-index kd-tree
// (leaf size 10 and 50, dimension fixed at compile time, its L2 adaptor for
// the dimension: the simple one up to 3-D, the unrolled one above) and
// FLANN's exact single kd-tree (leaf size 50, with and without its reordered
// copy of the points). All search single-threaded, exactly (eps 0), and
// report squared distances, rooted here in double for the comparison. Both
// take radii squared and keep points strictly inside.
#pragma once

#include <flann/algorithms/kdtree_single_index.h>
#include <flann/algorithms/dist.h>
#include <flann/util/matrix.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "bruteScan.hpp"
#include "queryResults.hpp"
#include "stopwatch.hpp"

namespace kvbench {


// Wraps two kd-tree libraries so that one run call can time them and return comparable answers.
// Each constructor builds its index over the caller's points, which must outlive the object. run
// searches the whole batch, stops the lap once the last search is done, and only then turns
// squared distances into QueryResults. It calls endQuery for every query, so one without hits
// keeps its place. mode decides whether value is read as k or as the radius.
template <typename T>
class PeerIndex {
public:
    virtual ~PeerIndex() = default;
    virtual std::string name() const = 0;
    // k for Knn; the radius (not squared) for Radius. `lap` times the
    // searches alone, not the conversion of their results.
    virtual QueryResults run(const T* queries, uint32_t ny, Mode mode, double value, Lap& lap) = 0;
};

// nanoflann's view of the points: D contiguous values per point.
template <typename T>
struct PointCloud {
    const T* points;
    uint32_t dim;
    uint32_t nx;
    size_t kdtree_get_point_count() const { return nx; }
    // i is a size_t, so the product is not limited to 32 bits. With dim 3, coordinate 1 of point 2
    // is points[7].
    T kdtree_get_pt(size_t i, size_t j) const { return points[i * dim + j]; }
    // Returning false tells nanoflann that no box is precomputed, so it derives the bounds from
    // the points while building.
    template <class Box>
    bool kdtree_get_bbox(Box&) const { return false; }
};

// DIM sets both the distance adaptor and the stride between queries, so points and queries must
// hold exactly DIM values each.
template <typename T, int DIM>
class NanoflannIndex final : public PeerIndex<T> {
    using Distance = std::conditional_t<(DIM <= 3), nanoflann::L2_Simple_Adaptor<T, PointCloud<T>>,
                                        nanoflann::L2_Adaptor<T, PointCloud<T>>>;
    using Tree = nanoflann::KDTreeSingleIndexAdaptor<Distance, PointCloud<T>, DIM, uint32_t>;

public:
    NanoflannIndex(const T* points, uint32_t nx, size_t leafSize)
        : cloud_{points, uint32_t(DIM), nx},
          leaf_(leafSize),
          tree_(std::make_unique<Tree>(DIM, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(leafSize))) {
        tree_->buildIndex();
    }
    std::string name() const override { return "nanoflann" + std::to_string(leaf_); }

    QueryResults run(const T* queries, uint32_t ny, Mode mode, double value, Lap& lap) override {
        QueryResults out;
        if (mode == Mode::Radius) {
            const T r = static_cast<T>(value);
            std::vector<std::vector<std::pair<uint32_t, T>>> hits(ny);
            const Clock::time_point start = Clock::now();
            for (uint32_t q = 0; q < ny; ++q) {
                // The library compares squared distances, so a radius of 2.5 is passed as 6.25.
                // The last argument asks for hits sorted by distance, which a comparison position
                // by position relies on.
                tree_->radiusSearch(queries + size_t(q) * DIM, r * r, hits[q], nanoflann::SearchParams(32, 0, true));
            }
            lap.stop(start);
            for (uint32_t q = 0; q < ny; ++q) {
                for (const auto& h : hits[q]) out.add(h.first, std::sqrt(static_cast<double>(h.second)));
                out.endQuery();
            }
            return out;
        }
        const size_t k = static_cast<size_t>(value);
        // These buffers are sized before the clock starts, so their allocation is not timed. With
        // k = 10, query 3 owns slots 30 to 39.
        std::vector<uint32_t> idx(size_t(ny) * k);
        std::vector<T> dist(size_t(ny) * k);
        std::vector<size_t> found(ny);
        const Clock::time_point start = Clock::now();
        for (uint32_t q = 0; q < ny; ++q) {
            // The return value is the number of neighbours found, fewer than k when the tree holds
            // fewer points. Slots past that number are not copied out.
            found[q] = tree_->knnSearch(queries + size_t(q) * DIM, k, idx.data() + q * k, dist.data() + q * k);
        }
        lap.stop(start);
        for (uint32_t q = 0; q < ny; ++q) {
            for (size_t j = 0; j < found[q]; ++j) out.add(idx[q * k + j], std::sqrt(static_cast<double>(dist[q * k + j])));
            out.endQuery();
        }
        return out;
    }

private:
    // The tree keeps a reference to this member, so it is declared before tree_ to be constructed
    // first and destroyed last, and the object must stay where it was built.
    PointCloud<T> cloud_;
    size_t leaf_;
    std::unique_ptr<Tree> tree_;
};

template <typename T>
class FlannIndex final : public PeerIndex<T> {
    using Index = flann::KDTreeSingleIndex<flann::L2<T>>;
    using DistanceType = typename flann::L2<T>::ResultType;

public:
    FlannIndex(const T* points, uint32_t dim, uint32_t nx, int leafSize, bool reorder)
        : dim_(dim),
          leaf_(leafSize),
          reorder_(reorder),
          index_(flann::Matrix<T>(const_cast<T*>(points), nx, dim), flann::KDTreeSingleIndexParams(leafSize, reorder)) {
        index_.buildIndex();
    }
    std::string name() const override {
        return "flann" + std::to_string(leaf_) + (reorder_ ? "reord" : "");
    }

    QueryResults run(const T* queries, uint32_t ny, Mode mode, double value, Lap& lap) override {
        QueryResults out;
        const flann::Matrix<T> qm(const_cast<T*>(queries), ny, dim_);
        const flann::SearchParams params(flann::FLANN_CHECKS_UNLIMITED, 0, true);
        if (mode == Mode::Radius) {
            const T r = static_cast<T>(value);
            std::vector<std::vector<size_t>> idx;
            std::vector<std::vector<DistanceType>> dist;
            const Clock::time_point start = Clock::now();
            // FLANN takes the squared radius as a float whatever T is, hence the cast. It sizes
            // idx and dist to one vector per query.
            index_.radiusSearch(qm, idx, dist, static_cast<float>(r * r), params);
            lap.stop(start);
            for (uint32_t q = 0; q < ny; ++q) {
                for (size_t j = 0; j < idx[q].size(); ++j) {
                    out.add(static_cast<uint32_t>(idx[q][j]), std::sqrt(static_cast<double>(dist[q][j])));
                }
                out.endQuery();
            }
            return out;
        }
        const size_t k = static_cast<size_t>(value);
        std::vector<size_t> idx(size_t(ny) * k);
        std::vector<DistanceType> dist(size_t(ny) * k);
        flann::Matrix<size_t> im(idx.data(), ny, k);
        flann::Matrix<DistanceType> dm(dist.data(), ny, k);
        const Clock::time_point start = Clock::now();
        index_.knnSearch(qm, im, dm, k, params);
        lap.stop(start);
        for (uint32_t q = 0; q < ny; ++q) {
            // No found count limits this loop, unlike the nanoflann one: each query contributes k
            // entries, so k must not exceed the number of points.
            for (size_t j = 0; j < k; ++j) {
                out.add(static_cast<uint32_t>(idx[q * k + j]), std::sqrt(static_cast<double>(dist[q * k + j])));
            }
            out.endQuery();
        }
        return out;
    }

private:
    uint32_t dim_;
    int leaf_;
    bool reorder_;
    Index index_;
};

}  // namespace kvbench
