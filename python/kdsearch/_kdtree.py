"""A kd-tree searched by the module, with numpy's conventions: points as
rows, 0-based indices, results per query row. The tree's ten host arrays (the
points and the nine node arrays) are made once, when the tree is, and lent to
every query; each query makes only its own small inputs and destroys them
after the call. Nothing invalid reaches the module from here: shapes, dtypes,
k, p and r are checked first and rejected with a message naming the argument.
"""

import collections
import ctypes
import numbers
import weakref

import numpy as np

from . import _host_arrays
from ._call import _resolve
from ._libraries import libraries

# The node arrays in the module's layout (inputs 4 to 12): 1-based node,
# dimension and point numbers; bounds with one column per node.
TreeArrays = collections.namedtuple(
    "TreeArrays", "cut_dim cut_val lower_bounds upper_bounds left_children right_children "
                  "leaf_node idx nx_no_nan")

_UINT32_MAX = 2**32 - 1


def _numeric(name, value):
    array = np.asarray(value)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"kdsearch: {name} must hold real numbers, not dtype {array.dtype}")
    return array


def _real_scalar(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"kdsearch: {name} must be a real number, not {type(value).__name__}")
    return float(value)


def _destroy_all(handles):
    # Emptied as well, so that a closed tree can never lend a freed array.
    for handle in handles:
        _host_arrays.destroy(handle)
    handles.clear()


