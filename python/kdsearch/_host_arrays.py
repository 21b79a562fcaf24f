"""Python values as host arrays and back. Host arrays are column-major and own
their storage, so an input is written straight into the storage the host
allocated, through a numpy view of it: one pass over the data, whatever the
numpy array's strides or byte order, and no intermediate copy. Every array
made here is destroyed by its maker; an output is copied into numpy and then
destroyed, so no host array outlives the Python call that made it.
"""

import ctypes
import numbers

import numpy as np

from ._libraries import ArrayHeader, libraries

CELL, LOGICAL, CHAR, DOUBLE, SINGLE = 1, 3, 4, 6, 7
_REAL, _COMPLEX = 0, 1
_UINT32_MAX = 2**32 - 1

# numpy (kind, item size) to host class; complex kinds map to the class of
# their parts.
_CLASS_OF = {
    ("f", 8): DOUBLE, ("f", 4): SINGLE,
    ("c", 16): DOUBLE, ("c", 8): SINGLE,
    ("i", 1): 8, ("u", 1): 9, ("i", 2): 10, ("u", 2): 11,
    ("i", 4): 12, ("u", 4): 13, ("i", 8): 14, ("u", 8): 15,
}
_DTYPE_OF = {
    DOUBLE: np.dtype(np.float64), SINGLE: np.dtype(np.float32), LOGICAL: np.dtype(np.bool_),
    8: np.dtype(np.int8), 9: np.dtype(np.uint8), 10: np.dtype(np.int16), 11: np.dtype(np.uint16),
    12: np.dtype(np.int32), 13: np.dtype(np.uint32), 14: np.dtype(np.int64), 15: np.dtype(np.uint64),
}


class _Numeric:
    """A numeric, logical or char input, checked and ready to be created."""

    def __init__(self, class_id, array, dims):
        self.class_id = class_id
        self.array = array
        self.dims = dims


class _Cell:
    def __init__(self, elements):
        self.elements = elements


def _host_dims(shape):
    """Host dimensions of a numpy shape: at least two, a 1-D array a column."""
    if len(shape) == 0:
        dims = (1, 1)
    elif len(shape) == 1:
        dims = (shape[0], 1)
    else:
        dims = tuple(shape)
    count = 1
    for d in dims:
        count *= d
    if max(dims) > _UINT32_MAX or count > _UINT32_MAX:
        raise ValueError(f"kdsearch: an array of shape {shape} is too large for the host "
                         f"(at most {_UINT32_MAX} elements)")
    return dims


def _char_rows(value):
    """Text as a 1-by-n char row, one byte per character as the host stores it."""
    rows = [value] if isinstance(value, (str, bytes)) else list(value.reshape(-1))
    encoded = []
    for row in rows:
        if isinstance(row, str):
            try:
                row = row.encode("latin-1")
            except UnicodeEncodeError:
                raise ValueError("kdsearch: the host stores one byte per character; "
                                 f"{row!r} has characters beyond U+00FF") from None
        encoded.append(bytes(row))
    # libkv makes char arrays of one row only (kvCreateString).
    if len(encoded) != 1:
        raise ValueError("kdsearch: the host makes char arrays of one row only; pass a single string")
    row = np.frombuffer(encoded[0], dtype=np.uint8).reshape(1, -1)
    return _Numeric(CHAR, row, _host_dims(row.shape))


class _Gathered:
    """Rows `positions` of the C-ordered points `source` (n, m), as the m by
    count host array of one point per column."""

    def __init__(self, source, positions):
        self.source = source
        self.positions = positions
        self.class_id = _CLASS_OF[(source.dtype.kind, source.dtype.itemsize)]
        self.dims = _host_dims((source.shape[1], positions.size))


def gathered(source, positions):
    """Describes source[positions].T as a host array, to be gathered straight
    into the host's storage: no intermediate copy of the rows."""
    return _Gathered(np.ascontiguousarray(source), np.ascontiguousarray(positions, dtype=np.int64))


def _gather_into(handle, description):
    # The host's column-major m by count storage is the C-ordered count by m
    # rows, filled in one pass in C (numpy's take moves each row by a call).
    source, positions = description.source, description.positions
    lib = libraries()
    if lib.kdtools.kvGatherRows(source.ctypes.data, source.shape[0], source.dtype.itemsize * source.shape[1],
                                positions.ctypes.data, positions.size, lib.kv.kvGetDataPtr(handle)) != 0:
        raise IndexError("kdsearch: a gathered row is not a row of the points")


