"""A kd-tree searched by the module, with numpy's conventions: points as
rows, 0-based indices. The tree's ten host arrays (the points and the nine
node arrays) are made once, when the tree is, and lent to every search; each
search makes only its own small inputs and destroys them after the call.
Closing waits for the searches in flight, so no call ever reads a freed
array. The scipy.spatial.cKDTree methods are in _scipy_surface.py, built on
the three searches here (fixed k, ties, radius).
"""

import collections
import ctypes
import os
import threading
import warnings
import weakref

import numpy as np

from . import _arguments, _host_arrays, _workers
from ._call import ModuleError, _resolve
from ._libraries import CallError, libraries
from ._scipy_surface import CKDTreeMethods, _sorted_within_rows

# The node arrays in the module's layout (inputs 4 to 12): 1-based node,
# dimension and point numbers; bounds with one column per node.
TreeArrays = collections.namedtuple(
    "TreeArrays", "cut_dim cut_val lower_bounds upper_bounds left_children right_children "
                  "leaf_node idx nx_no_nan")

_UINT32_MAX = 2**32 - 1
# The module hands point numbers back in the tree's dtype; float32 holds
# every integer only up to this.
_FLOAT32_EXACT = 2**24
_DEFAULT_LEAFSIZE = 50
# The most of a tree's own points one module call of query_pairs searches
# on one thread. Each query's result row is a host array of its own, about
# 130 bytes a query: on 10^6 uniform 3-D points with one neighbour each,
# calls of 2^17 to 2^18 took 0.90-0.95 of the time of calls of 2^19 and 0.85
# of one call (the rows of a smaller call are freed and made again in memory
# that stays in cache and mapped); calls of 2^16 or fewer lose again, as each
# call converts the whole tree and copies its points into leaf order.
_PAIR_CALL = 2**18


def _build_threads():
    # As the command-line tool: the CPUs this process may run on (its
    # affinity, which taskset and container limits set).
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _destroy_all(handles, destroy=_host_arrays.destroy):
    # Emptied as well, so that a closed tree can never lend a freed array.
    for handle in handles:
        destroy(handle)
    handles.clear()


def _attribute(name, doc):
    return property(lambda self: getattr(self, name), doc=doc)


class _Loans:
    """Searches in flight on one tree's host arrays; closing waits for them."""

    def __init__(self):
        self._done = threading.Condition(threading.Lock())
        self._count = 0
        self.closed = False

    def __enter__(self):
        with self._done:
            if self.closed:
                raise ValueError("kdsearch: the tree has been closed; make a new KDTree to search again")
            self._count += 1

    def __exit__(self, *exc):
        with self._done:
            self._count -= 1
            if self._count == 0:
                self._done.notify_all()

    def close(self):
        with self._done:
            self.closed = True
            while self._count:
                self._done.wait()