class KDTree:
    """kd-tree over the rows of `points` (n by d), searched by the module.

    float32 points make a single-precision tree, whose queries and distances
    are float32 too; other real dtypes are taken as float64. Rows holding a
    NaN are left out of the tree.
    """

    def __init__(self, points, bucket_size=50, tight_bounds=True, module=None):
        if isinstance(bucket_size, (bool, np.bool_)) or not isinstance(bucket_size, numbers.Integral):
            raise TypeError(f"kdsearch: bucket_size must be an int, not {type(bucket_size).__name__}")
        if not 1 <= bucket_size <= _UINT32_MAX:
            raise ValueError(f"kdsearch: bucket_size must be from 1 to {_UINT32_MAX}, not {bucket_size}")
        self._init_points(points, module)
        out = (ctypes.c_void_p * 9)()
        status = libraries().kdtools.kvBuildKdTree(self._handles[0], int(bucket_size),
                                                   1 if tight_bounds else 0, out)
        if status != 0:
            raise ValueError("kdsearch: the tree builder rejected the points")
        self._handles.extend(out[i] for i in range(9))
        self._nx_no_nan = int(_host_arrays.to_python(out[8]).item())

    @classmethod
    def from_arrays(cls, points, arrays, module=None):
        """A tree over `points` whose node arrays the caller made (TreeArrays,
        in the module's layout). The module checks them on every query."""
        if not isinstance(arrays, TreeArrays):
            raise TypeError("kdsearch: arrays must be a kdsearch.TreeArrays")
        tree = cls.__new__(cls)
        tree._init_points(points, module)
        values = [np.asarray(v, dtype=np.float64) for v in arrays[:6]]
        values.append(np.asarray(arrays.leaf_node, dtype=bool))
        values.append([np.asarray(v, dtype=np.float64).reshape(1, -1) for v in arrays.idx])
        values.append(np.float64(arrays.nx_no_nan))
        descriptions = [_host_arrays.plan(v) for v in values]
        for description in descriptions:
            tree._handles.append(_host_arrays.create(description))
        tree._nx_no_nan = int(arrays.nx_no_nan)
        return tree

    def _init_points(self, points, module):
        points = _numeric("points", points)
        if points.ndim != 2:
            raise ValueError(f"kdsearch: points must be a 2-D array (n points by d coordinates), "
                             f"not of shape {points.shape}")
        if points.shape[0] == 0 or points.shape[1] == 0:
            raise ValueError(f"kdsearch: points must hold at least one point of at least one "
                             f"coordinate, not shape {points.shape}")
        self._dtype = np.dtype(np.float32) if points.dtype == np.float32 else np.dtype(np.float64)
        self._n, self._d = points.shape
        self._module = _resolve(module)
        self._handles = []
        self._finalizer = weakref.finalize(self, _destroy_all, self._handles)
        # The host keeps the points D by n column-major: the rows of `points`,
        # one after the other, so a C-ordered float array is copied verbatim.
        self._handles.append(_host_arrays.create(_host_arrays.plan(points.T.astype(self._dtype, copy=False))))

    @property
    def n(self):
        return self._n

    @property
    def m(self):
        """Number of coordinates per point (scipy's name)."""
        return self._d

    @property
    def dtype(self):
        return self._dtype

    def arrays(self):
        """The node arrays the module is given, as TreeArrays of numpy arrays."""
        values = [_host_arrays.to_python(h) for h in self._handles[1:]]
        return TreeArrays(*values)

    def close(self):
        """Frees the host arrays now rather than when the tree is collected."""
        self._finalizer()

    # ---- queries -------------------------------------------------------------

    def query(self, q, k=1, p=2, ties=False):
        """The k nearest points of every row of q.

        Returns (dist, idx): arrays of shape (m, k), ascending distance and
        then ascending index. With ties=True, lists of m arrays instead, each
        holding the k nearest and every further point as far as the k-th.
        A query row holding NaN gets NaN distances (indices 0..k-1) in the
        fixed-k form and empty arrays with ties.
        """
        q = self._queries(q)
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, numbers.Integral):
            raise TypeError(f"kdsearch: k must be an int, not {type(k).__name__}")
        if k < 1:
            raise ValueError(f"kdsearch: k must be at least 1, not {k}")
        if k > self._nx_no_nan:
            raise ValueError(f"kdsearch: k={k} is more than the {self._nx_no_nan} points the tree holds"
                             + (" (rows holding NaN are left out)" if self._nx_no_nan < self._n else ""))
        p = _real_scalar("p", p)
        if not isinstance(ties, (bool, np.bool_)):
            raise TypeError(f"kdsearch: ties must be a bool, not {type(ties).__name__}")
        if q.shape[0] == 0:
            if ties:
                return [], []
            return np.zeros((0, k), dtype=self._dtype), np.zeros((0, k), dtype=np.intp)
        idx, dist = self._search(q, float(k), p, np.bool_(ties), None)
        if ties:
            return self._rows(dist, idx)
        return dist.T, idx.T.astype(np.intp) - 1

    def query_radius(self, q, r, p=2):
        """Every point within distance r of each row of q (boundary included).

        Returns (dist, idx): lists of m arrays, ascending distance and then
        ascending index; a query row holding NaN gets empty arrays.
        """
        q = self._queries(q)
        r = _real_scalar("r", r)
        p = _real_scalar("p", p)
        if q.shape[0] == 0:
            return [], []
        idx, dist = self._search(q, None, p, np.zeros((0, 0), dtype=bool), r)
        return self._rows(dist, idx)

    def _queries(self, q):
        q = _numeric("q", q)
        if q.ndim == 1:
            if q.shape[0] != self._d:
                raise ValueError(f"kdsearch: a 1-D q is one point and needs {self._d} coordinates "
                                 f"like the tree's points, not {q.shape[0]}")
            q = q.reshape(1, -1)
        elif q.ndim != 2:
            raise ValueError(f"kdsearch: q must be 2-D (m queries by d coordinates) or one point, "
                             f"not of shape {q.shape}")
        if q.shape[1] != self._d:
            raise ValueError(f"kdsearch: q has {q.shape[1]} coordinates per row but the tree's points "
                             f"have {self._d}")
        return q

    def _search(self, q, num_nn, p, include_ties, radius):
        if not self._handles:
            raise ValueError("kdsearch: the tree has been closed")
        queries = q.T.astype(self._dtype, copy=False)
        was_nan = np.isnan(queries).any(axis=0)
        own = [
            _host_arrays.plan(queries),
            _host_arrays.plan(num_nn),
            _host_arrays.plan(p),
            _host_arrays.plan(was_nan),
            _host_arrays.plan(include_ties),
            _host_arrays.plan(radius),
        ]
        handles = []
        try:
            for description in own:
                handles.append(_host_arrays.create(description))
            inputs = [self._handles[0], handles[0], handles[1], handles[2], *self._handles[1:10],
                      handles[3], handles[4], handles[5]]
            return self._module.call_handles(2, inputs)
        finally:
            _destroy_all(handles)

    def _rows(self, dist, idx):
        empty_dist = np.zeros(0, dtype=self._dtype)
        empty_idx = np.zeros(0, dtype=np.intp)
        dist_rows = [empty_dist.copy() if d is None else d.reshape(-1) for d in dist]
        idx_rows = [empty_idx.copy() if i is None else i.reshape(-1).astype(np.intp) - 1 for i in idx]
        return dist_rows, idx_rows
