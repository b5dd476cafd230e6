"""What a call leaves behind: nothing.

Every published function is called, successfully and failing at each stage
(binding, type test, buffer checks, its own work), many times over.  Each
case must leave its arguments and their reference counts as they were, keep
no buffer of any argument exported (bytearray- and array.array-backed arguments
can be resized afterwards, memoryviews released, ndarrays resized), hand
back results that belong to the caller alone, and keep memory flat
(tracemalloc and the process's resident size).
"""
import array
import contextlib
import functools
import gc
import os
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

from conftest import load

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# The regularisation option is accepted, changes nothing and says so
# (test_deconvolution.py); here it is only passed along.
pytestmark = pytest.mark.filterwarnings("ignore:reg_tikhonov=True has no effect:UserWarning")


@pytest.fixture(scope="module", autouse=True)
def settled_heap():
    """The objects that earlier test modules left alive are none of these
    tests' business: frozen out of the collector's way, so that the many
    gc.collect() calls here look only at what these tests make."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def numpy_keeps_default_dtype():
    """Whether NumPy itself keeps a reference to its default element type on
    every np.zeros(shape) without a dtype (NumPy 2.4 does)."""
    default = np.dtype(np.float64)
    np.zeros(1)
    before = sys.getrefcount(default)
    for _ in range(10):
        np.zeros(1)
    return sys.getrefcount(default) != before


# The Jacobian is made by np.zeros((m, n)) without a dtype: with such a
# NumPy the float64 element type's count grows with it (see
# test_jacobian_keeps_no_more_than_numpy_zeros).
DEFAULT_DTYPE_USERS = {"multi_gaussian_jacobian_cy"} if numpy_keeps_default_dtype() else set()


# ---------------------------------------------------------------------------
# Arguments made for one case


class Backing:
    """Makes the array arguments of one case.

    With `on_bytes` every NumPy array lives on a bytearray of its own and
    every non-NumPy exporter is an array.array or a memoryview; `stores`
    lists those, so that the test can resize (or release) them once the
    arguments are gone."""

    def __init__(self, on_bytes=False):
        self.on_bytes = on_bytes
        self.stores = []

    def arr(self, values, dtype=np.float64, step=1, readonly=False, shape=None,
            unaligned=False):
        a = np.asarray(values, dtype=dtype)
        if shape is not None:
            a = a.reshape(shape)
        if (self.on_bytes or unaligned) and a.size:
            wide = np.zeros((step * a.shape[0],) + a.shape[1:], dtype=a.dtype)
            wide[::step] = a
            offset = 1 if unaligned else 0
            store = bytearray(bytes(offset) + wide.tobytes())
            if self.on_bytes:
                self.stores.append(store)
            out = np.frombuffer(store, dtype=a.dtype, offset=offset).reshape(wide.shape)[::step]
        else:
            out = np.zeros((step * a.shape[0],) + a.shape[1:], dtype=a.dtype)[::step]
            out[...] = a
        if readonly:
            out.flags.writeable = False
        return out

    def doubles(self, values):
        """A non-NumPy exporter of doubles."""
        store = array.array("d", values)
        self.stores.append(store)
        return store

    def doubles_view(self, values):
        """A memoryview of doubles on a bytearray."""
        raw = bytearray(np.asarray(values, dtype=np.float64).tobytes())
        view = memoryview(raw).cast("d")
        self.stores += [view, raw]
        return view

    def raw(self, size):
        """A bytearray itself (its buffer format is unsigned bytes)."""
        store = bytearray(size)
        self.stores.append(store)
        return store

    def resize_stores(self):
        for store in self.stores:
            if isinstance(store, memoryview):
                store.release()    # BufferError while anything still holds it
            elif isinstance(store, bytearray):
                store.extend(bytes(8))
                del store[-8:]
            else:
                store.append(0.0)
                store.pop()


class Sub(np.ndarray):
    """A subclass of NumPy's array type: accepted like the array itself."""


class RowsRaise(np.ndarray):
    """A matrix whose rows cannot be had."""

    def __getitem__(self, index):
        raise LookupError("no rows here")


class RowsJunk(np.ndarray):
    """A matrix whose rows are not numbers."""

    def __getitem__(self, index):
        return "junk"


class RowsWrong(np.ndarray):
    """A matrix whose rows have the wrong shape and element type."""

    def __getitem__(self, index):
        return np.ones((2, 2), np.float32)


class FloatLike:
    """A number that is not a float: converted through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class BadFloat:
    def __float__(self):
        raise ArithmeticError("no float for you")


class IntLike:
    """An integer that is not an int: converted through __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# ---------------------------------------------------------------------------
# Valid inputs of each function


def gauss_inputs(b):
    return b.arr(np.linspace(0.0, 10.0, 16)), b.arr([1.0, 5.0, 2.0, 0.5, 3.0, 1.0, 7.0])


def spectrum():
    return (np.arange(16.0) ** 2) % 7.0 + 1.0


def tridiagonal(n):
    offsets, indices, values = [0], [], []
    for j in range(n):
        for c in (j - 1, j, j + 1):
            if 0 <= c < n:
                indices.append(c)
                values.append(0.5 if c == j else 0.25)
        offsets.append(len(indices))
    return offsets, indices, values


def em_inputs(b, n=12):
    offsets, indices, values = tridiagonal(n)
    return (b.arr(np.arange(1.0, n + 1.0)), b.arr(offsets, np.int64), b.arr(indices, np.int32),
            b.arr(values), b.arr(np.ones(n)))


def axis_inputs(b, n=16):
    return b.arr(np.linspace(100.0, 200.0, n)), b.arr(np.full(n, 3.0))


def rl_inputs(b, n=16):
    return (b.arr(np.linspace(100.0, 400.0, n)), b.arr(np.arange(1.0, n + 1.0)), 0.1,
            b.arr(np.ones(n)))


