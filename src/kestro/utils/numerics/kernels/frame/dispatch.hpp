// The one place where a module chooses its vector kernels.
//
// A module with vector kernels builds a table of them per instruction-set
// level (baseline in its own source, AVX2 and AVX-512 in translation units
// of their own), each table with an `isa` name, an `exp_build()` self-test
// (simd::exp_build_of_library) and its kernels indexed by the library's
// exp build that they reproduce.  At import the module takes the table of
// its kernel_level(), and keeps it if its exp reproduces the running C
// library's; otherwise it uses its portable kernels, which call the library.
// The choice is recorded in the module's __kernels__, for benchmarks and
// reports.
#pragma once

#include "state.hpp"

namespace kestro::frame {

template <class Kernels>
struct VectorKernels {
    const Kernels* table = nullptr;  // null: the portable kernels
    int build = 0;                   // index of the exp build in the table
    explicit operator bool() const { return table != nullptr; }
};

// The table of the module's kernel_level() among the three (null where a
// level has none, as off x86-64).
template <class Kernels>
const Kernels* level_table(const Kernels* baseline, const Kernels* avx2, const Kernels* avx512) {
    const Kernels* by_level[3] = {baseline, avx2, avx512};
    return by_level[static_cast<int>(kernel_level())];
}

// Adds `key: value` to module.__kernels__, which choose_vector_kernels or
// choose_level_kernels has set: a module's further choices (a second kind
// of kernel, a native rendering of a NumPy function) are reported beside
// the instruction set.
inline bool add_kernel_choice(PyObject* module, const char* key, const char* value) {
    Ref choices = Ref::steal(PyObject_GetAttrString(module, "__kernels__"));
    Ref text = Ref::steal(PyUnicode_FromString(value));
    return choices && text && PyDict_Check(choices.get()) &&
           PyDict_SetItemString(choices.get(), key, text.get()) == 0;
}

// The choice among the tables of the three levels (null where a level has
// none), recorded in module.__kernels__.
template <class Kernels>
bool choose_vector_kernels(PyObject* module, const Kernels* baseline, const Kernels* avx2,
                           const Kernels* avx512, VectorKernels<Kernels>& out) {
    const Kernels* table = level_table(baseline, avx2, avx512);
    const int build = table ? table->exp_build() : 0;
    out = {};
    if (build > 0) out = {table, build - 1};
    Ref choice = Ref::steal(Py_BuildValue(
        "{ssss}", "isa", out ? table->isa : "portable", "exp",
        build == 2 ? "vector, fused multiply-adds" : build == 1 ? "vector" : "library"));
    return choice && PyObject_SetAttrString(module, "__kernels__", choice.get()) == 0;
}

// The table of the module's kernel_level() (null where a level has none),
// for kernels that need no exp; recorded in module.__kernels__.
template <class Kernels>
bool choose_level_kernels(PyObject* module, const Kernels* baseline, const Kernels* avx2,
                          const Kernels* avx512, const Kernels*& out) {
    out = level_table(baseline, avx2, avx512);
    Ref choice = Ref::steal(Py_BuildValue("{ss}", "isa", out ? out->isa : "portable"));
    return choice && PyObject_SetAttrString(module, "__kernels__", choice.get()) == 0;
}

}  // namespace kestro::frame
