"""kdsearch.KDTree, numpy's view: results against the brute-force oracle
(exactly, index and distance) and against scipy's cKDTree, for P = 2, 1, inf
and 3 in double and single precision; ties on grid data; NaN handling; the
tree's host arrays made once; and the errors a user can make.
"""

import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree

import brute_force
import kdsearch

SEED = 4242
P_VALUES = [2.0, 1.0, np.inf, 3.0]
DTYPES = [np.float64, np.float32]
# Distances from scipy are computed in double; ours in the points' dtype.
RTOL = {np.float64: 1e-12, np.float32: 2e-6}


def dtype_id(v):
    return np.dtype(v).name if isinstance(v, type) else None


_cache = {}


def random_problem(dtype):
    """300 points and 40 queries in the unit cube, fixed seed, with their tree."""
    if dtype not in _cache:
        rng = np.random.default_rng(SEED)
        points = rng.random((300, 3)).astype(dtype)
        queries = rng.random((40, 3)).astype(dtype)
        _cache[dtype] = points, queries, kdsearch.KDTree(points, bucket_size=8)
    return _cache[dtype]


def assert_rows_equal(got, want, context):
    assert len(got) == len(want), context
    for i, (g, w) in enumerate(zip(got, want)):
        np.testing.assert_array_equal(g, w, err_msg=f"{context}, query {i}")


@pytest.mark.parametrize("dtype", DTYPES, ids=dtype_id)
@pytest.mark.parametrize("p", P_VALUES)
def test_query_matches_brute_force_and_ckdtree(p, dtype):
    points, queries, tree = random_problem(dtype)
    dist, idx = tree.query(queries, 5, p=p)
    assert dist.shape == idx.shape == (40, 5)
    assert dist.dtype == dtype and idx.dtype == np.intp
    want_dist, want_idx = brute_force.knn(points, queries, 5, p, dtype)
    np.testing.assert_array_equal(idx, want_idx, err_msg=f"seed {SEED}")
    np.testing.assert_array_equal(dist, want_dist, err_msg=f"seed {SEED}")

    scipy_dist, scipy_idx = cKDTree(points).query(queries, 5, p=p)
    np.testing.assert_array_equal(idx, scipy_idx, err_msg=f"seed {SEED}")
    np.testing.assert_allclose(dist, scipy_dist, rtol=RTOL[dtype], err_msg=f"seed {SEED}")


@pytest.mark.parametrize("dtype", DTYPES, ids=dtype_id)
@pytest.mark.parametrize("p", P_VALUES)
def test_query_radius_matches_brute_force_and_ckdtree(p, dtype):
    points, queries, tree = random_problem(dtype)
    dist, idx = tree.query_radius(queries, 0.2, p=p)
    assert all(d.dtype == dtype for d in dist) and all(i.dtype == np.intp for i in idx)
    want_dist, want_idx = brute_force.radius(points, queries, 0.2, p, dtype)
    assert_rows_equal(idx, want_idx, f"seed {SEED}")
    assert_rows_equal(dist, want_dist, f"seed {SEED}")
    assert sum(len(i) for i in idx) > 40  # the radius finds neighbours, not only empty rows

    scipy_idx = cKDTree(points).query_ball_point(queries, 0.2, p=p)
    assert [sorted(i) for i in idx] == [sorted(i) for i in scipy_idx], f"seed {SEED}"


def grid_problem(dtype):
    """A shuffled 6x6x6 integer grid (every distance repeats) and queries on
    grid points, between them and outside the grid."""
    rng = np.random.default_rng(SEED)
    axis = np.arange(6.0)
    grid = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)
    grid = grid[rng.permutation(len(grid))].astype(dtype)
    queries = np.vstack([grid[:5], grid[5:10] + 0.5, [[-1.0, 2.0, 2.0], [2.5, 2.5, 7.0]]]).astype(dtype)
    return grid, queries


