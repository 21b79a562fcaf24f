// Calls of the module for the benchmark, and the reading of its outputs into
// QueryResults.
#include "moduleContender.hpp"

#include <limits>
#include <stdexcept>

#include "searchInputs.hpp"

namespace kvbench {

// The overloads let the templates below pick the host type from the pointer alone. Widening rows
// to size_t keeps the product from wrapping at 32 bits.
kv::Array hostPoints(uint32_t rows, uint32_t cols, const double* v) {
    return kv::makeDouble(rows, cols, std::vector<double>(v, v + size_t(rows) * cols));
}
kv::Array hostPoints(uint32_t rows, uint32_t cols, const float* v) {
    return kv::makeSingle(rows, cols, std::vector<float>(v, v + size_t(rows) * cols));
}

namespace {

kdtree::Mode hostMode(Mode mode) {
    switch (mode) {
        case Mode::Knn: return kdtree::Mode::Knn;
        case Mode::Ties: return kdtree::Mode::Ties;
        case Mode::Radius: break;
    }
    return kdtree::Mode::Radius;
}

// Must run before the outputs are read. In the forked memory measurement the exception ends the
// child with status 1, and the footprint counts as not measured.
void requireOk(const kv::CallResult& r) {
    if (!r.ok()) throw std::runtime_error("module call failed: " + r.error->identifier + ": " + r.error->message);
}

// Reads the K-by-ny matrices column by column: with k = 10, neighbour j = 3 of query q = 2 is
// element 23. Point numbers are stored as T and count from 1; subtracting 1 gives the numbering of
// the brute-force scan, against which they are compared.
template <typename T>
void appendMatrix(const kv::CallResult& r, QueryResults& out) {
    const kvArray* idx = r.outputs[0].get();
    const kvArray* dist = r.outputs[1].get();
    const uint32_t k = kvGetM(idx);
    const uint32_t ny = kvGetN(idx);
    const T* iv = static_cast<const T*>(kvGetDataPtr(idx));
    const T* dv = static_cast<const T*>(kvGetDataPtr(dist));
    for (uint32_t q = 0; q < ny; ++q) {
        for (uint32_t j = 0; j < k; ++j) {
            out.add(static_cast<uint32_t>(iv[size_t(q) * k + j]) - 1, static_cast<double>(dv[size_t(q) * k + j]));
        }
        out.endQuery();
    }
}

// Here each query has its own cell, since the number of results differs between queries.
template <typename T>
void appendCells(const kv::CallResult& r, QueryResults& out) {
    const kvArray* idx = r.outputs[0].get();
    const kvArray* dist = r.outputs[1].get();
    const uint32_t ny = kvGetM(idx);
    for (uint32_t q = 0; q < ny; ++q) {
        const kvArray* ir = kvGetCell(idx, q);
        const kvArray* dr = kvGetCell(dist, q);
        // A null cell counts as no results, and endQuery still runs for it, so later queries keep
        // their place.
        const uint32_t n = ir != nullptr ? kvGetNumberOfElements(ir) : 0;
        for (uint32_t j = 0; j < n; ++j) {
            out.add(static_cast<uint32_t>(static_cast<const T*>(kvGetDataPtr(ir))[j]) - 1,
                    static_cast<double>(static_cast<const T*>(kvGetDataPtr(dr))[j]));
        }
        out.endQuery();
    }
}

}  // namespace

// The tree is built from `points` while the calls pass x, so both must hold the same values in the
// same order. The module is kept by reference and must outlive this object as well. dim must not
// be zero, as it divides the number of values.
template <typename T>
ModuleContender<T>::ModuleContender(const kv::Module& module, const kvArray* x, const std::vector<T>& points,
                                    uint32_t dim, const kdtree::BuildOptions& build)
    : module_(module), x_(x), dim_(dim) {
    const uint32_t nx = static_cast<uint32_t>(points.size() / dim);
    tree_ = kdtree::toHostArrays(kdtree::buildKdTree<T>(points.data(), dim, nx, build));
}

template <typename T>
QueryResults ModuleContender<T>::run(const T* queries, uint32_t ny, Mode mode, double value, Lap& lap) const {
    // y stays in a local because the inputs are built on its raw pointer, which the call still
    // uses.
    const kv::Array y = hostPoints(dim_, ny, queries);
    const kdtree::SearchInputs inputs(x_, y.get(), tree_, hostMode(mode), value, 2.0);
    const Clock::time_point start = Clock::now();
    const kv::CallResult r = module_.call(2, inputs.handles());
    lap.stop(start);
    requireOk(r);
    QueryResults out;
    // Knn gives every query the same number of results and so comes back as matrices; Radius and
    // Ties come back as cells.
    if (mode == Mode::Knn) {
        appendMatrix<T>(r, out);
    } else {
        appendCells<T>(r, out);
    }
    return out;
}

template <typename T>
QueryResults ModuleContender<T>::runOnePerCall(const T* queries, uint32_t ny, uint32_t k, Lap& lap) const {
    // Entry q of ys backs entry q of inputs, so both vectors are kept until the calls are done.
    std::vector<kv::Array> ys;
    std::vector<kdtree::SearchInputs> inputs;
    ys.reserve(ny);
    inputs.reserve(ny);
    for (uint32_t q = 0; q < ny; ++q) {
        ys.push_back(hostPoints(dim_, 1, queries + size_t(q) * dim_));
        inputs.emplace_back(x_, ys.back().get(), tree_, kdtree::Mode::Knn, double(k), 2.0);
    }
    std::vector<kv::CallResult> results;
    // Results are kept and checked only after the clock stops; reserving the space keeps
    // reallocation out of the timed loop.
    results.reserve(ny);
    const Clock::time_point start = Clock::now();
    for (uint32_t q = 0; q < ny; ++q) results.push_back(module_.call(2, inputs[q].handles()));
    lap.stop(start);
    QueryResults out;
    // Appending in call order gives the same layout as one batched run, with which the benchmark
    // compares it exactly.
    for (const kv::CallResult& r : results) {
        requireOk(r);
        appendMatrix<T>(r, out);
    }
    return out;
}

template <typename T>
void ModuleContender<T>::runInputPhase(uint32_t calls, Lap& lap) const {
    // All coordinates are NaN, and the one set of inputs serves every call, so nothing is
    // assembled inside the timed loop.
    const std::vector<T> nanQuery(dim_, std::numeric_limits<T>::quiet_NaN());
    const kv::Array y = hostPoints(dim_, 1, nanQuery.data());
    const kdtree::SearchInputs inputs(x_, y.get(), tree_, kdtree::Mode::Knn, 1.0, 2.0);
    std::vector<kv::CallResult> results;
    results.reserve(calls);
    const Clock::time_point start = Clock::now();
    for (uint32_t c = 0; c < calls; ++c) results.push_back(module_.call(2, inputs.handles()));
    lap.stop(start);
    // The outputs are not read, but a failed call must not pass as a fast one.
    for (const kv::CallResult& r : results) requireOk(r);
}

template class ModuleContender<double>;
template class ModuleContender<float>;

}  // namespace kvbench
