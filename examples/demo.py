"""Analysis of a gamma-ray spectrum from end to end, on a synthetic measurement.

    python examples/demo.py [--output docs/demo.png] [--seed N] [--no-figure]

(run from the repository's root, with the `demo` extra installed:
pip install '.[demo]').

The measurement: a LaBr3-like scintillator, FWHM(E) = 0.75 sqrt(E) keV (2.9 %
at 662 keV), 1024 channels of 2 keV, looking at a Cs-137 source (661.7 keV),
a Co-60 source (1173.2 and 1332.5 keV) and the K-40 line of the room
(1460.8 keV) over a falling continuum of scattered radiation.  Every photon
deposits its energy through the detector model below (photopeak,
Klein-Nishina Compton continuum up to the edge, multiple scattering,
backscatter peak), blurred by the resolution; the counts are Poisson
distributed with a fixed seed.

The analysis:

1. peak search: the second difference S of the spectrum and its standard
   deviation F (peakscan); a candidate where -S/F exceeds a threshold;
2. fits of the candidates with SciPy's least_squares: Gaussians on a linear
   background, the model and its analytic Jacobian from the gaussian
   module; a candidate whose width disagrees with the detector resolution
   is not a line (the second difference also answers Compton edges);
3. the detector response: reference rows for a few incident energies on a
   1 keV library axis, blurred with the Gaussian resolution response
   (build_gaussian_response), blended to every channel energy
   (rowblend_cy);
4. ML-EM unfolding of the spectrum through that response (ML_EM_cy).

It prints a table of the lines found against the truth and saves one figure.
"""
from __future__ import annotations

import argparse
import math
import pathlib
import sys
import time
from dataclasses import dataclass, field

import numpy as np

from kestro.utils.numerics.kernels import deconvolution, gaussian, peakscan, rowblend

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))  # 2.35482...
ELECTRON_MASS = 511.0  # keV

CHANNELS = 1024
KEV_PER_CHANNEL = 2.0

# (energy keV, nuclide, photons that reach the detector and deposit energy)
LINES = [
    (661.657, "Cs-137", 250_000.0),
    (1173.228, "Co-60", 120_000.0),
    (1332.492, "Co-60", 120_000.0),
    (1460.820, "K-40", 25_000.0),
]

# Incident energies (keV) of the reference rows, as a simulated response
# library holds them, and the library's channel axis.
REF_ENERGIES = np.array([40.0, 60.0, 100.0, 150.0, 200.0, 300.0, 400.0, 500.0, 662.0,
                         800.0, 1000.0, 1200.0, 1400.0, 1700.0, 2100.0])
REF_AXIS = np.arange(0.5, 2200.0, 1.0)

SEARCH_REBIN = 8      # channels summed for the search: about two sigma at 662 keV
SEARCH_FROM = 300.0   # keV; below lie the backscatter peaks
THRESHOLD = 5.0       # -S/F of a candidate
FIT_HALF_WIDTH = 1.5  # fit windows reach this many FWHM beyond the outer peaks
WIDTH_TOLERANCE = 0.25  # a line's fitted FWHM is within 25 % of the resolution
ML_EM_ITERATIONS = 200
PLOT_TO = 1800.0  # keV; above, few counts and the unfolding's edge effects


def channel_axis():
    """Channel centres (keV)."""
    return (np.arange(CHANNELS) + 0.5) * KEV_PER_CHANNEL


def fwhm(E):
    """Detector resolution: FWHM (keV) at energy E (keV)."""
    return 0.75 * np.sqrt(E)


def photopeak_fraction(E):
    """Fraction of the photons of energy E (keV) that deposit all of it."""
    return 1.0 / (1.0 + (E / 400.0) ** 1.4)


# ---------------------------------------------------------------------------
# Detector model