@pytest.mark.parametrize("dtype", DTYPES, ids=dtype_id)
@pytest.mark.parametrize("p", P_VALUES)
def test_ties_on_grid_match_brute_force(p, dtype):
    grid, queries = grid_problem(dtype)
    tree = kdsearch.KDTree(grid, bucket_size=4)
    dist, idx = tree.query(queries, 4, p=p, ties=True)
    want_dist, want_idx = brute_force.knn_ties(grid, queries, 4, p, dtype)
    assert_rows_equal(idx, want_idx, f"seed {SEED}")
    assert_rows_equal(dist, want_dist, f"seed {SEED}")
    assert any(len(i) > 4 for i in idx)  # the grid does produce ties
    assert all(d.dtype == dtype for d in dist)

    # Fixed k breaks the same ties by ascending index.
    dist, idx = tree.query(queries, 4, p=p)
    want_dist, want_idx = brute_force.knn(grid, queries, 4, p, dtype)
    np.testing.assert_array_equal(idx, want_idx, err_msg=f"seed {SEED}")
    np.testing.assert_array_equal(dist, want_dist, err_msg=f"seed {SEED}")


@pytest.mark.parametrize("p", [1.5, 0.5, 0.25])
def test_other_exponents_match_brute_force(p):
    points, queries, tree = random_problem(np.float64)
    dist, idx = tree.query(queries, 3, p=p)
    want_dist, want_idx = brute_force.knn(points, queries, 3, p, np.float64)
    np.testing.assert_array_equal(idx, want_idx, err_msg=f"seed {SEED}")
    np.testing.assert_array_equal(dist, want_dist, err_msg=f"seed {SEED}")


@pytest.mark.parametrize("bucket_size, tight_bounds", [(1, False), (1, True), (50, True), (1000, False)])
def test_tree_shape_does_not_change_answers(bucket_size, tight_bounds):
    points, queries, _ = random_problem(np.float64)
    tree = kdsearch.KDTree(points, bucket_size=bucket_size, tight_bounds=tight_bounds)
    dist, idx = tree.query(queries, 6)
    want_dist, want_idx = brute_force.knn(points, queries, 6, 2.0, np.float64)
    np.testing.assert_array_equal(idx, want_idx, err_msg=f"seed {SEED}")
    np.testing.assert_array_equal(dist, want_dist, err_msg=f"seed {SEED}")


def test_nan_points_are_left_out_and_nan_queries_find_nothing():
    rng = np.random.default_rng(SEED)
    points = rng.random((30, 2))
    points[[3, 17], [0, 1]] = np.nan
    queries = rng.random((4, 2))
    queries[2, 0] = np.nan
    tree = kdsearch.KDTree(points, bucket_size=3)

    dist, idx = tree.query(queries, 29)
    want_dist, want_idx = brute_force.knn(points, queries, 28, 2.0, np.float64)
    ok = [0, 1, 3]
    np.testing.assert_array_equal(idx[ok, :28], want_idx[ok], err_msg=f"seed {SEED}")
    np.testing.assert_array_equal(dist[ok, :28], want_dist[ok], err_msg=f"seed {SEED}")
    # Beyond the 28 points held, and for the NaN query: missing, as cKDTree.
    assert np.isinf(dist[ok, 28]).all() and (idx[ok, 28] == 30).all()
    assert np.isinf(dist[2]).all() and (idx[2] == 30).all()

    for dist, idx in [tree.query(queries, 2, ties=True), tree.query_radius(queries, 0.5)]:
        assert len(dist[2]) == len(idx[2]) == 0
        assert len(idx[0]) >= 1
    assert tree.query_ball_point(queries[2], 0.5) == []


def test_tree_arrays_are_made_once_and_reused_by_every_query():
    points, queries, _ = random_problem(np.float32)
    before = kdsearch.live_array_count()
    tree = kdsearch.KDTree(points, bucket_size=16)
    made = kdsearch.live_array_count()
    # The points, the nine node arrays and the rows held by the Idx cell.
    assert made == before + 10 + len(tree.arrays().idx)
    tree.query(queries, 3)
    tree.query(queries, 3, ties=True)
    tree.query_radius(queries, 0.1, p=np.inf)
    assert kdsearch.live_array_count() == made
    tree.close()
    assert kdsearch.live_array_count() == before
    with pytest.raises(ValueError, match="closed"):
        tree.query(queries, 1)


def test_single_point_empty_queries_and_integer_points():
    tree = kdsearch.KDTree(np.array([[0, 0], [3, 4], [1, 1]]))
    assert tree.dtype == np.float64
    dist, idx = tree.query(np.array([3, 3]), 2)
    np.testing.assert_array_equal(idx, [1, 2])
    np.testing.assert_array_equal(dist, [1.0, np.sqrt(8.0)])
    dist, idx = tree.query(np.zeros((0, 2)), 2)
    assert dist.shape == idx.shape == (0, 2)
    assert tree.query_radius(np.zeros((0, 2)), 1.0) == ([], [])


