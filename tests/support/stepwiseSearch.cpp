// The searches as their procedures lay them down, one step after another,
// with nothing merged, reordered or skipped: every pruning decision, early
// stop and heap replacement happens where and when the procedure says, so
// the rows are the procedure's even where a shortcut would be wrong.
#include "stepwiseSearch.hpp"

#include <algorithm>
#include <cmath>

namespace kvtest {
namespace {

// 1-based numbers in the arrays, whole and in range in every tree used here.
uint32_t zeroBased(double number) { return static_cast<uint32_t>(std::trunc(number)) - 1; }

template <typename T>
bool neighbourLess(const Neighbour<T>& a, const Neighbour<T>& b) {
    if (a.acc < b.acc) return true;
    if (a.acc > b.acc) return false;
    return a.index < b.index;
}

// The result order: ascending, NaN distances last by index.
template <typename T>
bool reportedBefore(const Neighbour<T>& a, const Neighbour<T>& b) {
    const bool aNaN = std::isnan(a.acc), bNaN = std::isnan(b.acc);
    if (aNaN || bNaN) return aNaN == bNaN ? a.index < b.index : bNaN;
    return neighbourLess(a, b);
}

template <typename T>
struct Walker {
    const T* X;
    const NodeTable& tree;
    const T* q;
    Minkowski<T> metric;

    T lower(uint32_t n, uint32_t i) const { return toPrecision<T>(tree.lowerBounds[size_t(n) * tree.D + i]); }
    T upper(uint32_t n, uint32_t i) const { return toPrecision<T>(tree.upperBounds[size_t(n) * tree.D + i]); }

    uint32_t findLeaf() const {
        uint32_t n = 0;
        while (tree.leafNode[n] == 0) {
            const uint32_t c = zeroBased(tree.cutDim[n]);
            n = q[c] <= toPrecision<T>(tree.cutVal[n]) ? zeroBased(tree.leftChildren[n])
                                                        : zeroBased(tree.rightChildren[n]);
        }
        return n;
    }

    bool ballWithinBounds(uint32_t n, T r) const {
        for (uint32_t i = 0; i < tree.D; ++i) {
            if (metric.term(q[i] - lower(n, i)) <= r) return false;
            if (metric.term(q[i] - upper(n, i)) <= r) return false;
        }
        return true;
    }

    bool boundsOverlapBall(uint32_t n, T r) const {
        T acc = 0;
        for (uint32_t i = 0; i < tree.D; ++i) {
            const T lo = lower(n, i), hi = upper(n, i);
            if (lo > q[i]) {
                acc = metric.accumulate(acc, metric.term(q[i] - lo));
            } else if (hi < q[i]) {
                acc = metric.accumulate(acc, metric.term(q[i] - hi));
            }
            if (acc > r) return false;
        }
        return true;
    }

    std::vector<uint32_t> leafPoints(uint32_t n) const {
        std::vector<uint32_t> points;
        for (double number : tree.idx[n]) points.push_back(zeroBased(number));
        return points;
    }

    // Pops the nodes of the walk from the root in order; visit(n) is called
    // for every popped node that is not pruned and is a leaf other than s.
    template <typename Pruned, typename Visit>
    void walk(uint32_t s, Pruned pruned, Visit visit) const {
        std::vector<uint32_t> stack{0};
        while (!stack.empty()) {
            const uint32_t n = stack.back();
            stack.pop_back();
            if (pruned(n)) continue;
            if (tree.leafNode[n] != 0) {
                if (n != s) visit(n);
                continue;
            }
            const uint32_t left = zeroBased(tree.leftChildren[n]);
            const uint32_t right = zeroBased(tree.rightChildren[n]);
            if (q[zeroBased(tree.cutDim[n])] <= toPrecision<T>(tree.cutVal[n])) {
                stack.push_back(right);
                stack.push_back(left);
            } else {
                stack.push_back(left);
                stack.push_back(right);
            }
        }
    }
};

// The bounded collection of the K least: appended until K, then a max-heap
// whose top a better candidate replaces. With NaN distances neighbourLess
// is no order, and which entry ends on top depends on where each entry sits:
// the heap is built by sinking every parent from the last one to the root,
// and a replacement sinks the new entry from the root, the greater child
// (the right one only when the left is less than it) moving up each step.
template <typename T>
struct KLeast {
    uint32_t K;
    std::vector<Neighbour<T>> list;

    bool full() const { return list.size() == K; }
    T worst() const { return list.front().acc; }

    void sink(size_t hole, Neighbour<T> r) {
        for (size_t child = 2 * hole + 1; child < list.size(); child = 2 * hole + 1) {
            if (child + 1 < list.size() && neighbourLess(list[child], list[child + 1])) ++child;
            if (!neighbourLess(r, list[child])) break;
            list[hole] = list[child];
            hole = child;
        }
        list[hole] = r;
    }