def _deltas(energies, axis):
    """Rows with unit weight at each energy, shared linearly between the two
    nearest points of a uniform axis (weight outside the axis is lost)."""
    pos = (np.asarray(energies, dtype=float) - axis[0]) / (axis[1] - axis[0])
    lo = np.floor(pos).astype(int)
    rows = np.zeros((len(pos), len(axis)))
    r = np.arange(len(pos))
    for i, weight in ((lo, 1.0 - (pos - lo)), (lo + 1, pos - lo)):
        inside = (i >= 0) & (i < len(axis))
        np.add.at(rows, (r[inside], i[inside]), weight[inside])
    return rows


def _unit_rows(rows):
    total = rows.sum(axis=1, keepdims=True)
    return np.divide(rows, total, out=np.zeros_like(rows), where=total > 0)


def deposition(E0, axis):
    """Energy deposited by photons of energies E0 (keV) before the
    resolution: one row per energy on `axis`, each summing to 1.

    Photopeak, Klein-Nishina Compton continuum up to the Compton edge, a
    plateau of multiple scattering between the edge and the photopeak, and
    the backscatter peak from the surroundings."""
    e = np.atleast_1d(np.asarray(E0, dtype=float))[:, None]
    T = axis[None, :]
    alpha = e / ELECTRON_MASS
    edge = e * 2.0 * alpha / (1.0 + 2.0 * alpha)
    s = T / e
    with np.errstate(divide="ignore", invalid="ignore"):
        klein_nishina = 2.0 + s**2 / (alpha**2 * (1.0 - s) ** 2) + s / (1.0 - s) * (s - 2.0 / alpha)
    compton = np.where(T <= edge, klein_nishina, 0.0)
    multiple = np.where((T > edge) & (T < e), 1.0, 0.0)
    backscatter = _deltas((e / (1.0 + 2.0 * alpha)).ravel(), axis)
    photopeak = _deltas(e.ravel(), axis)
    P = photopeak_fraction(e)
    rows = P * photopeak + (1.0 - P) * (0.90 * _unit_rows(compton) + 0.06 * _unit_rows(multiple)
                                        + 0.04 * backscatter)
    return _unit_rows(rows)


def resolution_response(axis):
    """The Gaussian resolution response of `axis` as a SciPy CSR matrix:
    row = deposited energy, column = channel."""
    import scipy.sparse

    sigma = fwhm(axis) / FWHM_PER_SIGMA
    offsets, indices, values = deconvolution.build_gaussian_response(axis, sigma)
    return scipy.sparse.csr_matrix((values, indices, offsets), shape=(len(axis), len(axis)))


def blur(rows, axis):
    """The rows (deposited energies on `axis`) as the detector records them."""
    return np.asarray(rows @ resolution_response(axis))


# ---------------------------------------------------------------------------
# The measurement


@dataclass
class Measurement:
    E: np.ndarray         # channel centres, keV
    counts: np.ndarray    # measured counts, float64
    incident: np.ndarray  # the truth: photons per incident-energy bin of 2 keV
    line_areas: list      # the truth: expected full-energy peak counts of each line


def continuum(E):
    """Incident continuum (photons per 2 keV): scattered radiation."""
    return 60_000.0 * np.exp(-E / 150.0) + 1_500.0 * np.exp(-E / 700.0)


def synthetic_spectrum(seed=20261212):
    E = channel_axis()
    line_energies = np.array([line[0] for line in LINES])
    line_counts = np.array([line[2] for line in LINES])
    incident = continuum(E)
    np.add.at(incident, (line_energies / KEV_PER_CHANNEL).astype(int), line_counts)
    expected = blur(continuum(E) @ deposition(E, E)
                    + line_counts @ deposition(line_energies, E), E)
    # Counts are integers; the kernels take float64 (rng.poisson gives int64).
    counts = np.random.default_rng(seed).poisson(expected).astype(np.float64)
    areas = list(line_counts * photopeak_fraction(line_energies))
    return Measurement(E, counts, incident, areas)


# ---------------------------------------------------------------------------
# Peak search


@dataclass
class Candidate:
    energy: float        # keV: the highest channel near the search bin
    significance: float  # -S/F of the search bin


