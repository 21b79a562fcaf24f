"""kdsearch.dask.ShardedTree on a cluster of four worker processes on this
machine (loopback only, no dashboard): 10^6 points in 8 shards must give, in
every mode and both precisions, on uniform data and on a grid full of
duplicates, exactly the answers of one module call over all the points, and
keep doing so while a worker is killed in the middle of a query set.
"""

import logging
import os
import signal
import threading
import time

import numpy as np
import pytest

import brute_force
import kdsearch

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
from kdsearch.dask import ShardedTree, loopback_cluster  # noqa: E402

SEED = 20261224
N = 1_000_000
QUERIES = 20_000
SHARDS = 8
WORKERS = 4


@pytest.fixture(scope="module")
def client():
    import dask
    with dask.config.set({"distributed.comm.timeouts.connect": "60s",
                          "distributed.scheduler.work-stealing": True}):
        cluster = loopback_cluster(WORKERS, silence_logs=logging.CRITICAL)
        c = distributed.Client(cluster, timeout=60)
        try:
            c.wait_for_workers(WORKERS, timeout=120)
            yield c
        finally:
            c.close(timeout=30)
            cluster.close(timeout=30)


def uniform_data(rng):
    points = rng.random((N, 3))
    points[rng.choice(N, 5, replace=False), rng.integers(0, 3, 5)] = np.nan
    queries = rng.random((QUERIES, 3))
    queries[:20] = rng.random((20, 3)) * 3 - 1  # outside the points' cube
    queries[20:23, 1] = np.nan
    queries[23:28] = points[rng.choice(N, 5)]
    return points, queries, 0.0134  # a radius of about ten points


