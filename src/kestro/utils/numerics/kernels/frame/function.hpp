// Published functions: parameter kinds, argument binding and conversion,
// and the function object type.
//
// A module describes each function by a table of parameters and a typed
// implementation `Impl`.  A call then goes through the same steps for every
// function, each failure ending the call with its exception:
//
//   1. bind positional and keyword arguments to the parameters, fill defaults;
//   2. convert float, integer and view parameters, in parameter order;
//   3. type-test the whole-array and flag parameters, in parameter order;
//   4. acquire the buffers of the whole-array parameters, in parameter order;
//   5. run the implementation;
//   6. release every buffer and reference (destructors, on every path).
#pragma once

#include <climits>
#include <cstdint>

#include "buffer.hpp"
#include "state.hpp"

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

constexpr Param array(const char* name, const ElemType& t, int ndim = 1,
                      OnNone on_none = OnNone::Empty) {
    return {name, Kind::Array, &t, ndim, on_none};
}
constexpr Param view(const char* name, const ElemType& t) { return {name, Kind::View, &t}; }
constexpr Param writable_view(const char* name, const ElemType& t) {
    return {name, Kind::WritableView, &t};
}
constexpr Param real(const char* name) { return {name, Kind::Real}; }
constexpr Param real(const char* name, double def) {
    Param p{name, Kind::Real};
    p.has_default = true;
    p.real_default = def;
    return p;
}
constexpr Param integer(const char* name, long def) {
    Param p{name, Kind::Integer};
    p.has_default = true;
    p.integer_default = def;
    return p;
}
constexpr Param flag(const char* name) { return {name, Kind::Flag}; }
constexpr Param flag(const char* name, bool def) {
    Param p{name, Kind::Flag};
    p.has_default = true;
    p.flag_default = def;
    return p;
}

inline constexpr int kMaxParams = 9;

class Call;
using Impl = PyObject* (*)(Call&);

struct FunctionSpec {
    const char* name;
    const Param* params;
    int nparams;
    Impl impl;
    int line;  // where the implementation starts, for traceback entries

    template <std::size_t N>
    constexpr FunctionSpec(const char* n, const Param (&p)[N], Impl i, int l)
        : name(n), params(p), nparams(static_cast<int>(N)), impl(i), line(l) {
        static_assert(N <= kMaxParams, "too many parameters");
    }
    constexpr FunctionSpec(const char* n, Impl i, int l)
        : name(n), params(nullptr), nparams(0), impl(i), line(l) {}

    int nrequired() const {
        int r = 0;
        while (r < nparams && !params[r].has_default) ++r;
        return r;
    }
};

// The converted arguments of one call.  Owns the buffers it acquired.
class Call {
public:
    explicit Call(const FunctionSpec& spec) : spec_(spec) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The argument as passed, or nullptr where the default was used.
    PyObject* object(int i) const { return objects_[i]; }
    const Buffer& buffer(int i) const { return buffers_[i]; }
    double real(int i) const { return reals_[i]; }
    std::int32_t integer(int i) const { return integers_[i]; }
    // The flag's object (True, False or None); its truth value is flag(i).
    PyObject* flag_object(int i) const {
        return objects_[i] ? objects_[i] : (spec_.params[i].flag_default ? Py_True : Py_False);
    }
    bool flag(int i) const { return flag_object(i) == Py_True; }
    const FunctionSpec& spec() const { return spec_; }

    bool prepare(PyObject* const* bound);

private:
    const FunctionSpec& spec_;
    PyObject* objects_[kMaxParams] = {};
    double reals_[kMaxParams] = {};
    std::int32_t integers_[kMaxParams] = {};
    Buffer buffers_[kMaxParams];
};

// ---------------------------------------------------------------------------
// Conversions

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

inline bool Call::prepare(PyObject* const* bound) {
    const Param* params = spec_.params;
    const int n = spec_.nparams;
    for (int i = 0; i < n; ++i) objects_[i] = bound[i];

    // Step 2: floats, integers and views.
    for (int i = 0; i < n; ++i) {
        const Param& p = params[i];
        PyObject* o = objects_[i];
        switch (p.kind) {
            case Kind::Real:
                if (!o) reals_[i] = p.real_default;
                else if (!convert_real(o, &reals_[i])) return false;
                break;
            case Kind::Integer:
                if (!o) integers_[i] = static_cast<std::int32_t>(p.integer_default);
                else if (!convert_int32(o, &integers_[i])) return false;
                break;
            case Kind::View:
            case Kind::WritableView:
                if (o == Py_None) buffers_[i].set_empty(1);
                else if (!buffers_[i].acquire(o, *p.elem, 1, p.kind == Kind::WritableView))
                    return false;
                break;
            default:
                break;
        }
    }
    // Step 3: type tests.
    for (int i = 0; i < n; ++i) {
        const Param& p = params[i];
        PyObject* o = objects_[i];
        if (p.kind == Kind::Array) {
            if (o == Py_None) {
                if (p.on_none == OnNone::Refuse)
                    return type_error(p.name, g_state.ndarray->tp_name, o);
            } else if (!PyObject_TypeCheck(o, g_state.ndarray)) {
                return type_error(p.name, g_state.ndarray->tp_name, o);
            }
        } else if (p.kind == Kind::Flag) {
            if (o && o != Py_True && o != Py_False && o != Py_None)
                return type_error(p.name, "bool", o);
        }
    }
    // Step 4: buffers of the whole arrays.
    for (int i = 0; i < n; ++i) {
        const Param& p = params[i];
        if (p.kind != Kind::Array) continue;
        if (objects_[i] == Py_None) buffers_[i].set_empty(p.ndim);
        else if (!buffers_[i].acquire(objects_[i], *p.elem, p.ndim, false)) return false;
    }
    return true;
}

