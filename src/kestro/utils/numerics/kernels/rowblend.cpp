// rowblend: detector response rows for requested incident energies, built
// region by region from the rows of a reference response matrix.
//
// A response is divided into regions by its region vector: zero, the
// backscatter peak, the Compton edge, a 10 keV window on either side of
// the photopeak, optionally the single- and double-escape peaks, and the
// top of the channel axis.  The region vector of a requested energy is
// interpolated linearly between those of the two bracketing reference
// energies; every requested channel is mapped to the same relative place
// in the same region of both reference rows, and the two values found
// there are blended linearly in energy.  Moving structures (backscatter,
// Compton edge, photopeak, escape peaks) are thereby shifted, not smeared.
//
// All energies are in keV; the electron rest energy is exactly 511.
#include "frame/frame.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using kestro::frame::index_t;
using kestro::frame::Strided;
using kestro::frame::Strided2D;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();  // 0x7ff8000000000000
constexpr int kMaxRegions = 8;

// ===========================================================================
// Kernels

// The first i for which E > array[i] does not hold, scanning from index 0;
// -1 when there is none (also for an empty array).  The comparison is
// ordered, so a NaN on either side stops the scan.  On an ascending array
// this is the first entry at or above E.  O(n).
index_t find_index_from_energy(double E, Strided<double> array) {
    for (index_t i = 0; i < array.size; ++i)
        if (!(E > array.load(i))) return i;
    return -1;
}

// True when every entry is a number and none is below its predecessor.
// On such an array "E > array[i]" holds for a prefix of the indices and
// fails for the rest, for every E (NaN included: it holds nowhere), so a
// bisection finds the same index as the scan above.
bool ascending_without_nan(Strided<double> array) {
    double prev = -std::numeric_limits<double>::infinity();
    for (index_t i = 0; i < array.size; ++i) {
        const double v = array.load(i);
        if (!(prev <= v)) return false;  // also false for a NaN v
        prev = v;
    }
    return true;
}

// find_index_from_energy over one array, many times.  On an ascending,
// NaN-free array it gallops from the index of the previous search and then
// bisects (O(log d) for a distance d from that index); otherwise it scans
// as find_index_from_energy does.  Both give the same index for every E.
struct AxisSearch {
    Strided<double> array;
    bool ascending = false;
    index_t hint = 0;  // in [0, size]; any value gives the same results

    AxisSearch(Strided<double> a, bool is_ascending) : array(a), ascending(is_ascending) {}

    index_t find(double E) {
        if (!ascending) return find_index_from_energy(E, array);
        // Mostly the answer is the previous one or the next: the index r
        // with !(E > array[r]) and E > array[r - 1] (r == n: E > array[n - 1]).
        const index_t n = array.size, h = hint;
        if (h < n) {
            if (!below(E, h)) {
                if (h == 0 || below(E, h - 1)) return h;
            } else if (h + 1 == n || !below(E, h + 1)) {
                hint = h + 1;
                return h + 1 == n ? -1 : h + 1;
            }
        } else if (n == 0 || below(E, n - 1)) {
            return -1;
        }
        const index_t r = partition_point(E);
        hint = r;
        return r == n ? -1 : r;
    }

private:
    bool below(double E, index_t i) const { return E > array.load(i); }

    // The first i in [0, n) with !(E > array[i]), or n.
    index_t partition_point(double E) const {
        return kestro::frame::gallop(array.size, hint, [&](index_t i) { return below(E, i); });
    }
};

// The backscatter peak of a photopeak energy: E_p / (1 + (E_p + E_p) / 511).
inline double get_backscatter_E(double E_p) { return E_p / (1.0 + (E_p + E_p) / 511.0); }

// The region vectors of one row to build: E_1 (lower reference energy),
// E_2 (upper) and E_i (the requested energy), matched by position, and per
// region k (1 <= k < n) its lower boundary and width in each vector, in
// table slot k.  A width is the subtraction regions[k] - regions[k - 1]
// that the point interpolation makes, done once.  Slot 0 stands for "no
// region": a NaN lower boundary, which makes the channel NaN.
struct RowRegions {
    int n = 0;
    double E_1[kMaxRegions], E_2[kMaxRegions], E_i[kMaxRegions];
    bool ascending = false;  // E_i ascending and NaN-free
    double lo_i[kMaxRegions], w_i[kMaxRegions];
    double lo_1[kMaxRegions], w_1[kMaxRegions];
    double lo_2[kMaxRegions], w_2[kMaxRegions];
};

// E_i_regions = w * (E_2_regions - E_1_regions) + E_1_regions, element by
// element in this order, w being the blend weight (E_i - E_1) / (E_2 - E_1).
void blend_regions(RowRegions& r, double w) {
    for (int k = 0; k < r.n; ++k) r.E_i[k] = w * (r.E_2[k] - r.E_1[k]) + r.E_1[k];
}

