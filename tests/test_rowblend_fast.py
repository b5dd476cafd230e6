"""The fast paths of rowblend_cy, bit for bit against the plain evaluation.

rowblend_cy builds each row with the vector kernels of the instruction-set
level chosen at import (KESTRO_KERNELS_ISA caps it; the suite runs at every
level), sums the built row itself where np.nansum is NumPy's own (NumPy's
pairwise summation, checked against NumPy at import), keeps the entries
above 1e-12 with a vector pass, and shrinks its result arrays in place.
Each path is compared with reference.rowblend_cy, a plain Python evaluation
of the same steps, on inputs chosen to break it: every layout of the
arguments, row lengths around the vector widths, the channel blocks and the
pairwise-summation blocks, values of many magnitudes (so that summing in
another order shows), NaN, infinities, signed zeros and subnormals, and rows
that sum to zero.  The levels are compared with each other as well.
"""

import hashlib
import textwrap

import numpy as np
import pytest

import reference
from conftest import assert_bits, load, quietly, run_at_level, signals

rb = load("rowblend")


blend = quietly(rb.rowblend_cy)
reference_rowblend = quietly(reference.rowblend_cy)


def wide_case(seed, n_req, n_ref=40, n_out=3, high_energy=False):
    """Reference rows whose values span 60 orders of magnitude, so that the
    built rows' sums depend on the order of the additions; ascending axes
    (the searches' fast paths) with the requested one reaching past the
    reference axis at both ends (NaN channels)."""
    rng = np.random.default_rng(seed)
    lo, hi = (1100.0, 3000.0) if high_energy else (60.0, 2000.0)
    ref_indices = np.sort(rng.uniform(lo, hi, 4))
    ref_E_axis = np.sort(rng.uniform(0.0, hi * 1.1, n_ref))
    requested_E_axis = np.sort(rng.uniform(-10.0, hi * 1.2, n_req))
    matrix = rng.uniform(0.0, 1.0, (4, n_ref)) * 10.0 ** rng.integers(-30, 30, (4, n_ref))
    requested = rng.uniform(ref_indices[0] + 1.0, ref_indices[-1], n_out)
    return matrix, ref_indices, ref_E_axis, requested, requested_E_axis


