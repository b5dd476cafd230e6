// The peakscan module's vector kernel, for the instruction set of the
// translation unit that includes this header (KESTRO_ISA_NS names it): W
// samples per vector, each lane computing exactly what the scalar kernel of
// peakscan.cpp computes (the multiplications by 2 and 4 are exact, the
// square root is IEEE 754's, correctly rounded, in both).
//
// Free of Python.
#pragma once

#include <cmath>
#include <cstring>

#include "frame/vmem.hpp"
#include "peakscan_kernels.hpp"

namespace kestro::peakscan {
inline namespace KESTRO_ISA_NS {

template <int W>
using Vec = simd::Vec<W>;

// S[i] = (y[i-1] - 2 y[i]) + y[i+1] and F[i] = sqrt((y[i-1] + 4 y[i]) + y[i+1])
// for 1 <= i <= n - 2, contiguous arrays.  O(n).
template <int W>
void search(const double* y, index_t n, double* S, double* F) {
    if (n - 1 <= 1) return;
    const Vec<W> two = simd::splat<W>(2.0), four = simd::splat<W>(4.0);
    index_t i = 1;
    for (; i + W <= n - 1; i += W) {
        const Vec<W> prev = simd::load<W>(y + i - 1);
        const Vec<W> here = simd::load<W>(y + i);
        const Vec<W> next = simd::load<W>(y + i + 1);
        simd::store<W>(S + i, (prev - two * here) + next);
        simd::store<W>(F + i, simd::sqrt<W>((prev + four * here) + next));
    }
    // The last samples one at a time (moved with memcpy: the arrays need not
    // be aligned).
    auto at = [](const double* p, index_t k) {
        double v;
        std::memcpy(&v, p + k, sizeof v);
        return v;
    };
    for (; i < n - 1; ++i) {
        const double prev = at(y, i - 1), here = at(y, i), next = at(y, i + 1);
        const double s = (prev - 2.0 * here) + next;
        const double f = std::sqrt((prev + 4.0 * here) + next);
        std::memcpy(S + i, &s, sizeof s);
        std::memcpy(F + i, &f, sizeof f);
    }
}

template <int W>
constexpr Kernels kernels(const char* isa) {
    return Kernels{isa, &search<W>};
}

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::peakscan
