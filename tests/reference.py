"""Plain Python evaluations of the eight published functions.

Each function here follows the order of operations of the native function of
the same name term by term, in Python floats (math.exp, math.sqrt; never
NumPy's ufuncs, whose last bits may differ), so that the native results can
be compared with them bit for bit.  NumPy is used only where the native
function itself calls it: np.searchsorted for the Gaussian response windows,
and in rowblend_cy np.sum and np.nansum, the divisions by them, np.max of the
requested axis and the array arithmetic of the region vectors.  Those NumPy
operations run under the caller's floating-point settings (np.errstate), so
they warn or raise exactly as the native function's NumPy operations must.

Element accesses that the native functions check raise IndexError here as
well (Python's list indexing counts negative indices from the end, as they
do); the messages are Python's own.
"""
import math

import numpy as np

FWHM_C = 2.3548200450309493
NO_DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 0)"


# ---------------------------------------------------------------------------
# IEEE 754 arithmetic in Python floats

def div(a, b):
    """a / b, with an infinity or NaN for a zero divisor (Python would raise)."""
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0.0:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def exp(v):
    """The C library's exp (math.exp), with an infinity on overflow."""
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


def sqrt(v):
    """The correctly rounded square root, NaN below zero."""
    return math.nan if v < 0.0 else math.sqrt(v)


def doubles(a):
    """The float64 elements of an array or any exporter of doubles (None:
    none), as an ndarray: a masked array's data, a subclass's elements."""
    if a is None:
        return np.zeros(0)
    return np.array(np.asarray(a), dtype=np.float64, subok=False)


def floats(a):
    """The elements of `a` as a list of Python floats."""
    return doubles(a).tolist()


def integers(a):
    return [] if a is None else [int(v) for v in np.asarray(a).tolist()]


def writable(a, name):
    """A writable view of `a` is taken here: NumPy refuses it for a
    read-only array."""
    if isinstance(a, np.ndarray) and not a.flags.writeable:
        raise ValueError(f"buffer source array is read-only ({name})")


# ---------------------------------------------------------------------------
# gaussian

