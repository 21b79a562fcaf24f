"""All cores: the kdsearch command-line tool and the Python adapter's worker
threads against pykdtree (OpenMP on every core), each in a process of its
own, on uniform 3-D points, K = 1 by default, all threads. The tool and the
adapter of a baseline commit run beside them, for the memory and speed of
today's code. Every contender runs round-robin, --reps times; the table
gives the best time, the spread of the repetitions and the peak resident
memory (the largest of the repetitions, from wait4). Before the table, every
contender's neighbours are checked against pykdtree's.

  tool        the whole `kdsearch knn` run: read the .npy files, build, search,
              write; its build and search times are those its progress report
              (--progress) gives: the search's from its final rate in queries/s
  python      kdsearch.KDTree: build, query(workers=-1) (threads over blocks of
              queries where the adapter has no workers= yet)
  pykdtree    pykdtree.kdtree.KDTree: build, query, on OMP_NUM_THREADS threads
Python rows give build and query seconds as measured inside the process;
"end to end" is, for the tool, its whole run, and for Python, loading the
.npy files, building, searching and saving the indices (the interpreter's
start is left out, in pykdtree's favour).

Usage: /usr/bin/python3 bench/allCoresBenchmark.py [--points 1e6,1e7] [--queries 1e6]
       [--k 1] [--threads N] [--reps 5] [--baseline COMMIT] [--no-baseline]
       [--tool NAME=PATH ...] [--smoke]
"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchProcesses as bp  # noqa: E402

# The Python contenders' code, run by /usr/bin/python3 -c with one JSON
# argument; it prints its figures as JSON on its last line.
WORKER = r"""
import json, sys, time
import numpy as np
cfg = json.loads(sys.argv[1])
started = time.perf_counter()
X = np.load(cfg["train"])
Q = np.load(cfg["queries"])
k = cfg["k"]
threads = cfg["threads"]
figures = {}
if cfg["kind"] == "pykdtree":
    from pykdtree.kdtree import KDTree
    t = time.perf_counter()
    tree = KDTree(X)
    figures["build"] = time.perf_counter() - t
    t = time.perf_counter()
    d, i = tree.query(Q, k=k)
    figures["query"] = time.perf_counter() - t
