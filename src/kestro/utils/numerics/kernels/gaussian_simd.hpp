// The gaussian module's vector kernels, for the instruction set of the
// translation unit that includes this header (KESTRO_ISA_NS names it):
// W samples per vector, each lane computing exactly what the scalar kernels
// of gaussian.cpp compute for its sample, with the vector exp that
// reproduces the C library's (frame/vexp.hpp).
//
// Both kernels skip what is exactly zero.  Where a component's exponent is
// below kZeroBelow at every sample of a group, its exp is +0.0 there; a
// component whose amplitude is finite and whose variance is positive then
// adds A * 0.0 to the model, a zero, which changes no sum, and its Jacobian
// entries are 0.0, (A * 0.0) dx and dx ((A * 0.0) dx): the divisions by the
// variance and by (2 variance) variance keep a zero or a NaN as it is when
// both divisors are positive.  Everything else is computed in full.
//
// Free of Python.
#pragma once

#include <cstring>

#include "frame/vmem.hpp"
#include "gaussian_kernels.hpp"

namespace kestro::gaussian {
inline namespace KESTRO_ISA_NS {

using namespace simd::vocabulary;

inline constexpr double kZeroBelow = simd::kExpZeroBelow;

// The samples [first, first + count) of x, kVectors * W of them at most,
// in vectors (lanes past `count` repeat the first sample: computed, then
// dropped), and, when `bounds` is asked for, whether they are all numbers
// and their least and greatest.
template <int W, int kVectors>
struct Samples {
    Vec<W> v[kVectors];
    bool numbers = false;
    double least = 0.0, greatest = 0.0;
};

template <int W, int kVectors>
[[gnu::always_inline]] inline void load_samples(Strided<double> x, index_t first, index_t count,
                                                bool bounds, Samples<W, kVectors>& s) {
    constexpr index_t kLanes = kVectors * W;
    if (count == kLanes && x.stride == static_cast<index_t>(sizeof(double))) {
        const double* p = reinterpret_cast<const double*>(x.data) + first;
        for (int u = 0; u < kVectors; ++u) s.v[u] = load<W>(p + u * W);
    } else {
        alignas(64) double run[kLanes];
        const double pad = x.load(first);
        for (index_t i = 0; i < kLanes; ++i) run[i] = i < count ? x.load(first + i) : pad;
        for (int u = 0; u < kVectors; ++u) s.v[u] = load<W>(run + u * W);
    }
    if (!bounds) return;
    Vec<W> lo = s.v[0], hi = s.v[0];
    simd::Mask<W> numbers = (simd::Mask<W>)(s.v[0] == s.v[0]);
    for (int u = 1; u < kVectors; ++u) {
        lo = (simd::Mask<W>)(s.v[u] < lo) ? s.v[u] : lo;
        hi = (simd::Mask<W>)(s.v[u] > hi) ? s.v[u] : hi;
        numbers &= (simd::Mask<W>)(s.v[u] == s.v[u]);
    }
    s.numbers = simd::detail::all_lanes<W>(numbers);
    s.least = lo[0];
    s.greatest = hi[0];
    for (int i = 1; i < W; ++i) {
        s.least = lo[i] < s.least ? lo[i] : s.least;
        s.greatest = hi[i] > s.greatest ? hi[i] : s.greatest;
    }
}

// Whether component c is exactly zero at samples [first, first + count),
// which lie in [least, greatest] (all numbers): by its window on ascending
// samples, else by its exponent at the sample nearest to mu, which is the
// largest of the group's when the variance is positive.
[[gnu::always_inline]] inline bool zero_over(const Component& c, bool windows, index_t first,
                                             index_t count, bool numbers, double least,
                                             double greatest) {
    if (!c.skips_zeros) return false;
    if (windows) return c.hi <= first || c.lo >= first + count;
    if (!numbers) return false;
    double nearest;
    if (c.mu < least) nearest = least;
    else if (c.mu > greatest) nearest = greatest;
    else return false;  // mu among the samples, or NaN
    return exponent_at(nearest, c.mu, c.variance) < kZeroBelow;
}

// The exponent ((-0.5 dx) dx) / variance of W samples.
template <int W>
[[gnu::always_inline]] inline Vec<W> exponents(Vec<W> dx, Vec<W> variance) {
    return ((splat<W>(-0.5) * dx) * dx) / variance;
}

// y[j] = y[j] + A exp(exponent) for the components in ascending order, in
// groups of kUnroll * W samples held in registers from the first component
// to the last, and written once.  O(m n_gauss) at most; components skip the
// groups where they are zero.
template <int W, bool kFused, int kUnroll>
void model_groups(const ModelTask& t, index_t first, index_t end) {
    constexpr index_t kGroup = kUnroll * W;
    const bool packed_y = t.y.stride == static_cast<index_t>(sizeof(double));
    double* const y = reinterpret_cast<double*>(t.y.data);
    for (; first < end; first += kGroup) {
        const index_t count = end - first < kGroup ? end - first : kGroup;
        Samples<W, kUnroll> x;
        load_samples(t.x, first, count, !t.windows, x);
        Vec<W> acc[kUnroll];
        alignas(64) double yb[kGroup];
        const bool whole = packed_y && count == kGroup;
        if (!whole)
            for (index_t i = 0; i < kGroup; ++i) yb[i] = i < count ? t.y.load(first + i) : 0.0;
        for (int u = 0; u < kUnroll; ++u) acc[u] = load<W>(whole ? y + first + u * W : yb + u * W);
        for (index_t g = 0; g < t.n_gauss; ++g) {
            const Component& c = t.components[g];
            if (zero_over(c, t.windows, first, count, x.numbers, x.least, x.greatest)) continue;
            const Vec<W> A = splat<W>(c.A), mu = splat<W>(c.mu), variance = splat<W>(c.variance);
            for (int u = 0; u < kUnroll; ++u) {
                const Vec<W> e = simd::exp<W, kFused>(exponents<W>(x.v[u] - mu, variance));
                acc[u] = acc[u] + A * e;
            }
        }
        if (whole) {
            for (int u = 0; u < kUnroll; ++u) store<W>(y + first + u * W, acc[u]);
        } else {
            for (int u = 0; u < kUnroll; ++u) store<W>(yb + u * W, acc[u]);
            for (index_t i = 0; i < count; ++i) t.y.store(first + i, yb[i]);
        }
    }
}

// Whole groups of four vectors, then what is left one vector at a time.
template <int W, bool kFused>
void model(const ModelTask& t) {
    constexpr index_t kGroup = 4 * W;
    const index_t whole = t.x.size / kGroup * kGroup;
    model_groups<W, kFused, 4>(t, 0, whole);
    model_groups<W, kFused, 1>(t, whole, t.x.size);
}

// The three Jacobian entries of component c at W samples.
template <int W>
struct Entries {
    Vec<W> e, mu_column, variance_column;
};

template <int W, bool kFused>
[[gnu::always_inline]] inline Entries<W> jacobian_vectors(const Component& c, double d2, Vec<W> x,
                                                         bool zero) {
    const Vec<W> dx = x - splat<W>(c.mu);
    Vec<W> e, mu_column, variance_column;
    if (zero) {
        e = splat<W>(0.0);
        mu_column = (splat<W>(c.A) * e) * dx;
        variance_column = dx * mu_column;
    } else {
        const Vec<W> variance = splat<W>(c.variance);
        e = simd::exp<W, kFused>(exponents<W>(dx, variance));
        const Vec<W> Ae_dx = (splat<W>(c.A) * e) * dx;
        mu_column = Ae_dx / variance;
        variance_column = (dx * Ae_dx) / splat<W>(d2);
    }
    return {e, mu_column, variance_column};
}

// The same entries written by `put(lane, column offset, value)`.
template <int W, bool kFused, class Put>
[[gnu::always_inline]] inline void jacobian_entries(const Component& c, double d2, Vec<W> x,
                                                    bool zero, Put&& put) {
    const Entries<W> v = jacobian_vectors<W, kFused>(c, d2, x, zero);
    for (int i = 0; i < W; ++i) {
        put(i, 0, v.e[i]);
        put(i, 1, v.mu_column[i]);
        put(i, 2, v.variance_column[i]);
    }
}

// J[j, 3g + p] for every sample j and component g; the columns of trailing
// parameters are not touched.  With a zeroed, row-major J, rows are
// assembled kTileRows at a time in the task's tile (trailing columns zero)
// and copied out whole; otherwise every entry is stored in place.
template <int W, bool kFused>
void jacobian(const JacobianTask& t) {
    constexpr index_t kGroups = kTileRows / W;
    const index_t m = t.x.size;
    const index_t n = t.J.cols;
    const bool tiled = t.tile != nullptr;
    Samples<W, 1> samples[kGroups];
#if defined(__x86_64__) && defined(__AVX512F__)
    const __m512i rows = _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0),
                                            _mm512_set1_epi64(n));
#endif
    if (tiled)
        for (index_t i = 0; i < kTileRows * n; ++i) t.tile[i] = 0.0;
    for (index_t first = 0; first < m; first += kTileRows) {
        const index_t count = m - first < kTileRows ? m - first : kTileRows;
        const index_t groups = (count + W - 1) / W;
        for (index_t q = 0; q < groups; ++q) {
            const index_t at = q * W, lanes = count - at < W ? count - at : W;
            load_samples(t.x, first + at, lanes, !t.windows, samples[q]);
        }
        for (index_t g = 0; g < t.n_gauss; ++g) {
            const Component& c = t.components[g];
            const double d2 = (2.0 * c.variance) * c.variance;
            const bool zeros_kept = d2 > 0.0;  // and c.variance > 0 where c skips zeros
            for (index_t q = 0; q < groups; ++q) {
                const index_t at = q * W, lanes = count - at < W ? count - at : W;
                const Samples<W, 1>& sq = samples[q];
                const bool zero = zeros_kept && zero_over(c, t.windows, first + at, lanes,
                                                          sq.numbers, sq.least, sq.greatest);
                const Vec<W> x = sq.v[0];
                if (tiled) {
                    double* base = t.tile + at * n + 3 * g;
#if defined(__x86_64__) && defined(__AVX512F__)
                    if constexpr (W == 8) {
                        // Lane i is row at + i of the tile (every lane a
                        // row of the tile; those past `count` are not
                        // copied out).
                        const Entries<W> v = jacobian_vectors<W, kFused>(c, d2, x, zero);
                        _mm512_i64scatter_pd(base, rows, (__m512d)v.e, 8);
                        _mm512_i64scatter_pd(base + 1, rows, (__m512d)v.mu_column, 8);
                        _mm512_i64scatter_pd(base + 2, rows, (__m512d)v.variance_column, 8);
                        continue;
                    }
#endif
                    jacobian_entries<W, kFused>(c, d2, x, zero, [&](int lane, int p, double v) {
                        base[lane * n + p] = v;
                    });
                } else {
                    const index_t j0 = first + at;
                    jacobian_entries<W, kFused>(c, d2, x, zero, [&](int lane, int p, double v) {
                        if (lane < lanes) t.J.store(j0 + lane, 3 * g + p, v);
                    });
                }
            }
        }
        if (tiled)
            std::memcpy(t.J.data + first * t.J.row_stride, t.tile,
                        static_cast<std::size_t>(count * n) * sizeof(double));
    }
}

