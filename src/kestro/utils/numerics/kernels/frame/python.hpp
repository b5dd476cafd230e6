// The interpreter and NumPy headers, and the RAII pairs every binding uses:
// owned references, the interpreter lock, interned identifiers, and
// traceback entries.
//
// Include this header (through frame.hpp) first in a module's source: the
// interpreter's headers must come before any standard header.  Each module
// is a single translation unit that touches Python, so NumPy's API table
// below is private to the module that imports it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#ifndef NPY_TARGET_VERSION
#error "NPY_TARGET_VERSION must be set by the build (the oldest NumPy API supported)"
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <utility>

namespace kestro::frame {

// An owned reference.  Every path out of a scope drops it.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the object.  Nothing
// inside such a scope may touch a Python object or allocate through the
// interpreter's object allocator.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs `work`, which touches no Python object, without the interpreter lock
// when `large`: other threads run meanwhile.  Small work keeps the lock,
// since taking it back costs more than the work.
template <class Work>
void run_unlocked_if(bool large, Work&& work) {
    if (large) {
        WithoutGil unlocked;
        work();
    } else {
        work();
    }
}

// An identifier interned once, when the module is executed, and used for
// every attribute lookup and keyword name after that.  Declare them as
// `inline` variables at namespace scope: each registers itself.
class Identifier {
public:
    explicit Identifier(const char* text) : text_(text) {
        if (count_ < kMax) registry_[count_] = this;
        ++count_;
    }
    PyObject* get() const { return obj_; }
    const char* text() const { return text_; }
    // numpy.<identifier> as it was when the module was executed, or null.
    PyObject* numpy_own() const { return numpy_own_; }

    // Interns every identifier of the module; idempotent, so a module whose
    // first execution failed can be executed again.
    static bool intern_all() {
        if (count_ > kMax) {
            PyErr_SetString(PyExc_SystemError, "too many interned identifiers");
            return false;
        }
        for (int i = 0; i < count_; ++i) {
            Identifier* id = registry_[i];
            if (id->obj_) continue;
            id->obj_ = PyUnicode_InternFromString(id->text_);
            if (!id->obj_) return false;
        }
        return true;
    }

    // Records numpy.<identifier> for every identifier that NumPy has.
    static bool record_numpy_own(PyObject* numpy) {
        for (int i = 0; i < count_ && i < kMax; ++i) {
            Identifier* id = registry_[i];
            PyObject* v = PyObject_GetAttr(numpy, id->obj_);
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
                PyErr_Clear();
            }
            Py_XSETREF(id->numpy_own_, v);
        }
        return true;
    }

private:
    static constexpr int kMax = 48;
    const char* text_;
    PyObject* obj_ = nullptr;  // kept for the life of the process
    PyObject* numpy_own_ = nullptr;
    static inline Identifier* registry_[kMax] = {};
    static inline int count_ = 0;
};

// Adds a traceback entry to the exception being raised: a frame named
// `name` at `line` of `file`, made with the interpreter's public code and
// frame calls.  The exception is kept whatever happens here.
inline void add_traceback(const char* name, const char* file, int line) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    Ref globals = Ref::steal(PyDict_New());
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    Ref frame;
    if (globals && code)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(),
            nullptr)));
    PyErr_Clear();  // a failure to make the entry costs only the entry
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(type, value, tb);
#endif
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace kestro::frame
