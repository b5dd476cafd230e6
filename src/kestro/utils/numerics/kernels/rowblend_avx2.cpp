// The rowblend module's kernels for AVX2: four channels per vector.
// Compiled with the instruction-set flags of its level; chosen at import
// only where the CPU and the operating system support them.
#include "rowblend_simd.hpp"

namespace kestro::rowblend {
const Kernels kAvx2Kernels = kernels<4>("avx2");
}
