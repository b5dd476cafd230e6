// The gaussian module's kernels for AVX-512: eight samples per vector.
// Compiled with the instruction-set flags of its level; chosen at import
// only where the CPU and the operating system support them.
#include "gaussian_simd.hpp"

namespace kestro::gaussian {
const Kernels kAvx512Kernels = kernels<8>("avx512");
}
