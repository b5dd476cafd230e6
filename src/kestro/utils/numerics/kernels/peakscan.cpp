// peakscan: the second difference of a spectrum and its standard deviation,
// the numeric core of a peak search.
#include "frame/frame.hpp"

#include <cmath>

#include "peakscan_simd.hpp"

namespace kestro::peakscan {
namespace {

using kestro::frame::Strided;

// ===========================================================================
// Kernels

// For 1 <= i <= n-2:
//   S[i] = (y[i-1] - 2 y[i]) + y[i+1]
//   F[i] = sqrt((y[i-1] + 4 y[i]) + y[i+1])
// (the weights of F are the squares of those of S: for counts, F[i] is the
// standard deviation of S[i]).  S[0], S[n-1], F[0], F[n-1] are not written.
// A negative sum gives a NaN F; nothing is raised.  O(n).
void peak_search(Strided<double> y, Strided<double> S, Strided<double> F) {
    const index_t n = y.size;
    if (n - 1 <= 1) return;
    double prev = y.load(0);
    double here = y.load(1);
    for (index_t i = 1; i < n - 1; ++i) {
        const double next = y.load(i + 1);
        S.store(i, (prev - 2.0 * here) + next);
        F.store(i, std::sqrt((prev + 4.0 * here) + next));
        prev = here;
        here = next;
    }
}

// ===========================================================================
// Bindings

namespace fr = kestro::frame;

using Samples = fr::View<"y_d2", fr::kConstDouble>;

// The vector kernels of the module's instruction-set level, chosen at
// import (the baseline ones on every x86-64; none elsewhere).
#if defined(__x86_64__)
const Kernels kBaselineKernels = kernels<2>("baseline");
#endif
const Kernels* g_vector = nullptr;

bool choose_kernels(PyObject* module) {
#if defined(__x86_64__)
    return fr::choose_level_kernels(module, &kBaselineKernels, &kAvx2Kernels, &kAvx512Kernels,
                                    g_vector);
#else
    return fr::choose_level_kernels<Kernels>(module, nullptr, nullptr, nullptr, g_vector);
#endif
}

// Spectra this long are searched without the interpreter lock.
constexpr index_t kUnlockedSamples = 1 << 16;

// peakscan_peak_search_cy(y_d2) -> (S, F), each made by np.zeros_like of a
// view of y_d2 with dtype float64.
PyObject* peakscan_peak_search_cy_impl(fr::Results& made, Samples y_d2) {
    fr::Buffer S_buf, F_buf;
    fr::Ref S, F;
    if (!made.zeros_like_views(y_d2.buffer(), S_buf, S, F_buf, F)) return nullptr;
    const Strided<double> y = y_d2.elements(), Ss = S_buf.strided<double>(),
                          Fs = F_buf.strided<double>();
    auto run = [&] {
        if (g_vector && y.contiguous() && Ss.contiguous() && Fs.contiguous())
            g_vector->search(reinterpret_cast<const double*>(y.data), y.size,
                             reinterpret_cast<double*>(Ss.data), reinterpret_cast<double*>(Fs.data));
        else
            peak_search(y, Ss, Fs);
    };
    fr::run_unlocked_if(y.size >= kUnlockedSamples, run);
    return PyTuple_Pack(2, S.get(), F.get());
}

// ===========================================================================
// Module

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(peakscan_peak_search_cy),
};

}  // namespace
}  // namespace kestro::peakscan

KESTRO_MODULE(peakscan, kestro::peakscan::kFunctions, kestro::peakscan::choose_kernels)
