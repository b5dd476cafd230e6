"""Speed of the gaussian and peakscan kernels against NumPy written the
obvious vectorised way, measured in the same run.

    python benchmarks/bench_gaussian_peakscan.py [--repeat N]

Prints, per workload, the best time of each and the ratio peer / kernel
(above 1: the kernel is faster).
"""
import argparse

import numpy as np

from kestro.utils.numerics.kernels import gaussian, peakscan

# The model's formulations and the timer are the speed benchmark's.
from bench_speed import best, numpy_jacobian, numpy_model


def numpy_peak_search(y):
    S = np.zeros_like(y)
    F = np.zeros_like(y)
    S[1:-1] = (y[:-2] - 2 * y[1:-1]) + y[2:]
    F[1:-1] = np.sqrt((y[:-2] + 4 * y[1:-1]) + y[2:])
    return S, F


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    rows = []
    for m, n_gauss in [(64, 1), (1024, 3), (16384, 8)]:
        x = np.linspace(0.0, 3000.0, m)
        params = np.column_stack([rng.uniform(10, 1000, n_gauss), rng.uniform(0, 3000, n_gauss),
                                  rng.uniform(1, 100, n_gauss)]).ravel()
        rows.append((f"multi_gaussian_cy m={m} g={n_gauss}",
                     best(lambda: gaussian.multi_gaussian_cy(x, params), args.repeat),
                     best(lambda: numpy_model(x, params), args.repeat)))
        rows.append((f"multi_gaussian_jacobian_cy m={m} g={n_gauss}",
                     best(lambda: gaussian.multi_gaussian_jacobian_cy(x, params), args.repeat),
                     best(lambda: numpy_jacobian(x, params), args.repeat)))
    for n in [64, 4096, 65536]:
        y = rng.poisson(100.0, n).astype(float)
        rows.append((f"peakscan_peak_search_cy n={n}",
                     best(lambda: peakscan.peakscan_peak_search_cy(y), args.repeat),
                     best(lambda: numpy_peak_search(y), args.repeat)))
    print(f"{'workload':45s} {'kernel':>12s} {'numpy':>12s} {'ratio':>7s}")
    for name, kernel, peer in rows:
        print(f"{name:45s} {kernel * 1e6:10.2f}us {peer * 1e6:10.2f}us {peer / kernel:7.2f}")


if __name__ == "__main__":
    main()
