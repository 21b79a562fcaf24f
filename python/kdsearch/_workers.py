"""Blocks of queries searched on worker threads. A block is one module call;
the module keeps nothing between calls and answers each query on its own, so
the results do not depend on how the queries are cut into blocks. The calls
run without the interpreter lock (ctypes releases it around every foreign
call), so the threads search at the same time.
"""

import concurrent.futures
import numbers
import os
import threading

import numpy as np

# A call also converts the tree's leaf lists once, so a block should carry
# enough queries to repay that; fewer queries than this share one call.
_MIN_BLOCK = 2048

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


def blocks(count, threads):
    """`count` queries cut into at most `threads` contiguous slices."""
    parts = max(1, min(threads, count // _MIN_BLOCK))
    edges = np.linspace(0, count, parts + 1).astype(np.intp)
    return [slice(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]


def map_blocks(search, count, workers):
    """search(slice) for every block of `count` queries, on `workers`
    threads; the results in block order."""
    parts = blocks(count, thread_count(workers))
    if len(parts) == 1:
        return [search(parts[0])]
    return list(_pool(len(parts)).map(search, parts))
