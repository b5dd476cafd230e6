"""The mistakes users make with the arguments, and what the error tells them.

The message of every error stays exactly as it is; the exception carries a
note (PEP 678) that names the function and the argument and says what is
expected, in NumPy terms, and how to get there.
"""
import numpy as np
import pytest

from conftest import load

gaussian = load("gaussian")
peakscan = load("peakscan")
deconvolution = load("deconvolution")
rowblend = load("rowblend")


def counts(n):
    return np.random.default_rng(0).poisson(50.0, n)  # int64, as rng.poisson gives them


def read_only(a):
    a = np.array(a, dtype=np.float64)
    a.flags.writeable = False
    return a


def response(n):
    return np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int32), np.ones(n)


def em(y=None, offsets=None, indices=None, values=None, sensitivity=None, **options):
    n = 4
    o, i, v = response(n)
    return lambda: deconvolution.ML_EM_cy(
        np.ones(n) if y is None else y, o if offsets is None else offsets,
        i if indices is None else indices, v if values is None else values,
        np.ones(n) if sensitivity is None else sensitivity, **options)


def model(x=np.linspace(0.0, 10.0, 11), params=np.array([1.0, 5.0, 2.0])):
    return lambda: gaussian.multi_gaussian_cy(x, params)


E = np.linspace(100.0, 400.0, 5)

