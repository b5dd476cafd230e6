"""How every published function binds and converts its arguments."""
import array
import functools
import inspect

import numpy as np
import pytest

from conftest import load

# (module, function): (parameters, defaults of the trailing ones)
SIGNATURES = {
    ("gaussian", "multi_gaussian_cy"): (("x", "params"), None),
    ("gaussian", "multi_gaussian_jacobian_cy"): (("x", "params"), None),
    ("peakscan", "peakscan_peak_search_cy"): (("y_d2",), None),
    ("deconvolution", "ML_EM_cy"): (
        ("y", "offsets", "indices", "values", "sensitivity", "iterations", "reg_tikhonov",
         "reg_tikhonov_lambda", "use_sensitivity"),
        (30, False, 0.001, False),
    ),
    ("deconvolution", "build_gaussian_response"): (("axis", "sigma", "nsigma"), (5.0,)),
    ("deconvolution", "richardson_lucy_cy"): (
        ("x", "y", "k", "sensitivity", "iterations", "reg_tikhonov", "reg_tikhonov_lambda",
         "use_sensitivity"),
        (30, False, 0.001, False),
    ),
    ("rowblend", "calculate_regions"): (("E_p", "max_value", "has_escape_peaks"), None),
    ("rowblend", "rowblend_cy"): (
        ("response_matrix", "ref_indices", "ref_E_axis", "requested_indices", "requested_E_axis"),
        None,
    ),
}
ORDER = {
    "gaussian": ["multi_gaussian_cy", "multi_gaussian_jacobian_cy"],
    "peakscan": ["peakscan_peak_search_cy"],
    "deconvolution": ["ML_EM_cy", "build_gaussian_response", "richardson_lucy_cy"],
    "rowblend": ["calculate_regions", "rowblend_cy"],
}
FUNCTIONS = sorted(SIGNATURES)

# The regularisation option is accepted, changes nothing and says so
# (test_deconvolution.py); here it is only passed along.
pytestmark = pytest.mark.filterwarnings("ignore:reg_tikhonov=True has no effect:UserWarning")


def function(key):
    return getattr(load(key[0]), key[1])