def blend_inputs(b, n_req=12):
    matrix = np.vstack([np.linspace(1.0, 2.0, 12), np.ones(12), np.linspace(2.0, 1.0, 12)])
    axis = np.linspace(10.0, 400.0, 12)
    return (b.arr(matrix), b.arr([100.0, 200.0, 300.0]), b.arr(axis), b.arr([150.0, 250.0]),
            b.arr(np.linspace(10.0, 400.0, n_req)))


def blend_nan_inputs(b):
    """NaN in the matrix and on both axes."""
    matrix, ref, axis, requested, requested_axis = blend_inputs(Backing())
    matrix[1, 1] = axis[5] = requested_axis[7] = np.nan
    return tuple(b.arr(a) for a in (matrix, ref, axis, requested, requested_axis))


def huge():
    """Far more doubles than memory holds, in a zero-stride view of one."""
    return np.broadcast_to(np.array(1.0), (2 ** 40,))


def replace(args, i, value):
    args = list(args)
    args[i] = value
    return tuple(args)


# ---------------------------------------------------------------------------
# The cases: (id, (module, function), make, expected exception or None);
# make(backing) returns (args, kwargs).

GAUSS = [
    ("ok", lambda b: (gauss_inputs(b), {}), None),
    ("ok-keywords", lambda b: ((), dict(zip(("x", "params"), gauss_inputs(b)))), None),
    ("ok-strided-read-only",
     lambda b: ((b.arr(np.linspace(0.0, 1.0, 9), step=3, readonly=True),
                 b.arr([1.0, 0.5, 0.1], step=2)), {}), None),
    ("ok-empty", lambda b: ((b.arr([]), b.arr([1.0, 0.0, 1.0])), {}), None),
    ("ok-subclass", lambda b: (tuple(a.view(Sub) for a in gauss_inputs(b)), {}), None),
    ("ok-same-array", lambda b: ((gauss_inputs(b)[1],) * 2, {}), None),
    ("ok-reversed-unaligned",
     lambda b: ((b.arr(np.linspace(0.0, 10.0, 16))[::-1], b.arr([1.0, 5.0, 2.0], unaligned=True)),
                {}), None),
    ("bind-too-many", lambda b: (gauss_inputs(b) + (b.arr([1.0]),), {}), TypeError),
    ("bind-too-few", lambda b: (gauss_inputs(b)[:1], {}), TypeError),
    ("bind-unknown-keyword", lambda b: (gauss_inputs(b), {"bogus": b.arr([1.0])}), TypeError),
    ("bind-twice", lambda b: (gauss_inputs(b), {"x": b.arr([1.0])}), TypeError),
    ("type-list", lambda b: ((list(np.linspace(0.0, 1.0, 4)), gauss_inputs(b)[1]), {}),
     TypeError),
    ("type-none", lambda b: ((gauss_inputs(b)[0], None), {}), TypeError),
    ("buffer-float32", lambda b: ((b.arr(np.ones(4), np.float32), gauss_inputs(b)[1]), {}),
     ValueError),
    ("buffer-2d", lambda b: ((gauss_inputs(b)[0], b.arr(np.ones(6), shape=(2, 3))), {}),
     ValueError),
    ("buffer-byte-swapped", lambda b: ((b.arr(np.ones(4), ">f8"), gauss_inputs(b)[1]), {}),
     ValueError),
    ("buffer-int64", lambda b: ((gauss_inputs(b)[0], b.arr([1, 2, 3], np.int64)), {}),
     ValueError),
    ("buffer-keywords", lambda b: ((), {"params": b.arr([1.0, 2.0, 3.0], np.float32),
                                        "x": gauss_inputs(b)[0]}), ValueError),
    ("work-out-of-memory", lambda b: ((huge(), gauss_inputs(b)[1]), {}), MemoryError),
]

PEAK = [
    ("ok", lambda b: ((b.arr(spectrum()),), {}), None),
    ("ok-keyword", lambda b: ((), {"y_d2": b.arr(spectrum())}), None),
    ("ok-array-array", lambda b: ((b.doubles(spectrum()),), {}), None),
    ("ok-memoryview", lambda b: ((b.doubles_view(spectrum()),), {}), None),
    ("ok-reversed-read-only", lambda b: ((b.arr(spectrum(), readonly=True)[::-1],), {}), None),
    ("ok-strided-unaligned", lambda b: ((b.arr(spectrum(), step=2, unaligned=True),), {}), None),
    ("bind-too-many", lambda b: ((b.arr(spectrum()), b.arr(spectrum())), {}), TypeError),
    ("bind-none-given", lambda b: ((), {}), TypeError),
    ("bind-unknown-keyword", lambda b: ((b.arr(spectrum()),), {"bogus": b.doubles([1.0])}),
     TypeError),
    ("bind-twice", lambda b: ((b.arr(spectrum()),), {"y_d2": b.doubles([1.0])}), TypeError),
    ("type-list", lambda b: ((list(spectrum()),), {}), TypeError),
    ("buffer-bytearray", lambda b: ((b.raw(64),), {}), ValueError),
    ("buffer-2d", lambda b: ((b.arr(spectrum(), shape=(4, 4)),), {}), ValueError),
    ("buffer-float32", lambda b: ((b.arr(spectrum(), np.float32),), {}), ValueError),
    ("buffer-byte-swapped", lambda b: ((b.arr(spectrum(), ">f8"),), {}), ValueError),
    ("work-none", lambda b: ((None,), {}), ValueError),
    ("ok-subclass", lambda b: ((b.arr(spectrum()).view(Sub),), {}), None),
    ("work-out-of-memory", lambda b: ((huge(),), {}), MemoryError),
]

EM_NAMES = ("y", "offsets", "indices", "values", "sensitivity", "iterations", "reg_tikhonov",
            "reg_tikhonov_lambda", "use_sensitivity")

