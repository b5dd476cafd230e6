// Division of vectors of doubles by one divisor, bit for bit the division
// instruction's quotient, with fused multiply-adds doing most of the work.
//
// The division unit takes 16 cycles for eight quotients and works apart
// from the other units; where a kernel divides many numbers by the same b,
// the quotient is computed from y = 1/b (one division, made by the caller)
// and then proved correct, lane by lane, by a cheap certificate.  Only the
// vectors that hold a lane without one are divided by the instruction.
//
// The quotient, for finite a and b, b != 0, round to nearest:
//
//   q0 = a y                   (rounded)
//   r0 = a - b q0              (fused, rounded)
//   q1 = q0 + r0 y             (fused, rounded)      the candidate
//   r1 = a - b q1              (fused: RN of the exact remainder R)
//
// Certificate: |r1| < h with h = |b| 2^(e - 53) (2^(e - 54) when q1 is a
// power of two), e the exponent of q1, h normal and finite.  Then q1 = RN(a / b):
// h is exact (b times a power of two, normal), so |R| >= h would give
// |r1| = RN(|R|) >= RN(h) = h; hence |R| < h, that is |a/b - q1| < half an
// ulp of q1 (a quarter at a power of two, whose lower neighbour is nearer),
// and a/b lies strictly inside q1's rounding interval.  Nothing else is
// assumed of q0, q1 or y: a wrong candidate only fails the certificate.
// A zero a needs none: a y is a / b (the zero with the signs' product)
// whenever y is finite.  NaN, infinities, q1 zero, subnormal or near the
// top of the range: no certificate, the instruction divides.
//
// Free of Python; in the inline namespace KESTRO_ISA_NS like vexp.hpp.
#pragma once

#include <cstdint>

#include "vmem.hpp"

namespace kestro::simd {
inline namespace KESTRO_ISA_NS {

// divide<W> needs a vector fused multiply-add at width W.
template <int W>
inline constexpr bool kDivideAvailable = kExpAvailable<W, true>;

// a / b in every lane, given y = 1.0 / b (in every lane).
template <int W>
    requires kDivideAvailable<W>
[[gnu::always_inline]] inline Vec<W> divide(Vec<W> a, Vec<W> b, Vec<W> y) {
    using detail::as_bits;
    using detail::as_double;
    using detail::broadcast;
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    constexpr std::uint64_t kExponent = std::uint64_t{0x7ff} << 52;
    constexpr std::uint64_t kSignificand = (std::uint64_t{1} << 52) - 1;
    // The exponent fields for which 2^(e - 54) is normal, and q1 finite.
    constexpr std::uint64_t kLowest = std::uint64_t{55} << 52;
    constexpr std::uint64_t kHighest = std::uint64_t{2046} << 52;
    const Vec<W> minus_b = -b;
    const Vec<W> q0 = a * y;
    const Vec<W> r0 = detail::mul_add<W, true>(minus_b, q0, a);
    const Vec<W> q1 = detail::mul_add<W, true>(r0, y, q0);
    const Vec<W> r1 = detail::mul_add<W, true>(minus_b, q1, a);

    const Bits<W> bits = as_bits<W>(q1) & ~kSign;
    const Bits<W> e = bits & kExponent;
    const Bits<W> power_of_two = (Bits<W>)((bits & kSignificand) == 0) & (std::uint64_t{1} << 52);
    const Vec<W> half_ulp = as_double<W>(e - (std::uint64_t{53} << 52) - power_of_two);
    const Vec<W> h = as_double<W>(as_bits<W>(b) & ~kSign) * half_ulp;
    const Vec<W> abs_r1 = as_double<W>(as_bits<W>(r1) & ~kSign);
    const Mask<W> proved = (Mask<W>)(e >= kLowest) & (Mask<W>)(e <= kHighest) &
                           (Mask<W>)(h >= broadcast<W>(0x1p-1022)) &
                           (Mask<W>)(h <= broadcast<W>(0x1.fffffffffffffp+1023)) &
                           (Mask<W>)(abs_r1 < h);
    const Vec<W> abs_y = as_double<W>(as_bits<W>(y) & ~kSign);
    const Mask<W> zero = (Mask<W>)(a == broadcast<W>(0.0)) &
                         (Mask<W>)(abs_y < broadcast<W>(__builtin_inf()));
    if (!detail::all_lanes<W>(proved | zero)) return a / b;
    return zero ? q0 : q1;
}

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::simd
