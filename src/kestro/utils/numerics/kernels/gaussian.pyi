"""A sum of Gaussians and its Jacobian, for least-squares fits of peaks."""

import numpy as np
from numpy.typing import NDArray

__kernels__: dict[str, str]
"""The kernels chosen at import: ``{"isa": ..., "exp": ...}``, the instruction-set level
(``"baseline"``, ``"avx2"``, ``"avx512"``, or ``"portable"``) and how exp is computed
(``"vector, fused multiply-adds"`` or ``"vector"``: a vector rendering of the C library's
exp, identical to it; ``"library"``: the C library's exp itself).  Every choice gives the
same results; the environment variable ``KESTRO_KERNELS_ISA`` caps the level."""

def multi_gaussian_cy(x: NDArray[np.float64], params: NDArray[np.float64]) -> NDArray[np.float64]:
    """Evaluate a sum of Gaussians at the positions ``x``.

    ``y[j] = sum over g of A_g * exp(-(x[j] - mu_g)**2 / (2 * variance_g))``

    Parameters
    ----------
    x : ndarray of float64, shape (m,)
        Positions at which to evaluate, e.g. channel energies in keV.
        Strided, reversed and read-only arrays are used in place.
    params : ndarray of float64, shape (3 * n_gauss,)
        Consecutive ``(A, mu, variance)`` triplets, component g at
        ``params[3*g : 3*g + 3]``:

        - ``A``: the height at the centre (not the area; the area is
          ``A * sqrt(2 * pi * variance)`` in units of x),
        - ``mu``: the centre, in units of x,
        - ``variance``: sigma squared, in units of x squared -- not sigma and
          not the FWHM: ``variance = (FWHM / 2.3548200450309493)**2``.

        One or two trailing elements that do not complete a triplet are
        ignored (a third would make a component of them).  May be read-only.

    Returns
    -------
    ndarray of float64, shape (m,)
        The model values, a new array.

    Raises
    ------
    TypeError
        ``x`` or ``params`` is not a NumPy array (a list, a tuple, None):
        ``Argument 'x' has incorrect type (expected numpy.ndarray, got list)``.
    ValueError
        An array of another dtype (``Buffer dtype mismatch, expected 'double'
        but got 'long'`` for int64), big-endian, or not one-dimensional.

    Notes
    -----
    Nothing is guarded: a zero variance gives NaN at ``mu`` and 0 elsewhere,
    a negative one values that grow away from ``mu``.  The components are
    added in ascending order, so the result is the same to the last bit on
    every run.

    Examples
    --------
    >>> x = np.linspace(640.0, 680.0, 41)
    >>> fwhm = 19.3
    >>> y = multi_gaussian_cy(x, np.array([1000.0, 661.7, (fwhm / 2.3548200450309493) ** 2]))
    """

def multi_gaussian_jacobian_cy(
    x: NDArray[np.float64], params: NDArray[np.float64]
) -> NDArray[np.float64]:
    """The Jacobian of :func:`multi_gaussian_cy` with respect to ``params``.

    Parameters
    ----------
    x : ndarray of float64, shape (m,)
        Positions, as for ``multi_gaussian_cy``.  May be read-only.
    params : ndarray of float64, shape (n,)
        ``(A, mu, variance)`` triplets, as for ``multi_gaussian_cy``
        (the third of each is the variance).  May be read-only.

    Returns
    -------
    ndarray of float64, shape (m, n), C-contiguous
        ``J[j, k] = d y[j] / d params[k]``, a new array: columns ``3*g``,
        ``3*g + 1``, ``3*g + 2`` are the derivatives with respect to ``A``,
        ``mu`` and the variance (not sigma) of component g.  The columns of
        one or two trailing elements that complete no triplet are zero.

    Raises
    ------
    TypeError, ValueError
        As ``multi_gaussian_cy``.

    Examples
    --------
    The model and its Jacobian for SciPy's fitters::

        from scipy.optimize import curve_fit

        popt, pcov = curve_fit(
            lambda x, *p: multi_gaussian_cy(x, np.array(p)), x, y, p0,
            jac=lambda x, *p: multi_gaussian_jacobian_cy(x, np.array(p)))
    """
