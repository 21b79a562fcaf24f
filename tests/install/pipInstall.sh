#!/usr/bin/env bash
# Installs the Python package as its README says, offline with the system
# Python, into a throw-away virtual environment, and uses it from another
# folder with no PYTHONPATH, build directory or sources left to fall back on:
#   pip    pip install --no-build-isolation --no-index ./python
#   build  python -m build --no-isolation ./python (an sdist, then the wheel
#          built from the sdist alone), and pip installs that wheel
# The sources are copied first so that the build leaves nothing in the source
# tree; everything lives in a temporary folder removed whatever the outcome.
# Usage: pipInstall.sh pip|build SOURCE_DIR PYTHON
set -euo pipefail
mode=$1 source=$(cd "$2" && pwd) python=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kdsearch-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Only the parts of the project that setup.py puts into an sdist (its
# PROJECT_PARTS) and python/: the package must build from those alone.
mkdir "$work/src"
tar -C "$source" --exclude=./python/build --exclude=./python/dist --exclude='*.egg-info' --exclude=__pycache__ \
  -cf - ./CMakeLists.txt ./cmake ./host ./gateway ./search ./tools ./python | tar -C "$work/src" -xf -
"$python" -m venv --system-site-packages "$work/venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
pip=("$work/venv/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir -q)
case $mode in
pip) "${pip[@]}" "$work/src/python" ;;
build)
  "$python" -m build --no-isolation --outdir "$work/dist" "$work/src/python" >/dev/null
  "${pip[@]}" "$work"/dist/kdsearch-*.whl
  ;;
*) echo "usage: pipInstall.sh pip|build SOURCE_DIR PYTHON" >&2; exit 2 ;;
esac
rm -rf "$work/src" "$work/dist"

# The oracle is the tests' brute-force search, from the original tree; only
# its folder is put on the path, not the package's.
cd "$work"
PYTHONDONTWRITEBYTECODE=1 env -u PYTHONPATH -u KDSEARCH_BUILD_DIR -u KDSEARCH_MODULE "$work/venv/bin/python" - "$source/python/tests" "$work/venv" <<'PYTHON'
import os
import sys

tests, venv = sys.argv[1], sys.argv[2]
sys.path.append(tests)
import numpy as np

import kdsearch
from kdsearch._libraries import libraries
from brute_force import knn

package = os.path.dirname(kdsearch.__file__)
assert package.startswith(venv + os.sep), f"kdsearch imported from {package}, not from the environment"
sources = os.path.join(os.path.dirname(tests), "kdsearch")
missing = [os.path.relpath(os.path.join(folder, name), sources)
           for folder, _, names in os.walk(sources) for name in names if name.endswith(".py")
           if not os.path.isfile(os.path.join(package, os.path.relpath(folder, sources), name))]
assert not missing, f"the installed package lacks {missing}"
loaded = libraries()
assert loaded.root == os.path.join(package, "_lib"), f"libraries loaded from {loaded.root}"
assert os.path.dirname(loaded.module_path) == loaded.root, f"module loaded from {loaded.module_path}"

rng = np.random.default_rng(20261224)
points, queries = rng.random((2000, 3)), rng.random((50, 3))
dist, idx = kdsearch.KDTree(points).query(queries, k=4)
expected_dist, expected_idx = knn(points, queries, 4, 2, np.float64)
assert np.array_equal(idx, expected_idx) and np.array_equal(dist, expected_dist), "wrong neighbours"
print(f"kdsearch installed into {package}: 50 queries, K = 4, as the brute-force search")
PYTHON