def significance(counts, rebin=SEARCH_REBIN):
    """-S/F of the spectrum summed in groups of `rebin` channels (sums keep
    the Poisson statistics F assumes); zero where F is zero."""
    n = len(counts) // rebin * rebin
    grouped = counts[:n].reshape(-1, rebin).sum(axis=1)
    S, F = peakscan.peakscan_peak_search_cy(grouped)
    return np.divide(-S, F, out=np.zeros_like(S), where=F > 0)


def find_peaks(E, counts, threshold=THRESHOLD, rebin=SEARCH_REBIN, start=SEARCH_FROM):
    """Candidates: local maxima of -S/F above `threshold`, from `start` keV.
    S is negative where the spectrum bulges upwards, as at a peak."""
    sig = significance(counts, rebin)
    found = []
    for b in range(1, len(sig) - 1):
        if sig[b] > threshold and sig[b] >= sig[b - 1] and sig[b] > sig[b + 1]:
            lo, hi = (b - 1) * rebin, (b + 2) * rebin
            i = lo + int(np.argmax(counts[lo:hi]))
            if E[i] >= start:
                found.append(Candidate(float(E[i]), float(sig[b])))
    return found


# ---------------------------------------------------------------------------
# Fits: Gaussians on a linear background


def model(p, x, x0):
    """Sum of Gaussians plus a linear background b0 + b1 (x - x0).

    p holds the (A, mu, variance) triplets of the Gaussians, then b0, b1.
    multi_gaussian_cy reads whole triplets only, so it would skip the
    trailing pair by itself; but a third background term would complete a
    triplet and be taken for a Gaussian, so the Gaussians get their part of
    p alone."""
    return gaussian.multi_gaussian_cy(x, p[:-2]) + p[-2] + p[-1] * (x - x0)


def model_jacobian(p, x, x0):
    """d model / d p, shape (len(x), len(p)): the Gaussians' columns from the
    analytic Jacobian, the background's added here."""
    J = np.empty((len(x), len(p)))
    J[:, :-2] = gaussian.multi_gaussian_jacobian_cy(x, p[:-2])
    J[:, -2] = 1.0
    J[:, -1] = x - x0
    return J


@dataclass
class Line:
    energy: float   # keV
    d_energy: float
    area: float     # counts
    d_area: float
    fwhm: float     # keV
    d_fwhm: float
    significance: float = 0.0


@dataclass
class Fit:
    window: slice
    params: np.ndarray
    x0: float
    chi2: float
    ndf: int
    lines: list = field(default_factory=list)


def fit_peaks(E, counts, energies, half_width=FIT_HALF_WIDTH):
    """Least-squares fit of the peaks at `energies` (keV) together, over the
    channels from half_width FWHM below the first to half_width FWHM above
    the last; residuals weighted by the Poisson standard deviation."""
    from scipy.optimize import least_squares

    energies = np.asarray(energies, dtype=float)
    width = fwhm(energies)
    window = slice(np.searchsorted(E, energies[0] - half_width * width[0]),
                   np.searchsorted(E, energies[-1] + half_width * width[-1]))
    x, y = E[window], counts[window]
    x0 = 0.5 * (x[0] + x[-1])
    sigma_y = np.sqrt(np.maximum(y, 1.0))

    base = min(y[:3].mean(), y[-3:].mean())
    p0, lower, upper = [], [], []
    for energy, w in zip(energies, width):
        var = (w / FWHM_PER_SIGMA) ** 2
        p0 += [max(y[np.searchsorted(x, energy)] - base, 1.0), energy, var]
        lower += [0.0, energy - w, 0.05 * var]
        upper += [np.inf, energy + w, 20.0 * var]
    p0 += [base, (y[-3:].mean() - y[:3].mean()) / (x[-1] - x[0])]
    lower += [-np.inf, -np.inf]
    upper += [np.inf, np.inf]

    result = least_squares(lambda p: (model(p, x, x0) - y) / sigma_y, np.array(p0),
                           jac=lambda p: model_jacobian(p, x, x0) / sigma_y[:, None],
                           bounds=(lower, upper), x_scale="jac")
    cov = np.linalg.inv(result.jac.T @ result.jac)
    fit = Fit(window, result.x, x0, float(2.0 * result.cost), len(x) - len(p0))
    for g in range(len(energies)):
        A, mu, var = result.x[3 * g : 3 * g + 3]
        c = cov[3 * g : 3 * g + 3, 3 * g : 3 * g + 3]
        # The peak's counts: its integral over energy, A sqrt(2 pi variance),
        # in channels of KEV_PER_CHANNEL.  FWHM = 2.3548 sqrt(variance).
        area = A * math.sqrt(2.0 * math.pi * var) / KEV_PER_CHANNEL
        grad = np.array([area / A if A else 0.0, 0.0, area / (2.0 * var)])
        w = FWHM_PER_SIGMA * math.sqrt(var)
        fit.lines.append(Line(mu, math.sqrt(c[1, 1]), area, math.sqrt(grad @ c @ grad),
                              w, w * math.sqrt(c[2, 2]) / (2.0 * var)))
    return fit


