// Checks of the vector exp and the CPU-level detection, driven by
// tests/test_native.py.  Compiled for the baseline level; the other levels'
// renderings (exp_level.cpp) are called only when detect() allows them.
//
//   exp_driver cpu                      the detected level
//   exp_driver parse TEXT...            what parse() makes of each text (by position)
//   exp_driver levels                   which renderings each usable level has
//   exp_driver selftest                 exp_matches_library of each, and its cost
//   exp_driver probes                   whether the fusion probes tell the builds apart
//   exp_driver compare VARIANT COUNT    bit-for-bit against ::exp on many arguments
//   exp_driver zero VARIANT             kExpZeroBelow against ::exp and the renderings
//   exp_driver timing VARIANT           ns per element, vector and scalar
//
// VARIANT is fused or unfused.  Output: one line per result, fields
// separated by spaces; the Python side reads and judges them.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "exp_levels.hpp"
#include "frame/cpu.hpp"
#include "frame/vexp.hpp"

namespace {

using exp_test::Level;
using kestro::cpu::Isa;

double (*volatile library_exp)(double) = &::exp;

double from_bits(std::uint64_t u) { return std::bit_cast<double>(u); }
std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

bool same_result(double a, double b) { return to_bits(a) == to_bits(b) || (a != a && b != b); }

// The levels this CPU and OS support, lowest first.
std::vector<const Level*> usable_levels() {
    const Level* all[] = {&exp_test::level_baseline, &exp_test::level_avx2, &exp_test::level_avx512};
    std::vector<const Level*> levels;
    for (int i = 0; i <= static_cast<int>(kestro::cpu::detect()); ++i) levels.push_back(all[i]);
    return levels;
}

constexpr int kWidths[] = {2, 4, 8};

// The self-test's deterministic pseudo-random sequence.
using kestro::simd::detail::Sequence;

// ---------------------------------------------------------------------------
// cpu, parse

int command_cpu() {
    std::printf("detect %s\n", kestro::cpu::name(kestro::cpu::detect()));
    return 0;
}

int command_parse(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        Isa isa = static_cast<Isa>(-1);  // must stay untouched on refusal
        const bool ok = kestro::cpu::parse(argv[i], &isa);
        if (ok) {
            std::printf("parse %d %s\n", i, kestro::cpu::name(isa));
        } else {
            std::printf("parse %d %s\n", i, isa == static_cast<Isa>(-1) ? "refused" : "refused-but-wrote");
        }
    }
    Isa isa = Isa::Avx2;
    std::printf("parse null %s\n", kestro::cpu::parse(nullptr, &isa) ? "accepted" : "refused");
    return 0;
}

// ---------------------------------------------------------------------------
// levels, selftest

int command_levels() {
    for (const Level* level : usable_levels())
        for (int w : kWidths)
            for (bool fused : {false, true})
                std::printf("available %s %d %s %d\n", level->name, w, fused ? "fused" : "unfused",
                            level->available(w, fused) ? 1 : 0);
    return 0;
}

