"""Many spectra: ML-EM unfolding and a peak search over thousands of spectra,
on the threads of one machine or on a Dask cluster.

    python examples/batch.py                          # threads, then a local Dask cluster
    python examples/batch.py --mode threads --threads 8 --spectra 20000
    python examples/batch.py --mode dask --scheduler tcp://scheduler:8786
    DASK_SCHEDULER_ADDRESS=tcp://scheduler:8786 python examples/batch.py --mode dask

(run from the repository's root; Dask needs the `dask` extra:
pip install '.[dask]').

Every spectrum is made from the seed and its own index (numpy's
default_rng([seed, index])), so a spectrum is the same whichever task, thread
or machine makes it, and every result is bit-for-bit that of the serial
loop.  A task handles a chunk of consecutive spectra: one spectrum takes
about a millisecond, less than a Dask task costs to schedule.  In real use a
task would read its chunk of spectra from files instead of making them.

ML_EM_cy runs its iterations without holding the interpreter lock, so threads
of one process unfold spectra in parallel.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

from kestro.utils.numerics.kernels import deconvolution, peakscan

CHANNELS = 512
KEV_PER_CHANNEL = 4.0
FWHM_PER_SIGMA = 2.3548200450309493
ITERATIONS = 100
SEARCH_REBIN = 2
THRESHOLD = 5.0

# Lines a spectrum may hold (keV): Pb-214, Bi-214, Cs-137, Co-60, K-40.
CATALOGUE = np.array([295.2, 351.9, 609.3, 661.7, 1120.3, 1173.2, 1332.5, 1460.8, 1764.5])


@dataclass(frozen=True)
class Response:
    """The detector's Gaussian resolution response on the channel axis, and
    the sensitivity of every bin (its row sum)."""
    E: np.ndarray
    offsets: np.ndarray
    indices: np.ndarray
    values: np.ndarray
    sensitivity: np.ndarray


def make_response():
    E = (np.arange(CHANNELS) + 0.5) * KEV_PER_CHANNEL
    sigma = 0.75 * np.sqrt(E) / FWHM_PER_SIGMA  # FWHM 0.75 sqrt(E) keV
    offsets, indices, values = deconvolution.build_gaussian_response(E, sigma)
    rows = np.repeat(np.arange(CHANNELS), np.diff(offsets))
    sensitivity = np.bincount(rows, weights=values, minlength=CHANNELS)
    return Response(E, offsets, indices, values, sensitivity)


def make_spectrum(seed, index, response):
    """Spectrum `index` of the batch `seed`: two to five lines of the
    catalogue on a falling continuum, through the response, Poisson counts."""
    rng = np.random.default_rng([seed, index])
    incident = rng.uniform(2e3, 2e4) * np.exp(-response.E / rng.uniform(150.0, 400.0))
    lines = rng.choice(len(CATALOGUE), size=rng.integers(2, 6), replace=False)
    bins = (CATALOGUE[lines] / KEV_PER_CHANNEL).astype(int)
    np.add.at(incident, bins, 10.0 ** rng.uniform(3.0, 4.5, size=len(bins)))
    # Forward projection: channel c receives R[j, c] incident[j] from every bin j.
    rows = np.repeat(np.arange(CHANNELS), np.diff(response.offsets))
    expected = np.bincount(response.indices, weights=response.values * incident[rows],
                           minlength=CHANNELS)
    return rng.poisson(expected).astype(np.float64)


def find_peaks(E, counts):
    """Energies of the local maxima of -S/F above THRESHOLD (channels summed
    by SEARCH_REBIN)."""
    grouped = counts.reshape(-1, SEARCH_REBIN).sum(axis=1)
    S, F = peakscan.peakscan_peak_search_cy(grouped)
    sig = np.divide(-S, F, out=np.zeros_like(S), where=F > 0)
    inner = sig[1:-1]
    b = 1 + np.flatnonzero((inner > THRESHOLD) & (inner >= sig[:-2]) & (inner > sig[2:]))
    return E.reshape(-1, SEARCH_REBIN).mean(axis=1)[b]


def analyse_chunk(seed, start, stop, response, iterations=ITERATIONS):
    """Spectra start .. stop-1: their unfolded spectra (one row each) and
    the peak energies found in each."""
    unfolded = np.empty((stop - start, CHANNELS))
    peaks = []
    for row, index in enumerate(range(start, stop)):
        counts = make_spectrum(seed, index, response)
        unfolded[row] = deconvolution.ML_EM_cy(
            counts, response.offsets, response.indices, response.values, response.sensitivity,
            iterations=iterations)
        peaks.append(find_peaks(response.E, counts))
    return unfolded, peaks


def chunks(n, size):
    return [(start, min(start + size, n)) for start in range(0, n, size)]


def join(parts):
    """One (unfolded, peaks) from the chunks' results, in order."""
    return (np.concatenate([u for u, _ in parts]) if parts else np.empty((0, CHANNELS)),
            [p for _, peaks in parts for p in peaks])


