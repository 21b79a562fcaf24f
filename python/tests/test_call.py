"""kdsearch.call, the host's view: how Python values become host arrays (class,
dimensions and the column-major bytes the module reads), how outputs come
back, how the module's errors and bad Python arguments surface, and that no
host array outlives a call.
"""

import ctypes

import numpy as np
import pytest

import brute_force
import kdsearch
from kdsearch import _host_arrays
from kdsearch._libraries import libraries

ID = "tamsel:KDTreeSearcher:orvik:"


def host_view(value):
    """(class id, dims, raw real bytes, value read back) of the host array `value` becomes."""
    kv = libraries().kv
    handle = _host_arrays.create(_host_arrays.plan(value))
    try:
        dims_pointer = kv.kvGetDimensions(handle)
        dims = tuple(dims_pointer[i] for i in range(kv.kvGetNumberOfDimensions(handle)))
        class_id = kv.kvGetClassIDStored(handle)
        size = kv.kvGetNumberOfElements(handle) * kv.kvGetElementSize(handle)
        raw = ctypes.string_at(kv.kvGetDataPtr(handle), size) if class_id != 1 and size else b""
        return class_id, dims, raw, _host_arrays.to_python(handle)
    finally:
        _host_arrays.destroy(handle)


M = np.arange(1, 7).reshape(2, 3)  # a non-symmetric matrix: a transposed layout shows
INT_CLASSES = [(np.int8, 8), (np.uint8, 9), (np.int16, 10), (np.uint16, 11), (np.int32, 12),
               (np.uint32, 13), (np.int64, 14), (np.uint64, 15)]


@pytest.mark.parametrize("dtype, class_id", [(np.float64, 6), (np.float32, 7), (np.bool_, 3)] + INT_CLASSES,
                         ids=lambda v: getattr(v, "__name__", str(v)))
def test_numeric_classes_keep_their_class_and_column_major_layout(dtype, class_id):
    value = (M % 2 == 0) if dtype is np.bool_ else M.astype(dtype)
    got_class, dims, raw, back = host_view(value)
    assert (got_class, dims) == (class_id, (2, 3))
    assert raw == np.asarray(value).tobytes(order="F")
    assert back.dtype == value.dtype and back.shape == (2, 3)
    np.testing.assert_array_equal(back, value)


@pytest.mark.parametrize("value, class_id, dims, data", [
    (np.array([1.0, 2.0, 3.0]), 6, (3, 1), [1.0, 2.0, 3.0]),          # 1-D is a column
    (np.float32(2.5), 7, (1, 1), [2.5]),                             # numpy scalar keeps its class
    (2.5, 6, (1, 1), [2.5]), (3, 6, (1, 1), [3.0]),                  # Python numbers are doubles
    (True, 3, (1, 1), [True]),
    (None, 6, (0, 0), []),                                           # None is an empty double
    (np.zeros((0, 4), np.float32), 7, (0, 4), []),
    (np.arange(24.0).reshape(2, 3, 4), 6, (2, 3, 4), np.arange(24.0).reshape(2, 3, 4).ravel(order="F")),
    (M.astype(np.float64)[:, ::-2], 6, (2, 2), [3.0, 6.0, 1.0, 4.0]),  # strided view
    (M.astype(">f8"), 6, (2, 3), M.ravel(order="F")),                # foreign byte order
], ids=["1d", "np-scalar", "float", "int", "bool", "none", "empty", "3d", "strided", "big-endian"])
def test_shapes_scalars_and_layouts(value, class_id, dims, data):
    got_class, got_dims, raw, back = host_view(value)
    assert (got_class, got_dims) == (class_id, dims)
    dtype = {6: np.float64, 7: np.float32, 3: np.bool_}[class_id]
    np.testing.assert_array_equal(np.frombuffer(raw, dtype=dtype), np.asarray(data, dtype=dtype))
    assert back.shape == dims


@pytest.mark.parametrize("dtype, class_id", [(np.complex128, 6), (np.complex64, 7)])
def test_complex_arrays_carry_both_parts(dtype, class_id):
    value = (M + 1j * M[::-1]).astype(dtype)
    got_class, dims, raw, back = host_view(value)
    assert (got_class, dims) == (class_id, (2, 3))
    assert raw == value.real.tobytes(order="F")
    assert back.dtype == value.dtype
    np.testing.assert_array_equal(back, value)


