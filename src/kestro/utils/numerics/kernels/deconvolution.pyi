"""ML-EM unfolding through a sparse detector response, the Gaussian
resolution response of an energy axis, and a Richardson-Lucy driver."""

import sys
from typing import SupportsFloat, SupportsIndex, SupportsInt, TypeAlias, overload

import numpy as np
from numpy.typing import NDArray

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from typing import Protocol

    class _Buffer(Protocol):
        def __buffer__(self, flags: int, /) -> memoryview: ...

_Real: TypeAlias = SupportsFloat | SupportsIndex
_DoubleBuffer: TypeAlias = NDArray[np.float64] | _Buffer
# offsets (int64, rows + 1), indices (int32, the channel of each entry),
# values (float64, its weight): compressed sparse rows.
_SparseResponse: TypeAlias = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]

__kernels__: dict[str, str]
"""The kernels chosen at import: ``{"isa": ..., "exp": ...}``, the instruction-set level
(``"baseline"``, ``"avx2"``, ``"avx512"``, or ``"portable"``) and how exp is computed
(``"vector, fused multiply-adds"`` or ``"vector"``: a vector rendering of the C library's
exp, identical to it; ``"library"``: the C library's exp itself).  Every choice gives the
same results; the environment variable ``KESTRO_KERNELS_ISA`` caps the level."""

def ML_EM_cy(
    y: NDArray[np.float64],
    offsets: NDArray[np.int64],
    indices: NDArray[np.int32],
    values: NDArray[np.float64],
    sensitivity: NDArray[np.float64],
    iterations: SupportsInt = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: _Real = 0.001,
    use_sensitivity: bool | None = False,
) -> NDArray[np.float64]:
    """Unfold a measured spectrum through a sparse detector response by ML-EM.

    Starting from a flat spectrum ``x = 1``, every iteration applies the
    maximum-likelihood expectation-maximisation update::

        estimate[c] = sum over j of R[j, c] * x[j]
        x[j] *= (sum over c of R[j, c] * y[c] / (estimate[c] + 1e-12))
                / max(sensitivity[j], 1e-12)

    Parameters
    ----------
    y : ndarray of float64, shape (n,)
        The measured spectrum, counts per channel.  Counts from
        ``rng.poisson`` or an integer file are int64: pass
        ``y.astype(np.float64)``.  May be read-only or strided.
    offsets : ndarray of int64, shape (n + 1,) or longer
        The response R as compressed sparse rows, with ``indices`` and
        ``values``: row j holds the channels ``indices[offsets[j]:offsets[j+1]]``
        with the weights ``values[offsets[j]:offsets[j+1]]``.  Rows are
        incident (unfolded) bins, columns measured channels: ``R[j, c]`` is
        what one photon of bin j adds to channel c.  ML-EM needs a square
        response, n rows over the n channels of ``y``.  What
        ``build_gaussian_response`` and ``rowblend_cy`` return fits as it
        is; from a SciPy CSR matrix take ``R.indptr.astype(np.int64)``,
        ``R.indices.astype(np.int32)`` and ``R.data``.
    indices : ndarray of int32, shape (nnz,)
        The channel of each entry, in ``[0, n)`` (negative values count
        from the end, as Python indices do).
    values : ndarray of float64, shape (nnz,)
        The weight of each entry.
    sensitivity : ndarray of float64, shape (n,) or longer
        The sensitivity (efficiency) of each bin: every update is divided
        by it, values below 1e-12 (zero, negative, NaN) counting as 1e-12.
        It is always applied, whatever ``use_sensitivity`` says: pass
        ``np.ones(n)`` for none.  The row sums of R are the usual choice.
    iterations : int, default 30
        The number of updates; 0 or less returns ones.  Converted like
        ``int()``: 30.9 runs 30.
    reg_tikhonov : bool or None, default False
        Accepted, but no regularisation is applied: the result is that of
        False.  True emits a UserWarning saying that the option has no
        effect.  Only a bool or None (the integer 1 is refused).
    reg_tikhonov_lambda : float, default 0.001
        Accepted and unused.
    use_sensitivity : bool or None, default False
        Accepted and unused: the sensitivity is always applied.

    Returns
    -------
    ndarray of float64, shape (n,)
        The unfolded spectrum, photons per incident bin: a new array.  No
        argument is written.

    Raises
    ------
    TypeError
        An array argument that is not a NumPy array (a list, None), or a
        flag that is not a bool or None.
    ValueError
        Another dtype (``Buffer dtype mismatch, expected 'float64_t' but got
        'long'`` for int64 counts; offsets must be int64 and indices int32),
        big-endian data, or an array of other than one dimension.
    IndexError
        A response that does not fit ``y``, found before any update:
        ``offsets`` shorter than n + 1, positions outside ``indices`` or
        ``values``, a channel outside ``[-n, n)`` (a response that is not
        square: ``indices[k] = 600 is outside y (length 500)``), or a
        ``sensitivity`` shorter than n.

    Notes
    -----
    The iterations run without the interpreter lock, so threads unfold
    spectra in parallel.  The order of operations is fixed: a result is the
    same to the last bit on every run and in every thread.
    """

