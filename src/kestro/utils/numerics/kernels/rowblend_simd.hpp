// The rowblend module's kernels: the channel loop that builds one row, the
// NaN-ignoring pairwise sum that normalises it, and the pass that keeps its
// entries above 1e-12.  Every lane computes exactly what the scalar
// definition of each kernel computes for its channel (the operations, their
// order and their rounding), so every instruction set gives the same bits.
//
// Free of Python.  Every translation unit of the module includes this
// header, each compiled for its own instruction set (rowblend.cpp for the
// baseline, rowblend_avx2.cpp and rowblend_avx512.cpp for theirs; KESTRO_ISA_NS
// names it).  Outside the inline namespace it declares plain data only; all
// code lives inside it, so that no function compiled for one instruction
// set can stand in for another's at link time.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/search.hpp"
#include "frame/vmem.hpp"

namespace kestro::rowblend {

using frame::index_t;

constexpr int kMaxRegions = 8;

// The region vectors of one row to build: E_1 (lower reference energy),
// E_2 (upper) and E_i (the requested energy), matched by position, and per
// region k (1 <= k < n) its lower boundary and width in each vector, in
// table slot k.  A width is the subtraction regions[k] - regions[k - 1]
// that the point interpolation makes, done once.  Slot 0 stands for "no
// region": a NaN lower boundary, which makes the channel NaN.  Slots from n
// on are never used.
struct RowRegions {
    int n = 0;
    double E_1[kMaxRegions], E_2[kMaxRegions], E_i[kMaxRegions];
    double lo_i[kMaxRegions], w_i[kMaxRegions];
    double lo_1[kMaxRegions], w_1[kMaxRegions];
    double lo_2[kMaxRegions], w_2[kMaxRegions];
};

// Channels per pass of the channel loop; a multiple of every vector width.
constexpr index_t kBlock = 256;

// The entries of +infinity after the reference axis in RowTask::x_padded:
// at least the widest window of the vector search (window_search).
constexpr index_t kSearchPadding = 16;

// The working values of one block of channels (about 10 KiB): allocated
// once per call, not on the stack of the calling thread.
struct ChannelBlock {
    double e_1[kBlock], e_2[kBlock];    // each channel mapped into each reference row
    index_t i_1[kBlock], i_2[kBlock];  // the reference axis pair around each
};

// One row to build.  The reference axis `x` and the normalised reference
// rows `y_1` (lower) and `y_2` (upper) are contiguous, n_ref entries each
// followed by two more at n_ref and n_ref + 1: axis 0 and 1, rows NaN and
// NaN, so that interpolating "between" those two gives NaN, the value where
// the axis has no pair around a point.  `hint_1` and `hint_2` are where the
// two searches of the axis start (any value in [0, n_ref] gives the same
// results); the kernel leaves them where the row's last searches ended.
struct RowTask {
    const double* j;  // the requested channel energies, n_req of them, contiguous
    index_t n_req;
    const RowRegions* regions;
    const double* x;
    index_t n_ref;
    bool x_ascending;  // and free of NaN
    // Where x_ascending: the n_ref entries of x followed by kSearchPadding
    // times +infinity, which no energy is above.
    const double* x_padded;
    const double* y_1;
    const double* y_2;
    double E_p, low_E, high_E;
    index_t hint_1, hint_2;
    ChannelBlock* block;
    double* row;  // receives the n_req values, contiguous
};

// The entries of one built row that are kept: row[c] / divisor for the
// channels c from `from` on where that quotient is above 1e-12, appended
// with c to `indices` and `values` at `count`, up to `capacity` entries.
// Every channel position of the row fits an int32.
struct KeepTask {
    const double* row;
    index_t n;
    double divisor;
    std::int32_t* indices;
    double* values;
    index_t capacity;
    index_t count;
};

// The kernels of one instruction set.
struct Kernels {
    const char* isa;
    // Fills task.row (see interpolate_row below).
    void (*interpolate_row)(RowTask&);
    // Keeps entries from channel `from` on; returns the channel where it
    // stopped: n when the row is done, less when the outputs are full.
    index_t (*keep_entries)(KeepTask&, index_t from);
    // NumPy's pairwise sum of n contiguous doubles, NaN read as +0.0.
    double (*nansum)(const double*, index_t);
};

#if defined(__x86_64__)
extern const Kernels kAvx2Kernels, kAvx512Kernels;
#endif

inline namespace KESTRO_ISA_NS {

using namespace simd::vocabulary;

// ===========================================================================
// Searches of an axis

// The first i for which E > array[i] does not hold, scanning from index 0;
// -1 when there is none (also for an empty array).  The comparison is
// ordered, so a NaN on either side stops the scan.  On an ascending array
// this is the first entry at or above E.  O(n).
[[gnu::always_inline]] inline index_t find_index_from_energy(double E, const double* array,
                                                             index_t n) {
    for (index_t i = 0; i < n; ++i)
        if (!(E > array[i])) return i;
    return -1;
}

// find_index_from_energy over one array, many times.  On an ascending,
// NaN-free array it tries the index of the previous search and the next,
// then gallops from there and bisects (O(log d) for a distance d from that
// index); otherwise it scans as find_index_from_energy does.  Both give the
// same index for every E.
struct AxisSearch {
    const double* array;
    index_t size;
    bool ascending;
    index_t hint;  // in [0, size]; any value gives the same results

    [[gnu::always_inline]] index_t find(double E) {
        if (!ascending) return find_index_from_energy(E, array, size);
        // Mostly the answer is the previous one or the next: the index r
        // with !(E > array[r]) and E > array[r - 1] (r == n: E > array[n - 1]).
        const index_t n = size, h = hint;
        if (h < n) {
            if (!(E > array[h])) {
                if (h == 0 || E > array[h - 1]) return h;
            } else if (h + 1 == n || !(E > array[h + 1])) {
                hint = h + 1;
                return h + 1 == n ? -1 : h + 1;
            }
        } else if (n == 0 || E > array[n - 1]) {
            return -1;
        }
        const index_t r = frame::gallop(n, hint, [this, E](index_t i) { return E > array[i]; });
        hint = r;
        return r == n ? -1 : r;
    }
};

// The index i of the reference axis pair (i - 1, i) around the mapped energy
// e: the first entry at or above e, or n_ref + 1 (the NaN pair of RowTask)
// where that is 0 or -1 (e at or below the first entry, above the last, or
// NaN).  A NaN finds 0 in every search; it is answered here so that it does
// not move the search's starting point.
[[gnu::always_inline]] inline index_t axis_pair(double e, AxisSearch& axis) {
    const index_t i = e != e ? 0 : axis.find(e);
    return i <= 0 ? axis.size + 1 : i;
}

// ===========================================================================
// Lanes

template <int W>
[[gnu::always_inline]] inline bool all_lanes(Mask<W> m) {
    return simd::detail::all_lanes<W>(m);
}

template <int W>
[[gnu::always_inline]] inline Mask<W> splat_mask(std::int64_t v) {
    Mask<W> r;
    for (int i = 0; i < W; ++i) r[i] = v;
    return r;
}

// base[i[lane]] in every lane.  (AVX2's gather instruction measured slower
// than loading the lanes one by one; AVX-512's faster.)
template <int W>
[[gnu::always_inline]] inline Vec<W> gather(const double* base, const index_t* i) {
#if defined(__x86_64__) && defined(__AVX512F__)
    // (The masked form: GCC 12's unmasked one reads an undefined source.)
    if constexpr (W == 8)
        return (Vec<W>)_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff,
                                                _mm512_loadu_si512(i), base, 8);
#endif
    Vec<W> v;
    for (int l = 0; l < W; ++l) v[l] = base[i[l]];
    return v;
}

// The reference axis pairs of W mapped energies e on an ascending, NaN-free
// axis (x_padded of RowTask, n entries), all at once, where the answers
// lie in a window of K = 3W/2 entries from `base`: the index of each lane
// is base plus the number of window entries below its energy, which is the
// first entry at or above it exactly when the energy is above the entry
// before the window (base - 1) and not above the window's last.  Lanes
// whose energy is NaN take no part and have no pair.  Sets `pairs` (as
// axis_pair() gives them) and `base` to the last lane's index, and returns
// true; false, with nothing changed, where some lane's answer lies outside
// the window.
template <int W>
[[gnu::always_inline]] inline bool window_search(Vec<W> e, const double* x_padded, index_t n,
                                                 index_t& base, Mask<W>& pairs) {
    constexpr int K = 3 * W / 2;
    static_assert(K <= kSearchPadding);
    const index_t b = base;
    const Mask<W> number = (Mask<W>)(e == e);
    if (b > 0 && !all_lanes<W>((Mask<W>)(e > splat<W>(x_padded[b - 1])) | ~number)) return false;
    Mask<W> below = splat_mask<W>(0);  // minus the number of window entries below e
#pragma GCC unroll 16
    for (int m = 0; m < K; ++m) below += (Mask<W>)(e > splat<W>(x_padded[b + m]));
    if (!all_lanes<W>(below > splat_mask<W>(-K))) return false;
    const Mask<W> i = splat_mask<W>(b) - below;
    pairs = ((i == splat_mask<W>(0)) | (i == splat_mask<W>(n)) | ~number) ? splat_mask<W>(n + 1)
                                                                          : i;
    base = i[W - 1];  // (a NaN lane's is base itself)
    return true;
}

// Whether each lane's value v satisfies v > 1e-12, decided on its bits so
// that no floating-point exception is raised (an ordered comparison raises
// "invalid" for a NaN): read as unsigned integers, the doubles above 1e-12
// up to +infinity are exactly those in (bits(1e-12), bits(+inf)]; negative
// values and -0.0 have the sign bit and lie above that range, and so does
// every NaN.
inline constexpr std::uint64_t kKeepAbove = 0x3d719799812dea11;  // 1e-12
inline constexpr std::uint64_t kInfinity = 0x7ff0000000000000;
static_assert(kKeepAbove < kInfinity);

[[gnu::always_inline]] inline bool kept(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b - (kKeepAbove + 1) <= kInfinity - (kKeepAbove + 1);
}

template <int W>
[[gnu::always_inline]] inline Mask<W> kept(Vec<W> v) {
    const Bits<W> b = (Bits<W>)v - (kKeepAbove + 1);
    return (Mask<W>)(b <= (kInfinity - (kKeepAbove + 1)));
}

// ===========================================================================
// The channel loop

// Fills row[c] for every channel c of the requested axis with the value at
// channel energy j_k = j[c]:
//   1. k = the first entry of E_i_regions at or above j_k (scan from 0);
//   2. t = (j_k - E_i[k-1]) / (E_i[k] - E_i[k-1]), the relative place in region k;
//   3. e1 = E_1[k-1] + t * (E_1[k] - E_1[k-1]), e2 likewise (not fused);
//   4. y1, y2 = the reference rows interpolated at e1, e2 on the reference
//      axis: ((y[i] - y[i-1]) * (e - x[i-1])) / (x[i] - x[i-1]) + y[i-1]
//      with x[i] the first axis entry at or above e, NaN where there is no
//      such pair;
//   5. ((y2 - y1) * (E_i - E_1)) / (E_2 - E_1) + y1.
// A channel with no region below it (k is 0, or no entry is at or above
// j_k, or j_k is NaN) is NaN, like a point off the reference axis; so is a
// channel where either side is NaN, whatever its weight.
//
// Blocks of kBlock channels go through three passes, W channels at a time:
// their regions (by comparing with every boundary, last to first) and the
// mapped energies; the searches of the reference axis (window_search where
// the answers lie close together, as they do where the mapped energies
// ascend, else one channel at a time); the interpolation on the axis and in
// energy.  The lanes past the end of the row hold a NaN channel energy,
// which has no region: they search nothing and are not stored.
// O(n_req * n_reg) plus the searches.  Touches no Python object, cannot
// fail, allocates nothing.
template <int W>
void interpolate_row(RowTask& t) {
    const RowRegions& r = *t.regions;
    const int n = r.n;
    ChannelBlock& b = *t.block;
    AxisSearch axis_1{t.x, t.n_ref, t.x_ascending, t.hint_1};
    AxisSearch axis_2{t.x, t.n_ref, t.x_ascending, t.hint_2};
    const Vec<W> dE = splat<W>(t.E_p - t.low_E), dE_12 = splat<W>(t.high_E - t.low_E);
    const double* x = t.x;
    const double* y_1 = t.y_1;
    const double* y_2 = t.y_2;
    const double nan = __builtin_nan("");

    for (index_t base = 0; base < t.n_req; base += kBlock) {
        const index_t m = t.n_req - base < kBlock ? t.n_req - base : kBlock;
        const index_t m_lanes = (m + W - 1) / W * W;
        const double* j = t.j + base;

        // 1 to 3: the region of each channel and its mapped energies.
        for (index_t c = 0; c < m_lanes; c += W) {
            const Vec<W> j_k = c + W <= m ? load<W>(j + c) : load_first<W>(j + c, int(m - c), nan);
            // The first k with !(j_k > E_i[k]); n where there is none.
            Mask<W> k = splat_mask<W>(n);
            for (int s = n - 1; s >= 0; --s)
                k = (Mask<W>)(j_k > splat<W>(r.E_i[s])) ? k : splat_mask<W>(s);
            k = k == splat_mask<W>(n) ? splat_mask<W>(0) : k;
            Vec<W> lo_i, w_i, lo_1, w_1, lo_2, w_2;
            const std::int64_t k0 = k[0];
            if (all_lanes<W>(k == splat_mask<W>(k0))) {
                lo_i = splat<W>(r.lo_i[k0]);
                w_i = splat<W>(r.w_i[k0]);
                lo_1 = splat<W>(r.lo_1[k0]);
                w_1 = splat<W>(r.w_1[k0]);
                lo_2 = splat<W>(r.lo_2[k0]);
                w_2 = splat<W>(r.w_2[k0]);
            } else {
                for (int l = 0; l < W; ++l) {
                    const std::int64_t s = k[l];
                    lo_i[l] = r.lo_i[s];
                    w_i[l] = r.w_i[s];
                    lo_1[l] = r.lo_1[s];
                    w_1[l] = r.w_1[s];
                    lo_2[l] = r.lo_2[s];
                    w_2[l] = r.w_2[s];
                }
            }
            const Vec<W> t_k = (j_k - lo_i) / w_i;
            store<W>(b.e_1 + c, lo_1 + t_k * w_1);
            store<W>(b.e_2 + c, lo_2 + t_k * w_2);
        }

        // 4. The reference axis pairs: W channels at a time where their
        // answers lie close together on an ascending axis, else one by one.
        // (Two lanes do better one by one: SSE2 has no 64-bit comparison.)
        if (t.x_ascending && W >= 4) {
            for (index_t c = 0; c < m_lanes; c += W) {
                Mask<W> pairs;
                if (window_search<W>(load<W>(b.e_1 + c), t.x_padded, t.n_ref, axis_1.hint,
                                     pairs)) {
                    std::memcpy(b.i_1 + c, &pairs, sizeof pairs);
                } else {
                    for (int l = 0; l < W; ++l) b.i_1[c + l] = axis_pair(b.e_1[c + l], axis_1);
                }
                if (window_search<W>(load<W>(b.e_2 + c), t.x_padded, t.n_ref, axis_2.hint,
                                     pairs)) {
                    std::memcpy(b.i_2 + c, &pairs, sizeof pairs);
                } else {
                    for (int l = 0; l < W; ++l) b.i_2[c + l] = axis_pair(b.e_2[c + l], axis_2);
                }
            }
        } else {
            for (index_t c = 0; c < m_lanes; ++c) {
                b.i_1[c] = axis_pair(b.e_1[c], axis_1);
                b.i_2[c] = axis_pair(b.e_2[c], axis_2);
            }
        }

        // 4, 5. Interpolation on the reference axis, then in energy.
        for (index_t c = 0; c < m_lanes; c += W) {
            const index_t* p = b.i_1 + c;
            const index_t* q = b.i_2 + c;
            index_t p0[W], q0[W];
            for (int l = 0; l < W; ++l) {
                p0[l] = p[l] - 1;
                q0[l] = q[l] - 1;
            }
            const Vec<W> x1_0 = gather<W>(x, p0), x1_1 = gather<W>(x, p);
            const Vec<W> y1_0 = gather<W>(y_1, p0), y1_1 = gather<W>(y_1, p);
            const Vec<W> x2_0 = gather<W>(x, q0), x2_1 = gather<W>(x, q);
            const Vec<W> y2_0 = gather<W>(y_2, q0), y2_1 = gather<W>(y_2, q);
            const Vec<W> y1 = ((y1_1 - y1_0) * (load<W>(b.e_1 + c) - x1_0)) / (x1_1 - x1_0) + y1_0;
            const Vec<W> y2 = ((y2_1 - y2_0) * (load<W>(b.e_2 + c) - x2_0)) / (x2_1 - x2_0) + y2_0;
            const Vec<W> v = ((y2 - y1) * dE) / dE_12 + y1;
            if (c + W <= m) store<W>(t.row + base + c, v);
            else store_first<W>(t.row + base + c, v, int(m - c));
        }
    }
    t.hint_1 = axis_1.hint;
    t.hint_2 = axis_2.hint;
}

// ===========================================================================
// The NaN-ignoring sum

template <int W>
[[gnu::always_inline]] inline Vec<W> nan_to_zero(Vec<W> v) {
    return (Mask<W>)(v == v) ? v : splat<W>(0.0);
}

[[gnu::always_inline]] inline double nan_to_zero(double v) { return v == v ? v : 0.0; }

// NumPy's pairwise summation of float64, with every NaN read as +0.0 (what
// numpy.nansum sums):
//   n < 8         the elements one after another onto -0.0;
//   n <= 128      eight accumulators r[0..7] started with the first eight
//                 elements, element i + u added to r[u] for each whole
//                 group of eight, then ((r0 + r1) + (r2 + r3)) +
//                 ((r4 + r5) + (r6 + r7)), then the remaining elements
//                 one after another;
//   otherwise     the sums of the first n2 and the other n - n2 elements,
//                 n2 = n / 2 rounded down to a multiple of 8.
// The accumulators are held in vectors of W lanes, each lane one
// accumulator, so the order of the additions is the scalar one.
// (A sum started on -0.0 rather than +0.0 differs only when it is zero.)
template <int W>
double nansum(const double* a, index_t n) {
    static_assert(8 % W == 0);
    constexpr int kVectors = 8 / W;
    if (n < 8) {
        double res = -0.0;
        for (index_t i = 0; i < n; ++i) res += nan_to_zero(a[i]);
        return res;
    }
    if (n <= 128) {
        Vec<W> r[kVectors];
        for (int u = 0; u < kVectors; ++u) r[u] = nan_to_zero<W>(load<W>(a + u * W));
        index_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int u = 0; u < kVectors; ++u) r[u] += nan_to_zero<W>(load<W>(a + i + u * W));
        double s[8];
        for (int u = 0; u < kVectors; ++u) store<W>(s + u * W, r[u]);
        double res = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
        for (; i < n; ++i) res += nan_to_zero(a[i]);
        return res;
    }
    index_t n2 = n / 2;
    n2 -= n2 % 8;
    return nansum<W>(a, n2) + nansum<W>(a + n2, n - n2);
}

