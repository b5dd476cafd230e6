// Published functions: parameter kinds, argument binding and conversion,
// the arrays a call makes, and the function object type.
//
// A published function is a typed implementation whose parameter types say
// everything about its Python parameters:
//
//   using X = fr::Array<"x", fr::kDouble, 1, fr::OnNone::Refuse>;
//   PyObject* multi_gaussian_cy_impl(fr::Results& made, X x, Params params);
//
// The parameter list is the one table: its order is the Python signature,
// each type carries its name, kind, element type and default, and the
// implementation receives the converted arguments in exactly that order.
// KESTRO_FUNCTION(multi_gaussian_cy) then makes the function definition, and
// every call goes through the same steps, each failure ending the call with
// its exception:
//
//   1. bind positional and keyword arguments to the parameters, fill defaults;
//   2. convert float, integer and view parameters, in parameter order;
//   3. type-test the whole-array and flag parameters, in parameter order;
//   4. acquire the buffers of the whole-array parameters, in parameter order;
//   5. run the implementation;
//   6. release every buffer and reference (destructors, on every path).
#pragma once

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <type_traits>
#include <utility>

#include "buffer.hpp"
#include "state.hpp"
#include "status.hpp"

namespace kestro::frame {

enum class Kind : std::uint8_t {
    Array,         // numpy.ndarray (or subclass, or None) and its read-only buffer
    View,          // any exporter of a suitable buffer, read-only
    WritableView,  // any exporter of a suitable writable buffer
    Real,          // converted to a C double
    Integer,       // converted to a 32-bit signed integer
    Flag,          // exactly True, False or None
};

// What a whole-array parameter does with None.
enum class OnNone : std::uint8_t {
    Empty,   // an empty buffer; what follows is the function's affair
    Refuse,  // the type test's TypeError, before anything is read
};

// One parameter as the binding steps see it.
struct Param {
    const char* name;
    Kind kind;
    const ElemType* elem = nullptr;  // arrays and views
    int ndim = 1;                    // arrays
    OnNone on_none = OnNone::Empty;  // arrays
    bool has_default = false;
    double real_default = 0.0;
    long integer_default = 0;
    bool flag_default = false;
};

inline constexpr int kMaxParams = 9;

// A parameter name as a template argument.
template <std::size_t N>
struct Name {
    char text[N];
    consteval Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The C type of an element type's elements.
template <const ElemType& E>
using element_t = std::conditional_t<E.kind == 'f', double,
                                     std::conditional_t<E.size == 8, std::int64_t, std::int32_t>>;

// ---------------------------------------------------------------------------
// The converted arguments of one call.  Owns the buffers it acquired.

class Call {
public:
    Call(const Param* params, int n) : params_(params), nparams_(n) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The argument as passed, or nullptr where the default was used.
    PyObject* object(int i) const { return objects_[i]; }
    const Buffer& buffer(int i) const { return buffers_[i]; }
    double real(int i) const { return reals_[i]; }
    std::int32_t integer(int i) const { return integers_[i]; }
    // The flag's object (True, False or None).
    PyObject* flag_object(int i) const {
        return objects_[i] ? objects_[i] : (params_[i].flag_default ? Py_True : Py_False);
    }
    Buffer& buffer_for_guard(int i) { return buffers_[i]; }

    // Steps 2 to 4 over the bound arguments (borrowed; nullptr for a
    // default): -1, or the parameter whose argument failed.
    int prepare(PyObject* const* bound);
    const Param& param(int i) const { return params_[i]; }

private:
    const Param* params_;
    int nparams_;
    PyObject* objects_[kMaxParams] = {};
    double reals_[kMaxParams] = {};
    std::int32_t integers_[kMaxParams] = {};
    Buffer buffers_[kMaxParams];
};

// ---------------------------------------------------------------------------
// Parameter types: each describes one parameter (`param`) and is the value
// the implementation receives for it (`from`).

// A whole-array parameter: the array object and its read-only buffer.
template <Name kName, const ElemType& kElem, int kNdim = 1, OnNone kNone = OnNone::Empty>
class Array {
public:
    using element = element_t<kElem>;
    static constexpr Param param{kName.text, Kind::Array, &kElem, kNdim, kNone};
    static Array from(const Call& c, int i) { return Array(c.object(i), c.buffer(i)); }

