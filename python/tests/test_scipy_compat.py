"""kdsearch.KDTree as a drop-in for scipy.spatial.cKDTree: one table of calls,
each made on both trees over random, clustered and duplicate-heavy points,
and the results compared: the same shapes and types, the same distances, the
same indices wherever a distance is not shared with another point, and at
equal distances ours by ascending index (the brute-force oracle's order).
"""

import numpy as np
import pytest
import scipy.sparse
from scipy.spatial import cKDTree

import brute_force
import kdsearch

SEED = 2468
RTOL = 1e-12


def _random(rng):
    return rng.random((400, 3)), rng.random((30, 3)), 0.15


def _clustered(rng):
    centres = rng.random((5, 3))
    points = centres[rng.integers(0, 5, 400)] + rng.normal(scale=0.03, size=(400, 3))
    return points, centres[rng.integers(0, 5, 30)] + rng.normal(scale=0.05, size=(30, 3)), 0.05


def _duplicates(rng):
    # An integer grid, every point three times in shuffled order: distances
    # repeat everywhere and hits lie exactly on the radius.
    axis = np.arange(5.0)
    grid = np.stack(np.meshgrid(axis, axis, indexing="ij"), axis=-1).reshape(-1, 2)
    points = np.repeat(grid, 3, axis=0)[rng.permutation(75)]
    queries = np.vstack([grid[rng.permutation(25)[:10]], rng.integers(0, 5, (10, 2)) + 0.5])
    return points, queries, 1.0


DATA = {"random": _random, "clustered": _clustered, "duplicates": _duplicates}
_problems = {}


def problem(name):
    if name not in _problems:
        points, queries, r = DATA[name](np.random.default_rng(SEED))
        other = queries[::-1] + 0.01
        _problems[name] = dict(
            points=points, queries=queries, r=r, other=other,
            ours=kdsearch.KDTree(points, leafsize=8), theirs=cKDTree(points, leafsize=8),
            ours_other=kdsearch.KDTree(other, leafsize=4), theirs_other=cKDTree(other, leafsize=4))
    return _problems[name]


# Symbols in a call's arguments, replaced per data set: Q the queries, R the
# radius, OTHER the second tree, SELF the tree itself, N its number of points.
Q, R, OTHER, SELF, N = "Q", "R", "OTHER", "SELF", "N"

# (method, args, keyword arguments); ours also gets `ours_only`, which
# scipy's tree does not take or which changes its answer (eps).
CALLS = [
    ("query", (Q,), {}, {}),
    ("query", (Q,), {"k": 5}, {}),
    ("query", ("Q0",), {}, {}),
    ("query", ("Q0",), {"k": 3}, {}),
    ("query", (Q,), {"k": [1, 4]}, {}),
    ("query", ("Q3D",), {"k": 2}, {}),
    ("query", (Q,), {"k": "N+3"}, {}),
    ("query", (Q,), {"k": 4, "p": 1}, {}),
    ("query", (Q,), {"k": 4, "p": np.inf}, {}),
    ("query", (Q,), {"k": 4, "p": 3.5}, {}),
    ("query", (Q,), {"k": 6, "distance_upper_bound": R}, {}),
    ("query", (Q,), {"k": 4}, {"eps": 0.5}),
    ("query", (Q,), {"k": 4, "workers": -1}, {}),
    ("query", (Q,), {"k": 4, "workers": 3}, {}),
    ("query_ball_point", (Q, R), {}, {}),
    ("query_ball_point", (Q, R), {"p": 1}, {}),
    ("query_ball_point", (Q, R), {"p": np.inf, "workers": -1}, {}),
    ("query_ball_point", ("Q0", R), {}, {}),
    ("query_ball_point", (Q, "R_EACH"), {}, {}),
    ("query_ball_point", (Q, R), {"return_sorted": True}, {}),
    ("query_ball_point", (Q, R), {"return_sorted": False}, {}),
    ("query_ball_point", (Q, R), {"return_length": True}, {}),
    ("query_ball_point", ("Q0", R), {"return_length": True}, {}),
    ("query_ball_point", ("Q3D", R), {}, {"eps": 0.25}),
    ("query_ball_tree", (OTHER, R), {}, {}),
    ("query_ball_tree", (OTHER, R), {"p": 1}, {}),
    ("query_pairs", (R,), {}, {}),
    ("query_pairs", (R,), {"p": np.inf, "output_type": "ndarray"}, {}),
    ("count_neighbors", (OTHER, R), {}, {}),
    ("count_neighbors", (OTHER, "R_BINS"), {}, {}),
    ("count_neighbors", (OTHER, "R_BINS"), {"cumulative": False, "p": 1}, {}),
    ("count_neighbors", (OTHER, "R_BINS"), {"weights": "WEIGHTS"}, {}),
    ("count_neighbors", (SELF, R), {"weights": "SELF_WEIGHTS"}, {}),
    ("sparse_distance_matrix", (OTHER, R), {}, {}),
    ("sparse_distance_matrix", (OTHER, R), {"p": 1, "output_type": "coo_matrix"}, {}),
    ("sparse_distance_matrix", (OTHER, R), {"output_type": "dict"}, {}),
    ("sparse_distance_matrix", (OTHER, R), {"output_type": "ndarray"}, {}),
]


