"""scipy.spatial.cKDTree's methods, computed by the module: the shapes,
defaults and result types of cKDTree, so that code written for it runs
unchanged. Everything is built on the tree's three searches (fixed k, ties,
radius), which return all rows end to end; the rows become Python lists or
sparse matrices here in whole-array operations, never one result at a time.

What differs from cKDTree: the answers are exact (any `eps` is accepted and
met); at equal distances the lower index comes first; float32 trees answer
in float32; lists of indices come sorted wherever cKDTree leaves their order
open; bad arguments raise ValueError or TypeError with a message of ours.
"""

import contextlib
import gc
import itertools

import numpy as np

from . import _arguments, _workers


def _row_ids(offsets):
    """The row of every entry of rows laid end to end."""
    return np.repeat(np.arange(len(offsets) - 1, dtype=np.intp), np.diff(offsets))


def _sorted_within_rows(idx, offsets, n):
    """idx with each row's entries in ascending order (the rows stay put)."""
    if idx.size == 0:
        return idx
    base = _row_ids(offsets).astype(np.int64) * max(n, 1)
    return (np.sort(base + idx) - base).astype(np.intp)


@contextlib.contextmanager
def _collector_paused():
    """The cyclic garbage collector held off while a loop makes many lists
    of numbers, which can form no cycle: each thousand new lists would
    otherwise start a collection that walks the lists made so far."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _lists(idx, offsets):
    """Row i of idx as a Python list, for every row."""
    values = idx.tolist()
    bounds = offsets.tolist()
    with _collector_paused():
        return list(map(values.__getitem__, itertools.starmap(slice, zip(bounds, itertools.islice(bounds, 1, None)))))


def _object_array(items, shape):
    return np.fromiter(items, dtype=object, count=len(items)).reshape(shape)


def _sorted_pairs(first, second, count_second):
    """The pairs (first[k], second[k]) in ascending (first, second) order,
    second < count_second."""
    if first.size == 0:
        return first.astype(np.intp), second.astype(np.intp)
    width = max(int(count_second), 1)
    if (int(first.max()) + 1) * width <= 2**63:
        key = first.astype(np.int64) * width + second
        key.sort()
        first, second = np.divmod(key, width)
        return first.astype(np.intp), second.astype(np.intp)
    order = np.lexsort((second, first))
    return first[order], second[order]


def _rows_in_order(first, second, count):
    """Pairs laid end to end in rows, in ascending (first, second) order
    without a sort: within a row the pairs share a first, which no other row
    has, and ascend in second, so the rows are only moved to their first's
    place (first < count)."""
    if first.size == 0:
        return first.astype(np.intp), second.astype(np.intp)
    per_first = np.bincount(first, minlength=count)
    row_starts = np.flatnonzero(np.concatenate([[True], first[1:] != first[:-1]]))
    row_lengths = np.diff(np.append(row_starts, first.size))
    places = np.cumsum(per_first) - per_first
    moved = np.repeat(places[first[row_starts]] - row_starts, row_lengths) + np.arange(first.size)
    ordered = np.empty(first.size, dtype=np.intp)
    ordered[moved] = second
    return np.repeat(np.arange(count, dtype=np.intp), per_first), ordered


def _check_other(tree, other):
    from ._kdtree import KDTree
    if not isinstance(other, KDTree):
        raise TypeError(f"kdsearch: other must be a kdsearch.KDTree, not {type(other).__name__}")
    if other.m != tree.m:
        raise ValueError(f"kdsearch: other's points have {other.m} coordinates but this tree's have {tree.m}")
    return other


def _scalar(value, dtype):
    """One distance as cKDTree returns it: a Python float, or float32 for a
    float32 tree."""
    return float(value) if dtype == np.float64 else dtype.type(value)


def _swapped(tree, other):
    """Whether pairs between the points of `tree` and those of `other` are
    found by searching `tree` with other's points rather than the reverse.
    With both trees of one dtype distances are symmetric, and the larger
    tree is searched, with the fewer points as queries; otherwise other's
    tree is searched with this tree's points, in other's dtype."""
    return tree.dtype == other.dtype and other.n < tree.n


class CKDTreeMethods:
    """The cKDTree surface; the tree class supplies _knn, _ties and _radius."""

    # ---- k nearest ----------------------------------------------------------------

    def query(self, x, k=1, eps=0, p=2, distance_upper_bound=np.inf, workers=1, *, ties=False):
        """The k nearest points of every query point in x (..., m).

        Returns (d, i) as cKDTree does: shape x.shape[:-1] + (k,), squeezed
        to x.shape[:-1] for k=1; scalars for one point and k=1. k may be a
        list of ranks (k=[2, 4]: the 2nd and the 4th nearest). Missing
        neighbours (beyond n, beyond distance_upper_bound, or for a query
        holding NaN) are d=inf and i=n. Distances are exact: `eps` is
        accepted and any eps >= 0 is met. Equal distances come out by
        ascending index. workers=-1 or N searches blocks of queries on that
        many threads, with the same result.

        ties=True (ours): for an int k, every point as far as the k-th too;
        returns lists of one array per query (single arrays for one point).
        """
        rows, lead = _arguments.queries(x, self._m, self._dtype)
        _arguments.non_negative("eps", eps)
        p = _arguments.exponent(p)
        bound = _arguments.non_negative("distance_upper_bound", distance_upper_bound)
        _workers.thread_count(workers)
        if _arguments.flag("ties", ties):
            return self._query_ties(rows, lead, k, p, bound, workers)
        ranks, squeeze = _arguments.neighbour_counts(k)
        kmax = int(ranks.max())
        count = rows.shape[0]
        found = min(kmax, self._nx_no_nan)
        if found == kmax and count:
            dist, idx = self._knn(rows, kmax, p, workers)
        else:
            dist = np.full((count, kmax), np.inf, dtype=self._dtype)
            idx = np.full((count, kmax), self._n, dtype=np.intp)
            if found and count:
                dist[:, :found], idx[:, :found] = self._knn(rows, found, p, workers)
        unsearched = _arguments.rows_holding_nan(rows)
        if unsearched.any():
            dist[unsearched], idx[unsearched] = np.inf, self._n
        if bound < np.inf:
            beyond = ~(dist < bound)
            dist[beyond], idx[beyond] = np.inf, self._n
        if not np.array_equal(ranks, np.arange(1, kmax + 1)):
            dist, idx = dist[:, ranks - 1], idx[:, ranks - 1]
        if squeeze:
            dist, idx = dist[:, 0], idx[:, 0]
            if lead == ():
                return _scalar(dist[0], self._dtype), int(idx[0])
            return dist.reshape(lead), idx.reshape(lead)
        return dist.reshape(lead + (len(ranks),)), idx.reshape(lead + (len(ranks),))

    def _query_ties(self, rows, lead, k, p, bound, workers):
        k = _arguments.integer("k", k, 1)
        count = rows.shape[0]
        found = min(k, self._nx_no_nan)
        if found and count:
            dist, idx, offsets = self._ties(rows, found, p, workers)
        else:
            dist = np.zeros(0, self._dtype)
            idx = np.zeros(0, np.intp)
            offsets = np.zeros(count + 1, np.intp)
        if bound < np.inf:
            near = dist < bound
            dist, idx = dist[near], idx[near]
            kept = np.concatenate([[0], np.cumsum(near)])
            offsets = kept[offsets].astype(np.intp)
        dists = [dist[a:b] for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist())]
        idxs = [idx[a:b] for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist())]
        if lead == ():
            return dists[0], idxs[0]
        return dists, idxs

    # ---- within a distance ----------------------------------------------------------

    def _ball(self, rows, r, p, workers, need="idx"):
        """The radius search with one radius per row: (idx, offsets) end to
        end in row order, each row nearest first. Rows sharing a radius share
        a module call, which takes one radius."""
        values, group = np.unique(r, return_inverse=True)
        if len(values) <= 1:
            radius = float(values[0]) if len(values) else 0.0
            _, idx, offsets = self._radius(rows, radius, p, workers, need)
            return idx, offsets
        order = np.argsort(group, kind="stable")
        edges = np.searchsorted(group[order], np.arange(len(values) + 1))
        counts = np.zeros(rows.shape[0], dtype=np.intp)
        pieces = []
        for g, value in enumerate(values.tolist()):
            members = order[edges[g]:edges[g + 1]]
            _, idx, offsets = self._radius(rows[members], value, p, workers, need)
            counts[members] = np.diff(offsets)
            pieces.append(idx)
        offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.intp)
        if need == "offsets":
            return None, offsets
        # The hits came in call order (by radius); put each row back in place.
        called = np.concatenate(pieces)
        call_starts = np.concatenate([[0], np.cumsum(counts[order])])[:-1]
        start_of = np.empty(rows.shape[0], dtype=np.intp)
        start_of[order] = call_starts
        gather = np.repeat(start_of - offsets[:-1], counts) + np.arange(offsets[-1])
        return called[gather], offsets

    def query_ball_point(self, x, r, p=2., eps=0, workers=1, return_sorted=None, return_length=False):
        """Every point within distance r of each query point in x (..., m),
        the boundary included; r is a number or an array broadcast against
        x.shape[:-1].

        Returns, as cKDTree does, a list of indices for one point, else an
        object array of lists of shape x.shape[:-1]; with return_length the
        counts instead. Lists are sorted by index when return_sorted is True,
        or None with several points; otherwise nearest first. A query holding
        NaN finds nothing. Exact for any eps; workers as in query.
        """
        rows, lead = _arguments.queries(x, self._m, self._dtype)
        radii = _arguments.radii("r", r, lead).reshape(-1)
        p = _arguments.exponent(p)
        _arguments.non_negative("eps", eps)
        _workers.thread_count(workers)
        if return_sorted is not None:
            return_sorted = _arguments.flag("return_sorted", return_sorted)
        return_length = _arguments.flag("return_length", return_length)
        if return_length:
            _, offsets = self._ball(rows, radii, p, workers, need="offsets")
            counts = np.diff(offsets).astype(np.intp)
            return counts[0] if lead == () else counts.reshape(lead)
        by_index = return_sorted or (return_sorted is None and lead != ())
        if len(radii) and (radii == radii[0]).all():
            # One radius: each block's rows are sorted on its search thread
            # and made lists here while later blocks may still be searched.
            out = np.empty(rows.shape[0], dtype=object)
            for positions, (_, idx, offsets) in self._radius_blocks(rows, float(radii[0]), p, workers,
                                                                    need="idx", by_index=by_index):
                lists = _lists(idx, offsets)
                if positions is None:
                    out = _object_array(lists, (len(lists),))
                else:
                    out[positions] = _object_array(lists, (len(lists),))
        else:
            idx, offsets = self._ball(rows, radii, p, workers)
            out = _object_array(_lists(_sorted_within_rows(idx, offsets, self._n) if by_index else idx,
                                       offsets), (rows.shape[0],))
        return out[0] if lead == () else out.reshape(lead)

    def query_ball_tree(self, other, r, p=2., eps=0, workers=1):
        """For every point of this tree, the sorted indices of the points of
        `other` within distance r (a list of lists, as cKDTree)."""
        other = _check_other(self, other)
        r = _arguments.non_negative("r", r)
        p = _arguments.exponent(p)
        _arguments.non_negative("eps", eps)
        first, second, _ = self._pairs_with(other, r, p, workers, need_dist=False)
        offsets = np.zeros(self._n + 1, dtype=np.intp)
        np.cumsum(np.bincount(first, minlength=self._n), out=offsets[1:])
        return _lists(second, offsets)

    def query_pairs(self, r, p=2., eps=0, output_type="set", workers=1):
        """Every pair (i, j), i < j, of points within distance r: a set of
        tuples, or with output_type='ndarray' an (pairs, 2) array in
        ascending (i, j) order."""
        r = _arguments.non_negative("r", r)
        p = _arguments.exponent(p)
        _arguments.non_negative("eps", eps)
        _arguments.choice("output_type", output_type, ("set", "ndarray"))
        # One row per point, each row's pairs ascending (_later_pairs).
        first, second = self._later_pairs(self._leaf_order(), r, p, workers)
        if output_type == "set":
            # Not with the collector paused: the tuples, which hold only
            # ints, are then left for the next collection to visit all at
            # once rather than a few hundred at a time while they are in
            # cache (500,000 pairs: 0.24 s against 0.18 s, median of 8).
            return set(zip(first.tolist(), second.tolist()))
        pairs = np.empty((first.size, 2), dtype=np.intp)
        pairs[:, 0], pairs[:, 1] = _rows_in_order(first, second, self._n)
        return pairs

    def count_neighbors(self, other, r, p=2., weights=None, cumulative=True, workers=1):
        """The number of pairs (x in self, y in other) within distance r, for
        a number r or for each entry of a 1-D r; with cumulative=False the
        pairs in each interval r[i-1] < d <= r[i] (r ascending). weights: a
        (self_weights, other_weights) tuple, either None, or one array when
        other is self; then sums of weight products (float) instead of counts.
        """
        other = _check_other(self, other)
        radii = np.asarray(r)
        if radii.ndim > 1:
            raise ValueError("kdsearch: r must be a number or a 1-D array of numbers")
        radii = _arguments.radii("r", radii, radii.shape)
        p = _arguments.exponent(p)
        cumulative = _arguments.flag("cumulative", cumulative)
        own, others = self._weights(other, weights)
        if not cumulative and (np.diff(radii.reshape(-1)) < 0).any():
            raise ValueError("kdsearch: with cumulative=False, r must be in ascending order")
        searched, asking, w_asking, w_searched = other, self, own, others
        if _swapped(self, other):
            searched, asking, w_asking, w_searched = self, other, others, own
        rows = np.ascontiguousarray(asking.data, dtype=searched.dtype)
        weighted = own is not None or others is not None
        values, where = np.unique(radii.reshape(-1), return_inverse=True)
        totals = np.zeros(len(values), dtype=np.float64 if weighted else np.intp)
        for g, value in enumerate(values.tolist()):
            _, idx, offsets = searched._radius(rows, value, p, workers,
                                               need="idx" if w_searched is not None else "offsets")
            if not weighted:
                totals[g] = offsets[-1]
                continue
            counts = np.diff(offsets)
            left = np.ones(rows.shape[0]) if w_asking is None else w_asking
            if w_searched is None:
                totals[g] = np.dot(left, counts)
            else:
                totals[g] = np.dot(np.repeat(left, counts), w_searched[idx])
        result = totals[where]
        if not cumulative:
            result = np.diff(result, prepend=result.dtype.type(0))
        if radii.ndim == 0:
            return result[0] if weighted else int(result[0])
        return result

    def _pairs_with(self, other, r, p, workers, need_dist=True):
        """Every pair (i in self, j in other) within r: (i, j, dist), in
        ascending (i, j) order."""
        need = "all" if need_dist else "idx"
        # The asking tree's points are the queries, in its leaf order.
        if _swapped(self, other):
            order = other._leaf_order()
            dist, first, offsets = self._radius(np.take(other.data, order, axis=0), r, p, workers, need)
            second = order[_row_ids(offsets)]
        else:
            order = self._leaf_order()
            rows = np.take(self._data, order, axis=0).astype(other.dtype, copy=False)
            dist, second, offsets = other._radius(rows, r, p, workers, need)
            first = order[_row_ids(offsets)]
        if not need_dist:
            return (*_sorted_pairs(first, second, other.n), None)
        pair_order = np.argsort(first.astype(np.int64) * max(other.n, 1) + second, kind="stable")
        return first[pair_order], second[pair_order], dist[pair_order]

    def _weights(self, other, weights):
        if weights is None:
            return None, None
        if isinstance(weights, tuple):
            if len(weights) != 2:
                raise ValueError("kdsearch: weights as a tuple must be (self_weights, other_weights)")
            own, others = weights
        else:
            if other is not self:
                raise ValueError("kdsearch: one weights array serves only when other is self; "
                                 "give (self_weights, other_weights)")
            own = others = weights
        return self._weight_array(own, self._n), self._weight_array(others, other.n)

    @staticmethod
    def _weight_array(w, n):
        if w is None:
            return None
        w = np.asarray(w, dtype=np.float64)
        if w.shape != (n,):
            raise ValueError(f"kdsearch: weights must hold one number per point ({n}), not shape {w.shape}")
        return w

    def sparse_distance_matrix(self, other, max_distance, p=2., output_type="dok_matrix", workers=1):
        """The distances of every pair (i in self, j in other) within
        max_distance, as cKDTree returns them: a scipy.sparse dok_matrix or
        coo_matrix, a dict {(i, j): d}, or (output_type='ndarray') a record
        array with fields i, j and v, in ascending (i, j) order."""
        other = _check_other(self, other)
        max_distance = _arguments.non_negative("max_distance", max_distance)
        p = _arguments.exponent(p)
        _arguments.choice("output_type", output_type, ("dok_matrix", "coo_matrix", "dict", "ndarray"))
        first, second, dist = self._pairs_with(other, max_distance, p, workers)
        if output_type == "ndarray":
            out = np.empty(first.size, dtype=[("i", np.intp), ("j", np.intp), ("v", dist.dtype)])
            out["i"], out["j"], out["v"] = first, second, dist
            return out
        if output_type == "dict":
            return dict(zip(zip(first.tolist(), second.tolist()), dist.tolist()))
        from scipy.sparse import coo_matrix
        matrix = coo_matrix((dist, (first, second)), shape=(self._n, other.n))
        return matrix if output_type == "coo_matrix" else matrix.todok()