    PyObject* object() const { return object_; }  // None included
    const Buffer& buffer() const { return buffer_; }
    index_t size() const { return buffer_.size(); }
    index_t shape(int d) const { return buffer_.shape(d); }
    Strided<element> elements() const { return buffer_.strided<element>(); }

private:
    Array(PyObject* o, const Buffer& b) : object_(o), buffer_(b) {}
    PyObject* object_;
    const Buffer& buffer_;
};

// A view parameter: any exporter's one-dimensional buffer.
template <Name kName, const ElemType& kElem, bool kWritable = false>
class View {
public:
    using element = element_t<kElem>;
    static constexpr Param param{kName.text, kWritable ? Kind::WritableView : Kind::View, &kElem};
    static View from(const Call& c, int i) { return View(c.buffer(i)); }

    const Buffer& buffer() const { return buffer_; }
    index_t size() const { return buffer_.size(); }
    Strided<element> elements() const { return buffer_.strided<element>(); }

private:
    explicit View(const Buffer& b) : buffer_(b) {}
    const Buffer& buffer_;
};

template <Name kName, const ElemType& kElem>
using WritableView = View<kName, kElem, true>;

// The parameter `name` of a scalar kind, with the default of kDefault (at
// most one) or none.
template <Kind kKind, auto... kDefault>
constexpr Param scalar_param(const char* name) {
    static_assert(sizeof...(kDefault) <= 1, "one default at most");
    Param p{name, kKind};
    if constexpr (sizeof...(kDefault) == 1) {
        p.has_default = true;
        if constexpr (kKind == Kind::Real) p.real_default = (kDefault, ...);
        if constexpr (kKind == Kind::Integer) p.integer_default = (kDefault, ...);
        if constexpr (kKind == Kind::Flag) p.flag_default = (kDefault, ...);
    }
    return p;
}

// A float parameter; a default makes it optional.
template <Name kName, double... kDefault>
struct Real {
    static constexpr Param param = scalar_param<Kind::Real, kDefault...>(kName.text);
    static Real from(const Call& c, int i) { return {c.real(i)}; }
    double value;
};

// An integer parameter, converted to a 32-bit signed integer.
template <Name kName, long... kDefault>
struct Int32 {
    static constexpr Param param = scalar_param<Kind::Integer, kDefault...>(kName.text);
    static Int32 from(const Call& c, int i) { return {c.integer(i)}; }
    std::int32_t value;
};

// A flag parameter: True, False or None (false).
template <Name kName, bool... kDefault>
struct Flag {
    static constexpr Param param = scalar_param<Kind::Flag, kDefault...>(kName.text);
    static Flag from(const Call& c, int i) { return {c.flag_object(i)}; }
    PyObject* object;
    bool value() const { return object == Py_True; }
};

// ---------------------------------------------------------------------------
// Conversions

namespace detail {

inline bool convert_real(PyObject* o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

inline bool convert_int32(PyObject* o, std::int32_t* out) {
    Ref converted;
    if (!PyLong_Check(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = Ref::steal(nb->nb_int(o));
        if (!converted) return false;
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(converted.get())->tp_name);
            return false;
        }
        o = converted.get();
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

inline bool type_error(const char* param, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, Py_TYPE(got)->tp_name);
    return false;
}

}  // namespace detail

inline int Call::prepare(PyObject* const* bound) {
    const int n = nparams_;
    for (int i = 0; i < n; ++i) objects_[i] = bound[i];

    // Step 2: floats, integers and views.
    for (int i = 0; i < n; ++i) {
        const Param& p = params_[i];
        PyObject* o = objects_[i];
        switch (p.kind) {
            case Kind::Real:
                if (!o) reals_[i] = p.real_default;
                else if (!detail::convert_real(o, &reals_[i])) return i;
                break;
            case Kind::Integer:
                if (!o) integers_[i] = static_cast<std::int32_t>(p.integer_default);
                else if (!detail::convert_int32(o, &integers_[i])) return i;
                break;
            case Kind::View:
            case Kind::WritableView:
                if (o == Py_None) buffers_[i].set_empty(1);
                else if (!buffers_[i].acquire(o, *p.elem, 1, p.kind == Kind::WritableView))
                    return i;
                break;
            default:
                break;
        }
    }
    // Step 3: type tests.
    for (int i = 0; i < n; ++i) {
        const Param& p = params_[i];
        PyObject* o = objects_[i];
        if (p.kind == Kind::Array) {
            if (o == Py_None ? p.on_none == OnNone::Refuse : !PyObject_TypeCheck(o, ndarray_type())) {
                detail::type_error(p.name, ndarray_type()->tp_name, o);
                return i;
            }
        } else if (p.kind == Kind::Flag) {
            if (o && o != Py_True && o != Py_False && o != Py_None) {
                detail::type_error(p.name, "bool", o);
                return i;
            }
        }
    }
    // Step 4: buffers of the whole arrays.
    for (int i = 0; i < n; ++i) {
        const Param& p = params_[i];
        if (p.kind != Kind::Array) continue;
        if (objects_[i] == Py_None) buffers_[i].set_empty(p.ndim);
        else if (!buffers_[i].acquire(objects_[i], *p.elem, p.ndim, false)) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Notes on argument errors

namespace detail {

// The NumPy name of an element type: float64, int64, int32.
inline const char* numpy_name(const ElemType& t) {
    return t.kind == 'f' ? "float64" : t.size == 8 ? "int64" : "int32";
}

// What the caller passed, as a NumPy user would name it: "float32",
// "big-endian float64", "a 2-D array", "a read-only array", "list", "None".
inline Ref describe_argument(PyObject* o, const Param& p) {
    if (o == Py_None) return Ref::steal(PyUnicode_FromString("None"));
    if (!ndarray_type() || !PyObject_TypeCheck(o, ndarray_type()))
        return Ref::steal(PyUnicode_FromString(Py_TYPE(o)->tp_name));
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const bool arrays = p.kind == Kind::Array;
    const int expected_ndim = arrays ? p.ndim : 1;
    if (PyArray_NDIM(a) != expected_ndim)
        return Ref::steal(PyUnicode_FromFormat("a %d-D array", PyArray_NDIM(a)));
    PyArray_Descr* d = PyArray_DESCR(a);
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "name"));
    if (!name) return {};
    if (d->byteorder == '>') return Ref::steal(PyUnicode_FromFormat("big-endian %U", name.get()));
    if (p.kind == Kind::WritableView && !PyArray_ISWRITEABLE(a))
        return Ref::steal(PyUnicode_FromFormat("a read-only %U array", name.get()));
    return name;
}

inline void add_note(PyObject* note) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (tb) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (!exc) return;
    Ref added = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note));
    if (!added) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

// Adds to the error raised for argument `o` of parameter `p` of `function`
// a note saying what the parameter takes and how to get there.  The
// exception and its message stay as they are.
inline void note_argument_error(const char* function, const Param& p, PyObject* o) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_BufferError))
        return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // kept aside while the note is written
    Ref note;
    switch (p.kind) {
        case Kind::Array:
        case Kind::View:
        case Kind::WritableView: {
            Ref got = describe_argument(o, p);
            const int ndim = p.kind == Kind::Array ? p.ndim : 1;
            const char* name = numpy_name(*p.elem);
            const char* writable = p.kind == Kind::WritableView ? "writable " : "";
            const bool is_array = o != Py_None && PyObject_TypeCheck(o, ndarray_type());
            const int got_ndim =
                is_array ? PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) : ndim;
            if (got && got_ndim != ndim)
                note = Ref::steal(PyUnicode_FromFormat(
                    "argument '%s' of %s must be a %s%d-D %s array (got %U); %s", p.name,
                    function, writable, ndim, name, got.get(),
                    ndim == 1 ? "pass one row, or np.ravel() of it"
                              : "pass a two-dimensional array, one row per reference energy"));
            else if (got && p.kind == Kind::WritableView && is_array &&
                     !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(o)))
                note = Ref::steal(PyUnicode_FromFormat(
                    "argument '%s' of %s must be a writable %d-D %s array (got %U); pass a "
                    "writable copy, np.array(%s, dtype=np.%s)",
                    p.name, function, ndim, name, got.get(), p.name, name));
            else if (got)
                note = Ref::steal(PyUnicode_FromFormat(
                    "argument '%s' of %s must be a %s%d-D %s array (got %U); convert with "
                    "np.asarray(%s, dtype=np.%s)",
                    p.name, function, writable, ndim, name, got.get(), p.name, name));
            break;
        }
        case Kind::Real:
            note = Ref::steal(PyUnicode_FromFormat(
                "argument '%s' of %s must be a real number (got %s); pass float(%s)", p.name,
                function, Py_TYPE(o)->tp_name, p.name));
            break;
        case Kind::Integer:
            note = PyLong_Check(o)
                       ? Ref::steal(PyUnicode_FromFormat(
                             "argument '%s' of %s must be an integer from -2147483648 to "
                             "2147483647 (got %R)",
                             p.name, function, o))
                       : Ref::steal(PyUnicode_FromFormat(
                             "argument '%s' of %s must be an integer from -2147483648 to "
                             "2147483647 (got %s); pass int(%s)",
                             p.name, function, Py_TYPE(o)->tp_name, p.name));
            break;
        case Kind::Flag:
            note = Ref::steal(PyUnicode_FromFormat(
                "argument '%s' of %s must be True, False or None (got %s); pass bool(%s)",
                p.name, function, Py_TYPE(o)->tp_name, p.name));
            break;
    }
    if (!note) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (note) add_note(note.get());
}

}  // namespace detail

