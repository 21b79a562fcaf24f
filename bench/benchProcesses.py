"""What the Python benchmarks share: seeded data sets, the baseline build to
compare with, and contenders run as processes of their own, timed and
measured for peak resident memory by the kernel (wait4), taken round-robin so
that a change in the shared machine's speed reaches every contender alike.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


def uniform(n, dim, seed):
    """n points uniform in the unit cube, float64, one point per row."""
    return np.random.default_rng(seed).random((n, dim))


def ensure_baseline(commit, folder):
    """The project at `commit`, built Release in folder/build from the sources
    in folder/src (made with git archive when missing). Returns (src, build)."""
    src = os.path.join(folder, "src")
    build = os.path.join(folder, "build")
    if not os.path.isdir(src):
        os.makedirs(src)
        archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True, stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", src], input=archive.stdout, check=True)
    if not os.path.isfile(os.path.join(build, "tools", "kdsearch", "kdsearch")):
        subprocess.run(["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j8"], check=True, stdout=subprocess.DEVNULL)
    return src, build


class Run:
    """One run of a contender: wall seconds, peak resident MiB, and the
    figures the process printed as the JSON object on its last line."""

    def __init__(self, wall, peak_mib, figures, errors=""):
        self.wall = wall
        self.peak_mib = peak_mib
        self.figures = figures
        self.errors = errors  # what the process wrote to standard error


def run_measured(argv, env=None):
    """Runs argv and returns a Run; its peak memory is the child's own
    (wait4), not the maximum over all children of this process."""
    start = time.perf_counter()
    # Standard error goes to a file, so that neither pipe can fill while the
    # other is read.
    with open(os.devnull, "rb") as devnull, tempfile.TemporaryFile() as errors:
        child = subprocess.Popen(argv, stdin=devnull, stdout=subprocess.PIPE, stderr=errors, env=env)
        out = child.stdout.read()
        child.stdout.close()
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        text = errors.read().decode(errors="replace")
        if child.returncode != 0:
            raise RuntimeError(f"{' '.join(argv[:3])} ... failed ({child.returncode}): {text[-2000:]}")
    lines = out.decode().strip().splitlines()
    figures = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else {}
    return Run(wall, usage.ru_maxrss / 1024.0, figures, text)


def round_robin(contenders, reps, log=sys.stdout):
    """contenders: name -> callable returning a Run. Returns name -> [Run].
    Every other repetition runs the contenders in reverse order, so that no
    contender always follows the same one: on a virtual machine whose freed
    pages go back to the host, a process faults its memory in quickly where
    the one before it has just freed as much, and up to a second more slowly
    (10^7 points) where it has not."""
    runs = {name: [] for name in contenders}
    order = list(contenders.items())
    for rep in range(reps):
        for name, make_run in (order if rep % 2 == 0 else order[::-1]):
            runs[name].append(make_run())
        print(f"  repetition {rep + 1}/{reps} done", file=log, flush=True)
    return runs


def best(values):
    return min(values)


def spread(values):
    """(median - best) / best: how much the repetitions of one figure vary."""
    b = min(values)
    return (statistics.median(values) - b) / b if b > 0 else 0.0
