// Buffers and typed views of array arguments.
//
// A Buffer holds one exporter's buffer from acquisition to the end of the
// call (released by its destructor on every path) and has checked, once,
// that it has the declared number of dimensions and element type.  Kernels
// then reach its elements through Strided views.
//
// A ViewObject re-exports a one-dimensional buffer to Python code (NumPy)
// with the same elements, format, length and stride, pinning the exporter
// for as long as it lives.
#pragma once

#include <cstdint>
#include <utility>

#include "python.hpp"
#include "strided.hpp"

namespace kestro::frame {

// The element type an array or view parameter declares.  `name` is the one
// the messages quote.
struct ElemType {
    const char* name;
    char kind;  // 'f' real, 'i' signed integer
    Py_ssize_t size;
};

inline constexpr ElemType kFloat64T{"float64_t", 'f', 8};
inline constexpr ElemType kDouble{"double", 'f', 8};
inline constexpr ElemType kConstDouble{"const double", 'f', 8};
inline constexpr ElemType kInt64T{"int64_t", 'i', 8};
inline constexpr ElemType kInt32T{"int32_t", 'i', 4};

namespace detail {

// What a buffer format character stands for.  kind: 'f' real, 'i' signed
// and 'u' unsigned integer, 'c' complex, 'b' bool, 'h' char, 'o' object,
// 's' string, 'p' pointer.
struct FormatChar {
    char kind;
    Py_ssize_t native_size;
    Py_ssize_t standard_size;
    const char* description;
    const char* complex_description;
};

inline const FormatChar* format_char(char c) {
    static const FormatChar bool_{'b', 1, 1, "'bool'", nullptr};
    static const FormatChar char_{'h', 1, 1, "'char'", nullptr};
    static const FormatChar schar{'i', 1, 1, "'signed char'", nullptr};
    static const FormatChar uchar{'u', 1, 1, "'unsigned char'", nullptr};
    static const FormatChar short_{'i', sizeof(short), 2, "'short'", nullptr};
    static const FormatChar ushort{'u', sizeof(short), 2, "'unsigned short'", nullptr};
    static const FormatChar int_{'i', sizeof(int), 4, "'int'", nullptr};
    static const FormatChar uint{'u', sizeof(int), 4, "'unsigned int'", nullptr};
    static const FormatChar long_{'i', sizeof(long), 4, "'long'", nullptr};
    static const FormatChar ulong{'u', sizeof(long), 4, "'unsigned long'", nullptr};
    static const FormatChar llong{'i', sizeof(long long), 8, "'long long'", nullptr};
    static const FormatChar ullong{'u', sizeof(long long), 8, "'unsigned long long'", nullptr};
    static const FormatChar float_{'f', sizeof(float), 4, "'float'", "'complex float'"};
    static const FormatChar double_{'f', sizeof(double), 8, "'double'", "'complex double'"};
    static const FormatChar ldouble{'f', sizeof(long double), sizeof(long double),
                                    "'long double'", "'complex long double'"};
    static const FormatChar object{'o', sizeof(void*), sizeof(void*), "Python object", nullptr};
    static const FormatChar string{'s', 1, 1, "a string", nullptr};
    static const FormatChar pointer{'p', sizeof(void*), sizeof(void*), "a pointer", nullptr};
    switch (c) {
        case '?': return &bool_;
        case 'c': return &char_;
        case 'b': return &schar;
        case 'B': return &uchar;
        case 'h': return &short_;
        case 'H': return &ushort;
        case 'i': return &int_;
        case 'I': return &uint;
        case 'l': return &long_;
        case 'L': return &ulong;
        case 'q': return &llong;
        case 'Q': return &ullong;
        case 'f': return &float_;
        case 'd': return &double_;
        case 'g': return &ldouble;
        case 'O': return &object;
        case 's': case 'p': return &string;
        case 'P': return &pointer;
        default: return nullptr;
    }
}

inline bool dtype_mismatch(const ElemType& t, const char* found) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 t.name, "'", found);
    return false;
}

inline bool not_understood(char c) {
    PyErr_Format(PyExc_ValueError,
                 "Does not understand character buffer dtype format string ('%c')", c);
    return false;
}

}  // namespace detail