// Whether n packed doubles at `data` ascend: every one at most the next
// (so none but possibly the first is NaN).  4 W neighbouring pairs are
// compared per step, without a branch between them.
template <int W>
bool ascending_packed(const char* data, index_t n) {
    const double* p = reinterpret_cast<const double*>(data);
    index_t k = 1;  // the pair (k - 1, k)
    for (; k + 4 * W <= n; k += 4 * W) {
        simd::Mask<W> in_order = (simd::Mask<W>)(load<W>(p + k - 1) <= load<W>(p + k));
        for (index_t v = W; v < 4 * W; v += W)
            in_order &= (simd::Mask<W>)(load<W>(p + k + v - 1) <= load<W>(p + k + v));
        if (!simd::detail::all_lanes<W>(in_order)) return false;
    }
    for (; k < n; ++k) {
        double a, b;
        std::memcpy(&a, data + (k - 1) * static_cast<index_t>(sizeof(double)), sizeof a);
        std::memcpy(&b, data + k * static_cast<index_t>(sizeof(double)), sizeof b);
        if (!(a <= b)) return false;
    }
    return true;
}

// The table of this instruction set's kernels.
template <int W>
constexpr Kernels kernels(const char* isa) {
    Kernels k{isa, &simd::exp_build_of_library<W>, &ascending_packed<W>, {nullptr, nullptr},
              {nullptr, nullptr}};
    if constexpr (simd::kExpAvailable<W, false>) {
        k.model[0] = &model<W, false>;
        k.jacobian[0] = &jacobian<W, false>;
    }
    if constexpr (simd::kExpAvailable<W, true>) {
        k.model[1] = &model<W, true>;
        k.jacobian[1] = &jacobian<W, true>;
    }
    return k;
}

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::gaussian
