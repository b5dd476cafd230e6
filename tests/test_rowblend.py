"""Tests of kestro.utils.numerics.kernels.rowblend.

The native results are compared bit for bit with reference.rowblend_cy, a
plain Python evaluation of the same steps in the same order (linear scans
from index 0, NumPy's sum/nansum and array arithmetic where the function
uses them), and its warnings and errors with those of the reference.
"""

import math
import sys

import numpy as np
import pytest

import reference
from conftest import assert_bits, bits, load, quietly, signals

rb = load("rowblend")


# ---------------------------------------------------------------------------
# Helpers

def assert_same_bits(got, want):
    """A response of (int64 offsets, int32 indices, float64 values), the
    same bits as `want`."""
    assert [a.dtype for a in got] == [np.int64, np.int32, np.float64]
    assert_bits(got, want)


blend = quietly(rb.rowblend_cy)
reference_rowblend = quietly(reference.rowblend_cy)


# ---------------------------------------------------------------------------
# calculate_regions

@pytest.mark.parametrize("args, expected", [
    ((662.0, 3000.0, False), [0, 184.34986376021797, 477.650136239782, 652.0, 672.0, 3000.0]),
    # below 255.5 keV the backscatter energy exceeds the Compton edge: not sorted
    ((100.0, 3000.0, False), [0, 71.87060478199719, 28.129395218002813, 90.0, 110.0, 3000.0]),
    ((1500.0, 3000.0, True),
     [0, 218.3138706921105, 478.0, 989.0, 1281.6861293078896, 1490.0, 1510.0, 3000.0]),
    # escape entries are added whenever asked for, and sort ahead of the 0
    ((662.0, 3000.0, True),
     [-360.0, 0, 151.0, 184.34986376021797, 477.650136239782, 652.0, 672.0, 3000.0]),
    ((2614.0, 2600.0, True),
     [0, 232.75030493117268, 1592.0, 2103.0, 2381.2496950688274, 2600.0, 2604.0, 2624.0]),
    ((1100.0, 3000.0, True),
     [0, 78.0, 207.34046477314644, 589.0, 892.6595352268536, 1090.0, 1110.0, 3000.0]),
    ((662.0, 3000.0, None), [0, 184.34986376021797, 477.650136239782, 652.0, 672.0, 3000.0]),
    # get_backscatter_E(0) is 0; at 255.5 keV backscatter and Compton edge meet
    ((0.0, 10.0, False), [0, 0.0, 0.0, -10.0, 10.0, 10.0]),
    ((255.5, 1000.0, False), [0, 127.75, 127.75, 245.5, 265.5, 1000.0]),
    # ints are converted; max_value is kept as a float even when it is below the peak
    ((662, 5, False), [0, 184.34986376021797, 477.650136239782, 652.0, 672.0, 5.0]),
])
def test_calculate_regions_values(args, expected):
    got = rb.calculate_regions(*args)
    assert type(got) is list
    assert got == expected
    # the 0 stays an int, also after sorting; every other entry is a float
    assert [type(v) for v in got] == [type(v) for v in expected]
    # bit-exact, signed zeros included
    assert [float(v).hex() for v in got] == [float(v).hex() for v in expected]