// Adds `note` (printf-style) to the exception being raised.
inline void add_note(const char* format, ...) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    va_list args;
    va_start(args, format);
    Ref note = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (!note) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (note) detail::add_note(note.get());
}

// ---------------------------------------------------------------------------
// The arrays a call makes

// Every array a call makes through NumPy and then writes into is acquired
// here, and only here.  NumPy always makes fresh arrays, but `np` can be
// rebound to anything: an array that shares memory with an argument, or
// with another array the call holds, is refused, so that no function ever
// writes into its arguments or uses one working array as two.
class Results {
public:
    explicit Results(Call& call, int nparams) {
        for (int i = 0; i < nparams; ++i) {
            Buffer& b = call.buffer_for_guard(i);
            if (!b.is_empty_from_none()) apart_.add(b);
        }
    }
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;

    // Acquires `obj`, which numpy.<func> returned, for writing as `t` with
    // `ndim` dimensions, apart from the call's other arrays.
    bool acquire(Buffer& out, PyObject* obj, const ElemType& t, int ndim, const char* func) {
        if (!check_ndarray_local(obj)) return false;
        // Judged on the array itself first, so that an alias is refused as
        // such even where its buffer could not be had for writing.
        if (apart_.overlapping(extent_of(reinterpret_cast<PyArrayObject*>(obj))))
            return shares_memory(func);
        if (!out.acquire(obj, t, ndim, true)) return false;
        if (apart_.overlapping(out.extent())) {
            out.release();
            return shares_memory(func);
        }
        if (!apart_.add(out)) {
            out.release();
            PyErr_SetString(PyExc_SystemError, "too many arrays in one call");
            return false;
        }
        return true;
    }

