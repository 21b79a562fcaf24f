"""A tree's host arrays over its life: closing while another thread searches
waits for that search (freeing arrays a call still reads would crash or give
garbage), a search after close is refused, and pickled or copied trees own
arrays of their own, in a fresh process too. The risky steps run in a child
process, so that a fault shows as a failed test and not a dead test run.
"""

import copy
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import brute_force
import kdsearch

SEED = 97531


def run_child(script, *args):
    """Runs `script` in a fresh interpreter with this process's kdsearch."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kdsearch.__file__)))
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, tests_dir]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], env=env,
                          capture_output=True, text=True, timeout=300)


def test_close_waits_for_a_search_running_on_another_thread():
    result = run_child(f"""
        import threading
        import numpy as np
        import kdsearch
        rng = np.random.default_rng({SEED})
        points = rng.random((200_000, 3))
        queries = rng.random((400_000, 3))
        tree = kdsearch.KDTree(points)
        want = kdsearch.KDTree(points).query(queries[:1000], 8)
        got, inside = {{}}, threading.Event()
        name = "call_owned" if hasattr(tree._module, "call_owned") else "call_handles"
        call = getattr(tree._module, name)
        def watched(*args):
            inside.set()  # the search holds the tree's arrays from here on
            return call(*args)
        setattr(tree._module, name, watched)
        def search():
            got["result"] = tree.query(queries, 8)
        worker = threading.Thread(target=search)
        worker.start()
        inside.wait()
        tree.close()
        worker.join()
        for a, b in zip(got["result"], want):
            np.testing.assert_array_equal(a[:1000], b)
        try:
            tree.query(queries[:2], 1)
        except ValueError as error:
            assert "closed" in str(error)
        else:
            raise AssertionError("a search after close was not refused")
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def _tree():
    rng = np.random.default_rng(SEED)
    points, queries = rng.random((500, 3)), rng.random((20, 3))
    return points, queries, kdsearch.KDTree(points, leafsize=8)


def test_a_pickled_tree_searches_in_a_fresh_process(tmp_path):
    points, queries, tree = _tree()
    ties_tree = kdsearch.KDTree.from_arrays(points, tree.arrays())
    path = tmp_path / "trees.pickle"
    path.write_bytes(pickle.dumps((tree, ties_tree, queries)))
    result = run_child("""
        import pickle, sys
        import numpy as np
        import brute_force, kdsearch
        tree, given, queries = pickle.loads(open(sys.argv[1], "rb").read())
        want_dist, want_idx = brute_force.knn(tree.data, queries, 5, 2.0, np.float64)
        for t in (tree, given):
            dist, idx = t.query(queries, 5)
            np.testing.assert_array_equal(idx, want_idx)
            np.testing.assert_array_equal(dist, want_dist)
        assert tree.leafsize == 8 and tree.n == 500
        print("ok")
    """, str(path))
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_a_deep_copy_owns_its_arrays_and_outlives_its_original():
    result = run_child(f"""
        import copy, pickle
        import numpy as np
        import brute_force, kdsearch
        rng = np.random.default_rng({SEED})
        points, queries = rng.random((500, 3)), rng.random((20, 3))
        tree = kdsearch.KDTree(points, leafsize=8)
        copies = [copy.deepcopy(tree), copy.copy(tree), pickle.loads(pickle.dumps(tree))]
        before = kdsearch.live_array_count()
        tree.close()
        assert kdsearch.live_array_count() < before
        want_dist, want_idx = brute_force.knn(points, queries, 5, 2.0, np.float64)
        for c in copies:
            dist, idx = c.query(queries, 5)
            np.testing.assert_array_equal(idx, want_idx)
            np.testing.assert_array_equal(dist, want_dist)
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_a_closed_tree_is_not_copied():
    _, _, tree = _tree()
    tree.close()
    for make in (lambda: copy.deepcopy(tree), lambda: pickle.dumps(tree)):
        with pytest.raises(ValueError, match="closed"):
            make()


def test_the_module_call_does_not_hold_the_interpreter_lock():
    # While a worker thread is inside the module call, the main thread keeps
    # running Python code. With the lock held during the call, no iteration of
    # the main thread could fall in the middle half of the call (measured: none
    # with the lock held); without it, even a heavily loaded machine gives the
    # main thread thousands there. Counting iterations, not comparing speeds,
    # keeps the test independent of the machine's load.
    result = run_child(f"""
        import threading, time
        import numpy as np
        import kdsearch
        rng = np.random.default_rng({SEED})
        tree = kdsearch.KDTree(rng.random((200_000, 3)))
        queries = rng.random((400_000, 3))
        inside, span = threading.Event(), {{}}
        call = tree._module.call_owned
        def watched(*args):
            span["start"] = time.perf_counter()
            inside.set()
            try:
                return call(*args)
            finally:
                inside.clear()
                span["end"] = time.perf_counter()
        tree._module.call_owned = watched
        worker = threading.Thread(target=lambda: tree.query(queries, 8))
        worker.start()
        inside.wait()
        stamps, count = [], 0
        while inside.is_set():
            count += 1
            if count % 64 == 0:
                stamps.append(time.perf_counter())
        worker.join()
        quarter = (span["end"] - span["start"]) / 4
        middle = sum(1 for t in stamps if span["start"] + quarter < t < span["end"] - quarter)
        print("ok" if middle >= 4 else f"held: {{middle}} samples of the main thread inside the call")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stdout + result.stderr
