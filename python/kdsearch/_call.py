"""Calling the module as the host does: Python values in, Python values out,
a raised error as ModuleError. Every host array a call makes, inputs and
outputs alike, is destroyed before the call returns or raises.
"""

import ctypes
import os
import threading

from . import _host_arrays
from ._libraries import CallError, libraries


class ModuleError(RuntimeError):
    """An error the module (or the call layer) raised; ``identifier`` names it,
    e.g. "tamsel:KDTreeSearcher:orvik:BadNumNN"."""

    def __init__(self, identifier, message):
        super().__init__(f"{message} [{identifier}]")
        self.identifier = identifier
        self.message = message


def _decode(raw):
    return raw.decode("utf-8", errors="replace")


class Module:
    """A search module loaded by path; it stays loaded for the process."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        lib = libraries()
        error = CallError()
        self._handle = lib.kvcall.kvModuleLoad(os.fsencode(self.path), ctypes.byref(error))
        if not self._handle:
            raise ModuleError(_decode(error.identifier), _decode(error.message))

    @property
    def handle(self):
        """The loaded module as the call layer knows it (a kvModule pointer)."""
        return self._handle

    def call_handles(self, nargout, handles):
        """Calls kvxFunction with borrowed host arrays; returns the outputs as
        Python values, one per requested output (None where nothing was set)."""
        outputs = self.call_owned(nargout, handles)
        try:
            return tuple(_host_arrays.to_python(h) for h in outputs)
        finally:
            for h in outputs:
                _host_arrays.destroy(h)

    def call_owned(self, nargout, handles):
        """Calls kvxFunction with borrowed host arrays; returns the output
        handles (max(nargout, 1) of them, None where nothing was set), which
        the caller destroys. The interpreter lock is released during the call."""
        lib = libraries()
        slots = max(nargout, 1)
        outputs = (ctypes.c_void_p * slots)()
        inputs = (ctypes.c_void_p * max(len(handles), 1))(*handles)
        error = CallError()
        status = lib.kvcall.kvModuleCall(self._handle, nargout, outputs, len(handles), inputs,
                                         ctypes.byref(error))
        if status != 0:
            raise ModuleError(_decode(error.identifier), _decode(error.message))
        return [outputs[i] for i in range(slots)]


_modules = {}
_modules_lock = threading.Lock()


def load_module(path=None):
    """The module at `path` (default: the build's kdtreesearcher.so), loaded once."""
    path = os.path.abspath(libraries().module_path if path is None else os.fspath(path))
    with _modules_lock:
        if path not in _modules:
            _modules[path] = Module(path)
        return _modules[path]


def _resolve(module):
    if module is None or isinstance(module, (str, bytes, os.PathLike)):
        return load_module(module)
    if isinstance(module, Module):
        return module
    raise TypeError(f"kdsearch: module must be a path or a kdsearch.Module, not {type(module).__name__}")


def call(nargout, *inputs, module=None):
    """Calls the module's kvxFunction with `inputs` and returns its outputs.

    numpy arrays keep their class (2-D column-major; 1-D as a column, a
    scalar 1-by-1), a list is a cell column, None an empty double, a str a
    char row, a Python number a double. The result is a tuple with one entry
    per requested output (one entry when nargout is 0): numpy arrays, lists
    for cell arrays, None for a slot or cell the module left unset.
    """
    if isinstance(nargout, bool) or not isinstance(nargout, int):
        raise TypeError(f"kdsearch: nargout must be an int, not {type(nargout).__name__}")
    if nargout < 0:
        raise ValueError(f"kdsearch: nargout must be 0 or more, not {nargout}")
    descriptions = [_host_arrays.plan(value) for value in inputs]
    target = _resolve(module)
    handles = []
    try:
        for description in descriptions:
            handles.append(_host_arrays.create(description))
        return target.call_handles(nargout, handles)
    finally:
        for handle in handles:
            _host_arrays.destroy(handle)
