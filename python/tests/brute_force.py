"""The oracle for every search result: distances from every training point
to every query, computed with the module's arithmetic (difference as training
minus query in the points' dtype, terms accumulated over coordinates in
order, comparisons in accumulated form, pow evaluated in double on the
element values), and ordered by distance then by index. Matching that
arithmetic lets the tests compare distances exactly.
"""

import math

import numpy as np

_pow = np.frompyfunc(math.pow, 2, 1)  # the C library's pow, as the module calls it


def _power(base, exponent, dtype):
    out = _pow(np.asarray(base, dtype=np.float64), float(exponent))
    return np.asarray(out, dtype=np.float64).astype(dtype)


class Metric:
    def __init__(self, p, dtype):
        self.dtype = np.dtype(dtype)
        self.pt = self.dtype.type(p)  # the module holds P in the points' dtype
        if self.pt == 2:
            self.kind = "euclidean"
        elif self.pt == 1:
            self.kind = "manhattan"
        elif np.isinf(self.pt):
            self.kind = "chebyshev"
        else:
            self.kind = "power"

    def accumulated(self, points, q):
        """Accumulated distance of every row of `points` to the point `q`."""
        t = self.dtype.type
        diff = points.astype(self.dtype) - q.astype(self.dtype)
        if self.kind == "euclidean":
            terms = diff * diff
        elif self.kind == "power":
            terms = _power(np.abs(diff), self.pt, self.dtype)
        else:
            terms = np.abs(diff)
        acc = np.zeros(points.shape[0], dtype=self.dtype)
        for j in range(points.shape[1]):
            if self.kind == "chebyshev":
                acc = np.where(terms[:, j] < acc, acc, terms[:, j]).astype(self.dtype)
            else:
                acc = (acc + terms[:, j]).astype(self.dtype)
        assert acc.dtype == np.dtype(t)
        return acc

    def finish(self, acc):
        if self.kind == "euclidean":
            return np.sqrt(acc.astype(np.float64)).astype(self.dtype)
        if self.kind == "power":
            return _power(acc, self.dtype.type(1) / self.pt, self.dtype)
        return acc

    def radius(self, r):
        r = self.dtype.type(r)
        if self.kind == "euclidean":
            return r * r
        if self.kind == "power":
            return _power(np.abs(r), self.pt, self.dtype)[()]
        return np.abs(r)


def _ordered(points, q, metric):
    """Indices of the points without NaN and their accumulated distances,
    ascending distance then ascending index."""
    keep = np.flatnonzero(~np.isnan(points).any(axis=1))
    acc = metric.accumulated(points[keep], q)
    order = np.lexsort((keep, acc))
    return keep[order], acc[order]


def knn(points, queries, k, p, dtype):
    """(dist, idx) of shape (m, k); NaN queries are skipped (rows left NaN/-1)."""
    metric = Metric(p, dtype)
    m = queries.shape[0]
    dist = np.full((m, k), np.nan, dtype=metric.dtype)
    idx = np.full((m, k), -1, dtype=np.intp)
    for i, q in enumerate(queries):
        if np.isnan(q).any():
            continue
        order, acc = _ordered(points, q, metric)
        idx[i] = order[:k]
        dist[i] = metric.finish(acc[:k])
    return dist, idx


def knn_ties(points, queries, k, p, dtype):
    """Lists of the k nearest plus every further point as far as the k-th."""
    metric = Metric(p, dtype)
    dists, idxs = [], []
    for q in queries:
        order, acc = _ordered(points, q, metric)
        n = np.count_nonzero(acc <= acc[k - 1])
        idxs.append(order[:n])
        dists.append(metric.finish(acc[:n]))
    return dists, idxs


def radius(points, queries, r, p, dtype):
    """Lists of every point within r (boundary included)."""
    metric = Metric(p, dtype)
    limit = metric.radius(r)
    dists, idxs = [], []
    for q in queries:
        order, acc = _ordered(points, q, metric)
        n = np.count_nonzero(acc <= limit)
        idxs.append(order[:n])
        dists.append(metric.finish(acc[:n]))
    return dists, idxs
