// Checks simd::divide (frame/vdiv.hpp) against the division instruction,
// bit for bit, for one instruction-set level: random and adversarial
// dividends and divisors.  Prints the number of lanes checked and the
// mismatches found; exits 1 on any mismatch.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>

#include "frame/vdiv.hpp"

namespace {

using kestro::simd::Vec;

// The exp self-test's deterministic pseudo-random sequence.
using Random = kestro::simd::detail::Sequence;

// Equal when the bit patterns match, so +0.0 and -0.0 count as different, or when both are NaN,
// whatever their payloads.
bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (a != a && b != b);
}

template <int W>
long check(Random& rng, long vectors, long* lanes) {
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 0x1p-1022, 0x1p-1074, 0x1.fffffffffffffp+1023,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 0x1.fffffffffffffp0,
                               0x1.0000000000001p0, 1e-300, 1e300};
    long mismatches = 0;
    for (long v = 0; v < vectors; ++v) {
        // One divisor per vector, as the kernels use it.
        double b;
        // Cycles through six divisor kinds by vector index, so every run of six vectors covers
        // each kind once.
        switch (v % 6) {
            case 0: b = rng.uniform(0.5, 2.0); break;
            case 1: b = rng.uniform(-1e3, 1e3); break;
            case 2: b = std::bit_cast<double>(rng.next()); break;
            case 3: b = specials[rng.next() % std::size(specials)]; break;
            // Keeps the random sign and mantissa but forces the exponent field into 1..2046, so
            // the divisor is always a finite normal number.
            case 4: b = std::bit_cast<double>((rng.next() & 0x800fffffffffffffULL) |
                                              ((rng.next() % 2046 + 1) << 52));
                    break;
            // Exponent of 1.0 with a mantissa 0 to 15 steps below all ones, giving divisors just
            // under 2.0.
            default: b = std::bit_cast<double>(0x3ff0000000000000ULL | (0xfffffffffffffULL - rng.next() % 16));
        }
        Vec<W> a, bb, y;
        for (int i = 0; i < W; ++i) {
            switch ((v + i) % 5) {
                case 0: a[i] = rng.uniform(-1e3, 1e3); break;
                case 1: a[i] = std::bit_cast<double>(rng.next()); break;
                case 2: a[i] = specials[rng.next() % std::size(specials)]; break;
                // Exact multiples of b from -32b to 31b, where the true quotient is an integer.
                case 3: a[i] = b * static_cast<double>(static_cast<int>(rng.next() % 64) - 32); break;
                default: a[i] = rng.uniform(-1.0, 1.0) * b;
            }
            bb[i] = b;
            // Each lane receives the scalar reciprocal alongside the divisor, as divide takes it
            // as a third argument.
            y[i] = 1.0 / b;
        }
        const Vec<W> q = kestro::simd::divide<W>(a, bb, y);
        for (int i = 0; i < W; ++i) {
            ++*lanes;
            if (!same(q[i], a[i] / b)) {
                // Only the first ten mismatches of each width are printed; all are still counted.
                if (++mismatches <= 10)
                    std::printf("mismatch W=%d: %a / %a: %a, not %a\n", W, a[i], b, q[i], a[i] / b);
            }
        }
    }
    return mismatches;
}

}  // namespace

int main() {
    // A fixed seed makes every run check the same lanes.
    Random rng{0x646976696465};
    long lanes = 0, mismatches = 0;
#if defined(__AVX512F__)
    // Widths run only when the build's target macros allow them, and they share one sequence, so
    // later widths' inputs depend on which earlier ones ran.
    mismatches += check<8>(rng, 1 << 21, &lanes);
#endif
#if defined(__FMA__)
    mismatches += check<4>(rng, 1 << 21, &lanes);
    mismatches += check<2>(rng, 1 << 20, &lanes);
#endif
    std::printf("lanes %ld mismatches %ld\n", lanes, mismatches);
    return mismatches == 0 ? 0 : 1;
}
