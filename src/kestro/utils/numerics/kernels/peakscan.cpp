// peakscan: the second difference of a spectrum and its standard deviation,
// the numeric core of a peak search.
#include "frame/frame.hpp"

#include <cmath>

namespace {

using kestro::frame::index_t;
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

// peakscan_peak_search_cy(y_d2) -> (S, F), each made by np.zeros_like of a
// view of y_d2 with dtype float64.
PyObject* peakscan_peak_search_cy_impl(fr::Results& made, Samples y_d2) {
    fr::Buffer S_buf, F_buf;
    fr::Ref S = made.zeros_like_view(y_d2.buffer(), S_buf);
    if (!S) return nullptr;
    fr::Ref F = made.zeros_like_view(y_d2.buffer(), F_buf);
    if (!F) return nullptr;
    peak_search(y_d2.elements(), S_buf.strided<double>(), F_buf.strided<double>());
    return PyTuple_Pack(2, S.get(), F.get());
}

// ===========================================================================
// Module

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(peakscan_peak_search_cy),
};

}  // namespace

KESTRO_MODULE(peakscan, kFunctions)
