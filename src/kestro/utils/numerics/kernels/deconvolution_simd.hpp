// The deconvolution module's vector kernels, for the instruction set of the
// translation unit that includes this header (KESTRO_ISA_NS names it): W
// entries of a response row per vector, each computed exactly as the
// scalar kernel of deconvolution.cpp computes it, with the vector exp that
// reproduces the C library's (frame/vexp.hpp).
//
// Free of Python.
#pragma once

#include <cstring>

#include "deconvolution_kernels.hpp"
#include "frame/vdiv.hpp"

namespace kestro::deconvolution {
inline namespace KESTRO_ISA_NS {

using simd::load;
using simd::load_first;
using simd::splat;
using simd::store;
using simd::store_first;
template <int W>
using Vec = simd::Vec<W>;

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
            if (t.indices.stride == static_cast<index_t>(sizeof(std::int32_t))) {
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

// The table of this instruction set's kernels.
template <int W>
constexpr Kernels kernels(const char* isa) {
    Kernels k{isa, &simd::exp_build_of_library<W>, {nullptr, nullptr}};
    if constexpr (simd::kExpAvailable<W, false>) k.fill_rows[0] = &fill_rows<W, false>;
    if constexpr (simd::kExpAvailable<W, true>) k.fill_rows[1] = &fill_rows<W, true>;
    return k;
}

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::deconvolution
