"""A tree sharded over a Dask cluster, answering exactly as one module call
over all its points would.

The points are dealt out to shards by the top levels of a kd split; each
shard is one Dask value on a worker (its points and the module's tree over
them), built once and kept there while the tree lives. A query chunk is a
small graph of pure chunk functions: the home shard of every query, then the
shards whose box lies within its K-th distance (or, for a radius, the shards
within the radius), then a merge. Dask places each shard's searches where the
shard lives, retries what a lost worker was running and rebuilds a lost
shard from its graph. Needs dask and distributed, imported only here.
"""

import warnings

import dask.array as da
import numpy as np
from dask import delayed

from . import _shards
from . import _arguments

# Rows of the sample whose kd split deals the points out: enough for even
# shares, few enough to sort on the client.
_SAMPLE_ROWS = 200_000


def loopback_cluster(n_workers, threads_per_worker=1, **kwargs):
    """A distributed.LocalCluster of `n_workers` worker processes that
    listens on 127.0.0.1 only and serves no dashboard.

    LocalCluster's own arguments leave the web servers of the scheduler and
    of every worker (health and metrics pages) listening on all interfaces,
    even with the dashboard off; here they get loopback addresses too.
    """
    from distributed import LocalCluster
    cluster = LocalCluster(n_workers=0, threads_per_worker=threads_per_worker, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
                           **kwargs)
    cluster.new_spec["options"].update(dashboard=False, dashboard_address="127.0.0.1:0")
    cluster.scale(n_workers)
    return cluster


def _two_dimensional(name, array):
    if array.ndim != 2:
        raise ValueError(f"kdsearch: {name} must be a 2-D array (rows by coordinates), "
                         f"not of shape {array.shape}")


