"""Benchmark of rowblend.rowblend_cy against NumPy.

The NumPy implementation below runs the same algorithm with every row's
channels as arrays (one pass of array operations per requested energy),
and gives the same bits on the ascending, NaN-free axes used here; the
script checks that before it times anything.

    PYTHONPATH=<install prefix> python3 benchmarks/bench_rowblend.py [--quick]

The target workload is 4096 requested rows on 4096 channels from a
reference matrix of 100 rows; the native function should be at least 10x
faster than the NumPy one there.
"""

import argparse
import os
import time

# NumPy's BLAS threads (unused here) otherwise spin on the cores the timed
# code runs on; both implementations are timed under the same setting.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from kestro.utils.numerics.kernels import rowblend as rb  # noqa: E402


# ---------------------------------------------------------------------------
# NumPy implementation, vectorised over channels

def regions(E_p, max_value, has_escape_peaks):
    backscatter = E_p / (1 + (E_p + E_p) / 511)
    out = [0, backscatter, E_p - backscatter, E_p - 10, E_p + 10]
    if has_escape_peaks:
        out += [E_p - 511, E_p - 1022, max_value]
        out.sort()
        return out
    return out + [max_value]


def interpolate_on_axis(x, x_axis, y):
    """y interpolated at x on an ascending, NaN-free x_axis; NaN outside (first, last]."""
    i = np.searchsorted(x_axis, x, side="left")  # first entry at or above x
    i[np.isnan(x)] = 0
    inside = (i > 0) & (i < len(x_axis))
    i = np.where(inside, i, 1)
    x1, x2, y1, y2 = x_axis[i - 1], x_axis[i], y[i - 1], y[i]
    out = ((y2 - y1) * (x - x1)) / (x2 - x1) + y1
    out[~inside] = np.nan
    return out


def numpy_rowblend(response_matrix, ref_indices, ref_E_axis, requested_indices,
                   requested_E_axis, on_axis=None):
    """The rows built with NumPy, one requested energy at a time, its
    channels as arrays; `on_axis(x, x_axis, y)` reads a reference row at
    energies x (by default interpolate_on_axis, the same bits as
    rowblend_cy)."""
    on_axis = on_axis or interpolate_on_axis
    M = float(np.max(requested_E_axis))
    j = requested_E_axis
    offsets, indices, values = [0], [], []
    for E in requested_indices:
        h = int(np.searchsorted(ref_indices, E, side="left"))
        if not 1 <= h < len(ref_indices):
            raise ValueError("no bracketing pair")
        low_E, high_E = float(ref_indices[h - 1]), float(ref_indices[h])
        high_row = response_matrix[h] / np.sum(response_matrix[h])
        low_row = response_matrix[h - 1] / np.sum(response_matrix[h - 1])
        has_escape = low_E > 1022
        r1 = np.asarray(regions(low_E, M, has_escape), dtype=np.float64)
        r2 = np.asarray(regions(high_E, M, has_escape), dtype=np.float64)
        w = (E - low_E) / (high_E - low_E)
        ri = w * (r2 - r1) + r1
        at_or_above = ~(j[None, :] > ri[:, None])
        k = at_or_above.argmax(axis=0)
        has_region = (k > 0) & at_or_above.any(axis=0)
        k = np.where(has_region, k, 1)
        t = (j - ri[k - 1]) / (ri[k] - ri[k - 1])
        e1 = r1[k - 1] + t * (r1[k] - r1[k - 1])
        e2 = r2[k - 1] + t * (r2[k] - r2[k - 1])
        y1 = on_axis(e1, ref_E_axis, low_row)
        y2 = on_axis(e2, ref_E_axis, high_row)
        row = ((y2 - y1) * (E - low_E)) / (high_E - low_E) + y1
        row[~has_region] = np.nan
        row /= np.nansum(row)
        keep = np.nonzero(row > 1e-12)[0]
        indices.append(keep)
        values.append(row[keep])
        offsets.append(offsets[-1] + len(keep))
    return (np.asarray(offsets, dtype=np.int64),
            np.concatenate(indices or [np.empty(0)]).astype(np.int32),
            np.concatenate(values or [np.empty(0)]).astype(np.float64))


# ---------------------------------------------------------------------------
# Workloads

def detector_rows(ref_indices, axis):
    """Plausible reference responses: photopeak, Compton continuum and edge,
    backscatter bump, escape peaks above 1022 keV, and a little noise."""
    rng = np.random.default_rng(1)
    rows = []
    for E in ref_indices:
        sigma = 0.5 * np.sqrt(E) + 1.0
        bs = E / (1 + 2 * E / 511)
        edge = E - bs
        row = 50.0 * np.exp(-0.5 * ((axis - E) / sigma) ** 2)
        row += np.where(axis < edge, 1.0 + 0.3 * axis / max(edge, 1.0), 0.0)
        row += 3.0 * np.exp(-0.5 * ((axis - bs) / (2 * sigma)) ** 2)
        if E > 1022:
            for esc in (E - 511, E - 1022):
                row += 5.0 * np.exp(-0.5 * ((axis - esc) / sigma) ** 2)
        row += rng.uniform(0.0, 0.01, len(axis))
        rows.append(row)
    return np.array(rows)


def workload(n_out, n_req, n_rows=100, n_ref=4096):
    ref_indices = np.linspace(30.0, 3000.0, n_rows)
    ref_E_axis = np.linspace(0.0, 3100.0, n_ref)
    matrix = detector_rows(ref_indices, ref_E_axis)
    requested_indices = np.linspace(31.0, 3000.0, n_out)
    requested_E_axis = np.linspace(0.0, 3000.0, n_req)
    return matrix, ref_indices, ref_E_axis, requested_indices, requested_E_axis


def best_time(fn, args, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small workloads only")
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()

    sizes = [(256, 1024), (1024, 1024)] if opts.quick else [(256, 1024), (1024, 1024),
                                                            (4096, 4096)]
    print(f"numpy {np.__version__}; best of {opts.repeat}; reference matrix 100 x 4096")
    print(f"{'rows x channels':>16} {'native s':>10} {'numpy s':>10} {'speed-up':>9}")
    with np.errstate(all="ignore"):
        for n_out, n_req in sizes:
            args = workload(n_out, n_req)
            got, want = rb.rowblend_cy(*args), numpy_rowblend(*args)
            for g, w in zip(got, want):
                assert g.dtype == w.dtype and g.tobytes() == w.tobytes(), "results differ"
            t_native = best_time(rb.rowblend_cy, args, opts.repeat)
            t_numpy = best_time(numpy_rowblend, args, opts.repeat)
            print(f"{n_out:>7} x {n_req:<6} {t_native:10.4f} {t_numpy:10.4f} "
                  f"{t_numpy / t_native:8.1f}x")

        # unsorted reference axis: the searches fall back to scanning from index 0
        args = list(workload(64, 512, n_ref=1024))
        order = np.random.default_rng(2).permutation(1024)
        args[2], args[0] = args[2][order], args[0][:, order]
        t = best_time(rb.rowblend_cy, args, opts.repeat)
        print(f"{'64 x 512':>16} {t:10.4f} {'':>10} {'':>9}  (unsorted 1024-entry "
              f"reference axis, linear scans)")


if __name__ == "__main__":
    main()
