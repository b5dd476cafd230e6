"""Tests of kestro.utils.numerics.kernels.deconvolution.

Results are compared bit for bit with the Python evaluations of
reference.py.
"""
import threading
import warnings

import numpy as np
import pytest

import reference
from conftest import assert_bits, load, raises_message, variants

deconvolution = load("deconvolution")
ML_EM_cy = deconvolution.ML_EM_cy
build_gaussian_response = deconvolution.build_gaussian_response
richardson_lucy_cy = deconvolution.richardson_lucy_cy


# ---------------------------------------------------------------------------
# Inputs


def identity(n):
    return (np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int32), np.ones(n))


def random_response(rng, n, negative=True, extra_offsets=0):
    """A small response with empty rows, duplicates, unsorted and (optionally)
    negative channels, and negative entry positions."""
    counts = rng.integers(0, 5, n)
    counts[rng.random(n) < 0.2] = 0
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    nnz = int(offsets[-1])
    low = -n if negative else 0
    indices = rng.integers(low, n, nnz).astype(np.int32)
    values = rng.random(nnz) * 2.0
    if negative and nnz and rng.random() < 0.5:
        # Count the positions of the last rows from the end of the arrays.
        j = int(rng.integers(0, n))
        offsets[j + 1:] -= nnz
        if offsets[j] >= offsets[j + 1]:
            offsets[j] = offsets[j + 1]
    if extra_offsets:
        offsets = np.concatenate([offsets, rng.integers(-99, 99, extra_offsets)])
    return offsets, indices, values


def banded_response(n, width):
    """A Gaussian response on a uniform axis: consecutive channels per row."""
    axis = np.linspace(100.0, 100.0 + n, n)
    return build_gaussian_response(axis, np.full(n, width))


# ---------------------------------------------------------------------------
# What the functions make through the module's `np` (what it hands back is
# checked: test_functions.py; binding and conversion: test_binding.py)


