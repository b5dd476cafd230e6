// Typed strided views for the numeric kernels.
//
// A kernel sees an array as a base address, a length and a stride in bytes
// per axis, exactly as the exporter laid it out: nothing is copied, and
// negative and zero strides are legal.  Elements are moved with memcpy, so
// views of unaligned memory are read and written correctly; for aligned
// memory this compiles to a plain load or store.
//
// This header is free of Python: kernels that use only it can be read,
// tested and optimised without the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestro::frame {

using index_t = std::ptrdiff_t;

template <class T>
struct Strided {
    char* data = nullptr;
    index_t size = 0;
    index_t stride = 0;  // bytes between consecutive elements

    T load(index_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
    void store(index_t i, T v) const { std::memcpy(data + i * stride, &v, sizeof v); }
    bool contiguous() const { return stride == static_cast<index_t>(sizeof(T)); }
};

template <class T>
struct Strided2D {
    char* data = nullptr;
    index_t rows = 0, cols = 0;
    index_t row_stride = 0, col_stride = 0;  // bytes

    T load(index_t r, index_t c) const {
        T v;
        std::memcpy(&v, data + r * row_stride + c * col_stride, sizeof v);
        return v;
    }
    void store(index_t r, index_t c, T v) const {
        std::memcpy(data + r * row_stride + c * col_stride, &v, sizeof v);
    }
    Strided<T> row(index_t r) const { return {data + r * row_stride, cols, col_stride}; }
};

// A view whose elements are adjacent: the stride is known when compiling, so
// the hot loops of a contiguous fast path can be unrolled and vectorised.
// Elements are moved with memcpy, so unaligned memory is handled as well.
template <class T>
struct Packed {
    char* data = nullptr;
    index_t size = 0;

    T load(index_t i) const {
        T v;
        std::memcpy(&v, data + i * static_cast<index_t>(sizeof(T)), sizeof v);
        return v;
    }
    void store(index_t i, T v) const {
        std::memcpy(data + i * static_cast<index_t>(sizeof(T)), &v, sizeof v);
    }
    // The elements as a plain pointer; only for suitably aligned data.
    T* elements() const { return reinterpret_cast<T*>(data); }
};

template <class T>
bool aligned(Strided<T> s) {
    return reinterpret_cast<std::uintptr_t>(s.data) % alignof(T) == 0;
}

template <class T>
Packed<T> packed(Strided<T> s) {
    return {s.data, s.size};
}

}  // namespace kestro::frame
