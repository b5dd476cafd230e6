"""A walk through the kernels on a synthetic gamma-ray spectrum.

    python examples/demo.py

Builds a 1024-channel spectrum of three photopeaks (661.7, 1173.2 and 1332.5 keV) on
a falling background, blurred by the detector resolution and with Poisson
noise (fixed seed), then:

1. finds the peaks from the second difference (peakscan),
2. fits each with a Gaussian by Gauss-Newton steps (gaussian),
3. sharpens the spectrum by Richardson-Lucy deconvolution (deconvolution),
4. builds a full-energy response for every channel from a few reference
   rows and unfolds the spectrum through it (rowblend + deconvolution).
"""
import numpy as np

from kestro.utils.numerics.kernels import deconvolution, gaussian, peakscan, rowblend

CHANNELS = 1024
KEV_PER_CHANNEL = 2.0
K_RESOLUTION = 0.0006  # sigma(E) = k E^1.5 / 2.3548: 4.4 keV at 662 keV


def build_spectrum(rng):
    E = (np.arange(CHANNELS) + 0.5) * KEV_PER_CHANNEL
    truth = 2000.0 * np.exp(-E / 400.0)
    for energy, counts in [(661.7, 60000.0), (1173.2, 30000.0), (1332.5, 30000.0)]:
        truth[int(energy / KEV_PER_CHANNEL)] += counts
    sigma = K_RESOLUTION * E**1.5 / 2.3548200450309493  # keV, the kernels' resolution model
    offsets, indices, values = deconvolution.build_gaussian_response(E.copy(), sigma)
    # blur: counts in channel j spread over row j of the response
    blurred = np.zeros(CHANNELS)
    for j in range(CHANNELS):
        sl = slice(offsets[j], offsets[j + 1])
        blurred[indices[sl]] += values[sl] * truth[j]
    return E, truth, rng.poisson(blurred).astype(float)


def find_peaks(E, y, threshold=5.0, rebin=4):
    """Channels where the second difference of the rebinned spectrum is
    significantly negative (S < -threshold * F), one per peak."""
    yb = y.reshape(-1, rebin).sum(axis=1)  # sums keep counting statistics
    S, F = peakscan.peakscan_peak_search_cy(yb)
    with np.errstate(divide="ignore", invalid="ignore"):
        significance = np.where(F > 0, -S / F, 0.0)
    peaks = []
    for b in range(2, len(yb) - 2):
        if significance[b] > threshold and significance[b] == significance[b - 2 : b + 3].max():
            window = slice(b * rebin, (b + 1) * rebin)
            peaks.append(window.start + int(np.argmax(y[window])))
    return peaks


def fit_peak(E, y, i, half_width=25, steps=20):
    window = slice(max(i - half_width, 0), min(i + half_width + 1, len(y)))
    x, data = E[window], y[window]
    params = np.array([data.max(), E[i], (3 * KEV_PER_CHANNEL) ** 2])
    for _ in range(steps):
        residual = data - gaussian.multi_gaussian_cy(x, params)
        J = gaussian.multi_gaussian_jacobian_cy(x, params)
        step, *_ = np.linalg.lstsq(J, residual, rcond=None)
        params = params + step
    return params


def reference_rows(E_ref_axis, energies):
    """A toy full-energy response: photopeak, Compton continuum up to the edge."""
    rows = []
    for E0 in energies:
        edge = E0 - E0 / (1 + 2 * E0 / 511.0)
        row = np.where(E_ref_axis < edge, 0.3, 0.0)
        row += 5.0 * np.exp(-0.5 * ((E_ref_axis - E0) / (K_RESOLUTION * E0**1.5 / 2.3548)) ** 2)
        rows.append(row)
    return np.array(rows)


def main():
    rng = np.random.default_rng(20261212)
    E, truth, y = build_spectrum(rng)
    print(f"spectrum: {CHANNELS} channels, {y.sum():.0f} counts")

    peaks = find_peaks(E, y)
    print("peaks found at", ", ".join(f"{E[i]:.1f} keV" for i in peaks))
    for i in peaks:
        A, mu, variance = fit_peak(E, y, i)
        print(f"  fit: centre {mu:8.2f} keV, FWHM {2.3548 * np.sqrt(variance):6.2f} keV, height {A:9.1f}")

    sensitivity = np.ones(CHANNELS)
    sharp = deconvolution.richardson_lucy_cy(E, y, K_RESOLUTION, sensitivity, iterations=50)
    for i in peaks:
        w = slice(i - 10, i + 11)
        print(f"  Richardson-Lucy near {E[i]:.0f} keV: peak height {y[w].max():.0f} -> {sharp[w].max():.0f}")

    ref_energies = np.array([50.0, 200.0, 500.0, 800.0, 1200.0, 1600.0, 2100.0])
    ref_axis = np.linspace(1.0, 2200.0, 550)
    matrix = reference_rows(ref_axis, ref_energies)
    requested = E[(E > ref_energies[0]) & (E <= ref_energies[-1])]
    offsets, indices, values = rowblend.rowblend_cy(matrix, ref_energies, ref_axis, requested, requested)
    print(f"response built for {len(requested)} energies: {len(values)} stored entries")
    lo = np.searchsorted(E, requested[0])
    part = y[lo : lo + len(requested)]
    unfolded = deconvolution.ML_EM_cy(part, offsets, indices, values, np.ones(len(requested)), iterations=40)
    lines = [t for t in range(1, len(unfolded) - 1)
             if unfolded[t] >= unfolded[t - 1] and unfolded[t] > unfolded[t + 1]
             and unfolded[t] > 0.05 * unfolded.max()]
    print("unfolded: incident lines at", ", ".join(f"{requested[t]:.1f} keV" for t in lines))


if __name__ == "__main__":
    main()
