// A module's process-wide state, and how its functions reach module
// globals and NumPy.
//
// Everything here exists once per loaded module (each module is its own
// shared library, built from one translation unit).  Globals are looked up
// at the time of use: first in the module's namespace, then in builtins, so
// rebinding `np` in the module changes what the functions call.
#pragma once

#include <initializer_list>

#include "cpu.hpp"
#include "python.hpp"

namespace kestro::frame {

struct FunctionDef;

// What a module source tells the frame about itself (KESTRO_MODULE makes it).
struct ModuleInfo {
    const char* short_name;          // "gaussian"
    const char* full_name;           // "kestro.utils.numerics.kernels.gaussian"
    const char* source_file;         // named in traceback entries
    const FunctionDef* functions;    // published in this order by the module body
    int nfunctions;
    // The module's constants and its choice of kernels, before its
    // functions are published; or null.
    bool (*setup)(PyObject* module);
};

namespace detail {

struct State {
    const ModuleInfo* info = nullptr;
    PyObject* module = nullptr;       // held from the start of a successful execution
    int64_t interpreter_id = -1;      // the first interpreter that created the module
    PyObject* dict = nullptr;         // the module's namespace (borrowed from `module`)
    PyObject* builtins = nullptr;     // the builtins module
    PyTypeObject* ndarray = nullptr;  // numpy.ndarray, for the type tests
    PyObject* kw_dtype = nullptr;     // ("dtype",)
    PyObject* numpy = nullptr;        // the numpy module that the body imported
    cpu::Isa level = cpu::Isa::Baseline;  // of the kernels, chosen when executed
};

inline State g_state;

}  // namespace detail

inline Identifier id_np{"np"};
inline Identifier id_numpy{"numpy"};
inline Identifier id_dtype{"dtype"};
inline Identifier id_float64{"float64"};
inline Identifier id_int64{"int64"};
inline Identifier id_int32{"int32"};
inline Identifier id_zeros{"zeros"};
inline Identifier id_zeros_like{"zeros_like"};
inline Identifier id_empty{"empty"};
inline Identifier id_empty_like{"empty_like"};
inline Identifier id_ones_like{"ones_like"};
inline Identifier id_asarray{"asarray"};
inline Identifier id_max{"max"};
inline Identifier id_sum{"sum"};
inline Identifier id_nansum{"nansum"};
inline Identifier id_searchsorted{"searchsorted"};
inline Identifier id_side{"side"};
inline Identifier id_right{"right"};

// The instruction-set level of the module's kernels: the best that the CPU
// and the operating system support, capped by the environment variable
// KESTRO_KERNELS_ISA (baseline, avx2 or avx512).  Chosen once, when the
// module is executed; every level gives the same results.
inline cpu::Isa kernel_level() { return detail::g_state.level; }

// numpy.ndarray, as bound when the module was executed.
inline PyTypeObject* ndarray_type() { return detail::g_state.ndarray; }

// The full name of the running module.
inline const char* module_name() { return detail::g_state.info->full_name; }

// The module global `name`, looked up now: module namespace, then builtins.
inline Ref global(const Identifier& name) {
    const detail::State& s = detail::g_state;
    if (s.dict) {
        PyObject* v = PyDict_GetItemWithError(s.dict, name.get());
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
    }
    if (s.builtins) {
        PyObject* v = PyObject_GetAttr(s.builtins, name.get());
        if (v) return Ref::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return {};
}

// Whether np.<func>, looked up now, is NumPy's own function: the module's
// `np` is still the numpy module its body imported, and that function is
// still the one numpy had then (each of `funcs`).  Where it is, a native
// rendering with identical results may stand in for the call; where it is
// not, the call goes through `np` as written.  False, with nothing raised,
// on any doubt.  Two or three dictionary look-ups.
inline bool numpy_is_own(std::initializer_list<const Identifier*> funcs) {
    const detail::State& s = detail::g_state;
    if (!s.dict || !s.numpy) return false;
    if (PyDict_GetItemWithError(s.dict, id_np.get()) != s.numpy) {
        PyErr_Clear();
        return false;
    }
    PyObject* numpy_dict = PyModule_GetDict(s.numpy);
    for (const Identifier* f : funcs) {
        if (!f->numpy_own() || PyDict_GetItemWithError(numpy_dict, f->get()) != f->numpy_own()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

inline bool numpy_is_own(const Identifier& func) { return numpy_is_own({&func}); }

// np.<attr>, with `np` looked up now.
inline Ref numpy_attr(const Identifier& attr) {
    Ref np = global(id_np);
    if (!np) return {};
    return Ref::steal(PyObject_GetAttr(np.get(), attr.get()));
}

namespace detail {

inline Ref vectorcall(PyObject* func, std::initializer_list<PyObject*> args, PyObject* kwvalue,
                      PyObject* kwnames) {
    constexpr size_t kMaxArgs = 4;
    PyObject* stack[kMaxArgs + 2];
    size_t n = 0;
    stack[n++] = nullptr;  // room for the callee's own use (ARGUMENTS_OFFSET)
    for (PyObject* a : args) {
        if (n > kMaxArgs) break;
        stack[n++] = a;
    }
    const size_t nargs = n - 1;
    if (kwvalue) stack[n++] = kwvalue;
    return Ref::steal(PyObject_Vectorcall(func, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwvalue ? kwnames : nullptr));
}

}  // namespace detail

// np.<func>(*args)
inline Ref np_call(const Identifier& func, std::initializer_list<PyObject*> args) {
    Ref f = numpy_attr(func);
    if (!f) return {};
    return detail::vectorcall(f.get(), args, nullptr, nullptr);
}

// np.<func>(*args, dtype=np.<dtype>)
inline Ref np_call(const Identifier& func, std::initializer_list<PyObject*> args,
                   const Identifier& dtype) {
    Ref f = numpy_attr(func);
    if (!f) return {};
    Ref dt = numpy_attr(dtype);
    if (!dt) return {};
    return detail::vectorcall(f.get(), args, dt.get(), detail::g_state.kw_dtype);
}

// np.<func>(*args, <key>=value)
inline Ref np_call(const Identifier& func, std::initializer_list<PyObject*> args,
                   const Identifier& key, PyObject* value) {
    Ref f = numpy_attr(func);
    if (!f) return {};
    Ref kwnames = Ref::steal(PyTuple_Pack(1, key.get()));
    if (!kwnames) return {};
    return detail::vectorcall(f.get(), args, value, kwnames.get());
}

// The check made when a function keeps an object that Python code gave it
// as an array: it must be a numpy.ndarray (or a subclass instance).
inline bool check_ndarray_local(PyObject* obj) {
    if (obj != Py_None && PyObject_TypeCheck(obj, ndarray_type())) return true;
    PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "",
                 Py_TYPE(obj)->tp_name, ndarray_type()->tp_name);
    return false;
}

}  // namespace kestro::frame
