import math

import numpy as np
import pytest

import reference
from conftest import assert_bits, load, variants

gaussian = load("gaussian")
multi_gaussian_cy = gaussian.multi_gaussian_cy
multi_gaussian_jacobian_cy = gaussian.multi_gaussian_jacobian_cy


def random_case(seed, m=40, n_gauss=4, extra=0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(-10, 10, m))
    params = []
    for _ in range(n_gauss):
        params += [rng.uniform(-5, 50), rng.uniform(-8, 8), rng.uniform(0.05, 9)]
    params += list(rng.uniform(-1, 1, extra))
    return x, np.array(params)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("extra", [0, 1, 2])
def test_random_inputs_match_the_term_by_term_evaluation(seed, extra):
    x, params = random_case(seed, extra=extra)
    with np.errstate(all="ignore"):
        assert_bits(multi_gaussian_cy(x, params), reference.multi_gaussian_cy(x, params))
        assert_bits(multi_gaussian_jacobian_cy(x, params),
                    reference.multi_gaussian_jacobian_cy(x, params))


@pytest.mark.parametrize(
    "x, params, expected",
    [
        ([0.0, 1.0, -1.0], [1.0, 0.0, 1.0], [1.0, math.exp(-0.5), math.exp(-0.5)]),
        ([0.0, 1.0], [], [0.0, 0.0]),
        ([0.0, 1.0], [1.0], [0.0, 0.0]),
        ([0.0, 1.0], [1.0, 0.0], [0.0, 0.0]),
        ([], [1.0, 0.0, 1.0], []),
        # zero variance: 0/0 at the centre, exp(-inf) elsewhere
        ([0.0, 1.0], [1.0, 0.0, 0.0], [math.nan, 0.0]),
        # negative variance grows away from the centre, up to infinity
        ([0.0, 2.0, 1e200], [1.0, 0.0, -1.0], [1.0, math.exp(2.0), math.inf]),
    ],
)
def test_model_values(x, params, expected):
    with np.errstate(all="ignore"):
        y = multi_gaussian_cy(np.array(x, dtype=float), np.array(params, dtype=float))
    assert y.dtype == np.float64 and y.shape == (len(x),)
    np.testing.assert_array_equal(y, np.array(expected, dtype=float))


def test_trailing_parameters_are_ignored_and_get_zero_columns():
    x = np.array([-1.0, 0.0, 1.0])
    params = np.array([2.0, 0.0, 1.0, 3.0, 0.5, 2.0, 7.0])
    assert_bits(multi_gaussian_cy(x, params), multi_gaussian_cy(x, params[:6]))
    J = multi_gaussian_jacobian_cy(x, params)
    assert J.shape == (3, 7)
    assert not J[:, 6].any()


def test_jacobian_of_the_unit_gaussian():
    e = math.exp(-0.5)
    J = multi_gaussian_jacobian_cy(np.array([1.0, -1.0, 0.0]), np.array([1.0, 0.0, 1.0]))
    np.testing.assert_array_equal(J, [[e, e, e / 2], [e, -e, e / 2], [1.0, 0.0, 0.0]])


@pytest.mark.parametrize("m, n", [(3, 0), (3, 1), (3, 2), (3, 4), (0, 3), (0, 0)])
def test_jacobian_shapes(m, n):
    J = multi_gaussian_jacobian_cy(np.linspace(0, 1, m), np.ones(n))
    assert J.shape == (m, n) and J.dtype == np.float64 and J.flags.c_contiguous
    if n < 3:
        assert not J.any()


def test_jacobian_amplitude_column_times_amplitude_is_the_model():
    x, params = random_case(11, n_gauss=1)
    J = multi_gaussian_jacobian_cy(x, params)
    assert_bits(params[0] * J[:, 0], multi_gaussian_cy(x, params))