@overload
def build_gaussian_response(
    axis: _DoubleBuffer, sigma: _DoubleBuffer, nsigma: _Real = 5.0
) -> _SparseResponse:
    """The Gaussian resolution response of an energy axis, as sparse rows.

    Row i is a Gaussian centred on ``axis[i]`` with standard deviation
    ``sigma[i]``, sampled at the axis points within ``nsigma`` standard
    deviations (both limits included) and normalised to sum 1.  Rows are
    true (incident) energies, columns channels: the square response that
    ``ML_EM_cy`` takes.

    Parameters
    ----------
    axis : ndarray of float64, shape (n,), or any writable buffer of doubles
        The channel energies (keV, or any unit), ascending.  It must be
        writable, though it is never written: a read-only array is refused
        (``buffer source array is read-only``), pass ``axis.copy()``.
        Strided and reversed arrays are read in place.  None stands for an
        empty axis: the result is then the empty response, whatever
        ``sigma`` is.
    sigma : ndarray of float64, shape (n,) or longer, or any writable buffer of doubles
        The standard deviation of the Gaussian of each point, in the units
        of ``axis``: sigma, not the FWHM (``sigma = FWHM / 2.3548200450309493``).
        Writable, as ``axis``.  A shorter ``sigma`` than ``axis`` raises
        IndexError (``Out of bounds on buffer access (axis 0)``).
    nsigma : float, default 5.0
        The half-width of each row's window, in standard deviations.

    Returns
    -------
    offsets, indices, values : ndarrays of int64 (n + 1,), int32, float64
        The response as compressed sparse rows (see ``ML_EM_cy``); rows cut
        by the ends of the axis are normalised over what is left.

    Notes
    -----
    ``ML_EM_cy(y, *build_gaussian_response(E, sigma), sensitivity)`` unfolds
    for any resolution model.  With the model of ``richardson_lucy_cy``,
    ``sigma = (k * np.sqrt(E)) * E / 2.3548200450309493``, it returns that
    function's result bit for bit.

    Examples
    --------
    >>> E = (np.arange(1024) + 0.5) * 2.0               # keV
    >>> sigma = 0.75 * np.sqrt(E) / 2.3548200450309493  # FWHM = 0.75 sqrt(E)
    >>> offsets, indices, values = build_gaussian_response(E, sigma)
    """

@overload
def build_gaussian_response(
    axis: None, sigma: _DoubleBuffer | None, nsigma: _Real = 5.0
) -> _SparseResponse:
    """The empty response (offsets ``[0]``, no entries): None is an empty axis."""

def richardson_lucy_cy(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    k: _Real,
    sensitivity: NDArray[np.float64],
    iterations: SupportsInt = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: _Real = 0.001,
    use_sensitivity: bool | None = False,
) -> NDArray[np.float64]:
    """Deconvolve a spectrum for the detector resolution alone.

    Builds the Gaussian resolution response of the channel energies with the
    fixed model ``FWHM(E) = k * E**1.5``, that is ``sigma = (k * sqrt(E)) * E
    / 2.3548200450309493`` (``build_gaussian_response`` with ``nsigma`` 5),
    and unfolds ``y`` through it with ``ML_EM_cy``.

    For any other resolution model give ``ML_EM_cy`` the response of your
    own widths: ``ML_EM_cy(y, *build_gaussian_response(x, sigma),
    sensitivity)``; with the sigma above that is this function, bit for bit.

    Parameters
    ----------
    x : ndarray of float64, shape (n,)
        The channel energies, keV, ascending and positive (zero gives NaN
        widths, negative energies empty rows).  Must be writable, though it
        is never written: a read-only array is refused (``buffer source
        array is read-only``).
    y : ndarray of float64, shape (n,)
        The measured spectrum, counts per channel, as long as ``x``
        (otherwise IndexError ``Out of bounds on buffer access (axis 0)``).
        May be read-only.
    k : float
        The resolution coefficient, keV**-0.5 for energies in keV: 4 % FWHM
        at 662 keV is ``k = 0.04 / sqrt(662) = 1.55e-3``.  The relative
        resolution ``k * sqrt(E)`` grows with energy.
    sensitivity : ndarray of float64, shape (n,) or longer
        As for ``ML_EM_cy``: always applied; ``np.ones(n)`` for none.
    iterations : int, default 30
        As for ``ML_EM_cy``.
    reg_tikhonov : bool or None, default False
        As for ``ML_EM_cy``: no effect (True warns).
    reg_tikhonov_lambda : float, default 0.001
        Accepted and unused.
    use_sensitivity : bool or None, default False
        Accepted and unused.

    Returns
    -------
    ndarray of float64, shape (n,)
        The deconvolved spectrum, a new array.

    Raises
    ------
    TypeError, ValueError, IndexError
        As ``ML_EM_cy`` and ``build_gaussian_response``; IndexError also when
        ``x`` and ``y`` differ in length.
    """