// Acquires, for writing, the buffer of an array that the function created
// through NumPy; `obj` must be a numpy.ndarray.
inline bool acquire_result(Buffer& b, PyObject* obj, const ElemType& t, int ndim) {
    return check_ndarray_local(obj) && b.acquire(obj, t, ndim, true);
}

// The same for a one-dimensional result that must have n elements (NumPy's
// answer always has; `np` rebound to something else may not).  `func` names
// the NumPy function in the message.
inline bool acquire_result(Buffer& b, PyObject* obj, const ElemType& t, Py_ssize_t n,
                           const char* func) {
    if (!acquire_result(b, obj, t, 1)) return false;
    if (b.size() == n) return true;
    PyErr_Format(PyExc_ValueError, "numpy.%s returned an array of another length", func);
    b.release();
    return false;
}

// np.<func>(n, dtype=np.<dtype>): a new one-dimensional array of n elements
// (np.zeros, np.empty), acquired for writing as `t`.
inline Ref new_vector(const Identifier& func, Py_ssize_t n, const Identifier& dtype,
                      const ElemType& t, Buffer& out) {
    Ref size = Ref::steal(PyLong_FromSsize_t(n));
    if (!size) return {};
    Ref a = np_call(func, {size.get()}, dtype);
    if (!a || !acquire_result(out, a.get(), t, n, func.text())) return {};
    return a;
}

// ---------------------------------------------------------------------------
// Binding

namespace detail {

inline bool count_error(const FunctionSpec& f, const char* qualifier, Py_ssize_t count,
                        Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f.name, qualifier, count, count == 1 ? "" : "s", given);
    return false;
}

inline bool fewer_than_required(const FunctionSpec& f, Py_ssize_t given) {
    const int P = f.nparams, R = f.nrequired();
    return count_error(f, R == P ? "exactly" : "at least", R, given);
}

}  // namespace detail

// Binds n positional arguments and the keyword arguments (names in
// `kwnames`, values after the positional ones in `args`) to the parameters.
// `bound[i]` receives a borrowed reference, or stays nullptr for a default.
inline bool bind(const FunctionSpec& f, PyObject* const* names, PyObject* const* args,
                 Py_ssize_t n, PyObject* kwnames, PyObject** bound) {
    const int P = f.nparams, R = f.nrequired();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n > P) return detail::count_error(f, R == P ? "exactly" : "at most", P, n);
    if (nkw == 0 && n < R) return detail::fewer_than_required(f, n);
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
            return detail::fewer_than_required(f, leading);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The function object

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* module;
    PyObject* defaults;        // tuple, or None
    PyObject* traceback_name;  // "<full module name>.<name>"
    PyObject* param_names[kMaxParams];
};

namespace detail {

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec& spec = *fo->spec;
    PyObject* bound[kMaxParams] = {};
    PyObject* result = nullptr;
    if (bind(spec, fo->param_names, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        Call call(spec);
        if (call.prepare(bound)) result = spec.impl(call);
    }
    if (!result) add_traceback(PyUnicode_AsUTF8(fo->traceback_name), spec.line);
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
    const FunctionSpec& spec = *fo->spec;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref params = Ref::steal(PyList_New(spec.nparams));
    if (!kind || !params) return nullptr;
    const int R = spec.nrequired();
    for (int i = 0; i < spec.nparams; ++i) {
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

}  // namespace detail

inline bool ready_function_type() { return PyType_Ready(&detail::function_type) == 0; }

// Creates the function object of `spec` for the current module.
inline Ref new_function(const FunctionSpec& spec) {
    auto* fo = PyObject_New(FunctionObject, &detail::function_type);
    if (!fo) return {};
    fo->vectorcall = detail::function_vectorcall;
    fo->spec = &spec;
    fo->name = fo->module = fo->defaults = fo->traceback_name = nullptr;
    for (PyObject*& p : fo->param_names) p = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(fo));

    fo->name = PyUnicode_InternFromString(spec.name);
    fo->module = PyUnicode_FromString(g_state.info->full_name);
    fo->traceback_name = PyUnicode_FromFormat("%s.%s", g_state.info->full_name, spec.name);
    if (!fo->name || !fo->module || !fo->traceback_name) return {};
    for (int i = 0; i < spec.nparams; ++i) {
        fo->param_names[i] = PyUnicode_InternFromString(spec.params[i].name);
        if (!fo->param_names[i]) return {};
    }
    const int R = spec.nrequired();
    if (R == spec.nparams) {
        fo->defaults = Py_NewRef(Py_None);
    } else {
        fo->defaults = PyTuple_New(spec.nparams - R);
        if (!fo->defaults) return {};
        for (int i = R; i < spec.nparams; ++i) {
            PyObject* d = detail::default_object(spec.params[i]);
            if (!d) return {};
            PyTuple_SET_ITEM(fo->defaults, i - R, d);
        }
    }
    return owner;
}

// Creates the function object and binds it in the module's namespace.
inline bool publish(PyObject* module, const FunctionSpec& spec) {
    Ref f = new_function(spec);
    return f && PyObject_SetAttrString(module, spec.name, f.get()) == 0;
}

}  // namespace kestro::frame
