// Moving vectors of doubles to and from memory, for the vector kernels of
// every instruction set: whole vectors at any alignment, and the first
// lanes of one where a run ends (masked, so that nothing beyond it is read
// or written).
//
// Free of Python.  Like vexp.hpp, everything lives in the inline namespace
// that the including translation unit names with KESTRO_ISA_NS.
#pragma once

#include <cstring>

#include "vexp.hpp"

namespace kestro::simd {
inline namespace KESTRO_ISA_NS {

// v in every lane (by assignment: 0.0 + v would turn -0.0 into +0.0).
template <int W>
[[gnu::always_inline]] inline Vec<W> splat(double v) {
    Vec<W> r;
    for (int i = 0; i < W; ++i) r[i] = v;
    return r;
}

template <int W>
[[gnu::always_inline]] inline Vec<W> load(const double* p) {
    Vec<W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int W>
[[gnu::always_inline]] inline void store(double* p, Vec<W> v) {
    std::memcpy(p, &v, sizeof v);
}

// p[0 .. lanes) in the first lanes, `fill` in the others; 0 < lanes <= W.
template <int W>
[[gnu::always_inline]] inline Vec<W> load_first(const double* p, int lanes, double fill) {
#if defined(__x86_64__) && defined(__AVX512F__)
    if constexpr (W == 8)
        return (Vec<W>)_mm512_mask_loadu_pd((__m512d)splat<W>(fill),
                                            static_cast<__mmask8>((1u << lanes) - 1), p);
#endif
    Vec<W> v = splat<W>(fill);
    for (int i = 0; i < lanes; ++i) {
        double lane;
        std::memcpy(&lane, p + i, sizeof lane);  // p may be unaligned
        v[i] = lane;
    }
    return v;
}

// The first lanes of v to p[0 .. lanes); 0 < lanes <= W.
template <int W>
[[gnu::always_inline]] inline void store_first(double* p, Vec<W> v, int lanes) {
#if defined(__x86_64__) && defined(__AVX512F__)
    if constexpr (W == 8) {
        _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << lanes) - 1), (__m512d)v);
        return;
    }
#endif
    for (int i = 0; i < lanes; ++i) {
        const double lane = v[i];
        std::memcpy(p + i, &lane, sizeof lane);  // p may be unaligned
    }
}

// The correctly rounded square root of every lane (IEEE 754, as the scalar
// sqrt: a negative lane gives a NaN).
template <int W>
[[gnu::always_inline]] inline Vec<W> sqrt(Vec<W> v) {
#if defined(__x86_64__) && defined(__AVX512F__)
    // (The masked form: GCC 12's unmasked one reads an undefined source.)
    if constexpr (W == 8) return (Vec<W>)_mm512_mask_sqrt_pd((__m512d)v, 0xff, (__m512d)v);
#endif
#if defined(__x86_64__) && defined(__AVX__)
    if constexpr (W == 4) return (Vec<W>)_mm256_sqrt_pd((__m256d)v);
#endif
#if defined(__x86_64__)
    if constexpr (W == 2) return (Vec<W>)_mm_sqrt_pd((__m128d)v);
#endif
    for (int i = 0; i < W; ++i) v[i] = __builtin_sqrt(v[i]);
    return v;
}

// The vector types and moves that a module's vector kernels name without
// `simd::`, through `using namespace simd::vocabulary;`.
namespace vocabulary {
using simd::Bits;
using simd::load;
using simd::load_first;
using simd::Mask;
using simd::splat;
using simd::store;
using simd::store_first;
using simd::Vec;
}  // namespace vocabulary

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::simd
