"""Detector response rows for any incident energy, blended region by region
from the rows of a reference response matrix."""

from typing import SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import NDArray

_Real: TypeAlias = SupportsFloat | SupportsIndex

__kernels__: dict[str, str]
"""The kernels chosen at import: ``{"isa": ..., "nansum": ...}``, the instruction-set level
(``"baseline"``, ``"avx2"``, ``"avx512"``, or ``"portable"``) and how the NaN-ignoring sums
of the built rows are taken (natively, as NumPy's pairwise summation, where that was found
identical to ``np.nansum`` at import; else by ``np.nansum``).  Every choice gives the same
results; the environment variable ``KESTRO_KERNELS_ISA`` caps the level."""

def calculate_regions(
    E_p: _Real, max_value: _Real, has_escape_peaks: bool | None
) -> list[float]:
    """The energies that divide the response to a photopeak into regions.

    With ``backscatter = E_p / (1 + 2 * E_p / 511)`` (the backscatter peak)
    and ``E_p - backscatter`` (the Compton edge), the result is

    - without escape peaks, six entries in this order, unsorted:
      ``[0, backscatter, compton_edge, E_p - 10, E_p + 10, max_value]``
      (below 255.5 keV the backscatter energy exceeds the Compton edge);
    - with escape peaks, eight entries sorted ascending: the six above and
      the single and double escape peaks ``E_p - 511``, ``E_p - 1022``.

    Parameters
    ----------
    E_p : float
        The photopeak (incident) energy, keV.
    max_value : float
        The upper end, keV; ``rowblend_cy`` passes the top of the requested
        channel axis.
    has_escape_peaks : bool or None
        True adds the escape peaks, whatever the energy (``rowblend_cy`` asks
        for them above 1022 keV).  None counts as False.  Only a bool or
        None: the integer 1 is refused with TypeError.

    Returns
    -------
    list of float
        A new list; its first entry (before sorting) is the integer 0.

    Examples
    --------
    >>> calculate_regions(662.0, 3000.0, False)
    [0, 184.34986376021797, 477.650136239782, 652.0, 672.0, 3000.0]
    """

def rowblend_cy(
    response_matrix: NDArray[np.float64],
    ref_indices: NDArray[np.float64],
    ref_E_axis: NDArray[np.float64],
    requested_indices: NDArray[np.float64],
    requested_E_axis: NDArray[np.float64],
) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]:
    """Build response rows for requested incident energies from reference rows.

    For each requested energy E the two reference rows whose energies
    bracket it, ``ref_indices[h - 1] < E <= ref_indices[h]``, are each
    normalised to unit sum.  Each channel of the new row is mapped to the
    same relative place in the same region (see ``calculate_regions``:
    backscatter peak, Compton edge, photopeak window E +- 10 keV, escape
    peaks above 1022 keV) of both reference rows, and the two values there
    are blended linearly in energy.  Features that move with energy are thus
    shifted into place rather than smeared.  The new row is normalised
    (NaN channels ignored) and its entries above 1e-12 are kept.

    All arrays are one-dimensional float64 except the matrix; all energies
    in keV.

    Parameters
    ----------
    response_matrix : ndarray of float64, shape (n_rows, n_ref)
        The reference rows: row r is the response to incident energy
        ``ref_indices[r]``, column c the channel of energy ``ref_E_axis[c]``
        (rows are incident energies, columns channels).  May be read-only.
    ref_indices : ndarray of float64, shape (n_rows,)
        The incident energies of the reference rows, ascending.  Energies,
        not row numbers, despite the name.  Must be writable.
    ref_E_axis : ndarray of float64, shape (n_ref,)
        The channel energies of the reference rows, ascending.  Must be
        writable.
    requested_indices : ndarray of float64, shape (n_out,)
        The incident energies of the rows to build: energies, not indices,
        each in ``(ref_indices[0], ref_indices[-1]]``.  An integer array is
        refused: pass ``np.asarray(E, dtype=np.float64)``.  May be read-only.
    requested_E_axis : ndarray of float64, shape (n_req,)
        The channel energies of the rows to build.  Must be writable.

    Returns
    -------
    offsets, indices, values : ndarrays of int64 (n_out + 1,), int32, float64
        The rows as compressed sparse rows: row i holds the channels
        ``indices[offsets[i]:offsets[i+1]]`` (ascending positions in
        ``requested_E_axis``) with the weights ``values[...]``, each above
        1e-12.  With the same channel energies as ``requested_indices`` and
        ``requested_E_axis`` the response is square and goes to ``ML_EM_cy``
        unchanged.

    Raises
    ------
    TypeError
        An argument that is not a NumPy array (a list, None).
    ValueError
        A requested energy outside the reference range (``requested energy
        100.0 has no bracketing pair of reference energies: the valid range
        is (100.0, 900.0]``); a matrix with fewer columns than ``ref_E_axis``
        has entries; a read-only ``ref_indices``, ``ref_E_axis`` or
        ``requested_E_axis`` (``buffer source array is read-only``: pass a
        copy); an empty ``requested_E_axis``; a dtype other than float64,
        big-endian data or a wrong number of dimensions.
    IndexError
        A matrix with fewer rows than ``ref_indices`` has entries.

    Notes
    -----
    The channel loop runs without the interpreter lock.

    Examples
    --------
    >>> E = (np.arange(1024) + 0.5) * 2.0        # keV
    >>> offsets, indices, values = rowblend_cy(matrix, ref_energies, ref_axis, E, E)
    """