def is_line(line):
    """A full-energy peak has the detector's width; a Compton edge, which
    the second difference answers as well, comes out much wider."""
    return (abs(line.fwhm / fwhm(line.energy) - 1.0) < WIDTH_TOLERANCE
            and line.area > 3.0 * line.d_area)


def multiplets(energies):
    """Lines closer than three FWHM share a fit."""
    groups = []
    for energy in sorted(energies):
        if groups and energy - groups[-1][-1] < 3.0 * fwhm(energy):
            groups[-1].append(energy)
        else:
            groups.append([energy])
    return groups


# ---------------------------------------------------------------------------
# Response and unfolding


def reference_matrix():
    """The reference rows: the response to each of REF_ENERGIES on REF_AXIS."""
    return blur(deposition(REF_ENERGIES, REF_AXIS), REF_AXIS)


def unfolding_domain(E):
    """The channels whose energies the reference energies bracket."""
    return (E > REF_ENERGIES[0]) & (E <= REF_ENERGIES[-1])


def build_response(E_bins):
    """The response for incident energies E_bins on the channel axis E_bins:
    square, as ML-EM needs it; rows blended from the reference rows."""
    return rowblend.rowblend_cy(reference_matrix(), REF_ENERGIES, REF_AXIS, E_bins, E_bins)


def unfold(E, counts, iterations=ML_EM_ITERATIONS):
    """ML-EM unfolding of the channels in the unfolding domain: the bins'
    energies and the unfolded spectrum (photons per bin)."""
    domain = unfolding_domain(E)
    E_bins = E[domain]
    offsets, indices, values = build_response(E_bins)
    # The sensitivity of a bin is its row sum, what one photon there adds to
    # the spectrum (the rows are normalised: close to 1).
    rows = np.repeat(np.arange(len(E_bins)), np.diff(offsets))
    sensitivity = np.bincount(rows, weights=values, minlength=len(E_bins))
    unfolded = deconvolution.ML_EM_cy(counts[domain], offsets, indices, values, sensitivity,
                                      iterations=iterations)
    return E_bins, unfolded


# ---------------------------------------------------------------------------
# The analysis


@dataclass
class Analysis:
    measurement: Measurement
    candidates: list  # Candidate, from the search
    rejected: list    # Line: candidates whose fit is not a line
    fits: list        # Fit of each multiplet of lines
    unfolded_E: np.ndarray
    unfolded: np.ndarray
    timings: dict

    @property
    def lines(self):
        return [line for fit in self.fits for line in fit.lines]


def analyse(seed=20261212, iterations=ML_EM_ITERATIONS):
    timings = {}
    clock = time.perf_counter()

    def lap(name):
        nonlocal clock
        now = time.perf_counter()
        timings[name] = now - clock
        clock = now

    m = synthetic_spectrum(seed)
    lap("spectrum")
    candidates = find_peaks(m.E, m.counts)
    lap("search")
    # Every candidate alone first, to tell lines from edges; then lines
    # close to each other together.
    single, rejected = {}, []
    for c in candidates:
        fit = fit_peaks(m.E, m.counts, [c.energy])
        line = fit.lines[0]
        line.significance = c.significance
        if is_line(line):
            single[line.energy] = fit
        else:
            rejected.append(line)
    fits = []
    for group in multiplets(list(single)):
        if len(group) == 1:
            fits.append(single[group[0]])
            continue
        fit = fit_peaks(m.E, m.counts, group)
        for line, energy in zip(fit.lines, group):
            line.significance = single[energy].lines[0].significance
        fits.append(fit)
    lap("fits")
    E_bins, unfolded = unfold(m.E, m.counts, iterations)
    lap("response and unfolding")
    return Analysis(m, candidates, rejected, fits, E_bins, unfolded, timings)