def test_calculate_regions_special_values():
    nan = float("nan")
    got = rb.calculate_regions(nan, 3000.0, False)
    assert got[0] == 0 and all(math.isnan(v) for v in got[1:5]) and got[5] == 3000.0
    got = rb.calculate_regions(float("inf"), float("inf"), False)
    assert got[0] == 0 and math.isnan(got[1]) and got[3:] == [math.inf] * 3
    # the list sort with a NaN in it behaves as Python's own
    for args in ((2000.0, nan, True), (nan, 3000.0, True), (2000.0, -0.0, True)):
        got, want = rb.calculate_regions(*args), reference.calculate_regions(*args)
        assert [type(v) for v in got] == [type(v) for v in want]
        assert [float(v).hex() for v in got] == [float(v).hex() for v in want]
    assert rb.calculate_regions(E_p=662.0, max_value=3000.0, has_escape_peaks=False)[1] == \
        184.34986376021797


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((662.0, 3000.0, 1), {}, TypeError,
     "Argument 'has_escape_peaks' has incorrect type (expected bool, got int)"),
    ((662.0, 3000.0, np.bool_(True)), {}, TypeError,
     "Argument 'has_escape_peaks' has incorrect type (expected bool, got numpy.bool"),
    ((662.0, 3000.0, "yes"), {}, TypeError,
     "Argument 'has_escape_peaks' has incorrect type (expected bool, got str)"),
    ((662.0, 3000.0), {}, TypeError,
     "calculate_regions() takes exactly 3 positional arguments (2 given)"),
    ((662.0, 3000.0, False, 1), {}, TypeError,
     "calculate_regions() takes exactly 3 positional arguments (4 given)"),
    ((662.0,), {"E_p": 1.0}, TypeError,
     "calculate_regions() got multiple values for keyword argument 'E_p'"),
    ((662.0, 3000.0, False), {"bogus": 1}, TypeError,
     "calculate_regions() got an unexpected keyword argument 'bogus'"),
    # E_p is converted before max_value, both before the flag is tested
    (("662", 3000.0, 1), {}, TypeError, "must be real number, not str"),
    ((662.0, None, 1), {}, TypeError, "must be real number, not NoneType"),
])
def test_calculate_regions_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        rb.calculate_regions(*args, **kwargs)
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# rowblend_cy on hand-checkable inputs

def flat_case(requested_indices, requested_E_axis):
    """Two flat reference rows at 255.5 and 766.5 keV on the axis -100..2000.

    Their region vectors are dyadic ([0, 127.75, 127.75, 245.5, 265.5, M]
    and [0, 191.625, 574.875, 756.5, 776.5, M]), and a flat row
    interpolates to exactly its own value, so a channel is kept exactly
    when it lies in a region and maps inside the reference axis.
    """
    matrix = np.ones((2, 2101))
    return blend(matrix, np.array([255.5, 766.5]), np.arange(-100.0, 2001.0),
                 np.asarray(requested_indices, dtype=np.float64),
                 np.asarray(requested_E_axis, dtype=np.float64))


@pytest.mark.parametrize("E", [766.5, 511.0, 600.0])
def test_flat_rows_keep_every_channel_with_a_region(E):
    # channels at or below 0 have no region below them (although the
    # reference axis reaches below 0); a channel at a region boundary maps
    # to that boundary (t = 1), which is inside
    axis = [-5.0, 0.0, 0.5, 127.75, 191.625, 500.0, 776.5, 1000.0]
    offsets, indices, values = flat_case([E], axis)
    assert offsets.tolist() == [0, 6]
    assert indices.tolist() == [2, 3, 4, 5, 6, 7]
    per_channel = np.float64(1 / 2101)
    expected = per_channel / np.nansum([np.nan, np.nan] + [per_channel] * 6)
    assert values.tolist() == [expected] * 6


def test_result_types_and_empty_request():
    offsets, indices, values = flat_case([], [])
    assert offsets.dtype == np.int64 and offsets.tolist() == [0]
    assert indices.dtype == np.int32 and indices.shape == (0,)
    assert values.dtype == np.float64 and values.shape == (0,)


def test_reference_energy_bracketing():
    # the first reference energy is outside the range, the last inside
    with pytest.raises(ValueError, match=r"\(255\.5, 766\.5\]"):
        flat_case([255.5], [100.0])
    offsets, _, _ = flat_case([766.5, 256.0], [100.0, 200.0])
    assert offsets.tolist() == [0, 2, 4]


def test_mapped_energy_outside_reference_axis_is_dropped():
    # the reference axis ends at 400: a requested axis reaching beyond it
    # loses its top channels (399 keV maps to 399 and 127.75 keV, inside)
    matrix = np.ones((2, 401))
    _, indices, _ = blend(matrix, np.array([255.5, 766.5]), np.arange(401.0),
                          np.array([766.5]), np.array([10.0, 300.0, 399.0, 500.0, 800.0]))
    assert indices.tolist() == [0, 1, 2]


