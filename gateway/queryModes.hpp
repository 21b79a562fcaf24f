// The three query loops of a call, each instantiated per element type and
// class of exponent. Each creates the call's two outputs, stores the first in
// outputs[0] and returns the second for the common end. Queries are taken in
// column order; a query flagged in wasNaNY is not searched.
#pragma once

#include <cstdint>

#include "gateway/callInputs.hpp"
#include "gateway/hostArrays.hpp"
#include "gateway/queryRows.hpp"
#include "gateway/raise.hpp"
#include "search/knnSearch.hpp"
#include "search/radiusSearch.hpp"
#include "search/tiesSearch.hpp"

namespace kdsearch {

template <typename T>
void requireEnoughPoints(const CallInputs<T>& call) {
    if (call.k > call.pointsHeld) raise<msg::NumNNExceedsPoints>();
}

// Fixed-K mode: two K-by-ny matrices, one column per query, written in place.
template <typename T, typename Metric>
kvArray* runFixedK(const CallInputs<T>& call, const Metric& metric, kvArray** outputs) {
    const uint32_t k = call.k;
    const uint32_t ny = call.numQueries;
    // 2*K*ny must stay below 2^31 - 1, that is K*ny below 2^30.
    if (uint64_t(k) * ny >= (uint64_t(1) << 30)) raise<msg::OutputTooLarge>();
    requireEnoughPoints(call);
    const kvClassID outClass = outputClassOf(call.X);
    kvArray* indexMatrix = kvCreateNumericMatrix_730(k, ny, outClass, kvREAL);
    outputs[0] = indexMatrix;
    kvArray* distanceMatrix = kvCreateNumericMatrix_730(k, ny, outClass, kvREAL);
    T* indexData = mutableDataOf<T>(indexMatrix);
    T* distanceData = mutableDataOf<T>(distanceMatrix);

    NeighborList<T> nearest;
    KnnSearch<T, Metric> knn(call.tree, metric);
    const T nan = static_cast<T>(kvGetNaN());
    const uint32_t D = call.tree.dim;
    for (uint32_t i = 0; i < ny; ++i) {
        T* indexColumn = indexData + size_t(i) * k;
        T* distanceColumn = distanceData + size_t(i) * k;
        if (call.wasNaNY[i] != 0) {
            for (uint32_t j = 0; j < k; ++j) {
                indexColumn[j] = pointNumber<T>(j);
                distanceColumn[j] = nan;
            }
            continue;
        }
        knn.search(call.queries + size_t(i) * D, k, nearest);
        for (uint32_t j = 0; j < k; ++j) {  // k <= points held: the list holds k entries
            indexColumn[j] = pointNumber<T>(nearest[j].index);
            distanceColumn[j] = metric.finish(nearest[j].distance);
        }
    }
    return distanceMatrix;
}

// The two ny-by-1 cell arrays of the radius and ties modes.
inline CellOutputs createCellOutputs(uint32_t ny, kvClassID rowClass, kvArray** outputs) {
    kvArray* indices = kvCreateCellMatrix_730(ny, 1);
    outputs[0] = indices;
    kvArray* distances = kvCreateCellMatrix_730(ny, 1);
    return {indices, distances, rowClass};
}

// Radius mode: every point within the radius; a flagged query gets two empty rows.
template <typename T, typename Metric>
kvArray* runRadius(const CallInputs<T>& call, const Metric& metric, kvArray** outputs) {
    const uint32_t ny = call.numQueries;
    const CellOutputs out = createCellOutputs(ny, outputClassOf(call.X), outputs);
    const T r = call.radiusGiven ? prepareRadius<T>(call.radius, metric) : T(0);
    RadiusSearch<T, Metric> radius(call.tree, metric);
    NeighborList<T> hits;
    const uint32_t D = call.tree.dim;
    for (uint32_t i = 0; i < ny; ++i) {
        if (call.wasNaNY[i] != 0) {
            hits.clear();
            writeQueryRows(hits, 0, metric, out, i);
            continue;
        }
        radius.search(call.queries + size_t(i) * D, r, hits);
        writeQueryRows(hits, hits.size(), metric, out, i);
    }
    return out.distances;
}

// Ties mode: the K nearest and every point tied with the K-th; a flagged
// query's cells stay unset.
template <typename T, typename Metric>
kvArray* runTies(const CallInputs<T>& call, const Metric& metric, kvArray** outputs) {
    requireEnoughPoints(call);
    const uint32_t ny = call.numQueries;
    const CellOutputs out = createCellOutputs(ny, outputClassOf(call.X), outputs);
    const uint32_t k = call.k;
    const uint32_t count = tiesCandidateCount(k, call.nxNoNaN, call.pointsHeld);
    KnnSearch<T, Metric> knn(call.tree, metric);
    RadiusSearch<T, Metric> radius(call.tree, metric);
    NeighborList<T> candidates;
    NeighborList<T> hits;
    const uint32_t D = call.tree.dim;
    for (uint32_t i = 0; i < ny; ++i) {
        if (call.wasNaNY[i] != 0) continue;
        const T* q = call.queries + size_t(i) * D;
        const TiesOutcome<T> outcome = searchKnnWithTies(knn, q, k, count, candidates);
        if (!outcome.fallBack) {
            writeQueryRows(candidates, outcome.rows, metric, out, i);
        } else {
            radius.search(q, outcome.radius, hits);
            writeQueryRows(hits, hits.size(), metric, out, i);
        }
    }
    return out.distances;
}

}  // namespace kdsearch
