"""Module initialisation: identity, re-import, globals, failures."""
import importlib
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

from conftest import PACKAGE, load

MODULES = ["gaussian", "peakscan", "deconvolution", "rowblend"]


@pytest.mark.parametrize("name", MODULES)
def test_reimport_yields_the_same_module_without_running_its_body_again(name):
    m = load(name)
    full = f"{PACKAGE}.{name}"
    assert importlib.import_module(full) is m
    marker = object()
    saved = m.np
    m.np = marker  # a second run of the body would bind np again
    try:
        del sys.modules[full]
        again = importlib.import_module(full)
        assert again is m and again.np is marker
        assert sys.modules[full] is m
    finally:
        m.np = saved


@pytest.mark.parametrize("name", MODULES)
def test_spec_attributes(name):
    m = load(name)
    assert m.__name__ == f"{PACKAGE}.{name}"
    assert m.__package__ == PACKAGE
    assert m.__file__ == m.__spec__.origin
    assert type(m.__loader__) is type(m.__spec__.loader)
    assert not hasattr(m, "__path__")


def test_deconvolution_keeps_its_constant_internal():
    m = load("deconvolution")
    assert not hasattr(m, "FWHM_C")


def call_gaussian(m):
    return m.multi_gaussian_cy(np.zeros(2), np.array([1.0, 0.0, 1.0]))


def test_np_is_looked_up_at_the_time_of_the_call():
    import builtins

    m = load("gaussian")
    expected = call_gaussian(m)
    del m.np
    try:
        with pytest.raises(NameError) as e:
            call_gaussian(m)
        assert str(e.value) == "name 'np' is not defined"
        builtins.np = np  # builtins are the fallback
        try:
            np.testing.assert_array_equal(call_gaussian(m), expected)
        finally:
            del builtins.np
    finally:
        m.np = np
    np.testing.assert_array_equal(call_gaussian(m), expected)


class FakeNumpy:
    """Stands in for numpy: its zeros returns whatever it is told to."""

    float64 = np.float64

    def __init__(self, result):
        self.result = result

    def zeros(self, *args, **kwargs):
        return self.result(*args, **kwargs)

    zeros_like = zeros


@pytest.mark.parametrize(
    "result, error, message",
    [
        (lambda *a, **k: [0.0, 0.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda *a, **k: None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
        (lambda *a, **k: np.zeros(2, np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda *a, **k: np.zeros((2, 1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda *a, **k: np.zeros(1), ValueError, None),
        (lambda *a, **k: np.zeros(2)[::-1].copy().setflags(write=False), TypeError, None),
        (lambda *a, **k: 1 / 0, ZeroDivisionError, None),
    ],
    ids=["list", "None", "float32", "2-d", "short", "not-array", "raises"],
)
def test_results_from_numpy_are_checked(result, error, message):
    m = load("gaussian")
    m.np = FakeNumpy(result)
    try:
        with pytest.raises(error) as e:
            call_gaussian(m)
        if message:
            assert str(e.value) == message
    finally:
        m.np = np


def test_read_only_result_is_refused():
    m = load("peakscan")

    def frozen(*a, **k):
        r = np.zeros(3)
        r.flags.writeable = False
        return r

    m.np = FakeNumpy(frozen)
    try:
        with pytest.raises(ValueError):
            m.peakscan_peak_search_cy(np.zeros(3))
    finally:
        m.np = np


def test_failures_carry_a_traceback_entry_named_after_the_function():
    m = load("gaussian")
    try:
        m.multi_gaussian_cy(np.zeros(2, np.float32), np.zeros(3))
    except ValueError as e:
        names = [f.name for f in traceback.extract_tb(e.__traceback__)]
    assert names[-1] == f"{PACKAGE}.gaussian.multi_gaussian_cy"


@pytest.mark.parametrize("name", ["gaussian", "peakscan"])
def test_functions_pickle_by_reference(name):
    m = load(name)
    for f in [v for k, v in vars(m).items() if callable(v) and k != "np"]:
        assert pickle.loads(pickle.dumps(f)) is f


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_subinterpreters_are_refused():
    load("gaussian")
    r = run_python(f"""
        import _xxsubinterpreters as interpreters
        import {PACKAGE}.gaussian
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {PACKAGE}.gaussian")
        except Exception as e:
            print(type(e).__name__, e)
        """)
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in r.stdout, r


def test_a_broken_numpy_gives_import_error(tmp_path):
    m = load("gaussian")
    fake = tmp_path / "numpy"
    (fake / "_core").mkdir(parents=True)
    (fake / "__init__.py").write_text("")
    (fake / "_core" / "__init__.py").write_text("")
    (fake / "_core" / "_multiarray_umath.py").write_text("raise RuntimeError('no native numpy here')\n")
    site = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(m.__file__)))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), site]))
    r = run_python(f"""
        try:
            import {PACKAGE}.gaussian
        except ImportError as e:
            print("ImportError:", e)
        try:
            import {PACKAGE}.gaussian
        except ImportError as e:
            print("again ImportError:", e)
        """, env=env)
    assert "ImportError: numpy.core.multiarray failed to import" in r.stdout, r
    # the failed execution left nothing behind: the next import tries again
    assert "again ImportError: numpy.core.multiarray failed to import" in r.stdout, r


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("name", MODULES)
def test_only_the_initialisation_function_is_exported(name):
    m = load(name)
    out = subprocess.run(["nm", "-D", "--defined-only", m.__file__], capture_output=True, text=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBRVW"]
    assert symbols == [f"PyInit_{name}"]
