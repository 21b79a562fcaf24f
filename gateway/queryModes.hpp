// The three query loops of a call, each instantiated per element type, class
// of exponent, tree view and fixed dimension. Each creates the call's two
// outputs, stores the first in outputs[0] and returns the second for the
// common end. A query flagged in wasNaNY is not searched.
//
// The other queries are searched grouped by start leaf (leaves are numbered
// in depth-first order, so neighbouring leaves come together): consecutive
// searches then read the same leaves and points, which stay in cache. The
// order in which one call's queries are searched is not observable; each
// query's own search, and where its result is written, are unchanged.
//
// Over the eager model the outputs are created first and written as the
// searches go. Over the lazy view (few queries) every result is kept until
// all searches are done: a K larger than the points the tree holds is only
// known once a search has met the whole tree, and must be refused before any
// output exists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "gateway/callInputs.hpp"
#include "gateway/hostArrays.hpp"
#include "gateway/lazyTree.hpp"
#include "gateway/queryRows.hpp"
#include "gateway/raise.hpp"
#include "search/boxesBoundPoints.hpp"
#include "search/inlineVector.hpp"
#include "search/knnSearch.hpp"
#include "search/radiusSearch.hpp"
#include "search/tiesSearch.hpp"
#include "search/treeWalk.hpp"

