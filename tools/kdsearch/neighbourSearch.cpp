// One block is one call, its queries a slab of space (queryBlocks.hpp). A
// worker takes the next block number from a shared counter, so threads stay
// busy whatever the blocks cost; each block's rows go back to their queries'
// places, and the first failing block in block order is the one reported,
// which keeps the error message as deterministic as the output.
#include "neighbourSearch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "cliError.hpp"
#include "progressBar.hpp"
#include "queryBlocks.hpp"

namespace kdsearch {

namespace {

// A block's rows end to end, for the modes whose rows differ in length.
struct BlockResult {
    std::vector<size_t> counts;
    std::vector<double> index;
    std::vector<double> distance;
    std::optional<std::string> error;
};

template <typename T>
std::vector<T> gatherColumns(const std::vector<T>& values, uint32_t dim, const uint32_t* columns, size_t n) {
    std::vector<T> out(n * dim);
    for (size_t i = 0; i < n; ++i)
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(size_t(columns[i]) * dim), dim,
                    out.begin() + static_cast<std::ptrdiff_t>(i * dim));
    return out;
}

kv::Array makePoints(const PointSet& points) {
    const auto cols = static_cast<uint32_t>(points.count);
    if (points.precision == Precision::Double) return kv::makeDouble(points.dim, cols, points.doubles);
    return kv::makeSingle(points.dim, cols, points.singles);
}

// The points numbered columns[0..n), in that order.
kv::Array makePoints(const PointSet& points, const uint32_t* columns, size_t n) {
    const auto cols = static_cast<uint32_t>(n);
    if (points.precision == Precision::Double)
        return kv::makeDouble(points.dim, cols, gatherColumns(points.doubles, points.dim, columns, n));
    return kv::makeSingle(points.dim, cols, gatherColumns(points.singles, points.dim, columns, n));
}

void appendRow(const kvArray* row, std::vector<double>& out) {
    if (row == nullptr) return;  // an unset cell: no neighbours
    const std::vector<double> values = kv::toDoubles(row);
    out.insert(out.end(), values.begin(), values.end());
}

// fn(b) for every b below `count`, on up to `threads` threads: each takes
// the next b from a shared counter as it finishes the last.
template <typename F>
void forEachBlock(size_t count, unsigned threads, const F& fn) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t b = next++; b < count; b = next++) fn(b);
    };
    const size_t workers = std::min<size_t>(threads, count);
    if (workers <= 1) {
        work();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t t = 0; t < workers; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
}

}  // namespace

std::unique_ptr<kv::Module> loadModule(const std::string& path) {
    try {
        return std::make_unique<kv::Module>(path);
    } catch (const std::exception& e) {
        throw CliError("cannot load the search module " + path + ": " + e.what());
    }
}

NeighbourSearch::NeighbourSearch(const kv::Module& module, const PointSet& train, uint32_t bucketSize,
                                 unsigned threads)
    : module_(module), precision_(train.precision) {
    kdtree::BuildOptions options;
    options.bucketSize = bucketSize;
    options.threads = threads;
    if (precision_ == Precision::Double)
        tree_ = kdtree::buildKdTree(train.doubles.data(), train.dim, train.count, options);
    else
        tree_ = kdtree::buildKdTree(train.singles.data(), train.dim, train.count, options);
    treeArrays_ = kdtree::toHostArrays(tree_);
    X_ = makePoints(train);
}