// The tables of the channel loop, from the three region vectors.
void tabulate_regions(RowRegions& r) {
    r.ascending = true;
    for (int k = 0; k < r.n; ++k)
        if (!(r.E_i[k] == r.E_i[k]) || (k > 0 && !(r.E_i[k - 1] <= r.E_i[k])))
            r.ascending = false;
    r.lo_i[0] = kNaN;
    r.w_i[0] = 1.0;
    r.lo_1[0] = r.w_1[0] = r.lo_2[0] = r.w_2[0] = 0.0;
    for (int k = 1; k < r.n; ++k) {
        r.lo_i[k] = r.E_i[k - 1];
        r.w_i[k] = r.E_i[k] - r.E_i[k - 1];
        r.lo_1[k] = r.E_1[k - 1];
        r.w_1[k] = r.E_1[k] - r.E_1[k - 1];
        r.lo_2[k] = r.E_2[k - 1];
        r.w_2[k] = r.E_2[k] - r.E_2[k - 1];
    }
}

// The region of channel energy j: the first k with !(j > E[k]), scanning
// from 0; n when there is none.  On ascending, NaN-free boundaries the
// previous channel's region is tried first (`hint`), which finds the same k.
inline int region_of(double j, const RowRegions& r, int& hint) {
    const double* E = r.E_i;
    const int n = r.n;
    if (r.ascending) {
        const int h = hint;
        if ((h == n || !(j > E[h])) && (h == 0 || j > E[h - 1])) return h;
    }
    int k = 0;
    while (k < n && j > E[k]) ++k;
    hint = k;
    return k;
}

using kestro::frame::load_pair;
using kestro::frame::Pair;
using kestro::frame::RawArray;
using kestro::frame::store_pair;

// ((y2 - y1) * (x - x1)) / (x2 - x1) + y1, in this order, per lane; no guard,
// x2 == x1 gives an infinity or NaN.
inline Pair linear_interpolation(Pair x, Pair x1, Pair x2, Pair y1, Pair y2) {
    return ((y2 - y1) * (x - x1)) / (x2 - x1) + y1;
}

// The reference axis and the normalised reference rows as the channel loop
// reads them: contiguous, n_ref entries followed by two more at n_ref and
// n_ref + 1 (axis 0 and 1, rows NaN and NaN).  Interpolating "between"
// those two gives NaN, the value where the axis has no pair around a point.
inline index_t no_pair(index_t n_ref) { return n_ref + 1; }

// The index i of the reference axis pair (i - 1, i) around the mapped
// energy e: the first entry at or above e, or no_pair where that is 0 or
// -1 (e at or below the first entry, above the last, or NaN).
inline index_t axis_pair(double e, AxisSearch& axis) {
    // A NaN finds 0 (or -1 on an empty axis) in every search; answer it
    // here so that it does not move the search's starting point.
    const index_t i = e != e ? 0 : axis.find(e);
    return i <= 0 ? no_pair(axis.array.size) : i;
}

constexpr index_t kBlock = 256;  // channels per pass; even

// The working values of one block of channels.  About 10 KiB: allocated
// once per call, not on the stack of the calling thread.
struct ChannelBlock {
    double j[kBlock];                // channel energy
    int k[kBlock];                   // its region (table slot; 0 for none)
    double e_1[kBlock], e_2[kBlock];  // the channel mapped into each reference row
    index_t i_1[kBlock], i_2[kBlock];  // the reference axis pair around each
    double v[kBlock];                // results
};