EM = [
    ("ok", lambda b: (em_inputs(b) + (3,), {}), None),
    ("ok-keywords", lambda b: ((), dict(zip(EM_NAMES, em_inputs(b) + (
        IntLike(2), True, FloatLike(0.5), None)))), None),
    ("ok-no-iterations", lambda b: (em_inputs(b) + (0,), {}), None),
    ("ok-same-array", lambda b: ((lambda a: a[:4] + (a[0],))(em_inputs(b)), {}), None),
    ("ok-subclass", lambda b: (tuple(a.view(Sub) for a in em_inputs(b)) + (2,), {}), None),
    ("ok-empty-spectrum", lambda b: ((b.arr([]), None, None, None, None, 2), {}), None),
    ("ok-strided-read-only", lambda b: (tuple(
        b.arr(a, a.dtype, step=2, readonly=True) for a in em_inputs(Backing())) + (2,), {}), None),
    ("bind-too-many", lambda b: (em_inputs(b) + (1, False, 0.1, False, 1.5), {}), TypeError),
    ("bind-too-few", lambda b: (em_inputs(b)[:4], {}), TypeError),
    ("bind-unknown-keyword", lambda b: (em_inputs(b), {"bogus": 1.5}), TypeError),
    ("bind-twice", lambda b: (em_inputs(b), {"y": b.arr([1.0])}), TypeError),
    ("bind-unknown-among-keywords", lambda b: (em_inputs(b)[:1], dict(
        zip(EM_NAMES[1:3], em_inputs(b)[1:3]), bogus=b.arr([1.0]), values=em_inputs(b)[3],
        sensitivity=em_inputs(b)[4])), TypeError),
    ("bind-missing-among-keywords", lambda b: (em_inputs(b)[:1], dict(
        zip(EM_NAMES[1:4:2], em_inputs(b)[1:4:2]))), TypeError),
    ("type-list", lambda b: (replace(em_inputs(b), 0, [1.0, 2.0]), {}), TypeError),
    ("type-str", lambda b: (replace(em_inputs(b), 1, "offsets"), {}), TypeError),
    ("type-flag-int", lambda b: (em_inputs(b) + (2, 1), {}), TypeError),
    ("type-flag-str", lambda b: (em_inputs(b), {"use_sensitivity": "yes"}), TypeError),
    ("type-iterations-str", lambda b: (em_inputs(b) + ("3",), {}), TypeError),
    ("type-iterations-overflow", lambda b: (em_inputs(b) + (2 ** 31,), {}), OverflowError),
    ("type-lambda-str", lambda b: (em_inputs(b), {"reg_tikhonov_lambda": "x"}), TypeError),
    ("type-lambda-raises", lambda b: (em_inputs(b), {"reg_tikhonov_lambda": BadFloat()}),
     ArithmeticError),
    ("buffer-float32", lambda b: (replace(em_inputs(b), 0, b.arr(np.ones(12), np.float32)), {}),
     ValueError),
    ("buffer-int32-offsets",
     lambda b: (replace(em_inputs(b), 1, b.arr(tridiagonal(12)[0], np.int32)), {}), ValueError),
    ("buffer-int64-indices",
     lambda b: (replace(em_inputs(b), 2, b.arr(tridiagonal(12)[1], np.int64)), {}), ValueError),
    ("buffer-2d", lambda b: (replace(em_inputs(b), 3, b.arr(np.ones(34)[:34], shape=(2, 17))), {}),
     ValueError),
    ("buffer-byte-swapped", lambda b: (replace(em_inputs(b), 4, b.arr(np.ones(12), ">f8")), {}),
     ValueError),
    ("buffer-keywords", lambda b: ((), dict(zip(EM_NAMES, replace(
        em_inputs(b), 2, b.arr(tridiagonal(12)[1], np.int64)) + (2,)))), ValueError),
    ("work-short-offsets",
     lambda b: (replace(em_inputs(b), 1, b.arr(tridiagonal(12)[0][:-1], np.int64)), {}),
     IndexError),
    ("work-channel-outside",
     lambda b: (replace(em_inputs(b), 2, b.arr([0, 1] + [12] * 32, np.int32)), {}), IndexError),
    ("work-short-sensitivity", lambda b: (replace(em_inputs(b), 4, b.arr(np.ones(11))), {}),
     IndexError),
    ("work-none-spectrum", lambda b: (replace(em_inputs(b), 0, None), {}), ValueError),
    ("work-keywords", lambda b: ((), dict(zip(EM_NAMES, replace(
        em_inputs(b), 1, b.arr([0, 1, 99], np.int64)) + (2,)))), IndexError),
    ("work-out-of-memory", lambda b: ((huge(), None, None, None, None, 0), {}), MemoryError),
    ("work-out-of-memory-checking",
     lambda b: ((huge(), b.arr([0, 0, 0], np.int64), None, None, None, 1), {}), MemoryError),
    ("work-subclass", lambda b: (tuple(a.view(Sub) for a in replace(
        em_inputs(b), 4, b.arr(np.ones(3)))), {}), IndexError),
]

