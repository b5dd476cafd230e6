import contextlib
import importlib
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

PACKAGE = "kestro.utils.numerics.kernels"


def load(short_name):
    """The kernel module, or a skip when it is not part of this build."""
    try:
        return importlib.import_module(f"{PACKAGE}.{short_name}")
    except ModuleNotFoundError:
        pytest.skip(f"{short_name} is not built")


def variants(a):
    """The same elements (float64 unless `a` is an array of another type)
    laid out in the ways callers hand them over: contiguous, every second
    element, reversed, read-only, unaligned."""
    a = np.asarray(a) if isinstance(a, np.ndarray) else np.asarray(a, dtype=np.float64)
    n = a.size
    wide = np.zeros(2 * n, a.dtype)
    wide[::2] = a
    rev = a[::-1].copy()[::-1]
    ro = a.copy()
    ro.flags.writeable = False
    raw = bytearray(a.itemsize * n + 1)
    unaligned = np.frombuffer(raw, dtype=a.dtype, count=n, offset=1)
    unaligned[:] = a
    return {
        "contiguous": a.copy(),
        "strided": wide[::2],
        "reversed": rev,
        "read-only": ro,
        "unaligned": unaligned,
    }


def bits(a):
    """Element type, shape and bytes of an array (a tuple of them for a
    tuple), every NaN the same whatever its sign and payload."""
    if isinstance(a, tuple):
        return tuple(bits(v) for v in a)
    a = np.array(a, subok=False)
    if a.dtype.kind in "fc":
        a[np.isnan(a)] = np.nan
    return a.dtype.str, a.shape, a.tobytes()


def assert_bits(actual, expected):
    """The same element types, shapes and bits; any NaN matches any NaN.  A
    tuple of arrays must match a tuple of as many."""
    if isinstance(expected, tuple):
        assert isinstance(actual, tuple) and len(actual) == len(expected), actual
        for a, e in zip(actual, expected):
            assert_bits(a, e)
        return
    assert isinstance(actual, np.ndarray), type(actual)
    assert bits(actual) == bits(expected), f"\n{actual!r}\n!=\n{np.asarray(expected)!r}"


@contextlib.contextmanager
def raises_message(error, pattern):
    """pytest.raises with `pattern` searched in the exception's message
    alone: pytest also searches the notes that the kernels add to argument
    errors, so a pattern anchored at the end would not match there."""
    with pytest.raises(error) as info:
        yield info
    assert re.search(pattern, str(info.value)), str(info.value)


def quietly(f):
    """f called with NumPy's floating-point signalling ignored."""
    def call(*args):
        with np.errstate(all="ignore"):
            return f(*args)
    return call


def signals(f, args, settings):
    """The outcome of one call (the result's bits, or the FloatingPointError)
    and the warnings it gave, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with np.errstate(**settings):
            try:
                outcome = ("returned", bits(f(*args)))
            except FloatingPointError as error:
                outcome = ("raised", str(error))
    return outcome, [(w.category, str(w.message)) for w in caught]


def run_at_level(level, script):
    """The standard output of a Python script run with the kernels capped at
    an instruction-set level (KESTRO_KERNELS_ISA); the script must succeed."""
    env = dict(os.environ, KESTRO_KERNELS_ISA=level)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout
