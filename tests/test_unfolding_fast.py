"""The vector ML-EM iteration of banded responses.

ML_EM_cy (and richardson_lucy_cy through it) iterates a response whose
every row with entries is a run of consecutive channels through the
response's diagonals, a group of channels or rows per vector, at the
instruction-set level the module chose (module.__kernels__["unfolding"]);
any other response takes the portable iteration.  Both must give the same
bits.  The portable iteration is reached here with the very same response
written with every entry position counted from the end of indices and values
(a row at negative positions is never taken as a run), and both are compared
with the Python evaluation of reference.py where it is quick enough.

The suite runs once per instruction-set level; the last test also runs a few
cases at every level the machine has, in subprocesses.
"""
import json
import os
import textwrap
import threading

import numpy as np
import pytest

import reference
from conftest import assert_bits, load, run_at_level, variants

deconvolution = load("deconvolution")
ML_EM_cy = deconvolution.ML_EM_cy
build_gaussian_response = deconvolution.build_gaussian_response
richardson_lucy_cy = deconvolution.richardson_lucy_cy


# ---------------------------------------------------------------------------
# Inputs


def portable(offsets, values):
    """The same rows with every entry position counted from the end of
    indices and values (which must be of the same length)."""
    return np.asarray(offsets, np.int64) - len(values)


def gaussian(n, widths, shift=0.0):
    """A Gaussian response on the axis 0, 1, ..., n - 1 with the given widths
    in channels (negative: rows without entries), each row's window moved
    by `shift` channels."""
    axis = np.arange(n, dtype=np.float64)
    sigma = np.broadcast_to(np.asarray(widths, np.float64), (n,)).copy()
    offsets, indices, values = build_gaussian_response(axis, sigma)
    if shift:
        moved = np.clip(indices + int(shift), 0, n - 1).astype(np.int32)
        # Rows that the shift would squeeze against an end keep their place.
        for j in range(n):
            row = slice(offsets[j], offsets[j + 1])
            if len(np.unique(moved[row])) == offsets[j + 1] - offsets[j]:
                indices[row] = moved[row]
    return offsets, indices, values


def runs(rng, n, longest):
    """Rows of random runs anywhere in [0, n), some without entries."""
    counts = rng.integers(0, longest + 1, n)
    counts = np.minimum(counts, n)
    starts = rng.integers(0, n - counts + 1)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    indices = np.concatenate([np.arange(s, s + c) for s, c in zip(starts, counts)] or [[]])
    return offsets, indices.astype(np.int32), rng.random(int(offsets[-1])) + 0.01


def spectrum(rng, n):
    return rng.poisson(40.0, n).astype(np.float64) + rng.random(n)


def check(y, offsets, indices, values, sensitivity, iterations, with_reference=None):
    """The vector and the portable iteration give the same bits (and, for
    small cases, the reference's)."""
    fast = ML_EM_cy(y, offsets, indices, values, sensitivity, iterations)
    slow = ML_EM_cy(y, portable(offsets, values), indices, values, sensitivity, iterations)
    assert_bits(fast, slow)
    if with_reference is None:
        with_reference = len(y) <= 48 and iterations <= 3
    if with_reference:
        assert_bits(fast, reference.ML_EM_cy(y, offsets, indices, values, sensitivity, iterations))
    return fast


# ---------------------------------------------------------------------------
# Banded responses


# Lengths around the groups of 8, 16 and 32 lanes that the levels work on.
LENGTHS = [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 96, 129, 200]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("shape", ["narrow", "wide", "growing", "shrinking", "shifted"])
def test_banded_responses_of_every_length(n, shape):
    rng = np.random.default_rng(n)
    widths = {"narrow": 0.3, "wide": 4.0, "growing": np.linspace(0.2, 6.0, n),
              "shrinking": np.linspace(6.0, 0.2, n), "shifted": 1.5}[shape]
    response = gaussian(n, widths, shift=3 if shape == "shifted" else 0)
    check(spectrum(rng, n), *response, rng.random(n) + 0.5, 1 + n % 3)


@pytest.mark.parametrize("iterations", [1, 2, 5, 33, 70])
def test_iterations_run_in_batches_like_one_at_a_time(iterations):
    # Narrow bands let many iterations share a stretch of the diagonals;
    # the batches end and start again past 32 iterations.
    rng = np.random.default_rng(iterations)
    for n, widths in [(300, 1.0), (1000, np.linspace(0.5, 12.0, 1000))]:
        response = gaussian(n, widths)
        check(spectrum(rng, n), *response, rng.random(n) + 0.5, iterations)


@pytest.mark.parametrize("n, k", [(4096, 1.5e-4), (1500, 4e-3)])
def test_long_axes_with_detector_like_widths(n, k):
    # Widths that grow with energy: the band widens from one channel to a
    # hundred and is held in segments of diagonals; or to hundreds of
    # channels, too wide for the diagonals to pay (the portable iteration
    # over runs takes it).
    axis = np.linspace(20.0, 3000.0, n)
    response = build_gaussian_response(axis, k * np.sqrt(axis) * axis / 2.3548200450309493)
    rng = np.random.default_rng(3)
    y = rng.poisson(1000.0 * np.exp(-0.5 * ((axis - 1200.0) / 300.0) ** 2) + 10.0).astype(float)
    check(y, *response, np.ones(n), 5)