@pytest.mark.parametrize("value, text", [("abc", "abc"), ("a\0b", "a\0b"), (b"xy", "xy"),
                                         (np.str_("zé"), "zé"), ("", "")])
def test_text_is_a_char_row_one_byte_per_character(value, text):
    got_class, dims, raw, back = host_view(value)
    assert (got_class, dims) == (4, (1, len(text)))
    assert raw == text.encode("latin-1")
    assert list(back) == [text]


def test_lists_are_cell_columns_nested_and_unset_cells_read_as_none():
    got_class, dims, _, back = host_view([np.float32(1), "ab", None, [np.array([1, 2], np.int16)]])
    assert (got_class, dims) == (1, (4, 1))
    assert back[0].dtype == np.float32 and list(back[1]) == ["ab"] and back[2].shape == (0, 0)
    np.testing.assert_array_equal(back[3][0], np.array([[1], [2]], np.int16))

    kv = libraries().kv
    cell = kv.kvCreateCellMatrix_730(2, 1)
    try:
        kv.kvSetCell_730(cell, 1, _host_arrays.create(_host_arrays.plan(7.0)))
        unset, seven = _host_arrays.to_python(cell)
    finally:
        kv.kvDestroyArray(cell)
    assert unset is None and seven.item() == 7.0


@pytest.mark.parametrize("args, error", [
    ((2, {"a": 1}), TypeError),
    ((2, np.array([1, "a"], dtype=object)), TypeError),
    ((2, np.ones(3, np.float16)), TypeError),
    ((2, [1.0, object()]), TypeError),
    ((2, np.array(["ab", "cd"])), ValueError),   # the host makes one char row only
    ((2, "€"), ValueError),                       # beyond one byte per character
    ((-1,), ValueError),
    (("2",), TypeError),
    ((True,), TypeError),
], ids=["dict", "object", "float16", "object-in-list", "two-strings", "wide-char", "nargout<0",
        "nargout-str", "nargout-bool"])
def test_bad_python_arguments_raise_before_the_host_is_touched(args, error):
    before = kdsearch.live_array_count()
    with pytest.raises(error, match="kdsearch"):
        kdsearch.call(*args)
    assert kdsearch.live_array_count() == before


# ---- calls into the module ------------------------------------------------------


@pytest.fixture(scope="module")
def problem():
    """Fixed-seed points with a module-built tree, in the host's layout."""
    seed = 20261222
    rng = np.random.default_rng(seed)
    points = rng.random((60, 3))
    queries = rng.random((7, 3))
    queries[4, 1] = np.nan
    arrays = kdsearch.KDTree(points, bucket_size=5).arrays()
    return seed, points, queries, arrays


def module_inputs(problem, k=3.0, p=2.0, ties=False, r=None, X=None, Y=None):
    _, points, queries, arrays = problem
    X = points.T if X is None else X
    Y = queries.T if Y is None else Y
    was_nan = np.isnan(Y).any(axis=0) if np.asarray(Y).dtype.kind == "f" else np.zeros(Y.shape[1], bool)
    return [X, Y, k, p, *arrays, was_nan, np.bool_(ties), r]


@pytest.mark.parametrize("p", [2.0, 1.0, np.inf, 3.0])
def test_fixed_k_call_matches_brute_force_in_the_hosts_layout(problem, p):
    seed, points, queries, _ = problem
    idx, dist = kdsearch.call(2, *module_inputs(problem, k=4.0, p=p))
    assert idx.shape == dist.shape == (4, 7) and idx.dtype == np.float64
    want_dist, want_idx = brute_force.knn(points, queries, 4, p, np.float64)
    ok = ~np.isnan(queries).any(axis=1)
    np.testing.assert_array_equal(idx.T[ok] - 1, want_idx[ok], err_msg=f"seed {seed}")
    np.testing.assert_array_equal(dist.T[ok], want_dist[ok], err_msg=f"seed {seed}")
    np.testing.assert_array_equal(idx[:, 4], [1, 2, 3, 4])
    assert np.isnan(dist[:, 4]).all()


