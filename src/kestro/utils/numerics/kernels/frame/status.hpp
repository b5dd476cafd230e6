// What a kernel reports to its binding.  Kernels never raise: they return a
// Status, and the binding turns anything but success into the exception
// (raise_status in function.hpp).
//
// Free of Python, like strided.hpp.
#pragma once

#include <cstdint>

#include "strided.hpp"

namespace kestro::frame {

enum class Fault : std::uint8_t {
    None,             // success
    IndexOutside,     // array[position] was needed, but array has `bound` elements
    EntryOutside,     // source[position] = value indexes `array`, which has `bound` elements
    Overflow,         // a count or index does not fit its type; `what` says which
    NoMemory,         // scratch memory could not be had
    ChangedUnderfoot, // an input changed while the kernel used it (another thread wrote it)
};

struct Status {
    Fault fault = Fault::None;
    const char* array = nullptr;   // IndexOutside, EntryOutside: the array indexed
    const char* source = nullptr;  // EntryOutside: the array holding the index
    index_t position = 0;
    std::int64_t value = 0;
    index_t bound = 0;
    const char* what = nullptr;  // Overflow, ChangedUnderfoot: the message

    bool ok() const { return fault == Fault::None; }

    static Status index_outside(const char* array, index_t position, index_t bound) {
        return {Fault::IndexOutside, array, nullptr, position, 0, bound};
    }
    static Status entry_outside(const char* source, index_t position, std::int64_t value,
                                const char* array, index_t bound) {
        return {Fault::EntryOutside, array, source, position, value, bound};
    }
    static Status overflow(const char* what) {
        Status s;
        s.fault = Fault::Overflow;
        s.what = what;
        return s;
    }
    static Status no_memory() {
        Status s;
        s.fault = Fault::NoMemory;
        return s;
    }
    static Status changed_underfoot(const char* what) {
        Status s;
        s.fault = Fault::ChangedUnderfoot;
        s.what = what;
        return s;
    }
};

}  // namespace kestro::frame