def test_repeated_reference_energies_pick_rows_by_search():
    # ref [100, 200, 200, 300]: 200 blends rows 0 and 1, 250 rows 2 and 3;
    # a row of NaN (or of zero sum) poisons exactly the requests that use it
    ref = np.array([100.0, 200.0, 200.0, 300.0])
    axis = np.linspace(1.0, 400.0, 40)
    for poisoned, empty_rows in ((0, [0]), (1, [0]), (2, [1]), (3, [1])):
        for bad in (np.nan, 0.0):
            matrix = np.ones((4, 40))
            matrix[poisoned] = bad
            offsets, indices, values = blend(matrix, ref, axis, np.array([200.0, 250.0]), axis)
            counts = np.diff(offsets)
            for r in (0, 1):
                assert (counts[r] == 0) == (r in empty_rows)
            # a row that keeps nothing repeats the previous offset
            assert offsets[0] == 0 and (counts >= 0).all()
            assert_same_bits((offsets, indices, values),
                             reference_rowblend(matrix, ref, axis, [200.0, 250.0], axis))


def test_uneven_rows_fill_the_result_exactly():
    # rows that keep very different numbers of entries, in both orders: the
    # result arrays are exactly as long as what was kept
    axis = np.linspace(1.0, 1000.0, 120)
    ref = np.array([100.0, 300.0, 500.0, 700.0, 900.0])
    matrix = np.ones((5, 120))
    matrix[1, 40:] = 0.0     # at 300 keV (weight 1 on this row) it keeps part of the axis
    matrix[3, :] = np.nan    # every request from 500 to 900 keV keeps nothing
    for requested in ([150.0, 300.0, 550.0, 850.0, 120.0, 290.0, 300.0],
                      [850.0, 600.0, 300.0, 450.0, 250.0, 120.0]):
        requested = np.array(requested)
        got = blend(matrix, ref, axis, requested, axis)
        assert_same_bits(got, reference_rowblend(matrix, ref, axis, requested, axis))
        counts = np.diff(got[0])
        assert got[0][-1] == len(got[1]) == len(got[2])
        assert 0 in counts and 119 in counts and any(0 < c < 100 for c in counts)


def test_negative_and_tiny_values_are_dropped_but_counted():
    # a reference row with a negative stretch and a tiny tail
    axis = np.linspace(0.0, 1000.0, 201)
    row = np.where(axis < 300, 1.0, np.where(axis < 500, -0.25, 1e-18))
    matrix = np.vstack([row, row, row])
    ref = np.array([200.0, 400.0, 700.0])
    requested = np.array([300.0, 650.0])
    got = blend(matrix, ref, axis, requested, axis)
    assert_same_bits(got, reference_rowblend(matrix, ref, axis, requested, axis))
    offsets, indices, values = got
    assert (values > 1e-12).all()
    for r in range(2):
        kept = values[offsets[r]:offsets[r + 1]]
        # the dropped negative channels count in the normalising sum
        assert kept.sum() > 1.0
        idx = indices[offsets[r]:offsets[r + 1]]
        assert (np.diff(idx) > 0).all()


# ---------------------------------------------------------------------------
# Exact equality with the reference on random inputs

