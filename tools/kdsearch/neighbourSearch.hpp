// The tool's search: the tree of the training points is built once on the
// host side, its arrays are shared read-only, and the queries are split into
// blocks, each answered by its own module call (through kvxFunction only) on
// one of the worker threads. Each result goes back to its query's place, so
// the output is the same whatever the thread count or the blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kdTreeBuilder.hpp"
#include "kvHost.hpp"
#include "pointSet.hpp"
#include "searchInputs.hpp"

namespace kdsearch {

class ProgressBar;

// Neighbours of every query: those of query q are [start[q], start[q+1]) in
// `index` (1-based point numbers) and `distance`, in the module's order.
struct Neighbours {
    std::vector<size_t> start{0};
    std::vector<double> index;
    std::vector<double> distance;

    size_t queries() const { return start.size() - 1; }
    size_t count(size_t q) const { return start[q + 1] - start[q]; }
};

struct Query {
    kdtree::Mode mode = kdtree::Mode::Knn;
    double value = 1;  // K, or the radius
    double p = 2;
};

// Loads the module by path; a failure is a CliError naming the file.
std::unique_ptr<kv::Module> loadModule(const std::string& path);

class NeighbourSearch {
public:
    // Builds the tree of `train` on `threads` threads (the tree does not depend on them).
    NeighbourSearch(const kv::Module& module, const PointSet& train, uint32_t bucketSize, unsigned threads);

    // Throws CliError carrying the module's identifier and message if a call fails.
    Neighbours run(const PointSet& queries, const Query& query, unsigned threads, ProgressBar* progress) const;

    const kdtree::KdTree& tree() const { return tree_; }

private:
    const kv::Module& module_;
    Precision precision_;
    kdtree::KdTree tree_;
    kv::Array X_;
    std::vector<kv::Array> treeArrays_;
};

}  // namespace kdsearch