def test_special_components():
    x = np.array([0.0, 1.0, 2.0])
    with np.errstate(all="ignore"):
        J = multi_gaussian_jacobian_cy(x, np.array([0.0, 1.0, 1.0, 1.0, 1.0, 0.0]))
    # zero amplitude: mu and variance columns vanish, the A column keeps e
    assert not J[:, 1:3].any()
    np.testing.assert_array_equal(J[:, 0], [math.exp(-0.5), 1.0, math.exp(-0.5)])
    # zero variance: mu and variance columns NaN, A column 0 but NaN at the centre
    assert np.isnan(J[:, 4:6]).all()
    np.testing.assert_array_equal(J[:, 3], [0.0, math.nan, 0.0])


@pytest.mark.parametrize("which", ["x", "params"])
@pytest.mark.parametrize("layout", ["strided", "reversed", "read-only", "unaligned"])
def test_layouts_give_the_contiguous_result(which, layout):
    x, params = random_case(3, extra=1)
    expected_y = multi_gaussian_cy(x, params)
    expected_J = multi_gaussian_jacobian_cy(x, params)
    args = {"x": x, "params": params}
    args[which] = variants(args[which])[layout]
    assert_bits(multi_gaussian_cy(**args), expected_y)
    assert_bits(multi_gaussian_jacobian_cy(**args), expected_J)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_zero_stride_and_subclass_inputs():
    # every sample the same element; parameters of an ndarray subclass
    x = np.lib.stride_tricks.as_strided(np.array([0.5]), shape=(4,), strides=(0,))
    params = np.array([1.0, 0.0, 1.0])

    class Sub(np.ndarray):
        pass

    for p in (params, params.view(Sub)):
        y = multi_gaussian_cy(x, p)
        J = multi_gaussian_jacobian_cy(x, p)
        assert type(y) is np.ndarray and type(J) is np.ndarray
        np.testing.assert_array_equal(y, [math.exp(-0.125)] * 4)
        assert_bits(J, reference.multi_gaussian_jacobian_cy([0.5] * 4, params))
    # a row of an np.matrix is still two-dimensional
    with pytest.raises(ValueError, match=r"wrong number of dimensions \(expected 1, got 2\)"):
        multi_gaussian_cy(x, params.view(np.matrix)[0])


# ---------------------------------------------------------------------------
# The vector kernels against the C library's exp (at whatever instruction-set
# level the module chose: the suite runs once per level)


def library_exp(t):
    try:
        return math.exp(t)
    except OverflowError:  # math.exp raises where the C function gives inf
        return math.inf


