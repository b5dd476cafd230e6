// The peakscan module's kernel for AVX2: four samples per vector.  Compiled with
// the instruction-set flags of its level; chosen at import only where the
// CPU and the operating system support them.
#include "peakscan_simd.hpp"

namespace kestro::peakscan {
const Kernels kAvx2Kernels = kernels<4>("avx2");
}
