import importlib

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
    """The same float64 elements laid out in the ways callers hand them over:
    contiguous, every second element, reversed, read-only, unaligned."""
    a = np.asarray(a, dtype=np.float64)
    n = a.size
    wide = np.zeros(2 * n)
    wide[::2] = a
    rev = a[::-1].copy()[::-1]
    ro = a.copy()
    ro.flags.writeable = False
    raw = bytearray(8 * n + 1)
    unaligned = np.frombuffer(raw, dtype=np.float64, count=n, offset=1)
    unaligned[:] = a
    return {
        "contiguous": a.copy(),
        "strided": wide[::2],
        "reversed": rev,
        "read-only": ro,
        "unaligned": unaligned,
    }