    void offer(const Neighbour<T>& r) {
        if (list.size() < K) {
            list.push_back(r);
            if (list.size() == K) {
                for (size_t parent = K / 2; parent-- > 0;) sink(parent, list[parent]);
            }
        } else if (neighbourLess(r, list.front())) {
            sink(0, r);
        }
    }
};

}  // namespace

template <typename T>
std::vector<Neighbour<T>> stepwiseKnn(const T* X, const NodeTable& tree, const T* q, uint32_t K, double p) {
    const Walker<T> w{X, tree, q, Minkowski<T>(p)};
    KLeast<T> best{K, {}};
    auto scan = [&](uint32_t n) {
        for (uint32_t i : w.leafPoints(n)) {
            const T acc = accumulatedDistance(X + size_t(i) * tree.D, q, tree.D, w.metric);
            best.offer({i, acc, w.metric.finish(acc)});
        }
    };
    const uint32_t s = w.findLeaf();
    scan(s);
    if (!(best.full() && w.ballWithinBounds(s, best.worst()))) {
        w.walk(
            s, [&](uint32_t n) { return best.full() && !w.boundsOverlapBall(n, best.worst()); }, scan);
    }
    std::sort(best.list.begin(), best.list.end(), reportedBefore<T>);
    return best.list;
}

template <typename T>
std::vector<Neighbour<T>> stepwiseRadius(const T* X, const NodeTable& tree, const T* q, T R, double p) {
    const Walker<T> w{X, tree, q, Minkowski<T>(p)};
    std::vector<Neighbour<T>> hits;
    auto scan = [&](uint32_t n) {
        for (uint32_t i : w.leafPoints(n)) {
            T acc = 0;
            if (withinRadius(X + size_t(i) * tree.D, q, tree.D, w.metric, R, &acc)) {
                hits.push_back({i, acc, w.metric.finish(acc)});
            }
        }
    };
    const uint32_t s = w.findLeaf();
    scan(s);
    if (!w.ballWithinBounds(s, R)) {
        w.walk(
            s, [&](uint32_t n) { return !w.boundsOverlapBall(n, R); }, scan);
    }
    std::sort(hits.begin(), hits.end(), reportedBefore<T>);
    return hits;
}

template <typename T>
std::vector<Neighbour<T>> stepwiseTies(const T* X, const NodeTable& tree, const T* q, uint32_t K, uint32_t nxNoNaN,
                                       double p) {
    const uint32_t m = K <= 2 ? 2 : (K <= 4 ? K : 5);
    const uint32_t count = std::min(K + m, nxNoNaN);
    std::vector<Neighbour<T>> candidates = stepwiseKnn(X, tree, q, count, p);
    const T kth = candidates[K - 1].acc;
    if (std::isnan(kth)) {
        candidates.resize(K);
        return candidates;
    }
    for (uint32_t at = K; at < count; ++at) {
        if (kth < candidates[at].acc) {
            candidates.resize(at);
            return candidates;
        }
    }
    return stepwiseRadius(X, tree, q, kth, p);
}

template <typename T>
Expected<T> expectedStepwise(const T* X, const NodeTable& tree, const T* Y, uint32_t ny, StepwiseMode mode,
                             double value, uint32_t nxNoNaN, double p) {
    Expected<T> out;
    const uint32_t K = mode == StepwiseMode::Radius ? 0 : static_cast<uint32_t>(value);
    const T R = Minkowski<T>(p).accumulatedRadius(value);
    for (uint32_t i = 0; i < ny; ++i) {
        const T* q = Y + size_t(i) * tree.D;
        std::vector<Neighbour<T>> rows;
        switch (mode) {
            case StepwiseMode::Knn: rows = stepwiseKnn(X, tree, q, K, p); break;
            case StepwiseMode::Ties: rows = stepwiseTies(X, tree, q, K, nxNoNaN, p); break;
            case StepwiseMode::Radius: rows = stepwiseRadius(X, tree, q, R, p); break;
        }
        std::vector<double> idx;
        std::vector<T> dist;
        for (const Neighbour<T>& r : rows) {
            idx.push_back(static_cast<double>(r.index) + 1);
            dist.push_back(r.dist);
        }
        out.idx.push_back(std::move(idx));
        out.dist.push_back(std::move(dist));
    }
    return out;
}

#define KVTEST_INSTANTIATE(T)                                                                                      \
    template std::vector<Neighbour<T>> stepwiseKnn<T>(const T*, const NodeTable&, const T*, uint32_t, double);     \
    template std::vector<Neighbour<T>> stepwiseRadius<T>(const T*, const NodeTable&, const T*, T, double);         \
    template std::vector<Neighbour<T>> stepwiseTies<T>(const T*, const NodeTable&, const T*, uint32_t, uint32_t,   \
                                                       double);                                                    \
    template Expected<T> expectedStepwise<T>(const T*, const NodeTable&, const T*, uint32_t, StepwiseMode, double, \
                                             uint32_t, double);
KVTEST_INSTANTIATE(double)
KVTEST_INSTANTIATE(float)
#undef KVTEST_INSTANTIATE

}  // namespace kvtest
