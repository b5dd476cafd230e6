"""The typed stubs beside the extensions describe what they publish: the
same functions and parameters, None exactly where a function takes it,
every parameter documented, nothing imported beyond NumPy and the standard
library; and a type checker reading them accepts what works and flags
what fails, on every supported Python."""
import ast
import inspect
import pathlib
import re
import sys
import textwrap
import warnings

import numpy as np
import pytest

from conftest import load

MODULES = ["gaussian", "peakscan", "deconvolution", "rowblend"]


def stub_path(module):
    path = pathlib.Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    assert path.exists(), f"{path.name} is not installed"
    return path


def stub_functions(module):
    """{name: [FunctionDef, ...]}: one entry per overload."""
    tree = ast.parse(stub_path(module).read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(node.name, []).append(node)
    return out


@pytest.mark.parametrize("name", MODULES)
def test_stubs_match_the_functions(name):
    module = load(name)
    stubs = stub_functions(module)
    published = [k for k, v in vars(module).items() if callable(v) and not k.startswith("__")]
    assert sorted(stubs) == sorted(published)
    for fname, overloads in stubs.items():
        sig = inspect.signature(getattr(module, fname))
        for stub in overloads:
            args = stub.args.args
            assert [a.arg for a in args] == list(sig.parameters)
            assert not stub.args.posonlyargs and not stub.args.kwonlyargs
            defaults = [ast.literal_eval(d) for d in stub.args.defaults]
            assert defaults == [p.default for p in sig.parameters.values() if p.default is not p.empty]


@pytest.mark.parametrize("name", MODULES)
def test_stubs_import_numpy_and_the_standard_library_only(name):
    tree = ast.parse(stub_path(load(name)).read_text())
    imported = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            imported |= {a.name.split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            imported.add(node.module.split(".")[0])
    assert imported <= set(sys.stdlib_module_names) | {"numpy"}, imported


def documented_parameters(docstring):
    """Names listed in the numpydoc 'Parameters' section ("a : ...", "a, b : ...")."""
    section = re.search(r"Parameters\n\s*-+\n(.*?)(?:\n\s*\n\s*[A-Z]\w+\n\s*-+\n|\Z)", docstring, re.S)
    if not section:
        return set()
    names = set()
    for line in textwrap.dedent(section.group(1)).splitlines():
        m = re.match(r"(\w+(?:, \w+)*) :", line)
        if m:
            names |= set(m.group(1).split(", "))
    return names


@pytest.mark.parametrize("name", MODULES)
def test_every_function_and_parameter_is_documented(name):
    for fname, overloads in stub_functions(load(name)).items():
        docstrings = [ast.get_docstring(stub) for stub in overloads]
        assert all(docstrings), f"{fname} has no docstring"
        params = [a.arg for a in overloads[0].args.args]
        documented = set().union(*(documented_parameters(d) for d in docstrings))
        assert documented == set(params), fname
        assert any("Returns\n" in d for d in docstrings), fname


# ---------------------------------------------------------------------------
# None: the stub admits it exactly where the function accepts it

def valid_calls():
    """A call of every function that succeeds, by keyword."""
    E = np.linspace(10.0, 100.0, 50)
    y = np.full(50, 20.0)
    gauss = np.array([5.0, 50.0, 4.0])
    deconvolution = load("deconvolution")
    offsets, indices, values = deconvolution.build_gaussian_response(E.copy(), 0.05 * E)
    flags = dict(reg_tikhonov=False, reg_tikhonov_lambda=0.001, use_sensitivity=False)
    matrix = np.abs(np.sin(np.outer(np.arange(1, 4), E))) + 0.1
    return {
        ("gaussian", "multi_gaussian_cy"): dict(x=E, params=gauss),
        ("gaussian", "multi_gaussian_jacobian_cy"): dict(x=E, params=gauss),
        ("peakscan", "peakscan_peak_search_cy"): dict(y_d2=y),
        ("deconvolution", "ML_EM_cy"): dict(y=y, offsets=offsets, indices=indices, values=values,
                                            sensitivity=np.ones(50), iterations=2, **flags),
        ("deconvolution", "build_gaussian_response"): dict(axis=E.copy(), sigma=0.05 * E,
                                                           nsigma=5.0),
        ("deconvolution", "richardson_lucy_cy"): dict(x=E.copy(), y=y, k=0.01,
                                                      sensitivity=np.ones(50), iterations=2,
                                                      **flags),
        ("rowblend", "calculate_regions"): dict(E_p=662.0, max_value=3000.0,
                                                has_escape_peaks=False),
        ("rowblend", "rowblend_cy"): dict(response_matrix=matrix,
                                          ref_indices=np.array([10.0, 50.0, 100.0]),
                                          ref_E_axis=E.copy(),
                                          requested_indices=np.array([30.0, 70.0]),
                                          requested_E_axis=E.copy()),
    }


def admits_none(annotation):
    return any(isinstance(n, ast.Constant) and n.value is None for n in ast.walk(annotation))


def only_none(annotation):
    return isinstance(annotation, ast.Constant) and annotation.value is None


def stub_admits(overloads, none_params):
    """Whether some overload takes None for all of `none_params` and a
    value for every other parameter."""
    for stub in overloads:
        if all(admits_none(a.annotation) if a.arg in none_params else not only_none(a.annotation)
               for a in stub.args.args):
            return True
    return False


def none_cases():
    cases = []
    for (mod, fname), call in valid_calls().items():
        for p in call:
            cases.append(pytest.param(mod, fname, (p,), id=f"{fname}-{p}"))
    # A None the builder takes only with another None beside it.
    cases.append(pytest.param("deconvolution", "build_gaussian_response", ("axis", "sigma"),
                              id="build_gaussian_response-axis-sigma"))
    return cases


@pytest.mark.parametrize("mod, fname, none_params", none_cases())
def test_stub_admits_none_exactly_where_the_function_takes_it(mod, fname, none_params):
    module = load(mod)
    call = dict(valid_calls()[mod, fname])
    call.update(dict.fromkeys(none_params))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            getattr(module, fname)(**call)
        accepted = True
    except (TypeError, ValueError, IndexError):
        accepted = False
    assert stub_admits(stub_functions(module)[fname], none_params) == accepted


# ---------------------------------------------------------------------------
# A type checker reading the stubs

USAGE = '''
# Type-checked only, never run.
import array
import numpy as np
from kestro.utils.numerics.kernels import deconvolution, gaussian, peakscan, rowblend

E = np.ones(100)
y = np.ones(100)
counts = np.random.default_rng(0).poisson(5.0, 100)
single = np.ones(100, dtype=np.float32)
S, F = peakscan.peakscan_peak_search_cy(y)
peakscan.peakscan_peak_search_cy(array.array("d", [1.0, 2.0, 3.0]))
o, i, v = deconvolution.build_gaussian_response(E, y)
deconvolution.build_gaussian_response(array.array("d", [1.0]), array.array("d", [1.0]), 3)
deconvolution.build_gaussian_response(None, None)
x = deconvolution.ML_EM_cy(y, o, i, v, np.ones(100), iterations=np.int64(5), reg_tikhonov=None)
deconvolution.richardson_lucy_cy(E, y, np.float32(0.01), y, 3, use_sensitivity=True)
regions: list[float] = rowblend.calculate_regions(662, np.float64(3000.0), None)
J = gaussian.multi_gaussian_jacobian_cy(E, np.array([1.0, 2.0, 3.0]))
g = gaussian.multi_gaussian_cy(E[::2], y)
rowblend.rowblend_cy(np.ones((3, 100)), y, E, y[:2], E)
deconvolution.ML_EM_cy(counts, o, i, v, y)  # error: int64 counts
deconvolution.ML_EM_cy(y, o, i, v, None)  # error: None sensitivity
deconvolution.ML_EM_cy(y, i, i, v, y)  # error: int32 offsets
deconvolution.ML_EM_cy(y, o, i, v, y, reg_tikhonov=1)  # error: int for a flag
deconvolution.build_gaussian_response(E, None)  # error: None sigma beside an axis
gaussian.multi_gaussian_cy([1.0, 2.0], y)  # error: a list
gaussian.multi_gaussian_cy(single, y)  # error: float32
peakscan.peakscan_peak_search_cy(None)  # error: None
rowblend.calculate_regions(662.0, 3000.0, 1)  # error: int for a flag
rowblend.rowblend_cy(E, E, E, counts, E)  # error: int64 energies
'''


@pytest.mark.parametrize("python_version", ["3.11", "3.13"])
def test_type_checker_accepts_what_works_and_flags_what_fails(python_version, tmp_path):
    api = pytest.importorskip("mypy.api")
    if int(np.__version__.split(".")[0]) < 2:
        pytest.skip("NumPy 1.x types many results loosely (linspace: floating[Any])")
    load("deconvolution")
    (tmp_path / "usage.py").write_text(USAGE)
    stdout, stderr, _ = api.run([
        "--python-version", python_version, "--cache-dir", str(tmp_path / "cache"),
        "--no-error-summary", "--hide-error-context", str(tmp_path / "usage.py")])
    flagged = {int(m.group(1)) for m in re.finditer(r"usage\.py:(\d+): error", stdout)}
    expected = {n for n, line in enumerate(USAGE.splitlines(), 1) if "# error" in line}
    assert flagged == expected, stdout + stderr