class RecordingNumpy:
    """Stands in for the module's `np`: records the calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(np, name)
        if not callable(attr) or isinstance(attr, type):
            return attr

        def call(*args, **kwargs):
            self.calls.append((name, kwargs.get("dtype")))
            return attr(*args, **kwargs)
        return call


@pytest.mark.parametrize("call, expected", [
    (lambda: ML_EM_cy(np.ones(3), *identity(3), np.ones(3), 2),
     [("ones_like", None), ("empty_like", None), ("empty_like", None), ("empty_like", None)]),
    # With `np` other than NumPy itself, the two window searches of every
    # row are np.searchsorted calls.
    (lambda: build_gaussian_response(np.arange(4.0), np.ones(4)),
     [("searchsorted", None)] * 8 + [("empty", np.int64), ("empty", np.int32),
                                     ("empty", np.float64)]),
    (lambda: richardson_lucy_cy(np.arange(1.0, 5.0), np.ones(4), 0.1, np.ones(4), 2),
     [("empty_like", None)] + [("searchsorted", None)] * 8 +
     [("empty", np.int64), ("empty", np.int32), ("empty", np.float64),
      ("ones_like", None), ("empty_like", None), ("empty_like", None), ("empty_like", None)]),
])
def test_results_are_made_through_the_module_np(call, expected, monkeypatch):
    recorder = RecordingNumpy()
    monkeypatch.setattr(deconvolution, "np", recorder)
    call()
    assert recorder.calls == expected
    # (a failure of any of them reaches the caller as it is:
    # test_ownership.py, test_failures_inside_the_work_leave_arguments_as_they_were)


# ---------------------------------------------------------------------------
# ML_EM_cy: the numbers


def ml_em_case(name):
    y = np.array([5.0, 0.0, 7.5, 2.0, 1e-300])
    n = len(y)
    if name == "identity":
        return (y, *identity(n), np.ones(n), 1), y / (1 + 1e-12)
    if name == "empty rows":
        offsets = np.array([0, 2, 2, 4, 4, 5], np.int64)
        indices = np.array([0, 1, 2, 3, 4], np.int32)
        values = np.array([0.5, 0.5, 0.25, 0.75, 1.0])
        args = (y, offsets, indices, values, np.ones(n), 3)
        return args, reference.ML_EM_cy(*args)
    if name == "channel no row reaches":
        offsets = np.array([0, 1, 2, 3, 4, 4], np.int64)
        indices = np.array([0, 0, 1, 3], np.int32)
        args = (y, offsets, indices, np.ones(4), np.ones(n), 2)
        return args, reference.ML_EM_cy(*args)
    if name == "sensitivity floors":
        sensitivity = np.array([0.0, -3.0, np.nan, 1e-13, 2.0])
        args = (y, *identity(n), sensitivity, 2)
        return args, reference.ML_EM_cy(*args)
    if name == "iterations 0":
        return (y, *identity(n), np.ones(n), 0), np.ones(n)
    if name == "iterations negative":
        return (y, None, None, None, None, -7), np.ones(n)
    if name == "y is None":
        return (None, None, None, None, None, 0), ValueError(
            "Buffer has wrong number of dimensions (expected 1, got 0)")
    if name == "no channels":
        return (np.ones(0), None, np.array([9, -9], np.int32), None, None, 5), np.ones(0)
    if name == "non-finite values":
        offsets, indices, values = identity(n)
        values = np.array([np.inf, np.nan, -1.0, 1e308, -0.0])
        args = (y, offsets, indices, values, np.ones(n), 3)
        return args, reference.ML_EM_cy(*args)
    raise AssertionError(name)


@pytest.mark.parametrize("name", [
    "identity", "empty rows", "channel no row reaches", "sensitivity floors", "iterations 0",
    "iterations negative", "no channels", "non-finite values", "y is None"])
def test_ml_em_edge_cases(name):
    args, expected = ml_em_case(name)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            ML_EM_cy(*args)
        assert str(info.value) == str(expected)
    else:
        assert_bits(ML_EM_cy(*args), expected)


def test_empty_row_stays_zero():
    y = np.array([1.0, 2.0, 3.0])
    offsets = np.array([0, 1, 1, 2], np.int64)
    x = ML_EM_cy(y, offsets, np.array([0, 2], np.int32), np.ones(2), np.ones(3), 4)
    assert x[1] == 0.0 and x[0] > 0 and x[2] > 0


@pytest.mark.parametrize("options, warns", [
    (dict(reg_tikhonov=True), True),
    (dict(reg_tikhonov=True, reg_tikhonov_lambda=1e9), True),
    (dict(reg_tikhonov=False, reg_tikhonov_lambda=1e9), False),
    (dict(use_sensitivity=True), False),
    (dict(reg_tikhonov=None, use_sensitivity=None), False),
])
@pytest.mark.parametrize("name", ["ML_EM_cy", "richardson_lucy_cy"])
def test_regularisation_options_change_nothing_and_say_so(name, options, warns):
    x = np.linspace(100.0, 400.0, 6)
    y = np.array([3.0, 9.0, 4.0, 1.0, 0.5, 2.0])
    sensitivity = np.linspace(0.5, 1.5, 6)
    if name == "ML_EM_cy":
        call = lambda **kw: ML_EM_cy(y, *banded_response(6, 0.7), sensitivity, 7, **kw)  # noqa: E731
    else:
        call = lambda **kw: richardson_lucy_cy(x, y, 0.05, sensitivity, 7, **kw)  # noqa: E731
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plain = call()
        result = call(**options)
    assert_bits(result, plain)
    messages = [str(w.message) for w in caught]
    if warns:
        # One warning, from the caller's line, even where ML-EM is reached
        # through richardson_lucy_cy.
        assert messages == [f"reg_tikhonov=True has no effect: {name} applies no "
                            "regularisation, whatever reg_tikhonov_lambda is"]
        assert caught[0].category is UserWarning and caught[0].filename == __file__
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="has no effect"):
                call(**options)
    else:
        assert messages == []


@pytest.mark.parametrize("seed", range(40))
def test_ml_em_matches_reference_on_random_responses(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 12))
    offsets, indices, values = random_response(rng, n, extra_offsets=int(rng.integers(0, 3)))
    y = rng.random(n) * 100.0
    sensitivity = np.concatenate([rng.random(n) * 2.0 - 0.2, rng.random(2)])
    iterations = int(rng.integers(1, 6))
    expected = reference.ML_EM_cy(y, offsets, indices, values, sensitivity, iterations)
    assert_bits(ML_EM_cy(y, offsets, indices, values, sensitivity, iterations), expected)


@pytest.mark.parametrize("n, width, iterations, poison", [
    (1, 0.3, 3, False), (7, 0.9, 5, False), (33, 1.7, 4, False), (64, 3.1, 6, False),
    (41, 0.2, 2, False), (64, 0.8, 2, True)])
def test_ml_em_matches_reference_on_banded_responses(n, width, iterations, poison):
    # Uneven row lengths: the rows at the ends are cut by the axis.
    rng = np.random.default_rng(n)
    offsets, indices, values = banded_response(n, width)
    y = rng.poisson(50.0, n).astype(np.float64)
    sensitivity = rng.random(n) + 0.5
    if poison:
        # Non-finite and signed-zero weights and counts inside the band.
        values = values.copy()
        values[[17, 60, 61, 95]] = [np.inf, np.nan, -0.0, -np.inf]
        y[[5, 30]] = [np.nan, -0.0]
    expected = reference.ML_EM_cy(y, offsets, indices, values, sensitivity, iterations)
    assert_bits(ML_EM_cy(y, offsets, indices, values, sensitivity, iterations), expected)


def test_ml_em_mixed_banded_and_scattered_rows():
    # Runs of consecutive channels next to rows that are not: reversed,
    # duplicated, or counted from the end.
    n = 24
    offsets, indices, values = banded_response(n, 1.3)
    indices = indices.copy()
    for j in (3, 9, 10, 17):
        row = slice(offsets[j], offsets[j + 1])
        indices[row] = indices[row][::-1]
    indices[offsets[5]] = indices[offsets[5]] - n
    indices[offsets[12] + 1] = indices[offsets[12]]
    y = np.linspace(1.0, 30.0, n)
    sensitivity = np.ones(n)
    expected = reference.ML_EM_cy(y, offsets, indices, values, sensitivity, 5)
    assert_bits(ML_EM_cy(y, offsets, indices, values, sensitivity, 5), expected)


def test_ml_em_strided_readonly_and_unaligned_inputs():
    rng = np.random.default_rng(7)
    n = 20
    offsets, indices, values = banded_response(n, 1.1)
    y = rng.random(n) * 40.0
    sensitivity = rng.random(n) + 0.1
    expected = ML_EM_cy(y, offsets, indices, values, sensitivity, 6)
    assert_bits(expected, reference.ML_EM_cy(y, offsets, indices, values, sensitivity, 6))
    all_variants = [variants(a) for a in (y, offsets, indices, values, sensitivity)]
    for kind in all_variants[0]:
        args = [v[kind] for v in all_variants]
        assert_bits(ML_EM_cy(*args, 6), expected)
    unaligned = np.frombuffer(bytearray(8 * len(values) + 1), np.float64, len(values), 1)
    unaligned[:] = values
    assert_bits(ML_EM_cy(y, offsets, indices, unaligned, sensitivity, 6), expected)


# ---------------------------------------------------------------------------
# ML_EM_cy: malformed responses are refused


MALFORMED = [
    # (offsets, indices, values, sensitivity, n, message)
    ([0, 1, 2], [0, 1, 2], [1.0] * 3, [1.0] * 3, 3,
     "offsets[3] is outside offsets (length 3)"),
    (None, None, None, None, 2, "offsets[0] is outside offsets (length 0)"),
    ([0, 1, 5], [0, 1, 0, 1], [1.0] * 4, [1.0] * 2, 2,
     "offsets[2] = 5 is outside indices (length 4)"),
    ([0, 2, 4], [0, 1, 0, 1], [1.0] * 3, [1.0] * 2, 2,
     "offsets[2] = 4 is outside values (length 3)"),
    ([-5, 0, 0], [0, 1, 0, 1], [1.0] * 4, [1.0] * 2, 2,
     "offsets[0] = -5 is outside indices (length 4)"),
    ([0, 0, -3, 2], [0, 1], [1.0] * 2, [1.0] * 3, 3,
     "offsets[2] = -3 is outside indices (length 2)"),
    ([0, 1, 9, 10], [0, 1], [1.0] * 2, [1.0] * 3, 3,
     "offsets[2] = 9 is outside indices (length 2)"),
    ([0, 0, 3, 4], [0, 1], [1.0] * 2, [1.0] * 3, 3,
     "offsets[2] = 3 is outside indices (length 2)"),
    ([0, 1, 2], [0, 3], [1.0] * 2, [1.0] * 3, 2,
     "indices[1] = 3 is outside y (length 2)"),
    ([0, 2, 2], [1, -3], [1.0] * 2, [1.0] * 2, 2,
     "indices[1] = -3 is outside y (length 2)"),
    # The first access met counts: a channel before the end of the row.
    ([0, 4, 4], [0, 9, 1], [1.0] * 4, [1.0] * 2, 2,
     "indices[1] = 9 is outside y (length 2)"),
    ([0, 1, 2], [0, 1], [1.0] * 2, [1.0], 2, "sensitivity[1] is outside sensitivity (length 1)"),
    ([0, 0, 0], None, None, None, 2, "sensitivity[0] is outside sensitivity (length 0)"),
    ([0, 1, 1], None, [1.0], [1.0] * 2, 2, "offsets[0] = 0 is outside indices (length 0)"),
]


@pytest.mark.parametrize("offsets, indices, values, sensitivity, n, message", MALFORMED)
def test_malformed_response_raises(offsets, indices, values, sensitivity, n, message, capfd,
                                   monkeypatch):
    hooked = []
    monkeypatch.setattr("sys.unraisablehook", hooked.append)
    args = (np.arange(1.0, n + 1.0),
            None if offsets is None else np.array(offsets, np.int64),
            None if indices is None else np.array(indices, np.int32),
            None if values is None else np.array(values, np.float64),
            None if sensitivity is None else np.array(sensitivity, np.float64))
    with pytest.raises(IndexError) as info:
        ML_EM_cy(*args)
    assert str(info.value) == message
    assert capfd.readouterr() == ("", "")
    assert hooked == []
    # Nothing would be accessed: no error.
    assert_bits(ML_EM_cy(*args, 0), np.ones(n))
    assert_bits(ML_EM_cy(np.ones(0), *args[1:], 3), np.ones(0))



@pytest.mark.parametrize("seed", range(25))
def test_raises_exactly_when_an_access_would_fail(seed):
    rng = np.random.default_rng(1000 + seed)
    for _ in range(40):
        n = int(rng.integers(0, 6))
        offsets = rng.integers(-7, 8, int(rng.integers(0, n + 3))).astype(np.int64)
        if rng.random() < 0.5:
            offsets = np.sort(offsets)
        indices = rng.integers(-7, 7, int(rng.integers(0, 8))).astype(np.int32)
        values = rng.random(int(rng.integers(0, 8)))
        sensitivity = rng.random(int(rng.integers(0, n + 2)))
        iterations = int(rng.integers(0, 3))
        args = (rng.random(n) * 9.0, offsets, indices, values, sensitivity, iterations)
        if iterations >= 1 and reference.ml_em_access_fails(*args[:5]):
            with pytest.raises(IndexError, match="is outside"):
                ML_EM_cy(*args)
        else:
            expected = reference.ML_EM_cy(*args) if n and iterations >= 1 else np.ones(n)
            assert_bits(ML_EM_cy(*args), expected)


@pytest.mark.parametrize("offsets, indices, values, n", [
    ([0, 1, 2, 99, -99], [0, 1], [1.0, 2.0], 2),      # a longer offsets is ignored
    ([0, 3, 2, 1], [0, 1, 2], [1.0] * 3, 3),          # decreasing: rows without entries
    ([7, 7, 3, 3], [0, 1], [1.0] * 2, 3),             # empty rows may point anywhere
    ([-3, -1, 0, 3], [2, 1, 0], [1.0, 2.0, 3.0], 3),  # positions from the end
    ([-2, 1, 1], [1, 0, 1], [0.5, 0.25, 4.0], 2),     # a row across position 0
    ([0, 2, 3], [-2, -1, -1], [1.0] * 3, 2),          # channels from the end
    ([0, 0, 0], None, None, 2),                       # no entries at all
])
def test_accepted_unusual_responses(offsets, indices, values, n):
    y = np.arange(2.0, n + 2.0)
    args = (y, np.array(offsets, np.int64),
            None if indices is None else np.array(indices, np.int32),
            None if values is None else np.array(values), np.full(n, 0.5), 3)
    assert_bits(ML_EM_cy(*args), reference.ML_EM_cy(*args))


def test_different_lengths_of_indices_and_values_count_from_their_own_ends():
    # Position -1 is indices[2] but values[3].
    offsets = np.array([-1, 0, 1, 2], np.int64)
    indices = np.array([0, 1, 2], np.int32)
    values = np.array([0.5, 1.5, 2.5, 3.5])
    y = np.array([1.0, 4.0, 9.0])
    with pytest.raises(IndexError, match=r"offsets\[3\] = 4 is outside indices \(length 3\)"):
        ML_EM_cy(y, np.array([0, 1, 2, 4], np.int64), indices, values, np.ones(3), 1)
    expected = reference.ML_EM_cy(y, offsets, indices, values, np.ones(3), 4)
    assert_bits(ML_EM_cy(y, offsets, indices, values, np.ones(3), 4), expected)


# ---------------------------------------------------------------------------
# A response that another thread changes during the iteration
# (arguments never written, memory, threads in general: test_ownership.py,
# test_threads.py)


def test_response_changed_by_another_thread_is_never_followed_out_of_bounds():
    # Rows that are not runs of consecutive channels are read afresh in every
    # iteration; another thread scribbles over their channels meanwhile.
    n = 2000
    rng = np.random.default_rng(9)
    offsets = np.arange(0, 8 * n + 1, 8, dtype=np.int64)
    indices = rng.integers(0, n, 8 * n).astype(np.int32)
    values = rng.random(8 * n)
    y, sensitivity = np.ones(n), np.ones(n)
    expected = ML_EM_cy(y, offsets, indices, values, sensitivity, 200)
    stop = threading.Event()

    def scribble():
        # Out-of-range channels that come and go.
        while not stop.is_set():
            where = rng.integers(0, len(indices), 64)
            saved = indices[where]
            indices[where] = rng.integers(-2**31, 2**31 - 1, 64)
            indices[where] = saved

    worker = threading.Thread(target=scribble)
    worker.start()
    try:
        for _ in range(20):
            try:
                x = ML_EM_cy(y, offsets, indices, values, sensitivity, 200)
                assert x.shape == (n,)
            except RuntimeError as error:
                assert str(error) == "the response changed while it was being used"
            except IndexError as error:  # caught before the iteration
                assert "is outside" in str(error)
    finally:
        stop.set()
        worker.join()
    # Whatever the calls met, they left the response as it was: with the
    # scribbling over, the same bits as before it began.
    assert_bits(ML_EM_cy(y, offsets, indices, values, sensitivity, 200), expected)


# ---------------------------------------------------------------------------
# build_gaussian_response


def test_builder_empty_axis():
    offsets, indices, values = build_gaussian_response(np.ones(0), np.ones(0))
    assert_bits(offsets, np.zeros(1, np.int64))
    assert_bits(indices, np.zeros(0, np.int32))
    assert_bits(values, np.zeros(0))
    assert_bits(build_gaussian_response(None, None), (offsets, indices, values))


def test_builder_unit_axis():
    axis = np.arange(30.0)
    offsets, indices, values = build_gaussian_response(axis, np.ones(30))
    assert_bits((offsets, indices, values),
                reference.build_gaussian_response(axis, np.ones(30)))
    for i in range(5, 25):
        row = slice(offsets[i], offsets[i + 1])
        assert list(indices[row]) == list(range(i - 5, i + 6))
        assert list(values[row]) == list(values[row][::-1])
        assert abs(values[row].sum() - 1.0) < 1e-15
    assert offsets[1] - offsets[0] == 6
    assert abs(values[offsets[0]:offsets[1]].sum() - 1.0) < 1e-15


def axis_case(name, rng):
    n = 40
    if name == "sorted":
        return np.sort(rng.random(n) * 100.0), rng.random(n) * 5.0 + 0.1
    if name == "sorted with ties":
        return np.sort(rng.integers(0, 10, n).astype(float)), rng.random(n) * 2.0
    if name == "unsorted":
        return rng.random(n) * 100.0, rng.random(n) * 10.0
    if name == "NaN at the end":
        axis = np.sort(rng.random(n) * 100.0)
        axis[-5:] = np.nan
        return axis, rng.random(n) * 5.0
    if name == "NaN anywhere":
        axis = rng.random(n) * 100.0
        axis[rng.random(n) < 0.3] = np.nan
        return axis, rng.random(n) * 20.0
    if name == "infinities":
        axis = np.sort(rng.random(n) * 100.0)
        axis[0], axis[-1] = -np.inf, np.inf
        return axis, rng.random(n) * 5.0
    if name == "wide and narrow":
        # Windows that jump back and forth on a sorted axis.
        axis = np.sort(rng.random(n) * 100.0)
        sigma = np.where(rng.random(n) < 0.5, 0.01, 30.0) * rng.random(n)
        return axis, sigma
    if name == "odd widths":
        axis = np.sort(rng.random(n) * 100.0)
        sigma = rng.random(n) * 5.0
        sigma[::4], sigma[1::4], sigma[2::7] = 0.0, -2.0, np.nan
        return axis, sigma
    raise AssertionError(name)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("nsigma", [5.0, 0.0, 1.5, -1.0])
@pytest.mark.parametrize("name", ["sorted", "sorted with ties", "unsorted", "NaN at the end",
                                  "NaN anywhere", "infinities", "wide and narrow", "odd widths"])
def test_builder_matches_numpy_searches(name, nsigma, seed):
    axis, sigma = axis_case(name, np.random.default_rng(seed))
    assert_bits(build_gaussian_response(axis, sigma, nsigma),
                         reference.build_gaussian_response(axis, sigma, nsigma))


def test_builder_long_axes():
    # Long searches on a sorted axis (windows from a few points to all of
    # them), and the same axis out of order.
    rng = np.random.default_rng(5)
    axis = np.sort(rng.random(700) * 1000.0)
    sigma = np.exp(rng.random(700) * 10.0 - 4.0)
    assert_bits(build_gaussian_response(axis, sigma),
                reference.build_gaussian_response(axis, sigma))
    shuffled = rng.permutation(axis)
    assert_bits(build_gaussian_response(shuffled, sigma),
                reference.build_gaussian_response(shuffled, sigma))


def test_builder_strided_and_unaligned_views():
    rng = np.random.default_rng(11)
    axis, sigma = np.sort(rng.random(25) * 50.0), rng.random(25) * 3.0
    expected = reference.build_gaussian_response(axis, sigma)
    for kind in ("strided", "reversed"):
        assert_bits(build_gaussian_response(variants(axis)[kind], variants(sigma)[kind]),
                             expected)
    unaligned = np.frombuffer(bytearray(8 * 25 + 3), np.float64, 25, 3)
    unaligned[:] = axis
    assert_bits(build_gaussian_response(unaligned, sigma), expected)
    descending = axis[::-1]
    assert_bits(build_gaussian_response(descending, sigma[::-1]),
                         reference.build_gaussian_response(descending, sigma[::-1]))


def test_builder_sigma_length():
    axis = np.arange(6.0)
    longer = np.concatenate([np.ones(6), [np.nan, -1.0]])
    assert_bits(build_gaussian_response(axis, longer),
                reference.build_gaussian_response(axis, np.ones(6)))
    for sigma in (np.ones(5), None):
        with raises_message(IndexError, r"^Out of bounds on buffer access \(axis 0\)$"):
            build_gaussian_response(axis, sigma)


def test_builder_refuses_read_only_and_mistyped_views():
    readonly = np.arange(4.0)
    readonly.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        build_gaussian_response(readonly, np.ones(4))
    with pytest.raises(ValueError, match="read-only"):
        build_gaussian_response(np.arange(4.0), readonly)
    with pytest.raises(ValueError, match="expected 'double' but got 'long'"):
        build_gaussian_response(np.arange(4), np.ones(4))
    with pytest.raises(TypeError):
        build_gaussian_response([0.0, 1.0], np.ones(2))


def test_builder_result_feeds_ml_em():
    axis = np.linspace(10.0, 20.0, 50)
    offsets, indices, values = build_gaussian_response(axis, np.full(50, 0.3), nsigma=3.0)
    assert (offsets.dtype, indices.dtype, values.dtype) == (np.int64, np.int32, np.float64)
    y = np.linspace(1.0, 2.0, 50)
    assert_bits(ML_EM_cy(y, offsets, indices, values, np.ones(50), 3),
                reference.ML_EM_cy(y, offsets, indices, values, np.ones(50), 3))


# ---------------------------------------------------------------------------
# richardson_lucy_cy


def rl_case(name):
    x = np.linspace(100.0, 160.0, 25)
    y = np.abs(np.sin(np.arange(25.0))) * 50.0 + 1.0
    s = np.linspace(0.8, 1.2, 25)
    if name == "typical":
        return x, y, 0.05, s, 4
    if name == "a zero energy":
        x = x.copy()
        x[3] = 0.0
        return np.sort(x), y, 0.05, s, 2
    if name == "negative energies":
        return x - 120.0, y, 0.05, s, 2
    if name == "negative k":
        return x, y, -0.05, s, 2
    if name == "zero k":
        return x, y, 0.0, s, 2
    if name == "no iterations":
        return x, y, 0.05, s, 0
    raise AssertionError(name)


@pytest.mark.parametrize("name", ["typical", "a zero energy", "negative energies",
                                  "negative k", "zero k", "no iterations"])
def test_richardson_lucy_matches_reference(name):
    x, y, k, s, iterations = rl_case(name)
    result = richardson_lucy_cy(x, y, k, s, iterations)
    assert_bits(result, reference.richardson_lucy_cy(x, y, k, s, iterations))
    if name == "negative k":
        assert_bits(result, np.zeros(25))
    if name == "zero k":
        assert np.isnan(result).all()
    if name == "no iterations":
        assert_bits(result, np.ones(25))


def test_richardson_lucy_narrow_resolution_is_identity():
    x = np.linspace(100.0, 200.0, 11)
    y = np.arange(1.0, 12.0)
    assert_bits(richardson_lucy_cy(x, y, 1e-6, np.ones(11), 1), y / (1 + 1e-12))


def test_richardson_lucy_views_and_options():
    x, y, k, s, _ = rl_case("typical")
    expected = richardson_lucy_cy(x, y, k, s, 3)
    for kind in ("strided", "reversed"):
        assert_bits(richardson_lucy_cy(variants(x)[kind], variants(y)[kind], k,
                                       variants(s)[kind], 3), expected)
    with pytest.warns(UserWarning, match="has no effect"):
        result = richardson_lucy_cy(x, variants(y)["read-only"], k, variants(s)["read-only"], 3,
                                    True, 7.0, True)
    assert_bits(result, expected)


@pytest.mark.parametrize("args, error, message", [
    ((np.arange(1.0, 4.0), np.ones(4), 0.1, np.ones(4)), IndexError,
     r"^Out of bounds on buffer access \(axis 0\)$"),
    ((np.arange(1.0, 6.0), np.ones(4), 0.1, np.ones(5)), IndexError,
     r"^Out of bounds on buffer access \(axis 0\)$"),
    ((np.arange(1.0, 5.0), np.ones(4), 0.1, np.ones(3)), IndexError,
     r"^sensitivity\[3\] is outside sensitivity \(length 3\)$"),
    ((np.arange(1.0, 5.0), None, 0.1, np.ones(4)), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 1, got 0\)$"),
    ((np.arange(1.0, 5.0), np.ones(4), "k", np.ones(4)), TypeError, "must be real number"),
])
def test_richardson_lucy_errors(args, error, message):
    with raises_message(error, message):
        richardson_lucy_cy(*args)


def test_richardson_lucy_refuses_read_only_energies():
    x = np.arange(1.0, 5.0)
    x.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        richardson_lucy_cy(x, np.ones(4), 0.1, np.ones(4))
    assert_bits(richardson_lucy_cy(np.ones(0), np.ones(0), 0.1, None), np.ones(0))
