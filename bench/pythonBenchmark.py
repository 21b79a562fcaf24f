"""kdsearch.KDTree against scipy.spatial.cKDTree, method by method, written
against scipy's API, and against pykdtree where it has the method (query).
Uniform 3-D data, 10^6 points and 10^5 queries by default; the radius methods
use a radius of about ten neighbours (query_pairs one of about one, so that
its output stays small). Each repetition builds every tree afresh, timed,
and runs every method on it; the contenders take turns within a repetition
(round-robin), and the table gives the best of --reps repetitions, build
excluded (the method alone) and included (the method plus the builds of the
trees it needs, from the same repetition; there the build alone is a row of
its own). workers=1 against cKDTree with
workers=1; workers=-1 against cKDTree with workers=-1 (where scipy's method
has no workers=, its single thread) and pykdtree on all cores (OpenMP;
OMP_NUM_THREADS). A method kdsearch does not have, or that does not take
workers=, is reported as missing. Every result is checked against
cKDTree's before the table.

Usage: PYTHONPATH=python /usr/bin/python3 bench/pythonBenchmark.py [--points 1e6]
       [--queries 1e5] [--reps 5] [--methods query_k1,...] [--workers 1|-1|both] [--smoke]
"""

import argparse
import inspect
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchProcesses as bp  # noqa: E402

sys.path.insert(0, os.path.join(bp.ROOT, "python"))
import kdsearch  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

try:
    from pykdtree.kdtree import KDTree as PyKDTree
except ImportError:  # Debian's python3-pykdtree is optional here
    PyKDTree = None

MISSING = "missing"


def takes(function, keyword):
    try:
        parameters = inspect.signature(function).parameters
    except (TypeError, ValueError):  # a builtin without a signature: scipy's own methods
        return True
    return keyword in parameters or any(p.kind == p.VAR_KEYWORD for p in parameters.values())


class Method:
    """One method as scipy names it: how to call it on a tree, whether it
    needs the tree of the queries (`other`), and how to compare results."""

    def __init__(self, name, attribute, call, needs_other=False, scipy_workers=True):
        self.name = name
        self.attribute = attribute
        self.call = call  # (tree, data) -> result, data: dict of queries, other tree, r, workers
        self.needs_other = needs_other
        self.scipy_workers = scipy_workers


def methods(radius, pair_radius):
    return [
        Method("query k=1", "query", lambda t, d: t.query(d["queries"], k=1, **d["kw"])),
        Method("query k=10", "query", lambda t, d: t.query(d["queries"], k=10, **d["kw"])),
        Method("query_ball_point", "query_ball_point",
               lambda t, d: t.query_ball_point(d["queries"], radius, **d["kw"])),
        Method("query_ball_tree", "query_ball_tree",
               lambda t, d: t.query_ball_tree(d["other"], radius, **d["kw"]),
               needs_other=True, scipy_workers=False),
        Method("query_pairs (ndarray)", "query_pairs",
               lambda t, d: t.query_pairs(pair_radius, output_type="ndarray", **d["kw"]), scipy_workers=False),
        # The default output: a Python set of (i, j) tuples, which both make.
        Method("query_pairs (set)", "query_pairs",
               lambda t, d: t.query_pairs(pair_radius, **d["kw"]), scipy_workers=False),
        Method("count_neighbors", "count_neighbors",
               lambda t, d: t.count_neighbors(d["other"], radius, **d["kw"]),
               needs_other=True, scipy_workers=False),
        Method("sparse_distance_matrix (coo)", "sparse_distance_matrix",
               lambda t, d: t.sparse_distance_matrix(d["other"], radius, output_type="coo_matrix", **d["kw"]),
               needs_other=True, scipy_workers=False),
    ]


def normalised(name, result):
    """A result in a form both libraries give alike: sorted where the order
    is not defined by scipy."""
    if name.startswith("query k="):
        dist, idx = result
        return np.asarray(dist).reshape(len(dist), -1), np.asarray(idx).reshape(len(idx), -1)
    if name in ("query_ball_point", "query_ball_tree"):
        return [sorted(int(i) for i in row) for row in result]
    if name.startswith("query_pairs"):
        pairs = np.asarray(sorted(result) if isinstance(result, set) else result, dtype=np.intp).reshape(-1, 2)
        return pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))] if len(pairs) else pairs
    if name.startswith("sparse_distance_matrix"):
        m = result.tocoo()
        order = np.lexsort((m.col, m.row))
        return m.row[order], m.col[order], m.data[order]
    return result