// Fills row[c] for every channel c of the requested axis with the value
// at channel energy j_k = requested_E_axis[c]:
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
// x, y_1 and y_2 are laid out as no_pair() describes; axis_1 and axis_2
// search x's first n_ref entries (one per reference row, each keeping its
// own starting point).  The branching steps (1, the searches of 4) and the
// arithmetic run as separate passes over blocks of channels.
// O(n_req * n_reg) plus the searches.  Touches no Python object and cannot
// fail.
void interpolate_response_row(double E_p, Strided<double> requested_E_axis, double low_E,
                              double high_E, const RowRegions& r, AxisSearch& axis_1,
                              AxisSearch& axis_2, const double* x, const double* y_1,
                              const double* y_2, ChannelBlock& b, Strided<double> row) {
    const index_t none = no_pair(axis_1.array.size);
    const Pair dE = {E_p - low_E, E_p - low_E};
    const Pair dE_12 = {high_E - low_E, high_E - low_E};
    int k_hint = 0;
    for (index_t base = 0; base < requested_E_axis.size; base += kBlock) {
        const index_t m = requested_E_axis.size - base < kBlock ? requested_E_axis.size - base
                                                                 : kBlock;
        const index_t m_even = m + (m & 1);
        // 1. The region of each channel.
        for (index_t c = 0; c < m; ++c) {
            const double j_k = requested_E_axis.load(base + c);
            const int k = region_of(j_k, r, k_hint);
            b.j[c] = j_k;
            b.k[c] = k == r.n ? 0 : k;
        }
        if (m != m_even) {  // the idle lane of an odd block
            b.j[m] = 0.0;
            b.k[m] = 0;
        }
        // 2, 3. The mapped energies.
        for (index_t c = 0; c < m_even; c += 2) {
            const int k0 = b.k[c], k1 = b.k[c + 1];
            const Pair lo_i = {r.lo_i[k0], r.lo_i[k1]}, w_i = {r.w_i[k0], r.w_i[k1]};
            const Pair lo_1 = {r.lo_1[k0], r.lo_1[k1]}, w_1 = {r.w_1[k0], r.w_1[k1]};
            const Pair lo_2 = {r.lo_2[k0], r.lo_2[k1]}, w_2 = {r.w_2[k0], r.w_2[k1]};
            const Pair t = (load_pair(b.j + c) - lo_i) / w_i;
            store_pair(b.e_1 + c, lo_1 + t * w_1);
            store_pair(b.e_2 + c, lo_2 + t * w_2);
        }
        // 4. The reference axis pairs.
        for (index_t c = 0; c < m; ++c) {
            b.i_1[c] = axis_pair(b.e_1[c], axis_1);
            b.i_2[c] = axis_pair(b.e_2[c], axis_2);
        }
        if (m != m_even) b.i_1[m] = b.i_2[m] = none;
        // 4, 5. Interpolation on the reference axis, then in energy.
        for (index_t c = 0; c < m_even; c += 2) {
            const index_t p = b.i_1[c], q = b.i_1[c + 1];
            const Pair y1 = linear_interpolation(load_pair(b.e_1 + c), Pair{x[p - 1], x[q - 1]},
                                                  Pair{x[p], x[q]},
                                                  Pair{y_1[p - 1], y_1[q - 1]},
                                                  Pair{y_1[p], y_1[q]});
            const index_t u = b.i_2[c], w = b.i_2[c + 1];
            const Pair y2 = linear_interpolation(load_pair(b.e_2 + c), Pair{x[u - 1], x[w - 1]},
                                                  Pair{x[u], x[w]},
                                                  Pair{y_2[u - 1], y_2[w - 1]},
                                                  Pair{y_2[u], y_2[w]});
            store_pair(b.v + c, ((y2 - y1) * dE) / dE_12 + y1);
        }
        for (index_t c = 0; c < m; ++c) row.store(base + c, b.v[c]);
    }
}

// The entries of one built row that are kept: after dividing by `divisor`
// (the NaN-ignoring sum of the row), those above 1e-12, appended with their
// channel positions to `indices` and `values` at `count`.  NaN, zero,
// negative and tiny values fail the (ordered) comparison.  Starts at channel
// `from` and returns where it stopped: row.size when the row is done, less
// when the outputs are full (`count` reached their length), so the caller
// can make room and go on from there.  `scratch` holds kBlock values.  The
// divisions raise exactly the floating-point exceptions of dividing the
// row's channels one by one (an odd block's idle lane divides a quiet NaN,
// which raises none).  `status` reports a channel position beyond int32.
index_t keep_row_entries(Strided<double> row, double divisor, index_t from, double* scratch,
                         Strided<std::int32_t> indices, Strided<double> values, index_t& count,
                         kestro::frame::Status& status) {
    status = {};
    const Pair dd = {divisor, divisor};
    const index_t capacity = indices.size < values.size ? indices.size : values.size;
    for (index_t base = from; base < row.size; base += kBlock) {
        const index_t m = row.size - base < kBlock ? row.size - base : kBlock;
        const index_t m_even = m + (m & 1);
        for (index_t c = 0; c < m; ++c) scratch[c] = row.load(base + c);
        if (m != m_even) scratch[m] = kNaN;
        for (index_t c = 0; c < m_even; c += 2) store_pair(scratch + c, load_pair(scratch + c) / dd);
        for (index_t c = 0; c < m; ++c) {
            if (!(scratch[c] > 1e-12)) continue;
            if (count == capacity) return base + c;
            if (base + c > INT32_MAX) {
                status = kestro::frame::Status::overflow(
                    "channel positions above 2147483647 do not fit the int32 indices of the "
                    "result");
                return base + c;
            }
            indices.store(count, static_cast<std::int32_t>(base + c));
            values.store(count, scratch[c]);
            ++count;
        }
    }
    return row.size;
}

// Copies the first n elements of one strided array into another.
template <class T>
void copy_elements(Strided<T> from, Strided<T> to, index_t n) {
    if (n > 0 && from.contiguous() && to.contiguous()) {
        std::memcpy(to.data, from.data, static_cast<std::size_t>(n) * sizeof(T));
        return;
    }
    for (index_t i = 0; i < n; ++i) to.store(i, from.load(i));
}

// ===========================================================================
// NumPy helpers of the driver