class ShardedTree:
    """Exact nearest-neighbour search over the rows of `points` (n by d, a
    numpy or a dask array) held in `shards` shards on the workers of
    `client` (a distributed.Client).

    float32 points make a single-precision tree, other real dtypes double;
    rows holding NaN are left out. A numpy query set is searched in chunks of
    `chunk_size` rows. Answers, distances and their order at equal distance
    included, are those of kdsearch.KDTree(points, leafsize=leafsize).
    """

    def __init__(self, points, client, shards=8, leafsize=50, chunk_size=50_000):
        self._client = client
        shards = _arguments.integer("shards", shards, 1)
        self._leafsize = _arguments.integer("leafsize", leafsize, 1)
        self._chunk_size = _arguments.integer("chunk_size", chunk_size, 1)
        lazy = isinstance(points, da.Array)
        if not lazy:
            points = _arguments.points(points)
        elif points.dtype.kind not in "fiub":
            raise TypeError(f"kdsearch: points must hold real numbers, not dtype {points.dtype}")
        _two_dimensional("points", points)
        n, self._d = points.shape
        if n == 0 or self._d == 0:
            raise ValueError(f"kdsearch: points must hold at least one point of at least one "
                             f"coordinate, not shape {points.shape}")
        self._dtype = np.dtype(np.float32) if points.dtype == np.float32 else np.dtype(np.float64)
        points = points.astype(self._dtype)

        sample = points[::max(1, n // _SAMPLE_ROWS)]
        if lazy:
            sample = client.compute(sample, sync=True)
        self._cuts = _shards.kd_cuts(sample[_shards.query_validity(sample)], shards)

        if lazy:
            points = points.rechunk({1: -1})
            offsets = np.concatenate([[0], np.cumsum(points.chunks[0])])
            dealt = [delayed(_shards.deal_block, nout=shards, pure=True)(block, int(offset),
                                                                       self._cuts, shards)
                     for block, offset in zip(points.to_delayed().ravel(), offsets)]
            made = [delayed(_shards.Shard.from_parts)([parts[s] for parts in dealt], self._leafsize)
                    for s in range(shards)]
        else:
            home = _shards.home_shards(points, self._cuts)
            rows = [np.flatnonzero(home == s) for s in range(shards)]
            made = [delayed(_shards.Shard)(points[r], r, self._leafsize) for r in rows]
        with warnings.catch_warnings():
            # A numpy training set travels in the graph on purpose: the
            # scheduler keeps it, so that a shard lost with its worker is
            # made again.
            warnings.filterwarnings("ignore", message="Large object")
            self._shards = client.persist(made)
        summaries = client.compute([delayed(_shards.Shard.summary)(s) for s in self._shards], sync=True)
        self._boxes = tuple(zip(*summaries))
        self._held = [count for count, _, _ in summaries]
        self._n = n

    @property
    def n(self):
        return self._n

    @property
    def m(self):
        return self._d

    @property
    def dtype(self):
        return self._dtype

    @property
    def shard_sizes(self):
        """Points held by each shard (rows holding NaN left out)."""
        return list(self._held)

    def close(self):
        """Lets the cluster free the shards now."""
        self._shards = []

    # ---- queries -------------------------------------------------------------

    def query(self, x, k=1, p=2, ties=False):
        """The k nearest points of every row of x (m by d), as
        kdsearch.KDTree.query gives them for an int k: (dist, idx) of shape
        (m, k), here for k = 1 too; with ties=True, lists of m arrays. A
        dask x gives dask arrays: (m, k), or of dtype object holding one
        array per query."""
        k = _arguments.integer("k", k, 1)
        held = sum(self._held)
        if k > held:
            raise ValueError(f"kdsearch: k={k} is more than the {held} points the tree holds"
                             + (" (rows holding NaN are left out)" if held < self._n else ""))
        return self._answers(x, self._mode("knn", k, _arguments.flag("ties", ties), None, p))

    def query_radius(self, x, r, p=2):
        """Every point within distance r of each row of x (boundary
        included), as kdsearch.KDTree.query_radius gives it; for a dask x,
        dask arrays of dtype object holding one array per query."""
        return self._answers(x, self._mode("radius", None, False, _arguments.non_negative("r", r), p))

    def visit_counts(self, x, k=None, r=None, p=2, ties=False):
        """How many shards each query of x visits, with k (K-nearest) or r
        (radius): a numpy array, for measuring the sharding."""
        mode = (self._mode("radius", None, False, _arguments.non_negative("r", r), p) if k is None
                else self._mode("knn", _arguments.integer("k", k, 1), bool(ties), None, p))
        blocks, _ = self._blocks(x, force=True)
        plans = [self._plans(block, mode)[0] for block in blocks]
        counts = self._client.compute([delayed(_shards.visit_counts)(pl) for pl in plans], sync=True)
        return np.concatenate(counts) if counts else np.zeros(0, dtype=np.intp)

    def _mode(self, kind, k, ties, r, p):
        return _shards.Mode(kind, k, ties, r, _arguments.exponent(p), self._leafsize, self._n)

    def _blocks(self, x, force=False):
        """The query chunks as Dask values, and whether x was a dask array."""
        lazy = isinstance(x, da.Array)
        if not lazy:
            x = _arguments.queries(x, self._d, self._dtype)[0]
        elif x.dtype.kind not in "fiub":
            raise TypeError(f"kdsearch: x must hold real numbers, not dtype {x.dtype}")
        _two_dimensional("x", x)
        if x.shape[1] != self._d:
            raise ValueError(f"kdsearch: x has {x.shape[1]} coordinates per row but the tree's points "
                             f"have {self._d}")
        x = x.astype(self._dtype)
        if lazy:
            x = x.rechunk({1: -1})
            return [(block, rows) for block, rows in zip(x.to_delayed().ravel(), x.chunks[0])], True
        step = self._chunk_size
        return [(delayed(x[i:i + step]), len(x[i:i + step])) for i in range(0, len(x), step)], False

    def _plans(self, block, mode):
        """The plans (queries by shards) of one chunk and the answers they got."""
        block = block[0]
        if mode.kind == "radius":
            plans = [delayed(_shards.radius_plan)(block, self._boxes, mode)]
            found = self._searches(block, plans[0], mode)
            return plans, found
        home = delayed(_shards.home_plan)(block, self._cuts, self._held)
        first = self._searches(block, home, mode)
        more = delayed(_shards.second_plan)(block, home, first, self._boxes, mode)
        return [home, more], first + self._searches(block, more, mode)

    def _searches(self, block, plan, mode):
        return [delayed(_shards.search_shard)(shard, block, plan, s, mode)
                for s, shard in enumerate(self._shards) if self._held[s]]

    def _answers(self, x, mode):
        blocks, lazy = self._blocks(x)
        answers = []
        for block in blocks:
            plans, found = self._plans(block, mode)
            answers.append(delayed(_shards.merge)(block[0], plans, found, mode))
        fixed = mode.kind == "knn" and not mode.ties
        if lazy:
            return self._dask_answers(answers, [rows for _, rows in blocks], mode, fixed)
        got = self._client.compute(answers, sync=True)
        if fixed:
            if not got:
                return np.zeros((0, mode.k), dtype=self._dtype), np.zeros((0, mode.k), dtype=np.intp)
            return (np.concatenate([_shards.fixed_rows(a, mode.k, 1) for a in got]),
                    np.concatenate([_shards.fixed_rows(a, mode.k, 2) for a in got]))
        return ([row for a in got for row in _shards.ragged_rows(a, 1)],
                [row for a in got for row in _shards.ragged_rows(a, 2)])

    def _dask_answers(self, answers, sizes, mode, fixed):
        outputs = []
        for which, dtype in ((1, self._dtype), (2, np.dtype(np.intp))):
            if fixed:
                parts = [da.from_delayed(delayed(_shards.fixed_rows)(a, mode.k, which), (rows, mode.k), dtype)
                         for a, rows in zip(answers, sizes)]
            else:
                parts = [da.from_delayed(delayed(_shards.ragged_rows)(a, which), (rows,), object)
                         for a, rows in zip(answers, sizes)]
            outputs.append(da.concatenate(parts) if parts else
                           da.zeros((0, mode.k) if fixed else (0,), dtype=dtype if fixed else object))
        return tuple(outputs)