def plan(value):
    """Checks one Python value and describes the host array it becomes.

    Nothing is created, so a bad argument raises before the host is touched.
    """
    if value is None:
        return _Numeric(DOUBLE, np.zeros((0, 0)), (0, 0))
    if isinstance(value, list):
        return _Cell([plan(v) for v in value])
    if isinstance(value, (str, bytes)):
        return _char_rows(value)
    if isinstance(value, (bool, np.bool_)):
        return _Numeric(LOGICAL, np.asarray(value), (1, 1))
    if isinstance(value, numbers.Number) and not isinstance(value, np.generic):
        # A Python number is a host double, as a literal is in the host.
        if isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real):
            return _Numeric(DOUBLE, np.asarray(value, dtype=np.complex128), (1, 1))
        return _Numeric(DOUBLE, np.asarray(float(value)), (1, 1))
    if not isinstance(value, (np.ndarray, np.generic)):
        raise TypeError(f"kdsearch: cannot pass a {type(value).__name__} to the module; pass a numpy "
                        "array, a number, a str, a list (a cell array) or None (an empty double)")
    array = np.asarray(value)
    kind = array.dtype.kind
    if kind in "US":
        if array.ndim > 1:
            raise ValueError("kdsearch: a str array passed to the module must hold a single string")
        return _char_rows(array)
    if kind == "b":
        return _Numeric(LOGICAL, array, _host_dims(array.shape))
    class_id = _CLASS_OF.get((kind, array.dtype.itemsize))
    if class_id is None:
        raise TypeError(f"kdsearch: numpy arrays of dtype {array.dtype} have no host class; use float64, "
                        "float32, complex, bool, int8..int64, uint8..uint64 or str")
    return _Numeric(class_id, array, _host_dims(array.shape))


def _view(pointer, dtype, dims):
    """A column-major numpy view of host storage."""
    count = 1
    for d in dims:
        count *= d
    buffer = (ctypes.c_char * (count * dtype.itemsize)).from_address(pointer)
    return np.frombuffer(buffer, dtype=dtype).reshape(dims, order="F")


def _host_failure():
    """The exception for the libkv call that just failed (a null creation or a
    refused store): MemoryError when the host ran out of memory."""
    kv = libraries().kv
    identifier = (kv.kvLastErrorIdentifier() or b"").decode("utf-8", errors="replace")
    message = (kv.kvLastErrorMessage() or b"").decode("utf-8", errors="replace")
    if identifier == "kv:outOfMemory":
        return MemoryError(f"kdsearch: the host is out of memory: {message}")
    return ValueError(f"kdsearch: the host refused the array ({identifier}): {message}")


def _created(handle):
    if not handle:
        raise _host_failure()
    return handle


def create(description):
    """The host array a plan describes; the caller owns (and destroys) it."""
    kv = libraries().kv
    if isinstance(description, _Cell):
        cell = _created(kv.kvCreateCellMatrix_730(len(description.elements), 1))
        try:
            for i, element in enumerate(description.elements):
                handle = create(element)
                if kv.kvSetCell_730(cell, i, handle) != 0:
                    kv.kvDestroyArray(handle)
                    raise _host_failure()
        except BaseException:
            kv.kvDestroyArray(cell)
            raise
        return cell
    if isinstance(description, _Gathered):
        c_dims = (ctypes.c_uint32 * 2)(*description.dims)
        handle = _created(kv.kvCreateNumericArray_730(2, c_dims, description.class_id, _REAL))
        if description.positions.size:
            try:
                _gather_into(handle, description)
            except BaseException:
                kv.kvDestroyArray(handle)
                raise
        return handle
    array, dims = description.array, description.dims
    is_complex = array.dtype.kind == "c"
    if description.class_id == LOGICAL and len(dims) == 2:
        handle = _created(kv.kvCreateLogicalMatrix_730(dims[0], dims[1]))
    elif description.class_id == CHAR:
        # Made blank and then overwritten, so that text holding a NUL byte
        # keeps its length (kvCreateString measures with strlen).
        handle = _created(kv.kvCreateString(b" " * dims[1]))
    else:
        c_dims = (ctypes.c_uint32 * len(dims))(*dims)
        handle = _created(kv.kvCreateNumericArray_730(len(dims), c_dims, description.class_id,
                                                      _COMPLEX if is_complex else _REAL))
    if array.size == 0:
        return handle
    try:
        dtype = np.dtype(np.uint8) if description.class_id == CHAR else _DTYPE_OF[description.class_id]
        real = _view(kv.kvGetDataPtr(handle), dtype, dims)
        shaped = array.reshape(dims, order="F") if array.ndim != len(dims) else array
        if is_complex:
            real[...] = shaped.real
            _view(kv.kvGetImagData(handle), dtype, dims)[...] = shaped.imag
        else:
            real[...] = shaped
    except BaseException:
        kv.kvDestroyArray(handle)
        raise
    return handle


