// Scratch memory for the kernels.
#pragma once

#include "python.hpp"
#include "strided.hpp"

namespace kestro::frame {

// n elements of plain values from the interpreter's raw allocator, which
// may be used without the interpreter lock; freed on every path.
template <class T>
class RawArray {
public:
    RawArray() = default;
    RawArray(const RawArray&) = delete;
    RawArray& operator=(const RawArray&) = delete;
    ~RawArray() { PyMem_RawFree(data_); }

    // Room for n elements (uninitialised), replacing what was held; false
    // when n is negative, the size overflows, or memory is exhausted.
    bool allocate(index_t n) {
        if (n < 0 || static_cast<std::size_t>(n) > PY_SSIZE_T_MAX / sizeof(T)) return false;
        void* p = PyMem_RawMalloc(static_cast<std::size_t>(n) * sizeof(T));
        if (!p) return false;
        PyMem_RawFree(data_);
        data_ = static_cast<T*>(p);
        return true;
    }
    T* data() const { return data_; }
    T& operator[](index_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
};

}  // namespace kestro::frame
