"""What the eight published functions do alike, one table for all of them:
reaching NumPy through their module's `np` at the time of the call,
checking what it hands back, never writing into an argument whatever it
hands back, the traceback entry of a failure, pickling.

(Argument binding and conversion: test_binding.py; reference counts,
exported buffers and memory: test_ownership.py; threads: test_threads.py.)
"""
import builtins
import contextlib
import pickle
import traceback
import warnings

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from conftest import PACKAGE, assert_bits, bits, load


def identity(n):
    return (np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int32), np.ones(n))


def blend_args():
    return [np.vstack([np.linspace(1.0, 2.0, 10), np.ones(10), np.linspace(2.0, 1.0, 10)]),
            np.array([100.0, 200.0, 300.0]), np.linspace(10.0, 400.0, 10),
            np.array([150.0, 250.0]), np.linspace(10.0, 400.0, 10)]


# name: (module, fresh arguments of a call that succeeds, of one that fails)
FUNCTIONS = {
    "multi_gaussian_cy": (
        "gaussian",
        lambda: [np.linspace(-1.0, 1.0, 4), np.array([1.0, 0.0, 1.0, 2.0, 0.5, 0.3, 9.0])],
        lambda: [np.zeros(4, np.float32), np.ones(3)]),
    "multi_gaussian_jacobian_cy": (
        "gaussian",
        lambda: [np.linspace(-1.0, 1.0, 4), np.array([1.0, 0.0, 1.0, 2.0, 0.5, 0.3, 9.0])],
        lambda: [np.zeros(4), np.ones((3, 1))]),
    "peakscan_peak_search_cy": (
        "peakscan",
        lambda: [np.array([1.0, 4.0, 2.0, 8.0, 3.0])],
        lambda: [None]),
    "ML_EM_cy": (
        "deconvolution",
        lambda: [np.array([1.0, 2.0, 3.0]), *identity(3), np.ones(5), 2],
        lambda: [np.array([1.0, 2.0, 3.0]), *identity(3), np.ones(2), 2]),
    "build_gaussian_response": (
        "deconvolution",
        # one entry per row: as many values as axis points
        lambda: [np.arange(3.0), np.full(3, 0.01)],
        lambda: [np.arange(3.0), np.full(2, 0.01)]),
    "richardson_lucy_cy": (
        "deconvolution",
        lambda: [np.arange(1.0, 4.0), np.array([1.0, 2.0, 3.0]), 1e-6, np.ones(3), 2],
        lambda: [np.arange(1.0, 3.0), np.array([1.0, 2.0, 3.0]), 1e-6, np.ones(3), 2]),
    "calculate_regions": (
        "rowblend",
        lambda: [1500.0, 3000.0, True],
        lambda: [1500.0, 3000.0, 1]),
    "rowblend_cy": (
        "rowblend",
        blend_args,
        lambda: blend_args()[:3] + [np.array([150.0, 50.0]), np.linspace(10.0, 400.0, 10)]),
}
NAMES = list(FUNCTIONS)


def function(name):
    return getattr(load(FUNCTIONS[name][0]), name)


def outcome(f, args):
    try:
        return "returned", bits(f(*args))
    except Exception as error:
        return "raised", type(error), str(error)


def snapshot(args):
    return [a.copy() if isinstance(a, np.ndarray) else a for a in args]


def assert_unchanged(args, before):
    for a, b in zip(args, before):
        if isinstance(b, np.ndarray):
            assert_bits(a, b)


class NoNumpy:
    """A module `np` that must not be used at all."""

    def __getattr__(self, name):
        raise AssertionError(f"np.{name} used")


# ---------------------------------------------------------------------------
# np is the module's global, looked up at the time of every call


@contextlib.contextmanager
def namespace_kept(module):
    """Puts the module's namespace back as it was, in its order too (a name
    deleted and bound again would come last)."""
    saved = list(vars(module).items())
    try:
        yield
    finally:
        namespace = vars(module)
        namespace.clear()
        namespace.update(saved)


@pytest.mark.parametrize("name", NAMES)
def test_np_is_looked_up_at_the_time_of_the_call(name, monkeypatch):
    module_name, make, _ = FUNCTIONS[name]
    module, f = load(module_name), function(name)
    expected = outcome(f, make())
    with namespace_kept(module):
        del module.np
        if name == "calculate_regions":
            # it has no array to make: it never reaches np
            assert outcome(f, make()) == expected
            return
        with pytest.raises(NameError) as info:
            f(*make())
        assert str(info.value) == "name 'np' is not defined"
        # the builtins are the fallback
        monkeypatch.setattr(builtins, "np", np, raising=False)
        assert outcome(f, make()) == expected
        monkeypatch.delattr(builtins, "np")
        # bound again, it is used again
        module.np = np
        assert outcome(f, make()) == expected