MISTAKES = [
    # (what, call, exception, message, note)
    ("a list for an array", model(x=[0.0, 1.0, 2.0]), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got list)",
     "argument 'x' of multi_gaussian_cy must be a 1-D float64 array (got list); "
     "convert with np.asarray(x, dtype=np.float64)"),
    ("None for an array", model(params=None), TypeError,
     "Argument 'params' has incorrect type (expected numpy.ndarray, got NoneType)",
     "argument 'params' of multi_gaussian_cy must be a 1-D float64 array (got None); "
     "convert with np.asarray(params, dtype=np.float64)"),
    ("float32 samples", model(x=np.ones(3, np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'",
     "argument 'x' of multi_gaussian_cy must be a 1-D float64 array (got float32); "
     "convert with np.asarray(x, dtype=np.float64)"),
    ("integer counts from rng.poisson", em(y=counts(4)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'long'",
     "argument 'y' of ML_EM_cy must be a 1-D float64 array (got int64); "
     "convert with np.asarray(y, dtype=np.float64)"),
    ("int64 channel indices", em(indices=np.arange(4)), ValueError,
     "Buffer dtype mismatch, expected 'int32_t' but got 'long'",
     "argument 'indices' of ML_EM_cy must be a 1-D int32 array (got int64); "
     "convert with np.asarray(indices, dtype=np.int32)"),
    ("big-endian data", lambda: peakscan.peakscan_peak_search_cy(np.ones(5, ">f8")), ValueError,
     "Big-endian buffer not supported on little-endian compiler",
     "argument 'y_d2' of peakscan_peak_search_cy must be a 1-D float64 array "
     "(got big-endian float64); convert with np.asarray(y_d2, dtype=np.float64)"),
    ("a list where any buffer would do", lambda: peakscan.peakscan_peak_search_cy([1.0, 2.0]),
     TypeError, "a bytes-like object is required, not 'list'",
     "argument 'y_d2' of peakscan_peak_search_cy must be a 1-D float64 array (got list); "
     "convert with np.asarray(y_d2, dtype=np.float64)"),
    ("a read-only array where a writable one is needed",
     lambda: deconvolution.build_gaussian_response(read_only(E), np.ones(5)), ValueError,
     "buffer source array is read-only",
     "argument 'axis' of build_gaussian_response must be a writable 1-D float64 array "
     "(got a read-only float64 array); pass a writable copy, np.array(axis, dtype=np.float64)"),
    ("a 2-D array where a row is needed", model(x=np.ones((3, 4))), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)",
     "argument 'x' of multi_gaussian_cy must be a 1-D float64 array (got a 2-D array); "
     "pass one row, or np.ravel() of it"),
    ("one row where a matrix is needed",
     lambda: rowblend.rowblend_cy(np.ones(5), E, E, E, E), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)",
     "argument 'response_matrix' of rowblend_cy must be a 2-D float64 array (got a 1-D array); "
     "pass a two-dimensional array, one row per reference energy"),
    ("an integer where a flag is needed", em(reg_tikhonov=1), TypeError,
     "Argument 'reg_tikhonov' has incorrect type (expected bool, got int)",
     "argument 'reg_tikhonov' of ML_EM_cy must be True, False or None (got int); "
     "pass bool(reg_tikhonov)"),
    ("too many iterations", em(iterations=2**31), OverflowError,
     "value too large to convert to int",
     "argument 'iterations' of ML_EM_cy must be an integer from -2147483648 to 2147483647 "
     "(got 2147483648)"),
    ("a string for a number",
     lambda: deconvolution.richardson_lucy_cy(E, np.ones(5), "0.05", np.ones(5)), TypeError,
     "must be real number, not str",
     "argument 'k' of richardson_lucy_cy must be a real number (got str); pass float(k)"),
    # Short arrays, met by the functions' own work.
    ("widths shorter than the axis",
     lambda: deconvolution.build_gaussian_response(E.copy(), np.ones(3)), IndexError,
     "Out of bounds on buffer access (axis 0)",
     "argument 'sigma' of build_gaussian_response needs at least len(axis) = 5 elements "
     "(got 3)"),
    ("energies shorter than the spectrum",
     lambda: deconvolution.richardson_lucy_cy(E[:3].copy(), np.ones(5), 0.05, np.ones(5)),
     IndexError, "Out of bounds on buffer access (axis 0)",
     "arguments 'x' and 'y' of richardson_lucy_cy must have the same length (got 3 and 5)"),
    ("energies longer than the spectrum",
     lambda: deconvolution.richardson_lucy_cy(E.copy(), np.ones(3), 0.05, np.ones(3)),
     IndexError, "Out of bounds on buffer access (axis 0)",
     "arguments 'x' and 'y' of richardson_lucy_cy must have the same length (got 5 and 3)"),
    ("a short sensitivity", em(sensitivity=np.ones(3)), IndexError,
     "sensitivity[3] is outside sensitivity (length 3)",
     "argument 'sensitivity' of ML_EM_cy needs at least len(y) = 4 elements (got 3)"),
    ("short offsets", em(offsets=np.arange(4, dtype=np.int64)), IndexError,
     "offsets[4] is outside offsets (length 4)",
     "argument 'offsets' of ML_EM_cy needs len(y) + 1 = 5 elements (got 4)"),
    ("a channel outside the spectrum", em(indices=np.array([0, 1, 2, 9], np.int32)), IndexError,
     "indices[3] = 9 is outside y (length 4)",
     "offsets, indices and values of ML_EM_cy must describe a response of len(y) = 4 rows "
     "whose entries lie inside indices and values and whose channels lie in [-4, 4)"),
    ("a matrix with too few rows",
     lambda: rowblend.rowblend_cy(np.ones((1, 5)), np.array([100.0, 200.0]), E,
                                  np.array([150.0]), E), IndexError,
     "index 1 is out of bounds for axis 0 with size 1",
     "argument 'response_matrix' of rowblend_cy needs a row for every reference energy in "
     "ref_indices (got 1 rows)"),
    ("a matrix with too few columns",
     lambda: rowblend.rowblend_cy(np.ones((2, 3)), np.array([100.0, 200.0]), E,
                                  np.array([150.0]), E), ValueError,
     "response_matrix has 3 columns, fewer than the 5 entries of ref_E_axis",
     "argument 'response_matrix' of rowblend_cy needs a column for every channel energy in "
     "ref_E_axis"),
]


@pytest.mark.parametrize("what, call, error, message, note", MISTAKES,
                         ids=[m[0] for m in MISTAKES])
def test_argument_errors_keep_their_message_and_say_what_to_do(what, call, error, message, note):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == [note]


def test_errors_of_binding_and_of_numpy_get_no_note():
    # Wrong counts and keywords name the function already; NumPy's own
    # errors are NumPy's.
    for call in (lambda: gaussian.multi_gaussian_cy(np.ones(3)),
                 lambda: gaussian.multi_gaussian_cy(np.ones(3), np.ones(3), sigma=1.0),
                 lambda: rowblend.rowblend_cy(np.ones((2, 5)), np.array([100.0, 200.0]), E,
                                              np.array([150.0]), np.empty(0))):
        with pytest.raises(Exception) as info:
            call()
        assert not hasattr(info.value, "__notes__")
