// The rowblend module's kernels for AVX-512: eight channels per vector.
// Compiled with the instruction-set flags of its level; chosen at import
// only where the CPU and the operating system support them.
#include "rowblend_simd.hpp"

namespace kestro::rowblend {
const Kernels kAvx512Kernels = kernels<8>("avx512");
}