    // The same for a one-dimensional result that must have n elements
    // (NumPy's answer always has; `np` rebound to something else may not).
    bool acquire(Buffer& out, PyObject* obj, const ElemType& t, index_t n, const char* func) {
        if (!acquire(out, obj, t, 1, func)) return false;
        if (out.size() == n) return true;
        out.release();
        PyErr_Format(PyExc_ValueError, "numpy.%s returned an array of another length", func);
        return false;
    }

    // An array the call made and goes on reading: later arrays must be
    // apart from it as well.
    bool keep_apart(Buffer& b) {
        if (b.is_empty_from_none() || apart_.add(b)) return true;
        PyErr_SetString(PyExc_SystemError, "too many arrays in one call");
        return false;
    }

    // Where `np` and the functions a result is made with are NumPy's own
    // (numpy_is_own), the result is made by NumPy's C interface instead of a
    // call through Python: the same array, new and contiguous, without the
    // look-ups and the argument parsing; it shares memory with nothing.

    // np.<func>(n, dtype=np.<dtype>): a new one-dimensional array of n
    // elements (np.zeros, np.empty), acquired for writing as `t`.
    Ref vector(const Identifier& func, index_t n, const Identifier& dtype, const ElemType& t,
               Buffer& out) {
        if (numpy_is_own({&func, &dtype})) {
            npy_intp dims[1] = {static_cast<npy_intp>(n)};
            return fresh(1, dims, type_number(dtype), &func == &id_zeros, out);
        }
        Ref size = Ref::steal(PyLong_FromSsize_t(n));
        if (!size) return {};
        Ref a = np_call(func, {size.get()}, dtype);
        if (!a || !acquire(out, a.get(), t, n, func.text())) return {};
        return a;
    }