else:
    import inspect
    import kdsearch
    t = time.perf_counter()
    tree = kdsearch.KDTree(X)
    figures["build"] = time.perf_counter() - t
    has_workers = "workers" in inspect.signature(tree.query).parameters
    figures["workers"] = "workers=" if has_workers else "thread pool"
    t = time.perf_counter()
    if has_workers:
        d, i = tree.query(Q, k=k, workers=threads)
    else:
        # The adapter calls the module without the interpreter lock (ctypes),
        # so threads over blocks of queries search in parallel, as the tool does.
        from concurrent.futures import ThreadPoolExecutor
        block = min(max(-(-len(Q) // (2 * threads)), 1024), 16384)
        starts = range(0, len(Q), block)
        with ThreadPoolExecutor(threads) as pool:
            parts = list(pool.map(lambda s: tree.query(Q[s:s + block], k=k), starts))
        d = np.concatenate([p[0] for p in parts])
        i = np.concatenate([p[1] for p in parts])
    figures["query"] = time.perf_counter() - t
np.save(cfg["out"], np.asarray(i, dtype=np.int64).reshape(len(Q), -1))
figures["total"] = time.perf_counter() - started
print(json.dumps(figures))
"""


def count(text):
    return int(float(text))


def tool_figures(run, queries):
    """Build and search seconds from the tool's progress report: the final
    draw of each phase ends in "took S s", the search's also gives its rate
    (queries/s, or q/s in older builds, whose one phase is the search)."""
    lines = [x for x in re.split(r"[\r\n]", run.errors) if "took" in x]
    for line in lines:
        if line.startswith("building"):
            run.figures["build"] = float(re.search(r"took ([0-9.]+) s", line).group(1))
        rate = re.search(r"([0-9.]+) (?:queries|q)/s", line)
        if rate and not line.startswith("writing") and not line.startswith("reading"):
            run.figures["query"] = queries / float(rate.group(1))
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", default="1e6,1e7", help="comma-separated training set sizes")
    parser.add_argument("--queries", default="1e6", type=count)
    parser.add_argument("--k", default=1, type=int)
    parser.add_argument("--threads", default=os.cpu_count(), type=int)
    parser.add_argument("--reps", default=5, type=int)
    parser.add_argument("--baseline", default="5c55fb7", help="commit of today's code to compare with")
    parser.add_argument("--no-baseline", action="store_true")
    parser.add_argument("--build", default=os.path.join(bp.ROOT, "build"))
    parser.add_argument("--tool", action="append", default=[],
                        help="NAME=PATH: another build of the tool to run beside (its module by --module)")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one repetition")
    args = parser.parse_args()
    sizes = [count(n) for n in args.points.split(",")]
    if args.smoke:
        sizes, args.queries, args.reps = [20000], 5000, 1

    builds = {"": (bp.ROOT, args.build)}
    if not args.no_baseline:
        builds[" @" + args.baseline] = bp.ensure_baseline(
            args.baseline, os.path.join(bp.ROOT, "build-baseline-" + args.baseline))

    work = tempfile.mkdtemp(prefix="allCores")
    rows = []
    loads = {}
    failures = 0
    try:
        for nx in sizes:
            train = os.path.join(work, "train.npy")
            queries = os.path.join(work, "queries.npy")
            np.save(train, bp.uniform(nx, 3, 1))
            np.save(queries, bp.uniform(args.queries, 3, 2))
            contenders = {}
            outs = {}
            tools = [("tool" + suffix, os.path.join(build, "tools", "kdsearch", "kdsearch"), build)
                     for suffix, (src, build) in builds.items()]
            for variant in args.tool:
                name, path = variant.split("=", 1)
                tools.append((name, os.path.abspath(path), args.build))
            for name, path, build in tools:
                out = os.path.join(work, name.replace(" ", "_") + ".npy")
                outs[name] = out
                argv = [path, "knn", "-k", str(args.k), "--threads", str(args.threads), "--progress",
                        "--module", os.path.join(build, "gateway", "kdtreesearcher.so"), train, queries, "--out", out]
                contenders[name] = lambda a=argv: tool_figures(bp.run_measured(a), args.queries)
            for suffix, (src, build) in builds.items():
                out = os.path.join(work, "python" + suffix.strip(" @") + ".npy")
                outs["python" + suffix] = out
                env = dict(os.environ, PYTHONPATH=os.path.join(src, "python"), KDSEARCH_BUILD_DIR=build)
                cfg = dict(kind="kdsearch", train=train, queries=queries, k=args.k, threads=args.threads, out=out)
                contenders["python" + suffix] = lambda c=cfg, e=env: bp.run_measured(
                    [bp.PYTHON, "-c", WORKER, json.dumps(c)], env=e)
            out = os.path.join(work, "pykdtree.npy")
            outs["pykdtree"] = out
            env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
            cfg = dict(kind="pykdtree", train=train, queries=queries, k=args.k, threads=args.threads, out=out)
            contenders["pykdtree"] = lambda c=cfg, e=env: bp.run_measured([bp.PYTHON, "-c", WORKER, json.dumps(c)],
                                                                         env=e)
            print(f"{nx} points, {args.queries} queries, K = {args.k}, {args.threads} threads", flush=True)
            # The machine is shared: its load beside the figures says how far
            # other work may have slowed them.
            load_before = os.getloadavg()[0]
            runs = bp.round_robin(contenders, args.reps)
            loads[nx] = (load_before, os.getloadavg()[0])

            reference = np.load(outs["pykdtree"])
            for name, path in outs.items():
                found = np.load(path)
                if name.startswith("tool"):
                    found = found["index"].astype(np.int64) - 1
                if found.shape != reference.shape or not np.array_equal(found, reference):
                    failures += 1
                    print(f"  MISMATCH {name}: neighbours differ from pykdtree's", flush=True)
            for name, rs in runs.items():
                rows.append((nx, name, rs))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print_table(rows, args, loads)
    print("all contenders agree" if failures == 0 else "DISAGREEMENT")
    return 1 if failures else 0


def print_table(rows, args, loads):
    print(f"\nK = {args.k}, {args.queries} queries, {args.threads} threads, best of {args.reps} round-robin "
          f"repetitions (spread: (median - best) / best of the wall time; load: the machine's 1-minute "
          f"load average before and after the size's repetitions, of {os.cpu_count()} CPUs)\n")
    print("| points | contender | build s | query s | end to end s | spread | peak MiB | "
          "end to end: pykdtree / this | query: pykdtree / this | peak / baseline's | "
          "end to end: baseline / this | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    by = {(nx, name): rs for nx, name, rs in rows}

    def end_to_end(rs):
        return [r.figures.get("total", r.wall) for r in rs]

    for nx, name, rs in rows:
        total = bp.best(end_to_end(rs))
        peak = max(r.peak_mib for r in rs)
        build = [r.figures["build"] for r in rs if "build" in r.figures]
        query = [r.figures["query"] for r in rs if "query" in r.figures]
        py = by[(nx, "pykdtree")]
        py_query = bp.best([r.figures["query"] for r in py])
        label = name + (f" ({rs[0].figures['workers']})" if "workers" in rs[0].figures else "")
        cells = [f"{nx:.0e}", label, f"{bp.best(build):.3f}" if build else "",
                 f"{bp.best(query):.3f}" if query else "", f"{total:.3f}",
                 f"{100 * bp.spread(end_to_end(rs)):.0f}%", f"{peak:.0f}",
                 f"**{bp.best(end_to_end(py)) / total:.2f}**", f"**{py_query / bp.best(query):.2f}**" if query else ""]
        base = by.get((nx, name + " @" + args.baseline))
        if base is not None:
            cells.append(f"**{peak / max(r.peak_mib for r in base):.2f}**")
            cells.append(f"**{bp.best(end_to_end(base)) / total:.2f}**")
        else:
            cells += ["", ""]
        cells.append("{:.1f}-{:.1f}".format(*loads[nx]))
        print("| " + " | ".join(cells) + " |")

if __name__ == "__main__":
    sys.exit(main())