namespace kdsearch {

template <typename T>
void requireEnoughPoints(const CallInputs<T>& call) {
    if (call.k > call.pointsHeld) raise<msg::NumNNExceedsPoints>();
}

// A K mode over the lazy view with no query to search refuses a K beyond
// the points held as the eager model does, from a walk that counts the
// points of the leaves it reaches and stops as soon as they reach K: for a
// small K it reads one path. The faults it meets are raised as a search's
// walk raises them. Any query column serves to order the walk.
//
// Its first leaf is the start leaf of that column, which the view's own
// descent reaches reading the same nodes in the same order, and most often
// holds K points: the walk then pops the nodes left beside the path (one per
// level) without reading them, and raises only if those pops exceed the node
// count. So when the start leaf holds K points, that descent and that count
// decide as the walk does; otherwise the walk is made.
template <typename T>
void requireEnoughPointsUnsearched(const CallInputs<T>& call, const LazyTree<T>& tree) {
    const uint32_t first = tree.findLeaf(call.queries);
    const LeafRange firstPoints = tree.leaf(first);
    const uint64_t levels = tree.pathTo(call.queries, first)->size();
    // The walk pops each node of the path, the leaf, and every node beside the path.
    const bool popsFit = 2 * levels + 1 <= tree.numNodes();
    if (uint64_t(firstPoints.end - firstPoints.begin) >= call.k && popsFit) return;
    uint64_t held = 0;
    TreeWalk<LazyTree<T>> walk(tree);
    const uint32_t noStart = tree.numNodes();  // names no node: every leaf reached is counted
    walk.run(
        call.queries, noStart, [&](uint32_t) { return held >= call.k; },
        [&](uint32_t n) {
            const LeafRange points = tree.leaf(n);
            held += uint64_t(points.end - points.begin);
        });
    if (held < call.k) raise<msg::NumNNExceedsPoints>();
}

template <typename T>
void requireOutputFits(const CallInputs<T>& call) {
    // 2*K*ny must stay below 2^31 - 1, that is K*ny below 2^30.
    if (uint64_t(call.k) * call.numQueries >= (uint64_t(1) << 30)) raise<msg::OutputTooLarge>();
}

// The searched queries as (start leaf << 32 | column), sorted. A call of
// a few queries keeps them inside the object.
struct SearchOrder {
    InlineVector<uint64_t, 16> keys;
    static uint32_t start(uint64_t key) noexcept { return static_cast<uint32_t>(key >> 32); }
    static uint32_t column(uint64_t key) noexcept { return static_cast<uint32_t>(key); }
};

// Over the eager model, whose conversion already cost a pass over the nodes,
// the keys are placed by a counting sort on the start leaf (columns ascending
// within a leaf, as a sort of the keys leaves them); over the lazy view, few
// queries and a sort of their keys.
template <typename T, typename Tree>
SearchOrder searchOrder(const CallInputs<T>& call, const Tree& tree) {
    SearchOrder order;
    const uint32_t D = tree.dim;
    if constexpr (Tree::kChecksWalk) {
        order.keys.reserve(call.numQueries);
        for (uint32_t i = 0; i < call.numQueries; ++i) {
            if (call.wasNaNY[i] != 0) continue;
            const uint32_t start = findLeaf(tree, call.queries + size_t(i) * D);
            order.keys.push_back(uint64_t(start) << 32 | i);
        }
        std::sort(order.keys.begin(), order.keys.end());
    } else {
        std::vector<uint32_t> columns;
        columns.reserve(call.numQueries);
        for (uint32_t i = 0; i < call.numQueries; ++i) {
            if (call.wasNaNY[i] == 0) columns.push_back(i);
        }
        std::vector<uint32_t> starts(columns.size());
        findLeaves(tree, call.queries, D, columns.data(), columns.size(), starts.data());
        std::vector<uint32_t> next(size_t(tree.numNodes()) + 1, 0);  // per leaf: its first key's position
        for (const uint32_t start : starts) ++next[start + 1];
        for (size_t n = 1; n < next.size(); ++n) next[n] += next[n - 1];
        order.keys.resize(columns.size());
        for (size_t s = 0; s < columns.size(); ++s) {
            order.keys[next[starts[s]]++] = uint64_t(starts[s]) << 32 | columns[s];
        }
    }
    return order;
}

// Whether the fixed-K loop asks for the next searched query's start leaf
// ahead of its search (unless it is the current one's): over the eager
// model read in place (no leaf-ordered copy), on points that outgrow the
// caches. A leaf's points are then scattered columns of X, and their misses
// overlap the current search instead of opening the next; every line asked
// for is read, since a search scans its start leaf first. The asks are
// written in the loop itself: in a function of their own, which does
// nothing else, the compiler may drop the call. Measured, module alone,
// K = 1, double unless said, time per call: 10^7 uniform 3-D points, 10^5
// queries, 10 % less (single 11-21 %; K = 10 read in place 5 %); 7·10^5
// points (17 MB), 10^4 queries, 9 %; 10^6, 16,384 queries, 10 % (single,
// 12 MB, 3 %); 5·10^5 points (12 MB), 8,000 queries, 0-3 %; 3·10^5 points
// (7 MB), 3,000 queries, 2-4 % more: there the points stay in cache.
template <typename T>
bool asksForStartLeavesAhead(const TreeView<T>& tree) noexcept {
    constexpr size_t kFromBytes = size_t(8) << 20;
    return !tree.leafOrderedPoints && !tree.leafOrderedSingles &&
           tree.leafPoints.size() * tree.dim * sizeof(T) >= kFromBytes;
}

// Whether query q has the same coordinates, bit for bit, as the query
// searched last (null before the first search). A search's result is a
// function of its query's coordinates alone, so such a query's rows are those
// of the last search, and it is not searched again. Queries come grouped by
// start leaf, columns ascending within a leaf: on data with repeated query
// points given in spatial order, the repeats follow one another. Bits rather
// than values: -0 and 0 may choose different children, and a NaN equals
// nothing.
// Inlined, coordinate by coordinate: on data without repeats the first
// coordinate differs, and a call of memcmp per query cost 1-3 % on 3-D rows.
template <uint32_t Dim, typename T>
bool repeats(const T* q, const T* searched, uint32_t runtimeDim) noexcept {
    if (searched == nullptr) return false;
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    for (uint32_t j = 0; j < D; ++j) {
        Bits a, b;
        std::memcpy(&a, q + j, sizeof a);
        std::memcpy(&b, searched + j, sizeof b);
        if (a != b) return false;
    }
    return true;
}

struct FixedKOutputs {
    kvArray* indexMatrix;
    kvArray* distanceMatrix;
};

// Two K-by-ny matrices, one column per query; flagged columns filled.
template <typename T>
FixedKOutputs createFixedKOutputs(const CallInputs<T>& call, kvArray** outputs) {
    const uint32_t k = call.k;
    const uint32_t ny = call.numQueries;
    const kvClassID outClass = outputClassOf(call.X);
    kvArray* indexMatrix = kvCreateNumericMatrix_730(k, ny, outClass, kvREAL);
    outputs[0] = indexMatrix;
    kvArray* distanceMatrix = kvCreateNumericMatrix_730(k, ny, outClass, kvREAL);
    T* indexData = mutableDataOf<T>(indexMatrix);
    T* distanceData = mutableDataOf<T>(distanceMatrix);
    const T nan = static_cast<T>(kvGetNaN());
    for (uint32_t i = 0; i < ny; ++i) {
        if (call.wasNaNY[i] == 0) continue;
        for (uint32_t j = 0; j < k; ++j) {
            indexData[size_t(i) * k + j] = pointNumber<T>(j);
            distanceData[size_t(i) * k + j] = nan;
        }
    }
    return {indexMatrix, distanceMatrix};
}

// Writes query i's k nearest (k <= the list's length) into its columns.
template <typename T, typename Metric>
void writeFixedKColumn(const Neighbor<T>* nearest, uint32_t k, uint32_t i, const Metric& metric,
                       const FixedKOutputs& out) {
    T* indexColumn = mutableDataOf<T>(out.indexMatrix) + size_t(i) * k;
    T* distanceColumn = mutableDataOf<T>(out.distanceMatrix) + size_t(i) * k;
    for (uint32_t j = 0; j < k; ++j) {
        indexColumn[j] = pointNumber<T>(nearest[j].index);
        distanceColumn[j] = metric.finish(nearest[j].distance);
    }
}

// The two ny-by-1 cell arrays of the radius and ties modes; the second only
// when it is asked for (it would be destroyed unread).
template <typename T>
CellOutputs createCellOutputs(const CallInputs<T>& call, kvArray** outputs) {
    kvArray* indices = kvCreateCellMatrix_730(call.numQueries, 1);
    outputs[0] = indices;
    kvArray* distances = call.distancesWanted ? kvCreateCellMatrix_730(call.numQueries, 1) : nullptr;
    return {indices, distances, outputClassOf(call.X)};
}

// Fixed-K mode over the eager model.
template <uint32_t Dim, typename T, typename Metric>
kvArray* runFixedK(const CallInputs<T>& call, const TreeView<T>& tree, const Metric& metric, kvArray** outputs) {
    requireOutputFits(call);
    requireEnoughPoints(call);
    const FixedKOutputs out = createFixedKOutputs(call, outputs);
    const SearchOrder order = searchOrder(call, tree);
    KnnSearch<T, Metric, TreeView<T>, Dim> knn(tree, metric);
    NeighborList<T> nearest;
    const T* searched = nullptr;  // the query whose result `nearest` holds
    const bool ahead = asksForStartLeavesAhead(tree);
    const uint32_t D = tree.dim;
    for (size_t s = 0; s < order.keys.size(); ++s) {
        const uint64_t key = order.keys[s];
        if (ahead && s + 1 < order.keys.size()) {
            const uint32_t next = SearchOrder::start(order.keys[s + 1]);
            if (next != SearchOrder::start(key)) prefetchLeafPoints(tree.point(0), D, tree.leaf(next));
        }
        const uint32_t i = SearchOrder::column(key);
        const T* q = call.queries + size_t(i) * D;
        if (!repeats<Dim>(q, searched, D)) {
            knn.search(q, SearchOrder::start(key), call.k, nearest);
            searched = q;
        }
        writeFixedKColumn(nearest.data(), call.k, i, metric, out);  // k <= points held: k entries
    }
    return out.distanceMatrix;
}

// Fixed-K mode over the lazy view: a search ending with fewer than K points
// has met every point the tree holds, so K exceeds them. The results wait
// for the outputs; the last one waits in the search's own list, so that a
// call of one query copies nothing, and for a small K allocates nothing.
template <uint32_t Dim, typename T, typename Metric>
kvArray* runFixedK(const CallInputs<T>& call, const LazyTree<T>& tree, const Metric& metric, kvArray** outputs) {
    requireOutputFits(call);
    const uint32_t k = call.k;
    const SearchOrder order = searchOrder(call, tree);
    const size_t searched = order.keys.size();
    KnnSearch<T, Metric, LazyTree<T>, Dim> knn(tree, metric);
    InlineVector<Neighbor<T>, 16> nearest;
    if (searched == 0) requireEnoughPointsUnsearched(call, tree);
    NeighborList<T> earlier(searched > 1 ? (searched - 1) * k : 0);
    const uint32_t D = tree.dim;
    for (size_t s = 0; s < searched; ++s) {
        const uint32_t i = SearchOrder::column(order.keys[s]);
        knn.search(call.queries + size_t(i) * D, SearchOrder::start(order.keys[s]), k, nearest);
        if (nearest.size() < k) raise<msg::NumNNExceedsPoints>();
        if (s + 1 < searched) std::copy_n(nearest.begin(), k, earlier.begin() + std::ptrdiff_t(s * k));
    }
    const FixedKOutputs out = createFixedKOutputs(call, outputs);
    for (size_t s = 0; s < searched; ++s) {
        const Neighbor<T>* result = s + 1 < searched ? earlier.data() + s * k : nearest.data();
        writeFixedKColumn(result, k, SearchOrder::column(order.keys[s]), metric, out);
    }
    return out.distanceMatrix;
}

// The radius mode's two cell arrays, a flagged query's two rows already empty.
template <typename T, typename Metric>
CellOutputs createRadiusOutputs(const CallInputs<T>& call, const Metric& metric, kvArray** outputs) {
    const CellOutputs out = createCellOutputs(call, outputs);
    const NeighborList<T> none;
    for (uint32_t i = 0; i < call.numQueries; ++i) {
        if (call.wasNaNY[i] != 0) writeQueryRows(none, 0, metric, out, i);
    }
    return out;
}

// Radius mode: every point within the radius; a flagged query gets two empty rows.
template <uint32_t Dim, typename T, typename Metric, typename Tree>
kvArray* runRadius(const CallInputs<T>& call, const Tree& tree, const Metric& metric, kvArray** outputs) {
    const T r = call.radiusGiven ? prepareRadius<T>(call.radius, metric) : T(0);
    const SearchOrder order = searchOrder(call, tree);
    RadiusSearch<T, Metric, Tree, Dim> radius(tree, metric);
    const uint32_t D = tree.dim;
    if constexpr (!Tree::kChecksWalk) {
        const CellOutputs out = createRadiusOutputs(call, metric, outputs);
        NeighborList<T> hits;
        const T* searched = nullptr;  // the query whose hits `hits` holds
        for (const uint64_t key : order.keys) {
            const uint32_t i = SearchOrder::column(key);
            const T* q = call.queries + size_t(i) * D;
            if (!repeats<Dim>(q, searched, D)) {
                radius.search(q, SearchOrder::start(key), r, hits);
                searched = q;
            }
            writeQueryRows(hits, hits.size(), metric, out, i);
        }
        return out.distances;
    } else {
        std::vector<NeighborList<T>> rows(order.keys.size());
        for (size_t s = 0; s < order.keys.size(); ++s) {
            const uint32_t i = SearchOrder::column(order.keys[s]);
            radius.search(call.queries + size_t(i) * D, SearchOrder::start(order.keys[s]), r, rows[s]);
        }
        const CellOutputs out = createRadiusOutputs(call, metric, outputs);
        for (size_t s = 0; s < order.keys.size(); ++s) {
            writeQueryRows(rows[s], rows[s].size(), metric, out, SearchOrder::column(order.keys[s]));
        }
        return out.distances;
    }
}

// Ties mode: the K nearest and every point tied with the K-th; a flagged
// query's cells stay unset. The rows are those of the widened K-nearest
// search and, when every extra candidate ties, the radius search: which
// nodes those walks prune decides them wherever a box's distance is no
// bound on its points' (a negative exponent, boxes that miss their points,
// a point listed twice). Over the eager model, where the metric and the
// tree make the bounds exact (boxesBoundPoints) and the query lies inside
// its start leaf's box, both searches find exactly the points within their
// bounds, and so does one walk that keeps the ties of its current K-th:
// such a query is searched in that one walk. The lazy view keeps the two
// searches: which nodes its walks reach decides which malformed parts of a
// tree it meets.
template <uint32_t Dim, typename T, typename Metric, typename Tree>
kvArray* runTies(const CallInputs<T>& call, const Tree& tree, const Metric& metric, kvArray** outputs) {
    const uint32_t k = call.k;
    const SearchOrder order = searchOrder(call, tree);
    KnnSearch<T, Metric, Tree, Dim> knn(tree, metric);
    RadiusSearch<T, Metric, Tree, Dim> radius(tree, metric);
    NeighborList<T> candidates;
    NeighborList<T> hits;
    const uint32_t D = tree.dim;
    if constexpr (!Tree::kChecksWalk) {
        requireEnoughPoints(call);
        const CellOutputs out = createCellOutputs(call, outputs);
        const uint32_t count = tiesCandidateCount(k, call.nxNoNaN, call.pointsHeld);
        bool exactBounds = false;
        if constexpr (Metric::kBoxBoundsPoints) exactBounds = boxesBoundPoints<Dim>(tree, call.nx);
        TiedPoints<T> ties;
        // Where the last search left its rows: candidates and ties, the first
        // `rows` candidates, or hits.
        enum class Rows { InOneWalk, Candidates, Hits } last = Rows::Hits;
        size_t rows = 0;
        const T* searched = nullptr;  // the query whose rows `last` names
        for (const uint64_t key : order.keys) {
            const uint32_t i = SearchOrder::column(key);
            const T* q = call.queries + size_t(i) * D;
            if (!repeats<Dim>(q, searched, D)) {
                searched = q;
                const uint32_t start = SearchOrder::start(key);
                if (exactBounds && boxHoldsQuery(q, tree.box(start), D) &&
                    searchTiesInOneWalk(knn, q, start, k, candidates, ties)) {
                    last = Rows::InOneWalk;
                } else if (const TiesOutcome<T> outcome = searchKnnWithTies(knn, q, start, k, count, candidates);
                           !outcome.fallBack) {
                    last = Rows::Candidates;
                    rows = outcome.rows;
                } else {
                    radius.search(q, start, outcome.radius, hits);
                    last = Rows::Hits;
                }
            }
            if (last == Rows::InOneWalk) {
                writeQueryRows(candidates, candidates.size(), metric, out, i, ties.indices.data(), ties.count,
                               ties.distance);
            } else if (last == Rows::Candidates) {
                writeQueryRows(candidates, rows, metric, out, i);
            } else {
                writeQueryRows(hits, hits.size(), metric, out, i);
            }
        }
        return out.distances;
    } else {
        // The count the eager model caps at the points held: uncapped here, a
        // search that returns fewer has met all the tree holds, and the
        // count becomes that number, as the cap would have made it.
        uint32_t count = tiesCandidateCount(k, call.nxNoNaN, UINT64_MAX);
        if (order.keys.empty()) requireEnoughPointsUnsearched(call, tree);
        std::vector<NeighborList<T>> rows(order.keys.size());
        for (size_t s = 0; s < order.keys.size(); ++s) {
            const uint32_t start = SearchOrder::start(order.keys[s]);
            const T* q = call.queries + size_t(SearchOrder::column(order.keys[s])) * D;
            knn.search(q, start, count, candidates);
            if (candidates.size() < count) {
                if (candidates.size() < k) raise<msg::NumNNExceedsPoints>();
                count = static_cast<uint32_t>(candidates.size());
            }
            const TiesOutcome<T> outcome = endOfTies(candidates, k, count);
            if (!outcome.fallBack) {
                rows[s].assign(candidates.begin(), candidates.begin() + std::ptrdiff_t(outcome.rows));
            } else {
                radius.search(q, start, outcome.radius, rows[s]);
            }
        }
        const CellOutputs out = createCellOutputs(call, outputs);
        for (size_t s = 0; s < order.keys.size(); ++s) {
            writeQueryRows(rows[s], rows[s].size(), metric, out, SearchOrder::column(order.keys[s]));
        }
        return out.distances;
    }
}

}  // namespace kdsearch