namespace fr = kestro::frame;

// A new read-only one-dimensional float64 array over n elements at `data`
// with `stride` bytes between them, keeping `base` (the exporter of that
// memory) alive.  Lets NumPy reduce one row of a matrix argument without a
// copy and without going through the argument's own indexing.
fr::Ref float64_row_array(PyObject* base, char* data, index_t n, index_t stride) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    npy_intp strides[1] = {static_cast<npy_intp>(stride)};
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (!descr) return {};
    fr::Ref arr = fr::Ref::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, data, 0, nullptr));
    if (!arr) return {};
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), Py_NewRef(base)) < 0)
        return {};
    return arr;
}

// The float value of a NumPy reduction's result.
bool as_double(const fr::Ref& obj, double* out) {
    if (!obj) return false;
    const double v = PyFloat_AsDouble(obj.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Copies `n` float64 values out of the result of a NumPy operation.
bool copy_float64_result(const fr::Ref& obj, double* out, index_t n) {
    if (!obj) return false;
    fr::Buffer b;
    if (!b.acquire(obj.get(), fr::kFloat64T, 1, false)) return false;
    if (b.size() < n) {
        PyErr_SetString(PyExc_ValueError, "a NumPy operation returned an array of another length");
        return false;
    }
    const Strided<double> v = b.strided<double>();
    for (index_t c = 0; c < n; ++c) out[c] = v.load(c);
    return true;
}

// The floating-point exceptions that NumPy reports for its operations
// (as warnings, or errors under np.errstate).
constexpr int kNumpyExceptions = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;

// Runs `work` with those exceptions cleared and returns the ones it raised.
// Out of line, so that the work's loads and stores stay between the two
// calls.  Where the driver divides and blends natively, an operation that
// raised any of them is done again by NumPy itself, which then warns or
// raises exactly as np.errstate says.
template <class Work>
[[gnu::noinline]] int exceptions_raised_by(Work&& work) {
    std::feclearexcept(kNumpyExceptions);
    work();
    return std::fetestexcept(kNumpyExceptions);
}

// ===========================================================================
// Bindings

// The int 0 that opens every region vector (and the module's only constant).
PyObject* g_zero = nullptr;

bool make_constants(PyObject*) {
    if (!g_zero) g_zero = PyLong_FromLong(0);
    return g_zero != nullptr;
}

// The region vector of E_p as a new list: [0, backscatter, compton, E_p - 10,
// E_p + 10, max_value], or with escape peaks those and E_p - 511, E_p - 1022
// (before max_value), sorted by the interpreter's list sort.
fr::Ref calculate_regions(double E_p, double max_value, bool has_escape_peaks) {
    const double backscatter = get_backscatter_E(E_p);
    const double compton = E_p - backscatter;
    const double bellow_peak = E_p - 10.0;
    const double above_peak = E_p + 10.0;
    double entries[kMaxRegions - 1] = {backscatter, compton, bellow_peak, above_peak};
    int n = 4;
    if (has_escape_peaks) {
        entries[n++] = E_p - 511.0;
        entries[n++] = E_p - 1022.0;
    }
    entries[n++] = max_value;

    fr::Ref list = fr::Ref::steal(PyList_New(n + 1));
    if (!list) return {};
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(g_zero));
    for (int i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(entries[i]);
        if (!f) return {};  // the list releases what it holds
        PyList_SET_ITEM(list.get(), i + 1, f);
    }
    if (has_escape_peaks && PyList_Sort(list.get()) < 0) return {};
    return list;
}

// The float64 values of a region vector (np.asarray(regions, dtype=float64)).
bool region_values(const fr::Ref& list, double* out, int* n) {
    if (!list) return false;
    const Py_ssize_t len = PyList_GET_SIZE(list.get());
    for (Py_ssize_t i = 0; i < len; ++i) {
        const double v = PyFloat_AsDouble(PyList_GET_ITEM(list.get(), i));
        if (v == -1.0 && PyErr_Occurred()) return false;
        out[i] = v;
    }
    *n = static_cast<int>(len);
    return true;
}

// calculate_regions(E_p, max_value, has_escape_peaks) -> the region vector.
PyObject* calculate_regions_impl(fr::Real<"E_p"> E_p, fr::Real<"max_value"> max_value,
                                 fr::Flag<"has_escape_peaks"> has_escape_peaks) {
    return calculate_regions(E_p.value, max_value.value, has_escape_peaks.value()).release();
}

// --- rowblend_cy: its parts --------------------------------------------------

using Matrix = fr::Array<"response_matrix", fr::kFloat64T, 2, fr::OnNone::Refuse>;
using RefIndices = fr::Array<"ref_indices", fr::kFloat64T, 1, fr::OnNone::Refuse>;
using RefAxis = fr::Array<"ref_E_axis", fr::kFloat64T, 1, fr::OnNone::Refuse>;
using RequestedIndices = fr::Array<"requested_indices", fr::kFloat64T, 1, fr::OnNone::Refuse>;
using RequestedAxis = fr::Array<"requested_E_axis", fr::kFloat64T, 1, fr::OnNone::Refuse>;

// NumPy's error for a writable buffer of a read-only array: the rows are
// built from views of some arguments that are taken writable.
bool check_writable(PyObject* array) {
    fr::Buffer writable;
    return writable.acquire(array, fr::kFloat64T, 1, true);
}

bool no_bracketing_pair(double E, Strided<double> ref_indices) {
    fr::Ref e = fr::Ref::steal(PyFloat_FromDouble(E));
    if (!e) return false;
    if (ref_indices.size == 0) {
        PyErr_Format(PyExc_ValueError,
                     "requested energy %R has no bracketing pair of reference energies: "
                     "ref_indices is empty",
                     e.get());
        return false;
    }
    fr::Ref first = fr::Ref::steal(PyFloat_FromDouble(ref_indices.load(0)));
    fr::Ref last = fr::Ref::steal(PyFloat_FromDouble(ref_indices.load(ref_indices.size - 1)));
    if (!first || !last) return false;
    PyErr_Format(PyExc_ValueError,
                 "requested energy %R has no bracketing pair of reference energies: "
                 "the valid range is (%R, %R]",
                 e.get(), first.get(), last.get());
    return false;
}

// high_row_i[i] for every requested energy: the upper of the two reference
// rows around it, 1 <= high <= n_rows - 1.  An energy without such a pair
// is refused.
bool find_brackets(Strided<double> ref_indices, Strided<double> requested_indices,
                   index_t* high_row_i) {
    AxisSearch search(ref_indices, ascending_without_nan(ref_indices));
    for (index_t i = 0; i < requested_indices.size; ++i) {
        const double E = requested_indices.load(i);
        const index_t h = search.find(E);
        if (h <= 0) return no_bracketing_pair(E, ref_indices);
        high_row_i[i] = h;
    }
    return true;
}

// The reference rows in use, each divided by its np.sum: its first n_ref
// entries, followed by the two NaN entries of no_pair().  Two slots:
// consecutive requested energies mostly share one or both rows, and a copy
// is the same bits whenever it is made.
//
// A plain ndarray's row is reduced through an ndarray over its memory and
// divided here, which is what indexing, np.sum and the division give it.  A
// division that raises a floating-point exception is made by NumPy instead,
// and such a row (or one whose sum is not finite, which np.sum may have
// warned about) is made afresh whenever it is needed again, so that every
// use warns as the design's sequence of NumPy calls does.  A subclass (a
// masked array, np.matrix, ...) is asked itself every time, as any Python
// code would: matrix[r], np.sum of that, and that divided by the sum.
class ReferenceRows {
public:
    ReferenceRows(PyObject* matrix_obj, const fr::Buffer& matrix, index_t n_ref)
        : matrix_obj_(matrix_obj), exact_(PyArray_CheckExact(matrix_obj)), matrix_(matrix),
          n_ref_(n_ref) {}

    bool allocate() { return slots_[0].allocate(n_ref_ + 2) && slots_[1].allocate(n_ref_ + 2); }

    // The normalised rows h - 1 and h (row h first); false with an
    // exception set.  Row h must exist in the matrix.
    bool get(index_t h, const double** low, const double** high) {
        if (h >= matrix_.shape(0)) {
            PyErr_Format(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd",
                         h, matrix_.shape(0));
            fr::add_note("argument 'response_matrix' of rowblend_cy needs a row for every "
                         "reference energy in ref_indices (got %zd rows)",
                         matrix_.shape(0));
            return false;
        }
        const int s_high = find_or_fill(h, h - 1, -1);
        if (s_high < 0) return false;
        const int s_low = find_or_fill(h - 1, -1, s_high);
        if (s_low < 0) return false;
        *low = slots_[s_low].data();
        *high = slots_[s_high].data();
        return true;
    }

private:
    // The slot of row r, filled now unless it holds r already; a slot that
    // holds row `keep` is left alone if possible, slot `busy` always.
    int find_or_fill(index_t r, index_t keep, int busy) {
        for (int s = 0; s < 2; ++s)
            if (row_of_[s] == r && reusable_[s]) return s;
        const int s = busy >= 0 ? 1 - busy : (row_of_[0] == keep && reusable_[0] ? 1 : 0);
        row_of_[s] = -1;
        double* out = slots_[s].data();
        bool reusable = false;
        if (exact_ ? !fill_exact(r, out, reusable) : !fill_through_subclass(r, out)) return -1;
        out[n_ref_] = out[n_ref_ + 1] = kNaN;
        row_of_[s] = r;
        reusable_[s] = reusable;
        return s;
    }

    bool fill_exact(index_t r, double* out, bool& reusable) {
        const Strided<double> row = matrix_.strided2d<double>().row(r);
        fr::Ref arr = float64_row_array(matrix_.exporter(), row.data, row.size, row.stride);
        if (!arr) return false;
        fr::Ref total_obj = fr::np_call(fr::id_sum, {arr.get()});
        double total;
        if (!as_double(total_obj, &total)) return false;
        const index_t n = n_ref_;
        const int raised = exceptions_raised_by([&] {
            for (index_t c = 0; c < n; ++c) out[c] = row.load(c) / total;
        });
        reusable = raised == 0 && std::isfinite(total);
        if (raised == 0) return true;
        return copy_float64_result(
            fr::Ref::steal(PyNumber_TrueDivide(arr.get(), total_obj.get())), out, n);
    }

    bool fill_through_subclass(index_t r, double* out) {
        fr::Ref index = fr::Ref::steal(PyLong_FromSsize_t(r));
        if (!index) return false;
        fr::Ref row = fr::Ref::steal(PyObject_GetItem(matrix_obj_, index.get()));
        if (!row) return false;
        fr::Ref total = fr::np_call(fr::id_sum, {row.get()});
        if (!total) return false;
        fr::Ref normalised = fr::Ref::steal(PyNumber_TrueDivide(row.get(), total.get()));
        if (!normalised) return false;
        fr::Buffer b;
        if (!b.acquire(normalised.get(), fr::kDouble, 1, true)) return false;
        if (b.size() < n_ref_) {
            PyErr_Format(PyExc_ValueError,
                         "a row of response_matrix has %zd entries, fewer than the %zd entries "
                         "of ref_E_axis",
                         b.size(), n_ref_);
            return false;
        }
        const Strided<double> v = b.strided<double>();
        for (index_t c = 0; c < n_ref_; ++c) out[c] = v.load(c);
        return true;
    }

    PyObject* matrix_obj_;
    bool exact_;
    const fr::Buffer& matrix_;
    index_t n_ref_;
    RawArray<double> slots_[2];
    index_t row_of_[2] = {-1, -1};
    bool reusable_[2] = {false, false};
};

// The region vectors of one row to build: those of its two reference
// energies, with escape peaks when low_E > 1022, and their blend for E,
// w * (high - low) + low with w = (E - low_E) / (high_E - low_E).  A blend
// that raises a floating-point exception is made by NumPy's array
// arithmetic instead.
bool row_regions(double E, double low_E, double high_E, double M, RowRegions& r) {
    const bool has_escape_peaks = low_E > 1022.0;
    fr::Ref low_list = calculate_regions(low_E, M, has_escape_peaks);
    if (!region_values(low_list, r.E_1, &r.n)) return false;
    fr::Ref high_list = calculate_regions(high_E, M, has_escape_peaks);
    int n_high;
    if (!region_values(high_list, r.E_2, &n_high)) return false;
    const double w = (E - low_E) / (high_E - low_E);
    if (exceptions_raised_by([&] { blend_regions(r, w); }) != 0) {
        fr::Ref low = fr::np_call(fr::id_asarray, {low_list.get()}, fr::id_float64);
        if (!low) return false;
        fr::Ref high = fr::np_call(fr::id_asarray, {high_list.get()}, fr::id_float64);
        if (!high) return false;
        fr::Ref w_obj = fr::Ref::steal(PyFloat_FromDouble(w));
        if (!w_obj) return false;
        fr::Ref difference = fr::Ref::steal(PyNumber_Subtract(high.get(), low.get()));
        if (!difference) return false;
        fr::Ref scaled = fr::Ref::steal(PyNumber_Multiply(w_obj.get(), difference.get()));
        if (!scaled) return false;
        if (!copy_float64_result(fr::Ref::steal(PyNumber_Add(scaled.get(), low.get())), r.E_i,
                                 r.n))
            return false;
    }
    tabulate_regions(r);
    return true;
}

// A one-dimensional result array created through np.empty that grows, with
// the interpreter lock held, by creating a longer one and copying what it
// holds.  finish() hands out an array of exactly the length used.
template <class T>
class ResultArray {
public:
    ResultArray(fr::Results& made, const fr::Identifier& dtype, const fr::ElemType& t)
        : made_(made), dtype_(dtype), t_(t) {}

    Strided<T> view() const { return buf_[cur_].template strided<T>(); }
    index_t capacity() const { return buf_[cur_].size(); }

    // Makes the length n, keeping the first `used` elements.
    bool resize(index_t n, index_t used) {
        const int next = 1 - cur_;
        arr_[next] = made_.vector(fr::id_empty, n, dtype_, t_, buf_[next]);
        if (!arr_[next]) return false;
        copy_elements(view(), buf_[next].template strided<T>(), used);
        buf_[cur_].release();
        arr_[cur_] = fr::Ref();
        cur_ = next;
        return true;
    }

    fr::Ref finish(index_t used) {
        if (!arr_[cur_] || capacity() != used) {
            if (!resize(used, used)) return {};
        }
        buf_[cur_].release();
        return std::move(arr_[cur_]);
    }

private:
    fr::Results& made_;
    const fr::Identifier& dtype_;
    const fr::ElemType& t_;
    fr::Ref arr_[2];
    fr::Buffer buf_[2];
    int cur_ = 0;
};

// The new length of the full result arrays: what the row being kept still
// needs, and for the rows after it as many entries as the rows before it
// kept on average (when every row keeps the same number, the arrays end
// exactly full and are handed out without a copy); at least 1.5 times the
// old length, so that the copies stay linear in the total.
index_t grown_capacity(index_t old, index_t count, index_t row_left, index_t kept_before,
                       index_t row, index_t n_out) {
    constexpr index_t kMax = PY_SSIZE_T_MAX;
    auto add = [](index_t a, index_t b) { return a > kMax - b ? kMax : a + b; };
    index_t n = add(count, row_left);
    if (row > 0) {
        const index_t per_row = kept_before / row + (kept_before % row != 0);
        const index_t rows_after = n_out - row - 1;
        const index_t more = per_row != 0 && rows_after > kMax / per_row ? kMax
                                                                          : per_row * rows_after;
        if (add(n, more) > n) n = add(n, more);
    }
    const index_t geometric = add(old, old / 2);
    if (geometric > n) n = geometric;
    return n < 16 ? 16 : n;
}

// The result as it grows row by row: offsets, and the channel positions and
// values of the kept entries.
class SparseRows {
public:
    SparseRows(fr::Results& made, index_t n_out)
        : made_(made), n_out_(n_out), indices_(made, fr::id_int32, fr::kInt32T),
          values_(made, fr::id_float64, fr::kFloat64T) {}

    bool allocate() {
        if (!offsets_.allocate(n_out_ + 1)) return false;
        offsets_[0] = 0;
        return true;
    }

    // Appends the entries of row i kept after dividing by `divisor`; ORs
    // the floating-point exceptions of the divisions into `raised`.
    bool keep(index_t i, Strided<double> row, double divisor, double* scratch, int& raised) {
        for (index_t j = 0;;) {
            fr::Status status;
            raised |= exceptions_raised_by([&] {
                j = keep_row_entries(row, divisor, j, scratch, indices_.view(), values_.view(),
                                     count_, status);
            });
            if (!fr::raise_status(status)) return false;
            if (j == row.size) return true;
            // Full: room for this row at least, and for the rows to come as
            // many entries as the finished rows kept on average.
            const index_t n = grown_capacity(indices_.capacity(), count_, row.size - j,
                                             offsets_[i], i, n_out_);
            if (!indices_.resize(n, count_) || !values_.resize(n, count_)) return false;
        }
    }
    void drop_row(index_t i) { count_ = offsets_[i]; }
    void end_row(index_t i) { offsets_[i + 1] = count_; }

    // (offsets int64, indices int32, values float64), made through np.empty.
    PyObject* finish() {
        fr::Buffer offsets_buf;
        fr::Ref offsets =
            made_.vector(fr::id_empty, n_out_ + 1, fr::id_int64, fr::kInt64T, offsets_buf);
        if (!offsets) return nullptr;
        copy_elements(Strided<std::int64_t>{reinterpret_cast<char*>(offsets_.data()),
                                            n_out_ + 1, sizeof(std::int64_t)},
                      offsets_buf.strided<std::int64_t>(), n_out_ + 1);
        fr::Ref indices = indices_.finish(count_);
        if (!indices) return nullptr;
        fr::Ref values = values_.finish(count_);
        if (!values) return nullptr;
        return PyTuple_Pack(3, offsets.get(), indices.get(), values.get());
    }

private:
    fr::Results& made_;
    index_t n_out_;
    RawArray<std::int64_t> offsets_;
    ResultArray<std::int32_t> indices_;
    ResultArray<double> values_;
    index_t count_ = 0;
};

// Row i's last steps: the built row divided in place by its np.nansum, and
// its entries above 1e-12 kept.  A division that raises a floating-point
// exception is made by NumPy instead (in place, as `row_buffer /= total`),
// and the row then kept as NumPy divided it.
bool keep_row(index_t i, PyObject* row_buffer, Strided<double> row, double* scratch,
              SparseRows& out) {
    fr::Ref total_obj = fr::np_call(fr::id_nansum, {row_buffer});
    double total;
    if (!as_double(total_obj, &total)) return false;
    int raised = 0;
    if (!out.keep(i, row, total, scratch, raised)) return false;
    if (raised != 0) {
        out.drop_row(i);
        fr::Ref divided = fr::Ref::steal(PyNumber_InPlaceTrueDivide(row_buffer, total_obj.get()));
        if (!divided || !out.keep(i, row, 1.0, scratch, raised)) return false;
    }
    out.end_row(i);
    return true;
}

// --- rowblend_cy ------------------------------------------------------------

// rowblend_cy(response_matrix, ref_indices, ref_E_axis, requested_indices,
// requested_E_axis) -> (offsets int64, indices int32, values float64): one
// row per requested energy E, built from the reference rows h - 1 and h
// around it (h: the first reference energy at or above E), each divided by
// its np.sum; the row is divided by its np.nansum and keeps its channels
// above 1e-12, in ascending order.
//
// Faults are met in the order of building the rows (a read-only axis, a
// missing matrix row, an empty requested axis, NumPy's floating-point
// errors), except two that are refused for every energy before the first
// row: a requested energy without a bracketing pair, and a matrix with
// fewer columns than ref_E_axis.
PyObject* rowblend_cy_impl(fr::Results& made, Matrix response_matrix, RefIndices ref_indices,
                           RefAxis ref_E_axis, RequestedIndices requested_indices,
                           RequestedAxis requested_E_axis) {
    const index_t n_out = requested_indices.size();
    const index_t n_req = requested_E_axis.size();
    const index_t n_ref = ref_E_axis.size();

    // The row being built, made once and reused.
    fr::Buffer row_buf;
    fr::Ref row_buffer = made.vector(fr::id_empty, n_req, fr::id_float64, fr::kFloat64T, row_buf);
    if (!row_buffer) return nullptr;
    SparseRows out(made, n_out);
    if (!out.allocate()) return PyErr_NoMemory();
    if (n_out == 0) return out.finish();

    // Ahead of the first row: the bracketing reference rows of every
    // requested energy (the search takes ref_indices as a writable view),
    // and enough columns in the matrix.
    RawArray<index_t> high_row_i;
    if (!high_row_i.allocate(n_out)) return PyErr_NoMemory();
    if (!check_writable(ref_indices.object()) ||
        !find_brackets(ref_indices.elements(), requested_indices.elements(), high_row_i.data()))
        return nullptr;
    if (response_matrix.shape(1) < n_ref) {
        PyErr_Format(PyExc_ValueError,
                     "response_matrix has %zd columns, fewer than the %zd entries of ref_E_axis",
                     response_matrix.shape(1), n_ref);
        fr::add_note("argument 'response_matrix' of rowblend_cy needs a column for every "
                     "channel energy in ref_E_axis");
        return nullptr;
    }

    ReferenceRows references(response_matrix.object(), response_matrix.buffer(), n_ref);
    RawArray<ChannelBlock> block;
    RawArray<double> x;  // the reference axis, laid out as no_pair() describes
    if (!references.allocate() || !block.allocate(1) || !x.allocate(n_ref + 2))
        return PyErr_NoMemory();
    const Strided<double> ref_axis = ref_E_axis.elements();
    for (index_t c = 0; c < n_ref; ++c) x[c] = ref_axis.load(c);
    x[n_ref] = 0.0;
    x[n_ref + 1] = 1.0;
    const Strided<double> x_axis{reinterpret_cast<char*>(x.data()), n_ref, sizeof(double)};
    const bool x_ascending = ascending_without_nan(x_axis);
    AxisSearch axis_1(x_axis, x_ascending), axis_2(x_axis, x_ascending);
    const Strided<double> requested_axis = requested_E_axis.elements();
    const Strided<double> requested = requested_indices.elements();
    const Strided<double> energies = ref_indices.elements();
    const Strided<double> row = row_buf.strided<double>();
    double M = 0.0;  // the top of the requested axis, the last boundary of every row

    for (index_t i = 0; i < n_out; ++i) {
        const double E = requested.load(i);
        const index_t h = high_row_i[i];
        const double high_E = energies.load(h);
        const double low_E = energies.load(h - 1);
        const double *low_row, *high_row;
        if (!references.get(h, &low_row, &high_row)) return nullptr;
        if (i == 0) {
            // The axes are taken as writable views, then np.max of the
            // requested one (the same for every row).
            if (!check_writable(requested_E_axis.object()) ||
                !check_writable(ref_E_axis.object()))
                return nullptr;
            fr::Ref axis_view = fr::make_view_object(requested_E_axis.buffer(), true);
            if (!axis_view || !as_double(fr::np_call(fr::id_max, {axis_view.get()}), &M))
                return nullptr;
        }
        RowRegions r;
        if (!row_regions(E, low_E, high_E, M, r)) return nullptr;
        {
            fr::WithoutGil unlocked;
            interpolate_response_row(E, requested_axis, low_E, high_E, r, axis_1, axis_2,
                                     x.data(), low_row, high_row, block[0], row);
        }
        if (!keep_row(i, row_buffer.get(), row, block[0].v, out)) return nullptr;
    }
    return out.finish();
}

// ===========================================================================
// Module

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(calculate_regions),
    KESTRO_FUNCTION(rowblend_cy),
};

}  // namespace

KESTRO_MODULE(rowblend, kFunctions, make_constants)