// Checks that a buffer format describes exactly one native-order element of
// the declared kind and size; otherwise sets the ValueError and returns
// false.  A missing format means unsigned bytes, as in the buffer protocol.
inline bool check_format(const char* fmt, const ElemType& t) {
    const char* p = fmt ? fmt : "B";
    bool standard = false;
    for (;; ++p) {
        if (*p == '@' || *p == '^') {
            standard = false;
        } else if (*p == '=' || *p == '<') {
            standard = true;
        } else if (*p == '>' || *p == '!') {
            PyErr_SetString(PyExc_ValueError,
                            "Big-endian buffer not supported on little-endian compiler");
            return false;
        } else {
            break;
        }
    }
    if (*p == '(') return detail::dtype_mismatch(t, "an array");
    // Pad bytes ('x', with or without a count) hold no element: what comes
    // after them decides.
    bool padded = false;
    for (;;) {
        const char* q = p;
        while (*q >= '0' && *q <= '9') ++q;
        if (*q != 'x') break;
        p = q + 1;
        padded = true;
    }
    if (padded && *p != '\0') return detail::dtype_mismatch(t, "a struct");
    if (*p >= '0' && *p <= '9') {
        long count = 0;
        while (*p >= '0' && *p <= '9' && count < 1000000) count = count * 10 + (*p++ - '0');
        if (*p == 's' || *p == 'p') return detail::dtype_mismatch(t, "a string");
        if (*p != 'T' && *p != 'Z' && !detail::format_char(*p)) return detail::not_understood(*p);
        if (count != 1) return detail::dtype_mismatch(t, "an array");
    }
    if (*p == '\0') return detail::dtype_mismatch(t, "end");
    if (*p == 'T') return detail::dtype_mismatch(t, "a struct");
    bool is_complex = false;
    if (*p == 'Z') {
        is_complex = true;
        ++p;
        if (*p != 'f' && *p != 'd' && *p != 'g') return detail::not_understood(*p);
    }
    const detail::FormatChar* fc = detail::format_char(*p);
    if (!fc) return detail::not_understood(*p);
    const char* description = is_complex ? fc->complex_description : fc->description;
    const char kind = is_complex ? 'c' : fc->kind;
    const Py_ssize_t size = standard ? fc->standard_size : fc->native_size;
    if (p[1] != '\0') return detail::dtype_mismatch(t, "a struct");
    if (kind != t.kind || size != t.size) return detail::dtype_mismatch(t, description);
    return true;
}

inline bool check_dimensions(int found, int expected) {
    if (found == expected) return true;
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 expected, found);
    return false;
}

inline bool check_item_size(Py_ssize_t found, const ElemType& t) {
    if (found == t.size) return true;
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 found, found == 1 ? "" : "s", t.name, t.size, t.size == 1 ? "" : "s");
    return false;
}

// The bytes an array spans in memory, [lo, hi); empty when it has no
// elements.
struct Extent {
    std::uintptr_t lo = 0, hi = 0;
    bool overlaps(Extent o) const { return lo < o.hi && o.lo < hi; }
};

class Buffer;

// The arrays of one call that an array the call makes for writing must be
// apart from: they hold memory the call reads, or writes elsewhere.  Members
// leave the set when they are released.
class ApartSet {
public:
    ApartSet() = default;
    ApartSet(const ApartSet&) = delete;
    ApartSet& operator=(const ApartSet&) = delete;
    inline ~ApartSet();

    // Adds a held buffer; false (and nothing added) when the set is full.
    inline bool add(Buffer& b);
    inline void forget(const Buffer& b);
    // The member whose memory overlaps `e`, or null.
    inline const Buffer* overlapping(Extent e) const;

private:
    static constexpr int kMax = 24;
    Buffer* items_[kMax] = {};
    int count_ = 0;
};

// Whether a NumPy array holds native-order elements of the declared type,
// exactly as its buffer's format would be accepted (check_format): float64
// for the real types, int64 (C long or long long) or int32 (C int) for the
// integers.
inline bool native_elements(PyArrayObject* a, const ElemType& t) {
    PyArray_Descr* d = PyArray_DESCR(a);
    if (!PyArray_ISNBO(d->byteorder) || PyDataType_ELSIZE(d) != t.size) return false;
    const int type = d->type_num;
    if (t.kind == 'f') return type == NPY_DOUBLE;
    if (t.size == 8) return type == NPY_LONG || type == NPY_LONGLONG;
    return type == NPY_INT;
}

// One acquired (or empty) buffer of a declared element type and number of
// dimensions.  Not copyable or movable: it owns the export until it is
// released or destroyed.
class Buffer {
public:
    static constexpr int kMaxDims = 2;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    // The buffer of None: no data, every axis of length 0.
    void set_empty(int ndim) {
        release();
        ndim_ = ndim;
    }

