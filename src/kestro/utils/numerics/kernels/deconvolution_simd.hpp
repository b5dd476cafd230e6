// The deconvolution module's vector kernels, for the instruction set of the
// translation unit that includes this header (KESTRO_ISA_NS names it), each
// result exactly the scalar kernels' of deconvolution.cpp: the Gaussian
// response builder, W entries of a row per vector with the vector exp that
// reproduces the C library's (frame/vexp.hpp), and the ML-EM iteration over
// banded responses, W channels or rows per vector.
//
// Free of Python.
#pragma once

#include <cstdint>
#include <cstring>

#include "deconvolution_kernels.hpp"
#include "frame/vdiv.hpp"

namespace kestro::deconvolution {
inline namespace KESTRO_ISA_NS {

using namespace simd::vocabulary;

// The rows of a Gaussian response (ResponseTask).  The weights of kRows
// rows are computed W entries at a time and stored, then the rows' norms
// are summed side by side, each in its own ascending order, then the
// weights divided.  Where a row's last vector runs past its entries, the
// extra lanes are computed and stored into the next row's place, which is
// written afterwards (only the very last row's are cut off).  O(entries)
// exponentials.
template <int W, bool kFused>
void fill_rows(const ResponseTask& t) {
    constexpr index_t kRows = 8;
    const index_t n = t.axis.size;
    const bool packed_axis = t.axis.stride == static_cast<index_t>(sizeof(double));
    const double* axis = reinterpret_cast<const double*>(t.axis.data);
    alignas(64) double run[W];
    index_t pos = 0;
    t.offsets.store(0, 0);
    for (index_t i0 = 0; i0 < n; i0 += kRows) {
        const index_t rows = n - i0 < kRows ? n - i0 : kRows;
        index_t start[kRows] = {}, count[kRows] = {};
        // The weights w, in place of the values.
        for (index_t r = 0; r < rows; ++r) {
            const index_t i = i0 + r, lo = t.low[i];
            const double E = t.axis.load(i), s = t.sigma.load(i);
            const Vec<W> EE = splat<W>(E), ss = splat<W>(s), half = splat<W>(-0.5);
            start[r] = pos;
            count[r] = t.high[i] - lo;
            for (index_t q = 0; q < count[r]; q += W) {
                Vec<W> a;
                if (packed_axis && lo + q + W <= n) {
                    a = load<W>(axis + lo + q);
                } else {
                    const index_t lanes = n - (lo + q) < W ? n - (lo + q) : W;
                    for (index_t k = 0; k < W; ++k) run[k] = k < lanes ? t.axis.load(lo + q + k) : E;
                    a = load<W>(run);
                }
                const Vec<W> tt = (a - EE) / ss;
                const Vec<W> w = simd::exp<W, kFused>((tt * half) * tt);
                if (pos + q + W <= t.entries) store<W>(t.values + pos + q, w);
                else store_first<W>(t.values + pos + q, w, static_cast<int>(t.entries - pos - q));
            }
            pos += count[r];
        }
        // The norms: each row's w added up in ascending order from 0.0.  A
        // row that has run out adds +0.0, which changes no norm (a sum of
        // exps started at +0.0 is +0.0, positive or NaN).
        double norm[kRows] = {};
        index_t longest = 0;
        for (index_t r = 0; r < rows; ++r) longest = count[r] > longest ? count[r] : longest;
        for (index_t q = 0; q < longest; ++q)
#pragma GCC unroll 8
            for (index_t r = 0; r < kRows; ++r)
                norm[r] = norm[r] + (q < count[r] ? t.values[start[r] + q] : 0.0);
        // The values, their channels and the offsets.
        for (index_t r = 0; r < rows; ++r) {
            const index_t i = i0 + r, lo = t.low[i];
            const Vec<W> nn = splat<W>(norm[r]), reciprocal = splat<W>(1.0 / norm[r]);
            auto divided = [&](Vec<W> w) {
                if constexpr (simd::kDivideAvailable<W>) return simd::divide<W>(w, nn, reciprocal);
                else return w / nn;
            };
            double* v = t.values + start[r];
            index_t q = 0;
            for (; q + W <= count[r]; q += W) store<W>(v + q, divided(load<W>(v + q)));
            if (q < count[r]) {
                const int lanes = static_cast<int>(count[r] - q);
                store_first<W>(v + q, divided(load_first<W>(v + q, lanes, 1.0)), lanes);
            }
            if (t.indices.stride == static_cast<index_t>(sizeof(std::int32_t)) &&
                reinterpret_cast<std::uintptr_t>(t.indices.data) % alignof(std::int32_t) == 0) {
                std::int32_t* channels = reinterpret_cast<std::int32_t*>(t.indices.data) + start[r];
                for (q = 0; q < count[r]; ++q) channels[q] = static_cast<std::int32_t>(lo + q);
            } else {
                for (q = 0; q < count[r]; ++q)
                    t.indices.store(start[r] + q, static_cast<std::int32_t>(lo + q));
            }
            t.offsets.store(i + 1, start[r] + count[r]);
        }
    }
}

// ===========================================================================
// ML-EM over banded responses (BandUnfolding)
//
// Both projections are "pulled" through the diagonals of the response: a
// vector's lanes are consecutive channels (forward) or rows (backward), and
// one step adds the entries of one diagonal d to all of them at once, from
// rows in ascending order (forward) or channels in ascending order
// (backward), which is each sum's own order.  Where a row does not reach a
// lane's channel the store holds +0.0, and the lane adds +0.0 * v: that
// changes no sum as long as v is finite (a sum started at +0.0 is never
// -0.0, and NaN + 0.0 is that NaN).  So the diagonals are taken only where
// every value they multiply by is finite; otherwise a group goes entry by
// entry, in the same order.
//
// One pass over the store per iteration: the rows are back-projected and
// updated a group at a time, ascending, and each group of channels is
// projected forward (into the next iteration's ratio) as soon as every row
// that reaches it, or reads its ratio, has been updated, while those rows'
// diagonals are still at hand.  And a batch of iterations makes its passes
// together, each a few groups behind the one before, so that every stretch
// of the store serves them all.  Each value is computed from exactly the
// values that separate passes would give it, so the bits are theirs.

// Rows or channels worked on at once: four vectors, four independent sums
// per lane, so that the additions of a step overlap.
template <int W>
inline constexpr int kBandLanes = 4 * W;

inline constexpr double kBandTiny = 1e-12;

template <class T>
[[gnu::always_inline]] inline T element(const Strided<T>& a, index_t i) {
    T v;
    std::memcpy(&v, a.data + i * a.stride, sizeof v);
    return v;
}

template <class T>
[[gnu::always_inline]] inline void put(const Strided<T>& a, index_t i, T v) {
    std::memcpy(a.data + i * a.stride, &v, sizeof v);
}

// Whether every lane of `check` (a sum of v * 0.0 terms) is still zero,
// that is, whether every v was finite.
template <int W>
[[gnu::always_inline]] inline bool all_zero(Vec<W> check) {
    bool zero = true;
    for (int i = 0; i < W; ++i) zero = zero && check[i] == 0.0;
    return zero;
}

// The entry of row j (held by segment b) in channel c, which the row reaches.
inline double band_entry(const BandUnfolding& u, const BandSegment& b, index_t j, index_t c) {
    return u.store[b.offset + (c - j - b.dlo) * b.pitch + u.lanes + (j - b.row0)];
}

// Copies the entries of every row into the segments' diagonals and +0.0
// into every other place: a group of rows at a time, its places cleared,
// then each row's entries written in storage order.  O(size of the store).
template <int W>
void fill_band(const BandUnfolding& u) {
    constexpr index_t G = kBandLanes<W>;
    const Vec<W> zero = splat<W>(0.0);
    for (index_t s = 0; s < u.nsegments; ++s) {
        const BandSegment& b = u.segments[s];
        const index_t diagonals = b.dhi - b.dlo + 1;
        double* const base = u.store + b.offset;
        for (index_t k = 0; k < diagonals; ++k) {
            double* p = base + k * b.pitch;
            for (index_t i = 0; i < G; i += W) store<W>(p + i, zero);
            for (index_t i = G + b.rows; i < b.pitch; i += W) store<W>(p + i, zero);
        }
        for (index_t j0 = b.row0; j0 < b.row0 + b.rows; j0 += G) {
            double* const places = base + G + (j0 - b.row0);
            for (index_t k = 0; k < diagonals; ++k)
                for (index_t i = 0; i < G; i += W) store<W>(places + k * b.pitch + i, zero);
            const index_t end = j0 + G < u.n ? j0 + G : u.n;
            for (index_t j = j0; j < end; ++j) {
                const RowPlan r = u.plan[j];
                double* p = places + (r.first - j - b.dlo) * b.pitch + (j - j0);
                for (index_t k = r.start; k < r.end; ++k, p += b.pitch) *p = element(u.values, k);
            }
        }
    }
}

// ratio[c] = measured[c] / (estimate[c] + 1e-12) for the channels c of
// group g (c0 = g * lanes on), estimate[c] the sum over rows j ascending
// of R[j][c] * x[j]: through the diagonals of the segments that reach the
// group, ascending, each from its highest diagonal down.  Precondition:
// every x it reads (touch_first[g] .. touch_last[g]) is finite.  Returns
// whether every ratio is.
template <int W>
[[gnu::always_inline]] inline bool forward_group(const BandUnfolding& u, index_t g) {
    constexpr index_t G = kBandLanes<W>;
    const index_t c0 = g * G;
    const Vec<W> zero = splat<W>(0.0);
    Vec<W> a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (index_t s = u.first_segment[g]; s <= u.last_segment[g]; ++s) {
        const BandSegment& b = u.segments[s];
        // The diagonals on which some lane's row lies in the segment (lanes
        // whose row lies outside it meet the +0.0 margins).
        const index_t top = b.dhi < c0 + G - 1 - b.row0 ? b.dhi : c0 + G - 1 - b.row0;
        const index_t last_row = b.row0 + b.rows - 1;
        const index_t bottom = b.dlo > c0 - last_row ? b.dlo : c0 - last_row;
        if (top < bottom) continue;
        const double* e = u.store + b.offset + (top - b.dlo) * b.pitch + G + (c0 - top - b.row0);
        const double* v = u.x + (c0 - top);
        const index_t next = b.pitch - 1;
        for (index_t d = top; d >= bottom; --d, e -= next, ++v) {
            a0 = a0 + load<W>(e) * load<W>(v);
            a1 = a1 + load<W>(e + W) * load<W>(v + W);
            a2 = a2 + load<W>(e + 2 * W) * load<W>(v + 2 * W);
            a3 = a3 + load<W>(e + 3 * W) * load<W>(v + 3 * W);
        }
    }
    const Vec<W> sums[4] = {a0, a1, a2, a3};
    const Vec<W> tiny = splat<W>(kBandTiny);
    Vec<W> check = zero;
    for (int k = 0; k < 4; ++k) {
        const Vec<W> r = load<W>(u.measured + c0 + k * W) / (sums[k] + tiny);
        store<W>(u.ratio + c0 + k * W, r);
        check = check + r * zero;
    }
    return all_zero<W>(check);
}

// forward_group entry by entry, each channel's rows ascending.  Any x.
inline bool forward_group_entries(const BandUnfolding& u, index_t g) {
    const index_t G = u.lanes, c0 = g * G;
    double check = 0.0;
    for (index_t c = c0; c < c0 + G; ++c) {
        double estimate = 0.0;
        for (index_t s = u.first_segment[g]; s <= u.last_segment[g]; ++s) {
            const BandSegment& b = u.segments[s];
            index_t j = c - b.dhi > b.row0 ? c - b.dhi : b.row0;
            index_t end = c - b.dlo + 1 < b.row0 + b.rows ? c - b.dlo + 1 : b.row0 + b.rows;
            end = end < u.n ? end : u.n;
            for (; j < end; ++j) {
                const RowPlan& r = u.plan[j];
                if (c >= r.first && c < r.first + (r.end - r.start))
                    estimate = estimate + band_entry(u, b, j, c) * u.x[j];
            }
        }
        const double r = u.measured[c] / (estimate + kBandTiny);
        u.ratio[c] = r;
        check = check + r * 0.0;
    }
    return check == 0.0;
}

// x[j] = x[j] * (back-projection of row j / divisor[j]) for the rows j of
// row group r, the back-projection the sum over the row's channels
// ascending of R[j][c] * ratio[c]: through its segment's diagonals,
// ascending.  Precondition: every ratio it reads (read_first[r] ..
// read_last[r]) is finite.  Returns whether every x is.
template <int W>
[[gnu::always_inline]] inline bool backward_group(const BandUnfolding& u, index_t r) {
    constexpr index_t G = kBandLanes<W>;
    const BandSegment& b = u.segments[u.row_segment[r]];
    const index_t j0 = r * G;
    const Vec<W> zero = splat<W>(0.0);
    Vec<W> a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    const double* e = u.store + b.offset + G + (j0 - b.row0);
    const double* v = u.ratio + j0 + b.dlo;
    for (index_t d = b.dlo; d <= b.dhi; ++d, e += b.pitch, ++v) {
        a0 = a0 + load<W>(e) * load<W>(v);
        a1 = a1 + load<W>(e + W) * load<W>(v + W);
        a2 = a2 + load<W>(e + 2 * W) * load<W>(v + 2 * W);
        a3 = a3 + load<W>(e + 3 * W) * load<W>(v + 3 * W);
    }
    const Vec<W> sums[4] = {a0, a1, a2, a3};
    Vec<W> check = zero;
    for (int k = 0; k < 4; ++k) {
        double* x = u.x + j0 + k * W;
        const Vec<W> updated = load<W>(x) * (sums[k] / load<W>(u.divisor + j0 + k * W));
        store<W>(x, updated);
        check = check + updated * zero;
    }
    return all_zero<W>(check);
}

// backward_group entry by entry, each row's entries in storage order.  Any
// ratio.  (Rows from n on stay 0.0, as backward_group leaves them.)
inline bool backward_group_entries(const BandUnfolding& u, index_t r) {
    const BandSegment& b = u.segments[u.row_segment[r]];
    const index_t j0 = r * u.lanes, end = j0 + u.lanes < u.n ? j0 + u.lanes : u.n;
    double check = 0.0;
    for (index_t j = j0; j < end; ++j) {
        const RowPlan& p = u.plan[j];
        double total = 0.0;
        for (index_t q = 0; q < p.end - p.start; ++q) {
            const index_t c = p.first + q;
            total = total + band_entry(u, b, j, c) * u.ratio[c];
        }
        const double updated = u.x[j] * (total / u.divisor[j]);
        u.x[j] = updated;
        check = check + updated * 0.0;
    }
    return check == 0.0;
}

// Whether flags[first .. last] are all set.
inline bool all_set(const unsigned char* flags, index_t first, index_t last) {
    unsigned char all = 1;
    for (index_t i = first; i <= last; ++i) all &= flags[i];
    return all != 0;
}

// The update of row group r, by its diagonals where all it reads is finite.
template <int W>
[[gnu::always_inline]] inline void back_project(const BandUnfolding& u, index_t r) {
    u.x_finite[r] = all_set(u.ratio_finite, u.read_first[r], u.read_last[r])
                        ? backward_group<W>(u, r)
                        : backward_group_entries(u, r);
}

// The ratio of channel group g, by the diagonals where all it reads is finite.
template <int W>
[[gnu::always_inline]] inline void project_forward(const BandUnfolding& u, index_t g) {
    u.ratio_finite[g] = all_set(u.x_finite, u.touch_first[g], u.touch_last[g])
                            ? forward_group<W>(u, g)
                            : forward_group_entries(u, g);
}

// The ML-EM iteration of a BandUnfolding.  Within a batch, at step t
// iteration k of the batch updates row group t - k * lag (the older
// iterations first), then projects forward every channel group whose
// readers it has now all updated.  No allocation, nothing that can fail.
// O(iterations * (size of the store + n)).
template <int W>
void unfold_band(const BandUnfolding& u) {
    constexpr index_t G = kBandLanes<W>;
    const index_t groups = u.padded / G;
    fill_band<W>(u);
    for (index_t c = 0; c < u.padded; ++c) {
        u.measured[c] = c < u.n ? element(u.y, c) : 0.0;
        const double s = c < u.n ? element(u.sensitivity, c) : 1.0;
        u.divisor[c] = s > kBandTiny ? s : kBandTiny;
    }
    for (index_t j = -G; j < u.padded + G; ++j) u.x[j] = j >= 0 && j < u.n ? 1.0 : 0.0;
    for (index_t c = -u.ratio_low; c < u.padded + u.ratio_high; ++c) u.ratio[c] = 0.0;

    // The prediction of the starting spectrum.
    for (index_t r = 0; r < groups; ++r) u.x_finite[r] = 1;
    for (index_t g = 0; g < groups; ++g) u.ratio_finite[g] = forward_group<W>(u, g);

    for (int first = 1; first <= u.iterations; first += u.batch) {
        const int batch = u.iterations - first + 1 < u.batch ? u.iterations - first + 1 : u.batch;
        index_t next[kBandMaxBatch] = {};  // each iteration's next group to project forward
        const index_t steps = groups + (batch - 1) * u.lag;
        for (index_t t = 0; t < steps; ++t) {
            for (int k = 0; k < batch && t - k * u.lag >= 0; ++k) {
                const index_t r = t - k * u.lag;
                if (r >= groups) continue;
                back_project<W>(u, r);
                if (first + k == u.iterations) continue;
                for (index_t& g = next[k]; g < groups && u.ready[g] <= r; ++g)
                    project_forward<W>(u, g);
            }
        }
    }
    for (index_t j = 0; j < u.n; ++j) put(u.result, j, u.x[j]);
}

// The table of this instruction set's kernels.
template <int W>
constexpr Kernels kernels(const char* isa) {
    Kernels k{isa, &simd::exp_build_of_library<W>, {nullptr, nullptr}, kBandLanes<W>,
              &unfold_band<W>};
    if constexpr (simd::kExpAvailable<W, false>) k.fill_rows[0] = &fill_rows<W, false>;
    if constexpr (simd::kExpAvailable<W, true>) k.fill_rows[1] = &fill_rows<W, true>;
    return k;
}

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::deconvolution
