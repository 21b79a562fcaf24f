"""The project's shared libraries as seen from Python: where they are and
their C prototypes. An installed package carries them in its folder _lib (pip
builds them with the package); a package used from the source tree finds them
in the build directory. Libraries are loaded once, on first use, so that
``import kdsearch`` works before the build; libkv is loaded with RTLD_GLOBAL
before the others so that every library and the module share one array
registry.
"""

import ctypes
import os
import threading

BUILD_DIR_VARIABLE = "KDSEARCH_BUILD_DIR"

# The libraries an installed package carries (setup.py puts them there).
PACKAGED_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib")

# kvCall.h: kvCALL_ID_CAPACITY and kvCALL_MESSAGE_CAPACITY.
_ID_CAPACITY = 256
_MESSAGE_CAPACITY = 1024

# Where the top-level build puts each library, relative to the build
# directory; a build laid out differently is searched.
_LIBRARY_PATHS = {
    "kv": os.path.join("host", "libkv.so"),
    "qltamsel_res": os.path.join("host", "libqltamsel_res.so"),
    "kvcall": os.path.join("host", "libkvcall.so"),
    "kdtools": os.path.join("tools", "libkdtools.so"),
    "module": os.path.join("gateway", "kdtreesearcher.so"),
}


class CallError(ctypes.Structure):
    _fields_ = [
        ("identifier", ctypes.c_char * _ID_CAPACITY),
        ("message", ctypes.c_char * _MESSAGE_CAPACITY),
    ]


def build_dir():
    """The build directory: $KDSEARCH_BUILD_DIR, else <repo>/build."""
    configured = os.environ.get(BUILD_DIR_VARIABLE)
    if configured:
        return os.path.abspath(configured)
    package_dir = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(os.path.dirname(package_dir)), "build")


def library_dir():
    """Where the libraries are loaded from: the package's own when it carries
    them (an installed package), else the build directory."""
    return PACKAGED_DIR if os.path.isdir(PACKAGED_DIR) else build_dir()


def find_library(name, root=None):
    """Path of one of the project's libraries: in the package's folder of
    libraries, which holds them side by side, or under a build directory."""
    root = library_dir() if root is None else root
    file_name = os.path.basename(_LIBRARY_PATHS[name])
    if root == PACKAGED_DIR:
        packaged = os.path.join(root, file_name)
        if os.path.isfile(packaged):
            return packaged
        raise FileNotFoundError(
            f"kdsearch: the installed package lacks {file_name} in {root}; reinstall it")
    expected = os.path.join(root, _LIBRARY_PATHS[name])
    if os.path.isfile(expected):
        return expected
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = [d for d in subdirs if not d.startswith(".") and d != "CMakeFiles"]
        if file_name in files:
            return os.path.join(directory, file_name)
    raise FileNotFoundError(
        f"kdsearch: cannot find {file_name} under the build directory {root}; build the project "
        f"there first, or set {BUILD_DIR_VARIABLE} to the directory the project was built in")


