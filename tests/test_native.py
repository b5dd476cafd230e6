"""The vector exp (frame/vexp.hpp) and the CPU-level detection (frame/cpu.hpp).

tests/native/ is compiled with the system g++ the way the package compiles
its instruction-set levels: exp_level.cpp once per level, each with its own
flags and KESTRO_ISA_NS, linked with the driver exp_driver.cpp into one
program; a level runs only when detect() says the CPU supports it.  The
driver prints its findings and these tests judge them.

glibc has two builds of exp on x86-64, with and without fused multiply-adds;
it uses the fused one on CPUs with FMA and AVX2 unless GLIBC_TUNABLES turns
FMA off.  Each check runs under both environments, against whichever build
the library is using there.
"""
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NATIVE = ROOT / "tests" / "native"
KERNELS = ROOT / "src" / "kestro" / "utils" / "numerics" / "kernels"

COMMON_FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", f"-I{KERNELS}"]
LEVEL_FLAGS = {
    "baseline": [],
    "avx2": ["-mavx2", "-mfma", "-mbmi", "-mbmi2"],
    "avx512": ["-mavx512f", "-mavx512dq", "-mavx512bw", "-mavx512vl",
               "-mavx2", "-mfma", "-mbmi", "-mbmi2"],
}
LEVELS = list(LEVEL_FLAGS)

# The renderings each level's translation unit provides: (W, fused).
PROVIDED = {
    "baseline": {(2, False)},
    "avx2": {(2, False), (2, True), (4, False), (4, True)},
    "avx512": {(w, fused) for w in (2, 4, 8) for fused in (False, True)},
}

NO_FMA_TUNABLE = "glibc.cpu.hwcaps=-FMA"
RANDOM_ARGUMENTS = 1 << 22


# ---------------------------------------------------------------------------
# The program and the machine


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the vector exp has renderings on x86-64 only")
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler: g++ is not on PATH")
    build = tmp_path_factory.mktemp("native")

    def run(args):
        done = subprocess.run([compiler, *args], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"g++ {' '.join(map(str, args))}\n{done.stderr}")

    objects = []
    for level, flags in LEVEL_FLAGS.items():
        objects.append(build / f"exp_level_{level}.o")
        run([*COMMON_FLAGS, *flags, f"-DKESTRO_ISA_NS={level}", "-c",
             NATIVE / "exp_level.cpp", "-o", objects[-1]])
    objects.append(build / "exp_driver.o")
    run([*COMMON_FLAGS, "-DKESTRO_ISA_NS=baseline", "-c", NATIVE / "exp_driver.cpp", "-o", objects[-1]])
    program = build / "exp_driver"
    run([*objects, "-o", program])
    return program


def environment(fma_off):
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if fma_off:
        env["GLIBC_TUNABLES"] = NO_FMA_TUNABLE
    return env


def run(program, *args, fma_off=False):
    """The driver's output lines, split into fields."""
    done = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True,
                          env=environment(fma_off), timeout=120)
    assert done.returncode == 0, f"exp_driver {' '.join(map(str, args))} failed:\n{done.stderr}"
    return [line.split() for line in done.stdout.splitlines()]


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        pytest.skip("no /proc/cpuinfo to compare with")
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    pytest.skip("/proc/cpuinfo lists no flags")


def expected_level(flags):
    avx2 = {"avx2", "fma", "bmi1", "bmi2"}
    if avx2 | {"avx512f", "avx512dq", "avx512bw", "avx512vl"} <= flags:
        return "avx512"
    return "avx2" if avx2 <= flags else "baseline"


def usable_levels(program):
    [[_, detected]] = run(program, "cpu")
    return LEVELS[: LEVELS.index(detected) + 1]


# Both environments: the library's default build, and its build without
# fused multiply-adds.
BUILDS = [pytest.param(False, id="default"), pytest.param(True, id="fma-off")]


def library_is_fused(fma_off):
    return not fma_off and {"fma", "avx2"} <= cpu_flags()


def variant(fma_off):
    return "fused" if library_is_fused(fma_off) else "unfused"


# ---------------------------------------------------------------------------
# CPU level


def test_detect_agrees_with_the_kernel_s_cpu_flags(driver):
    [[_, detected]] = run(driver, "cpu")
    assert detected == expected_level(cpu_flags())


PARSE_CASES = [
    ("baseline", "baseline"),
    ("avx2", "avx2"),
    ("avx512", "avx512"),
    ("", None),
    ("AVX2", None),
    ("Baseline", None),
    ("avx", None),
    ("avx512f", None),
    ("avx2 ", None),
    (" avx2", None),
    ("base", None),
    ("avx2\n", None),
]