# ---------------------------------------------------------------------------
# What np hands back is checked before anything is written into it


class Handing:
    """Stands in for a module's `np`: the `index`-th call of `func` hands back
    hand(args of the published function, NumPy's own answer, the arguments
    of that call) instead of NumPy's answer; everything else is NumPy's."""

    def __init__(self, func, index, hand, args):
        self.func, self.index, self.hand, self.args = func, index, hand, args
        self.calls = 0

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name != self.func:
            return attr

        def call(*call_args, **kwargs):
            self.calls += 1
            answer = attr(*call_args, **kwargs)
            if self.calls - 1 != self.index:
                return answer
            return self.hand(self.args, answer, call_args)
        return call


# name: (the NumPy function that makes its first array, the element type of
# that array as the messages name it, its number of dimensions, the
# exception and message for an array of another length or shape).
# calculate_regions makes no array.
FIRST_ARRAY = {
    "multi_gaussian_cy": ("zeros", "double", 1,
                          (ValueError, "numpy.zeros returned an array of another length")),
    "multi_gaussian_jacobian_cy": ("zeros", "double", 2,
                                   (ValueError, "numpy.zeros returned an array of another shape")),
    "peakscan_peak_search_cy": (
        "zeros_like", "double", 1,
        (ValueError, "numpy.zeros_like returned an array of another length")),
    "ML_EM_cy": ("ones_like", "float64_t", 1,
                 (ValueError, "numpy.ones_like returned an array of another length")),
    "build_gaussian_response": ("empty", "int64_t", 1,
                                (ValueError, "numpy.empty returned an array of another length")),
    # the widths are stored position by position, each position checked
    "richardson_lucy_cy": ("empty_like", "float64_t", 1,
                           (IndexError, "Out of bounds on buffer access (axis 0)")),
    "rowblend_cy": ("empty", "float64_t", 1,
                    (ValueError, "numpy.empty returned an array of another length")),
}
RAISED = ArithmeticError("from np")


def read_only(a):
    a.flags.writeable = False
    return a


def raise_(error):
    raise error


# kind: (what np hands back instead of its answer r, the expected exception
# and message, given the row of FIRST_ARRAY)
BAD_RESULTS = {
    "list": (lambda r: r.tolist(),
             lambda *_: (TypeError, "Cannot convert list to numpy.ndarray")),
    "None": (lambda r: None,
             lambda *_: (TypeError, "Cannot convert NoneType to numpy.ndarray")),
    "float32": (lambda r: r.astype(np.float32),
                lambda func, etype, ndim, short: (
                    ValueError, f"Buffer dtype mismatch, expected '{etype}' but got 'float'")),
    "a dimension more": (lambda r: r[..., None],
                         lambda func, etype, ndim, short: (
                             ValueError, "Buffer has wrong number of dimensions "
                                         f"(expected {ndim}, got {ndim + 1})")),
    "short": (lambda r: r[:-1], lambda func, etype, ndim, short: short),
    "read-only": (read_only, lambda *_: (ValueError, "buffer source array is read-only")),
    "raises": (lambda r: raise_(RAISED), lambda *_: (ArithmeticError, "from np")),
}


@pytest.mark.parametrize("kind", BAD_RESULTS)
@pytest.mark.parametrize("name", FIRST_ARRAY)
def test_what_np_hands_back_is_checked(name, kind, monkeypatch):
    func, etype, ndim, short = FIRST_ARRAY[name]
    hand, expected = BAD_RESULTS[kind]
    exc, message = expected(func, etype, ndim, short)
    args = FUNCTIONS[name][1]()
    before = snapshot(args)
    monkeypatch.setattr(load(FUNCTIONS[name][0]), "np",
                        Handing(func, 0, lambda _, answer, __: hand(answer), args))
    with pytest.raises(exc) as info:
        function(name)(*args)
    assert str(info.value) == message
    if kind == "raises":
        assert info.value is RAISED
    assert_unchanged(args, before)


# ---------------------------------------------------------------------------
# Whatever np hands back, no function writes into its arguments

SHARES = "returned an array that shares memory with another array of the call"


def zero_stride(a, n):
    """n elements that are all a[0]: a view of part of `a`."""
    return as_strided(a, shape=(n,), strides=(0,))