POINTS = np.arange(12.0).reshape(6, 2)


@pytest.mark.parametrize("make, error, message", [
    (lambda: kdsearch.KDTree(np.arange(5.0)), ValueError, "2-D"),
    (lambda: kdsearch.KDTree(np.ones((2, 2, 2))), ValueError, "2-D"),
    (lambda: kdsearch.KDTree(np.ones((3, 0))), ValueError, "at least one coordinate"),
    (lambda: kdsearch.KDTree(np.array([["a", "b"]])), ValueError, "numbers, not text"),
    (lambda: kdsearch.KDTree(POINTS + 1j), TypeError, "real numbers"),
    (lambda: kdsearch.KDTree(POINTS, bucket_size=0), ValueError, "leafsize must be at least 1"),
    (lambda: kdsearch.KDTree(POINTS, leafsize=2.5), TypeError, "leafsize"),
    (lambda: kdsearch.KDTree(POINTS, leafsize=4, bucket_size=4), TypeError, "not both"),
    (lambda: kdsearch.KDTree(POINTS, boxsize=1.0), ValueError, "boxsize"),
    (lambda: kdsearch.KDTree(POINTS).query(np.ones((4, 3))), ValueError, "length 2"),
    (lambda: kdsearch.KDTree(POINTS).query(np.ones(3)), ValueError, "length 2"),
    (lambda: kdsearch.KDTree(POINTS).query(np.float64(1)), ValueError, "length 2"),
    (lambda: kdsearch.KDTree(POINTS).query(np.array([["x", "y"]])), ValueError, "not text"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 0), ValueError, "at least 1"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, [2, 0]), ValueError, "at least 1"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, []), TypeError, "non-empty"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1.5), TypeError, "k must be an int"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, [1, 2], ties=True), TypeError, "k must be an int"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, p="2"), TypeError, "p must be"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, p=0), ValueError, "p must be a positive"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, p=-1), ValueError, "p must be a positive"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, p=np.nan), ValueError, "p must be a positive"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, eps=-1), ValueError, "eps must be 0 or more"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, distance_upper_bound=np.nan), ValueError,
     "distance_upper_bound"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, workers=0), ValueError, "workers"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, workers=1.5), TypeError, "workers"),
    (lambda: kdsearch.KDTree(POINTS).query(POINTS, 1, ties=1), TypeError, "ties"),
    (lambda: kdsearch.KDTree(POINTS).query_radius(POINTS, [1.0]), TypeError, "r must be"),
    (lambda: kdsearch.KDTree(POINTS).query_radius(POINTS, -1.0), ValueError, "r must be 0 or more"),
    (lambda: kdsearch.KDTree(POINTS).query_radius(POINTS[:, :1], 1.0), ValueError, "length 2"),
    (lambda: kdsearch.KDTree(POINTS).query_ball_point(POINTS, -0.5), ValueError, "r must be 0 or more"),
    (lambda: kdsearch.KDTree(POINTS).query_ball_point(POINTS, [1.0, np.nan] * 3), ValueError, "nan"),
    (lambda: kdsearch.KDTree(POINTS).query_ball_point(POINTS, [1.0, 2.0]), ValueError, "broadcast"),
    (lambda: kdsearch.KDTree(POINTS).query_ball_point(POINTS, 1, return_sorted=1), TypeError,
     "return_sorted"),
    (lambda: kdsearch.KDTree(POINTS).query_ball_tree(POINTS, 1.0), TypeError, "kdsearch.KDTree"),
    (lambda: kdsearch.KDTree(POINTS).query_ball_tree(kdsearch.KDTree(np.ones((2, 3))), 1.0), ValueError,
     "3 coordinates"),
    (lambda: kdsearch.KDTree(POINTS).query_pairs(-1.0), ValueError, "r must be 0 or more"),
    (lambda: kdsearch.KDTree(POINTS).query_pairs(1.0, output_type="list"), ValueError, "output_type"),
    (lambda: kdsearch.KDTree(POINTS).count_neighbors(kdsearch.KDTree(POINTS), [[1.0]]), ValueError,
     "1-D"),
    (lambda: kdsearch.KDTree(POINTS).count_neighbors(kdsearch.KDTree(POINTS), -1.0), ValueError,
     "0 or more"),
    (lambda: kdsearch.KDTree(POINTS).count_neighbors(kdsearch.KDTree(POINTS), 1.0, weights=np.ones(6)),
     ValueError, "other is self"),
    (lambda: kdsearch.KDTree(POINTS).count_neighbors(kdsearch.KDTree(POINTS), 1.0,
                                                     weights=(np.ones(5), None)), ValueError, "one number"),
    (lambda: kdsearch.KDTree(POINTS).count_neighbors(kdsearch.KDTree(POINTS), [2.0, 1.0],
                                                     cumulative=False), ValueError, "ascending"),
    (lambda: kdsearch.KDTree(POINTS).sparse_distance_matrix(kdsearch.KDTree(POINTS), -1.0), ValueError,
     "max_distance"),
    (lambda: kdsearch.KDTree(POINTS).sparse_distance_matrix(kdsearch.KDTree(POINTS), 1.0,
                                                            output_type="csr_matrix"), ValueError,
     "output_type"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_user_errors_are_caught_with_a_clear_message(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_float32_tree_takes_float64_queries_in_single_precision():
    points, queries, tree = random_problem(np.float32)
    dist, idx = tree.query(queries.astype(np.float64), 4, p=3.0)
    want_dist, want_idx = tree.query(queries, 4, p=3.0)
    assert dist.dtype == np.float32
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(dist, want_dist)


def test_queries_from_several_threads_share_one_tree():
    from concurrent.futures import ThreadPoolExecutor

    points, queries, tree = random_problem(np.float64)
    want_dist, want_idx = brute_force.knn(points, queries, 7, 2.0, np.float64)
    blocks = [slice(i, i + 5) for i in range(0, 40, 5)] * 4
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda rows: tree.query(queries[rows], 7), blocks))
    for rows, (dist, idx) in zip(blocks, results):
        np.testing.assert_array_equal(idx, want_idx[rows], err_msg=f"seed {SEED}")
        np.testing.assert_array_equal(dist, want_dist[rows], err_msg=f"seed {SEED}")


