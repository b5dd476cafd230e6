"""Speed of the kernels against their peers, measured in the same run.

    python benchmarks/bench_speed.py [--repeat N] [--only NAME ...]

For each workload it prints our time, the peers' (exact NumPy formulations,
NumPy approximations where a user might take one, numba loops when numba
is installed, SciPy's sparse products), and the machine's limit where the
results are large (writing arrays of their shapes and types to fresh
memory), with the ratio peer / ours (above 1: we are faster).  Times are
the best of several repetitions.  It also prints the instruction-set level and the exp the
kernels chose at import (KESTRO_KERNELS_ISA caps the level).

The machine is shared: compare ratios within one run, not times across runs.
"""
import argparse
import math
import os
import timeit

# Idle BLAS threads spinning on the other cores only add noise here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from kestro.utils.numerics.kernels import deconvolution, gaussian, peakscan, rowblend  # noqa: E402

from bench_rowblend import numpy_rowblend  # noqa: E402

try:
    import numba
except ImportError:  # numba is an optional peer
    numba = None

try:
    import scipy.sparse as sp
except ImportError:
    sp = None


def best(fn, repeat, budget=0.2):
    """The best time of one call, from `repeat` rounds of enough calls to
    take about `budget` seconds."""
    fn()
    once = timeit.timeit(fn, number=1)
    number = max(1, int(budget / max(once, 1e-7)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


# ---------------------------------------------------------------------------
# NumPy formulations

def numpy_model(x, params):
    """The model, exact: the same operations in the same order, component by
    component over the whole axis."""
    y = np.zeros(len(x))
    for g in range(len(params) // 3):
        A, mu, variance = params[3 * g: 3 * g + 3]
        dx = x - mu
        y += A * np.exp(((-0.5 * dx) * dx) / variance)
    return y


def numpy_model_windowed(x, params):
    """An approximation a user might write: each component only where its
    exponent is at least -707 (terms below 1e-307 of A are dropped)."""
    y = np.zeros(len(x))
    for g in range(len(params) // 3):
        A, mu, variance = params[3 * g: 3 * g + 3]
        half = math.sqrt(2.0 * 707.0 * variance)
        lo, hi = np.searchsorted(x, [mu - half, mu + half])
        dx = x[lo:hi] - mu
        y[lo:hi] += A * np.exp(((-0.5 * dx) * dx) / variance)
    return y


def numpy_jacobian(x, params):
    n = len(params)
    J = np.zeros((len(x), n))
    for g in range(n // 3):
        A, mu, variance = params[3 * g: 3 * g + 3]
        dx = x - mu
        e = np.exp(((-0.5 * dx) * dx) / variance)
        Ae_dx = (A * e) * dx
        J[:, 3 * g] = e
        J[:, 3 * g + 1] = Ae_dx / variance
        J[:, 3 * g + 2] = (dx * Ae_dx) / ((2 * variance) * variance)
    return J


def numpy_response(axis, sigma, nsigma=5.0):
    """build_gaussian_response vectorised: the same windows and weights."""
    d = sigma * nsigma
    low = np.searchsorted(axis, axis - d)
    high = np.searchsorted(axis, axis + d, side="right")
    counts = np.maximum(high - low, 0)
    offsets = np.zeros(len(axis) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    rows = np.repeat(np.arange(len(axis)), counts)
    indices = (np.arange(offsets[-1]) - np.repeat(offsets[:-1] - low, counts)).astype(np.int32)
    t = (axis[indices] - axis[rows]) / sigma[rows]
    w = np.exp(t * -0.5 * t)
    norm = np.add.reduceat(w, offsets[:-1][counts > 0]) if len(w) else w
    norms = np.zeros(len(axis))
    norms[counts > 0] = norm
    return offsets, indices, w / norms[rows]


def numpy_peak_search(y, out=None):
    """The second difference and its deviation with NumPy, in blocks that
    stay in cache, writing into preallocated results."""
    S = np.zeros_like(y)
    F = np.zeros_like(y)
    block = 1 << 14
    tmp = np.empty(block)
    for lo in range(1, len(y) - 1, block):
        hi = min(lo + block, len(y) - 1)
        k = hi - lo
        np.multiply(y[lo:hi], 2.0, out=tmp[:k])
        np.subtract(y[lo - 1:hi - 1], tmp[:k], out=S[lo:hi])
        S[lo:hi] += y[lo + 1:hi + 1]
        np.multiply(y[lo:hi], 4.0, out=tmp[:k])
        np.add(y[lo - 1:hi - 1], tmp[:k], out=F[lo:hi])
        F[lo:hi] += y[lo + 1:hi + 1]
        np.sqrt(F[lo:hi], out=F[lo:hi])
    return S, F


def scipy_ml_em(y, R, RT, sensitivity, iterations):
    x = np.ones_like(y)
    divisor = np.maximum(sensitivity, 1e-12)
    for _ in range(iterations):
        ratio = y / (RT @ x + 1e-12)
        x *= (R @ ratio) / divisor
    return x


# ---------------------------------------------------------------------------
# numba loops (compiled on first use)

def numba_peers():
    if numba is None:
        return {}
    njit = numba.njit(cache=False, fastmath=False)

    @njit
    def model(x, params):
        y = np.zeros(x.shape[0])
        for g in range(params.shape[0] // 3):
            A, mu, variance = params[3 * g], params[3 * g + 1], params[3 * g + 2]
            for j in range(x.shape[0]):
                dx = x[j] - mu
                y[j] = y[j] + A * math.exp(((-0.5 * dx) * dx) / variance)
        return y

    @njit
    def jacobian(x, params):
        m, n = x.shape[0], params.shape[0]
        J = np.zeros((m, n))
        for j in range(m):
            for g in range(n // 3):
                A, mu, variance = params[3 * g], params[3 * g + 1], params[3 * g + 2]
                dx = x[j] - mu
                e = math.exp(((-0.5 * dx) * dx) / variance)
                Ae_dx = (A * e) * dx
                J[j, 3 * g] = e
                J[j, 3 * g + 1] = Ae_dx / variance
                J[j, 3 * g + 2] = (dx * Ae_dx) / ((2.0 * variance) * variance)
        return J

    @njit
    def response(axis, sigma, nsigma):
        n = axis.shape[0]
        low = np.searchsorted(axis, axis - sigma * nsigma)
        high = np.searchsorted(axis, axis + sigma * nsigma, side="right")
        offsets = np.zeros(n + 1, np.int64)
        for i in range(n):
            offsets[i + 1] = offsets[i] + max(high[i] - low[i], 0)
        indices = np.empty(offsets[n], np.int32)
        values = np.empty(offsets[n])
        for i in range(n):
            E, s, pos = axis[i], sigma[i], offsets[i]
            norm = 0.0
            for j in range(low[i], high[i]):
                t = (axis[j] - E) / s
                norm += math.exp(t * -0.5 * t)
            for j in range(low[i], high[i]):
                t = (axis[j] - E) / s
                indices[pos] = j
                values[pos] = math.exp(t * -0.5 * t) / norm
                pos += 1
        return offsets, indices, values

    @njit
    def peak_search(y):
        n = y.shape[0]
        S = np.zeros(n)
        F = np.zeros(n)
        for i in range(1, n - 1):
            S[i] = (y[i - 1] - 2.0 * y[i]) + y[i + 1]
            F[i] = math.sqrt((y[i - 1] + 4.0 * y[i]) + y[i + 1])
        return S, F

    return {"model": model, "jacobian": jacobian, "response": response,
            "peak_search": peak_search}


# ---------------------------------------------------------------------------
# Workloads

def gaussian_workload(m, n_gauss, seed=0):
    """Components with centres spread over an axis of m samples and widths
    (standard deviations) of 66 to 660 samples."""
    rng = np.random.default_rng(seed)
    x = np.arange(m, dtype=np.float64)
    sigma = rng.uniform(66.0, 660.0, n_gauss)
    params = np.column_stack([rng.uniform(10.0, 1000.0, n_gauss), rng.uniform(0.0, m, n_gauss),
                              sigma ** 2]).ravel()
    return x, params


class Table:
    def __init__(self):
        self.rows = []

    def add(self, workload, ours, peers):
        self.rows.append((workload, ours, peers))
        print(f"{workload}")
        print(f"    {'ours':44s} {ours * 1e3:10.4f} ms")
        for name, t in peers:
            print(f"    {name:44s} {t * 1e3:10.4f} ms   ratio {t / ours:6.2f}")


def fresh_memory(call, repeat):
    """A peer that only writes arrays of the shapes and types of `call`'s
    results (np.full into fresh memory): the least any call making them
    must spend."""
    made = call()
    made = made if isinstance(made, tuple) else (made,)
    shapes = [(a.shape, a.dtype) for a in made]
    what = "two np.full" if len(made) == 2 else ("np.full" if len(made) == 1 else f"{len(made)} np.full")
    return (f"{what} of the results: fresh memory",
            best(lambda: [np.full(shape, 1, dtype) for shape, dtype in shapes], repeat))


def run_gaussian(table, repeat, nb):
    x, params = gaussian_workload(100_000, 50)
    ours = best(lambda: gaussian.multi_gaussian_cy(x, params), repeat)
    peers = [fresh_memory(lambda: gaussian.multi_gaussian_cy(x, params), repeat),
             ("NumPy, exact", best(lambda: numpy_model(x, params), repeat)),
             ("NumPy, windowed at -707 (approximate)",
              best(lambda: numpy_model_windowed(x, params), repeat))]
    if nb:
        peers.append(("numba loops", best(lambda: nb["model"](x, params), repeat)))
    table.add("multi_gaussian_cy, 50 components x 100,000 samples", ours, peers)

    ours = best(lambda: gaussian.multi_gaussian_jacobian_cy(x, params), repeat)
    peers = [fresh_memory(lambda: gaussian.multi_gaussian_jacobian_cy(x, params), repeat),
             ("NumPy, exact", best(lambda: numpy_jacobian(x, params), repeat))]
    if nb:
        peers.append(("numba loops", best(lambda: nb["jacobian"](x, params), repeat)))
    table.add("multi_gaussian_jacobian_cy, same", ours, peers)

    for m_small, n_small in [(1000, 1), (10_000, 10)]:
        xs = np.linspace(0.0, 1000.0, m_small)
        ps = np.column_stack([np.full(n_small, 100.0), np.linspace(50.0, 950.0, n_small),
                              np.full(n_small, 400.0)]).ravel()
        ours = best(lambda: gaussian.multi_gaussian_cy(xs, ps), repeat)
        peers = [("NumPy, exact", best(lambda: numpy_model(xs, ps), repeat))]
        if nb:
            peers.append(("numba loops", best(lambda: nb["model"](xs, ps), repeat)))
        table.add(f"multi_gaussian_cy, {n_small} component(s) x {m_small:,} samples", ours, peers)
        ours = best(lambda: gaussian.multi_gaussian_jacobian_cy(xs, ps), repeat)
        peers = [("NumPy, exact", best(lambda: numpy_jacobian(xs, ps), repeat))]
        if nb:
            peers.append(("numba loops", best(lambda: nb["jacobian"](xs, ps), repeat)))
        table.add(f"multi_gaussian_jacobian_cy, {n_small} component(s) x {m_small:,} samples",
                  ours, peers)


def run_response(table, repeat, nb):
    n = 4096
    axis = np.linspace(20.0, 3000.0, n)
    sigma = np.linspace(1.0, 10.0, n) * (axis[1] - axis[0])  # 1 to 10 channels
    ours = best(lambda: deconvolution.build_gaussian_response(axis, sigma), repeat)
    peers = [fresh_memory(lambda: deconvolution.build_gaussian_response(axis, sigma), repeat),
             ("NumPy, vectorised", best(lambda: numpy_response(axis, sigma), repeat))]
    if nb:
        peers.append(("numba loops", best(lambda: nb["response"](axis, sigma, 5.0), repeat)))
    table.add("build_gaussian_response, 4096 channels, widths 1..10 channels", ours, peers)


def run_peak_search(table, repeat, nb):
    y = np.random.default_rng(0).poisson(100.0, 1_000_000).astype(np.float64)
    ours = best(lambda: peakscan.peakscan_peak_search_cy(y), repeat)
    peers = [fresh_memory(lambda: peakscan.peakscan_peak_search_cy(y), repeat),
             ("NumPy, blocked, out=", best(lambda: numpy_peak_search(y), repeat))]
    if nb:
        peers.append(("numba loops", best(lambda: nb["peak_search"](y), repeat)))
    table.add("peakscan_peak_search_cy, 10^6 samples", ours, peers)


def run_unfolding(table, repeat):
    """ML-EM through a Gaussian resolution response on 4096 channels, 30
    iterations: widths of 3 channels throughout (31 entries per row), and
    widths growing with energy as a detector's do, k E^1.5 / 2.3548 (1 to
    125 entries per row, 57 on average), the latter also through
    richardson_lucy_cy, which builds its response itself.  The peers make
    the same updates with SciPy's CSR products (R and its transpose built
    once per call where the response is) and, with numba, as plain loops;
    a peer whose result differs in any bit is marked (for
    richardson_lucy_cy, NumPy's vectorised exp differs from the C
    library's in some last bits)."""
    n = 4096
    axis = np.linspace(20.0, 3000.0, n)
    rng = np.random.default_rng(0)
    y = rng.poisson(1000.0 * np.exp(-0.5 * ((axis - 1200.0) / 300.0) ** 2) + 10.0).astype(float)
    s = np.ones(n)
    k = 1.5e-4
    widths = k * np.sqrt(axis) * axis / 2.3548200450309493

    loops = None
    if numba is not None:
        @numba.njit(cache=False, fastmath=False)
        def loops(y, offsets, indices, values, sensitivity, iterations):
            n = y.shape[0]
            x = np.ones(n)
            estimate = np.empty(n)
            divisor = np.maximum(sensitivity[:n], 1e-12)
            for _ in range(iterations):
                estimate[:] = 0.0
                for j in range(n):
                    for q in range(offsets[j], offsets[j + 1]):
                        estimate[indices[q]] += values[q] * x[j]
                ratio = y / (estimate + 1e-12)
                for j in range(n):
                    total = 0.0
                    for q in range(offsets[j], offsets[j + 1]):
                        total += values[q] * ratio[indices[q]]
                    x[j] *= total / divisor[j]
            return x

    def csr(response):
        R = sp.csr_matrix((response[2], response[1], response[0]), shape=(n, n))
        return R, R.T.tocsr()

    three_channels = np.full(n, 3.0 * (axis[1] - axis[0]))
    for label, response in [
            ("widths 3 channels", deconvolution.build_gaussian_response(axis, three_channels)),
            ("widths k E^1.5", deconvolution.build_gaussian_response(axis, widths))]:
        ours = best(lambda: deconvolution.ML_EM_cy(y, *response, s, 30), repeat)
        expected = deconvolution.ML_EM_cy(y, *response, s, 30).tobytes()
        peers = []
        if sp is not None:
            R, RT = csr(response)
            peers.append(("SciPy CSR" + ("" if scipy_ml_em(y, R, RT, s, 30).tobytes() == expected
                                         else " (other bits)"),
                          best(lambda: scipy_ml_em(y, R, RT, s, 30), repeat)))
        if loops is not None:
            peers.append(("numba loops" + ("" if loops(y, *response, s, 30).tobytes() == expected
                                           else " (other bits)"),
                          best(lambda: loops(y, *response, s, 30), repeat)))
        entries = len(response[2]) / n
        table.add(f"ML_EM_cy, 4096 channels, {label} ({entries:.0f} entries per row), "
                  "30 iterations", ours, peers)

    ours = best(lambda: deconvolution.richardson_lucy_cy(axis, y, k, s, 30), repeat)
    expected = deconvolution.richardson_lucy_cy(axis, y, k, s, 30).tobytes()
    peers = []
    if sp is not None:
        def scipy_rl():
            return scipy_ml_em(y, *csr(numpy_response(axis, widths)), s, 30)
        peers.append(("NumPy response, SciPy CSR" + ("" if scipy_rl().tobytes() == expected
                                                     else " (other bits)"),
                      best(scipy_rl, repeat)))
    if loops is not None:
        peers.append(("NumPy response, numba loops",
                      best(lambda: loops(y, *numpy_response(axis, widths), s, 30), repeat)))
    table.add(f"richardson_lucy_cy, same axis, k = {k:g}, 30 iterations", ours, peers)


def run_rowblend(table, repeat):
    """1024 rows on 1024 channels from 100 reference rows.  The peers build
    the rows with NumPy, one requested energy at a time, its channels as
    arrays: exactly (np.searchsorted and the same interpolation, the same
    bits) and with np.interp (an approximation a user might take); and,
    with numba, as plain loops over the channels."""
    n_rows, n_ch = 100, 1024
    ref_E = np.linspace(50.0, 3000.0, n_rows)
    axis = np.linspace(1.0, 3000.0, n_ch)
    rng = np.random.default_rng(0)
    matrix = rng.uniform(0.1, 1.0, (n_rows, n_ch))
    requested = np.linspace(60.0, 2990.0, 1024)
    args = (matrix, ref_E, axis, requested, axis)

    # The peers build the same rows the way a user would on ascending,
    # NaN-free axes: bisection in place of the scans from index 0.
    def interp_on_axis(x, x_axis, y):
        return np.interp(x, x_axis, y, left=np.nan, right=np.nan)

    ours = best(lambda: rowblend.rowblend_cy(*args), repeat)
    with np.errstate(all="ignore"):
        exact = numpy_rowblend(*args)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(rowblend.rowblend_cy(*args), exact))
        peers = [fresh_memory(lambda: rowblend.rowblend_cy(*args), repeat),
                 ("NumPy, exact (searchsorted)",
                  best(lambda: numpy_rowblend(*args), repeat)),
                 ("NumPy with np.interp (approximate)",
                  best(lambda: numpy_rowblend(*args, on_axis=interp_on_axis), repeat))]
    if numba is not None:
        njit = numba.njit(cache=False, fastmath=False)

        @njit
        def nb_regions(E_p, M, has_escape_peaks, out):
            backscatter = E_p / (1.0 + (E_p + E_p) / 511.0)
            out[0], out[1], out[2] = 0.0, backscatter, E_p - backscatter
            out[3], out[4] = E_p - 10.0, E_p + 10.0
            if not has_escape_peaks:
                out[5] = M
                return 6
            out[5], out[6], out[7] = E_p - 511.0, E_p - 1022.0, M
            for a in range(1, 8):  # insertion sort, stable like list.sort
                v, b = out[a], a
                while b > 0 and v < out[b - 1]:
                    out[b] = out[b - 1]
                    b -= 1
                out[b] = v
            return 8

        @njit
        def nb_on_axis(x, x_axis, y):
            i = np.searchsorted(x_axis, x)
            if i == 0 or i >= x_axis.shape[0] or x != x:
                return np.nan
            dy, dx = y[i] - y[i - 1], x_axis[i] - x_axis[i - 1]
            return (dy * (x - x_axis[i - 1])) / dx + y[i - 1]

        @njit
        def numba_rowblend(matrix, ref_indices, ref_E_axis, requested_indices, j):
            n_out, n_req = requested_indices.shape[0], j.shape[0]
            M = j.max()
            offsets = np.zeros(n_out + 1, np.int64)
            indices = np.empty(n_out * n_req, np.int32)
            values = np.empty(n_out * n_req)
            row = np.empty(n_req)
            r1, r2, ri = np.empty(8), np.empty(8), np.empty(8)
            pos = 0
            for o in range(n_out):
                E = requested_indices[o]
                h = np.searchsorted(ref_indices, E)
                low_E, high_E = ref_indices[h - 1], ref_indices[h]
                high_row = matrix[h] / np.sum(matrix[h])
                low_row = matrix[h - 1] / np.sum(matrix[h - 1])
                n = nb_regions(low_E, M, low_E > 1022.0, r1)
                nb_regions(high_E, M, low_E > 1022.0, r2)
                w = (E - low_E) / (high_E - low_E)
                for k in range(n):
                    ri[k] = w * (r2[k] - r1[k]) + r1[k]
                total = 0.0
                for c in range(n_req):
                    k = 0
                    while k < n and j[c] > ri[k]:
                        k += 1
                    if k == 0 or k == n:
                        row[c] = np.nan
                        continue
                    t = (j[c] - ri[k - 1]) / (ri[k] - ri[k - 1])
                    y1 = nb_on_axis(r1[k - 1] + t * (r1[k] - r1[k - 1]), ref_E_axis, low_row)
                    y2 = nb_on_axis(r2[k - 1] + t * (r2[k] - r2[k - 1]), ref_E_axis, high_row)
                    row[c] = ((y2 - y1) * (E - low_E)) / (high_E - low_E) + y1
                    if row[c] == row[c]:
                        total += row[c]
                for c in range(n_req):
                    v = row[c] / total
                    if v > 1e-12:
                        indices[pos] = c
                        values[pos] = v
                        pos += 1
                offsets[o + 1] = pos
            return offsets, indices[:pos].copy(), values[:pos].copy()

        # numba sums one element after another where NumPy sums pairwise:
        # the same entries, values within rounding
        got = numba_rowblend(*args)
        assert all(a.shape == b.shape for a, b in zip(got, exact))
        assert (got[0] == exact[0]).all() and (got[1] == exact[1]).all()
        assert np.allclose(got[2], exact[2], rtol=1e-12, atol=0.0)
        peers.append(("numba loops", best(lambda: numba_rowblend(*args), repeat)))
    table.add("rowblend_cy, 100 reference rows x 1024 channels -> 1024 rows", ours, peers)


def run_small_calls(table, repeat):
    x = np.linspace(0.0, 1.0, 8)
    params = np.array([1.0, 0.5, 0.1])
    peers = [("np.exp of 8 samples", best(lambda: np.exp(x), repeat))]
    table.add("peakscan_peak_search_cy, 8 samples",
              best(lambda: peakscan.peakscan_peak_search_cy(x), repeat), peers)
    table.add("multi_gaussian_cy, 8 samples",
              best(lambda: gaussian.multi_gaussian_cy(x, params), repeat), peers)
    table.add("multi_gaussian_jacobian_cy, 8 samples",
              best(lambda: gaussian.multi_gaussian_jacobian_cy(x, params), repeat), peers)


GROUPS = {
    "gaussian": lambda t, r, nb: run_gaussian(t, r, nb),
    "response": lambda t, r, nb: run_response(t, r, nb),
    "peakscan": lambda t, r, nb: run_peak_search(t, r, nb),
    "unfolding": lambda t, r, nb: run_unfolding(t, r),
    "rowblend": lambda t, r, nb: run_rowblend(t, r),
    "small": lambda t, r, nb: run_small_calls(t, r),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", nargs="*", choices=sorted(GROUPS), default=sorted(GROUPS))
    args = parser.parse_args()
    for name, module in [("gaussian", gaussian), ("deconvolution", deconvolution)]:
        print(f"{name}: kernels {getattr(module, '__kernels__', None)}")
    print(f"NumPy {np.__version__}, numba {numba.__version__ if numba else 'not installed'}")
    nb = numba_peers()
    table = Table()
    for name in args.only:
        GROUPS[name](table, args.repeat, nb)


if __name__ == "__main__":
    main()