    // Requests `obj`'s buffer with strides and format (and write access when
    // `writable`) and checks, in this order, the number of dimensions, the
    // element format, the item size and direct addressability.  On failure
    // the exception is set, nothing is held, and false is returned.
    //
    // A plain NumPy array (not a subclass) whose elements and dimensions are
    // the declared ones, and that is writable where that is asked for, is
    // read directly instead: its buffer would describe exactly its data,
    // shape and strides, and pass every check.  (Anything else, every
    // failure included, goes through the buffer protocol and its messages.)
    bool acquire(PyObject* obj, const ElemType& t, int ndim, bool writable) {
        release();
        if (PyArray_CheckExact(obj)) {
            auto* a = reinterpret_cast<PyArrayObject*>(obj);
            if (PyArray_NDIM(a) == ndim && native_elements(a, t) &&
                (!writable || PyArray_ISWRITEABLE(a))) {
                adopt(a, ndim);
                return true;
            }
        }
        int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        exported_ = true;
        owner_ = view_.obj;
        if (!check_dimensions(view_.ndim, ndim) || !check_format(view_.format, t) ||
            !check_item_size(view_.itemsize, t)) {
            release();
            return false;
        }
        for (int d = 0; d < ndim; ++d) {
            if (view_.suboffsets && view_.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", d);
                release();
                return false;
            }
        }
        if (!view_.shape && ndim != 1) {
            PyErr_SetString(PyExc_BufferError, "the buffer has no shape");
            release();
            return false;
        }
        ndim_ = ndim;
        itemsize_ = view_.itemsize;
        data_ = static_cast<char*>(view_.buf);
        Py_ssize_t stride = view_.itemsize;
        for (int d = ndim - 1; d >= 0; --d) {
            shape_[d] = view_.shape ? view_.shape[d] : view_.len / view_.itemsize;
            strides_[d] = view_.strides ? view_.strides[d] : stride;
            stride *= shape_[d];
        }
        return true;
    }

    // The elements of `a`, a NumPy array that the caller holds for as long
    // as this buffer is used and whose dimensions and elements have been
    // checked (an argument, or an array the call made itself).
    void adopt(PyArrayObject* a, int ndim) {
        release();
        owner_ = reinterpret_cast<PyObject*>(a);
        ndim_ = ndim;
        itemsize_ = PyArray_ITEMSIZE(a);
        data_ = static_cast<char*>(PyArray_DATA(a));
        for (int d = 0; d < ndim; ++d) {
            shape_[d] = PyArray_DIM(a, d);
            strides_[d] = PyArray_STRIDE(a, d);
        }
    }

    void release() {
        if (apart_) std::exchange(apart_, nullptr)->forget(*this);
        if (exported_) PyBuffer_Release(&view_);
        exported_ = false;
        owner_ = nullptr;
        data_ = nullptr;
        for (int d = 0; d < kMaxDims; ++d) shape_[d] = strides_[d] = 0;
    }

    bool is_empty_from_none() const { return !owner_; }
    PyObject* exporter() const { return owner_; }
    char* data() const { return data_; }
    int ndim() const { return ndim_; }
    Py_ssize_t shape(int d) const { return shape_[d]; }
    Py_ssize_t stride(int d) const { return strides_[d]; }
    Py_ssize_t size() const { return shape_[0]; }

    Extent extent() const {
        if (!owner_) return {};
        std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(data_), hi = lo;
        for (int d = 0; d < ndim_; ++d) {
            if (shape_[d] <= 0) return {};
            const Py_ssize_t span = (shape_[d] - 1) * strides_[d];
            if (span < 0) lo -= static_cast<std::uintptr_t>(-span);
            else hi += static_cast<std::uintptr_t>(span);
        }
        return {lo, hi + static_cast<std::uintptr_t>(itemsize_)};
    }

    template <class T>
    Strided<T> strided() const {
        return {data_, shape_[0], strides_[0]};
    }
    template <class T>
    Strided2D<T> strided2d() const {
        return {data_, shape_[0], shape_[1], strides_[0], strides_[1]};
    }

private:
    friend class ApartSet;
    Py_buffer view_;             // meaningful while exported_
    bool exported_ = false;      // view_ holds an export to release
    PyObject* owner_ = nullptr;  // the exporter or the array read directly; null: none
    int ndim_ = 0;
    Py_ssize_t itemsize_ = 0;
    char* data_ = nullptr;
    Py_ssize_t shape_[kMaxDims] = {0, 0};
    Py_ssize_t strides_[kMaxDims] = {0, 0};
    ApartSet* apart_ = nullptr;  // the set this buffer is a member of
};

ApartSet::~ApartSet() {
    while (count_ > 0) items_[--count_]->apart_ = nullptr;
}