def truth_of(energy, tolerance=5.0):
    """The line of LINES within `tolerance` keV of `energy`, or None."""
    for k, (E, nuclide, _) in enumerate(LINES):
        if abs(energy - E) < tolerance:
            return k
    return None


def compton_edge(E):
    return E - E / (1.0 + 2.0 * E / ELECTRON_MASS)


def unfolded_counts(analysis, energy):
    """Photons within one FWHM of `energy`: unfolded, and in the truth."""
    w = fwhm(energy)
    unfolded = analysis.unfolded[np.abs(analysis.unfolded_E - energy) <= w].sum()
    m = analysis.measurement
    return unfolded, m.incident[np.abs(m.E - energy) <= w].sum()


def print_table(analysis, out=sys.stdout):
    m = analysis.measurement
    say = lambda *a: print(*a, file=out)  # noqa: E731
    say(f"spectrum: {len(m.counts)} channels of {KEV_PER_CHANNEL:g} keV, {m.counts.sum():,.0f} counts")
    say(f"search: {len(analysis.candidates)} candidates with -S/F > {THRESHOLD:g} above "
        f"{SEARCH_FROM:g} keV (channels summed by {SEARCH_REBIN}); "
        f"{len(analysis.lines)} lines, {len(analysis.rejected)} rejected")
    say("")
    head = (f"{'':7} {'energy (keV)':^23} {'peak area (counts)':^29} {'FWHM (keV)':^23} "
            f"{'':>6}  {'photons ±1 FWHM':^17}")
    sub = (f"{'line':7} {'true':>8} {'fit':>14} {'true':>8} {'fit':>14} {'pull':>5} "
           f"{'true':>8} {'fit':>14} {'-S/F':>6}  {'unfolded':>8} {'true':>8}")
    say(head)
    say(sub)
    say("-" * len(sub))
    for line in analysis.lines:
        k = truth_of(line.energy)
        fit_E = f"{line.energy:7.2f} ± {line.d_energy:4.2f}"
        fit_A = f"{line.area:6.0f} ± {line.d_area:5.0f}"
        fit_W = f"{line.fwhm:6.2f} ± {line.d_fwhm:5.2f}"
        if k is None:
            say(f"{'?':7} {'-':>8} {fit_E:>14} {'-':>8} {fit_A:>14} {'':>5} {'-':>8} {fit_W:>14} "
                f"{line.significance:6.1f}")
            continue
        E, nuclide, _ = LINES[k]
        area = m.line_areas[k]
        unfolded, true = unfolded_counts(analysis, E)
        say(f"{nuclide:7} {E:8.2f} {fit_E:>14} {area:8.0f} {fit_A:>14} "
            f"{(line.area - area) / line.d_area:5.1f} {fwhm(E):8.2f} {fit_W:>14} "
            f"{line.significance:6.1f}  {unfolded:8.0f} {true:8.0f}")
    for line in analysis.rejected:
        edges = [(compton_edge(E), E) for E, _, _ in LINES
                 if abs(compton_edge(E) - line.energy) < 3.0 * fwhm(line.energy)]
        why = (f": the Compton edge of {edges[0][1]:.1f} keV lies at {edges[0][0]:.0f} keV"
               if edges else "")
        say(f"rejected {line.energy:7.1f} keV (-S/F {line.significance:4.1f}): FWHM "
            f"{line.fwhm:5.1f} keV where the resolution gives {fwhm(line.energy):4.1f}{why}")
    say("")
    for fit in analysis.fits:
        x = m.E[fit.window]
        say(f"fit {x[0]:6.0f} - {x[-1]:4.0f} keV: chi2/ndf = {fit.chi2:5.1f} / {fit.ndf}")
    say("times: " + ", ".join(f"{k} {v * 1e3:.0f} ms" for k, v in analysis.timings.items()))