@pytest.mark.parametrize("case", ["empty rows", "empty groups", "no entries", "one channel"])
def test_rows_without_entries(case):
    # Negative widths give rows without entries: their x is 0.0 after the
    # first iteration, and channels that no row reaches predict 0.0.
    n = 100
    widths = np.full(n, 2.0)
    if case == "empty rows":
        widths[[0, 5, 6, 50, 99]] = -1.0
    elif case == "empty groups":
        widths[8:72] = -1.0
    elif case == "no entries":
        widths[:] = -1.0
    else:
        widths[:] = 1e-3  # a single entry per row: the identity
    rng = np.random.default_rng(1)
    y = spectrum(rng, n)
    x = check(y, *gaussian(n, widths), np.ones(n), 3)
    empty = widths < 0
    assert_bits(x[empty], np.zeros(empty.sum()))
    if case == "one channel":
        assert_bits(ML_EM_cy(y, *gaussian(n, widths), np.ones(n), 1), y / (1 + 1e-12))


@pytest.mark.parametrize("seed", range(12))
def test_random_runs(seed):
    # Runs of any length anywhere: some responses are banded enough for the
    # diagonals, others not, and both iterations must agree.
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1, 160))
    response = runs(rng, n, int(rng.integers(1, 40)))
    check(spectrum(rng, n), *response, rng.random(n) + 0.2, int(rng.integers(1, 5)))


def test_rows_that_are_not_runs_mixed_in():
    # One reversed row, one with a repeated channel, one counted from the
    # end: the whole response takes the portable iteration.
    n = 40
    offsets, indices, values = gaussian(n, 1.3)
    rng = np.random.default_rng(2)
    y, sensitivity = spectrum(rng, n), np.ones(n)
    for change in ["reversed", "repeated", "from the end"]:
        o, i = offsets.copy(), indices.copy()
        if change == "reversed":
            i[o[9]:o[10]] = i[o[9]:o[10]][::-1]
        elif change == "repeated":
            i[o[20] + 1] = i[o[20]]
        else:
            i[o[30]] -= n
        assert_bits(ML_EM_cy(y, o, i, values, sensitivity, 3),
                    reference.ML_EM_cy(y, o, i, values, sensitivity, 3))


def test_strided_reversed_read_only_and_unaligned_arguments():
    n = 70
    rng = np.random.default_rng(7)
    offsets, indices, values = gaussian(n, np.linspace(0.5, 3.0, n))
    y, sensitivity = spectrum(rng, n), rng.random(n) + 0.1
    expected = check(y, offsets, indices, values, sensitivity, 4)
    all_variants = [variants(a) for a in (y, offsets, indices, values, sensitivity)]
    for kind in all_variants[0]:
        assert_bits(ML_EM_cy(*[v[kind] for v in all_variants], 4), expected)
    # Longer offsets and sensitivity, and indices and values longer than
    # the rows use, change nothing.
    longer = (y, np.concatenate([offsets, [3, -9]]),
              np.concatenate([indices, [0, 1]]).astype(np.int32),
              np.concatenate([values, [9.0, 9.0]]), np.concatenate([sensitivity, [np.nan]]))
    assert_bits(ML_EM_cy(*longer, 4), expected)


# ---------------------------------------------------------------------------
# Values that the diagonals must not spread


POISON = [
    # (where, what)
    ("y", np.nan), ("y", np.inf), ("y", -np.inf), ("y", -0.0), ("y", -7.0), ("y", 1e308),
    ("values", np.nan), ("values", np.inf), ("values", -np.inf), ("values", -0.0),
    ("values", -0.5), ("values", 1e300), ("values", 0.0),
    ("sensitivity", 0.0), ("sensitivity", -1.0), ("sensitivity", np.nan), ("sensitivity", 1e-13),
    ("sensitivity", 1e-300), ("sensitivity", np.inf),
]


