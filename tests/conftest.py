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


def iteration_fails(n, offsets, indices, values, sensitivity):
    """Whether an element-by-element checked ML-EM iteration over n channels
    meets an access outside an array: rows 0 .. n-1 (offsets[j], offsets[j+1],
    each entry's position in indices and values, its channel in [-n, n)),
    then sensitivity[0 .. n-1].  None stands for an empty array."""
    def inside(i, length):
        return -length <= i < length

    def length(a):
        return 0 if a is None else len(a)

    for j in range(n):
        if j + 1 >= length(offsets):
            return True
        for k in range(int(offsets[j]), int(offsets[j + 1])):
            if not inside(k, length(indices)) or not inside(k, length(values)):
                return True
            if not inside(int(indices[k]), n):
                return True
    return length(sensitivity) < n
