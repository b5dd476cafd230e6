// The deconvolution module's kernels for AVX2 with FMA: four entries per vector.
// Compiled with the instruction-set flags of its level; chosen at import
// only where the CPU and the operating system support them.
#include "deconvolution_simd.hpp"

namespace kestro::deconvolution {
const Kernels kAvx2Kernels = kernels<4>("avx2");
}
