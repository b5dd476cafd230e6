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
//
// The work per channel (the channel loop, the NaN-ignoring sum of a built
// row, the pass that keeps its entries) is done by the vector kernels of
// rowblend_simd.hpp, one table of them per instruction-set level, chosen
// at import; every level gives the same bits.
#include "frame/frame.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "rowblend_simd.hpp"

namespace kestro::rowblend {
namespace {

using frame::Strided;
using frame::Strided2D;
using frame::RawArray;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();  // 0x7ff8000000000000

// ===========================================================================
// Kernels (the vector kernels are in rowblend_simd.hpp)

// The baseline instruction set's kernels: two channels per vector (SSE2).
constexpr Kernels kBaselineKernels = kernels<2>("baseline");

// True when every entry is a number and none is below its predecessor.
// On such an array "E > array[i]" holds for a prefix of the indices and
// fails for the rest, for every E (NaN included: it holds nowhere), so a
// bisection finds the same index as the scan of find_index_from_energy.
bool ascending_without_nan(Strided<double> array) {
    double prev = -std::numeric_limits<double>::infinity();
    for (index_t i = 0; i < array.size; ++i) {
        const double v = array.load(i);
        if (!(prev <= v)) return false;  // also false for a NaN v
        prev = v;
    }
    return true;
}

// The backscatter peak of a photopeak energy: E_p / (1 + (E_p + E_p) / 511).
inline double get_backscatter_E(double E_p) { return E_p / (1.0 + (E_p + E_p) / 511.0); }

// The entries of the region vector of E_p after its leading 0, in their
// order before sorting: backscatter, Compton edge, E_p - 10, E_p + 10, with
// escape peaks E_p - 511 and E_p - 1022, then max_value.  Returns how many.
int region_entries(double E_p, double max_value, bool has_escape_peaks,
                   double entries[kMaxRegions - 1]) {
    const double backscatter = get_backscatter_E(E_p);
    int n = 0;
    entries[n++] = backscatter;
    entries[n++] = E_p - backscatter;
    entries[n++] = E_p - 10.0;
    entries[n++] = E_p + 10.0;
    if (has_escape_peaks) {
        entries[n++] = E_p - 511.0;
        entries[n++] = E_p - 1022.0;
    }
    entries[n++] = max_value;
    return n;
}

// The region vector of E_p as float64 values (np.asarray of
// calculate_regions, the 0 becoming 0.0), when it can be had without the
// interpreter: always without escape peaks; with them when no entry is NaN,
// for then "<" orders the entries strictly weakly and the stable list sort
// has exactly one result, which a stable insertion sort finds too (the 0
// and a -0.0 or 0.0 entry compare equal and keep their order, as in the
// list).  False when the interpreter's list sort must decide.
bool native_regions(double E_p, double max_value, bool has_escape_peaks, double* out, int* n) {
    double entries[kMaxRegions - 1];
    const int count = region_entries(E_p, max_value, has_escape_peaks, entries);
    out[0] = 0.0;
    for (int i = 0; i < count; ++i) {
        if (has_escape_peaks && entries[i] != entries[i]) return false;
        out[i + 1] = entries[i];
    }
    *n = count + 1;
    if (has_escape_peaks) {
        for (int i = 1; i < *n; ++i) {
            const double v = out[i];
            int k = i;
            for (; k > 0 && v < out[k - 1]; --k) out[k] = out[k - 1];
            out[k] = v;
        }
    }
    return true;
}

// E_i_regions = w * (E_2_regions - E_1_regions) + E_1_regions, element by
// element in this order, w being the blend weight (E_i - E_1) / (E_2 - E_1).
void blend_regions(RowRegions& r, double w) {
    for (int k = 0; k < r.n; ++k) r.E_i[k] = w * (r.E_2[k] - r.E_1[k]) + r.E_1[k];
}

// The tables of the channel loop, from the three region vectors.
void tabulate_regions(RowRegions& r) {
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

// The entries of one built row that are kept, as Kernels::keep_entries
// keeps them, for any layout of the row and the outputs: after dividing by
// `divisor`, those above 1e-12 (NaN, zero, negative and tiny values fail),
// appended with their channel positions to `indices` and `values` at
// `count`.  Starts at channel `from` and returns where it stopped: row.size
// when the row is done, less when the outputs are full, so the caller can
// make room and go on from there.  The divisions raise exactly the
// floating-point exceptions of dividing the row's channels one by one; the
// test is made on the bits (kept()), which raises none.  `status` reports a
// channel position beyond int32.
index_t keep_row_entries(Strided<double> row, double divisor, index_t from,
                         Strided<std::int32_t> indices, Strided<double> values, index_t& count,
                         frame::Status& status) {
    status = {};
    const index_t capacity = indices.size < values.size ? indices.size : values.size;
    for (index_t c = from; c < row.size; ++c) {
        const double v = row.load(c) / divisor;
        if (!kept(v)) continue;
        if (count == capacity) return c;
        if (c > INT32_MAX) {
            status = frame::Status::overflow(
                "channel positions above 2147483647 do not fit the int32 indices of the "
                "result");
            return c;
        }
        indices.store(count, static_cast<std::int32_t>(c));
        values.store(count, v);
        ++count;
    }
    return row.size;
}

// Whether the kernels may take `a` as a plain array: contiguous and aligned.
template <class T>
bool packed_layout(Strided<T> a) {
    return a.contiguous() && frame::aligned(a);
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

// The kernels of the module's instruction-set level, and whether their sum
// reproduces numpy.nansum (setup() chooses and checks them once, at import).
const Kernels* g_kernels = &kBaselineKernels;
bool g_native_nansum = false;

// The int 0 that opens every region vector (and the module's only constant).
PyObject* g_zero = nullptr;

// The region vector of E_p as a new list: [0, backscatter, compton, E_p - 10,
// E_p + 10, max_value], or with escape peaks those and E_p - 511, E_p - 1022
// (before max_value), sorted by the interpreter's list sort.
fr::Ref calculate_regions(double E_p, double max_value, bool has_escape_peaks) {
    double entries[kMaxRegions - 1];
    const int n = region_entries(E_p, max_value, has_escape_peaks, entries);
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
    RawArray<double> energies;  // contiguous, for the search
    if (!energies.allocate(ref_indices.size)) {
        PyErr_NoMemory();
        return false;
    }
    for (index_t r = 0; r < ref_indices.size; ++r) energies[r] = ref_indices.load(r);
    AxisSearch search{energies.data(), ref_indices.size, ascending_without_nan(ref_indices), 0};
    for (index_t i = 0; i < requested_indices.size; ++i) {
        const double E = requested_indices.load(i);
        const index_t h = search.find(E);
        if (h <= 0) return no_bracketing_pair(E, ref_indices);
        high_row_i[i] = h;
    }
    return true;
}

// The reference rows in use, each divided by its np.sum: its first n_ref
// entries, followed by the two NaN entries of RowTask.  Two slots:
// consecutive requested energies mostly share one or both rows, and a copy
// is the same bits whenever it is made.
//
// A plain ndarray's row is reduced through an ndarray over its memory and
// divided here, which is what indexing, np.sum and the division give it.  A
// division that raises a floating-point exception is made by NumPy instead,
// and such a row (or one whose sum is not finite, which np.sum may have
// warned about) is made afresh whenever it is needed again, so that every
// use warns as indexing, np.sum and dividing for every requested energy
// would.  A subclass (a masked array, np.matrix, ...) is asked itself every
// time, as any Python code would: matrix[r], np.sum of that, and that
// divided by the sum.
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
// w * (high - low) + low with w = (E - low_E) / (high_E - low_E).  The
// vectors are made natively where native_regions() can, else as lists by
// calculate_regions.  A blend that raises a floating-point exception is made
// by NumPy's array arithmetic instead.
bool row_regions(double E, double low_E, double high_E, double M, RowRegions& r) {
    const bool has_escape_peaks = low_E > 1022.0;
    int n_high;
    if (!native_regions(low_E, M, has_escape_peaks, r.E_1, &r.n) ||
        !native_regions(high_E, M, has_escape_peaks, r.E_2, &n_high)) {
        if (!region_values(calculate_regions(low_E, M, has_escape_peaks), r.E_1, &r.n) ||
            !region_values(calculate_regions(high_E, M, has_escape_peaks), r.E_2, &n_high))
            return false;
    }
    const double w = (E - low_E) / (high_E - low_E);
    if (exceptions_raised_by([&] { blend_regions(r, w); }) != 0) {
        fr::Ref low_list = calculate_regions(low_E, M, has_escape_peaks);
        if (!low_list) return false;
        fr::Ref high_list = calculate_regions(high_E, M, has_escape_peaks);
        if (!high_list) return false;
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
// holds.  finish() hands out an array of exactly the length used: the array
// itself, shrunk in place, where NumPy's own np.empty made it and nothing
// else refers to it; otherwise a copy of the right length.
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
        own_[next] = fr::numpy_is_own({&fr::id_empty, &dtype_});
        arr_[next] = made_.vector(fr::id_empty, n, dtype_, t_, buf_[next]);
        if (!arr_[next]) return false;
        copy_elements(view(), buf_[next].template strided<T>(), used);
        buf_[cur_].release();
        arr_[cur_] = fr::Ref();
        cur_ = next;
        return true;
    }

    fr::Ref finish(index_t used) {
        if (arr_[cur_] && capacity() != used && own_[cur_]) {
            buf_[cur_].release();
            PyObject* obj = arr_[cur_].get();
            if (shrinkable(obj)) {
                npy_intp dims[1] = {static_cast<npy_intp>(used)};
                PyArray_Dims shape = {dims, 1};
                fr::Ref none = fr::Ref::steal(
                    PyArray_Resize(reinterpret_cast<PyArrayObject*>(obj), &shape, 1, NPY_CORDER));
                if (!none) return {};
                return std::move(arr_[cur_]);
            }
            if (!buf_[cur_].acquire(obj, t_, 1, false)) return {};
        }
        if (!arr_[cur_] || capacity() != used) {
            if (!resize(used, used)) return {};
        }
        buf_[cur_].release();
        return std::move(arr_[cur_]);
    }

private:
    // Whether `obj` may be shrunk in place: a plain one-dimensional ndarray
    // that owns its data, has no base and no weak references, and that
    // nothing but this object refers to.
    static bool shrinkable(PyObject* obj) {
        if (!PyArray_CheckExact(obj) || Py_REFCNT(obj) != 1) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        return PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA) && PyArray_BASE(a) == nullptr &&
               PyArray_NDIM(a) == 1 &&
               reinterpret_cast<PyArrayObject_fields*>(a)->weakreflist == nullptr;
    }

    fr::Results& made_;
    const fr::Identifier& dtype_;
    const fr::ElemType& t_;
    fr::Ref arr_[2];
    fr::Buffer buf_[2];
    bool own_[2] = {false, false};
    int cur_ = 0;
};

// The new length of the full result arrays: what the row being kept still
// needs, and for the rows after it as many entries as the rows before it
// kept on average (when every row keeps the same number, the arrays end
// exactly full); at least 1.5 times the old length, so that the copies
// stay linear in the total.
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
    // the floating-point exceptions of the divisions into `raised`.  The
    // row's values are read from `packed` (contiguous) where it is given,
    // else from `row`.
    bool keep(index_t i, const double* packed, Strided<double> row, double divisor, int& raised) {
        for (index_t j = 0;;) {
            const Strided<std::int32_t> indices = indices_.view();
            const Strided<double> values = values_.view();
            fr::Status status;
            if (packed && packed_layout(indices) && packed_layout(values) &&
                row.size - 1 <= INT32_MAX) {
                KeepTask task{packed,
                              row.size,
                              divisor,
                              reinterpret_cast<std::int32_t*>(indices.data),
                              reinterpret_cast<double*>(values.data),
                              indices.size < values.size ? indices.size : values.size,
                              count_};
                raised |= exceptions_raised_by([&] { j = g_kernels->keep_entries(task, j); });
                count_ = task.count;
            } else {
                raised |= exceptions_raised_by([&] {
                    j = keep_row_entries(row, divisor, j, indices, values, count_, status);
                });
            }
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
        offsets_buf.release();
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

// The np.nansum of a built row, natively where that gives NumPy's answer:
// the module's sum was found to reproduce numpy.nansum at import, `np` and
// its nansum are still NumPy's own, and the sum is finite and not zero (a
// zero or non-finite sum, which NumPy may warn about and which the row is
// then divided by, is left to NumPy).  `packed` holds the row's values
// contiguously, or is null.
bool row_total(PyObject* row_buffer, const double* packed, index_t n, double* total,
               fr::Ref& total_obj) {
    if (packed && g_native_nansum && fr::numpy_is_own(fr::id_nansum)) {
        const double sum = g_kernels->nansum(packed, n);
        if (sum != 0.0 && std::isfinite(sum)) {
            *total = sum;
            return true;
        }
    }
    total_obj = fr::np_call(fr::id_nansum, {row_buffer});
    return as_double(total_obj, total);
}

// Row i's last steps: the built row divided in place by its np.nansum, and
// its entries above 1e-12 kept.  A division that raises a floating-point
// exception is made by NumPy instead (in place, as `row_buffer /= total`),
// and the row then kept as NumPy divided it.
bool keep_row(index_t i, PyObject* row_buffer, Strided<double> row, const double* packed,
              SparseRows& out) {
    double total;
    fr::Ref total_obj;
    if (!row_total(row_buffer, packed, row.size, &total, total_obj)) return false;
    int raised = 0;
    if (!out.keep(i, packed, row, total, raised)) return false;
    if (raised != 0) {
        out.drop_row(i);
        if (!total_obj) total_obj = fr::Ref::steal(PyFloat_FromDouble(total));
        if (!total_obj) return false;
        fr::Ref divided = fr::Ref::steal(PyNumber_InPlaceTrueDivide(row_buffer, total_obj.get()));
        if (!divided || !out.keep(i, nullptr, row, 1.0, raised)) return false;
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
    RawArray<double> x;  // the reference axis, laid out as RowTask describes
    if (!references.allocate() || !block.allocate(1) || !x.allocate(n_ref + 2))
        return PyErr_NoMemory();
    const Strided<double> ref_axis = ref_E_axis.elements();
    for (index_t c = 0; c < n_ref; ++c) x[c] = ref_axis.load(c);
    x[n_ref] = 0.0;
    x[n_ref + 1] = 1.0;
    const Strided<double> requested = requested_indices.elements();
    const Strided<double> energies = ref_indices.elements();
    const Strided<double> row = row_buf.strided<double>();
    // The channel energies and the row as the channel loop reads and writes
    // them, contiguous and aligned: the arrays themselves where they are,
    // else copies.
    const Strided<double> requested_axis = requested_E_axis.elements();
    RawArray<double> j_copy, row_copy;
    if ((!packed_layout(requested_axis) && !j_copy.allocate(n_req)) ||
        (!packed_layout(row) && !row_copy.allocate(n_req)))
        return PyErr_NoMemory();
    if (j_copy.data())
        for (index_t c = 0; c < n_req; ++c) j_copy[c] = requested_axis.load(c);
    double* const packed = row_copy.data() ? row_copy.data() : reinterpret_cast<double*>(row.data);
    const Strided<double> packed_row{reinterpret_cast<char*>(packed), n_req, sizeof(double)};

    RowTask task{};
    task.j = j_copy.data() ? j_copy.data() : reinterpret_cast<const double*>(requested_axis.data);
    task.n_req = n_req;
    task.x = x.data();
    task.n_ref = n_ref;
    task.x_ascending = ascending_without_nan(
        Strided<double>{reinterpret_cast<char*>(x.data()), n_ref, sizeof(double)});
    RawArray<double> x_padded;
    if (task.x_ascending) {
        if (!x_padded.allocate(n_ref + kSearchPadding)) return PyErr_NoMemory();
        for (index_t c = 0; c < n_ref; ++c) x_padded[c] = x[c];
        for (index_t c = n_ref; c < n_ref + kSearchPadding; ++c)
            x_padded[c] = std::numeric_limits<double>::infinity();
        task.x_padded = x_padded.data();
    }
    task.block = block.data();
    task.row = packed;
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
        task.regions = &r;
        task.y_1 = low_row;
        task.y_2 = high_row;
        task.E_p = E;
        task.low_E = low_E;
        task.high_E = high_E;
        {
            fr::WithoutGil unlocked;
            g_kernels->interpolate_row(task);
        }
        if (row_copy.data()) copy_elements(packed_row, row, n_req);
        if (!keep_row(i, row_buffer.get(), row, packed, out)) return nullptr;
    }
    return out.finish();
}

// ===========================================================================
// Module

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(calculate_regions),
    KESTRO_FUNCTION(rowblend_cy),
};

// Whether `nansum` gives numpy.nansum's bits for arrays whose lengths lie
// around the edges of NumPy's pairwise summation (the 8 accumulators, the
// blocks of 128, the halving) and whose values of many magnitudes make
// every change of order show, NaN among them.  Anything NumPy raises counts
// as a difference.
bool nansum_reproduces_numpy(double (*nansum)(const double*, index_t)) {
    static constexpr index_t kLengths[] = {1,   2,   7,   8,   9,    15,   16,   17,   63,
                                           64,  65,  127, 128, 129,  135,  136,  137,  255,
                                           256, 257, 999, 1024, 1031, 4097, 8193, 20000};
    std::uint64_t state = 0x9e3779b97f4a7c15;
    for (const index_t n : kLengths) {
        npy_intp dims[1] = {static_cast<npy_intp>(n)};
        fr::Ref arr = fr::Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
        if (!arr) {
            PyErr_Clear();
            return false;
        }
        auto* v = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
        for (index_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            const double unit = static_cast<double>(state >> 11) * 0x1p-53;  // [0, 1)
            const int exponent = static_cast<int>((state >> 3) % 61) - 30;
            v[i] = i % 13 == 5 ? kNaN : std::ldexp(unit - 0.25, exponent);
        }
        double want;
        if (!as_double(fr::np_call(fr::id_nansum, {arr.get()}), &want)) {
            PyErr_Clear();
            return false;
        }
        const double got = nansum(v, n);
        if (std::memcmp(&got, &want, sizeof got) != 0 && !(got == 0.0 && want == 0.0))
            return false;
    }
    return true;
}

// The module's constants and its choice of kernels, recorded in
// module.__kernels__ as the instruction set and the sum of rows ("native"
// or "numpy").
bool setup(PyObject* module) {
    if (!g_zero) g_zero = PyLong_FromLong(0);
    if (!g_zero) return false;
#if defined(__x86_64__)
    if (!fr::choose_level_kernels(module, &kBaselineKernels, &kAvx2Kernels, &kAvx512Kernels,
                                  g_kernels))
        return false;
#else
    // The portable kernels are this module's baseline table.
    if (!fr::choose_level_kernels(module, &kBaselineKernels, &kBaselineKernels, &kBaselineKernels,
                                  g_kernels))
        return false;
#endif
    g_native_nansum = nansum_reproduces_numpy(g_kernels->nansum);
    return fr::add_kernel_choice(module, "nansum", g_native_nansum ? "native" : "numpy");
}

}  // namespace
}  // namespace kestro::rowblend

KESTRO_MODULE(rowblend, kestro::rowblend::kFunctions, kestro::rowblend::setup)
