"""The checks every argument from a user passes before anything reaches the
module, with scipy.spatial's kinds of error: ValueError for a value out of
range or a wrong shape, TypeError for a wrong type. Messages name the
argument and what it must be.
"""

import numbers

import numpy as np


def _real_array(name, value):
    """`value` as a numpy array of real numbers (bool and integers included)."""
    array = np.asarray(value)
    kind = array.dtype.kind
    if kind in "US":
        raise ValueError(f"kdsearch: {name} must hold numbers, not text ({array.dtype})")
    if kind == "c":
        raise TypeError(f"kdsearch: {name} must hold real numbers, not complex ({array.dtype})")
    if kind == "O":
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"kdsearch: {name} must hold real numbers") from None
    elif kind not in "fiub":
        raise TypeError(f"kdsearch: {name} must hold real numbers, not dtype {array.dtype}")
    return array


def points(data):
    """The tree's points as a C-ordered (n, m) array: float32 stays float32,
    every other real type becomes float64."""
    array = _real_array("data", data)
    if array.ndim != 2:
        raise ValueError(f"kdsearch: data must be 2-D (n points by m coordinates), not of shape {array.shape}")
    if array.shape[1] == 0:
        raise ValueError(f"kdsearch: data must have at least one coordinate per point, not shape {array.shape}")
    dtype = np.float32 if array.dtype == np.float32 else np.float64
    return np.array(array, dtype=dtype, order="C")


def queries(x, m, dtype):
    """Query points with the last axis of length m, as (rows, leading shape):
    rows a C-ordered (count, m) array of `dtype`."""
    array = _real_array("x", x)
    if array.ndim == 0 or array.shape[-1] != m:
        raise ValueError(f"kdsearch: x must consist of vectors of length {m} but has shape {array.shape}")
    lead = array.shape[:-1]
    return np.ascontiguousarray(array.reshape(-1, m), dtype=dtype), lead


def integer(name, value, minimum):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"kdsearch: {name} must be an int, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"kdsearch: {name} must be at least {minimum}, not {value}")
    return int(value)


def real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"kdsearch: {name} must be a real number, not {type(value).__name__}")
    return float(value)


def exponent(p):
    """The Minkowski exponent: positive (inf for the largest coordinate
    difference); exponents below 1 are taken as they are, a sum of powers."""
    p = real("p", p)
    if not p > 0:
        raise ValueError(f"kdsearch: p must be a positive number or inf, not {p}")
    return p


def non_negative(name, value):
    """A distance-like scalar: 0 or more, inf allowed, NaN not."""
    value = real(name, value)
    if not value >= 0:
        raise ValueError(f"kdsearch: {name} must be 0 or more, not {value}")
    return value


def radii(name, r, shape):
    """r as a float64 array broadcast to `shape`, every entry 0 or more."""
    array = _real_array(name, r)
    if array.dtype.kind == "b":
        raise TypeError(f"kdsearch: {name} must be a number or an array of numbers, not bool")
    array = array.astype(np.float64)
    try:
        array = np.broadcast_to(array, shape)
    except ValueError:
        raise ValueError(f"kdsearch: {name} of shape {array.shape} does not broadcast to the "
                         f"queries' shape {shape}") from None
    if not (array >= 0).all():
        bad = array[~(array >= 0)].flat[0]
        raise ValueError(f"kdsearch: {name} must be 0 or more, not {bad}")
    return array


def flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"kdsearch: {name} must be a bool, not {type(value).__name__}")
    return bool(value)


def neighbour_counts(k):
    """k as scipy takes it: an int (the k nearest, the last axis squeezed when
    k is 1) or a sequence of ranks (the columns it names). Returns (ranks,
    squeeze): ranks a 1-D intp array of 1-based ranks."""
    if isinstance(k, (bool, np.bool_)):
        raise TypeError("kdsearch: k must be an int or a sequence of ints, not bool")
    if isinstance(k, numbers.Integral):
        k = int(k)
        if k < 1:
            raise ValueError(f"kdsearch: k must be at least 1, not {k}")
        return np.arange(1, k + 1, dtype=np.intp), k == 1
    array = np.asarray(k)
    if array.ndim != 1 or array.size == 0 or array.dtype.kind not in "iu":
        raise TypeError("kdsearch: k must be an int or a non-empty 1-D sequence of ints")
    if (array < 1).any():
        raise ValueError(f"kdsearch: every k must be at least 1, not {int(array.min())}")
    return array.astype(np.intp), False


def choice(name, value, allowed):
    if value not in allowed:
        raise ValueError(f"kdsearch: {name} must be one of {', '.join(map(repr, allowed))}, not {value!r}")
    return value


def rows_holding_nan(rows):
    """Whether each row holds a NaN. For few columns, or'ing them one by one
    took a fifth of the time of any(axis=1), which reduces along a short
    axis row by row (10^6 rows of 3)."""
    nan = np.isnan(rows)
    if not 0 < nan.shape[1] <= 16:
        return nan.any(axis=1)
    out = nan[:, 0].copy()
    for j in range(1, nan.shape[1]):
        out |= nan[:, j]
    return out