def agree(name, mine, theirs):
    if name.startswith("query k="):
        return np.allclose(mine[0], theirs[0], rtol=1e-12) and np.array_equal(mine[1], theirs[1])
    if name.startswith("sparse_distance_matrix"):
        return (np.array_equal(mine[0], theirs[0]) and np.array_equal(mine[1], theirs[1])
                and np.allclose(mine[2], theirs[2], rtol=1e-12))
    if isinstance(mine, np.ndarray) or isinstance(theirs, np.ndarray):
        return np.array_equal(np.asarray(mine), np.asarray(theirs))
    return mine == theirs


class Contender:
    def __init__(self, name, make, workers, has=None, scipy=False):
        self.name = name
        self.scipy = scipy  # takes workers= only where scipy's method does
        self.make = make
        self.workers = workers  # None: the method's own default, no keyword passed
        self.has = has  # method name -> bool; None: every method

    def keywords(self, method, function):
        """workers= where the contender's method takes it; a method that
        scipy gives no workers= runs single-threaded without it."""
        if self.workers is None:
            return {}
        if not method.scipy_workers and (self.scipy or not takes(function, "workers")):
            return {}
        return {"workers": self.workers}

    def missing(self, method, tree):
        """Why the contender cannot run the method, or None."""
        if self.has is not None and not self.has(method):
            return MISSING
        function = getattr(tree, method.attribute, None)
        if function is None:
            return MISSING
        if "workers" in self.keywords(method, function) and not takes(function, "workers"):
            return MISSING + " (no workers=)"
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", default="1e6")
    parser.add_argument("--queries", default="1e5")
    parser.add_argument("--reps", default=5, type=int)
    parser.add_argument("--methods", default="", help="comma-separated substrings of method names")
    parser.add_argument("--workers", choices=("1", "-1", "both"), default="both",
                        help="run only the workers=1 contenders (for a run pinned to one core), "
                             "only the all-core ones, or both")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one repetition")
    args = parser.parse_args()
    n, m = int(float(args.points)), int(float(args.queries))
    if args.smoke:
        n, m, args.reps = 20000, 2000, 1
    data = bp.uniform(n, 3, 1)
    queries = bp.uniform(m, 3, 2)
    # About ten points in a ball of this radius, and one for query_pairs.
    radius = float((10 / (n * 4 / 3 * np.pi)) ** (1 / 3))
    pair_radius = float((1 / (n * 4 / 3 * np.pi)) ** (1 / 3))
    chosen = [x for x in methods(radius, pair_radius)
              if not args.methods or any(s in x.name for s in args.methods.split(","))]

    contenders = [
        # workers=1 is the default of both: no keyword passed.
        Contender("kdsearch workers=1", kdsearch.KDTree, None),
        Contender("cKDTree workers=1", cKDTree, None),
        Contender("kdsearch workers=-1", kdsearch.KDTree, -1),
        Contender("cKDTree workers=-1", cKDTree, -1, has=lambda x: True, scipy=True),
    ]
    if PyKDTree is not None:
        contenders.append(Contender("pykdtree all cores", PyKDTree, None, has=lambda x: x.attribute == "query"))
    # Results are checked against cKDTree's on one thread, which every run keeps.
    if args.workers == "1":
        contenders = [c for c in contenders if c.workers is None and c.name != "pykdtree all cores"]
    elif args.workers == "-1":
        contenders = [c for c in contenders if c.workers == -1 or c.name in ("pykdtree all cores", "cKDTree workers=1")]

    # times[contender][method] = [(build s, method s)] per repetition
    times = {c.name: {x.name: [] for x in chosen} for c in contenders}
    builds = {c.name: [] for c in contenders}  # seconds to build the tree of the points, per repetition
    status = {c.name: {} for c in contenders}
    results = {c.name: {} for c in contenders}
    print(f"{n} points, {m} queries, 3-D uniform, radius {radius:.4g}, pair radius {pair_radius:.4g}, "
          f"{os.cpu_count()} cores", flush=True)
    for rep in range(args.reps):
        for c in contenders:
            # What the previous contender made is freed before the clock
            # starts: a timing is one contender's own work, not the freeing of
            # another's trees or results (a set of 10^5 tuples, a list of
            # lists).
            tree = other = r = d = None
            t = time.perf_counter()
            tree = c.make(data)
            build = time.perf_counter() - t
            builds[c.name].append(build)
            t = time.perf_counter()
            other = c.make(queries) if any(x.needs_other for x in chosen) else None
            build_other = time.perf_counter() - t
            for x in chosen:
                why = c.missing(x, tree)
                if why is not None:
                    status[c.name][x.name] = why
                    continue
                d = dict(queries=queries, other=other, kw=c.keywords(x, getattr(tree, x.attribute)))
                r = None
                try:
                    t = time.perf_counter()
                    r = x.call(tree, d)
                    seconds = time.perf_counter() - t
                except (TypeError, AttributeError, NotImplementedError) as e:
                    status[c.name][x.name] = f"{MISSING} ({type(e).__name__}: {e})"[:90]
                    continue
                times[c.name][x.name].append((build + (build_other if x.needs_other else 0), seconds))
                if rep == 0:
                    results[c.name][x.name] = normalised(x.name, r)
        print(f"  repetition {rep + 1}/{args.reps} done", flush=True)

    failures = 0
    for c in contenders:
        for x in chosen:
            mine = results[c.name].get(x.name)
            theirs = results["cKDTree workers=1"].get(x.name)
            if mine is not None and theirs is not None and not agree(x.name, mine, theirs):
                failures += 1
                print(f"  MISMATCH {c.name} {x.name}: differs from cKDTree's", flush=True)

    print_tables(chosen, contenders, times, builds, status, args.reps)
    print("all contenders agree" if failures == 0 else "DISAGREEMENT")
    return 1 if failures else 0