def multi_gaussian_cy(x, params):
    """y[j] = sum over g of A * exp(((-0.5 * dx) * dx) / variance), summed
    from 0.0 in ascending g, with dx = x[j] - mu."""
    x, params = floats(x), floats(params)
    y = [0.0] * len(x)
    for g in range(len(params) // 3):
        A, mu, variance = params[3 * g:3 * g + 3]
        for j, xj in enumerate(x):
            dx = xj - mu
            exponent = div((-0.5 * dx) * dx, variance)
            y[j] = y[j] + A * exp(exponent)
    return np.array(y, dtype=np.float64)


def multi_gaussian_jacobian_cy(x, params):
    """J[j, 3g + p]: the derivatives by A, mu and variance of component g at
    x[j]; the columns of trailing parameters stay 0."""
    x, params = floats(x), floats(params)
    J = [[0.0] * len(params) for _ in x]
    for g in range(len(params) // 3):
        A, mu, variance = params[3 * g:3 * g + 3]
        for j, xj in enumerate(x):
            dx = xj - mu
            e = exp(div((-0.5 * dx) * dx, variance))
            Ae_dx = (A * e) * dx
            J[j][3 * g] = e
            J[j][3 * g + 1] = div(Ae_dx, variance)
            J[j][3 * g + 2] = div(dx * Ae_dx, (2.0 * variance) * variance)
    return np.array(J, dtype=np.float64).reshape(len(x), len(params))


# ---------------------------------------------------------------------------
# peakscan

def peakscan_peak_search_cy(y_d2):
    """(S, F): the second difference and the square root of the 1-4-1
    weighted sum at every interior sample, 0.0 at both ends."""
    if y_d2 is None:
        raise ValueError(NO_DIMENSIONS)
    y = floats(y_d2)
    n = len(y)
    S, F = [0.0] * n, [0.0] * n
    for i in range(1, n - 1):
        S[i] = (y[i - 1] - 2.0 * y[i]) + y[i + 1]
        F[i] = sqrt((y[i - 1] + 4.0 * y[i]) + y[i + 1])
    return np.array(S, dtype=np.float64), np.array(F, dtype=np.float64)


# ---------------------------------------------------------------------------
# deconvolution

def ml_em_iteration(x, y, offsets, indices, values, sensitivity):
    """One update of x: forward projection, ratio, back-projection, division
    by the floored sensitivity, multiplication."""
    n = len(y)
    estimate = [0.0] * n
    for j in range(len(x)):
        for k in range(offsets[j], offsets[j + 1]):
            c = indices[k]
            estimate[c] = estimate[c] + values[k] * x[j]
    ratio = [div(y[i], estimate[i] + 1e-12) for i in range(n)]
    correction = [0.0] * n
    for j in range(n):
        total = 0.0
        for k in range(offsets[j], offsets[j + 1]):
            total = total + values[k] * ratio[indices[k]]
        correction[j] = total
    for i in range(n):
        s = sensitivity[i]
        correction[i] = correction[i] / (s if s > 1e-12 else 1e-12)
    return [x[i] * correction[i] for i in range(n)]


def ML_EM_cy(y, offsets, indices, values, sensitivity, iterations=30, reg_tikhonov=False,
             reg_tikhonov_lambda=0.001, use_sensitivity=False):
    """The unfolded spectrum after `iterations` updates from all ones.  The
    three options change nothing.  An access outside offsets, indices,
    values, the spectrum or sensitivity raises IndexError; None stands for an
    empty array."""
    if y is None:
        raise ValueError(NO_DIMENSIONS)
    y = floats(y)
    offsets, indices = integers(offsets), integers(indices)
    values, sensitivity = floats(values), floats(sensitivity)
    x = [1.0] * len(y)
    for _ in range(iterations):
        x = ml_em_iteration(x, y, offsets, indices, values, sensitivity)
    return np.array(x, dtype=np.float64)


def ml_em_access_fails(y, offsets, indices, values, sensitivity):
    """Whether an update over these arrays meets an access outside them."""
    try:
        ML_EM_cy(y, offsets, indices, values, sensitivity, 1)
    except IndexError:
        return True
    return False


def build_gaussian_response(axis, sigma, nsigma=5.0):
    """The Gaussian response of the axis, row by row: the window found by
    np.searchsorted of E - d (left) and E + d (right) with d = s * nsigma,
    weights exp(t * (-0.5) * t) with t = (axis[j] - E) / s, each divided by
    their sum taken in ascending j."""
    writable(axis, "axis")
    writable(sigma, "sigma")
    axis_array = doubles(axis)
    a, s_all = axis_array.tolist(), floats(sigma)
    nsigma = float(nsigma)
    offsets, indices, values = [0], [], []
    for i in range(len(a)):
        E, s = a[i], s_all[i]
        d = s * nsigma
        low = int(np.searchsorted(axis_array, E - d))
        high = int(np.searchsorted(axis_array, E + d, side="right"))
        norm = 0.0
        for j in range(low, high):
            t = div(a[j] - E, s)
            norm = norm + exp(t * (-0.5) * t)
        for j in range(low, high):
            t = div(a[j] - E, s)
            indices.append(j)
            values.append(div(exp(t * (-0.5) * t), norm))
        offsets.append(len(values))
    return (np.asarray(offsets, dtype=np.int64), np.asarray(indices, dtype=np.int32),
            np.asarray(values, dtype=np.float64))


def get_sigma(k, E):
    """The width of the detector resolution at energy E: (k sqrt(E)) E / FWHM_C."""
    resolution = k * sqrt(E)
    return resolution * E / FWHM_C


def richardson_lucy_cy(x, y, k, sensitivity, iterations=30, reg_tikhonov=False,
                       reg_tikhonov_lambda=0.001, use_sensitivity=False):
    """ML-EM through the Gaussian response of x with the widths of get_sigma."""
    if y is None:
        raise ValueError(NO_DIMENSIONS)
    energies = floats(x)
    k = float(k)
    sigmas = [get_sigma(k, energies[i]) for i in range(len(doubles(y)))]
    writable(x, "x")
    response = build_gaussian_response(x, sigmas)
    return ML_EM_cy(y, *response, sensitivity, iterations)


# ---------------------------------------------------------------------------
# rowblend: energy-axis helpers and region vectors

def find_index_from_energy(E, array):
    """The first i for which E > array[i] does not hold (NaN stops the scan
    too), or -1."""
    for i, a in enumerate(array):
        if not E > a:
            return i
    return -1


def linear_interpolation(x, x1, x2, y1, y2):
    return div((y2 - y1) * (x - x1), x2 - x1) + y1


def interpolate_point_on_axis(x, x_array, y_array):
    i = find_index_from_energy(x, x_array)
    if i in (0, -1):
        return math.nan
    return linear_interpolation(x, x_array[i - 1], x_array[i], y_array[i - 1], y_array[i])


def get_backscatter_E(E_p):
    return div(E_p, 1 + (E_p + E_p) / 511)


def calculate_regions(E_p, max_value, has_escape_peaks):
    """[0, backscatter, Compton edge, E_p - 10, E_p + 10, max_value]; with
    escape peaks E_p - 511 and E_p - 1022 before max_value, and the list
    sorted.  The 0 is an int, every other entry a float."""
    E_p, max_value = float(E_p), float(max_value)
    if not (has_escape_peaks is None or type(has_escape_peaks) is bool):
        raise TypeError("Argument 'has_escape_peaks' has incorrect type (expected bool, got "
                        f"{type(has_escape_peaks).__name__})")
    backscatter = get_backscatter_E(E_p)
    regions = [0, backscatter, E_p - backscatter, E_p - 10, E_p + 10]
    if has_escape_peaks is True:
        regions += [E_p - 511, E_p - 1022, max_value]
        regions.sort()
        return regions
    return regions + [max_value]


# ---------------------------------------------------------------------------
# rowblend: rows

def interpolate_point(j_k, E_i, E_1, E_2, E_1_regions, E_2_regions, E_i_regions, ref_E_axis,
                      y_1, y_2):
    """The channel at energy j_k: its relative place in its region of the row
    being built, found at the same place in each reference row, the two
    values blended in energy.  A channel without a region below it is NaN."""
    k = find_index_from_energy(j_k, E_i_regions)
    if k <= 0:
        return math.nan
    t = div(j_k - E_i_regions[k - 1], E_i_regions[k] - E_i_regions[k - 1])
    e1_jk = E_1_regions[k - 1] + t * (E_1_regions[k] - E_1_regions[k - 1])
    e2_jk = E_2_regions[k - 1] + t * (E_2_regions[k] - E_2_regions[k - 1])
    y1_jk = interpolate_point_on_axis(e1_jk, ref_E_axis, y_1)
    y2_jk = interpolate_point_on_axis(e2_jk, ref_E_axis, y_2)
    return linear_interpolation(E_i, E_1, E_2, y1_jk, y2_jk)


def interpolate_response_row(E_p, requested_E_axis, ref_E_axis, low_E, low_row, high_E,
                             high_row, row_buffer):
    """Fills row_buffer with the row for E_p between the reference rows.
    The region vectors are NumPy arrays and are blended with NumPy's array
    arithmetic, so that an overflow or an invalid operation there is
    NumPy's to report."""
    has_escape_peaks = bool(low_E > 1022)
    # (np.max of the elements themselves: a masked array's mask plays no part)
    M = float(np.max(doubles(requested_E_axis)))
    low_regions = np.asarray(calculate_regions(low_E, M, has_escape_peaks), dtype=np.float64)
    M = float(np.max(doubles(requested_E_axis)))
    high_regions = np.asarray(calculate_regions(high_E, M, has_escape_peaks), dtype=np.float64)
    w = div(E_p - low_E, high_E - low_E)
    E_i_regions = w * (high_regions - low_regions) + low_regions
    E_1, E_2, E_i = low_regions.tolist(), high_regions.tolist(), E_i_regions.tolist()
    ref_axis, y_1, y_2 = floats(ref_E_axis), floats(low_row), floats(high_row)
    for c, j_k in enumerate(floats(requested_E_axis)):
        row_buffer[c] = interpolate_point(j_k, E_p, low_E, high_E, E_1, E_2, E_i, ref_axis,
                                          y_1, y_2)


def no_bracketing_pair(E, ref_indices):
    if len(ref_indices) == 0:
        return ValueError(f"requested energy {E!r} has no bracketing pair of reference "
                          "energies: ref_indices is empty")
    return ValueError(f"requested energy {E!r} has no bracketing pair of reference energies: "
                      f"the valid range is ({ref_indices[0]!r}, {ref_indices[-1]!r}]")


def row_view(row):
    """A row handed on as a one-dimensional float64 view."""
    if not isinstance(row, np.ndarray):
        raise TypeError(f"Cannot convert {type(row).__name__} to numpy.ndarray")
    if row.ndim != 1:
        raise ValueError(f"Buffer has wrong number of dimensions (expected 1, got {row.ndim})")
    if row.dtype != np.float64:
        raise ValueError(f"Buffer dtype mismatch, expected 'double' but got {row.dtype.name}")
    return row


def rowblend_cy(response_matrix, ref_indices, ref_E_axis, requested_indices, requested_E_axis):
    """One row per requested energy E, built from the reference rows h - 1
    and h around it (h: the first reference energy at or above E), each of
    them divided by its np.sum (NumPy's array-by-scalar division, for every
    requested energy afresh), then divided in place by its np.nansum; the
    channels above 1e-12 are kept.

    Checked for all energies before the first row: a requested energy
    without a bracketing pair (after the writable view of ref_indices that
    the search takes), and a matrix with fewer columns than ref_E_axis.
    Everything else is met in the order of the work of each row."""
    requested = floats(requested_indices)
    row_buffer = np.empty(len(requested_E_axis), dtype=np.float64)
    offsets, indices, values = [0], [], []
    if requested:
        writable(ref_indices, "ref_indices")
        refs = floats(ref_indices)
        for E in requested:
            if find_index_from_energy(E, refs) <= 0:
                raise no_bracketing_pair(E, refs)
        if response_matrix.shape[1] < len(ref_E_axis):
            raise ValueError(f"response_matrix has {response_matrix.shape[1]} columns, fewer "
                             f"than the {len(ref_E_axis)} entries of ref_E_axis")
    for E in requested:
        writable(ref_indices, "ref_indices")
        h = find_index_from_energy(E, refs)
        high_E, low_E = refs[h], refs[h - 1]
        high_row = response_matrix[h] / np.sum(response_matrix[h])
        low_row = response_matrix[h - 1] / np.sum(response_matrix[h - 1])
        writable(requested_E_axis, "requested_E_axis")
        writable(ref_E_axis, "ref_E_axis")
        interpolate_response_row(E, requested_E_axis, ref_E_axis, low_E, row_view(low_row),
                                 high_E, row_view(high_row), row_buffer)
        row_buffer /= np.nansum(row_buffer)
        for j, v in enumerate(row_buffer.tolist()):
            if v > 1e-12:
                indices.append(j)
                values.append(v)
        offsets.append(len(values))
    return (np.asarray(offsets, dtype=np.int64), np.asarray(indices, dtype=np.int32),
            np.asarray(values, dtype=np.float64))
