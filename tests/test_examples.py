"""The examples and the README's code run and give what they promise: the
batch recipes (threads, Dask) reproduce the serial loop bit for bit, and the
demonstration finds the lines it was given."""
import importlib.util
import pathlib
import re
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_example(name):
    path = ROOT / "examples" / f"{name}.py"
    if not path.exists():
        pytest.skip(f"{path} is not in this checkout")
    # Under its own name: Dask workers import it by that name.
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    module = sys.modules[name]
    assert pathlib.Path(module.__file__).resolve() == path.resolve(), module.__file__
    return module


# ---------------------------------------------------------------------------
# Batch processing

SEED, SPECTRA, ITERATIONS = 7, 23, 20


@pytest.fixture(scope="module")
def batch():
    return load_example("batch")


@pytest.fixture(scope="module")
def response(batch):
    return batch.make_response()


@pytest.fixture(scope="module")
def serial(batch, response):
    return batch.run_serial(SEED, SPECTRA, response, iterations=ITERATIONS)


def test_serial_loop_unfolds_and_finds_the_catalogue_lines(batch, response, serial):
    unfolded, peaks = serial
    assert unfolded.shape == (SPECTRA, batch.CHANNELS) and unfolded.dtype == np.float64
    assert np.isfinite(unfolded).all() and (unfolded >= 0).all()
    # Nothing but lines of the catalogue is found (within one search bin).
    found = np.concatenate(peaks)
    assert len(found) >= SPECTRA
    bin_width = batch.SEARCH_REBIN * batch.KEV_PER_CHANNEL
    assert np.abs(found[:, None] - batch.CATALOGUE[None, :]).min(axis=1).max() <= 1.5 * bin_width
    # A spectrum depends on its seed and index only.
    again = batch.make_spectrum(SEED, 5, response)
    assert again.tobytes() == batch.make_spectrum(SEED, 5, response).tobytes()
    assert again.tobytes() != batch.make_spectrum(SEED + 1, 5, response).tobytes()


@pytest.mark.parametrize("threads, chunk", [(2, 5), (2, 1), (3, 50)])
def test_thread_pool_gives_the_serial_results_bit_for_bit(batch, response, serial, threads, chunk):
    result = batch.run_threads(SEED, SPECTRA, response, threads, chunk=chunk,
                               iterations=ITERATIONS)
    assert batch.same(result, serial)


def test_same_detects_a_difference_in_the_last_bit(batch, serial):
    unfolded, peaks = serial
    changed = unfolded.copy()
    changed.view(np.uint64)[3, 100] ^= np.uint64(1)
    assert not batch.same((changed, peaks), serial)
    assert not batch.same((unfolded, peaks[:-1]), serial)


def test_dask_on_a_local_cluster_gives_the_serial_results_bit_for_bit(batch, response, serial):
    pytest.importorskip("distributed")
    import dask
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster:
        # Through the scheduler address, as a user points the recipe at a cluster.
        with dask.config.set({"scheduler-address": cluster.scheduler_address}):
            with batch.dask_client() as client:
                assert len(client.scheduler_info()["workers"]) == 2
                result = batch.run_dask(client, SEED, SPECTRA, response, chunk=4,
                                        iterations=ITERATIONS)
    assert batch.same(result, serial)


# ---------------------------------------------------------------------------
# The demonstration


@pytest.fixture(scope="module")
def demo():
    pytest.importorskip("scipy")
    return load_example("demo")


@pytest.fixture(scope="module")
def analysis(demo):
    return demo.analyse()


def test_demo_finds_the_known_lines_and_only_those(demo, analysis):
    truth = [E for E, _, _ in demo.LINES]
    found = sorted(line.energy for line in analysis.lines)
    assert len(found) == len(truth)
    for energy, line_energy in zip(found, truth):
        assert abs(energy - line_energy) < 1.0
    # The Compton edges that the second difference also answers are refused
    # by their width.
    assert analysis.rejected
    for line in analysis.rejected:
        assert min(abs(line.energy - demo.compton_edge(E)) for E in truth) < 40.0


def test_demo_fits_agree_with_the_truth(demo, analysis):
    m = analysis.measurement
    for line in analysis.lines:
        k = demo.truth_of(line.energy)
        E = demo.LINES[k][0]
        assert abs(line.area - m.line_areas[k]) < 4.0 * line.d_area
        assert abs(line.energy - E) < 4.0 * line.d_energy + 0.2
        assert abs(line.fwhm / demo.fwhm(E) - 1.0) < 0.05
    for fit in analysis.fits:
        assert fit.chi2 / fit.ndf < 2.0


def test_demo_model_jacobian_matches_finite_differences(demo):
    x = np.linspace(600.0, 720.0, 61)
    p = np.array([900.0, 661.0, 70.0, 400.0, 690.0, 90.0, 120.0, -0.3])
    J = demo.model_jacobian(p, x, 660.0)
    for k in range(len(p)):
        h = 1e-6 * max(abs(p[k]), 1.0)
        up, down = p.copy(), p.copy()
        up[k] += h
        down[k] -= h
        numeric = (demo.model(up, x, 660.0) - demo.model(down, x, 660.0)) / (2 * h)
        np.testing.assert_allclose(J[:, k], numeric, rtol=1e-5, atol=1e-6 * np.abs(numeric).max())


def test_demo_unfolding_recovers_the_line_photons(demo, analysis):
    for E, _, _ in demo.LINES:
        unfolded, true = demo.unfolded_counts(analysis, E)
        assert abs(unfolded / true - 1.0) < 0.06


def test_demo_table_and_figure(demo, analysis, tmp_path):
    import io

    out = io.StringIO()
    demo.print_table(analysis, out)
    table = out.getvalue()
    for _, nuclide, _ in demo.LINES:
        assert nuclide in table
    pytest.importorskip("matplotlib")
    path = tmp_path / "demo.png"
    demo.plot(analysis, path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------------------
# The README's examples


def readme_examples():
    path = ROOT / "README.md"
    if not path.exists():
        return []
    blocks = re.findall(r"```python\n(.*?)```", path.read_text(), flags=re.S)
    return [pytest.param(code, id=f"block{k}") for k, code in enumerate(blocks)]


@pytest.mark.parametrize("code", readme_examples())
def test_readme_example_runs(code):
    for name in re.findall(r"^(?:from|import) (scipy|matplotlib|dask)\b", code, flags=re.M):
        pytest.importorskip(name)
    exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