@pytest.mark.parametrize("key", FUNCTIONS, ids="{0[1]}".format)
def test_function_attributes(key):
    f = function(key)
    params, defaults = SIGNATURES[key]
    assert f.__name__ == f.__qualname__ == key[1]
    assert f.__module__ == f"kestro.utils.numerics.kernels.{key[0]}"
    assert f.__doc__ is None and f.__kwdefaults__ is None
    assert f.__defaults__ == defaults
    if defaults:
        assert [type(d) for d in f.__defaults__] == [type(d) for d in defaults]
    sig = inspect.signature(f)
    assert tuple(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert tuple(p.default for p in sig.parameters.values() if p.default is not p.empty) == (defaults or ())


@pytest.mark.parametrize("module", sorted(ORDER))
def test_module_namespace(module):
    m = load(module)
    names = [k for k in vars(m) if not k.startswith("__")]
    assert names == ["np"] + ORDER[module]
    assert m.np is np
    import builtins

    assert vars(m)["__builtins__"] is builtins


def count_message(name, qualifier, count, given):
    return f"{name}() takes {qualifier} {count} positional argument{'' if count == 1 else 's'} ({given} given)"


@pytest.mark.parametrize("key", FUNCTIONS, ids="{0[1]}".format)
def test_argument_count_messages(key):
    f = function(key)
    params, defaults = SIGNATURES[key]
    P = len(params)
    R = P - len(defaults or ())
    too_many = [object()] * (P + 1)
    with pytest.raises(TypeError) as e:
        f(*too_many)
    assert str(e.value) == count_message(key[1], "exactly" if R == P else "at most", P, P + 1)
    for n in range(R):
        with pytest.raises(TypeError) as e:
            f(*[object()] * n)
        assert str(e.value) == count_message(key[1], "exactly" if R == P else "at least", R, n)


@pytest.mark.parametrize(
    "key, call, message",
    [
        (("deconvolution", "ML_EM_cy"), lambda f: f(1), "ML_EM_cy() takes at least 5 positional arguments (1 given)"),
        (("deconvolution", "ML_EM_cy"), lambda f: f(*range(10)), "ML_EM_cy() takes at most 9 positional arguments (10 given)"),
        # with keywords the count is of the leading required parameters bound
        (("deconvolution", "ML_EM_cy"), lambda f: f(1, offsets=2, values=3), "ML_EM_cy() takes at least 5 positional arguments (2 given)"),
        (("peakscan", "peakscan_peak_search_cy"), lambda f: f(1, 2), "peakscan_peak_search_cy() takes exactly 1 positional argument (2 given)"),
        (("peakscan", "peakscan_peak_search_cy"), lambda f: f(bogus=1), "peakscan_peak_search_cy() got an unexpected keyword argument 'bogus'"),
        (("gaussian", "multi_gaussian_cy"), lambda f: f(1, x=2), "multi_gaussian_cy() got multiple values for keyword argument 'x'"),
        (("gaussian", "multi_gaussian_cy"), lambda f: f(1, 2, x=3), "multi_gaussian_cy() got multiple values for keyword argument 'x'"),
        (("gaussian", "multi_gaussian_cy"), lambda f: f(1, params=2, zz=3), "multi_gaussian_cy() got an unexpected keyword argument 'zz'"),
        (("gaussian", "multi_gaussian_cy"), lambda f: f(params=1), "multi_gaussian_cy() takes exactly 2 positional arguments (0 given)"),
        (("gaussian", "multi_gaussian_cy"), lambda f: f(x=1), "multi_gaussian_cy() takes exactly 2 positional arguments (1 given)"),
        (("rowblend", "calculate_regions"), lambda f: f(1.0, 2.0), "calculate_regions() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_binding_messages(key, call, message):
    f = function(key)
    with pytest.raises(TypeError) as e:
        call(f)
    assert str(e.value) == message
    # the ordinary call with a keyword dictionary binds identically
    with pytest.raises(TypeError) as e2:
        call(lambda *a, **k: f(*a, **dict(k)))
    assert str(e2.value) == message


def test_keywords_bind_like_positions():
    f = function(("gaussian", "multi_gaussian_cy"))
    x = np.linspace(-1, 1, 5)
    p = np.array([1.0, 0.0, 1.0])
    expected = f(x, p)
    for y in (f(x=x, params=p), f(params=p, x=x), f(x, params=p), f(*[x], **{"params": p}),
              functools.partial(f, params=p)(x)):
        np.testing.assert_array_equal(y, expected)


# --- whole-array parameters -------------------------------------------------

DTYPE_DESCRIPTIONS = [
    (np.bool_, "'bool'"),
    (np.int8, "'signed char'"),
    (np.uint8, "'unsigned char'"),
    (np.int16, "'short'"),
    (np.uint16, "'unsigned short'"),
    (np.int32, "'int'"),
    (np.uint32, "'unsigned int'"),
    (np.int64, "'long'"),
    (np.uint64, "'unsigned long'"),
    (np.longlong, "'long long'"),
    (np.ulonglong, "'unsigned long long'"),
    (np.float32, "'float'"),
    (np.longdouble, "'long double'"),
    (np.complex64, "'complex float'"),
    (np.complex128, "'complex double'"),
    (np.clongdouble, "'complex long double'"),
    (object, "Python object"),
    # pad bytes ("8x", "1x"): no element at all
    ("V8", "end"),
    ("V1", "end"),
]


@pytest.mark.parametrize("dtype, found", DTYPE_DESCRIPTIONS, ids=lambda v: getattr(v, "__name__", v))
@pytest.mark.parametrize(
    "key, position, expected",
    [
        (("gaussian", "multi_gaussian_cy"), 0, "double"),
        (("gaussian", "multi_gaussian_jacobian_cy"), 1, "double"),
        (("peakscan", "peakscan_peak_search_cy"), 0, "const double"),
        (("rowblend", "rowblend_cy"), 3, "float64_t"),
    ],
    ids=["array", "second-array", "view", "float64_t"],
)
def test_dtype_mismatch_messages(key, position, expected, dtype, found):
    f = function(key)
    args = [np.zeros(3) for _ in SIGNATURES[key][0]]
    if key[1] == "rowblend_cy":
        args[0] = np.zeros((2, 3))
    args[position] = np.zeros(3, dtype=dtype)
    with pytest.raises(ValueError) as e:
        f(*args)
    assert str(e.value) == f"Buffer dtype mismatch, expected '{expected}' but got {found}"


@pytest.mark.parametrize(
    "key, found_dtype, message",
    [
        (("deconvolution", "ML_EM_cy"), ("offsets", np.int32), "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
        (("deconvolution", "ML_EM_cy"), ("indices", np.int64), "Buffer dtype mismatch, expected 'int32_t' but got 'long'"),
        (("deconvolution", "ML_EM_cy"), ("y", np.float32), "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
    ],
)
def test_sparse_response_element_types(key, found_dtype, message):
    f = function(key)
    args = dict(y=np.ones(2), offsets=np.array([0, 1, 2]), indices=np.array([0, 1], np.int32),
                values=np.ones(2), sensitivity=np.ones(2))
    name, dtype = found_dtype
    args[name] = args[name].astype(dtype)
    with pytest.raises(ValueError) as e:
        f(**args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "arg, error, message",
    [
        (np.zeros(3).astype(">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
        (np.zeros(3, np.float16), ValueError, "Does not understand character buffer dtype format string ('e')"),
        (np.zeros(3, "f8,f8"), ValueError, "Buffer dtype mismatch, expected 'double' but got a struct"),
        (np.zeros(3, "U2"), ValueError, "Does not understand character buffer dtype format string ('w')"),
        (np.zeros(3, "S2"), ValueError, "Buffer dtype mismatch, expected 'double' but got a string"),
        (np.zeros((3, 1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.array(1.0), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
        ([1.0, 2.0], TypeError, "Argument 'x' has incorrect type (expected numpy.ndarray, got list)"),
        (None, TypeError, "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (array.array("d", [1.0]), TypeError, "Argument 'x' has incorrect type (expected numpy.ndarray, got array.array)"),
    ],
    ids=["big-endian", "half", "struct", "unicode", "bytes", "2-d", "0-d", "list", "None", "array.array"],
)
def test_whole_array_refusals(arg, error, message):
    f = function(("gaussian", "multi_gaussian_cy"))
    with pytest.raises(error) as e:
        f(arg, np.zeros(3))
    assert str(e.value) == message


def test_x_is_tested_before_params_and_type_tests_before_buffers():
    f = function(("gaussian", "multi_gaussian_cy"))
    with pytest.raises(TypeError, match="'x'"):
        f([1.0], None)
    with pytest.raises(TypeError, match="'params'"):
        f(np.zeros(2, np.float32), [1.0])


@pytest.mark.parametrize(
    "arg, error, message",
    [
        (None, ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
        ([1.0, 2.0, 3.0], TypeError, "a bytes-like object is required, not 'list'"),
        (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.zeros(3, np.int64), ValueError, "Buffer dtype mismatch, expected 'const double' but got 'long'"),
        (b"abcdefgh", ValueError, "Buffer dtype mismatch, expected 'const double' but got 'unsigned char'"),
        (np.zeros(3).astype(">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    ],
    ids=["None", "list", "2-d", "int64", "bytes", "big-endian"],
)
def test_view_refusals(arg, error, message):
    f = function(("peakscan", "peakscan_peak_search_cy"))
    with pytest.raises(error) as e:
        f(arg)
    assert str(e.value) == message


# --- scalar and flag parameters -------------------------------------------

def ml_em_call(sensitivity_length=2):
    f = function(("deconvolution", "ML_EM_cy"))
    y = np.array([2.0, 3.0])
    args = (y, np.array([0, 1, 2]), np.array([0, 1], np.int32), np.ones(2),
            np.ones(sensitivity_length))
    return lambda **kw: f(*args, **kw)


# `iterations`: a count that gives the same result (None: one far too
# large to run)
@pytest.mark.parametrize(
    "value, iterations",
    [(0, 0), (1, 1), (True, 1), (False, 0), (30.9, 30), (-2.9, 0), (-(2**31), 0),
     (2**31 - 1, None), (np.int64(2), 2), (np.float64(1.7), 1)],
)
def test_integer_conversion(value, iterations):
    if iterations is not None:
        call = ml_em_call()
        np.testing.assert_array_equal(call(iterations=value), call(iterations=iterations))
    # A sensitivity too short for the spectrum is met by any number of
    # updates from one on, and by none below.
    short = ml_em_call(sensitivity_length=1)
    if iterations is None or iterations >= 1:
        with pytest.raises(IndexError, match=r"sensitivity\[1\] is outside sensitivity"):
            short(iterations=value)
    else:
        np.testing.assert_array_equal(short(iterations=value), np.ones(2))


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2**70, OverflowError, "value too large to convert to int"),
        (1e10, OverflowError, "value too large to convert to int"),
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (float("nan"), ValueError, None),
    ],
)
def test_integer_refusals(value, error, message):
    call = ml_em_call()
    with pytest.raises(error) as e:
        call(iterations=value)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize("value", [True, False, None])
def test_flags_accept_bools_and_none(value):
    call = ml_em_call()
    np.testing.assert_array_equal(call(reg_tikhonov=value, use_sensitivity=value), call())


@pytest.mark.parametrize(
    "value, type_name",
    [(1, "int"), (0, "int"), (np.bool_(True), f"numpy.{np.bool_.__name__}"), ("yes", "str"), (1.0, "float")],
)
def test_flags_refuse_everything_else(value, type_name):
    call = ml_em_call()
    with pytest.raises(TypeError) as e:
        call(reg_tikhonov=value)
    assert str(e.value) == f"Argument 'reg_tikhonov' has incorrect type (expected bool, got {type_name})"


@pytest.mark.parametrize(
    "value, error",
    [(1, None), (2**70, None), (np.float32(0.5), None), ("0.1", TypeError), (None, TypeError), (10**400, OverflowError)],
)
def test_float_conversion(value, error):
    f = function(("rowblend", "calculate_regions"))
    if error:
        with pytest.raises(error):
            f(value, 3000.0, False)
    else:
        assert f(value, 3000.0, False)[1] == f(float(value), 3000.0, False)[1]


def test_conversions_run_before_type_tests():
    # the float is converted (and fails) before the array arguments are type-tested
    f = function(("deconvolution", "richardson_lucy_cy"))
    with pytest.raises(TypeError, match="must be real number"):
        f([1.0], [2.0], "k", None)
