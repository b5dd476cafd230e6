// The gaussian module's kernels as every instruction set shares them: the
// exponent of one component at one sample, the components with the windows
// outside which they are exactly zero, and the table of vector kernels that
// each instruction set provides (baseline in gaussian.cpp, the others in
// gaussian_avx2.cpp and gaussian_avx512.cpp).
//
// Free of Python.  Every translation unit of the module includes this
// header, each compiled for its own instruction set: what it defines is
// either plain data or always inlined, so that no function compiled for one
// instruction set can stand in for another's at link time.
#pragma once

#include <cstdint>

#include "frame/strided.hpp"

namespace kestro::gaussian {

using frame::index_t;
using frame::Strided;
using frame::Strided2D;

// The exponent of a component at a sample: ((-0.5 dx) dx) / variance with
// dx = x - mu, the two multiplications from left to right, then the
// division.  Every kernel, scalar or vector, computes exactly this.
[[gnu::always_inline]] inline double exponent_at(double x, double mu, double variance) {
    const double dx = x - mu;
    return ((-0.5 * dx) * dx) / variance;
}

// One component, read once, with the samples [lo, hi) outside which its
// term is exactly zero.
//
// Where the exponent is below kZeroBelow the library's exp returns +0.0.
// A component with a positive variance has, on each side of mu, an exponent
// that does not grow with the distance from mu (each rounded operation is
// monotonic), so on ascending samples its exponent is below kZeroBelow on
// a prefix and a suffix of them, and [lo, hi) is what lies between.  Its
// terms there are A * 0.0, a zero, which leaves every sum as it is (a sum
// started at +0.0 is never -0.0), unless A is infinite or NaN.  Other
// components get the whole axis, lo = 0 and hi = m.
struct Component {
    double A, mu, variance;
    index_t lo, hi;
    bool skips_zeros;  // A finite and variance > 0: terms outside [lo, hi) are zeros
};

// The work of one model evaluation: y[j] += A_g exp(exponent) for every
// component g in ascending order, at every sample j.
struct ModelTask {
    Strided<double> x;
    const Component* components;
    index_t n_gauss;
    bool windows;  // the components' [lo, hi) are windows (ascending samples)
    Strided<double> y;
};

// The work of one Jacobian: J[j, 3g + p] for every component and sample.
// `tile`, when not null, holds kTileRows rows of J: J is then row-major and
// holds zeros everywhere (NumPy's own np.zeros), and its rows are written
// whole, the zeros of the trailing columns included.
inline constexpr index_t kTileRows = 32;

struct JacobianTask {
    Strided<double> x;
    const Component* components;
    index_t n_gauss;
    bool windows;
    Strided2D<double> J;
    double* tile;  // kTileRows * J.cols, or null
};

// The vector kernels of one instruction set.  `exp_build` is 2 when its
// vector exp reproduces the library's build with fused multiply-adds, 1
// when it reproduces the one without, 0 when neither matches the running
// library (then the scalar kernels are used).  The kernels' index is
// exp_build - 1.
struct Kernels {
    const char* isa;
    int (*exp_build)();
    bool (*ascending)(const char* data, index_t n);  // packed doubles, unaligned allowed
    void (*model[2])(const ModelTask&);
    void (*jacobian[2])(const JacobianTask&);
};

#if defined(__x86_64__)
extern const Kernels kAvx2Kernels, kAvx512Kernels;
#endif

}  // namespace kestro::gaussian
