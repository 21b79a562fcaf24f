"""kdsearch: the exact nearest-neighbour search module, called from Python.

``KDTree`` is numpy's view (points as rows, 0-based indices) and a drop-in
for scipy.spatial.cKDTree; ``call`` is the host's view (any inputs to
kvxFunction, its outputs back). The shared libraries are those of the
project's build, found under $KDSEARCH_BUILD_DIR (default: <repo>/build) and
loaded on first use.
"""

from ._call import Module, ModuleError, call, load_module
from ._kdtree import KDTree, TreeArrays
from ._libraries import BUILD_DIR_VARIABLE, build_dir


def live_array_count():
    """Host arrays alive in this process (a leak check for tests)."""
    from ._libraries import libraries
    return int(libraries().kv.kvLiveArrayCount())


__all__ = ["KDTree", "Module", "ModuleError", "TreeArrays", "call", "load_module", "build_dir",
           "live_array_count", "BUILD_DIR_VARIABLE"]