Neighbours NeighbourSearch::run(const PointSet& queries, const Query& query, unsigned threads,
                                ProgressBar* progress) const {
    const size_t ny = queries.count;
    threads = std::max(1u, threads);
    const size_t blocks = blockCount(ny, threads);
    std::vector<uint32_t> order;
    if (blocks > 1) {
        order = slabOrder(queries);
    } else {
        order.resize(ny);
        for (uint32_t q = 0; q < ny; ++q) order[q] = q;
    }
    const auto blockStart = [&](size_t b) { return b * ny / blocks; };
    // Fixed K: every query's place is known before the search, so each block
    // writes its rows there itself, on its own thread; rows of other lengths
    // are placed once all are counted.
    const bool fixed = query.mode == kdtree::Mode::Knn;
    const auto K = static_cast<size_t>(query.value);
    Neighbours out;
    if (fixed) {
        out.start.resize(ny + 1);
        for (size_t q = 0; q <= ny; ++q) out.start[q] = q * K;
        out.index.resize(ny * K);
        out.distance.resize(ny * K);
    }
    std::vector<BlockResult> results(blocks);

    forEachBlock(blocks, threads, [&](size_t b) {
        BlockResult& r = results[b];
        const size_t first = blockStart(b);
        const size_t n = blockStart(b + 1) - first;
        try {
            const kv::Array Y = makePoints(queries, order.data() + first, n);
            const kdtree::SearchInputs inputs(X_.get(), Y.get(), treeArrays_, query.mode, query.value, query.p);
            kv::CallResult call = module_.call(2, inputs.handles());
            if (!call.ok()) {
                r.error = "module error " + call.error->identifier + ": " + call.error->message;
            } else if (fixed) {
                const std::vector<double> index = kv::toDoubles(call.outputs[0].get());
                const std::vector<double> distance = kv::toDoubles(call.outputs[1].get());
                if (index.size() != n * K || distance.size() != n * K) {
                    r.error = "module returned mismatched outputs";
                } else {
                    for (size_t i = 0; i < n; ++i) {
                        const auto from = static_cast<std::ptrdiff_t>(i * K);
                        const auto to = static_cast<std::ptrdiff_t>(order[first + i] * K);
                        std::copy_n(index.begin() + from, K, out.index.begin() + to);
                        std::copy_n(distance.begin() + from, K, out.distance.begin() + to);
                    }
                }
            } else {
                for (uint32_t i = 0; i < n; ++i) {
                    const size_t before = r.index.size();
                    appendRow(kvGetCell(call.outputs[0].get(), i), r.index);
                    appendRow(kvGetCell(call.outputs[1].get(), i), r.distance);
                    r.counts.push_back(r.index.size() - before);
                }
                if (r.index.size() != r.distance.size()) r.error = "module returned mismatched outputs";
            }
        } catch (const std::exception& e) {
            r.error = e.what();
        }
        if (progress != nullptr) progress->advance(n);
    });
    for (const BlockResult& r : results)
        if (r.error) throw CliError(*r.error);
    if (fixed) return out;

    std::vector<size_t> count(ny, 0);
    for (size_t b = 0; b < blocks; ++b) {
        const uint32_t* positions = order.data() + blockStart(b);
        const std::vector<size_t>& counts = results[b].counts;
        for (size_t i = 0; i < counts.size(); ++i) count[positions[i]] = counts[i];
    }
    out.start.resize(ny + 1);
    for (size_t q = 0; q < ny; ++q) out.start[q + 1] = out.start[q] + count[q];
    out.index.resize(out.start[ny]);
    out.distance.resize(out.start[ny]);
    forEachBlock(blocks, threads, [&](size_t b) {
        BlockResult& r = results[b];
        const uint32_t* positions = order.data() + blockStart(b);
        size_t from = 0;
        for (size_t i = 0; i < r.counts.size(); ++i) {
            const auto to = static_cast<std::ptrdiff_t>(out.start[positions[i]]);
            const auto at = static_cast<std::ptrdiff_t>(from);
            std::copy_n(r.index.begin() + at, r.counts[i], out.index.begin() + to);
            std::copy_n(r.distance.begin() + at, r.counts[i], out.distance.begin() + to);
            from += r.counts[i];
        }
        r = BlockResult{};  // placed: its memory goes back while others are placed
    });
    return out;
}

}  // namespace kdsearch