@pytest.mark.parametrize("where, what", POISON)
@pytest.mark.parametrize("n", [9, 64, 301])
def test_non_finite_signed_zero_and_negative_values(where, what, n):
    # A NaN or infinity met by the diagonals next to a +0.0 place would give
    # NaN where the entries alone give none: the groups that read one go
    # entry by entry, in the same order, for as long as it lasts.
    rng = np.random.default_rng(n)
    offsets, indices, values = gaussian(n, np.linspace(0.4, 2.5, n))
    y, sensitivity = spectrum(rng, n), rng.random(n) + 0.5
    arrays = {"y": y, "values": values.copy(), "sensitivity": sensitivity}
    spots = {"y": [0, n // 2, n - 1], "values": [0, len(values) // 3, len(values) - 1],
             "sensitivity": [n // 3]}[where]
    arrays[where][spots] = what
    check(arrays["y"], offsets, indices, arrays["values"], arrays["sensitivity"], 4,
          with_reference=n <= 64)


def test_a_prediction_of_exactly_minus_the_tiny_addend():
    # estimate + 1e-12 == 0.0: the ratio is infinite (or NaN for y = 0).
    offsets, indices = np.arange(5, dtype=np.int64), np.arange(4, dtype=np.int32)
    for y0 in [3.0, 0.0]:
        check(np.array([y0, 1.0, 2.0, 3.0]), offsets, indices,
              np.array([-1e-12, 1.0, 1.0, 1.0]), np.ones(4), 3)


# ---------------------------------------------------------------------------
# richardson_lucy_cy, whose response is always banded


@pytest.mark.parametrize("n, k", [(5, 0.05), (33, 0.02), (60, 0.004), (60, -0.01), (40, 0.0)])
def test_richardson_lucy_matches_the_reference(n, k):
    x = np.linspace(20.0, 200.0, n)
    y = spectrum(np.random.default_rng(n), n)
    with np.errstate(all="ignore"):
        assert_bits(richardson_lucy_cy(x, y, k, np.ones(n), 3),
                    reference.richardson_lucy_cy(x, y, k, np.ones(n), 3))


def test_richardson_lucy_is_ml_em_of_its_response():
    n = 2000
    x = np.linspace(20.0, 3000.0, n)
    k = 2e-4
    y = spectrum(np.random.default_rng(5), n)
    offsets, indices, values = build_gaussian_response(x, k * np.sqrt(x) * x / 2.3548200450309493)
    sensitivity = np.linspace(0.5, 1.5, n)
    assert_bits(richardson_lucy_cy(x, y, k, sensitivity, 12),
                ML_EM_cy(y, portable(offsets, values), indices, values, sensitivity, 12))


# ---------------------------------------------------------------------------
# Other threads


def test_response_changed_by_another_thread_during_the_iteration():
    # The channels of a banded response are read once, before the work:
    # another thread scribbling over them (out of range included) is either
    # caught then or has no effect on where anything is read or written.
    # Changed weights change the numbers only.  Once it stops, the same bits.
    n = 3000
    offsets, indices, values = gaussian(n, np.linspace(0.5, 8.0, n))
    y, sensitivity = spectrum(np.random.default_rng(4), n), np.ones(n)
    expected = ML_EM_cy(y, offsets, indices, values, sensitivity, 60)
    saved_values = values.copy()
    stop = threading.Event()
    rng = np.random.default_rng(9)

    def scribble():
        while not stop.is_set():
            where = rng.integers(0, len(indices), 64)
            saved = indices[where]
            indices[where] = rng.integers(-2**31, 2**31 - 1, 64)
            values[where] = rng.choice([np.nan, np.inf, -1.0], 64)
            indices[where] = saved
            values[where] = saved_values[where]

    worker = threading.Thread(target=scribble)
    worker.start()
    try:
        for _ in range(30):
            try:
                assert ML_EM_cy(y, offsets, indices, values, sensitivity, 60).shape == (n,)
            except IndexError as error:  # caught before the iteration
                assert "is outside" in str(error)
    finally:
        stop.set()
        worker.join()
    assert_bits(ML_EM_cy(y, offsets, indices, values, sensitivity, 60), expected)


# ---------------------------------------------------------------------------
# Every instruction-set level in one run


LEVEL_SCRIPT = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np
    from kestro.utils.numerics.kernels import deconvolution as d
    sys.path.insert(0, {tests!r})
    import test_unfolding_fast as t
    digest = hashlib.sha256()
    for args in t.level_cases():
        x = d.ML_EM_cy(*args)
        x[np.isnan(x)] = np.nan
        digest.update(x.tobytes())
    print(json.dumps([d.__kernels__["unfolding"], digest.hexdigest()]))
""")


def level_cases():
    """Cases for every level: every path of the vector iteration."""
    rng = np.random.default_rng(11)
    cases = []
    for n, widths, iterations in [(33, 1.0, 3), (257, np.linspace(0.3, 9.0, 257), 40),
                                  (2000, np.linspace(0.5, 20.0, 2000), 9)]:
        offsets, indices, values = gaussian(n, widths)
        y = spectrum(rng, n)
        cases.append((y, offsets, indices, values, np.ones(n), iterations))
        poisoned = y.copy()
        poisoned[n // 2] = np.nan
        cases.append((poisoned, offsets, indices, values, np.ones(n), iterations))
    return cases


def test_every_level_gives_the_same_bits():
    expected = __import__("hashlib").sha256()
    for args in level_cases():
        x = ML_EM_cy(args[0], portable(args[1], args[3]), *args[2:])
        x[np.isnan(x)] = np.nan
        expected.update(x.tobytes())
    seen = {}
    script = LEVEL_SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)))
    for level in ["baseline", "avx2", "avx512"]:
        chosen, digest = json.loads(run_at_level(level, script))
        seen[chosen] = digest
    assert set(seen.values()) == {expected.hexdigest()}, seen