    // np.<func>(like) (np.ones_like, np.empty_like): a float64 array of n
    // elements, acquired for writing.
    Ref like(const Identifier& func, PyObject* like, index_t n, Buffer& out) {
        if (PyArray_CheckExact(like) && numpy_is_own(func)) {
            auto* a = reinterpret_cast<PyArrayObject*>(like);
            Ref made = Ref::steal(reinterpret_cast<PyObject*>(
                PyArray_NewLikeArray(a, NPY_KEEPORDER, nullptr, 1)));
            if (!made) return {};
            out.adopt(reinterpret_cast<PyArrayObject*>(made.get()), 1);
            if (&func == &id_ones_like) {
                const Strided<double> v = out.strided<double>();
                for (index_t i = 0; i < v.size; ++i) v.store(i, 1.0);
            }
            return made;
        }
        Ref a = np_call(func, {like});
        if (!a || !acquire(out, a.get(), kFloat64T, n, func.text())) return {};
        return a;
    }

    // np.zeros_like(<view of b>, dtype=np.float64), acquired for writing.
    Ref zeros_like_view(const Buffer& b, Buffer& out) {
        if (!b.is_empty_from_none() && numpy_is_own({&id_zeros_like, &id_float64})) {
            npy_intp dims[1] = {static_cast<npy_intp>(b.size())};
            return fresh(1, dims, NPY_DOUBLE, true, out);
        }
        Ref v = make_view_object(b, true);
        if (!v) return {};
        Ref a = np_call(id_zeros_like, {v.get()}, id_float64);
        if (!a || !acquire(out, a.get(), kDouble, b.size(), "zeros_like")) return {};
        return a;
    }

    // np.zeros_like(<view of b>, dtype=np.float64) twice, one array after
    // the other (two views, two calls), both acquired for writing.
    bool zeros_like_views(const Buffer& b, Buffer& out1, Ref& made1, Buffer& out2, Ref& made2) {
        if (!b.is_empty_from_none() && numpy_is_own({&id_zeros_like, &id_float64})) {
            npy_intp dims[1] = {static_cast<npy_intp>(b.size())};
            made1 = fresh(1, dims, NPY_DOUBLE, true, out1);
            if (!made1) return false;
            made2 = fresh(1, dims, NPY_DOUBLE, true, out2);
            return static_cast<bool>(made2);
        }
        made1 = zeros_like_view(b, out1);
        if (!made1) return false;
        made2 = zeros_like_view(b, out2);
        return static_cast<bool>(made2);
    }