bool ApartSet::add(Buffer& b) {
    if (b.apart_ == this) return true;
    if (b.apart_ || count_ == kMax) return false;
    items_[count_++] = &b;
    b.apart_ = this;
    return true;
}

void ApartSet::forget(const Buffer& b) {
    for (int i = 0; i < count_; ++i) {
        if (items_[i] == &b) {
            items_[i] = items_[--count_];
            return;
        }
    }
}

const Buffer* ApartSet::overlapping(Extent e) const {
    for (int i = 0; i < count_; ++i)
        if (items_[i]->extent().overlaps(e)) return items_[i];
    return nullptr;
}

// ---------------------------------------------------------------------------
// View objects: a typed one-dimensional view handed to Python code.

namespace detail {

struct ViewObject {
    PyObject_HEAD
    Py_buffer source;  // the exporter's buffer, held while the object lives
    Py_ssize_t length;
    Py_ssize_t stride;
    int readonly;
};

inline int view_getbuffer(PyObject* self, Py_buffer* out, int flags) {
    auto* v = reinterpret_cast<ViewObject*>(self);
    if ((flags & PyBUF_WRITABLE) && v->readonly) {
        PyErr_SetString(PyExc_BufferError, "the view is read-only");
        return -1;
    }
    const Py_ssize_t itemsize = v->source.itemsize;
    const bool contiguous = v->length <= 1 || v->stride == itemsize;
    const bool wants_strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    const bool wants_any_contiguity = (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS ||
                                      (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS ||
                                      (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS;
    if ((!wants_strides || wants_any_contiguity) && !contiguous) {
        PyErr_SetString(PyExc_BufferError, "the view is not contiguous");
        return -1;
    }
    out->buf = v->source.buf;
    out->obj = Py_NewRef(self);
    out->len = v->length * itemsize;
    out->itemsize = itemsize;
    out->readonly = v->readonly;
    out->ndim = 1;
    out->format = (flags & PyBUF_FORMAT) ? v->source.format : nullptr;
    out->shape = (flags & PyBUF_ND) == PyBUF_ND ? &v->length : nullptr;
    out->strides = wants_strides ? &v->stride : nullptr;
    out->suboffsets = nullptr;
    out->internal = nullptr;
    return 0;
}

inline void view_dealloc(PyObject* self) {
    auto* v = reinterpret_cast<ViewObject*>(self);
    PyBuffer_Release(&v->source);
    Py_TYPE(self)->tp_free(self);
}

inline PyBufferProcs view_buffer_procs = {view_getbuffer, nullptr};

inline PyTypeObject view_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "kestro_kernel_view";
    t.tp_basicsize = sizeof(ViewObject);
    t.tp_dealloc = view_dealloc;
    t.tp_as_buffer = &view_buffer_procs;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A typed one-dimensional view of an array argument.";
    return t;
}();

}  // namespace detail

inline bool ready_view_type() { return PyType_Ready(&detail::view_type) == 0; }

// A new view object over a one-dimensional buffer, or None for the empty
// view that None became.  The object takes its own export from the
// exporter, so it stays valid even if Python code keeps it past the call.
inline Ref make_view_object(const Buffer& b, bool readonly) {
    if (b.is_empty_from_none()) return Ref::borrow(Py_None);
    auto* v = PyObject_New(detail::ViewObject, &detail::view_type);
    if (!v) return {};
    // Until the export below succeeds, dealloc finds nothing to release.
    v->source = Py_buffer{};
    v->length = 0;
    v->stride = 0;
    v->readonly = 1;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(v));
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (readonly ? 0 : PyBUF_WRITABLE);
    if (PyObject_GetBuffer(b.exporter(), &v->source, flags) < 0) return {};
    // Exporters may leave out strides (and shape) of contiguous memory.
    const Py_buffer& s = v->source;
    const Py_ssize_t length =
        s.shape ? s.shape[0] : (s.itemsize > 0 ? s.len / s.itemsize : -1);
    const Py_ssize_t stride = s.strides ? s.strides[0] : s.itemsize;
    // (The stride of fewer than two elements addresses nothing: NumPy reports
    // 0 for it in one place and the item size in another.)
    if (s.ndim != 1 || length != b.size() || (length > 1 && stride != b.stride(0)) ||
        s.buf != b.data()) {
        // The exporter answered differently the second time: refuse rather
        // than hand out memory the checks did not cover.
        PyErr_SetString(PyExc_BufferError, "the array's buffer changed during the call");
        return {};
    }
    v->length = length;
    v->stride = stride;
    v->readonly = readonly ? 1 : s.readonly;
    return owner;
}

}  // namespace kestro::frame
