"""Thread scaling of the batch workload of examples/batch.py: ML-EM unfolding
and a peak search per spectrum, chunks of spectra on a ThreadPoolExecutor.

    python benchmarks/bench_threads.py [--spectra N] [--repeat R] [--threads 1 2]

Prints, per thread count, the best wall time of R runs, the speed-up over one
thread and the parallel efficiency, and checks that every thread count gives
the same bits.  It also prints the share of one thread's time spent in
ML_EM_cy, which runs without the interpreter lock; the rest is making the
spectra with NumPy and the peak search.  Run it on an otherwise idle
machine.
"""
import argparse
import os
import pathlib
import sys
import time

# Idle BLAS threads would only compete for the cores being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import batch  # noqa: E402

from kestro.utils.numerics.kernels import deconvolution  # noqa: E402


def best_of(repeat, run):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - t)
    return min(times), result


def unfolding_share(seed, n, response):
    """The fraction of one thread's time that ML_EM_cy takes."""
    spectra = [batch.make_spectrum(seed, i, response) for i in range(n)]
    t = time.perf_counter()
    for counts in spectra:
        deconvolution.ML_EM_cy(counts, response.offsets, response.indices, response.values,
                               response.sensitivity, iterations=batch.ITERATIONS)
    unfold = time.perf_counter() - t
    t = time.perf_counter()
    batch.analyse_chunk(seed, 0, n, response)
    return unfold / (time.perf_counter() - t)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--spectra", type=int, default=1000)
    parser.add_argument("--chunk", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args(argv)

    response = batch.make_response()
    print(f"{args.spectra} spectra of {batch.CHANNELS} channels, {batch.ITERATIONS} ML-EM "
          f"iterations each, {args.chunk} per chunk; {os.cpu_count()} cores")
    share = unfolding_share(args.seed, min(args.spectra, 200), response)
    print(f"ML_EM_cy (without the interpreter lock): {100 * share:.0f} % of one thread's time")

    base, reference = None, None
    for threads in args.threads:
        seconds, result = best_of(args.repeat, lambda: batch.run_threads(
            args.seed, args.spectra, response, threads, chunk=args.chunk))
        if reference is None:
            base, reference = seconds, result
        elif not batch.same(result, reference):
            print(f"{threads} threads: results DIFFER from {args.threads[0]} thread(s)")
            return 1
        speedup = base / seconds * args.threads[0]
        print(f"{threads:2d} thread{'s' if threads > 1 else ' '}: {seconds:6.3f} s, "
              f"{1e3 * seconds / args.spectra:.3f} ms/spectrum, speed-up {speedup:4.2f} "
              f"(efficiency {100 * speedup / threads:3.0f} %)")
    print("results bit-identical for every thread count")
    return 0


if __name__ == "__main__":
    sys.exit(main())
