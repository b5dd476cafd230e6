"""The second difference of a spectrum and its standard deviation, the
numbers a peak search judges peaks by."""

import sys

import numpy as np
from numpy.typing import NDArray

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from typing import Protocol

    class _Buffer(Protocol):
        def __buffer__(self, flags: int, /) -> memoryview: ...

__kernels__: dict[str, str]
"""The kernels chosen at import: ``{"isa": ...}``, the instruction-set level (``"baseline"``,
``"avx2"``, ``"avx512"``, or ``"portable"``).  Every level gives the same results; the
environment variable ``KESTRO_KERNELS_ISA`` caps it."""

def peakscan_peak_search_cy(
    y_d2: NDArray[np.float64] | _Buffer,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The second difference ``S`` of a spectrum and its standard deviation ``F``.

    For ``1 <= i <= n - 2``::

        S[i] = y[i-1] - 2*y[i] + y[i+1]
        F[i] = sqrt(y[i-1] + 4*y[i] + y[i+1])

    and 0.0 at both ends.  This is not a peak list: where the spectrum
    bulges upwards, as at a peak, ``S`` is negative, and for Poisson counts
    ``F`` is the standard deviation of ``S``, so ``-S / F`` is the
    significance of a peak at channel i.  The caller picks the peaks, e.g.
    local maxima of ``-S / F`` above a threshold.

    Parameters
    ----------
    y_d2 : ndarray of float64, shape (n,), or any one-dimensional buffer of doubles
        The spectrum itself (counts per channel), not its second
        difference despite the name.  Strided, reversed and read-only
        arrays, ``memoryview`` and ``array.array('d')`` are read in place.
        Counts from ``rng.poisson`` are int64: pass ``counts.astype(np.float64)``.
        Peaks several channels wide stand out better when neighbouring
        channels are summed first (sums keep the counting statistics).

    Returns
    -------
    S, F : tuple of two ndarrays of float64, shape (n,)
        New arrays.  ``F`` is NaN where the weighted sum is negative (not
        possible for counts); with fewer than three channels both are zeros.

    Raises
    ------
    TypeError
        An object without the buffer protocol, e.g. a list: ``a bytes-like
        object is required, not 'list'``.
    ValueError
        Elements other than float64 (``Buffer dtype mismatch, expected 'const
        double' but got 'long'``), big-endian data, more than one dimension,
        or None (``Buffer has wrong number of dimensions (expected 1, got 0)``).

    Examples
    --------
    >>> S, F = peakscan_peak_search_cy(counts)
    >>> significance = np.divide(-S, F, out=np.zeros_like(S), where=F > 0)
    >>> candidates = np.flatnonzero(significance > 5.0)
    """
