"""The pieces of a sharded tree that run on one chunk of points or queries:
the top levels of a kd split that deal the points out to shards, a shard (its
points in ascending global order and the module's tree over them), the box
bound that decides which shards a query visits, and the merge in which the
module itself orders every candidate union. Pure functions of their
arguments; nothing here knows about Dask.

Exactness rests on two facts. A shard whose box lies farther from a query than
the query's K-th distance (or the radius) holds no point that could be in the
answer or tie with it, so skipping it changes nothing. And a module call over
any subset of the points that holds a query's answer gives that answer, with
the same distances and, the subset being numbered in ascending global order,
the same order at equal distances: so a query whose candidates come from
several shards is answered by one more module call over their union.
"""

import collections

import numpy as np

from ._kdtree import KDTree

# The top levels of the kd split: internal node j cuts coordinate dim[j] at
# value[j] (a point at most the value goes left); a child code c >= 0 is an
# internal node, c < 0 is shard -1 - c. `root` is such a code too.
Cuts = collections.namedtuple("Cuts", "dim value left right root")

# One search request: kind "knn" (with `ties`) or "radius", p as checked
# (positive, or inf), the leaf size of the merge's union trees, and n, the
# number the answer of a query holding NaN gives (the rows of all points).
Mode = collections.namedtuple("Mode", "kind k ties r p leafsize n")

# The answers of one shard (or of the merge) to the rows of a query chunk:
# for rows[i], counts[i] entries of dist, numbers (global point numbers) and,
# from a shard, coords (the points, for the merge's union tree).
Candidates = collections.namedtuple("Candidates", "rows counts dist numbers coords")


