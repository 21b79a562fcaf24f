"""A tree made by scipy's cKDTree, handed to the module as its node arrays:
the module searches any well-formed tree, not only its own builder's. The
boxes are derived from the splits (the root unbounded, each child cut at its
parent's split value) and the answers must match cKDTree's and brute force.
"""

import numpy as np
import pytest
from scipy.spatial import cKDTree

import brute_force
import kdsearch

SEED = 1357


def tree_arrays(ck):
    """cKDTree's nodes in the module's layout, numbered breadth first from 1."""
    d = ck.m
    pending = [(ck.tree, np.full(d, -np.inf), np.full(d, np.inf))]
    cut_dim, cut_val, lower, upper, left, right, leaf, idx = ([] for _ in range(8))
    for node, lo, hi in pending:  # grows while it is walked
        lower.append(lo)
        upper.append(hi)
        if node.split_dim == -1:
            cut_dim.append(0), cut_val.append(0.0), left.append(0), right.append(0)
            leaf.append(True)
            idx.append(node.indices + 1.0)
            continue
        s, v = node.split_dim, node.split
        lesser_hi, greater_lo = hi.copy(), lo.copy()
        lesser_hi[s] = greater_lo[s] = v
        pending.append((node.lesser, lo, lesser_hi))
        left.append(len(pending))
        pending.append((node.greater, greater_lo, hi))
        right.append(len(pending))
        cut_dim.append(s + 1), cut_val.append(v), leaf.append(False)
        idx.append(np.zeros(0))
    return kdsearch.TreeArrays(np.array(cut_dim, float), np.array(cut_val), np.array(lower).T,
                               np.array(upper).T, np.array(left, float), np.array(right, float),
                               np.array(leaf), idx, float(ck.n))


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["float64", "float32"])
@pytest.mark.parametrize("balanced, leafsize", [(True, 16), (False, 4), (False, 1)])
@pytest.mark.parametrize("p", [2.0, 1.0, np.inf, 3.0])
def test_module_searches_ckdtree_structure_like_ckdtree(dtype, balanced, leafsize, p):
    rng = np.random.default_rng(SEED)
    points = rng.random((250, 3)).astype(dtype)
    queries = rng.random((30, 3)).astype(dtype)
    ck = cKDTree(points, leafsize=leafsize, balanced_tree=balanced)
    arrays = tree_arrays(ck)
    assert arrays.leaf_node.sum() > 1
    tree = kdsearch.KDTree.from_arrays(points, arrays)

    dist, idx = tree.query(queries, 5, p=p)
    scipy_dist, scipy_idx = ck.query(queries, 5, p=p)
    np.testing.assert_array_equal(idx, scipy_idx, err_msg=f"seed {SEED}")
    np.testing.assert_allclose(dist, scipy_dist, rtol=1e-12 if dtype == np.float64 else 2e-6,
                               err_msg=f"seed {SEED}")
    want_dist, want_idx = brute_force.knn(points, queries, 5, p, dtype)
    np.testing.assert_array_equal(idx, want_idx, err_msg=f"seed {SEED}")
    np.testing.assert_array_equal(dist, want_dist, err_msg=f"seed {SEED}")

    _, ball = tree.query_radius(queries, 0.15, p=p)
    assert [sorted(b) for b in ball] == [sorted(b) for b in ck.query_ball_point(queries, 0.15, p=p)]


def test_a_malformed_tree_is_refused_by_the_module():
    points = np.random.default_rng(SEED).random((40, 2))
    arrays = tree_arrays(cKDTree(points, leafsize=4))
    looped = arrays.left_children.copy()
    looped[np.flatnonzero(looped)[0]] = 1.0  # a child pointing back at the root
    tree = kdsearch.KDTree.from_arrays(points, arrays._replace(left_children=looped))
    with pytest.raises(kdsearch.ModuleError, match="BadTreeStructure"):
        tree.query(points[:2], 1)