BUILD = [
    ("ok", lambda b: (axis_inputs(b), {}), None),
    ("ok-keywords", lambda b: ((), dict(zip(("axis", "sigma", "nsigma"),
                                            axis_inputs(b) + (FloatLike(2.0),)))), None),
    ("ok-array-array", lambda b: ((b.doubles(np.linspace(1.0, 9.0, 9)), b.doubles([1.0] * 9)), {}),
     None),
    ("ok-memoryview",
     lambda b: ((b.doubles_view(np.linspace(1.0, 9.0, 9)), b.doubles_view([1.0] * 10)), {}), None),
    ("ok-strided", lambda b: ((b.arr(np.linspace(1.0, 9.0, 9), step=2),
                               b.arr(np.ones(9), step=3)[::-1]), {}), None),
    ("ok-none", lambda b: ((None, None), {}), None),
    ("ok-same-array", lambda b: ((axis_inputs(b)[0],) * 2, {}), None),
    ("bind-too-many", lambda b: (axis_inputs(b) + (5.0, 6.0), {}), TypeError),
    ("bind-too-few", lambda b: (axis_inputs(b)[:1], {}), TypeError),
    ("bind-unknown-keyword", lambda b: (axis_inputs(b), {"bogus": 1.5}), TypeError),
    ("bind-twice", lambda b: (axis_inputs(b), {"sigma": b.arr([1.0])}), TypeError),
    ("type-list", lambda b: (([1.0, 2.0], axis_inputs(b)[1]), {}), TypeError),
    ("type-nsigma-str", lambda b: (axis_inputs(b) + ("5",), {}), TypeError),
    ("type-nsigma-raises", lambda b: (axis_inputs(b) + (BadFloat(),), {}), ArithmeticError),
    ("buffer-read-only", lambda b: (replace(axis_inputs(b), 0,
                                            b.arr(np.linspace(1.0, 2.0, 16), readonly=True)), {}),
     ValueError),
    ("buffer-bytes", lambda b: ((axis_inputs(b)[0], bytes(128)), {}), BufferError),
    ("buffer-bytearray", lambda b: ((b.raw(128), axis_inputs(b)[1]), {}), ValueError),
    ("buffer-2d", lambda b: (replace(axis_inputs(b), 1, b.arr(np.ones(16), shape=(4, 4))), {}),
     ValueError),
    ("buffer-float32", lambda b: (replace(axis_inputs(b), 0, b.arr(np.ones(16), np.float32)), {}),
     ValueError),
    ("work-short-sigma", lambda b: (replace(axis_inputs(b), 1, b.arr(np.ones(15))), {}),
     IndexError),
    ("work-none-sigma", lambda b: (replace(axis_inputs(b), 1, None), {}), IndexError),
    ("work-short-sigma-exporters",
     lambda b: ((b.doubles_view(np.linspace(1.0, 9.0, 9)), b.doubles([1.0] * 8)), {}),
     IndexError),
    ("type-nsigma-exporters",
     lambda b: ((b.doubles(np.linspace(1.0, 9.0, 9)), b.doubles_view([1.0] * 9), "5"), {}),
     TypeError),
    ("buffer-second-view",
     lambda b: ((b.doubles_view(np.linspace(1.0, 9.0, 9)), b.raw(72)), {}), ValueError),
]

RL_NAMES = ("x", "y", "k", "sensitivity", "iterations", "reg_tikhonov", "reg_tikhonov_lambda",
            "use_sensitivity")

RL = [
    ("ok", lambda b: (rl_inputs(b) + (3,), {}), None),
    ("ok-keywords", lambda b: ((), dict(zip(RL_NAMES, rl_inputs(b) + (
        IntLike(2), None, FloatLike(0.5), True)))), None),
    ("ok-no-iterations", lambda b: (rl_inputs(b) + (0,), {}), None),
    ("ok-same-array", lambda b: ((lambda x: (x, x, 0.1, x))(rl_inputs(b)[0]), {}), None),
    ("ok-subclass", lambda b: (tuple(a.view(Sub) if isinstance(a, np.ndarray) else a
                                     for a in rl_inputs(b)) + (2,), {}), None),
    ("bind-too-many", lambda b: (rl_inputs(b) + (1, False, 0.1, False, 1.5), {}), TypeError),
    ("bind-too-few", lambda b: (rl_inputs(b)[:3], {}), TypeError),
    ("bind-unknown-keyword", lambda b: (rl_inputs(b), {"bogus": 1.5}), TypeError),
    ("bind-twice", lambda b: (rl_inputs(b), {"k": 1.5}), TypeError),
    ("type-list", lambda b: (replace(rl_inputs(b), 0, [1.0, 2.0]), {}), TypeError),
    ("type-tuple", lambda b: (replace(rl_inputs(b), 3, (1.0,)), {}), TypeError),
    ("type-k-str", lambda b: (replace(rl_inputs(b), 2, "k"), {}), TypeError),
    ("type-k-raises", lambda b: (replace(rl_inputs(b), 2, BadFloat()), {}), ArithmeticError),
    ("type-flag-int", lambda b: (rl_inputs(b), {"reg_tikhonov": 1}), TypeError),
    ("buffer-float32", lambda b: (replace(rl_inputs(b), 1, b.arr(np.ones(16), np.float32)), {}),
     ValueError),
    ("buffer-2d", lambda b: (replace(rl_inputs(b), 3, b.arr(np.ones(16), shape=(4, 4))), {}),
     ValueError),
    ("buffer-byte-swapped",
     lambda b: (replace(rl_inputs(b), 0, b.arr(np.linspace(1.0, 2.0, 16), ">f8")), {}),
     ValueError),
    ("buffer-read-only-energies",
     lambda b: (replace(rl_inputs(b), 0, b.arr(np.linspace(100.0, 400.0, 16), readonly=True)),
                {}), ValueError),
    ("work-short-energies",
     lambda b: (replace(rl_inputs(b), 0, b.arr(np.linspace(100.0, 400.0, 15))), {}), IndexError),
    ("work-long-energies",
     lambda b: (replace(rl_inputs(b), 0, b.arr(np.linspace(100.0, 400.0, 17))), {}), IndexError),
    ("work-short-sensitivity", lambda b: (replace(rl_inputs(b), 3, b.arr(np.ones(15))), {}),
     IndexError),
    ("work-none-spectrum", lambda b: (replace(rl_inputs(b), 1, None), {}), ValueError),
    ("work-out-of-memory", lambda b: ((huge(), huge(), 0.1, huge(), 0), {}), MemoryError),
]