class Libraries:
    """The loaded libraries with their prototypes declared."""

    def __init__(self, root):
        self.root = root
        global_mode = getattr(os, "RTLD_GLOBAL", ctypes.RTLD_GLOBAL)
        # The array library's functions are short and never wait, so they
        # keep the interpreter lock (PyDLL): a worker thread that dropped it
        # for each of the dozens of them around a module call would queue
        # for it again every time, behind the other workers, and the threads
        # would search one after the other. The module call and the builder
        # (CDLL) run without it.
        self.kv = ctypes.PyDLL(find_library("kv", root), mode=global_mode)
        # The same library's destruction of a module's outputs, which frees
        # one array per result row, runs without the lock, as the call does.
        self.kv_unlocked = ctypes.CDLL(find_library("kv", root), mode=global_mode)
        self.qltamsel_res = ctypes.CDLL(find_library("qltamsel_res", root), mode=global_mode)
        self.kvcall = ctypes.CDLL(find_library("kvcall", root))
        self.kdtools = ctypes.CDLL(find_library("kdtools", root))
        self.module_path = find_library("module", root)
        self._declare()

    def _declare(self):
        p = ctypes.c_void_p
        u32 = ctypes.c_uint32
        kv = self.kv
        signatures = {
            "kvCreateNumericMatrix_730": (p, [u32, u32, ctypes.c_int, ctypes.c_int]),
            "kvCreateNumericArray_730": (p, [u32, ctypes.POINTER(u32), ctypes.c_int, ctypes.c_int]),
            "kvCreateLogicalMatrix_730": (p, [u32, u32]),
            "kvCreateCellMatrix_730": (p, [u32, u32]),
            "kvCreateString": (p, [ctypes.c_char_p]),
            "kvSetCell_730": (ctypes.c_int, [p, u32, p]),
            "kvGetCell": (p, [p, u32]),
            "kvDestroyArray": (None, [p]),
            "kvGetClassIDStored": (ctypes.c_int, [p]),
            "kvGetDataPtr": (p, [p]),
            "kvGetImagData": (p, [p]),
            "kvGetDimensions": (ctypes.POINTER(u32), [p]),
            "kvGetNumberOfDimensions": (u32, [p]),
            "kvGetNumberOfElements": (u32, [p]),
            "kvGetElementSize": (ctypes.c_size_t, [p]),
            "kvLiveArrayCount": (ctypes.c_uint64, []),
            "kvLastErrorIdentifier": (ctypes.c_char_p, []),
            "kvLastErrorMessage": (ctypes.c_char_p, []),
        }
        for name, signature in signatures.items():
            function = getattr(kv, name)
            function.restype, function.argtypes = signature
        self.kv_unlocked.kvDestroyArray.restype = None
        self.kv_unlocked.kvDestroyArray.argtypes = [p]
        # kvIsSparse and kvIsComplex are inline reads with no exported form;
        # ArrayHeader below reads the same fields.
        self.kvcall.kvModuleLoad.restype = p
        self.kvcall.kvModuleLoad.argtypes = [ctypes.c_char_p, ctypes.POINTER(CallError)]
        self.kvcall.kvModuleUnload.restype = None
        self.kvcall.kvModuleUnload.argtypes = [p]
        self.kvcall.kvModuleCall.restype = ctypes.c_int
        self.kvcall.kvModuleCall.argtypes = [p, ctypes.c_int, ctypes.POINTER(p), ctypes.c_int,
                                             ctypes.POINTER(p), ctypes.POINTER(CallError)]
        self.kdtools.kvBuildKdTreeOnThreads.restype = ctypes.c_int
        self.kdtools.kvBuildKdTreeOnThreads.argtypes = [p, u32, ctypes.c_int, u32, ctypes.POINTER(p)]
        self.kdtools.kvCellRowOffsets.restype = ctypes.c_int
        self.kdtools.kvCellRowOffsets.argtypes = [p, ctypes.c_int, p]
        self.kdtools.kvCellRowValues.restype = ctypes.c_int
        self.kdtools.kvCellRowValues.argtypes = [p, ctypes.c_int, p, ctypes.c_uint64]
        # The threaded block search (blockSearch.hpp): the waits run
        # without the interpreter lock, so the main thread sleeps while the
        # module's threads search, and none of them ever needs the lock.
        tools = self.kdtools
        tools.kvBlockSearchStart.restype = p
        tools.kvBlockSearchStart.argtypes = [p, ctypes.POINTER(p), u32, u32, ctypes.c_int, ctypes.POINTER(CallError)]
        tools.kvBlockSearchBlocks.restype = u32
        tools.kvBlockSearchBlocks.argtypes = [p]
        u64 = ctypes.POINTER(ctypes.c_uint64)
        tools.kvBlockSearchWait.restype = ctypes.c_int
        tools.kvBlockSearchWait.argtypes = [p, u32, u64, u64, ctypes.POINTER(CallError)]
        tools.kvBlockSearchNext.restype = ctypes.c_int
        tools.kvBlockSearchNext.argtypes = [p, ctypes.POINTER(u32), u64, u64, ctypes.POINTER(CallError)]
        tools.kvBlockSearchTake.restype = ctypes.c_int
        tools.kvBlockSearchTake.argtypes = [p, u32, p, p, p, p]
        tools.kvBlockSearchEnd.restype = None
        tools.kvBlockSearchEnd.argtypes = [p]
        self.kdtools.kvCellRowPairs.restype = ctypes.c_int
        self.kdtools.kvCellRowPairs.argtypes = [p, ctypes.c_int, p, p, p, ctypes.c_uint64,
                                                ctypes.POINTER(ctypes.c_uint64)]
        self.kdtools.kvGatherRows.restype = ctypes.c_int
        self.kdtools.kvGatherRows.argtypes = [p, ctypes.c_uint64, ctypes.c_uint64, p, ctypes.c_uint64, p]


class ArrayHeader(ctypes.Structure):
    """The leading fields of a kvArray (kv.h), which modules read inline."""
    _fields_ = [
        ("classId", ctypes.c_int),
        ("realData", ctypes.c_void_p),
        ("imagData", ctypes.c_void_p),
        ("sparse", ctypes.c_uint8),
        ("complexFlag", ctypes.c_uint8),
    ]


_lock = threading.Lock()
_loaded = None


def libraries():
    """The libraries of the package or the build directory, loaded on first use.

    One process holds one build's libraries: a second libkv loaded globally
    would make two array registries that do not know each other's arrays, so
    where they are is looked up once, on the first call.
    """
    global _loaded
    # Asked for every host array a call reads, so the loaded libraries are
    # returned without looking for them again.
    loaded = _loaded
    if loaded is not None:
        return loaded
    root = library_dir()
    with _lock:
        if _loaded is None:
            _loaded = Libraries(root)
        elif _loaded.root != root:
            raise RuntimeError(
                f"kdsearch: the libraries of {_loaded.root} are already loaded; "
                f"{BUILD_DIR_VARIABLE} cannot switch to {root} within one process")
        return _loaded
