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

constexpr fr::Param kParams[] = {fr::view("y_d2", fr::kConstDouble)};

// zeros_like(<view of y_d2>, dtype=float64), acquired for writing.
fr::Ref zeros_like_view(const fr::Buffer& y, fr::Buffer& out) {
    fr::Ref v = fr::make_view_object(y, true);
    if (!v) return {};
    fr::Ref a = fr::np_call(fr::id_zeros_like, {v.get()}, fr::id_float64);
    if (!a || !fr::acquire_result(out, a.get(), fr::kDouble, y.size(), "zeros_like")) return {};
    return a;
}

PyObject* peakscan_peak_search_cy(fr::Call& call) {
    const fr::Buffer& y = call.buffer(0);
    fr::Buffer S_buf, F_buf;
    fr::Ref S = zeros_like_view(y, S_buf);
    if (!S) return nullptr;
    fr::Ref F = zeros_like_view(y, F_buf);
    if (!F) return nullptr;
    peak_search(y.strided<double>(), S_buf.strided<double>(), F_buf.strided<double>());
    return PyTuple_Pack(2, S.get(), F.get());
}
constexpr fr::FunctionSpec kPeakSearch{"peakscan_peak_search_cy", kParams,
                                       peakscan_peak_search_cy, __LINE__};

// ===========================================================================
// Module

int module_body(PyObject* module) {
    if (!fr::import_numpy_as_np(module)) return -1;
    if (!fr::publish(module, kPeakSearch)) return -1;
    return 0;
}

constexpr fr::ModuleInfo kInfo{"peakscan", "kestro.utils.numerics.kernels.peakscan",
                               "kestro/utils/numerics/kernels/peakscan.cpp", module_body};

}  // namespace

KESTRO_MODULE(peakscan, kInfo)
