// deconvolution: unfolding a measured spectrum through a sparse detector
// response by multiplicative ML-EM updates, the Gaussian resolution response
// of an energy axis, and the Richardson-Lucy driver that joins the two.
//
// A response R has one row per unfolded bin j and one column per measured
// channel c.  It is stored row by row in three arrays: `offsets` (int64,
// rows + 1), `indices` (int32, the channel of each stored entry) and `values`
// (float64, its weight R[j][c]); row j occupies the positions offsets[j] to
// offsets[j+1] - 1.  Negative positions and channels count from the end, as
// Python indices do; the entries of a row are visited in storage order, and
// two entries of one row for the same channel add up.
#include "frame/frame.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "deconvolution_simd.hpp"

namespace kestro::deconvolution {
namespace {

using kestro::frame::index_t;
using kestro::frame::Strided;

// ===========================================================================
// Search helpers

using kestro::frame::aligned;
using kestro::frame::Packed;
using kestro::frame::packed;
using kestro::frame::RawArray;
using kestro::frame::Status;

// NumPy's order for sorting and searching: NaN after every number.
inline bool sort_less(double a, double b) { return a < b || (b != b && a == a); }

// Whether axis value v lies left of NumPy's searchsorted answer for `key`:
// on the left side the answer is the first index whose value is not less
// than key, on the right side the first whose value is greater than it.
template <bool kRight>
inline bool left_of_answer(double v, double key) {
    return kRight ? !sort_less(key, v) : sort_less(v, key);
}

// Whether `a` is sorted in NumPy's order (NaN last).  On such an axis a
// search has one answer, the partition point, however it is found.
inline bool is_sorted_nan_last(Strided<double> a) {
    for (index_t i = 1; i < a.size; ++i)
        if (sort_less(a.load(i), a.load(i - 1))) return false;
    return true;
}

// The answers of search_sorted, for a sorted `a` only (is_sorted_nan_last),
// found by galloping from `hint`: cheap when successive keys are searched
// from the previous answer.
template <bool kRight>
index_t search_sorted_from(Strided<double> a, double key, index_t hint) {
    return kestro::frame::gallop(
        a.size, hint, [&](index_t i) { return left_of_answer<kRight>(a.load(i), key); });
}

// ===========================================================================
// Kernels: the sparse response and the ML-EM iteration

// The constants that keep the iteration away from dividing by zero: added to
// every predicted count, and the floor of the sensitivity.
constexpr double kTiny = 1e-12;

// Calls f(ki, kv) for the entry positions k = s .. e-1 in ascending order,
// where ki and kv are the positions in `indices` (length Li) and in `values`
// (length Lv): a negative k counts from the end of each array.
// Precondition: [s, e) lies in [-min(Li, Lv), min(Li, Lv)] or is empty.
template <class F>
inline void for_each_position(int64_t s, int64_t e, index_t Li, index_t Lv, F&& f) {
    if (s < 0) {
        const int64_t stop = e < 0 ? e : 0;
        for (int64_t k = s; k < stop; ++k) f(k + Li, k + Lv);
        s = 0;
    }
    for (int64_t k = s; k < e; ++k) f(k, k);
}

// The channel of an entry as an index into arrays of length n, or -1 when it
// lies outside [-n, n).
inline index_t channel_of(int64_t c, index_t n) {
    c += c < 0 ? n : 0;
    return static_cast<uint64_t>(c) < static_cast<uint64_t>(n) ? c : -1;
}

// The checked layout of each row is a RowPlan (deconvolution_kernels.hpp);
// rows with `first` >= 0 are used without reading `indices` again.

// Whether the entries at positions s .. stop - 1 (not negative) hold the
// channels first, first + 1, ... of n.  The usual row, stored with those
// very numbers, is compared at once; any other is looked at channel by
// channel (a channel may be counted from the end).
template <class Idx>
inline bool holds_run(Idx indices, int64_t s, int64_t stop, index_t first, index_t n) {
    if (indices.load(s) == first && first <= n - (stop - s)) {
        typedef std::int32_t Quad __attribute__((vector_size(4 * sizeof(std::int32_t))));
        std::int32_t apart = 0;
        int64_t k = s;
        if constexpr (std::is_same_v<Idx, Packed<int32_t>>) {
            // Four at a time.
            const auto c = static_cast<std::int32_t>(first);
            Quad expected = {c, c + 1, c + 2, c + 3}, seen = {0, 0, 0, 0};
            const Quad four = {4, 4, 4, 4};
            for (; k + 4 <= stop; k += 4, expected += four) {
                Quad v;
                std::memcpy(&v, indices.data + k * 4, sizeof v);
                seen |= v ^ expected;
            }
            apart = seen[0] | seen[1] | seen[2] | seen[3];
        }
        for (; k < stop; ++k) apart |= indices.load(k) ^ static_cast<std::int32_t>(first + (k - s));
        if (apart == 0) return true;
    }
    index_t outside = 0, apart = 0;
    for (int64_t k = s; k < stop; ++k) {
        const index_t channel = channel_of(indices.load(k), n);
        outside |= channel;
        apart |= channel ^ (first + (k - s));
    }
    return apart == 0 && outside >= 0;
}

// Checks the response for an ML-EM iteration over n >= 1 channels and
// returns the first out-of-range access that an element-by-element checked
// iteration would meet: it projects rows 0 .. n-1 in ascending order, for
// each row first reading offsets[j] and offsets[j+1], then for each entry
// checking its position against `indices` and `values` and its channel
// against the n channels; afterwards it divides by sensitivity[0 .. n-1].
// When there is none, plan[0 .. n-1] describes the rows, and no access of
// the iteration can fail.  O(n + entries).
template <class Idx>
Status plan_rows(index_t n, Strided<int64_t> offsets, Idx indices, index_t values_size,
                      index_t sensitivity_size, RowPlan* plan) {
    const index_t Li = indices.size, Lv = values_size;
    const index_t L = Li < Lv ? Li : Lv;
    const char* const shorter = Li <= Lv ? "indices" : "values";
    for (index_t j = 0; j < n; ++j) {
        if (j + 1 >= offsets.size)
            return Status::index_outside("offsets", offsets.size, offsets.size);
        const int64_t s = offsets.load(j), e = offsets.load(j + 1);
        if (s >= e) {
            plan[j] = {0, 0, 0};
            continue;
        }
        if (s < -Li || s >= Li) return Status::entry_outside("offsets", j, s, "indices", Li);
        if (s < -Lv || s >= Lv) return Status::entry_outside("offsets", j, s, "values", Lv);
        // The entries up to the end of the shorter array; the first is at s.
        const int64_t stop = e < L ? e : L;
        const index_t first = channel_of(indices.load(s < 0 ? s + Li : s), n);
        bool run = s >= 0 && first >= 0;
        if (run) run = holds_run(indices, s, stop, first, n);
        if (!run) {
            for (int64_t k = s; k < stop; ++k) {
                const index_t ki = k < 0 ? k + Li : k;
                const int32_t c = indices.load(ki);
                if (channel_of(c, n) < 0) return Status::entry_outside("indices", ki, c, "y", n);
            }
        }
        if (e > L) return Status::entry_outside("offsets", j + 1, e, shorter, L);
        plan[j] = {s, e, run ? first : -1};
    }
    if (sensitivity_size < n)
        return Status::index_outside("sensitivity", sensitivity_size, sensitivity_size);
    return {};
}

using kestro::frame::high_lanes;
using kestro::frame::load_pair;
using kestro::frame::low_lanes;
using kestro::frame::Pair;
using kestro::frame::store_pair;

// e[first + q] = e[first + q] + v[q] * xj for q = 0 .. count-1, where e (not
// overlapping v) has n elements.  The channels are updated in the pairs
// {2m, 2m + 1}: the rows of a band overlap shifted by a channel, and this way
// every load of a pair finds the whole of the last store to that same pair,
// so it is forwarded without a stall.  The channel of a pair that the row
// does not reach gets + 0.0, which changes no estimate: a sum started at
// +0.0 is never -0.0, and NaN + 0.0 is that NaN.
inline void scatter_run(double* e, index_t n, index_t first, const double* v, index_t count,
                        double xj) {
    index_t c = first, q = 0;
    if (count > 0 && (c & 1)) {
        store_pair(e + c - 1, load_pair(e + c - 1) + Pair{0.0, v[0] * xj});
        ++c, ++q;
    }
    const Pair xx = {xj, xj};
    for (; q + 2 <= count; q += 2, c += 2)
        store_pair(e + c, load_pair(e + c) + load_pair(v + q) * xx);
    if (q < count) {
        if (c + 1 < n)
            store_pair(e + c, load_pair(e + c) + Pair{v[q] * xj, 0.0});
        else
            e[c] = e[c] + v[q] * xj;
    }
}

// Whether rows[0 .. count-1] all hold runs of consecutive channels.
inline bool all_runs(const RowPlan* rows, index_t count) {
    for (index_t r = 0; r < count; ++r)
        if (rows[r].first < 0) return false;
    return true;
}

// total[r] = sum over q ascending of v[start_r + q] * ratio[first_r + q],
// started at 0.0, for eight rows of consecutive channels (all_runs).
// Rows 2i and 2i + 1 share the two lanes of one accumulator, each lane
// adding up its own row in its own order.  The products of steps q and
// q + 1 of one row are formed together (products do not depend on order),
// then regrouped by step for the additions.
// Kept out of line: on its own it holds its sixteen pointers and four
// accumulators in registers.
__attribute__((noinline)) void back_project_runs8(const RowPlan* rows, const double* v,
                                                  const double* ratio, double* total) {
    index_t common = rows[0].end - rows[0].start;
    for (int r = 1; r < 8; ++r) {
        const index_t count = rows[r].end - rows[r].start;
        if (count < common) common = count;
    }
    const double* vr[8];
    const double* rr[8];
    for (int r = 0; r < 8; ++r) {
        vr[r] = v + rows[r].start;
        rr[r] = ratio + rows[r].first;
    }
    // Adds steps q and q + 1 of rows a and b to the lanes of `acc`: the
    // products {R[a][q], R[a][q+1]} times the ratios are formed together.
    auto two_steps = [](Pair acc, const double* va, const double* ra, const double* vb,
                        const double* rb) {
        const Pair pa = load_pair(va) * load_pair(ra);
        const Pair pb = load_pair(vb) * load_pair(rb);
        acc = acc + low_lanes(pa, pb);
        return acc + high_lanes(pa, pb);
    };
    Pair a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    index_t q = 0;
    for (; q + 2 <= common; q += 2) {
        a0 = two_steps(a0, vr[0] + q, rr[0] + q, vr[1] + q, rr[1] + q);
        a1 = two_steps(a1, vr[2] + q, rr[2] + q, vr[3] + q, rr[3] + q);
        a2 = two_steps(a2, vr[4] + q, rr[4] + q, vr[5] + q, rr[5] + q);
        a3 = two_steps(a3, vr[6] + q, rr[6] + q, vr[7] + q, rr[7] + q);
    }
    const Pair acc[4] = {a0, a1, a2, a3};
    for (int i = 0; i < 4; ++i) {
        total[2 * i] = acc[i][0];
        total[2 * i + 1] = acc[i][1];
    }
    for (int r = 0; r < 8; ++r) {
        const index_t count = rows[r].end - rows[r].start;
        double t = total[r];
        for (index_t k = q; k < count; ++k) t = t + vr[r][k] * rr[r][k];
        total[r] = t;
    }
}

// total[r] = sum over q ascending of values[start_r + q] * ratio[first_r + q],
// started at 0.0, for four rows of consecutive channels (all_runs), through
// any views.  The four sums are independent, so their additions overlap.
template <class Val, class Vec>
void back_project_runs4(const RowPlan* rows, Val values, Vec ratio, double* total) {
    index_t common = rows[0].end - rows[0].start;
    for (int r = 1; r < 4; ++r) {
        const index_t count = rows[r].end - rows[r].start;
        if (count < common) common = count;
    }
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (index_t q = 0; q < common; ++q) {
        t0 = t0 + values.load(rows[0].start + q) * ratio.load(rows[0].first + q);
        t1 = t1 + values.load(rows[1].start + q) * ratio.load(rows[1].first + q);
        t2 = t2 + values.load(rows[2].start + q) * ratio.load(rows[2].first + q);
        t3 = t3 + values.load(rows[3].start + q) * ratio.load(rows[3].first + q);
    }
    total[0] = t0, total[1] = t1, total[2] = t2, total[3] = t3;
    for (int r = 0; r < 4; ++r) {
        const index_t count = rows[r].end - rows[r].start;
        double t = total[r];
        for (index_t q = common; q < count; ++q)
            t = t + values.load(rows[r].start + q) * ratio.load(rows[r].first + q);
        total[r] = t;
    }
}

// The ML-EM iteration, `iterations` >= 1 times over n >= 1 bins and channels:
//
//   estimate[c] = sum over rows j ascending, entries in storage order,
//                 of R[j][c] * x[j]
//   ratio[c]    = y[c] / (estimate[c] + 1e-12)
//   x[j]        = x[j] * ((sum over the entries of row j, in storage order,
//                          of R[j][c] * ratio[c]) / max(sensitivity[j], 1e-12))
//
// with every sum started at 0.0.  One pass over the entries per iteration:
// row j is back-projected, x[j] updated, and row j scattered at once with
// the new x[j] into the next iteration's estimate.  Rows ascending, entries
// in storage order: every estimate[c] adds up its terms in exactly the order
// of a separate forward pass, so the bits are those of separate passes.
// The back-projections of up to eight rows are computed side by side (each
// summed in its own order) before those rows are updated and scattered.
//
// `divisor` receives max(sensitivity[j], 1e-12) (NaN gives 1e-12).  x holds
// the starting spectrum and receives the result; estimate and ratio are
// scratch.  With Packed views (contiguous, aligned, distinct arrays) the
// runs of consecutive channels take the paired paths above.  No allocation,
// no Python object.  O(iterations * (entries + n)).
//
// Precondition: plan_rows found nothing and filled `plan`.  Should `indices`
// change while this runs (another thread writing into it), an entry whose
// channel has come out of range is skipped rather than followed, and the
// ChangedUnderfoot fault is returned.
template <class Idx, class Val, class Vec>
struct Unfolding {
    index_t n;              // bins and channels, >= 1
    int iterations;         // >= 1
    const RowPlan* plan;    // plan_rows of the response
    Idx indices;            // the response
    Val values;
    Strided<double> y;            // the measured spectrum
    Strided<double> sensitivity;  // at least n elements
    Vec x;                  // in: the starting spectrum; out: the result
    Vec estimate, ratio;    // scratch, n elements each
    Vec divisor;            // receives max(sensitivity[j], 1e-12)
};

template <class Idx, class Val, class Vec>
Status ml_em(const Unfolding<Idx, Val, Vec>& u) {
    const index_t n = u.n;
    const int iterations = u.iterations;
    const RowPlan* const plan = u.plan;
    const Idx indices = u.indices;
    const Val values = u.values;
    const Strided<double> y = u.y, sensitivity = u.sensitivity;
    const Vec x = u.x, estimate = u.estimate, ratio = u.ratio, divisor = u.divisor;
    constexpr bool kPacked =
        std::is_same_v<Vec, Packed<double>> && std::is_same_v<Val, Packed<double>>;
    const index_t Li = indices.size, Lv = values.size;
    bool intact = true;

    // The sum over the entries of one row of R[j][c] * ratio[c].
    auto back_project = [&](const RowPlan& row) {
        double total = 0.0;
        if (row.first >= 0) {
            const index_t count = row.end - row.start;
            for (index_t q = 0; q < count; ++q)
                total = total + values.load(row.start + q) * ratio.load(row.first + q);
            return total;
        }
        for_each_position(row.start, row.end, Li, Lv, [&](index_t ki, index_t kv) {
            const index_t c = channel_of(indices.load(ki), n);
            if (c < 0) {
                intact = false;
                return;
            }
            total = total + values.load(kv) * ratio.load(c);
        });
        return total;
    };
    // total[r] for the rows of the next block; returns how many rows it has.
    auto back_project_block = [&](const RowPlan* rows, index_t remaining, double* total) {
        if constexpr (kPacked) {
            if (remaining >= 8 && all_runs(rows, 8)) {
                back_project_runs8(rows, values.elements(), ratio.elements(), total);
                return index_t(8);
            }
        }
        if (remaining >= 4 && all_runs(rows, 4)) {
            back_project_runs4(rows, values, ratio, total);
            return index_t(4);
        }
        total[0] = back_project(rows[0]);
        return index_t(1);
    };
    // estimate[c] += R[j][c] * xj over the entries of one row.
    auto scatter = [&](const RowPlan& row, double xj) {
        if (row.first >= 0) {
            const index_t count = row.end - row.start;
            if constexpr (kPacked) {
                scatter_run(estimate.elements(), n, row.first, values.elements() + row.start,
                            count, xj);
            } else {
                for (index_t q = 0; q < count; ++q)
                    estimate.store(row.first + q, estimate.load(row.first + q) +
                                                      values.load(row.start + q) * xj);
            }
            return;
        }
        for_each_position(row.start, row.end, Li, Lv, [&](index_t ki, index_t kv) {
            const index_t c = channel_of(indices.load(ki), n);
            if (c < 0) {
                intact = false;
                return;
            }
            estimate.store(c, estimate.load(c) + values.load(kv) * xj);
        });
    };

    for (index_t j = 0; j < n; ++j) {
        const double s = sensitivity.load(j);
        divisor.store(j, s > kTiny ? s : kTiny);
    }
    // The prediction of the starting spectrum.
    for (index_t c = 0; c < n; ++c) estimate.store(c, 0.0);
    for (index_t j = 0; j < n; ++j) scatter(plan[j], x.load(j));

    for (int it = 0; it < iterations; ++it) {
        const bool last = it == iterations - 1;
        for (index_t c = 0; c < n; ++c) ratio.store(c, y.load(c) / (estimate.load(c) + kTiny));
        if (!last)
            for (index_t c = 0; c < n; ++c) estimate.store(c, 0.0);
        index_t block;
        for (index_t j0 = 0; j0 < n; j0 += block) {
            double total[8];
            block = back_project_block(plan + j0, n - j0, total);
            for (index_t r = 0; r < block; ++r) {
                const index_t j = j0 + r;
                const double xj = x.load(j) * (total[r] / divisor.load(j));
                x.store(j, xj);
                if (!last) scatter(plan[j], xj);
            }
        }
    }
    return intact ? Status{} : Status::changed_underfoot("the response changed while it was being used");
}

// ===========================================================================
// Kernels: the diagonal layout of banded responses
//
// A response whose rows with entries are all runs of consecutive channels
// is iterated by the vector kernels (BandUnfolding) from a store of its
// diagonals, in segments of rows (BandSegment).  A segment holds every
// diagonal that one of its rows reaches, for all its rows, so its size is
// its rows times the spread of its diagonals; the segments follow the band
// as it widens or drifts.

// The vector iteration works on every place of the store, the portable one
// on every entry: the store may take at most this many places per entry
// (beyond a few groups' worth that small responses may take), else the
// portable iteration is used.
constexpr index_t kBandPlacesPerEntry = 2;
constexpr index_t kBandSpareGroups = 64;

// Whether a group of rows joins the segment before it: while the segment's
// places stay within 5/4 of those its groups would take on their own
// diagonals.
constexpr index_t kBandSpreadNum = 5, kBandSpreadDen = 4;

// The bytes of the store that the iterations of a batch should share while
// they pass (about what a core's own cache holds).  Where even one
// iteration's stretch is larger (a band of hundreds of diagonals), the
// store would be read twice per iteration from farther away, more than the
// portable iteration reads: unless the whole store is that small, such a
// response takes the portable iteration.
constexpr index_t kBandWindowBytes = index_t(1) << 20;

// Beyond this many channels the sizes below could overflow.
constexpr index_t kBandMaxChannels = index_t(1) << 28;

// The layout of a BandUnfolding; its per-group tables live in `tables`.
struct BandLayout {
    index_t padded = 0;     // n rounded up to whole groups
    index_t nsegments = 0;
    index_t store = 0;      // places of the diagonal store
    index_t ratio_low = 0, ratio_high = 0;
    index_t lag = 0;
    int batch = 1;
    RawArray<BandSegment> segments;
    RawArray<index_t> tables;
    index_t* row_segment = nullptr;
    index_t* read_first = nullptr;
    index_t* read_last = nullptr;
    index_t* first_segment = nullptr;
    index_t* last_segment = nullptr;
    index_t* touch_first = nullptr;
    index_t* touch_last = nullptr;
    index_t* ready = nullptr;
};

inline index_t round_up(index_t v, index_t m) { return (v + m - 1) / m * m; }

// Splits the rows 0 .. groups * G - 1 into segments, a group of rows at a
// time (each joining the segment before it while kBandSpread allows).
// Fills out.segments and out.nsegments (their places are set later).
void split_segments(index_t n, const RowPlan* plan, index_t G, index_t groups, BandLayout& out) {
    index_t ns = 0, own = 0;  // own: the places the segment's groups would take on their own
    BandSegment seg{0, 0, 0, -1, 0, 0};
    for (index_t g = 0; g < groups; ++g) {
        // The diagonals of the group's rows, lo .. hi.
        index_t lo = 0, hi = -1;
        bool any = false;
        for (index_t j = g * G; j < (g + 1) * G && j < n; ++j) {
            const RowPlan& r = plan[j];
            if (r.end <= r.start) continue;
            const index_t a = r.first - j, b = r.first + (r.end - r.start) - 1 - j;
            lo = !any || a < lo ? a : lo;
            hi = !any || b > hi ? b : hi;
            any = true;
        }
        const bool seg_any = seg.dlo <= seg.dhi;
        bool joins;
        if (seg.rows == 0) {
            joins = true;
        } else if (!seg_any) {
            joins = !any;  // rows without entries gather in segments of their own
        } else {
            const index_t ulo = any && lo < seg.dlo ? lo : seg.dlo;
            const index_t uhi = any && hi > seg.dhi ? hi : seg.dhi;
            const index_t alone = any ? (hi - lo + 1) * G : 0;
            joins = (uhi - ulo + 1) * (seg.rows + G) * kBandSpreadDen <=
                    (own + alone) * kBandSpreadNum;
        }
        if (!joins) {
            out.segments[ns++] = seg;
            seg = {g * G, 0, 0, -1, 0, 0};
            own = 0;
        }
        if (any) {
            if (seg.dlo <= seg.dhi) {
                seg.dlo = lo < seg.dlo ? lo : seg.dlo;
                seg.dhi = hi > seg.dhi ? hi : seg.dhi;
            } else {
                seg.dlo = lo, seg.dhi = hi;
            }
            own += (hi - lo + 1) * G;
        }
        seg.rows += G;
    }
    out.segments[ns++] = seg;
    out.nsegments = ns;
}

// Lays out the response of n >= 1 rows `plan` for vector kernels that work
// on groups of `lanes` (a multiple of 8) rows or channels, for `iterations`
// >= 1.  False when a row with entries is not a run, when the store would
// be too large for the vector iteration to pay (kBandPlacesPerEntry), or
// when memory is short.  O(n + size of the store / lanes).
bool plan_band(index_t n, const RowPlan* plan, index_t lanes, int iterations, BandLayout& out) {
    const index_t G = lanes;
    if (n > kBandMaxChannels) return false;
    index_t entries = 0;
    for (index_t j = 0; j < n; ++j) {
        const RowPlan& r = plan[j];
        if (r.end <= r.start) continue;
        if (r.first < 0) return false;
        entries += r.end - r.start;
    }
    const index_t groups = round_up(n, G) / G;
    out.padded = groups * G;
    if (!out.segments.allocate(groups) || !out.tables.allocate(8 * groups)) return false;
    index_t* t = out.tables.data();
    for (index_t** table : {&out.row_segment, &out.read_first, &out.read_last, &out.first_segment,
                            &out.last_segment, &out.touch_first, &out.touch_last, &out.ready}) {
        *table = t;
        t += groups;
    }
    split_segments(n, plan, G, groups, out);
    const index_t ns = out.nsegments;

    // The segments' places in the store, and the channels they reach.
    const index_t most = kBandPlacesPerEntry * entries + kBandSpareGroups * G * G;
    index_t store = 0, low = 0, high = out.padded - 1, widest = 0;
    for (index_t s = 0; s < ns; ++s) {
        BandSegment& b = out.segments[s];
        // An odd number of groups' places per diagonal: a group's places on
        // successive diagonals then fall into different cache sets.
        b.pitch = b.rows + 2 * G + ((b.rows / G) % 2 == 0 ? G : 0);
        b.offset = store;
        if (b.dhi < b.dlo) continue;
        const index_t diagonals = b.dhi - b.dlo + 1;
        if (diagonals > (most - store) / b.pitch) return false;
        store += diagonals * b.pitch;
        widest = diagonals > widest ? diagonals : widest;
        low = b.row0 + b.dlo < low ? b.row0 + b.dlo : low;
        high = b.row0 + b.rows - 1 + b.dhi > high ? b.row0 + b.rows - 1 + b.dhi : high;
    }
    out.store = store;
    out.ratio_low = round_up(-low, 8);
    out.ratio_high = round_up(high - (out.padded - 1), 8);

    // Per row group: its segment and the channel groups it reads.  Per
    // channel group: the segments reaching it and its last reader.
    for (index_t g = 0; g < groups; ++g)
        out.first_segment[g] = ns, out.last_segment[g] = -1, out.ready[g] = -1;
    for (index_t s = 0; s < ns; ++s) {
        const BandSegment& b = out.segments[s];
        for (index_t r = b.row0 / G; r < (b.row0 + b.rows) / G; ++r) {
            out.row_segment[r] = s;
            out.read_first[r] = 0, out.read_last[r] = -1;
            if (b.dhi < b.dlo) continue;
            const index_t c_lo = r * G + b.dlo, c_hi = r * G + G - 1 + b.dhi;
            if (c_hi < 0 || c_lo > out.padded - 1) continue;
            out.read_first[r] = c_lo > 0 ? c_lo / G : 0;
            out.read_last[r] = c_hi < out.padded - 1 ? c_hi / G : groups - 1;
            for (index_t g = out.read_first[r]; g <= out.read_last[r]; ++g) {
                if (s < out.first_segment[g]) out.first_segment[g] = s;
                if (s > out.last_segment[g]) out.last_segment[g] = s;
                out.ready[g] = r;
            }
        }
    }
    // Per channel group: the row groups whose x its forward projection
    // loads (the rows of the diagonals it takes, margins included), and
    // its last reader made non-decreasing; the lag that lets an iteration
    // update a row group once the iteration before has projected forward
    // every channel group that the row group reads.
    for (index_t g = 0; g < groups; ++g) {
        if (g > 0 && out.ready[g] < out.ready[g - 1]) out.ready[g] = out.ready[g - 1];
        const index_t c0 = g * G;
        index_t lo = out.padded, hi = -1;
        for (index_t s = out.first_segment[g]; s <= out.last_segment[g]; ++s) {
            const BandSegment& b = out.segments[s];
            const index_t last_row = b.row0 + b.rows - 1;
            const index_t top = b.dhi < c0 + G - 1 - b.row0 ? b.dhi : c0 + G - 1 - b.row0;
            const index_t bottom = b.dlo > c0 - last_row ? b.dlo : c0 - last_row;
            if (top < bottom) continue;
            lo = c0 - top < lo ? c0 - top : lo;
            hi = c0 + G - 1 - bottom > hi ? c0 + G - 1 - bottom : hi;
        }
        lo = lo > 0 ? lo : 0;
        hi = hi < out.padded - 1 ? hi : out.padded - 1;
        out.touch_first[g] = lo <= hi ? lo / G : 0;
        out.touch_last[g] = lo <= hi ? hi / G : -1;
    }
    index_t lag = 0;
    for (index_t r = 0; r < groups; ++r)
        if (out.read_first[r] <= out.read_last[r] && out.ready[out.read_last[r]] - r > lag)
            lag = out.ready[out.read_last[r]] - r;
    out.lag = lag;
    const index_t span = (lag + 1) * widest * G * static_cast<index_t>(sizeof(double));
    if (span > kBandWindowBytes && store > kBandWindowBytes / static_cast<index_t>(sizeof(double)))
        return false;
    const index_t batch = span > 0 ? kBandWindowBytes / span : kBandMaxBatch;
    out.batch = static_cast<int>(batch < 1 ? 1 : batch < kBandMaxBatch ? batch : kBandMaxBatch);
    if (out.batch > iterations) out.batch = iterations;
    return true;
}

// The scratch of a BandUnfolding laid out by plan_band, in one block of
// 64-byte aligned parts; false when memory is short.
bool allocate_band(const BandLayout& band, index_t lanes, RawArray<double>& scratch,
                   BandUnfolding& task) {
    const index_t G = lanes, padded = band.padded, groups = padded / G;
    const index_t x_size = padded + 2 * G;
    const index_t ratio_size = band.ratio_low + padded + band.ratio_high;
    const index_t flags_size = round_up(2 * groups, 64) / static_cast<index_t>(sizeof(double));
    const index_t total = band.store + x_size + ratio_size + 2 * padded + flags_size + 8;
    if (!scratch.allocate(total)) return false;
    double* p = scratch.data();
    p += (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64 / sizeof(double);
    task.store = p;
    p += band.store;
    task.x = p + G;
    p += x_size;
    task.ratio = p + band.ratio_low;
    p += ratio_size;
    task.measured = p;
    task.divisor = p + padded;
    p += 2 * padded;
    task.x_finite = reinterpret_cast<unsigned char*>(p);
    task.ratio_finite = task.x_finite + groups;
    task.padded = padded;
    task.lanes = static_cast<int>(G);
    task.segments = band.segments.data();
    task.nsegments = band.nsegments;
    task.row_segment = band.row_segment;
    task.read_first = band.read_first;
    task.read_last = band.read_last;
    task.first_segment = band.first_segment;
    task.last_segment = band.last_segment;
    task.touch_first = band.touch_first;
    task.touch_last = band.touch_last;
    task.ready = band.ready;
    task.lag = band.lag;
    task.batch = band.batch;
    task.ratio_low = band.ratio_low;
    task.ratio_high = band.ratio_high;
    return true;
}

// ===========================================================================
// Kernels: the Gaussian resolution response

// For every point i of a sorted axis (is_sorted_nan_last), the window
// [low[i], high[i]) of the axis points within nsigma widths of axis[i]: low
// is the left search of axis[i] - d, high the right search of axis[i] + d,
// d = sigma[i] * nsigma.  On a sorted axis every search finds the same
// partition point, NumPy's included; each starts from the previous row's
// answer.  O(n log n); about O(n) while the windows move steadily.
void search_windows(Strided<double> axis, Strided<double> sigma, double nsigma, index_t* low,
                    index_t* high) {
    index_t lo = 0, hi = 0;
    for (index_t i = 0; i < axis.size; ++i) {
        const double E = axis.load(i);
        const double d = sigma.load(i) * nsigma;
        lo = search_sorted_from<false>(axis, E - d, lo);
        hi = search_sorted_from<true>(axis, E + d, hi);
        low[i] = lo;
        high[i] = hi;
    }
}

// Settles the windows [low[i], high[i]) of n rows: a window with
// low >= high is empty and gets high = low.  `entries` receives the number
// of entries.  Fails when that would exceed `max_entries` (NoMemory), or
// when a stored index would not fit an int32 (Overflow).  O(n).
Status settle_windows(index_t n, const index_t* low, index_t* high, index_t max_entries,
                      index_t& entries) {
    entries = 0;
    for (index_t i = 0; i < n; ++i) {
        const index_t lo = low[i], end = high[i] < lo ? lo : high[i];
        if (end > lo && end - 1 > INT32_MAX)
            return Status::overflow("an axis index of the response exceeds int32");
        if (end - lo > max_entries - entries) return Status::no_memory();
        entries += end - lo;
        high[i] = end;
    }
    return {};
}

// Fills the response of the settled windows: row i holds the
// axis indices low[i] .. high[i]-1 with the weights w / norm, where
// w = exp(t * (-0.5) * t), t = (axis[j] - axis[i]) / sigma[i], and norm is
// the sum of the row's w in ascending j, started at 0.0.  The divisions are
// made two at a time.  No guard against a zero width or norm: they give
// infinities or NaN.  O(entries) exponentials.
void fill_gaussian_rows(Strided<double> axis, Strided<double> sigma, const index_t* low,
                        const index_t* high, Strided<int64_t> offsets, Strided<int32_t> indices,
                        Strided<double> values) {
    const index_t n = axis.size;
    index_t pos = 0;
    offsets.store(0, 0);
    for (index_t i = 0; i < n; ++i) {
        const double E = axis.load(i);
        const double s = sigma.load(i);
        const Pair EE = {E, E}, ss = {s, s}, half = {-0.5, -0.5};
        const index_t lo = low[i], count = high[i] - low[i];
        double norm = 0.0;
        index_t q = 0;
        for (; q + 2 <= count; q += 2) {
            const Pair t = (Pair{axis.load(lo + q), axis.load(lo + q + 1)} - EE) / ss;
            const Pair u = t * half * t;
            const double w0 = std::exp(u[0]);
            const double w1 = std::exp(u[1]);
            values.store(pos + q, w0);
            values.store(pos + q + 1, w1);
            norm = norm + w0;
            norm = norm + w1;
        }
        if (q < count) {
            const double t = (axis.load(lo + q) - E) / s;
            const double w = std::exp(t * (-0.5) * t);
            values.store(pos + q, w);
            norm = norm + w;
        }
        const Pair nn = {norm, norm};
        for (q = 0; q + 2 <= count; q += 2) {
            const Pair w = Pair{values.load(pos + q), values.load(pos + q + 1)} / nn;
            values.store(pos + q, w[0]);
            values.store(pos + q + 1, w[1]);
        }
        if (q < count) values.store(pos + q, values.load(pos + q) / norm);
        for (q = 0; q < count; ++q) indices.store(pos + q, static_cast<int32_t>(lo + q));
        pos += count;
        offsets.store(i + 1, pos);
    }
}

// ===========================================================================
// Kernels: the Richardson-Lucy driver

// Ratio of a Gaussian's full width at half maximum to its standard deviation,
// 2 sqrt(2 ln 2); set by the module body.
double FWHM_C = 0.0;

// The Gaussian width of the detector resolution at energy E:
// (k sqrt(E)) E / FWHM_C.  NaN for E < 0.
inline double get_sigma(double k, double E) {
    const double resolution = k * std::sqrt(E);
    return resolution * E / FWHM_C;
}

// ===========================================================================
// Bindings

namespace fr = kestro::frame;

// Says, beside the IndexError of a malformed response, what the response
// must look like.
void note_response_fault(const char* function, const Status& fault, index_t n) {
    const std::string_view array = fault.array ? fault.array : "";
    if (fault.fault == kestro::frame::Fault::IndexOutside && array == "offsets")
        fr::add_note("argument 'offsets' of %s needs len(y) + 1 = %zd elements (got %zd)",
                     function, n + 1, fault.bound);
    else if (fault.fault == kestro::frame::Fault::IndexOutside && array == "sensitivity")
        fr::add_note("argument 'sensitivity' of %s needs at least len(y) = %zd elements (got %zd)",
                     function, n, fault.bound);
    else
        fr::add_note("offsets, indices and values of %s must describe a response of len(y) = "
                     "%zd rows whose entries lie inside indices and values and whose channels "
                     "lie in [-%zd, %zd)",
                     function, n, n, n);
}

// The vector kernels of the module's instruction-set level for the ML-EM
// iteration (which needs no exp); null for the portable kernels.
const Kernels* g_unfolding = nullptr;

// The vector iteration of a banded response: its layout, its scratch and
// its task.
struct BandedUnfolding {
    BandLayout layout;
    RawArray<double> scratch;
    BandUnfolding task{};
};

// Prepares the vector iteration of the response `plan` over n >= 1
// channels; false, with nothing to undo, when there are no vector kernels
// for it, when it is not banded enough or when memory is short: then the
// portable iteration takes over.
bool prepare_banded(index_t n, int iterations, const RowPlan* plan, const fr::Buffer& y,
                    const fr::Buffer& values, const fr::Buffer& sensitivity,
                    BandedUnfolding& out) {
    if (!g_unfolding || !g_unfolding->unfold_band) return false;
    const index_t lanes = g_unfolding->band_lanes;
    if (!plan_band(n, plan, lanes, iterations, out.layout) ||
        !allocate_band(out.layout, lanes, out.scratch, out.task))
        return false;
    out.task.n = n;
    out.task.iterations = iterations;
    out.task.plan = plan;
    out.task.values = values.strided<double>();
    out.task.y = y.strided<double>();
    out.task.sensitivity = sensitivity.strided<double>();
    return true;
}

// The unfolding shared by ML_EM_cy and richardson_lucy_cy.  `y_obj` is the
// measured spectrum's array object (the working arrays are made like it),
// the buffers are the acquired arguments.  A malformed response is refused
// before anything is made.
PyObject* unfold(const char* function, fr::Results& made, PyObject* y_obj, const fr::Buffer& y,
                 const fr::Buffer& offsets, const fr::Buffer& indices, const fr::Buffer& values,
                 const fr::Buffer& sensitivity, int iterations) {
    const index_t n = y.size();
    const bool runs = iterations >= 1 && n >= 1;
    RawArray<RowPlan> plan;
    if (runs) {
        if (!plan.allocate(n)) return PyErr_NoMemory();
        const auto idx = indices.strided<int32_t>();
        const Status checked =
            idx.contiguous() && aligned(idx)
                ? plan_rows(n, offsets.strided<int64_t>(), packed(idx), values.size(),
                            sensitivity.size(), plan.data())
                : plan_rows(n, offsets.strided<int64_t>(), idx, values.size(),
                            sensitivity.size(), plan.data());
        if (!fr::raise_status(checked)) {
            note_response_fault(function, checked, n);
            return nullptr;
        }
    }
    BandedUnfolding banded;
    const bool vector = runs && prepare_banded(n, iterations, plan.data(), y, values,
                                               sensitivity, banded);

    fr::Buffer x_buf, estimate_buf, ratio_buf, divisor_buf;
    fr::Ref x = made.like(fr::id_ones_like, y_obj, n, x_buf);
    if (!x) return nullptr;
    fr::Ref estimate = made.like(fr::id_empty_like, y_obj, n, estimate_buf);
    if (!estimate) return nullptr;
    fr::Ref ratio = made.like(fr::id_empty_like, y_obj, n, ratio_buf);
    if (!ratio) return nullptr;
    // The correction array; here it holds the floored sensitivity, by
    // which every back-projection is divided.
    fr::Ref divisor = made.like(fr::id_empty_like, y_obj, n, divisor_buf);
    if (!divisor) return nullptr;
    if (!runs) return x.release();
    if (vector) {
        banded.task.result = x_buf.strided<double>();
        fr::WithoutGil unlocked;
        g_unfolding->unfold_band(banded.task);
    }
    if (vector) return x.release();

    const auto idx = indices.strided<int32_t>();
    const auto val = values.strided<double>();
    const auto xs = x_buf.strided<double>();
    const auto es = estimate_buf.strided<double>();
    const auto rs = ratio_buf.strided<double>();
    const auto ds = divisor_buf.strided<double>();
    const bool packable = val.contiguous() && xs.contiguous() && es.contiguous() &&
                          rs.contiguous() && ds.contiguous() && aligned(val) && aligned(xs) &&
                          aligned(es) && aligned(rs) && aligned(ds);
    Status done;
    {
        fr::WithoutGil unlocked;
        if (packable)
            done = ml_em(Unfolding<Strided<int32_t>, Packed<double>, Packed<double>>{
                n, iterations, plan.data(), idx, packed(val), y.strided<double>(),
                sensitivity.strided<double>(), packed(xs), packed(es), packed(rs), packed(ds)});
        else
            done = ml_em(Unfolding<Strided<int32_t>, Strided<double>, Strided<double>>{
                n, iterations, plan.data(), idx, val, y.strided<double>(),
                sensitivity.strided<double>(), xs, es, rs, ds});
    }
    if (!fr::raise_status(done)) return nullptr;
    return x.release();
}

// --- ML_EM_cy ---------------------------------------------------------------

using Spectrum = fr::Array<"y", fr::kFloat64T>;
using Offsets = fr::Array<"offsets", fr::kInt64T>;
using Indices = fr::Array<"indices", fr::kInt32T>;
using Values = fr::Array<"values", fr::kFloat64T>;
using Sensitivity = fr::Array<"sensitivity", fr::kFloat64T>;
using Iterations = fr::Int32<"iterations", 30>;
using RegTikhonov = fr::Flag<"reg_tikhonov", false>;
using RegTikhonovLambda = fr::Real<"reg_tikhonov_lambda", 0.001>;
using UseSensitivity = fr::Flag<"use_sensitivity", false>;

// The regularisation options are accepted and checked, and change nothing;
// a caller who asks for regularisation is told so.
bool warn_if_regularisation_asked(const char* function, RegTikhonov reg_tikhonov) {
    if (!reg_tikhonov.value()) return true;
    return PyErr_WarnFormat(PyExc_UserWarning, 1,
                            "reg_tikhonov=True has no effect: %s applies no regularisation, "
                            "whatever reg_tikhonov_lambda is",
                            function) == 0;
}

// ML_EM_cy(y, offsets, indices, values, sensitivity, iterations=30, ...) ->
// the unfolded spectrum.
PyObject* ML_EM_cy_impl(fr::Results& made, Spectrum y, Offsets offsets, Indices indices,
                        Values values, Sensitivity sensitivity, Iterations iterations,
                        RegTikhonov reg_tikhonov, RegTikhonovLambda, UseSensitivity) {
    if (!warn_if_regularisation_asked("ML_EM_cy", reg_tikhonov)) return nullptr;
    return unfold("ML_EM_cy", made, y.object(), y.buffer(), offsets.buffer(), indices.buffer(),
                  values.buffer(), sensitivity.buffer(), iterations.value);
}

// --- build_gaussian_response ------------------------------------------------

struct ResponseArrays {
    fr::Ref offsets, indices, values;
};

// The vector kernels chosen at import; none for the portable kernels.
fr::VectorKernels<Kernels> g_vector;

// Responses with this many entries are built without the interpreter lock,
// so that other threads run meanwhile; smaller ones keep it.
constexpr index_t kUnlockedEntries = 1 << 14;

// np.searchsorted(<view of axis>, key) (or with side="right") through the
// module's np, as an index into the axis; false with an exception set.
bool numpy_search(const fr::Buffer& axis, double key, bool right, index_t* out) {
    fr::Ref view = fr::make_view_object(axis, false);
    fr::Ref k = fr::Ref::steal(PyFloat_FromDouble(key));
    if (!view || !k) return false;
    fr::Ref found = right ? fr::np_call(fr::id_searchsorted, {view.get(), k.get()}, fr::id_side,
                                        fr::id_right.get())
                          : fr::np_call(fr::id_searchsorted, {view.get(), k.get()});
    if (!found) return false;
    fr::Ref index = fr::Ref::steal(PyNumber_Index(found.get()));
    if (!index) return false;
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > axis.size()) return fr::out_of_bounds();
    *out = static_cast<index_t>(v);
    return true;
}

// The response arrays of `axis` and `sigma`.  On a sorted axis, with `np`
// NumPy's own, the windows are searched natively (every search agrees
// there); otherwise each row's two searches are NumPy's, through `np`, so
// that an unsorted axis gets exactly the running NumPy's answers.
bool gaussian_response(fr::Results& made, const fr::Buffer& axis, const fr::Buffer& sigma,
                       double nsigma, ResponseArrays& out) {
    const index_t n = axis.size();
    if (sigma.size() < n) return fr::out_of_bounds();
    RawArray<index_t> low, high;
    if (!low.allocate(n) || !high.allocate(n)) {
        PyErr_NoMemory();
        return false;
    }
    const Strided<double> ax = axis.strided<double>(), sg = sigma.strided<double>();
    if (is_sorted_nan_last(ax) && fr::numpy_is_own(fr::id_searchsorted)) {
        search_windows(ax, sg, nsigma, low.data(), high.data());
    } else {
        for (index_t i = 0; i < n; ++i) {
            const double E = ax.load(i);
            const double d = sg.load(i) * nsigma;
            if (!numpy_search(axis, E - d, false, &low[i]) ||
                !numpy_search(axis, E + d, true, &high[i]))
                return false;
        }
    }
    const index_t max_entries = PY_SSIZE_T_MAX / static_cast<index_t>(sizeof(double));
    index_t entries;
    if (!fr::raise_status(settle_windows(n, low.data(), high.data(), max_entries, entries)))
        return false;
    fr::Buffer offsets_buf, indices_buf, values_buf;
    out.offsets = made.vector(fr::id_empty, n + 1, fr::id_int64, fr::kInt64T, offsets_buf);
    if (!out.offsets) return false;
    out.indices = made.vector(fr::id_empty, entries, fr::id_int32, fr::kInt32T, indices_buf);
    if (!out.indices) return false;
    out.values = made.vector(fr::id_empty, entries, fr::id_float64, fr::kFloat64T, values_buf);
    if (!out.values) return false;
    const Strided<double> values = values_buf.strided<double>();
    const ResponseTask task{ax,
                            sg,
                            low.data(),
                            high.data(),
                            offsets_buf.strided<int64_t>(),
                            indices_buf.strided<int32_t>(),
                            reinterpret_cast<double*>(values.data),
                            entries};
    fr::run_unlocked_if(entries >= kUnlockedEntries, [&] {
        if (g_vector && values.contiguous() && aligned(values))
            g_vector.table->fill_rows[g_vector.build](task);
        else
            fill_gaussian_rows(task.axis, task.sigma, task.low, task.high, task.offsets,
                               task.indices, values);
    });
    return true;
}

using Axis = fr::WritableView<"axis", fr::kDouble>;
using Sigma = fr::WritableView<"sigma", fr::kDouble>;
using NSigma = fr::Real<"nsigma", 5.0>;

// build_gaussian_response(axis, sigma, nsigma=5.0) -> (offsets, indices, values).
PyObject* build_gaussian_response_impl(fr::Results& made, Axis axis, Sigma sigma, NSigma nsigma) {
    if (sigma.size() < axis.size()) {
        fr::out_of_bounds();
        fr::add_note("argument 'sigma' of build_gaussian_response needs at least len(axis) = "
                     "%zd elements (got %zd)",
                     axis.size(), sigma.size());
        return nullptr;
    }
    ResponseArrays r;
    if (!gaussian_response(made, axis.buffer(), sigma.buffer(), nsigma.value, r)) return nullptr;
    return PyTuple_Pack(3, r.offsets.get(), r.indices.get(), r.values.get());
}

// --- richardson_lucy_cy -----------------------------------------------------

using Energies = fr::Array<"x", fr::kFloat64T>;
using Resolution = fr::Real<"k">;

// richardson_lucy_cy(x, y, k, sensitivity, iterations=30, ...) -> the
// spectrum unfolded through the Gaussian response of widths get_sigma(k, x).
PyObject* richardson_lucy_cy_impl(fr::Results& made, Energies x, Spectrum y, Resolution k,
                                  Sensitivity sensitivity, Iterations iterations,
                                  RegTikhonov reg_tikhonov, RegTikhonovLambda, UseSensitivity) {
    if (!warn_if_regularisation_asked("richardson_lucy_cy", reg_tikhonov)) return nullptr;
    const index_t n = y.size();
    fr::Buffer sigmas_buf;
    fr::Ref sigmas = fr::np_call(fr::id_empty_like, {y.object()});
    if (!sigmas || !made.acquire(sigmas_buf, sigmas.get(), fr::kFloat64T, 1, "empty_like"))
        return nullptr;
    auto lengths_differ = [&] {
        fr::out_of_bounds();
        fr::add_note("arguments 'x' and 'y' of richardson_lucy_cy must have the same length "
                     "(got %zd and %zd)",
                     x.size(), n);
        return nullptr;
    };
    if (x.size() < n || sigmas_buf.size() < n) return lengths_differ();
    const auto xs = x.elements();
    const auto ss = sigmas_buf.strided<double>();
    for (index_t i = 0; i < n; ++i) ss.store(i, get_sigma(k.value, xs.load(i)));

    // The builder takes the energies as a writable view, as when called
    // from Python: a read-only x is refused here.
    fr::Buffer axis_view, sigma_view;
    if (x.object() == Py_None)
        axis_view.set_empty(1);
    else if (!axis_view.acquire(x.object(), fr::kDouble, 1, true))
        return nullptr;
    if (!sigma_view.acquire(sigmas.get(), fr::kDouble, 1, true)) return nullptr;
    if (sigma_view.size() < axis_view.size()) return lengths_differ();
    ResponseArrays r;
    if (!gaussian_response(made, axis_view, sigma_view, 5.0, r)) return nullptr;

    fr::Buffer offsets, indices, values;
    if (!offsets.acquire(r.offsets.get(), fr::kInt64T, 1, false) ||
        !indices.acquire(r.indices.get(), fr::kInt32T, 1, false) ||
        !values.acquire(r.values.get(), fr::kFloat64T, 1, false) || !made.keep_apart(offsets) ||
        !made.keep_apart(indices) || !made.keep_apart(values))
        return nullptr;
    return unfold("richardson_lucy_cy", made, y.object(), y.buffer(), offsets, indices, values,
                  sensitivity.buffer(), iterations.value);
}

// ===========================================================================
// Module

#if defined(__x86_64__)
const Kernels kBaselineKernels = kernels<2>("baseline");
#endif

// The Gaussian response builder's vector kernels are chosen by the level
// and by their exp reproducing the C library's, the ML-EM iteration's by
// the level alone; module.__kernels__ records both choices ("unfolding":
// the ML-EM iteration's).
bool set_constants_and_kernels(PyObject* module) {
    FWHM_C = 2.3548200450309493;
#if defined(__x86_64__)
    const Kernels *baseline = &kBaselineKernels, *avx2 = &kAvx2Kernels, *avx512 = &kAvx512Kernels;
#else
    const Kernels *baseline = nullptr, *avx2 = nullptr, *avx512 = nullptr;
#endif
    g_unfolding = fr::level_table(baseline, avx2, avx512);
    return fr::choose_vector_kernels(module, baseline, avx2, avx512, g_vector) &&
           fr::add_kernel_choice(module, "unfolding",
                                 g_unfolding && g_unfolding->unfold_band ? g_unfolding->isa
                                                                         : "portable");
}

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(ML_EM_cy),
    KESTRO_FUNCTION(build_gaussian_response),
    KESTRO_FUNCTION(richardson_lucy_cy),
};

}  // namespace
}  // namespace kestro::deconvolution

KESTRO_MODULE(deconvolution, kestro::deconvolution::kFunctions,
              kestro::deconvolution::set_constants_and_kernels)
