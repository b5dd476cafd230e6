// What each instruction-set level's translation unit (exp_level.cpp,
// compiled once per level with that level's flags) offers the driver.
#pragma once

namespace exp_test {

struct Level {
    const char* name;  // the level's KESTRO_ISA_NS
    // Whether exp<w, fused> exists in this translation unit.
    bool (*available)(int w, bool fused);
    // exp_matches_library<w, fused>(); only for available renderings.
    bool (*matches_library)(int w, bool fused);
    // y[i] = the lanes of exp<w, fused> over x[0 .. n-1], W at a time (the
    // last group padded); only for available renderings.
    void (*evaluate)(int w, bool fused, const double* x, double* y, long n);
};

extern const Level level_baseline;
extern const Level level_avx2;
extern const Level level_avx512;

}  // namespace exp_test