def random_case(rng, *, n_rows, n_ref, n_req, n_out, sort=True, nan=False, dup=False,
                high_energy=False, negative=False):
    lo, hi = (1030.0, 3000.0) if high_energy else (50.0, 2000.0)
    ref_indices = rng.uniform(lo, hi, n_rows)
    ref_E_axis = rng.uniform(-20.0, hi * 1.1, n_ref)
    requested_E_axis = rng.uniform(-20.0, hi * 1.2, n_req)
    matrix = rng.uniform(0.0, 1.0, (n_rows, n_ref + int(rng.integers(0, 3))))
    if negative:
        matrix -= 0.2
    if dup:
        ref_indices[1::3] = ref_indices[0::3][: len(ref_indices[1::3])]
        ref_E_axis[1::4] = ref_E_axis[0::4][: len(ref_E_axis[1::4])]
        requested_E_axis[::5] = ref_E_axis[0]
    if sort:
        for a in (ref_indices, ref_E_axis, requested_E_axis):
            a.sort()
    if nan:
        ref_E_axis[rng.integers(0, n_ref)] = np.nan
        requested_E_axis[rng.integers(0, n_req)] = np.nan
        matrix[rng.integers(0, n_rows), rng.integers(0, n_ref)] = np.nan
    candidates = np.concatenate([rng.uniform(lo - 50, hi + 50, 4 * n_out), ref_indices])
    valid = [E for E in candidates
             if 1 <= reference.find_index_from_energy(E, ref_indices) <= n_rows - 1]
    requested = np.array(valid[:n_out], dtype=np.float64)
    if sort:
        requested.sort()
    return matrix, ref_indices, ref_E_axis, requested, requested_E_axis