# (function, the NumPy function, which of its calls, what it hands back: an
# argument itself or a view of its memory, made from the published
# function's arguments, NumPy's answer and the arguments of the call)
SHARING = [
    ("multi_gaussian_cy", "zeros", 0, "x itself", lambda a, r, c: a[0]),
    ("multi_gaussian_cy", "zeros", 0, "part of params", lambda a, r, c: a[1][2:6]),
    ("multi_gaussian_jacobian_cy", "zeros", 0, "x as the rows",
     lambda a, r, c: as_strided(a[0], shape=r.shape, strides=(8, 0))),
    ("multi_gaussian_jacobian_cy", "zeros", 0, "params as the columns",
     lambda a, r, c: as_strided(a[1], shape=r.shape, strides=(0, 8))),
    ("peakscan_peak_search_cy", "zeros_like", 0, "y_d2 itself", lambda a, r, c: a[0]),
    ("peakscan_peak_search_cy", "zeros_like", 1, "y_d2 reversed", lambda a, r, c: a[0][::-1]),
    ("peakscan_peak_search_cy", "zeros_like", 1, "part of y_d2",
     lambda a, r, c: zero_stride(a[0][2:], len(a[0]))),
    # the view object it hands to zeros_like, as an array
    ("peakscan_peak_search_cy", "zeros_like", 0, "asarray of its view",
     lambda a, r, c: np.asarray(c[0])),
    ("peakscan_peak_search_cy", "zeros_like", 1, "asarray of the second view",
     lambda a, r, c: np.asarray(c[0])),
    ("ML_EM_cy", "ones_like", 0, "y itself", lambda a, r, c: a[0]),
    ("ML_EM_cy", "empty_like", 0, "y itself as the estimate", lambda a, r, c: a[0]),
    ("ML_EM_cy", "empty_like", 1, "values itself", lambda a, r, c: a[3]),
    ("ML_EM_cy", "empty_like", 2, "part of sensitivity", lambda a, r, c: a[4][1:4]),
    ("build_gaussian_response", "empty", 2, "axis itself", lambda a, r, c: a[0]),
    ("build_gaussian_response", "empty", 2, "sigma reversed", lambda a, r, c: a[1][::-1]),
    ("richardson_lucy_cy", "empty_like", 0, "x itself", lambda a, r, c: a[0]),
    ("richardson_lucy_cy", "empty_like", 0, "y itself", lambda a, r, c: a[1]),
    ("richardson_lucy_cy", "ones_like", 0, "y itself", lambda a, r, c: a[1]),
    ("richardson_lucy_cy", "empty", 2, "sensitivity itself", lambda a, r, c: a[3]),
    ("rowblend_cy", "empty", 0, "requested_E_axis itself", lambda a, r, c: a[4]),
    ("rowblend_cy", "empty", 0, "ref_E_axis itself", lambda a, r, c: a[2]),
    ("rowblend_cy", "empty", 0, "a row of response_matrix", lambda a, r, c: a[0][1]),
    # no array argument and no array made: it never reaches np at all
    ("calculate_regions", None, None, "nothing to share", None),
]


@pytest.mark.parametrize("name, func, index, what, hand", SHARING,
                         ids=[f"{s[0]}-{s[3]}" for s in SHARING])
def test_no_array_from_np_may_share_memory_with_an_argument(name, func, index, what, hand,
                                                              monkeypatch):
    args = FUNCTIONS[name][1]()
    if func is None:
        expected = outcome(function(name), args)
        monkeypatch.setattr(load(FUNCTIONS[name][0]), "np", NoNumpy())
        assert outcome(function(name), args) == expected
        return
    before = snapshot(args)
    standin = Handing(func, index, hand, args)
    monkeypatch.setattr(load(FUNCTIONS[name][0]), "np", standin)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # whatever was computed before the refusal
        with pytest.raises(ValueError) as info:
            function(name)(*args)
    assert str(info.value) == f"numpy.{func} {SHARES}"
    assert standin.calls > index
    assert_unchanged(args, before)


# ---------------------------------------------------------------------------
# Failures carry a traceback entry named after the function; functions
# pickle by reference


@pytest.mark.parametrize("name", NAMES)
def test_failures_carry_a_traceback_entry_named_after_the_function(name):
    module_name, _, failing = FUNCTIONS[name]
    with pytest.raises(Exception) as info:
        function(name)(*failing())
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == f"{PACKAGE}.{module_name}.{name}"


@pytest.mark.parametrize("name", NAMES)
def test_functions_pickle_by_reference(name):
    f = function(name)
    assert pickle.loads(pickle.dumps(f)) is f