    // np.zeros((m, n)), acquired for writing as a two-dimensional double
    // array.  `zeroed` tells whether it certainly holds zeros (NumPy's own
    // np.zeros made it).
    Ref zeros_matrix(index_t m, index_t n, Buffer& out, bool* zeroed) {
        *zeroed = false;
        if (numpy_is_own(id_zeros)) {
            npy_intp dims[2] = {static_cast<npy_intp>(m), static_cast<npy_intp>(n)};
            *zeroed = true;
            return fresh(2, dims, NPY_DOUBLE, true, out);
        }
        Ref shape = Ref::steal(Py_BuildValue("(nn)", m, n));
        if (!shape) return {};
        Ref a = np_call(id_zeros, {shape.get()});
        if (!a || !acquire(out, a.get(), kDouble, 2, "zeros")) return {};
        if (out.shape(0) != m || out.shape(1) != n) {
            out.release();
            PyErr_SetString(PyExc_ValueError, "numpy.zeros returned an array of another shape");
            return {};
        }
        return a;
    }

private:
    // NumPy's type number of np.float64, np.int64 or np.int32.
    static int type_number(const Identifier& dtype) {
        return &dtype == &id_int64 ? NPY_INT64 : &dtype == &id_int32 ? NPY_INT32 : NPY_DOUBLE;
    }

    // A new C-contiguous array (zeroed or not) from NumPy's C interface,
    // read directly by `out`.
    static Ref fresh(int ndim, npy_intp* dims, int type, bool zero, Buffer& out) {
        Ref made = Ref::steal(zero ? PyArray_ZEROS(ndim, dims, type, 0)
                                   : PyArray_EMPTY(ndim, dims, type, 0));
        if (made) out.adopt(reinterpret_cast<PyArrayObject*>(made.get()), ndim);
        return made;
    }

    static bool shares_memory(const char* func) {
        PyErr_Format(PyExc_ValueError,
                     "numpy.%s returned an array that shares memory with another array of the "
                     "call",
                     func);
        return false;
    }

    static Extent extent_of(PyArrayObject* a) {
        const int nd = PyArray_NDIM(a);
        const npy_intp* dims = PyArray_DIMS(a);
        const npy_intp* strides = PyArray_STRIDES(a);
        std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a)), hi = lo;
        for (int d = 0; d < nd; ++d) {
            if (dims[d] <= 0) return {};
            const npy_intp span = (dims[d] - 1) * strides[d];
            if (span < 0) lo -= static_cast<std::uintptr_t>(-span);
            else hi += static_cast<std::uintptr_t>(span);
        }
        return {lo, hi + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
    }

    ApartSet apart_;
};

// Turns what a kernel reported into the exception; true for success.
inline bool raise_status(const Status& s) {
    switch (s.fault) {
        case Fault::None:
            return true;
        case Fault::IndexOutside:
            PyErr_Format(PyExc_IndexError, "%s[%zd] is outside %s (length %zd)", s.array,
                         s.position, s.array, s.bound);
            return false;
        case Fault::EntryOutside:
            PyErr_Format(PyExc_IndexError, "%s[%zd] = %lld is outside %s (length %zd)", s.source,
                         s.position, static_cast<long long>(s.value), s.array, s.bound);
            return false;
        case Fault::Overflow:
            PyErr_SetString(PyExc_OverflowError, s.what);
            return false;
        case Fault::NoMemory:
            PyErr_NoMemory();
            return false;
        case Fault::ChangedUnderfoot:
            PyErr_SetString(PyExc_RuntimeError, s.what);
            return false;
    }
    return false;
}

// The IndexError of a checked element access that fails.
inline bool out_of_bounds(int axis = 0) {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    return false;
}

// ---------------------------------------------------------------------------
// Function definitions

using Invoke = PyObject* (*)(const FunctionDef& def, PyObject* const* bound);

struct FunctionDef {
    const char* name;
    const Param* params;
    int nparams;
    Invoke invoke;  // steps 2 to 6 over the bound arguments
    int line;       // of the definition, for traceback entries

    int nrequired() const {
        int r = 0;
        while (r < nparams && !params[r].has_default) ++r;
        return r;
    }
};