def kd_cuts(sample, shards):
    """Cuts dealing the rows of `sample` (no NaN) into `shards` parts: each
    node splits its widest coordinate so that its shards get equal shares."""
    dim, value, left, right = [], [], [], []

    def split(rows, first, count):
        if count == 1:
            return -1 - first
        node = len(dim)
        dim.append(0), value.append(sample.dtype.type(0)), left.append(0), right.append(0)
        share = (count + 1) // 2
        goes_left = np.zeros(0, dtype=bool)
        if len(rows):
            dim[node] = int(np.argmax(rows.max(axis=0) - rows.min(axis=0)))
            ordered = np.sort(rows[:, dim[node]])
            value[node] = ordered[max(0, (len(ordered) * share + count - 1) // count - 1)]
            goes_left = rows[:, dim[node]] <= value[node]
        left[node] = split(rows[goes_left], first, share)
        right[node] = split(rows[~goes_left], first + share, count - share)
        return node

    root = split(sample, 0, shards)
    return Cuts(np.array(dim, dtype=np.intp), np.array(value, dtype=sample.dtype),
                np.array(left, dtype=np.intp), np.array(right, dtype=np.intp), root)


def home_shards(points, cuts):
    """The shard of every row of `points` (a row holding NaN goes right)."""
    code = np.full(len(points), cuts.root, dtype=np.intp)
    # Every pass moves each row one level down; the levels are few.
    for _ in range(len(cuts.dim) + 1):
        inner = np.flatnonzero(code >= 0)
        if not len(inner):
            break
        node = code[inner]
        goes_left = points[inner, cuts.dim[node]] <= cuts.value[node]
        code[inner] = np.where(goes_left, cuts.left[node], cuts.right[node])
    return -1 - code


def deal_block(block, offset, cuts, shards):
    """One block of points dealt out: per shard, its rows and their global
    numbers (offset is the block's first number), both in ascending order."""
    home = home_shards(block, cuts)
    parts = []
    for s in range(shards):
        rows = np.flatnonzero(home == s)
        parts.append((block[rows], rows + offset))
    return parts


class Shard:
    """The points of one shard without its NaN rows, their global numbers in
    ascending order, and the module's tree over them (None when empty).

    It pickles as its points and numbers and builds its tree again where it
    is unpickled: Dask moves a shard only when it must (a copy for another
    worker, spilling), and the tree's host arrays cannot travel.
    """

    def __init__(self, points, numbers, leafsize):
        keep = ~np.isnan(points).any(axis=1)
        self.points = np.ascontiguousarray(points[keep])
        self.numbers = np.asarray(numbers, dtype=np.int64)[keep]
        self.leafsize = leafsize
        self.tree = KDTree(self.points, leafsize=leafsize) if len(self.points) else None

    @classmethod
    def from_parts(cls, parts, leafsize):
        """A shard from its parts of consecutive blocks, in block order."""
        return cls(np.concatenate([p for p, _ in parts]), np.concatenate([n for _, n in parts]),
                   leafsize)

    def __reduce__(self):
        return Shard, (self.points, self.numbers, self.leafsize)

    def __sizeof__(self):
        # The host keeps a copy of the points and about one index per point:
        # what moving this shard would really cost the scheduler.
        return 2 * self.points.nbytes + 2 * self.numbers.nbytes

    def summary(self):
        """(number of points, lower corner, upper corner) of its box."""
        if not len(self.points):
            return 0, None, None
        return len(self.points), self.points.min(axis=0), self.points.max(axis=0)


class Measure:
    """The module's distance arithmetic in the points' dtype, as far as the
    box bound needs it: per-coordinate terms folded in coordinate order, the
    root taken last, the exponent classified in the dtype. P is positive or
    infinite, so a term grows with the coordinate gap and no point of a box
    is nearer than the box's nearest point: the bound holds."""

    def __init__(self, p, dtype):
        self.dtype = np.dtype(dtype)
        self.p = self.dtype.type(p)
        if self.p == 2:
            self.kind = "squares"
        elif self.p == 1 or np.isinf(self.p):
            self.kind = "largest" if np.isinf(self.p) else "sum"
        else:
            self.kind = "power"
        # Room for a last-bit difference between this arithmetic and the
        # module's (another pow, a fused multiply-add): the bound is lowered
        # by it, so a shard is never skipped for rounding; an extra visit
        # only costs time.
        self.slack = 1 - 16 * np.finfo(self.dtype).eps

    def term(self, diff):
        if self.kind == "squares":
            return diff * diff
        if self.kind == "power":
            return np.power(np.abs(diff).astype(np.float64), np.float64(self.p)).astype(self.dtype)
        return np.abs(diff)

    def fold(self, acc, term):
        if self.kind == "largest":
            return np.where(term < acc, acc, term)
        return acc + term

    def finish(self, acc):
        if self.kind == "squares":
            return np.sqrt(acc.astype(np.float64)).astype(self.dtype)
        if self.kind == "power":
            root = np.float64(self.dtype.type(1) / self.p)
            return np.power(acc.astype(np.float64), root).astype(self.dtype)
        return acc

    def radius(self, r):
        r = np.abs(np.asarray(self.dtype.type(r)))
        return self.term(r)

    def box_bounds(self, queries, lower, upper):
        """Accumulated distance from every query to the nearest point of
        every box (queries by boxes), folded as the module folds a point's.

        The gap in one coordinate is lower - q below the box, q - upper
        above it and 0 within: the magnitude of the module's q - bound, so
        the same term. An infinite query coordinate against a bound of the
        same infinity makes it NaN, and a NaN bound skips nothing.
        """
        acc = np.zeros((len(queries), len(lower)), dtype=self.dtype)
        zero = self.dtype.type(0)
        with np.errstate(invalid="ignore"):
            for j in range(queries.shape[1]):
                q = queries[:, j, None]
                gap = np.maximum(np.maximum(lower[None, :, j] - q, q - upper[None, :, j]), zero)
                acc = self.fold(acc, self.term(gap))
        return acc


def query_validity(queries):
    """Rows that are searched: a row holding NaN gets the module's filler."""
    return ~np.isnan(queries).any(axis=1)


def home_plan(queries, cuts, counts):
    """Queries by shards: each valid query at its home shard."""
    plan = np.zeros((len(queries), len(counts)), dtype=bool)
    valid = np.flatnonzero(query_validity(queries))
    plan[valid, home_shards(queries[valid], cuts)] = True
    # A query whose home is empty starts from no K-th distance: it visits
    # every shard that holds points.
    return plan & (np.asarray(counts) > 0)[None, :]


def _reachable(queries, boxes, measure, within):
    """Queries by shards that may hold a point not beyond `within` (one
    limit per query): accumulated for the radius, finished for the K-th."""
    counts, lower, upper = boxes
    held = np.asarray(counts) > 0
    plan = np.zeros((len(queries), len(counts)), dtype=bool)
    valid = query_validity(queries)
    if not held.any():
        return plan
    shards = np.flatnonzero(held)
    lo = np.stack([lower[s] for s in shards])
    hi = np.stack([upper[s] for s in shards])
    bound = measure.box_bounds(queries, lo, hi) * measure.slack
    if within.finished:
        bound = measure.finish(bound)
    # Not "bound <= limit": a NaN bound or limit must visit, not skip.
    plan[:, shards] = ~(bound > within.limit[:, None]) & valid[:, None]
    return plan


_Within = collections.namedtuple("_Within", "limit finished")


def radius_plan(queries, boxes, mode):
    measure = Measure(mode.p, queries.dtype)
    limit = np.full(len(queries), measure.radius(mode.r), dtype=queries.dtype)
    return _reachable(queries, boxes, measure, _Within(limit, False))


def second_plan(queries, first_plan, first, boxes, mode):
    """The shards a query visits after its home: those whose box comes
    within its home K-th distance (all, when home held fewer than K)."""
    kth = np.full(len(queries), np.inf, dtype=queries.dtype)
    for found in first:
        full = found.counts >= mode.k
        ends = np.cumsum(found.counts)
        kth[found.rows[full]] = found.dist[ends[full] - found.counts[full] + mode.k - 1]
    plan = _reachable(queries, boxes, Measure(mode.p, queries.dtype), _Within(kth, True))
    return plan & ~first_plan


def search(tree, queries, rows, mode, held):
    """The module's answers on `tree` (holding `held` points) for valid
    queries, as (rows, counts, dist, local indices). K is capped at `held`:
    a shard with fewer points gives them all."""
    if mode.kind == "radius":
        dist, idx, offsets = tree._radius(queries, mode.r, mode.p, 1)
    elif mode.ties:
        dist, idx, offsets = tree._ties(queries, min(mode.k, held), mode.p, 1)
    else:
        k = min(mode.k, held)
        dist, idx = tree._knn(queries, k, mode.p, 1)
        return rows, np.full(len(rows), k, dtype=np.intp), dist.reshape(-1), idx.reshape(-1)
    return rows, np.diff(offsets).astype(np.intp), dist, idx


def search_shard(shard, queries, plan, s, mode):
    """The shard's answers to the rows of the chunk that `plan` sends it."""
    rows = np.flatnonzero(plan[:, s])
    if shard.tree is None or not len(rows):
        empty = np.zeros(0, dtype=np.intp)
        return Candidates(rows[:0], empty, np.zeros(0, dtype=queries.dtype), empty.astype(np.int64),
                          np.zeros((0, queries.shape[1]), dtype=queries.dtype))
    rows, counts, dist, local = search(shard.tree, queries[rows], rows, mode, len(shard.points))
    return Candidates(rows, counts, dist.astype(queries.dtype), shard.numbers[local], shard.points[local])


def merge(queries, plans, found, mode):
    """The chunk's answers: (counts, dist, numbers), rows in query order.

    A query that visited one shard has that shard's answer. Queries that
    visited several are answered by one module call over the union of all
    their candidates, numbered in ascending global order.
    """
    m = len(queries)
    visits = np.sum(plans, axis=0).sum(axis=1)
    rows = np.concatenate([np.repeat(f.rows, f.counts) for f in found] + [np.zeros(0, np.intp)])
    dist = np.concatenate([f.dist for f in found] + [np.zeros(0, queries.dtype)])
    numbers = np.concatenate([f.numbers for f in found] + [np.zeros(0, np.int64)])
    coords = np.concatenate([f.coords for f in found] + [np.zeros((0, queries.shape[1]), queries.dtype)])

    single = (visits == 1)[rows]
    parts = [(rows[single], dist[single], numbers[single])]

    several = np.flatnonzero(visits >= 2)
    if len(several):
        pooled = (visits >= 2)[rows]
        union, first = np.unique(numbers[pooled], return_index=True)
        tree = KDTree(coords[pooled][first], leafsize=mode.leafsize)
        try:
            got, counts, d, local = search(tree, queries[several], several, mode, len(union))
        finally:
            tree.close()
        parts.append((np.repeat(got, counts), d.astype(queries.dtype), union[local]))

    filler = np.flatnonzero(~query_validity(queries))
    if mode.kind == "knn" and not mode.ties and len(filler):
        # KDTree's answer to a query holding NaN: no neighbour, that is
        # distance inf and index n; the other modes give it empty rows.
        parts.append((np.repeat(filler, mode.k), np.full(len(filler) * mode.k, np.inf, queries.dtype),
                      np.full(len(filler) * mode.k, mode.n, dtype=np.int64)))

    # Each row's entries sit together in one part, in their order: they go
    # to the row's place in the output as they are.
    counts = sum(np.bincount(p[0], minlength=m) for p in parts).astype(np.intp)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.intp)
    dist = np.empty(int(counts.sum()), dtype=queries.dtype)
    numbers = np.empty(len(dist), dtype=np.intp)
    for rows, d, n in parts:
        if len(rows):
            first = np.flatnonzero(np.concatenate([[True], rows[1:] != rows[:-1]]))
            runs = np.diff(np.concatenate([first, [len(rows)]]))
            place = starts[rows] + np.arange(len(rows)) - np.repeat(first, runs)
            dist[place], numbers[place] = d, n
    return counts, dist, numbers


def visit_counts(plans):
    """How many shards each query of a chunk visited."""
    return np.sum(plans, axis=0).sum(axis=1)


def fixed_rows(answer, k, which):
    """The chunk's fixed-K distances (which=1) or numbers (which=2), m by k."""
    return answer[which].reshape(-1, k)


def ragged_rows(answer, which):
    """The chunk's rows as an object array of 1-D arrays."""
    counts, values = answer[0], answer[which]
    out = np.empty(len(counts), dtype=object)
    for i, part in enumerate(np.split(values, np.cumsum(counts)[:-1])):
        out[i] = part
    return out