class KDTree(CKDTreeMethods):
    """kd-tree over the rows of `data` (n by m), searched by the exact
    nearest-neighbour module; a drop-in for scipy.spatial.cKDTree.

    float32 data makes a single-precision tree, whose searches compute and
    return float32 distances; other real dtypes are taken as float64. Rows
    holding a NaN are left out of the tree (never found). At equal distances
    the lower index comes first, in every method. `leafsize` (alias
    `bucket_size`) is the most points a leaf holds; `compact_nodes`,
    `balanced_tree` and `copy_data` are accepted for cKDTree's sake and change
    nothing (the data are always copied); a periodic `boxsize` is not
    supported. `tight_bounds` shrinks internal boxes to their points.

    The tree is built on every CPU the process may run on (its affinity), as
    pykdtree builds on all cores; cKDTree's constructor takes no `workers`.
    The tree does not depend on the number of threads, to the bit.
    """

    def __init__(self, data, leafsize=None, compact_nodes=True, copy_data=False, balanced_tree=True,
                 boxsize=None, *, bucket_size=None, tight_bounds=True, module=None):
        if boxsize is not None:
            raise ValueError("kdsearch: periodic boxes (boxsize) are not supported")
        if leafsize is not None and bucket_size is not None:
            raise TypeError("kdsearch: give leafsize or its alias bucket_size, not both")
        leafsize = bucket_size if leafsize is None else leafsize
        leafsize = _DEFAULT_LEAFSIZE if leafsize is None else _arguments.integer("leafsize", leafsize, 1)
        if leafsize > _UINT32_MAX:
            raise ValueError(f"kdsearch: leafsize must be at most {_UINT32_MAX}, not {leafsize}")
        self._leafsize = leafsize
        self._tight_bounds = bool(tight_bounds)
        self._given_arrays = None
        self._start(_arguments.points(data), module)
        if self._n:
            self._build()

    @classmethod
    def from_arrays(cls, points, arrays, module=None):
        """A tree over `points` whose node arrays the caller made (TreeArrays,
        in the module's layout). The module checks them on every search."""
        if not isinstance(arrays, TreeArrays):
            raise TypeError("kdsearch: arrays must be a kdsearch.TreeArrays")
        tree = cls.__new__(cls)
        tree._leafsize = None
        tree._tight_bounds = None
        tree._given_arrays = arrays
        tree._start(_arguments.points(points), module)
        tree._lend_arrays(arrays)
        return tree

    def _start(self, data, module):
        self._data = data
        self._data.flags.writeable = False
        self._dtype = data.dtype
        self._n, self._m = data.shape
        if self._dtype == np.float32 and self._n > _FLOAT32_EXACT:
            raise ValueError(f"kdsearch: a float32 tree holds at most {_FLOAT32_EXACT} points (point "
                             f"numbers come back in float32), not {self._n}; use float64 data")
        self._module = _resolve(module)
        self._module_given = module
        self._loans = _Loans()
        self._handles = []
        self._finalizer = weakref.finalize(self, _destroy_all, self._handles)
        self._nx_no_nan = 0
        self._size = 0
        self._widest = None
        self._order = None
        self._nan_rows = None
        if self._n:
            # The host keeps the points m by n column-major: the rows of
            # `data`, one after the other, copied verbatim.
            self._handles.append(_host_arrays.create(_host_arrays.plan(self._data.T)))

    def _build(self):
        out = (ctypes.c_void_p * 9)()
        status = libraries().kdtools.kvBuildKdTreeOnThreads(self._handles[0], self._leafsize,
                                                            1 if self._tight_bounds else 0, _build_threads(), out)
        if status != 0:
            raise ValueError("kdsearch: the tree builder rejected the points")
        self._handles.extend(out[i] for i in range(9))
        self._nx_no_nan = int(_host_arrays.to_python(out[8]).item())
        self._size = int(libraries().kv.kvGetNumberOfElements(out[0]))

    def _lend_arrays(self, arrays):
        values = [np.asarray(v, dtype=np.float64) for v in arrays[:6]]
        values.append(np.asarray(arrays.leaf_node, dtype=bool))
        values.append([np.asarray(v, dtype=np.float64).reshape(1, -1) for v in arrays.idx])
        values.append(np.float64(arrays.nx_no_nan))
        descriptions = [_host_arrays.plan(v) for v in values]
        for description in descriptions:
            self._handles.append(_host_arrays.create(description))
        self._nx_no_nan = int(arrays.nx_no_nan)
        self._size = int(values[0].size)

    # ---- attributes (cKDTree's names) ------------------------------------------

    data = _attribute("_data", "The points, (n, m), read-only, in the tree's dtype.")
    n = _attribute("_n", "Number of points.")
    m = _attribute("_m", "Number of coordinates per point.")
    leafsize = _attribute("_leafsize", "The most points a leaf holds (None for a tree from from_arrays).")
    size = _attribute("_size", "Number of nodes of the tree.")
    dtype = _attribute("_dtype", "float32 or float64: the dtype of the points and distances.")

    @property
    def mins(self):
        return np.amin(self._data, axis=0) if self._n else np.full(self._m, np.inf, self._dtype)

    @property
    def maxes(self):
        return np.amax(self._data, axis=0) if self._n else np.full(self._m, -np.inf, self._dtype)

    def __len__(self):
        return self._n

    def arrays(self):
        """The node arrays the module is given, as TreeArrays of numpy arrays."""
        with self._loans:
            values = [_host_arrays.to_python(h) for h in self._handles[1:]]
        return TreeArrays(*values)

    # ---- lifecycle ------------------------------------------------------------------

    def close(self):
        """Frees the host arrays now rather than when the tree is collected.
        Waits for searches still running on other threads; a search after
        close raises ValueError."""
        self._loans.close()
        self._finalizer()

    def __getstate__(self):
        if self._loans.closed:
            raise ValueError("kdsearch: a closed tree cannot be copied or pickled")
        module = self._module_given
        if module is not None and not isinstance(module, (str, bytes)):
            module = self._module.path
        arrays = None if self._given_arrays is None else tuple(self._given_arrays)
        return {"data": self._data, "leafsize": self._leafsize, "tight_bounds": self._tight_bounds,
                "arrays": arrays, "module": module}

    def __setstate__(self, state):
        # A copy owns host arrays of its own: it rebuilds the same tree (the
        # builder is deterministic) or lends the given node arrays again.
        self._leafsize = state["leafsize"]
        self._tight_bounds = state["tight_bounds"]
        arrays = state["arrays"]
        self._given_arrays = None if arrays is None else TreeArrays(*arrays)
        self._start(np.array(state["data"]), state["module"])
        if self._given_arrays is not None:
            self._lend_arrays(self._given_arrays)
        elif self._n:
            self._build()

    # ---- the three searches --------------------------------------------------------

    def _call(self, rows, num_nn, p, ties, radius, read, cells=False, distances=True):
        """One module call on query rows (count, m) of the tree's dtype, or
        on the tree's own points numbered by `rows` when it is _OwnPoints;
        returns read(index output, distance output), both destroyed after,
        without the interpreter lock when they are cells (a row per query).
        Without `distances` the call asks for the index output alone, and
        read gets None for the other: in the cell modes the module then
        makes one row per query instead of two."""
        if isinstance(rows, _OwnPoints):
            queries = _host_arrays.gathered(self._data, rows.numbers)
            holding = self._rows_holding_nan()
            nan_flags = np.zeros(rows.numbers.size, dtype=bool) if holding is None else holding[rows.numbers]
        else:
            queries, nan_flags = _host_arrays.plan(rows.T), _arguments.rows_holding_nan(rows)
        own = [
            queries,
            _host_arrays.plan(num_nn),
            _host_arrays.plan(p),
            _host_arrays.plan(nan_flags),
            _host_arrays.plan(ties),
            _host_arrays.plan(radius),
        ]
        handles = []
        try:
            for description in own:
                handles.append(_host_arrays.create(description))
            with self._loans:
                inputs = [self._handles[0], handles[0], handles[1], handles[2], *self._handles[1:10],
                          handles[3], handles[4], handles[5]]
                outputs = self._module.call_owned(2 if distances else 1, inputs)
        finally:
            _destroy_all(handles)
        try:
            return read(outputs[0], outputs[1] if distances else None)
        finally:
            _destroy_all(outputs, _host_arrays.destroy_unlocked if cells else _host_arrays.destroy)

    def _blocks_on_threads(self, rows, num_nn, p, ties, radius, blocks, threads, need="all", by_index=False):
        """The module call of all rows cut into `blocks` blocks of a slab
        each, searched on `threads` threads of the tools library's own, which
        never wait for the interpreter lock (blockSearch.hpp): yields
        (positions, (dist, idx, offsets)) per block, as each is searched, as
        _row_blocks does (fixed-K rows are k long); dist is None unless need
        is "all", idx None when it is "offsets", and with by_index each row's
        idx is in ascending order."""
        lib = libraries().kdtools
        flags = {"all": 1, "idx": 2 if by_index else 0, "offsets": 4}[need]
        own = [_host_arrays.plan(rows.T), _host_arrays.plan(num_nn), _host_arrays.plan(p),
               _host_arrays.plan(ties), _host_arrays.plan(radius)]
        handles = []
        try:
            for description in own:
                handles.append(_host_arrays.create(description))
            with self._loans:
                # Input 13, the NaN flags, is made per block from its rows.
                inputs = (ctypes.c_void_p * 16)(self._handles[0], handles[0], handles[1], handles[2],
                                                *self._handles[1:10], None, handles[3], handles[4])
                error = CallError()
                search = lib.kvBlockSearchStart(self._module.handle, inputs, blocks, threads, flags,
                                                ctypes.byref(error))
                if not search:
                    raise _block_failure(error)
                try:
                    # Blocks are taken as they are searched, whatever their
                    # order: each says where its queries go.
                    b, queries, entries = ctypes.c_uint32(), ctypes.c_uint64(), ctypes.c_uint64()
                    for _ in range(lib.kvBlockSearchBlocks(search)):
                        if lib.kvBlockSearchNext(search, ctypes.byref(b), ctypes.byref(queries),
                                                 ctypes.byref(entries), ctypes.byref(error)) != 0:
                            raise _block_failure(error)
                        positions = np.empty(queries.value, dtype=np.intp)
                        offsets = np.empty(queries.value + 1, dtype=np.intp)
                        idx = None if need == "offsets" else np.empty(entries.value, dtype=np.intp)
                        dist = np.empty(entries.value, dtype=self._dtype) if need == "all" else None
                        if lib.kvBlockSearchTake(search, b.value, positions.ctypes.data, offsets.ctypes.data,
                                                 None if idx is None else idx.ctypes.data,
                                                 None if dist is None else dist.ctypes.data):
                            raise RuntimeError("kdsearch: a searched block could not be taken")
                        yield positions, (dist, idx, offsets)
                finally:
                    lib.kvBlockSearchEnd(search)
        finally:
            _destroy_all(handles)

    def _knn(self, rows, k, p, workers):
        """The k nearest of every row (k at most the points held): (dist,
        idx) of shape (count, k), idx 0-based; a row holding NaN gets NaN
        distances."""
        threads = _workers.thread_count(workers)
        blocks = _workers.thread_block_count(rows.shape[0], threads)
        if blocks == 1:
            def read(idx, dist):
                return _host_arrays.to_python(dist).T, _host_arrays.to_python(idx).T.astype(np.intp) - 1
            return self._call(rows, float(k), p, np.bool_(False), None, read)
        all_dist = np.empty((rows.shape[0], k), dtype=self._dtype)
        all_idx = np.empty((rows.shape[0], k), dtype=np.intp)
        for positions, (dist, idx, _) in self._blocks_on_threads(rows, float(k), p, np.bool_(False), None,
                                                                 blocks, threads):
            all_dist[positions], all_idx[positions] = dist.reshape(-1, k), idx.reshape(-1, k)
        return all_dist, all_idx

    def _row_blocks(self, rows, num_nn, p, ties, radius, workers, need="all", by_index=False):
        """A cell-mode search (ties or radius) of the rows in blocks: yields
        (positions, (dist, idx, offsets)) per block as map_blocks does, the
        block's rows end to end, query i's in [offsets[i], offsets[i + 1]),
        nearest first (by_index: idx ascending), idx 0-based. need "idx"
        leaves dist None, "offsets" both dist and idx: only what is asked
        for is read."""
        threads = _workers.thread_count(workers)
        blocks = _workers.thread_block_count(rows.shape[0], threads)
        if blocks > 1:
            return self._blocks_on_threads(rows, num_nn, p, ties, radius, blocks, threads, need,
                                           by_index and need != "all")

        def read(idx, dist):
            offsets = _host_arrays.cell_offsets(idx, self._dtype)
            if need == "offsets":
                return None, None, offsets
            idx_values = _host_arrays.cell_values(idx, self._dtype, offsets).astype(np.intp) - 1
            if by_index:
                idx_values = _sorted_within_rows(idx_values, offsets, self._n)
            if need == "idx":
                return None, idx_values, offsets
            return _host_arrays.cell_values(dist, self._dtype, offsets), idx_values, offsets
        return iter([(None, self._call(rows, num_nn, p, ties, radius, read, cells=True, distances=need == "all"))])

    def _rows_holding_nan(self):
        """Whether each of the tree's points holds a NaN, or None when none
        does; found on the first search of the tree's own points."""
        if self._nan_rows is None:
            holding = _arguments.rows_holding_nan(self._data)
            self._nan_rows = holding if holding.any() else False
        return None if self._nan_rows is False else self._nan_rows

    def _widest_axis(self):
        """The coordinate of the points' widest spread, along which worker
        blocks of queries are cut; found on the first search that needs it,
        from a sample of the points (it only steers the cut)."""
        if self._widest is None:
            sample = self._data[::max(1, self._n // 4096)]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # a coordinate NaN in every point
                spread = np.nanmax(sample, axis=0) - np.nanmin(sample, axis=0)
            self._widest = int(np.argmax(np.nan_to_num(spread, nan=0.0, posinf=0.0, neginf=0.0)))
        return self._widest

    def _leaf_order(self):
        """Every point number once: those of each leaf together, the leaves
        in the tree's depth-first order, then the points no leaf lists (rows
        holding NaN). Queries in this order come spatially sorted, so that
        the module's consecutive searches, and the rows it makes for them,
        follow each other in memory; each query is answered on its own, so
        the order changes no result. Read on the first search that needs it;
        node arrays that do not list each point at most once give the
        points' own order."""
        if self._order is None and self._n == 0:
            self._order = np.zeros(0, dtype=np.intp)
        if self._order is None:
            with self._loans:
                try:
                    offsets = _host_arrays.cell_offsets(self._handles[8], np.float64)
                    listed = _host_arrays.cell_values(self._handles[8], np.float64, offsets)
                except ValueError:
                    listed = None
            order = np.arange(self._n, dtype=np.intp)
            if listed is not None and ((listed >= 1) & (listed <= self._n)).all():
                numbers = listed.astype(np.intp) - 1
                seen = np.bincount(numbers, minlength=self._n)
                if (seen <= 1).all() and (numbers + 1 == listed).all():
                    order = np.concatenate([numbers, np.flatnonzero(seen == 0)])
            self._order = order
        return self._order

    def _radius_blocks(self, rows, r, p, workers, need="all", by_index=False):
        """The radius search of checked rows, block by block (_row_blocks)."""
        if rows.shape[0] == 0 or self._nx_no_nan == 0:
            result = (np.zeros(0, dtype=self._dtype) if need == "all" else None,
                      None if need == "offsets" else np.zeros(0, dtype=np.intp),
                      np.zeros(rows.shape[0] + 1, dtype=np.intp))
            return iter([(None, result)])
        return self._row_blocks(rows, None, p, np.zeros((0, 0), dtype=bool), r, workers, need, by_index)

    def _radius(self, rows, r, p, workers, need="all"):
        """The radius search of checked rows: (dist, idx, offsets), every
        query's row end to end in query order."""
        return _workers.gather_rows(self._radius_blocks(rows, r, p, workers, need), rows.shape[0])

    def _later_pairs(self, points, r, p, workers):
        """The radius search of the tree's own points `points` (checked
        numbers, spatially ordered): (i, j) for each j found for point i with
        j > i, as int64 arrays, point by point in the order of `points`, each
        point's j ascending. With several workers the blocks are runs of
        consecutive entries of `points`, so each block's point numbers are
        known on its thread."""
        if points.size == 0 or self._nx_no_nan == 0:
            return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)

        def search(block_points):
            def read(idx, dist):
                # Within a small radius most rows hold the point itself and
                # one or two others: room for one pair per row mostly suffices.
                return _host_arrays.cell_pairs(idx, self._dtype, block_points, block_points.size + 1024)
            return self._call(_OwnPoints(block_points), None, p, np.zeros((0, 0), dtype=bool), r, read,
                              cells=True, distances=False)

        if _workers.thread_count(workers) == 1:
            if points.size <= _PAIR_CALL:
                return search(points)
            parts = [search(points[a:a + _PAIR_CALL]) for a in range(0, points.size, _PAIR_CALL)]
            return np.concatenate([f for f, _ in parts]), np.concatenate([s for _, s in parts])
        # The blocks are cut along each entry's rank in `points`, which
        # map_blocks takes as the one coordinate of its rows.
        ranks = np.arange(points.size, dtype=np.float64).reshape(-1, 1)
        parts = [result for _, result in _workers.map_blocks(
            lambda block: search(points[block[:, 0].astype(np.intp)]), ranks, workers, lambda: 0)]
        return np.concatenate([f for f, _ in parts]), np.concatenate([s for _, s in parts])

    def _ties(self, rows, k, p, workers):
        return _workers.gather_rows(self._row_blocks(rows, float(k), p, np.bool_(True), None, workers),
                                    rows.shape[0])

    # ---- the adapter's own form ----------------------------------------------------

    def query_radius(self, q, r, p=2, workers=1):
        """Every point within distance r of each query point (boundary
        included); q is one point or rows of points.

        Returns (dist, idx): lists of one array per query row, ascending
        distance and then ascending index; a query row holding NaN gets empty
        arrays. query_ball_point is cKDTree's form of the same search.
        """
        rows, _ = _arguments.queries(q, self._m, self._dtype)
        r = _arguments.non_negative("r", r)
        p = _arguments.exponent(p)
        dist, idx, offsets = self._radius(rows, r, p, workers)
        return _split(dist, offsets), _split(idx, offsets)


class _OwnPoints:
    """The tree's own points `numbers` as the queries of a module call,
    gathered from the tree's data straight into the host's array."""

    def __init__(self, numbers):
        self.numbers = numbers


def _block_failure(error):
    """The exception for a failed block search: the module's error, or the
    block search's own (out of memory, an output it cannot read)."""
    identifier = error.identifier.decode("utf-8", errors="replace")
    message = error.message.decode("utf-8", errors="replace")
    if identifier == "kv:outOfMemory":
        return MemoryError(f"kdsearch: {message}")
    if identifier == "kv:badOutput":
        return ValueError(f"kdsearch: {message}")
    return ModuleError(identifier, message)


def _split(values, offsets):
    """Row i of values laid end to end, for every row."""
    return [values[a:b] for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist())]