namespace detail {

template <class F>
struct Signature;

// An implementation that makes arrays takes fr::Results& first.
template <class... P>
struct Signature<PyObject* (*)(Results&, P...)> {
    static constexpr bool kMakes = true;
    static constexpr int kCount = sizeof...(P);
    static constexpr Param kParams[] = {P::param...};
};
template <class... P>
struct Signature<PyObject* (*)(P...)> {
    static constexpr bool kMakes = false;
    static constexpr int kCount = sizeof...(P);
    static constexpr Param kParams[] = {P::param...};
};

template <auto Impl, class... P, std::size_t... I>
PyObject* call_with(Call& call, PyObject* (*)(Results&, P...), std::index_sequence<I...>) {
    Results made(call, sizeof...(P));
    return Impl(made, P::from(call, static_cast<int>(I))...);
}
template <auto Impl, class... P, std::size_t... I>
PyObject* call_with(Call& call, PyObject* (*)(P...), std::index_sequence<I...>) {
    return Impl(P::from(call, static_cast<int>(I))...);
}

template <auto Impl>
PyObject* invoke(const FunctionDef& def, PyObject* const* bound) {
    using S = Signature<decltype(Impl)>;
    Call call(S::kParams, S::kCount);
    if (const int failed = call.prepare(bound); failed >= 0) {
        note_argument_error(def.name, S::kParams[failed], call.object(failed));
        return nullptr;
    }
    return call_with<Impl>(call, Impl, std::make_index_sequence<S::kCount>{});
}

}  // namespace detail

// The definition of the published function `name` implemented by `Impl`.
template <auto Impl>
constexpr FunctionDef define(const char* name,
                             std::source_location where = std::source_location::current()) {
    using S = detail::Signature<decltype(Impl)>;
    static_assert(S::kCount <= kMaxParams, "too many parameters");
    return {name, S::kParams, S::kCount, &detail::invoke<Impl>,
            static_cast<int>(where.line())};
}

// The published function `name`, implemented by `name##_impl`.
#define KESTRO_FUNCTION(name) ::kestro::frame::define<name##_impl>(#name)

// ---------------------------------------------------------------------------
// Binding

namespace detail {

inline bool count_error(const FunctionDef& f, const char* qualifier, Py_ssize_t count,
                        Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f.name, qualifier, count, count == 1 ? "" : "s", given);
    return false;
}

inline bool fewer_than_required(const FunctionDef& f, Py_ssize_t given) {
    const int P = f.nparams, R = f.nrequired();
    return count_error(f, R == P ? "exactly" : "at least", R, given);
}

// Binds n positional arguments and the keyword arguments (names in
// `kwnames`, values after the positional ones in `args`) to the parameters.
// `bound[i]` receives a borrowed reference, or stays nullptr for a default.
inline bool bind(const FunctionDef& f, PyObject* const* names, PyObject* const* args,
                 Py_ssize_t n, PyObject* kwnames, PyObject** bound) {
    const int P = f.nparams, R = f.nrequired();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n > P) return count_error(f, R == P ? "exactly" : "at most", P, n);
    if (nkw == 0 && n < R) return fewer_than_required(f, n);
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int match = -1;
        for (int i = 0; i < P; ++i) {
            if (names[i] == key) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", f.name);
                return false;
            }
            for (int i = 0; i < P; ++i) {
                if (PyUnicode_Compare(names[i], key) == 0) {
                    match = i;
                    break;
                }
            }
            if (PyErr_Occurred()) return false;
        }
        if (match < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f.name,
                         key);
            return false;
        }
        if (match < n || bound[match]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         f.name, key);
            return false;
        }
        bound[match] = args[n + k];
    }
    for (int i = 0; i < R; ++i) {
        if (!bound[i]) {
            int leading = 0;
            while (leading < R && bound[leading]) ++leading;
            return fewer_than_required(f, leading);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The function object

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* name;
    PyObject* module;
    PyObject* defaults;        // tuple, or None
    PyObject* traceback_name;  // "<full module name>.<name>"
    PyObject* param_names[kMaxParams];
};

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionDef& def = *fo->def;
    PyObject* bound[kMaxParams] = {};
    PyObject* result = nullptr;
    if (bind(def, fo->param_names, args, PyVectorcall_NARGS(nargsf), kwnames, bound))
        result = def.invoke(def, bound);
    if (!result)
        add_traceback(PyUnicode_AsUTF8(fo->traceback_name), g_state.info->source_file, def.line);
    return result;
}