# ---------------------------------------------------------------------------
# The three ways to run a batch


def run_serial(seed, n, response, iterations=ITERATIONS):
    """The reference: one loop over the spectra."""
    return analyse_chunk(seed, 0, n, response, iterations)


def run_threads(seed, n, response, threads, chunk=50, iterations=ITERATIONS):
    """Chunks of spectra on a pool of threads of this process."""
    with ThreadPoolExecutor(max_workers=threads) as pool:
        parts = list(pool.map(lambda bounds: analyse_chunk(seed, *bounds, response, iterations),
                              chunks(n, chunk)))
    return join(parts)


def run_dask(client, seed, n, response, chunk=50, iterations=ITERATIONS):
    """Chunks of spectra as tasks of a Dask cluster.  The response goes to
    every worker once; the tasks make (in real use: read) their spectra
    where they run."""
    if __name__ != "__main__":
        # The workers have kestro installed but not this file; as a script
        # its functions travel by value, as an imported module by name.
        client.upload_file(__file__)
    [shared] = client.scatter([response], broadcast=True)
    futures = [client.submit(analyse_chunk, seed, start, stop, shared, iterations, pure=False)
               for start, stop in chunks(n, chunk)]
    return join(client.gather(futures))


@contextlib.contextmanager
def dask_client(address=None, workers=None):
    """A client of the scheduler at `address` (or DASK_SCHEDULER_ADDRESS when
    that is set), or else of a new cluster of local worker processes that
    ends with the block."""
    import dask
    from dask.distributed import Client, LocalCluster

    address = address or dask.config.get("scheduler-address", None)
    if address:
        with Client(address) as client:
            yield client
        return
    with LocalCluster(n_workers=workers or os.cpu_count(), threads_per_worker=1,
                      processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            yield client


def same(a, b):
    """Bit-for-bit equality of two batch results."""
    return (a[0].shape == b[0].shape and a[0].tobytes() == b[0].tobytes()
            and len(a[1]) == len(b[1])
            and all(x.tobytes() == y.tobytes() for x, y in zip(a[1], b[1])))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--spectra", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--chunk", type=int, default=50, help="spectra per task")
    parser.add_argument("--mode", choices=["serial", "threads", "dask", "all"], default="all")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--scheduler", help="a Dask scheduler's address, e.g. tcp://host:8786 "
                        "(default: DASK_SCHEDULER_ADDRESS, else a local cluster)")
    parser.add_argument("--workers", type=int, help="processes of the local cluster "
                        "(default: one per core)")
    args = parser.parse_args(argv)

    response = make_response()
    results = {}

    def report(name, run):
        t = time.perf_counter()
        results[name] = run()
        dt = time.perf_counter() - t
        unfolded, peaks = results[name]
        found = sum(len(p) for p in peaks)
        print(f"{name:>8}: {args.spectra} spectra in {dt:6.2f} s "
              f"({1e3 * dt / max(args.spectra, 1):.2f} ms each), {found} peaks found, "
              f"unfolded counts {unfolded.sum():.6g}")

    if args.mode in ("serial", "all"):
        report("serial", lambda: run_serial(args.seed, args.spectra, response))
    if args.mode in ("threads", "all"):
        report("threads", lambda: run_threads(args.seed, args.spectra, response, args.threads,
                                              args.chunk))
    if args.mode in ("dask", "all"):
        with dask_client(args.scheduler, args.workers) as client:
            print(f"    dask: {client}")
            report("dask", lambda: run_dask(client, args.seed, args.spectra, response,
                                            args.chunk))
    names = list(results)
    for name in names[1:]:
        verdict = "bit-identical to" if same(results[names[0]], results[name]) else "DIFFERS from"
        print(f"{name} results are {verdict} {names[0]}")
    return 0 if all(same(results[names[0]], results[n]) for n in names[1:]) else 1


if __name__ == "__main__":
    sys.exit(main())
