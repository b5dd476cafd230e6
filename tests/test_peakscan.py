import math

import numpy as np
import pytest

import reference
from conftest import assert_bits, load, variants

peakscan = load("peakscan")
peak_search = peakscan.peakscan_peak_search_cy


@pytest.mark.parametrize(
    "y, S, F",
    [
        ([], [], []),
        ([5.0], [0.0], [0.0]),
        ([5.0, 7.0], [0.0, 0.0], [0.0, 0.0]),
        ([1.0, 2.0, 1.0], [0.0, -2.0, 0.0], [0.0, math.sqrt(10.0), 0.0]),
        ([3.0, 3.0, 3.0, 3.0], [0.0, 0.0, 0.0, 0.0], [0.0, math.sqrt(18.0), math.sqrt(18.0), 0.0]),
        ([1.0, 3.0, 5.0, 7.0], [0.0, 0.0, 0.0, 0.0], [0.0, math.sqrt(18.0), math.sqrt(30.0), 0.0]),
        ([0.0, -1.0, 0.0], [0.0, 2.0, 0.0], [0.0, math.nan, 0.0]),
    ],
)
def test_documented_values(y, S, F):
    got_S, got_F = peak_search(np.array(y, dtype=float))
    for got, want in ((got_S, S), (got_F, F)):
        assert got.dtype == np.float64 and got.shape == (len(y),)
        np.testing.assert_array_equal(got, np.array(want, dtype=float))


@pytest.mark.parametrize("seed", range(4))
def test_random_spectra_match_the_sample_by_sample_evaluation(seed):
    rng = np.random.default_rng(seed)
    y = rng.poisson(rng.uniform(0, 500), 257).astype(float) + rng.normal(0, 3, 257)
    y[rng.integers(0, 257, 3)] = [math.inf, -math.inf, math.nan]
    assert_bits(peak_search(y), reference.peakscan_peak_search_cy(y))


@pytest.mark.parametrize("layout", ["strided", "reversed", "read-only", "unaligned"])
def test_layouts_give_the_contiguous_result(layout):
    y = np.random.default_rng(7).uniform(0, 100, 33)
    expected = peak_search(y)
    S, F = peak_search(variants(y)[layout])
    assert_bits((S, F), expected)
    assert S.flags.c_contiguous and F.flags.c_contiguous


def test_any_exporter_of_doubles_is_accepted():
    import array
    import ctypes

    y = [1.0, 4.0, 2.0, 8.0]
    expected = peak_search(np.array(y))
    # ctypes exports its memory without strides
    for arg in (array.array("d", y), memoryview(array.array("d", y)), (ctypes.c_double * 4)(*y),
                np.array(y).view(np.matrix)[0].A1):
        assert_bits(peak_search(arg), expected)

    class Sub(np.ndarray):
        pass

    S, F = peak_search(np.array(y).view(Sub))
    assert type(S) is np.ndarray and type(F) is np.ndarray


def test_keyword_and_result_tuple():
    result = peak_search(y_d2=np.array([1.0, 2.0, 1.0]))
    assert type(result) is tuple and len(result) == 2


# The vector kernel (whichever instruction-set level the module chose: the
# suite runs once per level) against the sample-by-sample evaluation, at
# every length around the vector widths and with every kind of value.
@pytest.mark.parametrize("n", list(range(0, 40)) + [255, 256, 257, 1025])
@pytest.mark.parametrize("layout", ["contiguous", "unaligned", "strided"])
def test_every_length_and_special_value(n, layout):
    rng = np.random.default_rng(n)
    y = rng.normal(0.0, 50.0, n) + rng.poisson(100.0, n)
    specials = [math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, -5e-324, 1e308, -1e308]
    y[rng.integers(0, max(n, 1), min(n, 6))] = rng.choice(specials, min(n, 6))
    y = variants(y)[layout]
    with np.errstate(all="ignore"):
        assert_bits(peak_search(y), reference.peakscan_peak_search_cy(y))
