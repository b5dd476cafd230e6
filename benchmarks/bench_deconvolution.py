"""Speed of the deconvolution kernels against peers measured in the same run.

    PYTHONPATH=<install prefix> python3 benchmarks/bench_deconvolution.py

ML_EM_cy: 4096 channels, a Gaussian response of a few tens of entries per
row, 100 iterations, against the same update written with scipy.sparse CSR
products (target: at least 3x faster).  build_gaussian_response: 16384
channels, against a vectorised NumPy builder of the same arrays (target: at
least 10x faster).  Each figure is the best of several repetitions.
"""
import argparse
import os
import timeit

# Idle BLAS threads spinning on the other cores only add noise here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from kestro.utils.numerics.kernels import deconvolution  # noqa: E402

# The peers' formulations are the speed benchmark's.
from bench_speed import numpy_response as build_numpy  # noqa: E402
from bench_speed import scipy_ml_em as ml_em_scipy  # noqa: E402


def energy_axis(n):
    return np.linspace(20.0, 3000.0, n)


def widths(axis, entries_per_row):
    # A width that gives about `entries_per_row` points within +-5 widths.
    step = axis[1] - axis[0]
    return np.full(axis.shape, entries_per_row * step / 10.0)


def ml_em_scipy_transposing(y, R, sensitivity, iterations):
    """The same, forward-projecting with R.T in every iteration."""
    x = np.ones_like(y)
    divisor = np.maximum(sensitivity, 1e-12)
    for _ in range(iterations):
        estimate = R.T @ x
        ratio = y / (estimate + 1e-12)
        x *= (R @ ratio) / divisor
    return x


def best(fn, repeat):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    # ML-EM
    n, per_row, iterations = 4096, 30, 100
    axis = energy_axis(n)
    offsets, indices, values = deconvolution.build_gaussian_response(axis, widths(axis, per_row))
    rng = np.random.default_rng(0)
    y = rng.poisson(1000.0 * np.exp(-0.5 * ((axis - 1200.0) / 300.0) ** 2) + 10.0).astype(float)
    sensitivity = np.ones(n)
    R = sp.csr_matrix((values, indices, offsets), shape=(n, n))
    RT = R.T.tocsr()
    ours = deconvolution.ML_EM_cy(y, offsets, indices, values, sensitivity, iterations)
    peer = ml_em_scipy(y, R, RT, sensitivity, iterations)
    assert np.allclose(ours, peer, rtol=1e-9, atol=1e-9)
    t_ours = best(lambda: deconvolution.ML_EM_cy(y, offsets, indices, values, sensitivity,
                                                 iterations), args.repeat)
    t_peer = best(lambda: ml_em_scipy(y, R, RT, sensitivity, iterations), args.repeat)
    t_peer_t = best(lambda: ml_em_scipy_transposing(y, R, sensitivity, iterations), args.repeat)
    print(f"ML_EM_cy  n={n} entries={len(values)} ({len(values) / n:.1f}/row) "
          f"iterations={iterations}")
    print(f"  ML_EM_cy {t_ours * 1e3:8.3f} ms")
    print(f"  scipy.sparse CSR, transpose made once   {t_peer * 1e3:8.3f} ms   "
          f"ratio {t_peer / t_ours:5.2f}x (target >= 3x)")
    print(f"  scipy.sparse CSR, R.T in each iteration {t_peer_t * 1e3:8.3f} ms   "
          f"ratio {t_peer_t / t_ours:5.2f}x")

    # Gaussian response
    n = 16384
    axis = energy_axis(n)
    sigma = widths(axis, per_row)
    ours = deconvolution.build_gaussian_response(axis, sigma)
    peer = build_numpy(axis, sigma)
    assert np.array_equal(ours[0], peer[0]) and np.array_equal(ours[1], peer[1])
    assert np.allclose(ours[2], peer[2], rtol=1e-12, atol=0.0)
    t_ours = best(lambda: deconvolution.build_gaussian_response(axis, sigma), args.repeat)
    t_peer = best(lambda: build_numpy(axis, sigma), args.repeat)
    print(f"build_gaussian_response  n={n} entries={len(ours[2])}")
    print(f"  native {t_ours * 1e3:8.3f} ms   vectorised NumPy {t_peer * 1e3:8.3f} ms   "
          f"ratio {t_peer / t_ours:5.2f}x (target >= 10x)")


if __name__ == "__main__":
    main()
