"""Blocks of queries searched on worker threads. A block is one module call;
the module keeps nothing between calls and answers each query on its own, so
the results do not depend on how the queries are cut into blocks. The module
calls run without the interpreter lock, so the threads search at the same
time. The searches of query rows run on the tools library's own threads
(blockSearch.hpp, from the tree's methods), which never need the lock; the
pool here serves searches whose blocks are read in Python (query_pairs).

With more than one block the queries are first split along one coordinate,
so that each block searches one slab of space and keeps its part of the tree
in cache; each block's results say which queries they belong to."""

import concurrent.futures
import numbers
import os
import threading

import numpy as np

# A block should carry enough queries to repay its call; fewer than this
# share one call.
_MIN_BLOCK = 2048
# A call of many more queries than this converts a large tree whole and may
# copy its points into leaf order, memory that every thread's call holds at
# once. On 10^6 and 10^7 points with 10^6 queries on 15 threads, blocks of at
# most this many (as the command-line tool's) took about half the peak memory
# of one block per thread and searched faster, the threads taking the next
# block as they finish (bench/allCoresBenchmark.py).
_MAX_BLOCK = 16384
# The queries are ordered by a coarse key along the cut coordinate: a
# counting sort of this many equal slices of its range took a tenth of the
# time of partitioning the queries exactly at the block edges (10^5 and 10^6
# queries, 30 and 61 blocks), time the threads wait for; the blocks only
# need to be slabs.
_SLICES = 4096
# Blocks searched on the tools library's threads (blockSearch.hpp), which
# never wait for the interpreter lock, may be smaller and more: with 10^5
# queries on 10^6 points and 15 threads, 60 blocks (of ~1700 queries, which
# the module reads the tree for lazily) searched k = 1 and k = 10 in 0.7 of
# the time of 15 blocks and made query_ball_point's lists sooner, the main
# thread taking each block as it comes; 30 to 200 blocks were alike.
_BLOCKS_PER_THREAD = 4
_MIN_THREAD_BLOCK = 1024

_pools = {}
_pools_lock = threading.Lock()


def thread_count(workers):
    """The number of threads `workers` asks for: -1 for every core, else a
    positive int (scipy's convention)."""
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, numbers.Integral):
        raise TypeError(f"kdsearch: workers must be an int, not {type(workers).__name__}")
    if workers == -1:
        return os.cpu_count() or 1
    if workers < 1:
        raise ValueError(f"kdsearch: workers must be -1 (every core) or at least 1, not {workers}")
    return int(workers)


def _pool(threads):
    # One pool per thread count, kept for the process: starting threads for
    # every call would cost more than a small search.
    with _pools_lock:
        pool = _pools.get(threads)
        if pool is None:
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads,
                                                         thread_name_prefix="kdsearch")
            _pools[threads] = pool
        return pool


def slab_order(values):
    """Positions of `values` ordered by equal slices of their range (NaN and
    infinities at the ends), stable within a slice."""
    lo, hi = np.fmin.reduce(values), np.fmax.reduce(values)  # NaN left out
    if not (np.isfinite(lo) and np.isfinite(hi)):
        finite = values[np.isfinite(values)]
        lo, hi = (finite.min(), finite.max()) if finite.size else (0.0, 0.0)
    with np.errstate(invalid="ignore", over="ignore"):
        span = hi - lo
        scale = (_SLICES - 1) / span if np.isfinite(span) and span > 0 else 0.0
        key = (values - lo) * scale
    np.fmax(key, 0, out=key)  # NaN and -inf to the first slice
    np.minimum(key, _SLICES - 1, out=key)
    return np.argsort(key.astype(np.uint16), kind="stable")


def block_count(count, threads):
    """The number of blocks, one module call each, for `count` queries on
    `threads` threads: 1 for a single call."""
    if threads == 1:
        return 1
    parts = max(1, min(threads, count // _MIN_BLOCK))
    return max(parts, -(-count // _MAX_BLOCK)) if parts > 1 else 1


def thread_block_count(count, threads):
    """The number of blocks for `count` queries searched on `threads`
    threads of the tools library: 1 for a single call on this thread."""
    if threads == 1:
        return 1
    parts = min(_BLOCKS_PER_THREAD * threads, count // _MIN_THREAD_BLOCK)
    return max(parts, -(-count // _MAX_BLOCK)) if parts > 1 else 1


def map_blocks(search, rows, workers, axis):
    """search(block rows) for blocks of the query rows, on `workers` threads,
    the blocks cut along coordinate axis() (the tree's widest).

    Yields (positions, result) in block order, positions being the indices
    of the block's rows in `rows` (None for a single block of all rows).
    """
    threads = thread_count(workers)
    count = rows.shape[0]
    parts = block_count(count, threads)
    if parts == 1:
        yield None, search(rows)
        return
    # Only the slabs matter, not the order within one.
    order = slab_order(rows[:, axis()])
    edges = np.linspace(0, count, parts + 1).astype(np.intp)
    blocks = [order[a:b] for a, b in zip(edges[:-1], edges[1:])]
    pool = _pool(threads)
    futures = [pool.submit(lambda positions: search(rows[positions]), positions) for positions in blocks]
    try:
        for positions, future in zip(blocks, futures):
            yield positions, future.result()
    finally:
        for future in futures:
            future.cancel()
        concurrent.futures.wait(futures)


def gather_rows(parts, count):
    """Rows laid end to end, from blocks to the queries' own order.

    parts: (positions, (arrays..., offsets)) per block, as map_blocks yields
    them, each array holding the block's rows end to end. Returns
    (arrays..., offsets) for all `count` queries in order.
    """
    parts = list(parts)
    if len(parts) == 1 and parts[0][0] is None:
        return parts[0][1]
    counts = np.zeros(count, dtype=np.intp)
    starts = np.zeros(count, dtype=np.intp)
    done = 0
    for positions, result in parts:
        block_offsets = result[-1]
        counts[positions] = np.diff(block_offsets)
        starts[positions] = block_offsets[:-1] + done
        done += int(block_offsets[-1])
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.intp)
    gather = np.repeat(starts - offsets[:-1], counts) + np.arange(offsets[-1])
    arrays = []
    for a in range(len(parts[0][1]) - 1):
        pieces = [result[a] for _, result in parts]
        arrays.append(None if pieces[0] is None else np.concatenate(pieces)[gather])
    return (*arrays, offsets)