def to_python(handle):
    """Copies a host array into Python: numpy for numeric, logical and char
    arrays, a list (column-major order) for a cell, None for a null handle."""
    if not handle:
        return None
    kv = libraries().kv
    class_id = kv.kvGetClassIDStored(handle)
    ndim = kv.kvGetNumberOfDimensions(handle)
    dims_pointer = kv.kvGetDimensions(handle)
    dims = tuple(dims_pointer[i] for i in range(ndim))
    count = kv.kvGetNumberOfElements(handle)
    if class_id == CELL:
        return [to_python(kv.kvGetCell(handle, i)) for i in range(count)]
    header = ArrayHeader.from_address(handle)
    if header.sparse:
        raise ValueError("kdsearch: the module returned a sparse array, which the adapter does not read")
    if class_id == CHAR:
        if count == 0:
            return np.array([""] * dims[0], dtype="<U1")
        chars = _view(kv.kvGetDataPtr(handle), np.dtype(np.uint8), (dims[0], count // dims[0]))
        return np.array([bytes(row).decode("latin-1") for row in chars])
    dtype = _DTYPE_OF.get(class_id)
    if dtype is None:
        raise ValueError(f"kdsearch: the module returned an array of host class {class_id}, "
                         "which has no numpy counterpart")
    if count == 0:
        return np.zeros(dims, dtype=dtype, order="F")
    real = _view(kv.kvGetDataPtr(handle), dtype, dims).copy(order="F")
    if header.complexFlag and header.imagData:
        imag = _view(kv.kvGetImagData(handle), dtype, dims)
        return (real + 1j * imag).astype(np.result_type(dtype, np.complex64), order="F")
    return real


def cell_offsets(handle, dtype):
    """Where the rows of a cell column of real `dtype` rows start when laid
    end to end: row i is [offsets[i], offsets[i + 1]). An unset element reads
    as an empty row. One pass in C, none per row here."""
    lib = libraries()
    offsets = np.empty(int(lib.kv.kvGetNumberOfElements(handle)) + 1, dtype=np.uint64)
    if lib.kdtools.kvCellRowOffsets(handle, _class_of(dtype), offsets.ctypes.data) != 0:
        raise ValueError(f"kdsearch: the module returned a cell that does not hold rows of {dtype} values")
    return offsets.astype(np.intp)


def cell_values(handle, dtype, offsets):
    """The values of a cell column's rows end to end (offsets from
    cell_offsets of the same cell or of one with rows of the same lengths)."""
    values = np.empty(int(offsets[-1]), dtype=dtype)
    if libraries().kdtools.kvCellRowValues(handle, _class_of(dtype), values.ctypes.data, values.size) != 0:
        raise ValueError("kdsearch: the module returned a cell whose rows cannot be read")
    return values


def cell_pairs(handle, dtype, row_points, guess):
    """The pairs (row_points[i], j) for every 1-based point number j + 1 in
    row i of a cell column of real `dtype` rows with j > row_points[i]:
    (first, second), int64, row by row, each row's j ascending. One pass in C when they number at
    most `guess`, else two."""
    kdtools = libraries().kdtools
    row_points = np.ascontiguousarray(row_points, dtype=np.int64)
    needed = ctypes.c_uint64(0)
    capacity = max(int(guess), 0)
    while True:
        first = np.empty(capacity, dtype=np.int64)
        second = np.empty(capacity, dtype=np.int64)
        status = kdtools.kvCellRowPairs(handle, _class_of(dtype), row_points.ctypes.data, first.ctypes.data,
                                        second.ctypes.data, capacity, ctypes.byref(needed))
        if status != 0:
            raise ValueError("kdsearch: the module returned a cell whose rows are not point numbers")
        if needed.value <= capacity:
            return first[:needed.value], second[:needed.value]
        capacity = needed.value


def _class_of(dtype):
    dtype = np.dtype(dtype)
    return _CLASS_OF[(dtype.kind, dtype.itemsize)]


def destroy(handle):
    if handle:
        libraries().kv.kvDestroyArray(handle)


def destroy_unlocked(handle):
    """destroy without the interpreter lock: for arrays that may hold many
    others (a module's cell outputs), whose freeing other threads need not
    wait for."""
    if handle:
        libraries().kv_unlocked.kvDestroyArray(handle)