def laid_out(a, layout):
    """`a` (1-D or 2-D float64) with the same values in another layout; the
    last axis is the one laid out."""
    if layout == "contiguous":
        return a.copy()
    if layout == "strided":
        wide = np.full(a.shape[:-1] + (2 * a.shape[-1],), -7.0)
        wide[..., ::2] = a
        return wide[..., ::2]
    if layout == "reversed":
        return np.ascontiguousarray(a[..., ::-1])[..., ::-1]
    if layout == "unaligned":
        raw = bytearray(a.nbytes + 1)
        out = np.frombuffer(raw, dtype=np.float64, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
        return out
    raise ValueError(layout)


LAYOUTS = ["contiguous", "strided", "reversed", "unaligned"]

# The vector widths are 2, 4 and 8 channels, the channel loop works in
# blocks of 256, the pairwise sum in blocks of up to 128 split in halves
# rounded to multiples of 8: lengths on either side of each.
LENGTHS = [1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 127, 128, 129, 135, 136, 137, 255, 256,
           257, 263, 520]


# ---------------------------------------------------------------------------
# Layouts and lengths


@pytest.mark.parametrize("n_req", LENGTHS)
def test_row_lengths(n_req):
    case = wide_case(n_req, n_req)
    assert_bits(blend(*case), reference_rowblend(*case))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_of_every_argument(layout):
    # every argument in the layout, the requested axis and the built row at
    # lengths that end inside a vector
    for n_req, high_energy in ((13, False), (131, True)):
        case = wide_case(n_req + 100, n_req, high_energy=high_energy)
        want = reference_rowblend(*case)
        got = blend(*(laid_out(a, layout) for a in case))
        assert_bits(got, want)


def test_descending_and_unsorted_axes():
    # mapped energies that run backwards (regions below 255.5 keV are not
    # ascending), unsorted axes (the searches scan from index 0) and a
    # requested axis in descending order
    rng = np.random.default_rng(5)
    matrix = rng.uniform(0.0, 1.0, (4, 60))
    ref_indices = np.array([40.0, 120.0, 250.0, 900.0])
    axis = np.sort(rng.uniform(0.0, 1000.0, 60))
    requested = np.array([45.0, 100.0, 200.0, 251.0, 700.0])
    for ref_axis, req_axis in ((axis, axis[::-1].copy()), (rng.permutation(axis), axis),
                               (axis, rng.permutation(axis)[:37])):
        case = (matrix, ref_indices, ref_axis, requested, req_axis)
        assert_bits(blend(*case), reference_rowblend(*case))


# ---------------------------------------------------------------------------
# Special values, and NumPy's floating-point signalling where the row is
# summed and divided


def special_case(fill):
    """Two reference rows on a 24-channel axis; fill(matrix, axis) changes
    them; requested rows at 300 and 350 keV on a 19-channel axis."""
    axis = np.linspace(10.0, 600.0, 24)
    matrix = np.vstack([np.linspace(1.0, 2.0, 24), np.linspace(2.0, 1.0, 24)])
    req_axis = np.linspace(5.0, 590.0, 19)
    ref_indices = np.array([280.0, 380.0])
    fill(matrix, req_axis)
    return matrix, ref_indices, axis, np.array([300.0, 350.0]), req_axis


def set_items(target, index, value):
    def fill(matrix, req_axis):
        (matrix if target == "matrix" else req_axis)[index] = value
    return fill


SPECIAL = {
    "NaN channel energies": set_items("axis", [0, 7, 18], np.nan),
    "infinite channel energies": set_items("axis", [3, 18], [-np.inf, np.inf]),
    "signed zeros": set_items("axis", [0, 1], [-0.0, 0.0]),
    "a NaN in a reference row": set_items("matrix", (1, 9), np.nan),
    "an infinity in a reference row": set_items("matrix", (0, 4), np.inf),
    "negative values": set_items("matrix", (slice(None), slice(5, 12)), -0.5),
    "subnormal values": set_items("matrix", (slice(None), slice(0, 20)), 5e-324),
    # the built rows divide into subnormals: underflow
    "a row divided into subnormals": set_items("matrix", (slice(None), slice(0, 20)), 1e-307),
    "rows summing to zero": set_items("matrix", (slice(None), slice(None)),
                                      np.r_[[1.0, -1.0] * 12]),
    "rows of zeros": set_items("matrix", (slice(None), slice(None)), 0.0),
    "an overflowing row sum": set_items("matrix", (slice(None), slice(None)), 1e308),
}


@pytest.mark.parametrize("settings", [{}, {"all": "raise"}, {"all": "warn"}],
                         ids=["default", "raise", "warn"])
@pytest.mark.parametrize("name", SPECIAL)
def test_special_values_and_signalling(name, settings):
    case = special_case(SPECIAL[name])
    assert signals(rb.rowblend_cy, case, settings) == signals(reference.rowblend_cy, case,
                                                               settings)


def test_nan_channels_signal_nothing():
    # NaN channels (no region, or mapped off the reference axis) fail the
    # "above 1e-12" test without an invalid-operation exception: nothing
    # warns or raises
    case = special_case(set_items("axis", [0, 18], np.nan))
    with np.errstate(all="raise"):
        got = rb.rowblend_cy(*case)
    assert (np.diff(got[0]) < len(case[4]) - 2).all()
    assert_bits(got, reference_rowblend(*case))


# ---------------------------------------------------------------------------
# The native sum and the result arrays, against the same call through a
# module `np` that is not NumPy itself (every NumPy function then goes
# through Python, the sum and the result arrays included)


class NumpyStandIn:
    """Everything NumPy has, but not the numpy module."""

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.fixture
def through_python(monkeypatch):
    def call(*args):
        with monkeypatch.context() as m:
            m.setattr(rb, "np", NumpyStandIn())
            return blend(*args)
    return call


class UnalignedEmpty(NumpyStandIn):
    """np.empty handing out arrays one byte off their alignment (and a
    stride of two elements for float64): the built row, the result arrays
    and everything read from them take the paths for any layout."""

    @staticmethod
    def empty(n, dtype):
        itemsize = np.dtype(dtype).itemsize
        step = 2 if itemsize == 8 else 1
        raw = np.frombuffer(bytearray(n * step * itemsize + 1), np.uint8)[1:]
        return raw.view(dtype)[::step][:n] if n else raw[:0].view(dtype)


@pytest.mark.parametrize("n_req", [7, 131])
def test_unaligned_and_strided_arrays_from_np_empty(n_req, monkeypatch):
    case = wide_case(2000 + n_req, n_req, n_out=5)
    want = blend(*case)
    monkeypatch.setattr(rb, "np", UnalignedEmpty())
    got = blend(*case)
    assert not (got[1].flags.aligned or got[2].flags.aligned or got[2].flags.contiguous)
    assert_bits(got, want)
    assert_bits(got, reference_rowblend(*case))


def test_the_sum_is_native_on_this_numpy():
    # NumPy's pairwise summation has been stable for a long time; where the
    # module finds that its own sum differs it uses NumPy's, and the tests
    # of the native sum would pass without testing it
    assert rb.__kernels__["nansum"] == "native"
    assert rb.__kernels__["isa"] in ("baseline", "avx2", "avx512")


@pytest.mark.parametrize("n_req", [8, 127, 128, 129, 136, 1031, 2049])
def test_native_sum_and_shrunk_results_match_numpy(n_req, through_python):
    case = wide_case(1000 + n_req, n_req, n_ref=300)
    got = blend(*case)
    assert_bits(got, through_python(*case))
    offsets, indices, values = got
    for a in (indices, values):
        # shrunk in place: the array itself, exactly as long as what was kept
        assert a.base is None and a.flags.owndata and a.flags.c_contiguous
        assert len(a) == offsets[-1]


def test_uneven_rows_fill_the_results_at_every_position(through_python):
    # rows keeping 0 to n_req entries in random order: the result arrays
    # grow and fill up at every position within a vector
    rng = np.random.default_rng(9)
    n_req = 45
    axis = np.linspace(1.0, 900.0, n_req)
    ref_indices = np.linspace(100.0, 900.0, 9)
    matrix = rng.uniform(0.5, 1.0, (9, n_req))
    for r in range(9):
        matrix[r, rng.integers(0, n_req):] = 0.0
    requested = rng.uniform(101.0, 900.0, 40)
    case = (matrix, ref_indices, axis, requested, axis)
    got = blend(*case)
    assert len(set(np.diff(got[0]) % 8)) > 4
    assert_bits(got, reference_rowblend(*case))
    assert_bits(got, through_python(*case))


# ---------------------------------------------------------------------------
# The levels give the same bits


LEVEL_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    from kestro.utils.numerics.kernels import rowblend

    def case(seed, n_rows, n_ref, n_req, n_out, sort, nan):
        rng = np.random.default_rng(seed)
        ref = np.sort(rng.uniform(50.0, 3000.0, n_rows))
        ref_axis = rng.uniform(-5.0, 3200.0, n_ref)
        req_axis = rng.uniform(-5.0, 3300.0, n_req)
        if sort:
            ref_axis.sort()
            req_axis.sort()
        if nan:
            req_axis[::97] = np.nan
            ref_axis[5::101] = np.nan
        scale = 10.0 ** rng.integers(-20, 20, (n_rows, n_ref))
        matrix = rng.uniform(0.0, 1.0, (n_rows, n_ref)) * scale
        requested = rng.uniform(ref[0] + 1e-9, ref[-1], n_out)
        return matrix, ref, ref_axis, requested, req_axis

    digest = hashlib.sha256()
    with np.errstate(all="ignore"):
        for args in (case(1, 100, 1024, 1024, 300, True, False),
                     case(2, 7, 333, 517, 50, False, False),
                     case(3, 30, 2000, 1500, 64, True, True)):
            for a in rowblend.rowblend_cy(*args):
                digest.update(a.tobytes())
    print(rowblend.__kernels__["isa"], digest.hexdigest())
""")


def test_every_level_gives_the_same_bits():
    runs = {level: run_at_level(level, LEVEL_SCRIPT).split()
            for level in ("baseline", "avx2", "avx512")}
    assert runs["baseline"][0] == "baseline"
    digests = {digest for _, digest in runs.values()}
    assert len(digests) == 1, runs
