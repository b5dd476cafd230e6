"""Module initialisation: identity, re-import, globals, failures.

(What the functions do with the module's `np`: test_functions.py.)
"""
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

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


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_subinterpreters_are_refused():
    load("gaussian")
    # A subinterpreter that shares the main interpreter's settings (3.12 and
    # later also make isolated ones, which refuse the module themselves).
    r = run_python(f"""
        try:
            import _interpreters as interpreters          # 3.13
            interp = interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters     # 3.11, 3.12
            import sys
            interp = (interpreters.create(isolated=False) if sys.version_info >= (3, 12)
                      else interpreters.create())
        import {PACKAGE}.gaussian
        try:
            failure = interpreters.run_string(interp, "import {PACKAGE}.gaussian")
            if failure is not None:
                print(failure.type.__name__, failure.msg)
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