def test_radius_and_ties_calls_return_cell_columns_with_unset_cells_for_nan_ties(problem):
    seed, points, queries, _ = problem
    idx, dist = kdsearch.call(2, *module_inputs(problem, k=None, ties=np.zeros((0, 0), bool), r=0.3))
    want_dist, want_idx = brute_force.radius(points, queries, 0.3, 2.0, np.float64)
    assert len(idx) == len(dist) == 7
    for i in range(7):
        if i == 4:
            assert idx[i].shape == dist[i].shape == (1, 0)
            continue
        assert idx[i].shape[0] == 1
        np.testing.assert_array_equal(idx[i][0] - 1, want_idx[i], err_msg=f"seed {seed}, query {i}")
        np.testing.assert_array_equal(dist[i][0], want_dist[i], err_msg=f"seed {seed}, query {i}")

    idx, dist = kdsearch.call(2, *module_inputs(problem, k=2.0, ties=True))
    assert idx[4] is None and dist[4] is None
    assert idx[0].shape == (1, 2)


@pytest.mark.parametrize("change, identifier", [
    (lambda a: a.__setitem__(2, 0.0), "BadNumNN"),
    (lambda a: a.__setitem__(2, 61.0), "NumNNExceedsPoints"),
    (lambda a: a.pop(), "BadNumberOfInputs"),
    (lambda a: a.__setitem__(1, np.zeros((3, 0))), "EmptyXorY"),
    (lambda a: a.__setitem__(1, a[1].astype(np.float32)), "BadInputType"),
    (lambda a: a.__setitem__(0, a[0].astype(np.int32)), "BadInputType"),
    (lambda a: a.__setitem__(1, a[1] + 0j), "SparseOrComplexInput"),
    (lambda a: a.__setitem__(1, np.vstack([a[1], a[1][:1]])), "BadYSize"),
    (lambda a: a.__setitem__(3, None), "EmptyExp"),
    (lambda a: a.__setitem__(4, np.full_like(a[4], 9.0) * (a[4] > 0)), "BadCutDimValue"),
    (lambda a: a.__setitem__(10, a[10].astype(np.float64)), "BadChildrenType"),
    (lambda a: a.__setitem__(11, a[11][:1]), "BadIdxSize"),
    (lambda a: a.__setitem__(13, a[13][:2]), "BadWasNaNYSize"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_module_errors_surface_with_their_identifier(problem, change, identifier):
    inputs = module_inputs(problem)
    change(inputs)
    before = kdsearch.live_array_count()
    with pytest.raises(kdsearch.ModuleError) as raised:
        kdsearch.call(2, *inputs)
    assert raised.value.identifier == ID + identifier
    assert raised.value.message and raised.value.message in str(raised.value)
    assert kdsearch.live_array_count() == before


def test_too_many_outputs_and_load_errors_are_module_errors(problem, tmp_path):
    with pytest.raises(kdsearch.ModuleError) as raised:
        kdsearch.call(3, *module_inputs(problem))
    assert raised.value.identifier == ID + "TooManyOutputs"
    with pytest.raises(kdsearch.ModuleError) as raised:
        kdsearch.call(2, *module_inputs(problem), module=tmp_path / "missing.so")
    assert raised.value.identifier == "kv:loadError"
    with pytest.raises(TypeError):
        kdsearch.call(2, *module_inputs(problem), module=3)


def test_successful_calls_leave_no_host_array_behind(problem):
    before = kdsearch.live_array_count()
    for ties, k, r in [(False, 3.0, None), (True, 3.0, None), (np.zeros((0, 0), bool), None, 0.4)]:
        kdsearch.call(2, *module_inputs(problem, k=k, ties=ties, r=r))
        kdsearch.call(1, *module_inputs(problem, k=k, ties=ties, r=r))
    assert kdsearch.live_array_count() == before


@pytest.mark.parametrize("value", [np.ones((3, 2)), [1.0, "ab"], np.zeros((2, 2), bool)])
def test_a_host_out_of_memory_while_passing_inputs_is_a_memory_error(value):
    # The host's creation calls return null when they fail outside a call (an
    # injected fault here, on each creation in turn): the adapter raises, the
    # process goes on, and nothing made so far stays alive.
    kv = libraries().kv
    kv.kvFailNthAllocation.argtypes = [ctypes.c_uint64]
    before = kdsearch.live_array_count()
    created = 1 if not isinstance(value, list) else 3
    for n in range(1, created + 1):
        kv.kvFailNthAllocation(n)
        try:
            with pytest.raises(MemoryError):
                _host_arrays.create(_host_arrays.plan(value))
        finally:
            kv.kvFailNthAllocation(0)
        assert kdsearch.live_array_count() == before
