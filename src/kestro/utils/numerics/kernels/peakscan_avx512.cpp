// The peakscan module's kernel for AVX-512: eight samples per vector.  Compiled with
// the instruction-set flags of its level; chosen at import only where the
// CPU and the operating system support them.
#include "peakscan_simd.hpp"

namespace kestro::peakscan {
const Kernels kAvx512Kernels = kernels<8>("avx512");
}
