// Two doubles operated on at once (SSE2, part of every x86-64).  Each lane
// gets exactly the IEEE result of the scalar operation (the build contracts
// nothing into fused multiply-adds), so a kernel that works on pairs gives
// the bits of its scalar loop; only independent operations overlap better.
//
// Free of Python, like strided.hpp.
#pragma once

#include <cstring>

namespace kestro::frame {

typedef double Pair __attribute__((vector_size(2 * sizeof(double))));

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// {a[0], b[0]} and {a[1], b[1]}.
inline Pair low_lanes(Pair a, Pair b) { return __builtin_shufflevector(a, b, 0, 2); }
inline Pair high_lanes(Pair a, Pair b) { return __builtin_shufflevector(a, b, 1, 3); }

}  // namespace kestro::frame
