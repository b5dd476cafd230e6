// One instruction-set level's renderings of the vector exp, behind plain
// function pointers.  Compiled once per level, with that level's flags and
// KESTRO_ISA_NS set to its name; the driver calls a level only when the CPU
// supports it.
#include <cstring>

#include "exp_levels.hpp"
#include "frame/vexp.hpp"

#define EXP_TEST_CAT2(a, b) a##b
#define EXP_TEST_CAT(a, b) EXP_TEST_CAT2(a, b)
#define EXP_TEST_STR2(a) #a
#define EXP_TEST_STR(a) EXP_TEST_STR2(a)

namespace {

using kestro::simd::kExpAvailable;
using kestro::simd::Vec;

template <int W, bool kFused>
void evaluate_as(const double* x, double* y, long n) {
    if constexpr (kExpAvailable<W, kFused>) {
        long i = 0;
        for (; i + W <= n; i += W) {
            Vec<W> v;
            std::memcpy(&v, x + i, sizeof v);
            v = kestro::simd::exp<W, kFused>(v);
            std::memcpy(y + i, &v, sizeof v);
        }
        if (i < n) {
            Vec<W> v;
            for (int k = 0; k < W; ++k) v[k] = x[i + k < n ? i + k : i];
            v = kestro::simd::exp<W, kFused>(v);
            for (int k = 0; i + k < n; ++k) y[i + k] = v[k];
        }
    }
}

template <int W, bool kFused>
bool matches_as() {
    if constexpr (kExpAvailable<W, kFused>) {
        return kestro::simd::exp_matches_library<W, kFused>();
    } else {
        return false;
    }
}

// Calls f.template operator()<W, kFused>() for the runtime pair (w, fused).
template <class F>
auto dispatch(int w, bool fused, F f) {
    switch (w * 2 + (fused ? 1 : 0)) {
        case 4: return f.template operator()<2, false>();
        case 5: return f.template operator()<2, true>();
        case 8: return f.template operator()<4, false>();
        case 9: return f.template operator()<4, true>();
        case 16: return f.template operator()<8, false>();
        default: return f.template operator()<8, true>();
    }
}

bool available(int w, bool fused) {
    if (w != 2 && w != 4 && w != 8) return false;
    return dispatch(w, fused, []<int W, bool F>() { return kExpAvailable<W, F>; });
}

bool matches_library(int w, bool fused) {
    return dispatch(w, fused, []<int W, bool F>() { return matches_as<W, F>(); });
}

void evaluate(int w, bool fused, const double* x, double* y, long n) {
    dispatch(w, fused, [&]<int W, bool F>() { evaluate_as<W, F>(x, y, n); });
}

}  // namespace

namespace exp_test {
extern const Level EXP_TEST_CAT(level_, KESTRO_ISA_NS) = {
    EXP_TEST_STR(KESTRO_ISA_NS), available, matches_library, evaluate};
}  // namespace exp_test