def _bind(value, prob, side):
    rng = np.random.default_rng(SEED + 1)
    n_points, n_other = len(prob["points"]), len(prob["other"])
    symbols = {
        Q: prob["queries"], "Q0": prob["queries"][0], "Q3D": prob["queries"][:20].reshape(2, 10, -1),
        R: prob["r"], "R_EACH": prob["r"] * np.array([0.5, 1.0, 2.0])[rng.integers(0, 3, len(prob["queries"]))],
        "R_BINS": prob["r"] * np.array([0.25, 0.5, 1.0, 2.0]), OTHER: prob[side + "_other"],
        SELF: prob[side], "N+3": n_points + 3,
        "WEIGHTS": (rng.random(n_points), rng.random(n_other)), "SELF_WEIGHTS": rng.random(n_points),
    }
    return symbols.get(value, value) if isinstance(value, str) else value


def _same(ours, theirs, where, unsorted=False):
    """Same type and shape; equal integers, sets and lists; close floats."""
    if isinstance(theirs, tuple):
        assert isinstance(ours, tuple) and len(ours) == len(theirs), where
        for a, b in zip(ours, theirs):
            _same(a, b, where, unsorted)
        return
    if scipy.sparse.issparse(theirs):
        assert type(ours) is type(theirs) and ours.shape == theirs.shape, where
        _same(dict(ours.todok().items()), dict(theirs.todok().items()), where)
        return
    if isinstance(theirs, dict):
        assert isinstance(ours, dict) and ours.keys() == theirs.keys(), where
        keys = sorted(theirs)
        np.testing.assert_allclose([ours[k] for k in keys], [theirs[k] for k in keys], rtol=RTOL,
                                   err_msg=where)
        return
    if isinstance(theirs, np.ndarray) and theirs.dtype.names:
        assert ours.dtype == theirs.dtype, where
        ours, theirs = np.sort(ours, order=["i", "j"]), np.sort(theirs, order=["i", "j"])
        for field in ("i", "j", "v"):
            _same(ours[field], theirs[field], where)
        return
    if isinstance(theirs, np.ndarray) and theirs.dtype == object:
        assert isinstance(ours, np.ndarray) and ours.dtype == object and ours.shape == theirs.shape, where
        for a, b in zip(ours.reshape(-1), theirs.reshape(-1)):
            _same(a, b, where, unsorted)
        return
    if isinstance(theirs, list):
        assert isinstance(ours, list) and len(ours) == len(theirs), where
        if theirs and isinstance(theirs[0], list):
            for a, b in zip(ours, theirs):
                _same(a, b, where, unsorted=True)  # cKDTree leaves these lists unsorted
            return
        assert all(type(i) is int for i in ours), where
        assert (sorted(ours) if unsorted else ours) == (sorted(theirs) if unsorted else theirs), where
        return
    if isinstance(theirs, set):
        assert isinstance(ours, set) and ours == theirs, where
        return
    if isinstance(theirs, np.ndarray):
        assert isinstance(ours, np.ndarray) and ours.shape == theirs.shape, where
        assert ours.dtype == theirs.dtype, where
        if theirs.dtype.kind == "f":
            np.testing.assert_allclose(ours, theirs, rtol=RTOL, err_msg=where)
        elif theirs.ndim == 2 and theirs.shape[1] == 2 and not unsorted:  # query_pairs' array
            np.testing.assert_array_equal(ours, theirs[np.lexsort((theirs[:, 1], theirs[:, 0]))], where)
        else:
            np.testing.assert_array_equal(ours, theirs, where)
        return
    assert type(ours) is type(theirs), where
    np.testing.assert_allclose(ours, theirs, rtol=RTOL, err_msg=where)