REGIONS = [
    ("ok", lambda b: ((1500.5, 3000.5, True), {}), None),
    ("ok-keywords", lambda b: ((), {"E_p": FloatLike(662.5), "max_value": 3000.5,
                                    "has_escape_peaks": None}), None),
    ("ok-ints", lambda b: ((10 ** 6, 3 * 10 ** 6, False), {}), None),
    ("bind-too-many", lambda b: ((1500.5, 3000.5, True, 4.5), {}), TypeError),
    ("bind-too-few", lambda b: ((1500.5, 3000.5), {}), TypeError),
    ("bind-unknown-keyword", lambda b: ((1500.5, 3000.5, True), {"bogus": 4.5}), TypeError),
    ("bind-twice", lambda b: ((1500.5, 3000.5, True), {"E_p": 4.5}), TypeError),
    ("type-flag-int", lambda b: ((1500.5, 3000.5, 1), {}), TypeError),
    ("type-flag-array", lambda b: ((1500.5, 3000.5, b.arr([1.0])), {}), TypeError),
    ("type-energy-str", lambda b: (("1500", 3000.5, True), {}), TypeError),
    ("type-maximum-object", lambda b: ((1500.5, object(), True), {}), TypeError),
    ("type-energy-raises", lambda b: ((BadFloat(), 3000.5, True), {}), ArithmeticError),
]

BLEND_NAMES = ("response_matrix", "ref_indices", "ref_E_axis", "requested_indices",
               "requested_E_axis")

BLEND = [
    ("ok", lambda b: (blend_inputs(b), {}), None),
    ("ok-keywords", lambda b: ((), dict(zip(BLEND_NAMES, blend_inputs(b)))), None),
    ("ok-empty-request", lambda b: (replace(blend_inputs(b), 3, b.arr([])), {}), None),
    ("ok-subclass", lambda b: (tuple(a.view(Sub) for a in blend_inputs(b)), {}), None),
    ("ok-same-axis", lambda b: (replace(blend_inputs(b), 4, blend_inputs(b)[2]), {}), None),
    ("ok-nan", lambda b: (blend_nan_inputs(b), {}), None),
    # rows that keep different numbers of entries: the result arrays grow
    ("ok-uneven-rows", lambda b: ((b.arr(np.vstack([np.ones(12), np.r_[np.ones(4), np.zeros(8)],
                                                    np.ones(12)])),
                                   *blend_inputs(b)[1:3], b.arr([200.0, 290.0, 110.0, 250.0]),
                                   blend_inputs(b)[4]), {}), None),
    ("ok-strided-read-only", lambda b: (
        (b.arr(blend_inputs(Backing())[0], step=2, readonly=True),
         *(b.arr(a, step=3) for a in blend_inputs(Backing())[1:3]),
         b.arr([150.0, 300.0], readonly=True), b.arr(np.linspace(10.0, 400.0, 12))[::-1]), {}),
     None),
    ("bind-too-many", lambda b: (blend_inputs(b) + (b.arr([1.0]),), {}), TypeError),
    ("bind-too-few", lambda b: (blend_inputs(b)[:4], {}), TypeError),
    ("bind-unknown-keyword", lambda b: (blend_inputs(b), {"bogus": b.arr([1.0])}), TypeError),
    ("bind-twice", lambda b: (blend_inputs(b), {"ref_E_axis": b.arr([1.0])}), TypeError),
    ("type-list", lambda b: (replace(blend_inputs(b), 2, [1.0, 2.0]), {}), TypeError),
    ("type-none", lambda b: (replace(blend_inputs(b), 4, None), {}), TypeError),
    ("type-keywords", lambda b: ((), dict(zip(BLEND_NAMES, replace(blend_inputs(b), 3, (1.0,))))),
     TypeError),
    ("buffer-float32", lambda b: (replace(blend_inputs(b), 1, b.arr([1.0, 2.0], np.float32)), {}),
     ValueError),
    ("buffer-1d-matrix", lambda b: (replace(blend_inputs(b), 0, b.arr(np.ones(12))), {}),
     ValueError),
    ("buffer-2d-axis",
     lambda b: (replace(blend_inputs(b), 2, b.arr(np.ones(12), shape=(3, 4))), {}), ValueError),
    ("buffer-byte-swapped",
     lambda b: (replace(blend_inputs(b), 4, b.arr(np.linspace(1.0, 9.0, 5), ">f8")), {}),
     ValueError),
    ("work-energy-outside", lambda b: (replace(blend_inputs(b), 3, b.arr([150.0, 350.0])), {}),
     ValueError),
    ("work-narrow-matrix", lambda b: (replace(blend_inputs(b), 0, b.arr(np.ones((3, 11)))), {}),
     ValueError),
    ("work-too-few-rows", lambda b: (replace(blend_inputs(b), 0, b.arr(np.ones((2, 12)))), {}),
     IndexError),
    ("work-empty-axis", lambda b: (replace(blend_inputs(b), 4, b.arr([])), {}), ValueError),
    ("work-keywords", lambda b: ((), dict(zip(BLEND_NAMES, replace(
        blend_inputs(b), 3, b.arr([150.0, 50.0]))))), ValueError),
    ("work-subclass", lambda b: (tuple(a.view(Sub) for a in replace(
        blend_inputs(b), 0, b.arr(np.ones((2, 12))))), {}), IndexError),
    ("work-out-of-memory", lambda b: (replace(blend_inputs(b), 4, huge()), {}), MemoryError),
    ("work-rows-raise",
     lambda b: (replace(blend_inputs(b), 0, blend_inputs(b)[0].view(RowsRaise)), {}),
     LookupError),
    ("work-rows-junk",
     lambda b: (replace(blend_inputs(b), 0, blend_inputs(b)[0].view(RowsJunk)), {}),
     (TypeError, ValueError)),
    ("work-rows-wrong",
     lambda b: (replace(blend_inputs(b), 0, blend_inputs(b)[0].view(RowsWrong)), {}),
     (TypeError, ValueError)),
    ("work-read-only-axis",
     lambda b: (replace(blend_inputs(b), 2, b.arr(np.linspace(10.0, 400.0, 12), readonly=True)),
                {}), ValueError),
]

