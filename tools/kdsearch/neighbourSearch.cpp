// One block is one call. A worker takes the next block number from a shared
// counter, so threads stay busy whatever the blocks cost; the first failing
// block in block order is the one reported, which keeps the error message as
// deterministic as the output.
#include "neighbourSearch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "cliError.hpp"
#include "progressBar.hpp"

namespace kdsearch {

namespace {

struct BlockResult {
    std::vector<size_t> counts;
    std::vector<double> index;
    std::vector<double> distance;
    std::optional<std::string> error;
};

kv::Array makePoints(const PointSet& points, size_t first, size_t n) {
    const size_t from = first * points.dim;
    const size_t to = (first + n) * points.dim;
    const auto cols = static_cast<uint32_t>(n);
    if (points.precision == Precision::Double)
        return kv::makeDouble(points.dim, cols,
                              std::vector<double>(points.doubles.begin() + static_cast<std::ptrdiff_t>(from),
                                                  points.doubles.begin() + static_cast<std::ptrdiff_t>(to)));
    return kv::makeSingle(points.dim, cols,
                          std::vector<float>(points.singles.begin() + static_cast<std::ptrdiff_t>(from),
                                             points.singles.begin() + static_cast<std::ptrdiff_t>(to)));
}

void appendRow(const kvArray* row, std::vector<double>& out) {
    if (row == nullptr) return;  // an unset cell: no neighbours
    const std::vector<double> values = kv::toDoubles(row);
    out.insert(out.end(), values.begin(), values.end());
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
    X_ = makePoints(train, 0, train.count);
}

Neighbours NeighbourSearch::run(const PointSet& queries, const Query& query, unsigned threads,
                                ProgressBar* progress) const {
    const size_t ny = queries.count;
    threads = std::max(1u, threads);
    // Each call re-reads the whole tree, so blocks are large: about two per
    // thread, and never so small that the set-up outweighs the searching.
    const size_t blockSize = std::clamp<size_t>((ny + threads * 2 - 1) / (threads * 2), 1024, 16384);
    const size_t blocks = (ny + blockSize - 1) / blockSize;
    std::vector<BlockResult> results(blocks);
    std::atomic<size_t> next{0};

    const auto work = [&] {
        for (size_t b = next++; b < blocks; b = next++) {
            BlockResult& r = results[b];
            const size_t first = b * blockSize;
            const size_t n = std::min(blockSize, ny - first);
            try {
                const kv::Array Y = makePoints(queries, first, n);
                const kdtree::SearchInputs inputs(X_.get(), Y.get(), treeArrays_, query.mode, query.value, query.p);
                kv::CallResult call = module_.call(2, inputs.handles());
                if (!call.ok()) {
                    r.error = "module error " + call.error->identifier + ": " + call.error->message;
                } else if (query.mode == kdtree::Mode::Knn) {
                    r.index = kv::toDoubles(call.outputs[0].get());
                    r.distance = kv::toDoubles(call.outputs[1].get());
                    r.counts.assign(n, static_cast<size_t>(query.value));
                } else {
                    for (uint32_t i = 0; i < n; ++i) {
                        const size_t before = r.index.size();
                        appendRow(kvGetCell(call.outputs[0].get(), i), r.index);
                        appendRow(kvGetCell(call.outputs[1].get(), i), r.distance);
                        r.counts.push_back(r.index.size() - before);
                    }
                }
            } catch (const std::exception& e) {
                r.error = e.what();
            }
            if (progress != nullptr) progress->advance(n);
        }
    };
    const size_t workers = std::min<size_t>(threads, blocks);
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(workers);
        for (size_t t = 0; t < workers; ++t) pool.emplace_back(work);
        for (auto& t : pool) t.join();
    }

    Neighbours out;
    for (const BlockResult& r : results) {
        if (r.error) throw CliError(*r.error);
        if (r.index.size() != r.distance.size()) throw CliError("module returned mismatched outputs");
        for (size_t c : r.counts) out.start.push_back(out.start.back() + c);
        out.index.insert(out.index.end(), r.index.begin(), r.index.end());
        out.distance.insert(out.distance.end(), r.distance.begin(), r.distance.end());
    }
    return out;
}

}  // namespace kdsearch