inline void function_dealloc(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(fo->name);
    Py_XDECREF(fo->module);
    Py_XDECREF(fo->defaults);
    Py_XDECREF(fo->traceback_name);
    for (PyObject*& p : fo->param_names) Py_XDECREF(p);
    Py_TYPE(self)->tp_free(self);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<built-in function %U>",
                                reinterpret_cast<FunctionObject*>(self)->name);
}

inline PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
inline PyObject* get_module(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module);
}
inline PyObject* get_defaults(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->defaults);
}
inline PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.Signature of the function: every parameter positional-or-keyword,
// the trailing ones with their defaults.  Built on demand, for help() and
// inspect.signature().
inline PyObject* get_signature(PyObject* self, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionDef& def = *fo->def;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref params = Ref::steal(PyList_New(def.nparams));
    if (!kind || !params) return nullptr;
    const int R = def.nrequired();
    for (int i = 0; i < def.nparams; ++i) {
        Ref args = Ref::steal(PyTuple_Pack(2, fo->param_names[i], kind.get()));
        if (!args) return nullptr;
        Ref kwargs;
        if (i >= R) {
            kwargs = Ref::steal(Py_BuildValue("{sO}", "default",
                                              PyTuple_GET_ITEM(fo->defaults, i - R)));
            if (!kwargs) return nullptr;
        }
        PyObject* p = PyObject_Call(parameter.get(), args.get(), kwargs.get());
        if (!p) return nullptr;
        PyList_SET_ITEM(params.get(), i, p);
    }
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature) return nullptr;
    return PyObject_CallOneArg(signature.get(), params.get());
}

// Looked up through a class or an instance, the function stays itself, as
// the interpreter's built-in functions do; having the descriptor protocol
// makes inspect, pydoc and type checkers treat it as a routine.
inline PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) {
    return Py_NewRef(self);
}

// Pickled by reference, like any module-level function.
inline PyObject* function_reduce(PyObject* self, PyObject*) { return get_name(self, nullptr); }

inline PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyTypeObject function_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "kestro_kernel_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();

inline PyObject* default_object(const Param& p) {
    switch (p.kind) {
        case Kind::Real: return PyFloat_FromDouble(p.real_default);
        case Kind::Integer: return PyLong_FromLong(p.integer_default);
        case Kind::Flag: return Py_NewRef(p.flag_default ? Py_True : Py_False);
        default: return Py_NewRef(Py_None);
    }
}

inline bool ready_function_type() { return PyType_Ready(&function_type) == 0; }

// Creates the function object of `def` for the current module.
inline Ref new_function(const FunctionDef& def) {
    auto* fo = PyObject_New(FunctionObject, &function_type);
    if (!fo) return {};
    fo->vectorcall = function_vectorcall;
    fo->def = &def;
    fo->name = fo->module = fo->defaults = fo->traceback_name = nullptr;
    for (PyObject*& p : fo->param_names) p = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(fo));

    fo->name = PyUnicode_InternFromString(def.name);
    fo->module = PyUnicode_FromString(g_state.info->full_name);
    fo->traceback_name = PyUnicode_FromFormat("%s.%s", g_state.info->full_name, def.name);
    if (!fo->name || !fo->module || !fo->traceback_name) return {};
    for (int i = 0; i < def.nparams; ++i) {
        fo->param_names[i] = PyUnicode_InternFromString(def.params[i].name);
        if (!fo->param_names[i]) return {};
    }
    const int R = def.nrequired();
    if (R == def.nparams) {
        fo->defaults = Py_NewRef(Py_None);
    } else {
        fo->defaults = PyTuple_New(def.nparams - R);
        if (!fo->defaults) return {};
        for (int i = R; i < def.nparams; ++i) {
            PyObject* d = default_object(def.params[i]);
            if (!d) return {};
            PyTuple_SET_ITEM(fo->defaults, i - R, d);
        }
    }
    return owner;
}

// Creates the function object and binds it in the module's namespace.
inline bool publish(PyObject* module, const FunctionDef& def) {
    Ref f = new_function(def);
    return f && PyObject_SetAttrString(module, def.name, f.get()) == 0;
}

}  // namespace detail

}  // namespace kestro::frame