def _check_query(prob, args, kwargs, ours, theirs, where):
    """Shapes, types and distances as scipy's; indices as scipy's where the
    distance is no other point's; everything as the oracle's (lowest index
    first at equal distances)."""
    _same(ours[0], theirs[0], where)
    assert type(ours[1]) is type(theirs[1]) and np.shape(ours[1]) == np.shape(theirs[1]), where
    queries = np.asarray(args[0], dtype=float).reshape(-1, prob["points"].shape[1])
    k = kwargs.get("k", 1)
    ranks = np.arange(1, k + 1) if np.ndim(k) == 0 else np.asarray(k)
    held = min(ranks.max(), len(prob["points"]))
    p = kwargs.get("p", 2)
    want_dist, want_idx = brute_force.knn(prob["points"], queries, held, p, np.float64)
    bound = kwargs.get("distance_upper_bound", np.inf)
    beyond = np.hstack([want_dist >= bound, np.ones((len(queries), ranks.max() - held), bool)])
    want_dist = np.hstack([want_dist, np.zeros((len(queries), ranks.max() - held))])
    want_idx = np.hstack([want_idx, np.zeros((len(queries), ranks.max() - held), np.intp)])
    want_dist[beyond], want_idx[beyond] = np.inf, len(prob["points"])
    got_dist = np.asarray(ours[0]).reshape(len(queries), -1)
    got_idx = np.asarray(ours[1]).reshape(len(queries), -1)
    np.testing.assert_array_equal(got_idx, want_idx[:, ranks - 1], err_msg=where)
    np.testing.assert_array_equal(got_dist, want_dist[:, ranks - 1], err_msg=where)
    # Where no other point is at the same distance, scipy's index is the same.
    all_dist, _ = brute_force.knn(prob["points"], queries, len(prob["points"]), p, np.float64)
    their_idx = np.asarray(theirs[1]).reshape(len(queries), -1)
    for row in range(len(queries)):
        for col, d in enumerate(got_dist[row]):
            if np.isfinite(d) and np.count_nonzero(all_dist[row] == d) == 1:
                assert got_idx[row, col] == their_idx[row, col], f"{where}, query {row}"


@pytest.mark.parametrize("data", list(DATA))
@pytest.mark.parametrize("method, args, kwargs, ours_only", CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CALLS)])
def test_call_matches_ckdtree(data, method, args, kwargs, ours_only):
    prob = problem(data)
    results = {}
    for side in ("ours", "theirs"):
        bound_args = [_bind(a, prob, side) for a in args]
        bound_kwargs = {key: _bind(v, prob, side) for key, v in kwargs.items()}
        if side == "ours":
            bound_kwargs.update(ours_only)
        results[side] = getattr(prob[side], method)(*bound_args, **bound_kwargs)
    where = f"{data}: {method}{args} {kwargs} {ours_only}, seed {SEED}"
    if method == "query":
        _check_query(prob, [_bind(a, prob, "ours") for a in args],
                     {key: _bind(v, prob, "ours") for key, v in kwargs.items()},
                     results["ours"], results["theirs"], where)
    else:
        # cKDTree sorts ball lists only when asked, or for several points.
        unsorted = kwargs.get("return_sorted") is False or (
            kwargs.get("return_sorted") is None and args[0] == "Q0")
        _same(results["ours"], results["theirs"], where, unsorted)


def test_attributes_match_ckdtree():
    prob = problem("clustered")
    ours, theirs = prob["ours"], prob["theirs"]
    for name in ("n", "m", "leafsize"):
        assert getattr(ours, name) == getattr(theirs, name), name
    for name in ("data", "mins", "maxes"):
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name), err_msg=name)
    assert len(ours) == ours.n and ours.size >= 2 * int(np.ceil(ours.n / ours.leafsize)) - 1
    assert not ours.data.flags.writeable


def test_float32_tree_answers_in_float32():
    prob = problem("random")
    points = prob["points"].astype(np.float32)
    tree = kdsearch.KDTree(points, leafsize=8)
    queries = prob["queries"].astype(np.float32)
    dist, idx = tree.query(queries, 3)
    want_dist, want_idx = brute_force.knn(points, queries, 3, 2.0, np.float32)
    assert dist.dtype == np.float32
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(dist, want_dist)
    assert type(tree.query(queries[0])[0]) is np.float32
    assert tree.sparse_distance_matrix(tree, 0.1).dtype == np.float32


def test_no_points_is_a_tree_that_finds_nothing():
    tree = kdsearch.KDTree(np.zeros((0, 2)))
    dist, idx = tree.query(np.ones((3, 2)), 2)
    assert np.isinf(dist).all() and (idx == 0).all() and dist.shape == (3, 2)
    assert tree.query_ball_point(np.ones((3, 2)), 1.0, return_length=True).tolist() == [0, 0, 0]
    assert tree.query_pairs(1.0) == set()
