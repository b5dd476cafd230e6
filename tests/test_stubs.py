"""The typed stubs beside the extensions describe what they publish."""
import ast
import inspect
import pathlib

import pytest

from conftest import load

MODULES = ["gaussian", "peakscan", "deconvolution", "rowblend"]


def stub_functions(module):
    path = pathlib.Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    assert path.exists(), f"{path.name} is not installed"
    tree = ast.parse(path.read_text())
    return {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}


@pytest.mark.parametrize("name", MODULES)
def test_stubs_match_the_functions(name):
    module = load(name)
    stubs = stub_functions(module)
    published = [k for k, v in vars(module).items() if callable(v) and not k.startswith("__")]
    assert sorted(stubs) == sorted(published)
    for fname, stub in stubs.items():
        sig = inspect.signature(getattr(module, fname))
        args = stub.args.args
        assert [a.arg for a in args] == list(sig.parameters)
        defaults = [ast.literal_eval(d) for d in stub.args.defaults]
        assert defaults == [p.default for p in sig.parameters.values() if p.default is not p.empty]