// ===========================================================================
// Keeping the entries

// KeepTask from channel `from` on (see Kernels::keep_entries).  The only
// floating-point operations are the divisions row[c] / divisor, so the
// exceptions raised are exactly those of dividing the channels one by one
// (the lanes past the end of the row divide a quiet NaN, which raises
// none).  A group of W quotients is written only where W entries fit.
template <int W>
index_t keep_entries(KeepTask& t, index_t from) {
    const Vec<W> divisor = splat<W>(t.divisor);
    index_t count = t.count;
    index_t c = from;
    for (; c + W <= t.n; c += W) {
        if (t.capacity - count < W) break;
        const Vec<W> v = load<W>(t.row + c) / divisor;
        const Mask<W> keep = kept<W>(v);
#if defined(__x86_64__) && defined(__AVX512F__)
        if constexpr (W == 8) {
            const __mmask8 bits = _mm512_movepi64_mask((__m512i)keep);
            const __m256i channels = _mm256_add_epi32(_mm256_set1_epi32(int(c)),
                                                      _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            _mm512_storeu_pd(t.values + count, _mm512_maskz_compress_pd(bits, (__m512d)v));
            _mm256_storeu_si256((__m256i*)(t.indices + count),
                                _mm256_maskz_compress_epi32(bits, channels));
            count += __builtin_popcount(bits);
            continue;
        }
#endif
        if (all_lanes<W>(keep)) {
            store<W>(t.values + count, v);
            for (int l = 0; l < W; ++l) t.indices[count + l] = std::int32_t(c + l);
            count += W;
        } else {
            for (int l = 0; l < W; ++l) {
                if (!keep[l]) continue;
                t.values[count] = v[l];
                t.indices[count] = std::int32_t(c + l);
                ++count;
            }
        }
    }
    if (c + W > t.n && c < t.n && t.capacity - count >= t.n - c) {
        // The last channels, fewer than W.
        const int lanes = int(t.n - c);
        const Vec<W> v = load_first<W>(t.row + c, lanes, __builtin_nan("")) / divisor;
        for (int l = 0; l < lanes; ++l) {
            if (!kept(v[l])) continue;
            t.values[count] = v[l];
            t.indices[count] = std::int32_t(c + l);
            ++count;
        }
        c = t.n;
    }
    t.count = count;
    return c;
}

// The table of this instruction set's kernels.
template <int W>
constexpr Kernels kernels(const char* isa) {
    return {isa, &interpolate_row<W>, &keep_entries<W>, &nansum<W>};
}

}  // namespace KESTRO_ISA_NS
}  // namespace kestro::rowblend