# ---------------------------------------------------------------------------
# The figure


def plot(analysis, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    m = analysis.measurement
    at = lambda energy: m.counts[min(np.searchsorted(m.E, energy), len(m.E) - 1)]  # noqa: E731
    plt.rcParams.update({"font.size": 12, "axes.labelsize": 13, "legend.fontsize": 11,
                         "axes.titlesize": 14})
    fig, (ax, res, unf) = plt.subplots(3, 1, figsize=(11, 10), sharex=True,
                                       gridspec_kw={"height_ratios": [3.0, 1.0, 2.4]})

    ax.step(m.E, m.counts, where="mid", color="0.3", lw=0.8, label="measured")
    for k, fit in enumerate(analysis.fits):
        x = np.linspace(m.E[fit.window][0], m.E[fit.window][-1], 400)
        ax.plot(x, model(fit.params, x, fit.x0), color="C3", lw=2,
                label="fit: Gaussian + linear background" if k == 0 else None)
    lines = analysis.lines
    ax.plot([ln.energy for ln in lines], [2.0 * at(ln.energy) for ln in lines], "v",
            color="C0", ms=10, label=f"lines found (-S/F > {THRESHOLD:g})")
    if analysis.rejected:
        ax.plot([ln.energy for ln in analysis.rejected],
                [2.0 * at(ln.energy) for ln in analysis.rejected], "v", mfc="none",
                color="C0", ms=10, label="rejected by width (Compton edges)")
    for line in lines:
        k = truth_of(line.energy)
        if k is not None:
            ax.annotate(f"{LINES[k][1]}\n{LINES[k][0]:.1f}", (line.energy, 3.2 * at(line.energy)),
                        ha="center", va="bottom", fontsize=11)
    ax.set_yscale("log")
    ax.set_ylim(10, 10 * m.counts.max())
    ax.set_ylabel(f"counts / {KEV_PER_CHANNEL:g} keV")
    ax.legend(loc="upper right")
    ax.set_title(f"Synthetic LaBr$_3$-like spectrum, {m.counts.sum() / 1e6:.1f} M counts: "
                 "peak search, fits, unfolding")

    for fit in analysis.fits:
        x, y = m.E[fit.window], m.counts[fit.window]
        res.step(x, (y - model(fit.params, x, fit.x0)) / np.sqrt(np.maximum(y, 1.0)),
                 where="mid", color="C3", lw=1)
    res.axhline(0.0, color="0.3", lw=0.8)
    for level in (-2.0, 2.0):
        res.axhline(level, color="0.6", lw=0.8, ls="--")
    res.set_ylim(-4.5, 4.5)
    res.set_yticks([-4, -2, 0, 2, 4])
    res.set_ylabel("(data − fit) / σ")

    unf.step(m.E, m.incident, where="mid", color="0.55", lw=1.6, label="true incident spectrum")
    unf.step(analysis.unfolded_E, analysis.unfolded, where="mid", color="C0", lw=1,
             label=f"ML-EM unfolded ({ML_EM_ITERATIONS} iterations)")
    unf.set_yscale("log")
    unf.set_ylim(10, 5 * m.incident.max())
    unf.set_ylabel(f"photons / {KEV_PER_CHANNEL:g} keV")
    unf.set_xlabel("energy (keV)")
    unf.legend(loc="upper right")
    unf.set_xlim(0, PLOT_TO)

    fig.align_ylabels()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default="demo.png", help="the figure's file (PNG)")
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--no-figure", action="store_true")
    args = parser.parse_args(argv)
    analysis = analyse(args.seed)
    print_table(analysis)
    if not args.no_figure:
        plot(analysis, args.output)
        print(f"figure: {pathlib.Path(args.output).resolve()}")


if __name__ == "__main__":
    main()