FUNCTIONS = [
    (("gaussian", "multi_gaussian_cy"), GAUSS),
    (("gaussian", "multi_gaussian_jacobian_cy"), GAUSS),
    (("peakscan", "peakscan_peak_search_cy"), PEAK),
    (("deconvolution", "ML_EM_cy"), EM),
    (("deconvolution", "build_gaussian_response"), BUILD),
    (("deconvolution", "richardson_lucy_cy"), RL),
    (("rowblend", "calculate_regions"), REGIONS),
    (("rowblend", "rowblend_cy"), BLEND),
]

CASES = [pytest.param(key, make, exc, id=f"{key[1]}-{name}")
         for key, table in FUNCTIONS for name, make, exc in table]


def function(key):
    return getattr(load(key[0]), key[1])


def attempt(f, args, kwargs, exc, through_call=False):
    """One call; the result is dropped at once.  `through_call` goes through
    the type's __call__ with a keyword dictionary instead of the fast call."""
    call = functools.partial(type(f).__call__, f) if through_call else f
    if exc is None:
        call(*args, **kwargs)
        return
    try:
        call(*args, **kwargs)
    except exc:
        pass
    else:
        raise AssertionError(f"{f.__name__} did not raise {exc!r}")


def counted(objects):
    """Objects whose reference count means something: not the singletons
    and small ints that the whole interpreter shares."""
    out = []
    for o in objects:
        if o is None or isinstance(o, bool) or (type(o) is int and -5 <= o <= 256):
            continue
        out.append(o)
        if isinstance(o, np.ndarray):
            # what the array refers to: its base, its element type and (for
            # a subclass) its type, none of which a leak would show in memory
            out.append(o.dtype)
            if o.base is not None:
                out.append(o.base)
            if type(o) is not np.ndarray:
                out.append(type(o))
    return out


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def arrays_of(result):
    if isinstance(result, tuple):
        return list(result)
    if isinstance(result, np.ndarray):
        return [result]
    return []


# The unfolded spectrum is made by np.ones_like of the measured one, so it is
# of the measured spectrum's own array type: (position, keyword) of that
# argument.  Every other result array is a plain ndarray.
LIKE_ARGUMENT = {"ML_EM_cy": (0, "y"), "richardson_lucy_cy": (1, "y")}


def result_type(key, args, kwargs):
    if key[1] == "calculate_regions":
        return list
    if key[1] not in LIKE_ARGUMENT:
        return np.ndarray
    position, name = LIKE_ARGUMENT[key[1]]
    return type(args[position] if len(args) > position else kwargs[name])


def check_result_owned(key, result, args, kwargs):
    """New objects owned by the caller: arrays of their own, writable, of
    the documented type, sharing no memory with the arguments or with each
    other."""
    inputs = [a for a in list(args) + list(kwargs.values()) if isinstance(a, np.ndarray)]
    results = arrays_of(result)
    if not isinstance(result, tuple):
        assert type(result) is result_type(key, args, kwargs)
    for r in results:
        assert type(r) is result_type(key, args, kwargs)
        assert r.flags.owndata and r.flags.writeable
        assert not any(np.shares_memory(r, a) for a in inputs)
    for i in range(len(results)):
        assert not any(np.shares_memory(results[i], s) for s in results[i + 1:])


def contents(objects):
    """What lies behind each argument that holds elements: dtype, shape and
    bytes of an array, the bytes of another exporter."""
    out = []
    for o in objects:
        if isinstance(o, np.ndarray) and not o.dtype.hasobject and o.size <= 2 ** 20:
            out.append((o.dtype.str, o.shape, np.array(o, subok=False).tobytes()))
        elif isinstance(o, (bytes, bytearray, array.array, memoryview)):
            out.append(bytes(o))
        else:
            out.append(None)
    return out


def resize_owned_arrays(objects):
    for a in objects:
        if isinstance(a, np.ndarray) and a.flags.owndata:
            a.resize(a.size + 3, refcheck=False)


def weak_references(objects):
    return [weakref.ref(a) for a in objects if isinstance(a, np.ndarray)]


# ---------------------------------------------------------------------------
# Reference counts, exported buffers, results


@pytest.mark.parametrize("on_bytes", [False, True], ids=["owned", "on-bytes"])
@pytest.mark.parametrize("key, make, exc", CASES)
def test_calls_leave_arguments_as_they_were(key, make, exc, on_bytes):
    f = function(key)
    module = sys.modules[f.__module__]
    backing = Backing(on_bytes)
    args, kwargs = make(backing)
    before_contents = contents(list(args) + list(kwargs.values()))

    if exc is None:
        result = f(*args, **kwargs)
        check_result_owned(key, result, args, kwargs)
        # nothing but the caller holds the result, and it dies with it
        assert sys.getrefcount(result) == 2
        dead = weak_references(arrays_of(result))
        del result
        assert [w() for w in dead] == [None] * len(dead)
    else:
        with pytest.raises(exc):
            f(*args, **kwargs)
    attempt(f, args, kwargs, exc)

    watched = counted(list(args) + list(kwargs.values()) + list(f.__defaults__ or ()))
    watched += [f, module, np, np.ndarray, np.float64, np.int64, np.int32]
    if key[1] in DEFAULT_DTYPE_USERS:
        watched = [o for o in watched if o is not np.dtype(np.float64)]
    before = refcounts(watched)
    for i in range(200):
        attempt(f, args, kwargs, exc, through_call=i % 2 == 1)
    assert refcounts(watched) == before
    del watched
    # no call wrote into an argument, whether it succeeded or failed
    assert contents(list(args) + list(kwargs.values())) == before_contents

    # No buffer stays exported, no reference stays held: the arguments die
    # with our references and the bytes under them can be resized.
    resize_owned_arrays(list(args) + list(kwargs.values()))
    alive = weak_references(list(args) + list(kwargs.values()))
    del args, kwargs
    gc.collect()
    assert [w() for w in alive] == [None] * len(alive)
    backing.resize_stores()


