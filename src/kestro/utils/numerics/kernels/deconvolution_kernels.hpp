// The deconvolution module's kernels as every instruction set shares them:
// the table of vector kernels that each instruction set provides (baseline
// in deconvolution.cpp, the others in deconvolution_avx2.cpp and
// deconvolution_avx512.cpp).
//
// Free of Python.  Every translation unit of the module includes this
// header, each compiled for its own instruction set: it declares data only.
#pragma once

#include <cstdint>

#include "frame/strided.hpp"

namespace kestro::deconvolution {

using frame::index_t;
using frame::Strided;

// The rows of a Gaussian response over settled windows [low[i], high[i]):
// row i holds the axis indices low[i] .. high[i] - 1 with the weights
// w / norm, w = exp((t * -0.5) * t), t = (axis[j] - axis[i]) / sigma[i],
// norm the sum of the row's w in ascending j, started at 0.0.  `values` is
// contiguous.
struct ResponseTask {
    Strided<double> axis, sigma;
    const index_t* low;
    const index_t* high;
    Strided<std::int64_t> offsets;
    Strided<std::int32_t> indices;
    double* values;
    index_t entries;  // of indices and values
};

// The vector kernels of one instruction set, indexed by the exp build they
// reproduce (see frame/dispatch.hpp).
struct Kernels {
    const char* isa;
    int (*exp_build)();
    void (*fill_rows[2])(const ResponseTask&);
};

#if defined(__x86_64__)
extern const Kernels kAvx2Kernels, kAvx512Kernels;
#endif

}  // namespace kestro::deconvolution
