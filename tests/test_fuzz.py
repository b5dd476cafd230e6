"""Generated arguments for every published function.

Each call either returns the documented kind of result (type, dtype, shape and
the invariants of the result) or raises one of the documented exception types;
it never reports an unraisable exception and never writes into an argument.
Where the arguments are well formed enough for the outcome to be known in
advance (a malformed sparse response, an energy without a bracketing pair, a
`sigma` shorter than its axis ...), the exact exception type, or a result, is
required, and where the arguments are well typed the outcome is that of the
Python evaluation in reference.py: the same exception type, or a result with
the same bits.  An accepted call gives the same bits again with contiguous
copies of its arrays.

The runs are deterministic (derandomised) and bounded; set
KESTRO_FUZZ_EXAMPLES to a larger number of examples per function for a long
run.  The number of generated calls each function received is printed at the
end of the module.
"""
import array
import collections
import ctypes
import decimal
import fractions
import math
import os
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st
from numpy.lib.stride_tricks import as_strided

import reference
from conftest import bits, load

gaussian = load("gaussian")
peakscan = load("peakscan")
deconvolution = load("deconvolution")
rowblend = load("rowblend")

EXAMPLES = int(os.environ.get("KESTRO_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
    print_blob=True,
)

# Generated calls per function in this run, printed at the end of the module.
CALLS = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def report_call_counts(request):
    yield
    plugins = request.config.pluginmanager
    reporter = plugins.get_plugin("terminalreporter")
    capture = plugins.get_plugin("capturemanager")
    if reporter is None or capture is None or not CALLS:
        return
    with capture.global_and_fixture_disabled():
        reporter.write_line("")
        reporter.write_line(
            f"fuzz: generated calls per function ({EXAMPLES} examples per test): "
            + ", ".join(f"{name} {CALLS[name]}" for name in sorted(CALLS)))


# ---------------------------------------------------------------------------
# Values

INF, NAN = math.inf, math.nan
SPECIAL = [0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300,
           1e300, 1.7976931348623157e308, -1.7976931348623157e308, INF, -INF, NAN,
           float.fromhex("-0x1.8p+1023")]
any_float = st.one_of(st.sampled_from(SPECIAL), st.floats(width=64))


def mostly(nice, weight=3):
    """Mostly `nice` values, sometimes anything at all (NaN, inf, denormals)."""
    return st.one_of(*[nice] * weight, any_float)


HUGE = 2**55  # more elements than can ever be allocated
SMALL = 10_000  # arrays up to this size are snapshot, copied and checked in full

# Every NumPy dtype, the wrong ones included; structured and flexible ones too.
ALL_DTYPES = [np.dtype(t) for t in (
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
    np.uint64, np.longlong, np.ulonglong, np.intc, np.uintc, np.float16, np.float32,
    np.float64, np.longdouble, np.complex64, np.complex128, np.clongdouble, object, "U3",
    "S8", "V8", "M8[s]", "m8[ns]", "f8,f8", "i4,f4", "(2,)f8")]


class Sub(np.ndarray):
    """An ndarray subclass: admitted wherever an ndarray is."""


def as_dtype(a, dtype):
    """`a` (float64) with another element type; values where they convert."""
    if dtype.kind in "biufc":
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.nan_to_num(a, nan=7.0, posinf=9.0, neginf=-9.0).astype(dtype)
    if dtype.kind == "O":
        return a.astype(object)
    return np.zeros(a.shape, dtype)


def native(dtype_kind, itemsize):
    def test(a, ndim=1):
        return (isinstance(a, np.ndarray) and a.ndim == ndim and a.dtype.kind == dtype_kind
                and a.dtype.itemsize == itemsize and a.dtype.isnative
                and a.dtype.fields is None and a.size <= SMALL)
    return test


is_f8 = native("f", 8)
is_i8 = native("i", 8)
is_i4 = native("i", 4)


# ---------------------------------------------------------------------------
# Layouts: the same (or equal-valued) elements handed over in every way

def _strided(a, step):
    base = np.zeros((a.shape[0] * step,) + a.shape[1:], a.dtype)
    base[::step] = a
    return base[::step]


@st.composite
def laid_out(draw, a, huge=True, odd=False):
    """`a` in a layout drawn at random; with `odd`, byte-swapped or 2**55
    elements long (a zero stride).  Zero strides repeat the first element."""
    if odd and a.ndim in (1, 2):
        kind = draw(st.sampled_from(["byte-swapped", "huge zero stride"] if huge
                                    else ["byte-swapped"]))
    elif a.ndim == 0 or a.ndim > 2:
        kind = draw(st.sampled_from(["contiguous", "read-only", "subclass"]))
    elif a.ndim == 1:
        kind = draw(st.sampled_from([
            "contiguous", "contiguous", "strided", "wide stride", "reversed",
            "reversed strided", "zero stride", "huge stride", "broadcast", "read-only",
            "unaligned", "subclass", "masked"]))
    else:
        kind = draw(st.sampled_from([
            "contiguous", "contiguous", "fortran", "reversed both", "strided both",
            "zero-stride rows", "read-only", "subclass", "matrix", "unaligned"]))
    n = a.shape[0] if a.ndim else 1
    if kind == "strided":
        return _strided(a, draw(st.integers(2, 5)))
    if kind == "wide stride":  # tens of kilobytes between elements
        return _strided(a, 4099)
    if kind == "reversed":
        return a[::-1].copy()[::-1]
    if kind == "reversed strided":
        return _strided(a[::-1], 3)[::-1]
    if kind in ("zero stride", "zero-stride rows", "broadcast", "huge zero stride", "huge stride"):
        if n == 0:
            # an empty view may carry any stride
            return as_strided(np.zeros(1, a.dtype), shape=a.shape,
                              strides=(draw(st.sampled_from([0, -8, 2**40, -2**40])),)
                              + a.strides[1:])
        first = a[:1].copy()
        if kind == "broadcast":
            return np.broadcast_to(first, a.shape)
        if kind == "huge stride":
            if n == 1:  # only element 0 may be read
                return as_strided(first, shape=a.shape,
                                  strides=(draw(st.sampled_from([2**40, -2**40, 2**62])),)
                                  + first.strides[1:])
            return _strided(a, 2)
        shape = ((HUGE if huge and kind == "huge zero stride" else n),) + a.shape[1:]
        return as_strided(first, shape=shape, strides=(0,) + first.strides[1:])
    if kind == "read-only":
        c = a.copy()
        c.flags.writeable = False
        return c
    if kind == "unaligned" and a.dtype.kind in "biufc" and a.dtype.itemsize > 1:
        raw = bytearray(a.nbytes + 1)
        u = np.frombuffer(raw, a.dtype, count=a.size, offset=1).reshape(a.shape)
        u[...] = a
        return u
    if kind == "byte-swapped" and a.dtype.itemsize > 1 and a.dtype.kind != "O":
        return a.astype(a.dtype.newbyteorder())
    if kind == "subclass":
        return a.copy().view(Sub)
    if kind == "masked" and a.dtype.kind in "biufc":
        return np.ma.masked_array(a.copy(), mask=np.arange(a.size) % 3 == 1)
    if kind == "matrix" and a.dtype.kind in "biufc":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", PendingDeprecationWarning)
            return np.asmatrix(a.copy())
    if kind == "fortran":
        return np.asfortranarray(a)
    if kind == "reversed both":
        return a[::-1, ::-1].copy()[::-1, ::-1]
    if kind == "strided both":
        base = np.zeros((a.shape[0] * 2, a.shape[1] * 3), a.dtype)
        base[::2, ::3] = a
        return base[::2, ::3]
    return a.copy()


def pick(draw, items):
    """One of `items` (which need not be hashable)."""
    return items[draw(st.integers(0, len(items) - 1))]


def non_arrays(a):
    flat = np.asarray(a, dtype=np.float64).ravel()
    return [None, flat.tolist(), tuple(flat.tolist()), array.array("d", flat.tolist()),
            memoryview(flat.copy()), 1.0, 3, "abc", b"abcdefgh", bytearray(16),
            np.float64(1.5), {"x": 1}, object(), (ctypes.c_double * max(1, flat.size))()]


@st.composite
def array_arg(draw, a, bad, ndim=1, none=True, huge=True):
    """A whole-array argument: `a` (float64, int64 or int32 as the parameter
    declares) in some layout, or when `bad` another dtype, another number of
    dimensions, None, something that is not an array, or an odd layout."""
    mode = draw(st.integers(10, 14)) if bad else 0
    if mode <= 9:
        return draw(laid_out(a, huge=huge))
    if mode == 10:
        return draw(laid_out(as_dtype(a, draw(st.sampled_from(ALL_DTYPES))), huge=huge))
    if mode == 11:
        flat = a.ravel()
        other = draw(st.sampled_from([d for d in (0, 1, 2, 3) if d != ndim]))
        if other == 0:
            b = flat[:1].reshape(()) if flat.size else np.array(0, a.dtype)
        elif other == 1:
            b = flat
        elif other == 2:
            b = flat.reshape(1, -1) if draw(st.booleans()) else flat.reshape(-1, 1)
        else:
            b = flat.reshape(1, -1, 1)
        return draw(laid_out(np.ascontiguousarray(b), huge=huge))
    if mode == 12 and none:
        return None
    if mode == 14:
        return draw(laid_out(a, huge=huge, odd=True))
    return pick(draw, non_arrays(a))


@st.composite
def view_arg(draw, a, bad):
    """A view argument: any exporter of doubles, or when `bad` anything else."""
    mode = draw(st.integers(13, 19) if bad else st.integers(0, 12))
    if mode <= 9:
        return draw(array_arg(a, bad=False))
    n = a.size
    if mode == 10:
        return array.array("d", a.tolist())
    if mode == 11:
        return (ctypes.c_double * n)(*a.tolist())
    if mode == 12:
        m = memoryview(bytearray(a.tobytes())).cast("d")
        return m[::-1] if draw(st.booleans()) else m[::2]
    if mode == 13:
        return memoryview(a.tobytes()).cast("d")  # read-only
    if mode == 14:  # two dimensions
        if n % 2 == 0 and n:
            return memoryview(bytearray(a.tobytes())).cast("B").cast("d", shape=[2, n // 2])
        return ((ctypes.c_double * 3) * 2)()
    if mode == 15:
        return pick(draw, [array.array("f", a.tolist()), array.array("q", [1, 2]),
                           (ctypes.c_float * max(n, 1))(), bytearray(8 * n), bytes(8 * n)])
    if mode == 16:
        m = memoryview(a.copy())
        m.release()
        return m
    if mode == 17:
        return None
    if mode == 18:
        return draw(array_arg(a, bad=True))
    return pick(draw, non_arrays(a))


def exports_doubles(v, writable):
    """Whether `v` certainly gives a one-dimensional view of native doubles."""
    if isinstance(v, np.ndarray):
        return is_f8(v) and (v.flags.writeable or not writable)
    if isinstance(v, array.array):
        return v.typecode == "d"
    if isinstance(v, ctypes.Array):
        return v._type_ is ctypes.c_double
    if isinstance(v, memoryview):
        try:
            return v.format == "d" and v.ndim == 1 and not (writable and v.readonly)
        except ValueError:  # released
            return False
    return False


# Scalars

FLOAT_LIKE = [0, 1, -3, True, False, 2**70, 10**400, -(10**400), np.float32(0.5),
              np.int64(3), np.float64(NAN), fractions.Fraction(1, 3), decimal.Decimal("2.5"),
              None, "0.1", b"1", [1.0], 1j, object()]
FLOAT_OK = (float, int, np.floating, np.integer, fractions.Fraction, decimal.Decimal)


def real_args(nice, bad):
    return st.sampled_from(FLOAT_LIKE) if bad else st.one_of(nice, nice, nice, any_float)


def real_ok(v):
    if isinstance(v, int) and not isinstance(v, bool) and abs(v) > 2**1000:
        return False
    return isinstance(v, FLOAT_OK)


# Never an in-range count large enough to run for long.
INTEGER_LIKE = [True, False, 0.0, 2.9, -1.5, np.int64(2), np.int32(-1), np.float64(1.7),
                -(2**31), 2**31, -(2**31) - 1, 2**63, 2**70, -(2**70), 1e10, -1e10, INF, -INF,
                NAN, None, "3", 3j, [1], fractions.Fraction(7, 2), decimal.Decimal("2.5")]


def iteration_args(bad):
    return st.sampled_from(INTEGER_LIKE) if bad else st.integers(-3, 5)


def as_int32(v):
    """The converted count, or "error", or None where the outcome is the
    object's own affair."""
    if isinstance(v, (bool, int, np.integer)):
        v = int(v)
        return v if -(2**31) <= v < 2**31 else "error"
    if isinstance(v, (float, np.floating)):
        if not math.isfinite(v):
            return "error"
        v = math.trunc(v)
        return v if -(2**31) <= v < 2**31 else "error"
    if v is None or isinstance(v, (str, bytes, complex, list)):
        return "error"
    return None


def flag_args(bad):
    if bad:
        return st.sampled_from([0, 1, np.bool_(True), np.bool_(False), "yes", 1.0, True, None])
    return st.sampled_from([True, False, None])


@st.composite
def faults(draw, names):
    """The parameters (and "call", for the calling form) that get a bad
    argument: none, one, or any number of them."""
    mode = draw(st.integers(0, 9))
    if mode < 4:
        return set()
    if mode < 8:
        return {draw(st.sampled_from(names + ["call"]))}
    return set(draw(st.lists(st.sampled_from(names + ["call"]), unique=True)))


def flag_ok(v):
    return v is None or v is True or v is False


# ---------------------------------------------------------------------------
# Calling forms: positions, keywords and everything wrong with them

@st.composite
def calling_form(draw, names, n_required, values, bad):
    """(positional, keywords, well formed) for parameter values by name;
    when `bad`, with too many, missing, repeated or unknown arguments."""
    P = len(names)
    k = draw(st.integers(0, P))
    positional = [values[nm] for nm in names[:k]]
    rest = [nm for i, nm in enumerate(names[k:], k) if i < n_required or draw(st.booleans())]
    rest = draw(st.permutations(rest))
    keywords = {nm: values[nm] for nm in rest}
    fault = draw(st.sampled_from(["too many", "missing", "repeated", "unknown"])) if bad else "none"
    if fault == "too many":
        positional = [values[nm] for nm in names] + [draw(st.sampled_from([None, 1.0, 0]))]
        keywords = {}
    elif fault == "missing":
        i = draw(st.integers(0, n_required - 1)) if n_required else None
        if i is None:
            fault = "none"
        else:
            positional = [values[nm] for nm in names[:min(k, i)]]
            keywords = {nm: values[nm] for nm in names[min(k, i):n_required] if nm != names[i]}
    elif fault == "repeated":
        if k == 0:
            fault = "none"
        else:
            keywords[names[draw(st.integers(0, k - 1))]] = values[names[0]]
    elif fault == "unknown":
        keywords[draw(st.sampled_from(["bogus", names[0].upper(), names[-1] + "_", "self"]))] = 1
    return positional, keywords, fault == "none"


# ---------------------------------------------------------------------------
# The check made on every call

def owner(obj):
    """The object that owns the memory behind an array or buffer."""
    for _ in range(64):
        nxt = obj.obj if isinstance(obj, memoryview) else getattr(obj, "base", None)
        if nxt is None or isinstance(obj, (bytes, bytearray, array.array)):
            return obj
        obj = nxt
    return obj


def snapshot(obj):
    if isinstance(obj, np.ndarray):
        o = owner(obj)
        state = (type(obj), obj.shape, obj.strides, obj.dtype.str, obj.flags.writeable)
        if isinstance(o, np.ndarray):
            if o.dtype.hasobject:
                return state + (tuple(id(v) for v in o.ravel(order="K")),)
            return state + (o.tobytes() if o.nbytes <= 8 * SMALL * 8 else o.ravel()[:64].tobytes(),)
        return state + (snapshot(o),)
    if isinstance(obj, memoryview):
        try:
            return ("memoryview", obj.readonly, obj.tobytes()[:8 * SMALL])
        except ValueError:  # released
            return ("released",)
    if isinstance(obj, (bytes, bytearray)):
        return bytes(obj)
    if isinstance(obj, array.array):
        return (obj.typecode, obj.tobytes())
    if isinstance(obj, ctypes.Array):
        return bytes(obj)
    if isinstance(obj, (list, tuple, dict)):
        return (type(obj), tuple(map(id, obj)))
    return id(obj)


def canonical(result):
    """Bits of a result (of a masked array its data, not its filled copy),
    every NaN the same; of a list the type and bits of every entry."""
    if isinstance(result, tuple):
        return tuple(canonical(r) for r in result)
    if isinstance(result, list):
        return [("nan" if isinstance(v, float) and math.isnan(v)
                 else (type(v), v.hex() if isinstance(v, float) else v)) for v in result]
    return bits(result)


class Result:
    """A result expected bit for bit."""

    def __init__(self, value):
        self.bits = canonical(value)

    def __repr__(self):
        return "a result of the Python evaluation"


def evaluated(f, *args):
    """The outcome of the Python evaluation f(*args): Result(its value), or
    a tuple with the type of the exception it raises."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return Result(f(*args))
        except Exception as error:
            return (type(error),)


def expects_result(expect):
    return expect == "result" or isinstance(expect, Result)


def contiguous(v):
    if isinstance(v, np.ndarray) and v.size <= SMALL and not v.dtype.hasobject:
        c = np.array(v, copy=True, order="C", subok=False)
        c.flags.writeable = True
        return c
    return v


def fuzz_call(name, f, positional, keywords, *, allowed, expect=None, check=None):
    """Call f(*positional, **keywords) and check the outcome.

    allowed: the exception types the function may raise at all;
    expect: None (any allowed outcome), "result", a Result (this one, bit for
    bit), or a tuple of the exception types this particular call must raise;
    check: validates a result."""
    CALLS[name] += 1
    args = list(positional) + list(keywords.values())
    before = [snapshot(a) for a in args]
    note(f"{name}(*{positional!r}, **{keywords!r}) expecting {expect!r}")

    def invoke(pos, kw):
        hooked = []
        saved = sys.unraisablehook
        sys.unraisablehook = hooked.append
        try:
            with np.errstate(all="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    return f(*pos, **kw), None, hooked
                except Exception as error:  # judged below
                    return None, error, hooked
        finally:
            sys.unraisablehook = saved

    result, error, hooked = invoke(positional, keywords)
    assert not hooked, f"unraisable exception reported: {hooked[0].exc_value!r}"
    for a, b in zip(args, before):
        assert snapshot(a) == b, f"{name} modified an argument"
    event(f"outcome: {type(error).__name__ if error is not None else 'result'}")
    if error is not None:
        assert isinstance(error, allowed), f"undocumented {type(error).__name__}: {error}"
        assert not expects_result(expect), (
            f"expected a result, got {type(error).__name__}: {error}")
        if isinstance(expect, tuple):
            assert isinstance(error, expect), (
                f"expected {[e.__name__ for e in expect]}, got {type(error).__name__}: {error}")
        return None
    assert not isinstance(expect, tuple), f"expected {[e.__name__ for e in expect]}, got a result"
    if check is not None:
        check(result)
    if isinstance(expect, Result):
        assert canonical(result) == expect.bits, "not the result of the Python evaluation"
    for a in args:
        if isinstance(a, np.ndarray):
            for r in (result if isinstance(result, tuple) else (result,)):
                if isinstance(r, np.ndarray):
                    assert not np.may_share_memory(r, a), "a result shares memory with an argument"
    # The same call with contiguous copies of the arrays gives the same bits.
    if all(not isinstance(a, np.ndarray) or a.size <= SMALL for a in args):
        again, error2, hooked2 = invoke([contiguous(a) for a in positional],
                                        {k: contiguous(v) for k, v in keywords.items()})
        assert error2 is None and not hooked2, f"contiguous copies fail: {error2!r}"
        assert canonical(again) == canonical(result), "the layout changed the result"
    return result


def float_vector(shape):
    """ML-EM's x is NumPy's ones_like of y: an instance of y's class."""
    def check(r):
        assert isinstance(r, np.ndarray) and r.dtype == np.float64
        if shape is not None:
            assert r.shape == shape
    return check


# ---------------------------------------------------------------------------
# gaussian

GAUSS_ALLOWED = (TypeError, ValueError, MemoryError)


@st.composite
def gaussian_call(draw):
    x = np.array(draw(st.lists(mostly(st.floats(-20, 20)), max_size=12)), dtype=np.float64)
    params = np.array(draw(st.lists(mostly(st.floats(-10, 10)), max_size=10)), dtype=np.float64)
    bad = draw(faults(["x", "params"]))
    # params of 2**55 elements: as many components, evaluated one by one
    values = {"x": draw(array_arg(x, "x" in bad)),
              "params": draw(array_arg(params, "params" in bad, huge=False))}
    return values, draw(calling_form(["x", "params"], 2, values, "call" in bad))


@pytest.mark.parametrize("name", ["multi_gaussian_cy", "multi_gaussian_jacobian_cy"])
@FUZZ
@given(case=gaussian_call())
def test_gaussian(name, case):
    values, (positional, keywords, well_formed) = case
    x, params = values["x"], values["params"]
    expect = None
    if not well_formed:
        expect = (TypeError,)
    elif is_f8(x) and is_f8(params):
        expect = evaluated(getattr(reference, name), x, params)
    shape = None
    if expects_result(expect):
        shape = (len(x),) if name == "multi_gaussian_cy" else (len(x), len(params))

    def check(r):
        assert type(r) is np.ndarray and r.dtype == np.float64
        if shape:
            assert r.shape == shape
        if r.ndim == 2:
            assert r.flags.c_contiguous

    fuzz_call(name, getattr(gaussian, name), positional, keywords, allowed=GAUSS_ALLOWED,
              expect=expect, check=check)


# ---------------------------------------------------------------------------
# peakscan


@st.composite
def peakscan_call(draw):
    y = np.array(draw(st.lists(mostly(st.floats(-10, 1000)), max_size=12)), dtype=np.float64)
    bad = draw(faults(["y_d2"]))
    values = {"y_d2": draw(view_arg(y, "y_d2" in bad))}
    return values, draw(calling_form(["y_d2"], 1, values, "call" in bad))


@FUZZ
@given(case=peakscan_call())
def test_peakscan(case):
    values, (positional, keywords, well_formed) = case
    y = values["y_d2"]
    expect = None
    if not well_formed:
        expect = (TypeError,)
    elif y is None or exports_doubles(y, writable=False):
        expect = evaluated(reference.peakscan_peak_search_cy, y)

    def check(r):
        assert type(r) is tuple and len(r) == 2
        S, F = r
        for a in r:
            assert type(a) is np.ndarray and a.dtype == np.float64 and a.ndim == 1
            assert a.flags.c_contiguous and a.shape == S.shape
            if len(a):
                assert a[0] == 0.0 and a[-1] == 0.0
        if expects_result(expect):
            assert S.shape == (len(y),)
        assert not np.may_share_memory(S, F)

    fuzz_call("peakscan_peak_search_cy", peakscan.peakscan_peak_search_cy, positional, keywords,
              allowed=(TypeError, ValueError, MemoryError), expect=expect, check=check)


# ---------------------------------------------------------------------------
# deconvolution: sparse responses, well formed and not


@st.composite
def sparse_response(draw, n):
    """(offsets, indices, values) for n rows: well formed (negative channels
    and duplicates included) or malformed in one of the ways callers get it
    wrong."""
    channel = st.integers(-n, n - 1) if n else st.just(0)
    rows = [draw(st.lists(channel, max_size=3)) for _ in range(n)]
    offsets = [0]
    for r in rows:
        offsets.append(offsets[-1] + len(r))
    indices = [c for r in rows for c in r]
    values = draw(st.lists(mostly(st.floats(0, 2)), min_size=len(indices), max_size=len(indices)))
    fault = draw(st.sampled_from(["none"] * 5 + [
        "short offsets", "long offsets", "decreasing offsets", "random offsets",
        "negative positions", "bad channel", "short indices", "short values", "empty"]))
    if fault == "short offsets":
        offsets = offsets[:len(offsets) - draw(st.integers(1, len(offsets)))]
    elif fault == "long offsets":
        offsets += draw(st.lists(st.integers(-99, 99), min_size=1, max_size=3))
    elif fault == "decreasing offsets":
        offsets = offsets[::-1]
    elif fault == "random offsets":
        offsets = draw(st.lists(st.integers(-12, 12), min_size=n + 1, max_size=n + 1))
    elif fault == "negative positions":
        offsets = [o - len(indices) for o in offsets]
    elif fault == "bad channel" and indices:
        i = draw(st.integers(0, len(indices) - 1))
        indices[i] = draw(st.sampled_from([n, -n - 1, 3 * n + 3, -3 * n - 3, 2**31 - 1, -(2**31)]))
    elif fault == "short indices" and indices:
        indices = indices[:-1]
    elif fault == "short values" and values:
        values = values[:-1]
    elif fault == "empty":
        indices, values = [], []
    return (np.array(offsets, np.int64), np.array(indices, np.int32),
            np.array(values, np.float64))


DECONVOLUTION_ALLOWED = (TypeError, ValueError, IndexError, OverflowError, MemoryError)
# a writable view of a read-only exporter fails with the exporter's error
BUILDER_ALLOWED = DECONVOLUTION_ALLOWED + (BufferError,)
ML_EM_NAMES = ["y", "offsets", "indices", "values", "sensitivity", "iterations", "reg_tikhonov",
               "reg_tikhonov_lambda", "use_sensitivity"]


@st.composite
def ml_em_call(draw):
    n = draw(st.integers(0, 8))
    y = np.array(draw(st.lists(mostly(st.floats(0, 100)), min_size=n, max_size=n)), np.float64)
    offsets, indices, values = draw(sparse_response(n))
    bad = draw(faults(ML_EM_NAMES))
    m = draw(st.sampled_from([n, n, n, n + 2, max(n - 1, 0), 0]))
    sensitivity = np.array(draw(st.lists(mostly(st.floats(-0.5, 2)), min_size=m, max_size=m)))
    v = {
        "y": draw(array_arg(y, "y" in bad)),
        "offsets": draw(array_arg(offsets, "offsets" in bad)),
        "indices": draw(array_arg(indices, "indices" in bad)),
        "values": draw(array_arg(values, "values" in bad)),
        "sensitivity": draw(array_arg(sensitivity, "sensitivity" in bad)),
        "iterations": draw(iteration_args("iterations" in bad)),
        "reg_tikhonov": draw(flag_args("reg_tikhonov" in bad)),
        "reg_tikhonov_lambda": draw(real_args(st.floats(0, 1), "reg_tikhonov_lambda" in bad)),
        "use_sensitivity": draw(flag_args("use_sensitivity" in bad)),
    }
    return v, draw(calling_form(ML_EM_NAMES, 5, v, "call" in bad))


def ml_em_expectation(v, given_names, well_formed):
    if not well_formed:
        return (TypeError,)
    count = as_int32(v["iterations"]) if "iterations" in given_names else 30
    if count in (None, "error"):
        return None
    if "reg_tikhonov_lambda" in given_names and not real_ok(v["reg_tikhonov_lambda"]):
        return None
    if not all(flag_ok(v[k]) for k in ("reg_tikhonov", "use_sensitivity") if k in given_names):
        return None
    if not (is_f8(v["y"]) and all(v[k] is None or test(v[k]) for k, test in (
            ("offsets", is_i8), ("indices", is_i4), ("values", is_f8), ("sensitivity", is_f8)))):
        return None
    # (of a masked array its data: the mask plays no part)
    return evaluated(reference.ML_EM_cy, *(v[k] for k in ML_EM_NAMES[:5]), count)


@FUZZ
@given(case=ml_em_call())
def test_ml_em(case):
    v, (positional, keywords, well_formed) = case
    given_names = set(ML_EM_NAMES[:len(positional)]) | set(keywords)
    expect = ml_em_expectation(v, given_names, well_formed)
    n = len(v["y"]) if expects_result(expect) else None
    fuzz_call("ML_EM_cy", deconvolution.ML_EM_cy, positional, keywords,
              allowed=DECONVOLUTION_ALLOWED, expect=expect,
              check=float_vector((n,) if n is not None else None))


# build_gaussian_response

def check_response(n):
    """A SparseResponse of n rows (None: any) whose rows are runs of
    consecutive channels of the axis."""
    def check(r):
        assert type(r) is tuple and len(r) == 3
        offsets, indices, values = r
        for a, dtype in zip(r, (np.int64, np.int32, np.float64)):
            assert type(a) is np.ndarray and a.dtype == dtype and a.ndim == 1
        rows = len(offsets) - 1
        if n is not None:
            assert rows == n
        assert offsets[0] == 0 and (np.diff(offsets) >= 0).all()
        assert offsets[-1] == len(indices) == len(values)
        for j in range(rows):
            row = indices[offsets[j]:offsets[j + 1]]
            assert ((row >= 0) & (row < rows)).all()
            assert (np.diff(row) == 1).all()
    return check


@st.composite
def gaussian_response_call(draw):
    n = draw(st.integers(0, 10))
    axis = np.array(draw(st.lists(mostly(st.floats(-10, 3000)), min_size=n, max_size=n)))
    if draw(st.booleans()):
        axis = np.sort(axis)
    m = draw(st.sampled_from([n, n, n, n + 3, max(n - 1, 0)]))
    sigma = np.array(draw(st.lists(mostly(st.floats(-1, 50)), min_size=m, max_size=m)))
    bad = draw(faults(["axis", "sigma", "nsigma"]))
    v = {"axis": draw(view_arg(axis, "axis" in bad)),
         "sigma": draw(view_arg(sigma, "sigma" in bad)),
         "nsigma": draw(real_args(st.floats(-1, 8), "nsigma" in bad))}
    return v, draw(calling_form(["axis", "sigma", "nsigma"], 2, v, "call" in bad))


@FUZZ
@given(case=gaussian_response_call())
def test_build_gaussian_response(case):
    v, (positional, keywords, well_formed) = case
    given_names = set(["axis", "sigma", "nsigma"][:len(positional)]) | set(keywords)
    axis, sigma = v["axis"], v["sigma"]
    expect = None
    if not well_formed:
        expect = (TypeError,)
    elif ((axis is None or exports_doubles(axis, writable=True))
          and (sigma is None or exports_doubles(sigma, writable=True))
          and ("nsigma" not in given_names or real_ok(v["nsigma"]))):
        nsigma = float(v["nsigma"]) if "nsigma" in given_names else 5.0
        expect = evaluated(reference.build_gaussian_response, axis, sigma, nsigma)
    fuzz_call("build_gaussian_response", deconvolution.build_gaussian_response, positional,
              keywords, allowed=BUILDER_ALLOWED, expect=expect, check=check_response(None))


# richardson_lucy_cy

RL_NAMES = ["x", "y", "k", "sensitivity", "iterations", "reg_tikhonov", "reg_tikhonov_lambda",
            "use_sensitivity"]


@st.composite
def richardson_lucy_call(draw):
    n = draw(st.integers(0, 8))
    x = np.sort(np.array(draw(st.lists(mostly(st.floats(-5, 3000)), min_size=n, max_size=n))))
    ny = draw(st.sampled_from([n, n, n, n + 1, max(n - 1, 0)]))
    y = np.array(draw(st.lists(mostly(st.floats(0, 100)), min_size=ny, max_size=ny)))
    m = draw(st.sampled_from([ny, ny, ny + 2, max(ny - 1, 0), 0]))
    sensitivity = np.array(draw(st.lists(mostly(st.floats(-0.5, 2)), min_size=m, max_size=m)))
    bad = draw(faults(RL_NAMES))
    v = {"x": draw(array_arg(x, "x" in bad)), "y": draw(array_arg(y, "y" in bad)),
         "k": draw(real_args(st.floats(-0.5, 2), "k" in bad)),
         "sensitivity": draw(array_arg(sensitivity, "sensitivity" in bad)),
         "iterations": draw(iteration_args("iterations" in bad)),
         "reg_tikhonov": draw(flag_args("reg_tikhonov" in bad)),
         "reg_tikhonov_lambda": draw(real_args(st.floats(0, 1), "reg_tikhonov_lambda" in bad)),
         "use_sensitivity": draw(flag_args("use_sensitivity" in bad))}
    return v, draw(calling_form(RL_NAMES, 4, v, "call" in bad))


@FUZZ
@given(case=richardson_lucy_call())
def test_richardson_lucy(case):
    v, (positional, keywords, well_formed) = case
    given_names = set(RL_NAMES[:len(positional)]) | set(keywords)
    expect = None
    x, y, s = v["x"], v["y"], v["sensitivity"]
    count = as_int32(v["iterations"]) if "iterations" in given_names else 30
    if not well_formed:
        expect = (TypeError,)
    elif (is_f8(x) and is_f8(y) and (s is None or is_f8(s)) and real_ok(v["k"])
          and count not in (None, "error")
          and all(flag_ok(v[k]) for k in ("reg_tikhonov", "use_sensitivity") if k in given_names)
          and ("reg_tikhonov_lambda" not in given_names or real_ok(v["reg_tikhonov_lambda"]))):
        expect = evaluated(reference.richardson_lucy_cy, x, y, v["k"], s, count)
    n = len(y) if expects_result(expect) else None
    fuzz_call("richardson_lucy_cy", deconvolution.richardson_lucy_cy, positional, keywords,
              allowed=DECONVOLUTION_ALLOWED, expect=expect,
              check=float_vector((n,) if n is not None else None))


# ---------------------------------------------------------------------------
# rowblend

@st.composite
def regions_call(draw):
    names = ["E_p", "max_value", "has_escape_peaks"]
    bad = draw(faults(names))
    v = {"E_p": draw(real_args(st.floats(-100, 5000), "E_p" in bad)),
         "max_value": draw(real_args(st.floats(0, 5000), "max_value" in bad)),
         "has_escape_peaks": draw(flag_args("has_escape_peaks" in bad))}
    return v, draw(calling_form(names, 3, v, "call" in bad))


@FUZZ
@given(case=regions_call())
def test_calculate_regions(case):
    v, (positional, keywords, well_formed) = case
    expect = None
    if not well_formed:
        expect = (TypeError,)
    elif real_ok(v["E_p"]) and real_ok(v["max_value"]) and flag_ok(v["has_escape_peaks"]):
        expect = evaluated(reference.calculate_regions, v["E_p"], v["max_value"],
                           v["has_escape_peaks"])

    def check(r):
        assert type(r) is list
        if expects_result(expect):
            assert len(r) == (8 if v["has_escape_peaks"] is True else 6)
        assert len(r) in (6, 8)
        assert [type(e) for e in r].count(int) == 1 and 0 in r
        assert all(type(e) is float for e in r if type(e) is not int)

    fuzz_call("calculate_regions", rowblend.calculate_regions, positional, keywords,
              allowed=(TypeError, OverflowError, MemoryError), expect=expect, check=check)


ROWBLEND_NAMES = ["response_matrix", "ref_indices", "ref_E_axis", "requested_indices",
                  "requested_E_axis"]


def energy_axis(draw, n, lo, hi):
    shape = draw(st.sampled_from(["linspace", "linspace", "sorted", "unsorted", "poisoned"]))
    if shape == "linspace":
        return np.linspace(draw(st.floats(lo, hi / 2)), hi, n)
    a = np.array(draw(st.lists(st.floats(lo, hi), min_size=n, max_size=n)))
    if shape == "sorted":
        return np.sort(a)
    if shape == "poisoned" and n:
        a = np.sort(a)
        a[draw(st.integers(0, n - 1))] = draw(st.sampled_from([NAN, INF, -INF, 0.0, -1.0, 5e-324]))
    return a


@st.composite
def rowblend_call(draw):
    n_rows = draw(st.integers(0, 5))
    ref = energy_axis(draw, n_rows, 20.0, 3000.0)
    if n_rows >= 3 and draw(st.booleans()):
        ref[2] = ref[1]  # repeated reference energies
    n_ref = draw(st.integers(0, 12))
    ref_axis = energy_axis(draw, n_ref, -5.0, 3500.0)
    rows = max(n_rows + draw(st.sampled_from([0, 0, 0, -1, 1])), 0)
    cols = max(n_ref + draw(st.sampled_from([0, 0, 0, -1, 2])), 0)
    matrix = np.array(draw(st.lists(mostly(st.floats(0, 1), weight=6), min_size=rows * cols,
                                    max_size=rows * cols))).reshape(rows, cols)
    n_out = draw(st.integers(0, 5))
    finite = ref[np.isfinite(ref)]
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    inside = st.floats(lo, hi, exclude_min=True) if lo < hi else st.just(hi)
    energy = st.one_of(inside, inside, st.sampled_from(list(ref[1:]) or [1.0]))
    if draw(st.integers(0, 4)) == 0:  # energies out of range too: at and below the first, NaN ...
        energy = st.one_of(energy, st.sampled_from(list(ref) or [1.0]), any_float,
                           st.floats(-100, 4000))
    requested = np.array(draw(st.lists(energy, min_size=n_out, max_size=n_out)), np.float64)
    n_req = draw(st.integers(0, 12))
    req_axis = energy_axis(draw, n_req, -5.0, 3500.0)
    bad = draw(faults(ROWBLEND_NAMES))
    v = {"response_matrix": draw(array_arg(matrix, "response_matrix" in bad, ndim=2)),
         # not 2**55 elements: the reference energies are scanned once per call
         "ref_indices": draw(array_arg(ref, "ref_indices" in bad, huge=False)),
         "ref_E_axis": draw(array_arg(ref_axis, "ref_E_axis" in bad)),
         "requested_indices": draw(array_arg(requested, "requested_indices" in bad)),
         "requested_E_axis": draw(array_arg(req_axis, "requested_E_axis" in bad))}
    return v, draw(calling_form(ROWBLEND_NAMES, 5, v, "call" in bad))


def rowblend_expectation(v, well_formed):
    """The outcome of a call with well-typed arguments: that of the Python
    evaluation, whose faults are met in the documented order."""
    if not well_formed:
        return (TypeError,)
    args = [v[k] for k in ROWBLEND_NAMES]
    if not (is_f8(args[0], 2) and all(is_f8(a) for a in args[1:])):
        return None
    return evaluated(reference.rowblend_cy, *args)


def check_rowblend(v, expect):
    def check(r):
        assert type(r) is tuple and len(r) == 3
        offsets, indices, values = r
        for a, dtype in zip(r, (np.int64, np.int32, np.float64)):
            assert type(a) is np.ndarray and a.dtype == dtype and a.ndim == 1
        assert offsets[0] == 0 and (np.diff(offsets) >= 0).all()
        assert offsets[-1] == len(indices) == len(values)
        assert (values > 1e-12).all()
        if expects_result(expect):
            requested, req_axis = v["requested_indices"], v["requested_E_axis"]
            assert len(offsets) == len(requested) + 1
            for j in range(len(requested)):
                row = indices[offsets[j]:offsets[j + 1]]
                assert ((row >= 0) & (row < len(req_axis))).all()
                assert (np.diff(row) > 0).all()
    return check


@FUZZ
@given(case=rowblend_call())
def test_rowblend(case):
    v, (positional, keywords, well_formed) = case
    expect = rowblend_expectation(v, well_formed)
    fuzz_call("rowblend_cy", rowblend.rowblend_cy, positional, keywords,
              allowed=(TypeError, ValueError, IndexError, OverflowError, MemoryError),
              expect=expect, check=check_rowblend(v, expect))


# ---------------------------------------------------------------------------
# Defects the fuzzing found, kept as regression cases.

# Found by the fuzzing and fixed: a ctypes array of doubles exports its
# C-contiguous buffer without strides, which the view object handed to
# zeros_like refused with BufferError.
@pytest.mark.parametrize("n", [0, 1, 3])
def test_peakscan_takes_a_ctypes_array_of_doubles(n):
    samples = [1.0, 2.0, 1.0][:n]
    S, F = peakscan.peakscan_peak_search_cy((ctypes.c_double * n)(*samples))
    expected = peakscan.peakscan_peak_search_cy(np.array(samples))
    assert canonical((S, F)) == canonical(expected)


# Found by the fuzzing and fixed: the Jacobian walked every row of x even
# without a component, so a zero-stride x of 2**55 elements with empty
# params did not return.
def test_jacobian_without_components_returns_at_once():
    import subprocess

    code = ("import numpy as np\n"
            "from kestro.utils.numerics.kernels import gaussian\n"
            "x = np.broadcast_to(np.array(1.0), (2**55,))\n"
            "print(gaussian.multi_gaussian_jacobian_cy(x, np.empty(0)).shape)\n")
    try:
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=5)
    except subprocess.TimeoutExpired:
        pytest.fail("no result after 5 s")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == f"({2**55}, 0)"