def grid_data(rng):
    # 50^3 places, eight points each on average: duplicates everywhere, and
    # equal distances at every query.
    points = rng.integers(0, 50, (N, 3)).astype(np.float64)
    queries = np.vstack([rng.integers(-2, 52, (QUERIES // 2, 3)),
                         rng.integers(0, 50, (QUERIES // 2, 3)) + 0.5]).astype(np.float64)
    queries[7, 2] = np.nan
    return points, queries, 1.0  # hits exactly on the radius


@pytest.fixture(scope="module", params=[("uniform", np.float64), ("uniform", np.float32),
                                        ("grid", np.float64), ("grid", np.float32)],
                ids=lambda v: f"{v[0]}-{np.dtype(v[1]).name}")
def problem(request, client):
    name, dtype = request.param
    rng = np.random.default_rng(SEED)
    points, queries, r = (uniform_data if name == "uniform" else grid_data)(rng)
    points, queries = points.astype(dtype), queries.astype(dtype)
    sharded = ShardedTree(points, client, shards=SHARDS, chunk_size=2_500)
    one = kdsearch.KDTree(points)
    yield points, queries, r, sharded, one
    sharded.close()
    one.close()


def reference(one, q, k, **options):
    """One call over all points, k = 1 unsqueezed."""
    dist, idx = one.query(q, k, **options)
    if k == 1 and not options.get("ties"):
        return dist.reshape(-1, 1), idx.reshape(-1, 1)
    return dist, idx


def assert_same(got, want, context):
    got_dist, got_idx = got
    want_dist, want_idx = want
    if isinstance(want_dist, list):
        assert len(got_dist) == len(want_dist) and len(got_idx) == len(want_idx), context
        for i, (gd, gi, wd, wi) in enumerate(zip(got_dist, got_idx, want_dist, want_idx)):
            assert gd.dtype == wd.dtype and gi.dtype == wi.dtype, (context, i)
            assert gd.tobytes() == wd.tobytes() and gi.tobytes() == wi.tobytes(), (context, i)
    else:
        assert got_dist.dtype == want_dist.dtype and got_idx.dtype == want_idx.dtype, context
        assert got_dist.shape == want_dist.shape, context
        assert np.ascontiguousarray(got_dist).tobytes() == np.ascontiguousarray(want_dist).tobytes(), context
        assert np.array_equal(got_idx, want_idx), context


# (mode, k, p, number of queries): every mode at P = 2 on the whole query
# set, the other exponent classes on part of it.
CASES = [
    ("knn", 1, 2, QUERIES), ("knn", 10, 2, QUERIES), ("ties", 4, 2, QUERIES), ("radius", None, 2, QUERIES),
    ("knn", 5, 1, 4_000), ("knn", 5, np.inf, 4_000), ("knn", 5, 3, 2_000),
    ("knn", 5, 0.5, 2_000), ("ties", 3, 1, 4_000), ("ties", 3, np.inf, 4_000),
    ("radius", None, 1, 4_000), ("radius", None, np.inf, 4_000), ("radius", None, 3, 2_000),
]


@pytest.mark.parametrize("mode, k, p, count", CASES, ids=[f"{c[0]}-k{c[1]}-p{c[2]}" for c in CASES])
def test_answers_are_those_of_one_call_over_all_points(problem, mode, k, p, count):
    points, queries, r, sharded, one = problem
    q = queries[:count]
    if mode == "radius":
        got, want = sharded.query_radius(q, r, p=p), one.query_radius(q, r, p=p)
    else:
        got, want = sharded.query(q, k, p=p, ties=mode == "ties"), reference(one, q, k, p=p, ties=mode == "ties")
    assert_same(got, want, f"seed {SEED} {mode} k={k} p={p}")


def test_exponents_are_checked_as_kdtree_checks_them(problem):
    _, queries, _, sharded, one = problem
    for p in [0, -1.5, np.nan]:
        with pytest.raises(ValueError, match="p must be"):
            one.query(queries[:3], 2, p=p)
        with pytest.raises(ValueError, match="p must be"):
            sharded.query(queries[:3], 2, p=p)


def test_dask_queries_give_dask_answers(problem):
    points, queries, r, sharded, one = problem
    q = da.from_array(queries[:6_000], chunks=(1_700, 3))
    dist, idx = sharded.query(q, 6)
    assert isinstance(dist, da.Array) and dist.shape == (6_000, 6) and dist.dtype == points.dtype
    assert_same((dist.compute(), idx.compute()), reference(one, queries[:6_000], 6), f"seed {SEED}")
    dist, idx = sharded.query_radius(q, r)
    assert isinstance(idx, da.Array) and idx.dtype == object
    assert_same((list(dist.compute()), list(idx.compute())), one.query_radius(queries[:6_000], r), f"seed {SEED}")


def test_most_queries_visit_only_their_home_shard(problem):
    _, queries, _, sharded, _ = problem
    visits = sharded.visit_counts(queries[:5_000], k=10)
    valid = ~np.isnan(queries[:5_000]).any(axis=1)
    assert (visits[valid] >= 1).all() and (visits[~valid] == 0).all()
    assert visits[valid].mean() < 2.5
    assert (sharded.visit_counts(queries[:200], r=100.0)[valid[:200]] == SHARDS).all()


def test_dask_points_and_an_odd_shard_count(client):
    rng = np.random.default_rng(SEED + 1)
    points = rng.normal(size=(200_000, 4))
    queries = rng.normal(size=(3_000, 4))
    sharded = ShardedTree(da.from_array(points, chunks=(35_000, 2)), client, shards=5, leafsize=20)
    assert sum(sharded.shard_sizes) == len(points) and len(sharded.shard_sizes) == 5
    one = kdsearch.KDTree(points, leafsize=20)
    assert_same(sharded.query(queries, 7), reference(one, queries, 7), f"seed {SEED + 1}")
    assert_same(sharded.query(queries, 2, ties=True, p=1), one.query(queries, 2, ties=True, p=1),
                f"seed {SEED + 1}")
    sharded.close()


def test_small_and_degenerate_sets(client):
    # Fewer points than shards (empty shards), every point the same, k as
    # large as the whole set: homes without K points visit every shard.
    rng = np.random.default_rng(SEED + 2)
    for points in [rng.random((5, 2)), np.ones((40, 2)), np.repeat(rng.random((3, 2)), 9, axis=0)]:
        queries = np.vstack([rng.random((30, 2)), points[:3]])
        sharded = ShardedTree(points, client, shards=SHARDS, leafsize=2, chunk_size=7)
        one = kdsearch.KDTree(points, leafsize=2)
        for k in (1, 3, len(points)):
            got = sharded.query(queries, k)
            assert_same(got, reference(one, queries, k), (len(points), k))
            assert_same(got, brute_force.knn(points, queries, k, 2, np.float64), (len(points), k))
            assert_same(sharded.query(queries, k, ties=True), one.query(queries, k, ties=True), (len(points), k))
        assert_same(sharded.query_radius(queries, 0.3), one.query_radius(queries, 0.3), len(points))
        with pytest.raises(ValueError, match="more than"):
            sharded.query(queries, len(points) + 1)
        empty = sharded.query(np.zeros((0, 2)), 2)
        assert empty[0].shape == (0, 2) and empty[1].shape == (0, 2)
        sharded.close()


def test_points_with_infinite_coordinates(client):
    # Infinite boxes and bounds; the queries are finite, so no distance is
    # NaN (an infinite query against a same-signed infinite coordinate
    # would make one, and the module's order among NaN distances is its own).
    rng = np.random.default_rng(SEED + 4)
    points = rng.random((20_000, 3))
    points[rng.choice(20_000, 40, replace=False), 0] = np.inf
    points[rng.choice(20_000, 40, replace=False), 2] = -np.inf
    queries = np.vstack([rng.random((2_000, 3)), rng.random((200, 3)) * 1e6])
    sharded = ShardedTree(points, client, shards=SHARDS, chunk_size=600)
    one = kdsearch.KDTree(points)
    assert_same(sharded.query(queries, 5), reference(one, queries, 5), f"seed {SEED + 4}")
    assert_same(sharded.query(queries, 3, ties=True, p=np.inf), one.query(queries, 3, ties=True, p=np.inf),
                f"seed {SEED + 4}")
    assert_same(sharded.query_radius(queries, 0.05, p=1), one.query_radius(queries, 0.05, p=1),
                f"seed {SEED + 4}")
    sharded.close()


def test_cluster_listens_on_loopback_only(client):
    psutil = pytest.importorskip("psutil")
    me = psutil.Process()
    listening = []
    for process in [me] + me.children(recursive=True):
        try:
            listening += [(process.pid, c.laddr) for c in process.connections(kind="inet") if c.status == psutil.CONN_LISTEN]
        except psutil.NoSuchProcess:
            continue
    assert len(listening) >= WORKERS
    assert [l for l in listening if l[1].ip != "127.0.0.1"] == []


def _merges_done(dask_scheduler):
    return sum(1 for key, task in dask_scheduler.tasks.items()
               if str(key).startswith("merge-") and task.state == "memory")


def test_a_worker_killed_during_a_query_set(client):
    rng = np.random.default_rng(SEED + 3)
    points = rng.random((N, 3))
    queries = rng.random((200_000, 3))
    sharded = ShardedTree(points, client, shards=SHARDS, chunk_size=4_000)
    one = kdsearch.KDTree(points)
    want = reference(one, queries, 10)
    keys = [s.key for s in sharded._shards]
    holders = client.run_on_scheduler(
        lambda dask_scheduler: [w.address for k in keys for w in dask_scheduler.tasks[k].who_has])
    victim = max(set(holders), key=holders.count)
    pid = client.run(os.getpid, workers=[victim])[victim]
    chunks = len(queries) // 4_000
    seen = []

    def kill_when_started():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            done = client.run_on_scheduler(_merges_done)
            if done >= 1:
                seen.append(done)
                os.kill(pid, signal.SIGKILL)
                return
            time.sleep(0.02)

    killer = threading.Thread(target=kill_when_started)
    killer.start()
    got = sharded.query(queries, 10)
    killer.join()
    assert seen and seen[0] < chunks, "the worker was not killed while the query set ran"
    assert_same(got, want, f"seed {SEED + 3}")
    client.wait_for_workers(WORKERS, timeout=120)
    assert_same(sharded.query(queries[:20_000], 3, ties=True), one.query(queries[:20_000], 3, ties=True),
                f"seed {SEED + 3}")
    sharded.close()
    one.close()