CASES = {
    "sorted": {},
    "unsorted": {"sort": False},
    "nan": {"nan": True},
    "unsorted-nan": {"sort": False, "nan": True},
    "duplicates": {"dup": True},
    "escape-peaks": {"high_energy": True},
    "escape-peaks-unsorted": {"high_energy": True, "sort": False},
    "negative": {"negative": True},
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_matches_reference(name):
    rng = np.random.default_rng(sorted(CASES).index(name))
    for _ in range(6):
        case = random_case(rng, n_rows=int(rng.integers(2, 7)), n_ref=int(rng.integers(1, 30)),
                           n_req=int(rng.integers(1, 30)), n_out=int(rng.integers(1, 6)),
                           **CASES[name])
        assert_same_bits(blend(*case), reference_rowblend(*case))


def test_matches_reference_on_special_axes():
    # infinities, signed zeros and long runs of equal entries on the axes
    axis = np.array([-np.inf, -0.0, 0.0, 0.0, 5.0, 5.0, 5.0, 100.0, 400.0, 400.0, 900.0,
                     1500.0, np.inf])
    req_axis = np.array([-1.0, -0.0, 0.0, 5.0, 50.0, 100.0, 400.0, 700.0, 1500.0, 2000.0,
                         np.inf])
    rng = np.random.default_rng(7)
    matrix = rng.uniform(0.0, 1.0, (4, len(axis)))
    ref = np.array([100.0, 600.0, 1200.0, np.inf])
    for requested in ([100.5, 600.0, 601.0, 1300.0], [2000.0, 150.0, 1199.0]):
        requested = np.array(requested)
        assert_same_bits(blend(matrix, ref, axis, requested, req_axis),
                         reference_rowblend(matrix, ref, axis, requested, req_axis))
    # a NaN among the reference energies stops the search there
    ref = np.array([100.0, 600.0, np.nan, 1200.0])
    requested = np.array([300.0, 700.0, 1300.0])
    assert_same_bits(blend(matrix, ref, axis, requested, req_axis),
                     reference_rowblend(matrix, ref, axis, requested, req_axis))


def test_long_sorted_axes_match_reference():
    # long enough that the searches gallop over many entries
    rng = np.random.default_rng(11)
    ref_axis = np.sort(np.concatenate([rng.uniform(0, 3000, 300), np.full(20, 700.0)]))
    req_axis = np.sort(rng.uniform(-10, 3100, 150))
    ref = np.array([80.0, 400.0, 900.0, 1400.0, 2600.0])
    matrix = rng.uniform(0.0, 1.0, (5, 320))
    requested = np.array([2000.0, 90.0, 1400.0, 1401.0, 650.0, 2600.0])
    assert_same_bits(blend(matrix, ref, ref_axis, requested, req_axis),
                     reference_rowblend(matrix, ref, ref_axis, requested, req_axis))


def strided(a, step):
    """A view with the values of `a`, `step` elements apart along the last
    axis (a negative step runs backwards through memory), every second row."""
    shape = a.shape[:-1] + (a.shape[-1] * abs(step),)
    if a.ndim == 2:
        shape = (a.shape[0] * 2, shape[1])
    base = np.full(shape, -7.0)
    view = base[::2, ::step] if a.ndim == 2 else base[::step]
    view[...] = a
    return view


@pytest.mark.parametrize("step", [2, -1, -3])
def test_strided_and_read_only_inputs(step):
    rng = np.random.default_rng(3)
    case = random_case(rng, n_rows=5, n_ref=25, n_req=20, n_out=4)
    want = reference_rowblend(*case)
    views = [strided(a, step) for a in case]
    assert not any(v.flags.c_contiguous for v in views if v.size > 1)
    assert_same_bits(blend(*views), want)
    # a Fortran-ordered matrix
    assert_same_bits(blend(np.asfortranarray(case[0]), *case[1:]), want)
    # read-only matrix and requested energies are accepted
    ro = [v.copy() for v in case]
    for i in (0, 3):
        ro[i].setflags(write=False)
    assert_same_bits(blend(*ro), want)


def test_zero_stride_rows_and_axes():
    # broadcast (read-only, zero-stride) matrix rows and requested energies
    axis = np.linspace(0.0, 1000.0, 50)
    row = np.linspace(1.0, 2.0, 50)
    matrix = np.broadcast_to(row, (3, 50))
    ref = np.array([100.0, 500.0, 900.0])
    requested = np.broadcast_to(np.array(700.0), (4,))
    got = blend(matrix, ref, axis, requested, axis)
    assert_same_bits(got, reference_rowblend(np.array(matrix), ref, axis, np.array(requested),
                                             axis))
    counts = np.diff(got[0])
    assert counts[0] > 0 and (counts == counts[0]).all()


# ---------------------------------------------------------------------------
# Refused inputs

def good_args():
    matrix = np.ones((3, 10))
    ref = np.array([100.0, 200.0, 300.0])
    axis = np.linspace(10.0, 400.0, 10)
    return [matrix, ref, axis, np.array([150.0]), axis.copy()]


def with_arg(i, value):
    args = good_args()
    args[i] = value(args) if callable(value) else value
    return args


BAD_INPUTS = [
    # requested energy without a bracketing pair, before any row is built
    ("at first energy", with_arg(3, np.array([150.0, 100.0])), ValueError,
     r"requested energy 100\.0 .*valid range is \(100\.0, 300\.0\]"),
    ("below", with_arg(3, np.array([50.0])), ValueError, r"50\.0 .*\(100\.0, 300\.0\]"),
    ("above", with_arg(3, np.array([300.5])), ValueError, r"300\.5 .*\(100\.0, 300\.0\]"),
    ("nan", with_arg(3, np.array([np.nan])), ValueError, r"nan .*\(100\.0, 300\.0\]"),
    ("one reference", with_arg(1, np.array([100.0])), ValueError, r"\(100\.0, 100\.0\]"),
    ("no reference", with_arg(1, np.array([])), ValueError, "ref_indices is empty"),
    # too few columns: nothing is read past a row
    ("columns", with_arg(0, np.ones((3, 9))), ValueError, r"9 columns.*10 entries of ref_E_axis"),
    # too few matrix rows for the bracketing pair
    ("rows", [np.ones((2, 10)), *good_args()[1:3], np.array([150.0, 250.0]), good_args()[4]],
     IndexError, "index 2 is out of bounds for axis 0 with size 2"),
    # an empty requested axis has no maximum
    ("empty axis", with_arg(4, np.array([])), ValueError, "zero-size array"),
    # None is refused by the type test for every array
    *[(f"None {name}", with_arg(i, None), TypeError,
       rf"Argument '{name}' has incorrect type \(expected numpy.ndarray, got NoneType\)")
      for i, name in enumerate(["response_matrix", "ref_indices", "ref_E_axis",
                                "requested_indices", "requested_E_axis"])],
    ("list", with_arg(2, [1.0, 2.0]), TypeError,
     r"Argument 'ref_E_axis' has incorrect type \(expected numpy.ndarray, got list\)"),
    ("float32", with_arg(1, lambda a: a[1].astype(np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
    ("int64", with_arg(3, np.array([150])), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'long'"),
    ("byte-swapped", with_arg(4, lambda a: a[4].astype(">f8")), ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    ("1-D matrix", with_arg(0, np.ones(10)), ValueError,
     r"Buffer has wrong number of dimensions \(expected 2, got 1\)"),
    ("2-D axis", with_arg(2, np.ones((2, 5))), ValueError,
     r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
    # a requested axis far too large for its row buffer: a clear MemoryError
    ("huge axis", with_arg(4, np.broadcast_to(np.array(1.0), (2**55,))), MemoryError, None),
]


@pytest.mark.parametrize("name, args, exc, pattern", BAD_INPUTS, ids=[b[0] for b in BAD_INPUTS])
def test_refused_inputs(name, args, exc, pattern):
    before = [a.copy() if isinstance(a, np.ndarray) and a.size < 1000 else None for a in args]
    with pytest.raises(exc, match=pattern):
        rb.rowblend_cy(*args)
    for a, b in zip(args, before):
        if b is not None:
            assert a.tobytes() == b.tobytes()


def test_argument_binding_errors():
    args = good_args()
    with pytest.raises(TypeError, match=r"rowblend_cy\(\) takes exactly 5 positional "
                                        r"arguments \(4 given\)"):
        rb.rowblend_cy(*args[:4])
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'ref_E_axis'"):
        rb.rowblend_cy(*args, ref_E_axis=args[2])
    kw = dict(zip(["response_matrix", "ref_indices", "ref_E_axis", "requested_indices",
                   "requested_E_axis"], args))
    assert_same_bits(rb.rowblend_cy(**kw), rb.rowblend_cy(*args))


@pytest.mark.parametrize("i", [1, 2, 4])
def test_read_only_axes_refused_only_when_rows_are_built(i):
    # ref_indices, ref_E_axis and requested_E_axis are taken as writable views
    args = good_args()
    args[i] = args[i].copy()
    args[i].setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        rb.rowblend_cy(*args)
    args[3] = np.array([])
    offsets, indices, values = rb.rowblend_cy(*args)
    assert offsets.tolist() == [0] and len(indices) == len(values) == 0


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


class RowsRaise(np.ndarray):
    """A matrix whose rows cannot be had."""

    def __getitem__(self, index):
        raise LookupError("no rows here")


def change(**replaced):
    """Replaces arguments by position: change(a0=..., a4=...); a value that
    is callable gets the arguments and returns the replacement."""
    def apply(args):
        for key, value in replaced.items():
            i = int(key[1:])
            args[i] = value(args) if callable(value) else value
    return apply


ZERO_ROW = np.vstack([np.zeros(10), np.ones((2, 10))])

# With several faults, the order of the work decides which is reported.
# Checked for all requested energies before the first row is built: the
# writable view of ref_indices taken for the search and the bracketing pair
# of every energy, then the columns of the matrix.  Then, energy by energy:
# its two reference rows (taken from the matrix, summed and divided, the
# upper one first), the writable views of requested_E_axis and ref_E_axis,
# the maximum of requested_E_axis.
# (name, change, NumPy's floating-point settings, exception, message)
PRECEDENCE = [
    ("read-only ref_indices before brackets",
     change(a1=lambda a: read_only(a[1]), a3=np.array([50.0])), {}, ValueError, "read-only"),
    ("brackets of a later energy before a missing first row",
     change(a0=np.ones((2, 10)), a3=np.array([250.0, 50.0])), {},
     ValueError, "requested energy 50.0"),
    ("brackets before read-only axes",
     change(a4=lambda a: read_only(a[4]), a3=np.array([50.0])), {},
     ValueError, "requested energy 50.0"),
    ("columns before a missing first row",
     change(a0=np.ones((2, 9)), a3=np.array([250.0])), {}, ValueError, "9 columns"),
    ("columns before read-only axes",
     change(a0=np.ones((3, 9)), a4=lambda a: read_only(a[4])), {}, ValueError, "9 columns"),
    ("columns before a later missing row",
     change(a0=np.ones((2, 9)), a3=np.array([150.0, 250.0])), {}, ValueError, "9 columns"),
    ("missing first row before read-only axes",
     change(a0=np.ones((2, 10)), a2=lambda a: read_only(a[2]), a3=np.array([250.0])), {},
     IndexError, "index 2 is out of bounds"),
    ("first rows that cannot be had before a read-only requested axis",
     change(a0=lambda a: a[0].view(RowsRaise), a4=lambda a: read_only(a[4])), {},
     LookupError, "no rows here"),
    ("a first row that cannot be normalised before a read-only requested axis",
     change(a0=ZERO_ROW, a4=lambda a: read_only(a[4])), {"all": "raise"},
     FloatingPointError, "invalid value encountered in divide"),
    ("read-only axes before a later missing row",
     change(a0=np.ones((2, 10)), a4=lambda a: read_only(a[4]), a3=np.array([150.0, 250.0])),
     {}, ValueError, "read-only"),
    ("read-only ref_E_axis before an empty requested axis",
     change(a2=lambda a: read_only(a[2]), a4=np.array([])), {}, ValueError, "read-only"),
    ("an empty requested axis before a later missing row",
     change(a0=np.ones((2, 10)), a3=np.array([150.0, 250.0]), a4=np.array([])), {},
     ValueError, "zero-size array"),
]


@pytest.mark.parametrize("name, change, settings, exc, pattern", PRECEDENCE,
                         ids=[p[0] for p in PRECEDENCE])
def test_fault_precedence(name, change, settings, exc, pattern):
    args = good_args()
    change(args)
    with np.errstate(**settings):
        with pytest.raises(exc, match=pattern):
            rb.rowblend_cy(*args)
        # the Python evaluation meets them in the same order
        with pytest.raises(exc, match=pattern):
            reference.rowblend_cy(*args)


# ---------------------------------------------------------------------------
# NumPy's floating-point signalling: the reference rows are divided by their
# np.sum, the built row by its np.nansum, and the region vectors blended with
# NumPy's array arithmetic, so a zero or non-finite sum and an overflowing
# blend warn, raise or stay silent as NumPy's settings say.

AXIS = np.linspace(10.0, 400.0, 10)


def rows(*values):
    return np.array([np.full(10, v) if np.ndim(v) == 0 else v for v in values], dtype=float)


SIGNALLING = {
    "a zero reference row": (
        rows(0.0, 1.0), np.array([100.0, 300.0]), AXIS, np.array([200.0]), AXIS.copy()),
    # normalised again for every requested energy that uses it
    "a zero reference row for two energies": (
        rows(0.0, 1.0, 1.0), np.array([100.0, 200.0, 300.0]), AXIS,
        np.array([150.0, 250.0, 120.0]), AXIS.copy()),
    "a reference row summing to zero": (
        rows(np.array([1.0, -1.0] * 5), 1.0), np.array([100.0, 300.0]), AXIS,
        np.array([200.0]), AXIS.copy()),
    "an overflowing reference row sum": (
        rows(1e308, 1.0), np.array([100.0, 300.0]), AXIS, np.array([200.0]), AXIS.copy()),
    "faults of several kinds, in order": (
        rows(0.0, 1.0, 1e308), np.array([100.0, 200.0, 300.0]), AXIS,
        np.array([150.0, 250.0, 120.0]), AXIS.copy()),
    # the built row is zero wherever it is not NaN
    "a built row summing to zero": (
        rows(np.r_[np.zeros(9), 1.0], np.r_[np.zeros(9), 1.0]), np.array([100.0, 300.0]), AXIS,
        np.array([200.0]), np.linspace(10.0, 200.0, 10)),
    "an overflowing blend of the regions": (
        rows(1.0, 1.0), np.array([-1.7e308, 1.7e308]), AXIS, np.array([500.0]), AXIS.copy()),
    "an infinite requested channel energy": (
        rows(1.0, 1.0), np.array([100.0, 300.0]), AXIS, np.array([200.0]),
        np.r_[AXIS[:-1], np.inf]),
}
DEFAULT = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}


@pytest.mark.parametrize("settings", [DEFAULT, {"all": "raise"}, {"all": "ignore"}],
                         ids=["default", "raise", "ignore"])
@pytest.mark.parametrize("name", SIGNALLING)
def test_numpy_floating_point_signalling(name, settings):
    args = SIGNALLING[name]
    expected = signals(reference.rowblend_cy, args, settings)
    (outcome, kind), caught = expected
    # every case signals: warnings, an error, or (ignored) neither
    if settings is DEFAULT:
        assert outcome == "returned" and caught
        assert all(category is RuntimeWarning for category, _ in caught)
    elif settings == {"all": "raise"}:
        assert outcome == "raised" and not caught
    else:
        assert outcome == "returned" and not caught
    # each call signals afresh, whatever calls came before; a clean call
    # after them signals nothing
    for _ in range(2):
        assert signals(rb.rowblend_cy, args, settings) == expected
    clean = good_args()
    assert signals(reference.rowblend_cy, clean, settings) == (
        signals(rb.rowblend_cy, clean, settings)) == (("returned", bits(blend(*clean))), [])


# ---------------------------------------------------------------------------
# The result is a response that the ML-EM unfolding accepts

def test_result_feeds_ml_em():
    dec = pytest.importorskip("kestro.utils.numerics.kernels.deconvolution")
    x = np.linspace(20.0, 1500.0, 64)                  # the spectrum's channel energies
    ref_axis = np.linspace(1.0, 1600.0, 300)
    ref = np.array([10.0, 400.0, 900.0, 1600.0])
    peaks = np.exp(-0.5 * ((ref_axis[None, :] - ref[:, None]) / 20.0) ** 2)
    matrix = peaks + 0.01 * (ref_axis[None, :] < ref[:, None])
    offsets, indices, values = rb.rowblend_cy(matrix, ref, ref_axis, x, x)
    assert len(offsets) == len(x) + 1 and indices.max() < len(x)

    rng = np.random.default_rng(0)
    y = rng.uniform(10.0, 100.0, len(x))
    sensitivity = np.ones(len(x))
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        unfolded = dec.ML_EM_cy(y, offsets, indices, values, sensitivity, 5)
    finally:
        sys.unraisablehook = old_hook
    assert not reports
    R = np.zeros((len(x), len(x)))
    for j in range(len(x)):
        for k in range(offsets[j], offsets[j + 1]):
            R[j, indices[k]] += values[k]
    want = np.ones(len(x))
    for _ in range(5):
        estimate = R.T @ want
        want = want * (R @ (y / (estimate + 1e-12)))
    np.testing.assert_allclose(unfolded, want, rtol=1e-9)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_subclass_matrices_are_asked_for_their_rows():
    # a row is taken, summed and divided by the matrix itself, as Python
    # code would: a masked array leaves out its masked entries from the sum,
    # an np.matrix row is two-dimensional and refused
    M = np.array([[1.0, 2.0, 3.0, 4.0], [2.0, 1.0, 1.0, 2.0], [1.0, 1.0, 2.0, 4.0]])
    args = (np.array([500.0, 1000.0, 1500.0]), np.array([0.0, 600.0, 1200.0, 1800.0]),
            np.array([1200.0]), np.array([100.0, 700.0, 1300.0]))
    plain = rb.rowblend_cy(M, *args)

    class Sub(np.ndarray):
        pass

    assert_same_bits(rb.rowblend_cy(M.view(Sub), *args), plain)
    masked = np.ma.array(M, mask=[[0, 1, 0, 0]] * 3)
    unmasked = rb.rowblend_cy(M.copy(), *args)
    got = rb.rowblend_cy(masked, *args)
    assert got[2].tobytes() != unmasked[2].tobytes()
    np.testing.assert_allclose(got[2], [0.26990229, 0.55233633, 0.17776138], rtol=1e-7)
    with pytest.raises(ValueError, match=r"wrong number of dimensions \(expected 1, got 2\)"):
        rb.rowblend_cy(np.matrix(M), *args)