def library_model_and_amplitude_columns(x, params):
    """The model accumulated component by component and the Jacobian's
    amplitude columns, each exp the C library's (math.exp), each other
    operation NumPy's element-wise IEEE arithmetic in the kernels' order."""
    x = np.asarray(x, dtype=np.float64)
    y = np.zeros(len(x))
    columns = []
    for g in range(len(params) // 3):
        A, mu, variance = params[3 * g: 3 * g + 3]
        dx = x - mu
        exponent = ((-0.5 * dx) * dx) / variance
        e = np.array([library_exp(t) for t in exponent.tolist()])
        y = y + A * e
        columns.append(e)
    return y, columns


def sweep_cases():
    rng = np.random.default_rng(12)
    cases = {}
    # Exponents densely over [-750, 0] (the zero edge near -745.13 included),
    # components with random positions and positive variances.
    t = np.linspace(-750.0, 0.0, 150_001)
    variance = 37.25
    x = np.sort(np.concatenate([-np.sqrt(-2.0 * t * variance), np.sqrt(-2.0 * t * variance)]))
    params = [1.0, 0.0, variance]
    for _ in range(5):
        params += [rng.uniform(-3.0, 3.0), rng.uniform(-300.0, 300.0), rng.uniform(0.5, 400.0)]
    cases["dense sweep"] = (x, np.array(params))
    # The same samples shuffled (no windows: groups are tested one by one),
    # with NaN, infinities and signed zeros among them.
    shuffled = rng.permutation(x)[:60_000].copy()
    shuffled[rng.integers(0, len(shuffled), 40)] = np.nan
    shuffled[rng.integers(0, len(shuffled), 40)] = np.inf
    shuffled[rng.integers(0, len(shuffled), 40)] = -np.inf
    shuffled[rng.integers(0, len(shuffled), 40)] = -0.0
    cases["shuffled with specials"] = (shuffled, np.array(params))
    # Negative variances: exponents from 0 up to overflow.
    x = np.linspace(-400.0, 400.0, 20_001)
    cases["negative variances"] = (x, np.array([1.0, 0.0, -110.0, 2.5, 10.0, -1e-3, 0.5, -5.0,
                                                -57.0]))
    # Components that cannot skip anything: infinite and NaN amplitudes,
    # zero, signed-zero, infinite and NaN variances, NaN and infinite centres.
    x = np.linspace(-50.0, 50.0, 2_001)
    cases["special components"] = (x, np.array([
        np.inf, 0.0, 4.0, np.nan, 1.0, 4.0, -np.inf, 2.0, 1.0, 1.0, 3.0, 0.0, 1.0, 3.0, -0.0,
        1.0, 3.0, np.inf, 1.0, 3.0, np.nan, 1.0, np.nan, 4.0, 1.0, np.inf, 4.0, 1.0, -np.inf, 4.0,
        -0.0, 5.0, 1e-300, 0.0, -5.0, 2.0]))
    return cases


SWEEPS = sweep_cases()


@pytest.mark.parametrize("name", sorted(SWEEPS))
@pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed"])
def test_every_exponent_gives_the_library_exp(name, layout):
    x, params = SWEEPS[name]
    x = variants(x)[layout]
    with np.errstate(all="ignore"):
        y, columns = library_model_and_amplitude_columns(x, params)
    assert_bits(multi_gaussian_cy(x, params), y)
    J = multi_gaussian_jacobian_cy(x, params)
    for g, column in enumerate(columns):
        assert_bits(J[:, 3 * g], column)


def test_the_jacobian_keeps_every_signed_zero():
    # Far from a peak of positive amplitude the entries are zeros, with the
    # signs of their formulas: the mu column is -0.0 on the left.
    x = np.linspace(-1000.0, 1000.0, 4001)
    params = np.array([2.0, 0.0, 1.0, -3.0, 100.0, 4.0, 0.0, -200.0, 9.0, -0.0, 300.0, 9.0])
    with np.errstate(all="ignore"):
        assert_bits(multi_gaussian_jacobian_cy(x, params),
                    reference.multi_gaussian_jacobian_cy(x, params))
    J = multi_gaussian_jacobian_cy(x, params)
    left, right = x < -40.0, x > 40.0
    assert np.all(np.signbit(J[left, 1])) and not np.any(np.signbit(J[right, 1]))
    assert not np.any(np.signbit(J[left | right, 0]))


@pytest.mark.parametrize("length", [64, 65, 100, 131])
def test_one_sample_out_of_order_turns_the_windows_off(length):
    # An ascending axis but for one sample, moved onto the peak or made NaN,
    # at every position in turn (every lane of the vector compares and the
    # tail after them): were the axis taken for ascending, that sample would
    # fall outside the peak's window and come out as 0.0.
    x = np.linspace(0.0, 1000.0, length)
    params = np.array([3.0, x[5], 4.0])
    for k in range(length):
        for value in (x[5], np.nan):
            if k <= 6 and value == x[5]:
                continue  # still in order there
            moved = x.copy()
            moved[k] = value
            assert_bits(multi_gaussian_cy(moved, params),
                        reference.multi_gaussian_cy(moved, params))
            assert_bits(multi_gaussian_jacobian_cy(moved, params),
                        reference.multi_gaussian_jacobian_cy(moved, params))
