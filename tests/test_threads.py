"""Calls from several Python threads at once.

ML_EM_cy and rowblend_cy give up the interpreter lock for their numeric
work, and so do the model, the Jacobian, the peak search and the response
builder when a call's work is large: run side by side they must give the
same bits as run alone, and other Python threads must keep running while
one of them works.  The functions also run concurrently with each other
wherever they call back into Python (NumPy): from many threads at once all
of them must give exactly what they give serially, failures included.
"""
import contextlib
import gc
import sys
import threading
import time

import numpy as np
import pytest

from conftest import load

THREADS = 4


class Sub(np.ndarray):
    """A subclass of NumPy's array type, whose rows rowblend_cy asks for
    through Python."""


def fn(module, name):
    return getattr(load(module), name)


@contextlib.contextmanager
def frequent_switches(interval=1e-5):
    """Threads take turns far more often than usual."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def outcome(f, args):
    """What a call gives, in a form that compares bit for bit: the bytes of
    every result array, or the type and message of the exception."""
    try:
        result = f(*args)
    except Exception as error:  # the exact exception is part of the outcome
        return ("raised", type(error), str(error))
    parts = result if isinstance(result, (tuple, list)) else (result,)
    out = []
    for p in parts:
        if isinstance(p, np.ndarray):
            out.append((p.dtype.str, p.shape, p.tobytes()))
        else:
            out.append((type(p), float(p).hex()))
    return ("returned", type(result), tuple(out))


def churn(stop):
    """Makes and collects Python objects until `stop` is set: work that
    would trip over any Python object touched without the lock."""
    while not stop.is_set():
        junk = [{"k": [i, float(i), str(i)]} for i in range(200)]
        junk.append(junk)
        del junk
        gc.collect(0)


def run_together(jobs_of_thread, rounds):
    """Runs every thread's jobs `rounds` times, all threads released at once,
    while another thread churns through Python objects.  A job is (f, args,
    expected outcome).  Returns the mismatches."""
    barrier = threading.Barrier(len(jobs_of_thread))
    mismatches, errors = [], []
    stop = threading.Event()

    def work(jobs):
        try:
            barrier.wait()
            for _ in range(rounds):
                for f, args, expected in jobs:
                    got = outcome(f, args)
                    if got != expected:
                        mismatches.append((f.__name__, got[:2], expected[:2]))
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(jobs,)) for jobs in jobs_of_thread]
    churner = threading.Thread(target=churn, args=(stop,))
    with frequent_switches():
        churner.start()
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            stop.set()
            churner.join()
    assert errors == []
    return mismatches


# ---------------------------------------------------------------------------
# Inputs


def banded(n, width, seed):
    """A Gaussian response on an axis of n channels, with a spectrum."""
    build = fn("deconvolution", "build_gaussian_response")
    rng = np.random.default_rng(seed)
    axis = np.sort(rng.uniform(100.0, 100.0 + n, n))
    offsets, indices, values = build(axis, np.full(n, width))
    y = rng.uniform(5.0, 500.0, n)
    sensitivity = rng.uniform(0.5, 1.5, n)
    return y, offsets, indices, values, sensitivity


def blend_case(seed, n_rows=6, n_ref=300, n_req=300, n_out=12):
    rng = np.random.default_rng(seed)
    ref_indices = np.sort(rng.uniform(80.0, 2500.0, n_rows))
    ref_E_axis = np.sort(rng.uniform(-5.0, 2800.0, n_ref))
    requested_E_axis = np.sort(rng.uniform(1.0, 2700.0, n_req))
    matrix = rng.uniform(0.0, 1.0, (n_rows, n_ref))
    requested = rng.uniform(ref_indices[0] + 1.0, ref_indices[-1], n_out)
    return matrix, ref_indices, ref_E_axis, requested, requested_E_axis


def lock_free_jobs(seed):
    """Calls of the two functions that work without the interpreter lock."""
    em = fn("deconvolution", "ML_EM_cy")
    blend = fn("rowblend", "rowblend_cy")
    return [(em, banded(600 + 37 * seed, 2.0 + seed, seed) + (100,)),
            (blend, blend_case(seed))]


def all_jobs(seed):
    """Calls of all eight functions, some of them failing, with inputs (and
    so results and messages) of their own."""
    rng = np.random.default_rng(100 + seed)
    gauss = fn("gaussian", "multi_gaussian_cy")
    jacobian = fn("gaussian", "multi_gaussian_jacobian_cy")
    peaks = fn("peakscan", "peakscan_peak_search_cy")
    em = fn("deconvolution", "ML_EM_cy")
    build = fn("deconvolution", "build_gaussian_response")
    rl = fn("deconvolution", "richardson_lucy_cy")
    regions = fn("rowblend", "calculate_regions")
    blend = fn("rowblend", "rowblend_cy")

    x = np.linspace(0.0, 100.0, 200 + seed)
    params = rng.uniform(1.0, 50.0, 3 * (2 + seed))
    axis = np.sort(rng.uniform(50.0, 1500.0, 150))
    y = rng.uniform(1.0, 100.0, 150)
    response = build(axis, np.full(150, 3.0 + seed))
    bad_offsets = np.array([0, 1, 7 + seed], np.int64)
    small = blend_case(seed, n_ref=60, n_req=60, n_out=3)
    outside = small[:3] + (np.array([small[1][-1] + 1.0 + seed]),) + small[4:]
    return [
        (gauss, (x, params)),
        (jacobian, (x, params)),
        (peaks, (rng.uniform(0.0, 1000.0, 300),)),
        (peaks, (None,)),
        (em, (y,) + response + (np.ones(150), 10)),
        (em, (np.ones(2), bad_offsets, np.zeros(2, np.int32), np.ones(2), np.ones(2), 1)),
        (build, (axis, np.full(150, 1.0 + seed))),
        (build, (axis, np.ones(149 - seed))),
        (rl, (axis, y, 0.01 * (seed + 1), np.ones(150), 5)),
        (rl, (axis[:-1], y, 0.01, np.ones(150), 5)),
        (regions, (1000.0 + 100.0 * seed, 3000.0, True)),
        (regions, (600.0 + seed, 3000.0, 1)),
        (blend, small),
        (blend, (small[0].view(Sub),) + small[1:]),
        (blend, outside),
    ]


def with_expected(jobs):
    return [(f, args, outcome(f, args)) for f, args in jobs]


# ---------------------------------------------------------------------------
# Same bits side by side as alone


def test_lock_free_calls_give_the_same_bits_side_by_side():
    per_thread = [with_expected(lock_free_jobs(seed)) for seed in range(THREADS)]
    assert all(e[0] == "returned" for jobs in per_thread for _, _, e in jobs)
    # Each thread its own inputs, then every thread all of them (the same
    # arrays read by several calls at once).
    assert run_together(per_thread, rounds=3) == []
    everything = [job for jobs in per_thread for job in jobs]
    rotated = [everything[i:] + everything[:i] for i in range(THREADS)]
    assert run_together(rotated, rounds=2) == []


def test_every_function_gives_the_same_outcome_from_many_threads():
    per_thread = [with_expected(all_jobs(seed)) for seed in range(THREADS)]
    kinds = {e[0] for jobs in per_thread for _, _, e in jobs}
    assert kinds == {"returned", "raised"}
    # each thread's failures carry messages of their own
    messages = {e[2] for jobs in per_thread for _, _, e in jobs if e[0] == "raised"}
    assert len(messages) > THREADS
    assert run_together(per_thread, rounds=10) == []
    # and with lock-free work going on beside them
    lock_free = [with_expected(lock_free_jobs(seed)) for seed in range(2)]
    assert run_together(per_thread[:2] + lock_free, rounds=2) == []


def test_arguments_shared_by_threads_are_released_by_all():
    # The same bytearray-backed arrays, used by every thread at once: once
    # all calls are over no buffer is left exported, so the bytes can be
    # resized when the arrays are gone.
    stores = []

    def on_bytes(a):
        store = bytearray(np.ascontiguousarray(a).tobytes())
        stores.append(store)
        return np.frombuffer(store, dtype=a.dtype).reshape(a.shape)

    em = fn("deconvolution", "ML_EM_cy")
    blend = fn("rowblend", "rowblend_cy")
    peaks = fn("peakscan", "peakscan_peak_search_cy")
    em_args = tuple(on_bytes(a) for a in banded(400, 3.0, 1)) + (10,)
    blend_args = tuple(on_bytes(a) for a in blend_case(2, n_ref=100, n_req=100, n_out=4))
    peak_args = (on_bytes(np.arange(50.0)),)
    jobs = with_expected([(em, em_args), (blend, blend_args), (peaks, peak_args)])
    shared = [a for a in em_args + blend_args + peak_args if isinstance(a, np.ndarray)]
    before = [sys.getrefcount(a) for a in shared]
    assert run_together([jobs[i:] + jobs[:i] for i in range(THREADS)], rounds=3) == []
    assert [sys.getrefcount(a) for a in shared] == before
    del jobs, shared, em_args, blend_args, peak_args
    gc.collect()
    for store in stores:
        store.extend(bytes(8))


# ---------------------------------------------------------------------------
# Other threads run while the lock-free work goes on


def long_ml_em(scale):
    # The spectrum a flat spectrum predicts: the iteration stays at x = 1, so
    # a call's time grows in step with its iterations (a random spectrum
    # drives some bins into subnormal numbers after some hundred iterations,
    # which slows every later one).
    em = fn("deconvolution", "ML_EM_cy")
    _, offsets, indices, values, _ = banded(4096, 8.0, 0)
    flat = np.zeros(4096)
    np.add.at(flat, indices, values)
    return lambda: em(flat, offsets, indices, values, np.ones(4096), 10 * scale)


def long_rowblend(scale):
    # Few rows of many channels, on a reference axis that is not ascending
    # (its last two entries swapped), so that every channel scans it: each
    # row's stretch without the lock is long.  (Many short rows would spend
    # their time waiting for the lock back while the other thread holds it.)
    blend = fn("rowblend", "rowblend_cy")
    matrix, ref_indices, ref_E_axis, _, requested_E_axis = blend_case(
        3, n_rows=8, n_ref=1000, n_req=20000, n_out=1)
    ref_E_axis[[-2, -1]] = ref_E_axis[[-1, -2]]
    rng = np.random.default_rng(4)
    requested = rng.uniform(ref_indices[0] + 1.0, ref_indices[-1], scale)
    args = (matrix, ref_indices, ref_E_axis, requested, requested_E_axis)
    return lambda: blend(*args)


def long_model(scale):
    # Many components, each over the whole of an unsorted axis (no zeros to
    # skip), so that one call is long.
    model = fn("gaussian", "multi_gaussian_cy")
    x = np.random.default_rng(5).permutation(np.linspace(-1.0, 1.0, 20_000))
    params = np.tile([1.0, 0.0, 1e6], 10 * scale)
    return lambda: model(x, params)


def long_jacobian(scale):
    jacobian = fn("gaussian", "multi_gaussian_jacobian_cy")
    x = np.linspace(-1.0, 1.0, 1000 * scale)
    params = np.tile([1.0, 0.0, 1e6], 10)
    return lambda: jacobian(x, params)


def long_peak_search(scale):
    # One spectrum searched many times in one call would need the lock in
    # between: one long spectrum, made once per scale.
    search = fn("peakscan", "peakscan_peak_search_cy")
    y = np.linspace(0.0, 1.0, 50_000 * scale)
    return lambda: search(y)


def long_response(scale):
    # About 200 entries a row.
    build = fn("deconvolution", "build_gaussian_response")
    axis = np.arange(2000.0 * scale)
    sigma = np.full(len(axis), 20.0)
    return lambda: build(axis, sigma)


def calibrated(make, seconds):
    """A call of the given kind that takes at least `seconds / 2` on this
    machine (the faster of two calls, once its memory is warm)."""
    scale = 1
    while True:
        call = make(scale)
        call()  # the first call of a size may pay for fresh memory
        took = min(timed(call), timed(call))
        if took >= seconds / 2 or scale >= 2 ** 16:
            return call
        # Towards `seconds`, at least doubling.
        scale = max(2 * scale, int(scale * seconds / max(took, 1e-6)))


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def progress_during(call, margin):
    """How often another Python thread got round its loop well inside the
    call, beyond `margin` seconds from either end."""
    stamps = []
    ready, stop = threading.Event(), threading.Event()

    def count():
        while not stop.is_set():
            for _ in range(200):
                pass
            stamps.append(time.perf_counter())
            ready.set()

    worker = threading.Thread(target=count)
    worker.start()
    try:
        assert ready.wait(10)
        t0 = time.perf_counter()
        call()
        t1 = time.perf_counter()
    finally:
        stop.set()
        worker.join()
    assert t1 - t0 > 2 * margin
    return len([t for t in stamps if t0 + margin < t < t1 - margin])


@pytest.mark.parametrize(
    "make", [long_ml_em, long_rowblend, long_model, long_jacobian, long_peak_search, long_response],
    ids=["ML_EM_cy", "rowblend_cy", "multi_gaussian_cy", "multi_gaussian_jacobian_cy",
         "peakscan_peak_search_cy", "build_gaussian_response"])
def test_another_thread_keeps_running_during_a_long_call(make):
    # A call that holds the lock throughout lets the other thread run only
    # within a switch interval or so of its ends; the margin is ten of them,
    # and inside them the other thread must get round its loop again and
    # again.
    # On a busy machine the other thread may find no core for a while: a
    # second and third call get their chance.
    margin = 10 * sys.getswitchinterval()
    call = calibrated(make, 8 * margin)
    progress = []
    while len(progress) < 3 and not any(p > 10 for p in progress):
        progress.append(progress_during(call, margin))
    assert any(p > 10 for p in progress), progress