# ---------------------------------------------------------------------------
# Failures inside the work: the module's np fails at each of its uses


class FailingNumpy:
    """Stands in for a module's `np`.  Counts attribute look-ups and calls;
    with `fail` = ("lookup", k) the k-th look-up raises AttributeError, with
    ("raise", k) the k-th call raises MemoryError, with ("junk", k) it
    returns a string instead of an array or number, with ("wrong", k) an
    array of the wrong shape and element type.  `raised` is the exception it
    raised itself."""

    def __init__(self, fail=None):
        self.fail = fail
        self.lookups = 0
        self.calls = 0
        self.raised = None

    def __getattr__(self, name):
        self.lookups += 1
        if self.fail == ("lookup", self.lookups - 1):
            self.raised = AttributeError(name)
            raise self.raised
        attr = getattr(np, name)
        if not callable(attr) or isinstance(attr, type):
            return attr

        def call(*args, **kwargs):
            self.calls += 1
            if self.fail == ("raise", self.calls - 1):
                self.raised = MemoryError(name)
                raise self.raised
            if self.fail == ("junk", self.calls - 1):
                return "junk"
            if self.fail == ("wrong", self.calls - 1):
                return np.zeros((2, 2), np.int8)
            return attr(*args, **kwargs)
        return call


@contextlib.contextmanager
def np_failing(module, fail):
    """The module's np fails as `fail` says for the duration."""
    module.np = FailingNumpy(fail)
    try:
        yield module.np
    finally:
        module.np = np


def ok_case(key):
    table = dict(FUNCTIONS)[key]
    return next(make for name, make, exc in table if name == "ok")


def injected_failures(key, make):
    """Every (mode, k) at which the module's np can be made to fail."""
    f = function(key)
    module = sys.modules[f.__module__]
    counter = FailingNumpy()
    original = module.np
    module.np = counter
    try:
        args, kwargs = make(Backing())
        f(*args, **kwargs)
    finally:
        module.np = original
    return ([("lookup", k) for k in spread(counter.lookups)]
            + [(mode, k) for mode in ("raise", "junk", "wrong") for k in spread(counter.calls)])