def print_tables(chosen, contenders, times, builds, status, reps):
    def best(name, method, included):
        runs = times[name][method] if name in times else []
        if not runs:
            return None
        return min(b + s if included else s for b, s in runs)

    def spread(name, method):
        runs = times[name][method]
        return bp.spread([s for _, s in runs]) if runs else 0.0

    for included in (False, True):
        print(f"\nseconds, best of {reps} round-robin repetitions, build {'included' if included else 'excluded'}; "
              "ratio = fastest peer / kdsearch (above 1: kdsearch faster); spread = (median - best) / best\n")
        names = [c.name for c in contenders]
        print("| method | " + " | ".join(names) + " | workers=1: cKDTree / kdsearch | "
              "workers=-1: fastest peer / kdsearch |")
        print("|---|" + "---|" * (len(names) + 2))
        if included:
            # The build alone: kdsearch builds on every CPU it may run on (whatever
            # workers= its methods get), cKDTree and pykdtree on one thread.
            seconds = {c.name: min(builds[c.name]) for c in contenders}
            cells = ["build"] + [f"{seconds[c.name]:.4f} ({100 * bp.spread(builds[c.name]):.0f}%)"
                                 for c in contenders]
            one = [seconds.get(n) for n in ("cKDTree workers=1", "kdsearch workers=1")]
            cells.append(f"**{one[0] / one[1]:.2f}**" if None not in one else "")
            peers = [seconds[n] for n in ("cKDTree workers=-1", "pykdtree all cores") if n in seconds]
            mine = seconds.get("kdsearch workers=-1")
            cells.append(f"**{min(peers) / mine:.2f}**" if peers and mine is not None else "")
            print("| " + " | ".join(cells) + " |")
        for x in chosen:
            cells = [x.name]
            for c in contenders:
                s = best(c.name, x.name, included)
                if s is None:
                    cells.append(status[c.name].get(x.name, MISSING))
                else:
                    cells.append(f"{s:.4f} ({100 * spread(c.name, x.name):.0f}%)")

            def ratio(mine, peers):
                if mine not in times:
                    return ""
                t = best(mine, x.name, included)
                others = [best(p, x.name, included) for p in peers]
                others = [o for o in others if o is not None]
                return f"**{min(others) / t:.2f}**" if t is not None and others else ""
            cells.append(ratio("kdsearch workers=1", ["cKDTree workers=1"]))
            cells.append(ratio("kdsearch workers=-1", ["cKDTree workers=-1", "pykdtree all cores"]))
            print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    sys.exit(main())
