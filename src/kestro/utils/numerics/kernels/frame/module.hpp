// Module initialisation: the create and execute phases shared by the four
// modules, the module body, and the exported initialisation function.
//
// A module is created once per process and tied to the first interpreter
// that imports it.  Re-importing (also after removal from sys.modules)
// yields the same module object without running its body again; an
// execution that fails leaves nothing behind, so a later import starts over.
#pragma once

#include <cstdlib>

#include "buffer.hpp"
#include "function.hpp"
#include "state.hpp"

namespace kestro::frame::detail {

// Copies spec.<from> to module.<to>; a missing attribute is skipped, and so
// is None unless `allow_none`.
inline bool copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to,
                           bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref owned = Ref::steal(value);
    if (!allow_none && value == Py_None) return true;
    return PyObject_SetAttrString(module, to, value) == 0;
}

inline PyObject* create(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (g_state.interpreter_id == -1) {
        g_state.interpreter_id = id;
    } else if (g_state.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_state.module) return Py_NewRef(g_state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (!copy_spec_attr(spec, module.get(), "loader", "__loader__", true) ||
        !copy_spec_attr(spec, module.get(), "origin", "__file__", true) ||
        !copy_spec_attr(spec, module.get(), "parent", "__package__", true) ||
        !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", false))
        return nullptr;
    return module.release();
}

inline bool check_python_version() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, g_state.info->full_name,
                            "does not match", major, minor) == 0;
}

inline bool import_numpy_interface() {
    if (_import_array() == 0) return true;
    // The reason is kept in the message; the exception itself is replaced.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref reason = Ref::steal(value ? PyObject_Str(value) : nullptr);
    if (!reason) PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (reason)
        PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import (%U)",
                     reason.get());
    else
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return false;
}

inline bool register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyUnicode_FromString(g_state.info->full_name));
    if (!name) return false;
    int present = PyDict_Contains(modules, name.get());
    if (present < 0) return false;
    return present || PyDict_SetItem(modules, name.get(), module) == 0;
}

// The kernels' instruction-set level (kernel_level()).  An unknown value of
// KESTRO_KERNELS_ISA is warned about and read as baseline.
inline bool choose_kernel_level() {
    cpu::Isa level = cpu::detect();
    const char* cap = std::getenv("KESTRO_KERNELS_ISA");
    if (cap && *cap) {
        cpu::Isa wanted;
        if (!cpu::parse(cap, &wanted)) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "KESTRO_KERNELS_ISA=%.100s is not one of baseline, avx2, "
                                 "avx512: the kernels of %s use the baseline instruction set",
                                 cap, g_state.info->full_name) < 0)
                return false;
            wanted = cpu::Isa::Baseline;
        }
        if (wanted < level) level = wanted;
    }
    g_state.level = level;
    return true;
}

// The module-level statements: import numpy as np, then the module's
// constants and its functions in their order.
inline bool run_body(PyObject* module) {
    const ModuleInfo& info = *g_state.info;
    Ref numpy = Ref::steal(
        PyImport_ImportModuleLevelObject(id_numpy.get(), g_state.dict, nullptr, nullptr, 0));
    if (!numpy || PyObject_SetAttr(module, id_np.get(), numpy.get()) < 0) return false;
    if (!Identifier::record_numpy_own(numpy.get())) return false;
    Py_XSETREF(g_state.numpy, Py_NewRef(numpy.get()));
    if (info.setup && !info.setup(module)) return false;
    for (int i = 0; i < info.nfunctions; ++i)
        if (!publish(module, info.functions[i])) return false;
    return true;
}

// Execution steps from the NumPy import on; a failure here carries an
// "init <module>" traceback entry.
inline bool exec_late_steps(PyObject* module) {
    if (!import_numpy_interface()) return false;
    if (!register_in_sys_modules(module)) return false;
    PyTypeObject* ndarray = &PyArray_Type;
    if (!PyType_Check(reinterpret_cast<PyObject*>(ndarray))) {
        PyErr_SetString(PyExc_ImportError, "numpy.ndarray is not a type");
        return false;
    }
    g_state.ndarray = ndarray;
    return choose_kernel_level() && run_body(module);
}

inline int exec(PyObject* module) {
    if (g_state.module) {
        if (g_state.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_state.info->short_name);
        return -1;
    }
    g_state.module = Py_NewRef(module);
    g_state.dict = PyModule_GetDict(module);
    bool ok = false;
    do {
        if (!g_state.builtins) {
            g_state.builtins = PyImport_ImportModule("builtins");
            if (!g_state.builtins) break;
        }
        if (PyDict_SetItemString(g_state.dict, "__builtins__", g_state.builtins) < 0) break;
        if (!check_python_version()) break;
        if (!Identifier::intern_all()) break;
        if (!g_state.kw_dtype) {
            g_state.kw_dtype = PyTuple_Pack(1, id_dtype.get());
            if (!g_state.kw_dtype) break;
        }
        if (!ready_function_type() || !ready_view_type()) break;
        if (!exec_late_steps(module)) {
            Ref name = Ref::steal(PyUnicode_FromFormat("init %s", g_state.info->full_name));
            if (name) add_traceback(PyUnicode_AsUTF8(name.get()), g_state.info->source_file, 1);
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        g_state.dict = nullptr;
        Py_CLEAR(g_state.module);
        return -1;
    }
    return 0;
}

}  // namespace kestro::frame::detail

// Declares the module `short_name` (one of kestro.utils.numerics.kernels)
// whose functions are the array of FunctionDef `functions`, published in
// that order; an optional `setup` (bool()) makes the module's constants
// first.  Defines the module's definition record and its one exported
// symbol, PyInit_<short_name>.
#define KESTRO_MODULE(short_name, functions, ...)                                             \
    namespace {                                                                             \
    constexpr ::kestro::frame::ModuleInfo kestro_module_info{                               \
        #short_name,                                                                        \
        "kestro.utils.numerics.kernels." #short_name,                                       \
        "kestro/utils/numerics/kernels/" #short_name ".cpp",                                \
        functions,                                                                          \
        static_cast<int>(sizeof(functions) / sizeof((functions)[0]))                        \
        __VA_OPT__(, __VA_ARGS__)};                                                         \
    PyModuleDef_Slot kestro_module_slots[] = {                                              \
        {Py_mod_create, reinterpret_cast<void*>(::kestro::frame::detail::create)},          \
        {Py_mod_exec, reinterpret_cast<void*>(::kestro::frame::detail::exec)},              \
        {0, nullptr},                                                                       \
    };                                                                                      \
    PyMethodDef kestro_module_methods[] = {{nullptr, nullptr, 0, nullptr}};                 \
    PyModuleDef kestro_module_def = {                                                       \
        PyModuleDef_HEAD_INIT, #short_name, nullptr, 0, kestro_module_methods,              \
        kestro_module_slots,   nullptr,     nullptr, nullptr,                               \
    };                                                                                      \
    }                                                                                       \
    PyMODINIT_FUNC PyInit_##short_name(void) {                                              \
        ::kestro::frame::detail::g_state.info = &kestro_module_info;                         \
        return PyModuleDef_Init(&kestro_module_def);                                        \
    }