def test_parse_accepts_exactly_the_level_names(driver):
    lines = run(driver, "parse", *(text for text, _ in PARSE_CASES))
    *results, null = lines
    assert null == ["parse", "null", "refused"]
    for i, ((text, want), line) in enumerate(zip(PARSE_CASES, results, strict=True)):
        # a refused text leaves the output untouched ("refused-but-wrote" otherwise)
        assert line == ["parse", str(i), want or "refused"], repr(text)


def test_each_level_provides_its_renderings_and_no_others(driver):
    seen = {}
    for _, level, w, fused, flag in run(driver, "levels"):
        seen.setdefault(level, set())
        if flag == "1":
            seen[level].add((int(w), fused == "fused"))
    assert seen == {level: PROVIDED[level] for level in usable_levels(driver)}


# ---------------------------------------------------------------------------
# exp


def test_the_fusion_probes_tell_the_two_builds_apart(driver):
    lines = run(driver, "probes")
    assert lines or usable_levels(driver) == ["baseline"]
    for _, level, w, count, differing in lines:
        assert differing == count, f"{level} W={w}: only {differing} of {count} probes differ"


@pytest.mark.parametrize("fma_off", BUILDS)
def test_the_self_test_accepts_exactly_the_library_s_build(driver, fma_off):
    verdicts, costs = {}, {}
    for _, level, w, build, result, microseconds in run(driver, "selftest", fma_off=fma_off):
        verdicts[level, int(w), build] = result
        costs[level, int(w), build] = float(microseconds)
    if fma_off and any(r == "pass" for (_, _, build), r in verdicts.items() if build == "fused"):
        pytest.skip(f"the library ignores GLIBC_TUNABLES={NO_FMA_TUNABLE}")
    want = variant(fma_off)
    assert verdicts and all(
        (result == "pass") == (build == want) for (_, _, build), result in verdicts.items()
    ), verdicts
    print(f"\nself-test cost, best of 30 (us): {costs}")
    assert max(costs.values()) < 100.0, costs


@pytest.mark.parametrize("fma_off", BUILDS)
def test_every_rendering_gives_the_library_s_bits(driver, fma_off):
    lines = run(driver, "compare", variant(fma_off), RANDOM_ARGUMENTS, fma_off=fma_off)
    checked = {(level, int(w)) for _, level, w, *_ in lines}
    assert checked == {
        (level, w) for level in usable_levels(driver) for w, fused in PROVIDED[level]
        if fused == library_is_fused(fma_off)
    }
    failures = [" ".join(line) for line in lines if line[5] != "0"]
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("fma_off", BUILDS)
def test_exp_is_zero_exactly_below_the_zero_bound(driver, fma_off):
    lines = run(driver, "zero", variant(fma_off), fma_off=fma_off)
    results = {tuple(line[1:-1]): line[-1] for line in lines}
    assert results.pop(("library", "at")) == "0x0.0000000000001p-1022"  # the smallest subnormal
    assert results.pop(("library", "-inf")) == "0x0p+0"
    # below: how many were not +0.0; above (the bound and up): how many were 0
    assert results and all(count == "0" for count in results.values()), results


def test_timing(driver):
    """ns per element of each rendering and of the scalar library call (printed only)."""
    lines = run(driver, "timing", variant(False))
    print()
    for _, level, w, spread, ns in lines:
        print(f"  {level:9s} W={w}  {spread:20s} {ns:>7s} ns/element")


# ---------------------------------------------------------------------------
# The generated table


def test_the_generated_header_is_current():
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_exp_table.py"), "--check"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------
# Division by a certificate (frame/vdiv.hpp) and the searches (frame/search.hpp)


def cpu_levels():
    """The levels this CPU has, from /proc/cpuinfo (as CI reads them)."""
    try:
        with open("/proc/cpuinfo") as info:
            flags = next((line.split() for line in info if line.startswith("flags")), [])
    except OSError:
        flags = []
    levels = ["baseline"]
    if {"avx2", "fma"} <= set(flags):
        levels.append("avx2")
        if {"avx512f", "avx512dq", "avx512bw", "avx512vl"} <= set(flags):
            levels.append("avx512")
    return levels


def build_and_run(source, level, tmp_path):
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("checked on x86-64")
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler: g++ is not on PATH")
    program = tmp_path / f"{Path(source).stem}_{level}"
    done = subprocess.run([compiler, *COMMON_FLAGS, *LEVEL_FLAGS[level],
                           f"-DKESTRO_ISA_NS={level}", NATIVE / source, "-o", program],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return subprocess.run([program], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("level", ["avx2", "avx512"])
def test_division_by_certificate_is_the_instructions_quotient(level, tmp_path):
    if level not in cpu_levels():
        pytest.skip(f"this CPU has no {level}")
    done = build_and_run("divide_check.cpp", level, tmp_path)
    assert done.returncode == 0, done.stdout
    assert "mismatches 0" in done.stdout


def test_searches_agree_with_a_scan(tmp_path):
    done = build_and_run("search_check.cpp", "baseline", tmp_path)
    assert done.returncode == 0, done.stdout
