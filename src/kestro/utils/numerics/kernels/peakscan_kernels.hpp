// The peakscan module's vector kernels as every instruction set shares
// them: a table per instruction set (baseline in peakscan.cpp, the others
// in peakscan_avx2.cpp and peakscan_avx512.cpp).
//
// Free of Python; declarations only.
#pragma once

#include "frame/strided.hpp"

namespace kestro::peakscan {

using frame::index_t;

struct Kernels {
    const char* isa;
    // S[i] and F[i] for 1 <= i <= n - 2, all three arrays contiguous.
    void (*search)(const double* y, index_t n, double* S, double* F);
};

#if defined(__x86_64__)
extern const Kernels kAvx2Kernels, kAvx512Kernels;
#endif

}  // namespace kestro::peakscan
