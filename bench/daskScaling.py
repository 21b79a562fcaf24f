"""The sharded tree on Dask: query throughput against the number of worker
processes, on this machine, with the mean number of shards a query visits.

For every worker count a loopback-only LocalCluster of that many processes
(one thread each) is started, the sharded tree built on it, and the same
query set searched --reps times (best time kept, after one warm-up query).
Beside it, in the same run, one call over all the points in this process
(kdsearch.KDTree, one thread) and scipy's cKDTree (one thread): the ratio
column is sharded queries per second over the one-call queries per second.
Every sharded answer is checked against the one call, bit for bit.

Usage: /usr/bin/python3 bench/daskScaling.py [--points 1e6] [--queries 2e5] [--k 10]
       [--mode knn|ties|radius] [--shards 8] [--workers 1,2,4,8] [--chunk 50000]
       [--reps 3] [--dtype float64|float32]
(with PYTHONPATH=python and the project built in build/ or $KDSEARCH_BUILD_DIR)
"""

import argparse
import logging
import time

import numpy as np
from scipy.spatial import cKDTree

import distributed
import kdsearch
from kdsearch.dask import ShardedTree, loopback_cluster

SEED = 20261224


def best_seconds(run, reps):
    best, result = np.inf, None
    for _ in range(reps):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def same(got, want):
    if isinstance(want[0], list):
        return all(a.tobytes() == b.tobytes() for g, w in zip(got, want) for a, b in zip(g, w))
    return got[0].tobytes() == np.ascontiguousarray(want[0]).tobytes() and np.array_equal(got[1], want[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=float, default=1e6)
    parser.add_argument("--queries", type=float, default=2e5)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--mode", choices=["knn", "ties", "radius"], default="knn")
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--chunk", type=int, default=50_000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--dtype", choices=["float64", "float32"], default="float64")
    args = parser.parse_args()

    rng = np.random.default_rng(SEED)
    points = rng.random((int(args.points), 3)).astype(args.dtype)
    queries = rng.random((int(args.queries), 3)).astype(args.dtype)
    # A radius of about args.k points in the unit cube.
    r = float((args.k / len(points) * 3 / (4 * np.pi)) ** (1 / 3))

    def searches(tree, one):
        if args.mode == "radius":
            return lambda: tree.query_radius(queries, r)
        if args.mode == "ties":
            return lambda: tree.query(queries, args.k, ties=True)
        if one:
            return lambda: tree.query(queries, [*range(1, args.k + 1)])
        return lambda: tree.query(queries, args.k)

    one = kdsearch.KDTree(points)
    one_seconds, want = best_seconds(searches(one, True), args.reps)
    peer = cKDTree(points)
    if args.mode == "radius":
        peer_seconds, _ = best_seconds(lambda: peer.query_ball_point(queries, r), args.reps)
    else:
        peer_seconds, _ = best_seconds(lambda: peer.query(queries, args.k), args.reps)
    m = len(queries)
    print(f"{len(points):.0e} uniform 3-D points ({args.dtype}), {m:.0e} queries, mode {args.mode}, "
          f"K = {args.k}" + (f", r = {r:.4g}" if args.mode == "radius" else "") + f", {args.shards} shards")
    print(f"one call, 1 thread: {m / one_seconds:.4g} q/s; scipy cKDTree, 1 thread: {m / peer_seconds:.4g} q/s")
    print("| workers | build s | sharded q/s | sharded / one call | mean shards visited | exact |")
    print("|---|---|---|---|---|---|")
    for workers in [int(w) for w in args.workers.split(",")]:
        with loopback_cluster(workers, silence_logs=logging.CRITICAL) as cluster, \
                distributed.Client(cluster, timeout=60) as client:
            client.wait_for_workers(workers, timeout=120)
            start = time.perf_counter()
            tree = ShardedTree(points, client, shards=args.shards, chunk_size=args.chunk)
            build = time.perf_counter() - start
            tree.query(queries[:1000], args.k)  # warm-up: every worker loads the module
            seconds, got = best_seconds(searches(tree, False), args.reps)
            visits = (tree.visit_counts(queries, r=r) if args.mode == "radius"
                      else tree.visit_counts(queries, k=args.k, ties=args.mode == "ties"))
            print(f"| {workers} | {build:.2f} | {m / seconds:.4g} | {one_seconds / seconds:.2f} | "
                  f"{visits.mean():.3f} | {'yes' if same(got, want) else 'NO'} |", flush=True)
            tree.close()


if __name__ == "__main__":
    main()