int command_selftest() {
    using clock = std::chrono::steady_clock;
    for (const Level* level : usable_levels())
        for (int w : kWidths)
            for (bool fused : {false, true}) {
                if (!level->available(w, fused)) continue;
                const bool pass = level->matches_library(w, fused);
                double best = 1e30;
                for (int rep = 0; rep < 30; ++rep) {
                    const auto t0 = clock::now();
                    const bool again = level->matches_library(w, fused);
                    const auto t1 = clock::now();
                    if (again != pass) return 3;  // the self-test must be deterministic
                    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
                std::printf("selftest %s %d %s %s %.2f\n", level->name, w, fused ? "fused" : "unfused",
                            pass ? "pass" : "fail", best);
            }
    return 0;
}

// The renderings with and without fused multiply-adds must differ on every
// embedded fusion probe: what the self-test relies on to tell them apart.
int command_probes() {
    const auto& probes = kestro::simd::exp_data::kFusionProbes;
    const long n = static_cast<long>(std::size(probes));
    std::vector<double> x(n), fused(n), unfused(n);
    for (long i = 0; i < n; ++i) x[i] = from_bits(probes[i]);
    for (const Level* level : usable_levels())
        for (int w : kWidths) {
            if (!level->available(w, true) || !level->available(w, false)) continue;
            level->evaluate(w, true, x.data(), fused.data(), n);
            level->evaluate(w, false, x.data(), unfused.data(), n);
            long differing = 0;
            for (long i = 0; i < n; ++i) differing += !same_result(fused[i], unfused[i]);
            std::printf("probes %s %d %ld %ld\n", level->name, w, n, differing);
        }
    return 0;
}

// ---------------------------------------------------------------------------
// compare

// An argument set: fills x[0 .. n-1] with the arguments from `start` on
// and returns how many there were (0 when the set is exhausted).
struct ArgumentSet {
    const char* name;
    long total;
    void (*fill)(long start, long n, double* x, long total);
};

// Arguments within kReach representations of each edge between the paths
// (every bit pattern in reach, so infinities and NaNs beyond DBL_MAX too).
constexpr long kReach = 4096;
const double kEdges[] = {
    0.0, -0.0,
    0x1p-54, -0x1p-54,            // 1 + x below, the main path above
    512.0, -512.0,                // the main path below, the special case above
    1024.0, -1024.0,              // +inf or +0 from here
    0x1.62e42fefa39efp+9,         // ln DBL_MAX
    -0x1.6232bdd7abcd2p+9,        // ln DBL_MIN
    -0x1.74385446d71c3p+9,        // ln 2^-1074
    kestro::simd::kExpZeroBelow,
    0x1.fffffffffffffp+1023, -0x1.fffffffffffffp+1023,
};
constexpr long kEdgeArguments = static_cast<long>(std::size(kEdges)) * (2 * kReach + 1);

const double kSpecials[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, NAN, -NAN, 1.0, -1.0};

long g_random_count = 1000000;

ArgumentSet argument_sets[] = {
    {"random", 0,  // uniform over [-750, 710]; the count is set from the command line
     [](long start, long n, double* x, long) {
         Sequence seq{0x243f6a8885a308d3 + static_cast<std::uint64_t>(start)};
         for (long i = 0; i < n; ++i) x[i] = seq.uniform(-750.0, 710.0);
     }},
    {"sweep-negative", 1L << 21,  // evenly over [-750, 0]
     [](long start, long n, double* x, long total) {
         for (long i = 0; i < n; ++i) x[i] = -750.0 + 750.0 * static_cast<double>(start + i) / (total - 1);
     }},
    {"sweep-positive", 1L << 19,  // evenly over [0, 710]
     [](long start, long n, double* x, long total) {
         for (long i = 0; i < n; ++i) x[i] = 710.0 * static_cast<double>(start + i) / (total - 1);
     }},
    {"subnormal-results", 1L << 20,  // evenly over [-745.2, -708.3]
     [](long start, long n, double* x, long total) {
         for (long i = 0; i < n; ++i)
             x[i] = -745.2 + (745.2 - 708.3) * static_cast<double>(start + i) / (total - 1);
     }},
    {"edges", kEdgeArguments,
     [](long start, long n, double* x, long) {
         for (long i = 0; i < n; ++i) {
             const long k = start + i;
             const std::uint64_t centre = to_bits(kEdges[k / (2 * kReach + 1)]);
             x[i] = from_bits(centre + static_cast<std::uint64_t>(k % (2 * kReach + 1) - kReach));
         }
     }},
    {"any-bits", 1L << 18,  // every kind of double, NaN payloads included
     [](long start, long n, double* x, long) {
         Sequence seq{0x13198a2e03707344 + static_cast<std::uint64_t>(start)};
         for (long i = 0; i < n; ++i) x[i] = from_bits(seq.next());
     }},
    {"specials", static_cast<long>(std::size(kSpecials)),
     [](long start, long n, double* x, long) {
         for (long i = 0; i < n; ++i) x[i] = kSpecials[start + i];
     }},
};

int command_compare(bool fused) {
    argument_sets[0].total = g_random_count;
    constexpr long kChunk = 1 << 16;
    std::vector<double> x(kChunk), want(kChunk), got(kChunk);
    const std::vector<const Level*> levels = usable_levels();
    for (const ArgumentSet& set : argument_sets) {
        struct Tally {
            long mismatches = 0;
            double x = 0, got = 0, want = 0;  // the first mismatch
        };
        Tally tally[3][3];
        for (long start = 0; start < set.total; start += kChunk) {
            const long n = std::min(kChunk, set.total - start);
            set.fill(start, n, x.data(), set.total);
            for (long i = 0; i < n; ++i) want[i] = library_exp(x[i]);
            for (std::size_t l = 0; l < levels.size(); ++l)
                for (int wi = 0; wi < 3; ++wi) {
                    if (!levels[l]->available(kWidths[wi], fused)) continue;
                    levels[l]->evaluate(kWidths[wi], fused, x.data(), got.data(), n);
                    Tally& t = tally[l][wi];
                    for (long i = 0; i < n; ++i)
                        if (!same_result(got[i], want[i]) && t.mismatches++ == 0) {
                            t.x = x[i];
                            t.got = got[i];
                            t.want = want[i];
                        }
                }
        }
        for (std::size_t l = 0; l < levels.size(); ++l)
            for (int wi = 0; wi < 3; ++wi) {
                if (!levels[l]->available(kWidths[wi], fused)) continue;
                const Tally& t = tally[l][wi];
                std::printf("compare %s %d %s %ld %ld", levels[l]->name, kWidths[wi], set.name, set.total,
                            t.mismatches);
                if (t.mismatches) std::printf(" x=%a got=%a want=%a", t.x, t.got, t.want);
                std::printf("\n");
            }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// zero

// Every double in the kWindow representations below kExpZeroBelow must give
// +0.0; kExpZeroBelow itself the smallest subnormal; and the window above
// it no zero at all (so the bound is the edge, not merely below it).
int command_zero(bool fused) {
    constexpr long kWindow = 1L << 20;
    const double bound = kestro::simd::kExpZeroBelow;
    std::vector<double> below(kWindow), above(kWindow), got(kWindow);
    for (long i = 0; i < kWindow; ++i) {
        below[i] = from_bits(to_bits(bound) + 1 + static_cast<std::uint64_t>(i));  // more negative
        above[i] = from_bits(to_bits(bound) - static_cast<std::uint64_t>(i));       // bound and up
    }
    auto count = [&](const std::vector<double>& y, bool want_zero) {
        long bad = 0;
        for (double v : y) bad += want_zero ? to_bits(v) != 0 : v == 0.0;
        return bad;
    };
    for (long i = 0; i < kWindow; ++i) got[i] = library_exp(below[i]);
    std::printf("zero library below %ld\n", count(got, true));
    for (long i = 0; i < kWindow; ++i) got[i] = library_exp(above[i]);
    std::printf("zero library above %ld\n", count(got, false));
    std::printf("zero library at %a\n", library_exp(bound));
    std::printf("zero library -inf %a\n", library_exp(-HUGE_VAL));
    for (const Level* level : usable_levels())
        for (int w : kWidths) {
            if (!level->available(w, fused)) continue;
            level->evaluate(w, fused, below.data(), got.data(), kWindow);
            std::printf("zero %s %d below %ld\n", level->name, w, count(got, true));
            level->evaluate(w, fused, above.data(), got.data(), kWindow);
            std::printf("zero %s %d above %ld\n", level->name, w, count(got, false));
        }
    return 0;
}

// ---------------------------------------------------------------------------
// timing

int command_timing(bool fused) {
    using clock = std::chrono::steady_clock;
    constexpr long kN = 4096;
    constexpr int kReps = 300;
    struct Spread {
        const char* name;
        double lo, hi;
    };
    const Spread spreads[] = {{"main-path[-20,0]", -20.0, 0.0}, {"with-tails[-745,0]", -745.0, 0.0}};
    std::vector<double> x(kN), y(kN);
    for (const Spread& s : spreads) {
        Sequence seq{7};
        for (double& v : x) v = seq.uniform(s.lo, s.hi);
        auto measure = [&](auto run) {
            double best = 1e30;
            for (int round = 0; round < 5; ++round) {
                const auto t0 = clock::now();
                for (int rep = 0; rep < kReps / 5; ++rep) run();
                const auto t1 = clock::now();
                best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                          (static_cast<double>(kN) * (kReps / 5)));
            }
            return best;
        };
        for (const Level* level : usable_levels())
            for (int w : kWidths) {
                if (!level->available(w, fused)) continue;
                const double ns = measure([&] { level->evaluate(w, fused, x.data(), y.data(), kN); });
                std::printf("timing %s %d %s %.3f\n", level->name, w, s.name, ns);
            }
        const double ns = measure([&] {
            for (long i = 0; i < kN; ++i) y[i] = std::exp(x[i]);
            __asm__ volatile("" : : "r"(y.data()) : "memory");
        });
        std::printf("timing scalar 1 %s %.3f\n", s.name, ns);
    }
    return 0;
}

bool parse_variant(const char* text, bool* fused) {
    if (std::strcmp(text, "fused") == 0) return *fused = true, true;
    if (std::strcmp(text, "unfused") == 0) return *fused = false, true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* command = argv[1];
    bool fused = false;
    if (std::strcmp(command, "cpu") == 0) return command_cpu();
    if (std::strcmp(command, "parse") == 0) return command_parse(argc - 2, argv + 2);
    if (std::strcmp(command, "levels") == 0) return command_levels();
    if (std::strcmp(command, "selftest") == 0) return command_selftest();
    if (std::strcmp(command, "probes") == 0) return command_probes();
    if (argc < 3 || !parse_variant(argv[2], &fused)) return 2;
    if (std::strcmp(command, "compare") == 0) {
        if (argc > 3) g_random_count = std::atol(argv[3]);
        return command_compare(fused);
    }
    if (std::strcmp(command, "zero") == 0) return command_zero(fused);
    if (std::strcmp(command, "timing") == 0) return command_timing(fused);
    return 2;
}
