// The deconvolution module's kernels as every instruction set shares them:
// the tasks they work on and the table of vector kernels that each
// instruction set provides (baseline in deconvolution.cpp, the others in
// deconvolution_avx2.cpp and deconvolution_avx512.cpp).
//
// Free of Python.  Every translation unit of the module includes this
// header, each compiled for its own instruction set: it declares data only.
#pragma once

#include <cstdint>

#include "frame/strided.hpp"

namespace kestro::deconvolution {

using frame::index_t;
using frame::Strided;

// The rows of a Gaussian response over settled windows [low[i], high[i]):
// row i holds the axis indices low[i] .. high[i] - 1 with the weights
// w / norm, w = exp((t * -0.5) * t), t = (axis[j] - axis[i]) / sigma[i],
// norm the sum of the row's w in ascending j, started at 0.0.  `values` is
// contiguous.
struct ResponseTask {
    Strided<double> axis, sigma;
    const index_t* low;
    const index_t* high;
    Strided<std::int64_t> offsets;
    Strided<std::int32_t> indices;
    double* values;
    index_t entries;  // of indices and values
};

// The checked layout of one row of a response: its positions [start, end)
// in indices and values (negative ones counting from the end; start = end
// = 0 for a row without entries), and `first`, the channel of its first
// entry when its positions are not negative and its entries hold the
// consecutive channels first, first + 1, ... (a run, as the rows of
// resolution responses are), else -1.
struct RowPlan {
    std::int64_t start, end;
    index_t first;
};

// A stretch of rows of a banded response, held by diagonals: the entry of
// row j in channel j + d, for row0 <= j < row0 + rows and dlo <= d <= dhi,
// is
//
//   store[offset + (d - dlo) * pitch + lanes + (j - row0)]
//
// (`lanes`: the BandUnfolding's).  Every place that holds no entry holds
// +0.0, the `lanes` places before row0 and the places after the last row
// included.  row0 and rows are multiples of `lanes`, pitch (at least rows +
// 2 * lanes) an odd multiple of it, and `lanes` and offset multiples of 8.
// A segment without entries has dhi < dlo.
struct BandSegment {
    index_t row0, rows;
    index_t dlo, dhi;
    index_t offset, pitch;
};

// An ML-EM iteration over a response whose every row with entries is a run
// (RowPlan::first >= 0), laid out in segments of diagonals that cover the
// rows 0 .. padded - 1 in ascending order: `iterations` >= 1 updates of
//
//   x[j] = x[j] * ((sum over the entries of row j, in storage order, of
//                   R[j][c] * ratio[c]) / max(sensitivity[j], 1e-12))
//   ratio[c] = y[c] / (estimate[c] + 1e-12),  estimate[c] = sum over rows j
//              ascending of R[j][c] * x[j]
//
// from x = 1, every sum started at 0.0; the result goes to `result`.  The
// kernel fills `store` from `values`; the other buffers are scratch of the
// sizes given.
//
// Rows and channels are worked on in groups of `lanes`: row group r holds
// the rows r * lanes .. r * lanes + lanes - 1, channel group g the channels
// g * lanes .. g * lanes + lanes - 1, padded / lanes groups of each.  The
// back-projection of a row group reads the ratio of some channel groups;
// the forward projection of a channel group reads the x of some row groups,
// of which those holding rows that reach it must be updated first.
struct BandUnfolding {
    index_t n;        // bins and channels, >= 1
    index_t padded;   // n rounded up to a multiple of lanes
    int iterations;   // >= 1
    int lanes;        // the kernel's band_lanes
    const RowPlan* plan;  // rows 0 .. n - 1
    Strided<double> values, y, sensitivity;
    Strided<double> result;  // n elements
    const BandSegment* segments;
    index_t nsegments;
    // Per row group r: its segment, and the channel groups read_first[r] ..
    // read_last[r] whose ratio its back-projection reads (none: last <
    // first).
    const index_t* row_segment;
    const index_t* read_first;
    const index_t* read_last;
    // Per channel group g: the segments first_segment[g] .. last_segment[g]
    // that hold every row reaching into it, the row groups touch_first[g] ..
    // touch_last[g] whose x its forward projection reads, and ready[g]: no
    // row group after it reads the group's ratio (-1: none reads it; never
    // decreasing with g).  Every row reaching into the group lies in a row
    // group that reads its ratio.
    const index_t* first_segment;
    const index_t* last_segment;
    const index_t* touch_first;
    const index_t* touch_last;
    const index_t* ready;
    // Iterations run `batch` (1 .. kBandMaxBatch) at a time, each `lag` row
    // groups behind the one before, so that a stretch of the store serves
    // them all while it is at hand: once an iteration has updated the row
    // groups up to r + lag, the next may update row group r.
    index_t lag;
    int batch;
    double* store;    // the segments' diagonals; 64-byte aligned
    double* x;        // x[-lanes .. padded + lanes - 1]
    double* ratio;    // ratio[-ratio_low .. padded + ratio_high - 1]
    index_t ratio_low, ratio_high;
    double* measured;  // padded: y, then zeros
    double* divisor;   // padded
    unsigned char* x_finite;      // per row group
    unsigned char* ratio_finite;  // per channel group
};

inline constexpr int kBandMaxBatch = 32;

// The vector kernels of one instruction set: `fill_rows` indexed by the
// exp build they reproduce (see frame/dispatch.hpp), `unfold_band` (null
// where there is none) for BandUnfolding tasks of its `band_lanes`.
struct Kernels {
    const char* isa;
    int (*exp_build)();
    void (*fill_rows[2])(const ResponseTask&);
    int band_lanes;
    void (*unfold_band)(const BandUnfolding&);
};

#if defined(__x86_64__)
extern const Kernels kAvx2Kernels, kAvx512Kernels;
#endif

}  // namespace kestro::deconvolution