def spread(count, most=24):
    """Up to `most` of range(count): all of them when there are few, else the
    first and last eight and eight evenly between.  (A function reaches np
    from a handful of places, but with np other than NumPy itself,
    build_gaussian_response searches through it twice per row.)"""
    if count <= most:
        return list(range(count))
    third = most // 3
    between = [third + (count - 2 * third) * i // third for i in range(third)]
    return sorted(set(range(third)) | set(between) | set(range(count - third, count)))


NP_USERS = [key for key, _ in FUNCTIONS if key[1] != "calculate_regions"]
NP_CASES = [pytest.param(key, make, id=f"{key[1]}-{name}")
            for key, table in FUNCTIONS if key in NP_USERS
            for name, make, exc in table if exc is None]


INJECTED = (AttributeError, MemoryError, TypeError, ValueError)


def failing_call(f, module, fail, args, kwargs):
    with np_failing(module, fail) as failing:
        try:
            f(*args, **kwargs)
        except INJECTED as error:
            # A failure of np itself reaches the caller as it is.  (The
            # exception is let go at once: it refers to this frame.)
            passed_on = failing.raised is None or error is failing.raised
            failing.raised = None
            assert passed_on, f"{f.__name__} replaced the {fail} failure by {error!r}"
            return
    raise AssertionError(f"{f.__name__} went on after {fail}")


@pytest.mark.parametrize("on_bytes", [False, True], ids=["owned", "on-bytes"])
@pytest.mark.parametrize("key, make", NP_CASES)
def test_failures_inside_the_work_leave_arguments_as_they_were(key, make, on_bytes):
    f = function(key)
    module = sys.modules[f.__module__]
    failures = injected_failures(key, make)
    assert failures
    for fail in failures:
        backing = Backing(on_bytes)
        args, kwargs = make(backing)
        failing_call(f, module, fail, args, kwargs)
        watched = counted(list(args) + list(kwargs.values())) + [f, module]
        before = refcounts(watched)
        for _ in range(3):
            failing_call(f, module, fail, args, kwargs)
        assert refcounts(watched) == before, fail
        del watched
        alive = weak_references(list(args) + list(kwargs.values()))
        del args, kwargs
        gc.collect()
        assert [w() for w in alive] == [None] * len(alive), fail
        backing.resize_stores()


def test_jacobian_keeps_no_more_than_numpy_zeros():
    jacobian = function(("gaussian", "multi_gaussian_jacobian_cy"))
    x, params = np.linspace(0.0, 1.0, 5), np.array([1.0, 0.5, 0.1, 2.0])
    default = np.dtype(np.float64)

    def growth(call):
        call()
        before = sys.getrefcount(default)
        for _ in range(100):
            call()
        return sys.getrefcount(default) - before

    # (Made by NumPy's C interface, where np.zeros is NumPy's own, it keeps
    # none at all.)
    assert growth(lambda: jacobian(x, params)) <= growth(lambda: np.zeros((5, 4)))


def test_reading_function_attributes_keeps_nothing():
    functions = [function(key) for key, _ in FUNCTIONS]
    watched = functions + [d for f in functions for d in counted(f.__defaults__ or ())]

    def read_all():
        for f in functions:
            f.__name__, f.__qualname__, f.__module__, f.__doc__, f.__defaults__
            f.__kwdefaults__, f.__signature__, repr(f), f.__reduce__()

    read_all()
    before = refcounts(watched)
    tracemalloc.start()
    try:
        for _ in range(300):
            read_all()
        # A leaked object per read would be tens of kilobytes a run.
        growth = steady_growth(lambda: [read_all() for _ in range(300)], 2048, windows=4)
    finally:
        tracemalloc.stop()
    assert refcounts(watched) == before
    assert growth is None


# ---------------------------------------------------------------------------
# Memory stays flat over tens of thousands of calls


def traced():
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


def steady_growth(run, limit, windows=3):
    """The traced growth over up to `windows` runs of `run`, or None once one
    run stays within `limit` bytes.  A leak grows in every run; the
    interpreter's and NumPy's caches settle after the first few."""
    growth = []
    for _ in range(windows):
        start = traced()
        run()
        growth.append(traced() - start)
        if growth[-1] <= limit:
            return None
    return growth


def test_traced_memory_stays_flat():
    calls = 300
    report = []
    tracemalloc.start()
    try:
        for key, table in FUNCTIONS:
            f = function(key)
            for name, make, exc in table:
                args, kwargs = make(Backing())
                for _ in range(20):
                    attempt(f, args, kwargs, exc)
                # One leaked object per call would be several kilobytes.
                growth = steady_growth(
                    lambda: [attempt(f, args, kwargs, exc) for _ in range(calls)], 2048)
                if growth:
                    report.append((key[1], name, growth))
    finally:
        tracemalloc.stop()
    assert report == []


def test_traced_memory_stays_flat_when_np_fails():
    calls = 100
    report = []
    tracemalloc.start()
    try:
        for key in NP_USERS:
            f = function(key)
            module = sys.modules[f.__module__]
            make = ok_case(key)
            for fail in injected_failures(key, make):
                args, kwargs = make(Backing())
                for _ in range(10):
                    failing_call(f, module, fail, args, kwargs)
                growth = steady_growth(
                    lambda: [failing_call(f, module, fail, args, kwargs) for _ in range(calls)],
                    2048)
                if growth:
                    report.append((key[1], fail, growth))
    finally:
        tracemalloc.stop()
    assert report == []


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


LARGE = 8192
# An axis whose rows hold about 140 entries each with widths of 40 keV: the
# response of one call is more than a megabyte.
AXIS_SEARCHED = np.linspace(100.0, 3000.0, 1024)


def large_cases():
    """Cases whose every allocation is tens of kilobytes, so that a single
    leaked array or scratch block per call adds up to tens of megabytes."""
    axis = np.linspace(100.0, 3000.0, LARGE)
    offsets, indices, values = tridiagonal(LARGE)
    em = (np.ones(LARGE), np.array(offsets, np.int64), np.array(indices, np.int32),
          np.array(values), np.ones(LARGE))
    narrow = np.full(LARGE, 0.1)
    matrix = np.vstack([np.linspace(1.0, 2.0, LARGE), np.ones(LARGE)])
    blend = (matrix, np.array([100.0, 300.0]), axis, np.array([200.0]), axis)
    uneven = np.vstack([np.ones(LARGE), np.r_[np.ones(LARGE // 8), np.zeros(LARGE - LARGE // 8)]])
    return [
        (("gaussian", "multi_gaussian_cy"), (axis, np.array([1.0, 500.0, 30.0])), None),
        (("gaussian", "multi_gaussian_jacobian_cy"), (axis, np.array([1.0, 500.0, 30.0])), None),
        (("peakscan", "peakscan_peak_search_cy"), (axis,), None),
        (("deconvolution", "ML_EM_cy"), em + (1,), None),
        (("deconvolution", "ML_EM_cy"), replace(em, 4, np.ones(LARGE - 1)) + (1,), IndexError),
        (("deconvolution", "build_gaussian_response"), (axis, narrow), None),
        (("deconvolution", "build_gaussian_response"), (axis, narrow[1:]), IndexError),
        (("deconvolution", "richardson_lucy_cy"), (axis, np.ones(LARGE), 1e-6, np.ones(LARGE), 1),
         None),
        (("deconvolution", "richardson_lucy_cy"),
         (axis, np.ones(LARGE), 1e-6, np.ones(LARGE - 1), 1), IndexError),
        (("rowblend", "rowblend_cy"), blend, None),
        (("rowblend", "rowblend_cy"),
         (uneven, blend[1], axis, np.array([300.0, 150.0, 299.0]), axis), None),
        (("rowblend", "rowblend_cy"), replace(blend, 3, np.array([200.0, 400.0])), ValueError),
        (("rowblend", "rowblend_cy"), replace(blend, 0, matrix[:, 1:]), ValueError),
    ]


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory resident")
def test_resident_memory_stays_flat():
    calls = 600
    report = []
    cases = [(function(key), args, exc, None, calls) for key, args, exc in large_cases()]
    # The last use of np fails: everything made before it must go.  (With np
    # other than NumPy itself, build_gaussian_response calls it twice per
    # row: those cases have fewer rows, longer ones, and fewer calls.)
    searched = {"build_gaussian_response": (AXIS_SEARCHED, np.full(len(AXIS_SEARCHED), 40.0)),
                "richardson_lucy_cy": (AXIS_SEARCHED, np.ones(len(AXIS_SEARCHED)), 2e-3,
                                       np.ones(len(AXIS_SEARCHED)), 1)}
    for key, args, exc in large_cases():
        if exc is None:
            args = searched.get(key[1], args)
            fails = injected_failures(key, lambda b, args=args: (args, {}))
            cases.append((function(key), args, None, [k for k in fails if k[0] == "raise"][-1],
                          100 if key[1] in searched else calls))
    for f, args, exc, fail, count in cases:
        module = sys.modules[f.__module__]

        def rounds(count):
            for _ in range(count):
                if fail is None:
                    attempt(f, args, {}, exc)
                else:
                    failing_call(f, module, fail, args, {})

        rounds(30)
        gc.collect()
        before = resident_bytes()
        rounds(count)
        gc.collect()
        grown = resident_bytes() - before
        # A leaked block of LARGE doubles per call would be about 40 MB.
        if grown > 12 * 2 ** 20:
            report.append((f.__name__, exc, fail, grown))
    assert report == []