def _equal(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        if a.dtype == object:
            return a.shape == b.shape and a.tolist() == b.tolist()
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("workers", [2, 5, -1])
def test_blocks_on_worker_threads_give_the_single_call_results(workers, dtype):
    # Enough queries for several blocks, in an order the blocks do not keep
    # (they are cut along a coordinate), with a NaN query and an infinite one
    # among them, and repeated points for equal distances.
    rng = np.random.default_rng(SEED)
    points = rng.random((3000, 3)).astype(dtype)
    points[2000:2100] = points[:100]
    queries = rng.random((20000, 3)).astype(dtype)
    queries[777, 1] = np.nan
    queries[1234] = np.inf
    queries[5000:5050] = points[:50]
    tree = kdsearch.KDTree(points, leafsize=16)
    for call in [lambda w: tree.query(queries, 4, workers=w),
                 lambda w: tree.query(queries, 1, p=1, distance_upper_bound=0.02, workers=w),
                 lambda w: tree.query(queries, 3, ties=True, workers=w),
                 lambda w: tree.query_radius(queries, 0.05, workers=w),
                 lambda w: tree.query_ball_point(queries, 0.05, workers=w),
                 lambda w: tree.query_ball_point(queries, 0.05, workers=w, return_sorted=False),
                 lambda w: tree.query_ball_point(queries, 0.05, workers=w, return_length=True),
                 lambda w: tree.count_neighbors(kdsearch.KDTree(queries), 0.05, workers=w)]:
        assert _equal(call(1), call(workers))
    dist, idx = tree.query(queries[:5], 4)
    want_dist, want_idx = brute_force.knn(points, queries[:5], 4, 2.0, np.float64)
    np.testing.assert_array_equal(idx, want_idx)


@pytest.mark.parametrize("sizes", [(60, 90), (90, 60)])
def test_pairs_between_two_trees_either_way_round_match_brute_force(sizes):
    # The larger tree is searched with the other's points, so both ways
    # round take different paths to the same pairs; rows holding NaN find
    # nothing and are never found.
    rng = np.random.default_rng(SEED)
    a_points, b_points = rng.random((sizes[0], 2)), rng.random((sizes[1], 2))
    a_points[[3, 17]] = np.nan
    b_points[5, 1] = np.nan
    a, b = kdsearch.KDTree(a_points, leafsize=4), kdsearch.KDTree(b_points, leafsize=4)
    want_dist, want_idx = brute_force.radius(b_points, a_points, 0.2, 1.0, np.float64)
    assert a.query_ball_tree(b, 0.2, p=1) == [sorted(i.tolist()) for i in want_idx]
    want = {(i, int(j)): d for i, (js, ds) in enumerate(zip(want_idx, want_dist)) for j, d in zip(js, ds)}
    assert a.sparse_distance_matrix(b, 0.2, p=1, output_type="dict") == want
    assert a.count_neighbors(b, 0.2, p=1) == len(want) == b.count_neighbors(a, 0.2, p=1)


def test_a_module_error_is_raised_alike_on_one_thread_and_on_several():
    # A node array the module refuses (a cut dimension beyond D): every
    # block's call fails, and the first block's error is the one raised.
    rng = np.random.default_rng(SEED)
    tree = kdsearch.KDTree(rng.random((500, 2)), leafsize=8)
    arrays = tree.arrays()
    bad = kdsearch.KDTree.from_arrays(tree.data, arrays._replace(cut_dim=np.full_like(arrays.cut_dim, 3.0)))
    queries = rng.random((6000, 2))
    for call in [lambda w: bad.query(queries, 2, workers=w),
                 lambda w: bad.query_ball_point(queries, 0.1, workers=w)]:
        with pytest.raises(kdsearch.ModuleError) as one:
            call(1)
        with pytest.raises(kdsearch.ModuleError) as several:
            call(4)
        assert several.value.identifier == one.value.identifier
        assert str(several.value) == str(one.value)


def test_blocks_of_queries_that_all_hold_nan_find_nothing_without_a_warning():
    tree = kdsearch.KDTree(np.random.default_rng(SEED).random((100, 2)))
    queries = np.full((10000, 2), np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dist, idx = tree.query(queries, 2, workers=4)
        assert np.isinf(dist).all() and (idx == 100).all()
        assert tree.query_ball_point(queries, 0.5, workers=4, return_length=True).sum() == 0


def _leaves_edited(tree, edit):
    """The tree's node arrays with one leaf's list of points changed."""
    arrays = tree.arrays()
    idx = [np.asarray(v, dtype=float).reshape(1, -1) for v in arrays.idx]
    leaf = next(i for i, v in enumerate(idx) if v.size >= 2)
    idx[leaf] = edit(idx[leaf])
    return kdsearch.KDTree.from_arrays(tree.data, arrays._replace(idx=idx))


@pytest.mark.parametrize("leaves", [
    lambda tree: tree,
    lambda tree: _leaves_edited(tree, lambda v: np.hstack([v, v[:, :1]])),  # a point listed twice
    lambda tree: _leaves_edited(tree, lambda v: v[:, 1:]),  # a point left out
    lambda tree: _leaves_edited(tree, lambda v: v + 0.5),  # not a point number
], ids=["built", "listed twice", "left out", "not a number"])
@pytest.mark.parametrize("r", [0.15, 1.5], ids=["few pairs", "more pairs than points"])
@pytest.mark.parametrize("workers", [1, "1 in calls of 50", 3])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_query_pairs_are_the_radius_rows_of_every_point(leaves, r, workers, dtype, monkeypatch):
    # query_pairs searches the points in the order its leaves list them:
    # whatever they list, each point's row is its radius search's, also when
    # one thread searches them in several calls.
    if workers == "1 in calls of 50":
        monkeypatch.setattr(kdsearch._kdtree, "_PAIR_CALL", 50)
        workers = 1
    rng = np.random.default_rng(SEED)
    points = (rng.random((5000, 2)) if workers > 1 else rng.random((120, 2))).astype(dtype)
    points[[7, 64]] = np.nan
    tree = leaves(kdsearch.KDTree(points, leafsize=4))
    if workers > 1:
        r /= 20  # 5000 points: as many pairs per point as above, several blocks of queries
    try:
        _, rows = tree.query_radius(points, r, p=1)
    except kdsearch.ModuleError:
        with pytest.raises(kdsearch.ModuleError):
            tree.query_pairs(r, p=1, workers=workers)
        return
    want = [(i, int(j)) for i, row in enumerate(rows) for j in row if j > i]
    assert tree.query_pairs(r, p=1, workers=workers) == set(want)
    np.testing.assert_array_equal(tree.query_pairs(r, p=1, output_type="ndarray", workers=workers),
                                  np.array(sorted(want), dtype=np.intp).reshape(-1, 2))
