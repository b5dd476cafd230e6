import math

import numpy as np
import pytest

from conftest import load, variants

gaussian = load("gaussian")
multi_gaussian_cy = gaussian.multi_gaussian_cy
multi_gaussian_jacobian_cy = gaussian.multi_gaussian_jacobian_cy


def model_reference(x, params):
    """The model evaluated term by term in the documented order."""
    y = [0.0] * len(x)
    for g in range(len(params) // 3):
        A, mu, variance = (float(v) for v in params[3 * g : 3 * g + 3])
        for j, xj in enumerate(x):
            dx = float(xj) - mu
            try:
                exponent = ((-0.5 * dx) * dx) / variance
            except ZeroDivisionError:
                exponent = np.float64(-0.5 * dx * dx) / np.float64(variance)
            y[j] = y[j] + A * _exp(exponent)
    return np.array(y)


def jacobian_reference(x, params):
    n = len(params)
    J = np.zeros((len(x), n))
    with np.errstate(all="ignore"):
        for g in range(n // 3):
            A, mu, variance = (np.float64(v) for v in params[3 * g : 3 * g + 3])
            for j, xj in enumerate(x):
                dx = np.float64(xj) - mu
                e = np.float64(_exp(((np.float64(-0.5) * dx) * dx) / variance))
                Ae_dx = (A * e) * dx
                J[j, 3 * g] = e
                J[j, 3 * g + 1] = Ae_dx / variance
                J[j, 3 * g + 2] = (dx * Ae_dx) / ((np.float64(2.0) * variance) * variance)
    return J


def _exp(v):
    """The C library's exp (math.exp), extended to infinities and NaN."""
    v = float(v)
    if math.isnan(v):
        return math.nan
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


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
        assert same_bits(multi_gaussian_cy(x, params), model_reference(x, params))
        assert same_bits(multi_gaussian_jacobian_cy(x, params), jacobian_reference(x, params))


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
    assert same_bits(multi_gaussian_cy(x, params), multi_gaussian_cy(x, params[:6]))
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
    assert same_bits(params[0] * J[:, 0], multi_gaussian_cy(x, params))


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
def test_layouts_give_the_contiguous_result_and_inputs_stay_unchanged(which, layout):
    x, params = random_case(3, extra=1)
    expected_y = multi_gaussian_cy(x, params)
    expected_J = multi_gaussian_jacobian_cy(x, params)
    args = {"x": x, "params": params}
    args[which] = variants(args[which])[layout]
    before = {k: v.copy() for k, v in args.items()}
    assert same_bits(multi_gaussian_cy(**args), expected_y)
    assert same_bits(multi_gaussian_jacobian_cy(**args), expected_J)
    for k, v in args.items():
        assert same_bits(v, before[k])


def test_zero_stride_and_subclass_inputs():
    x = np.lib.stride_tricks.as_strided(np.array([0.5]), shape=(4,), strides=(0,))
    params = np.array([1.0, 0.0, 1.0]).view(np.matrix)[0] if False else np.array([1.0, 0.0, 1.0])

    class Sub(np.ndarray):
        pass

    y = multi_gaussian_cy(x, params.view(Sub))
    assert type(y) is np.ndarray
    np.testing.assert_array_equal(y, [math.exp(-0.125)] * 4)


def test_results_are_new_arrays():
    x, params = random_case(5)
    y = multi_gaussian_cy(x, params)
    J = multi_gaussian_jacobian_cy(x, params)
    for r in (y, J):
        assert type(r) is np.ndarray and r.flags.owndata and r.flags.writeable
        assert not np.shares_memory(r, x) and not np.shares_memory(r, params)
