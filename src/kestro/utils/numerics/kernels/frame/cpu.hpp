// The instruction-set level that the kernels may use on this machine.
//
// A level counts only when the CPU has its instructions AND the operating
// system saves the registers they use across context switches (XCR0, read
// with XGETBV once CPUID reports OSXSAVE).  Without that, the first vector
// instruction of the level would fault even on a CPU that has it.
//
//   Baseline  SSE2, part of every x86-64; the only level elsewhere.
//   Avx2      AVX2, FMA, BMI1, BMI2; the OS saves XMM and YMM state.
//   Avx512    Avx2 plus AVX-512 F, DQ, BW, VL; the OS also saves the
//             opmask registers and the upper halves of ZMM0-15 and ZMM16-31.
//
// Free of Python.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kestro::cpu {

enum class Isa : int { Baseline = 0, Avx2 = 1, Avx512 = 2 };

#if defined(__x86_64__)

namespace detail {

// XCR0 bits: which register states the OS saves.
inline constexpr std::uint64_t kXcr0Sse = 1u << 1;
inline constexpr std::uint64_t kXcr0Avx = 1u << 2;        // upper halves of YMM
inline constexpr std::uint64_t kXcr0Opmask = 1u << 5;     // k0-k7
inline constexpr std::uint64_t kXcr0ZmmHi256 = 1u << 6;   // upper halves of ZMM0-15
inline constexpr std::uint64_t kXcr0Hi16Zmm = 1u << 7;    // ZMM16-31
inline constexpr std::uint64_t kXcr0Avx2 = kXcr0Sse | kXcr0Avx;
inline constexpr std::uint64_t kXcr0Avx512 = kXcr0Avx2 | kXcr0Opmask | kXcr0ZmmHi256 | kXcr0Hi16Zmm;

// XGETBV with ECX = 0, written out so that no -mxsave is needed.  Only
// valid once CPUID has reported OSXSAVE.
inline std::uint64_t read_xcr0() {
    std::uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

inline bool has_all(unsigned reg, unsigned bits) { return (reg & bits) == bits; }

}  // namespace detail

// The best level that both the CPU and the OS support.
inline Isa detect() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return Isa::Baseline;
    if (!detail::has_all(ecx, bit_OSXSAVE | bit_AVX | bit_FMA)) return Isa::Baseline;
    const std::uint64_t xcr0 = detail::read_xcr0();
    if ((xcr0 & detail::kXcr0Avx2) != detail::kXcr0Avx2) return Isa::Baseline;

    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return Isa::Baseline;
    if (!detail::has_all(ebx, bit_AVX2 | bit_BMI | bit_BMI2)) return Isa::Baseline;

    const unsigned avx512 = bit_AVX512F | bit_AVX512DQ | bit_AVX512BW | bit_AVX512VL;
    if (!detail::has_all(ebx, avx512)) return Isa::Avx2;
    if ((xcr0 & detail::kXcr0Avx512) != detail::kXcr0Avx512) return Isa::Avx2;
    return Isa::Avx512;
}

#else

inline Isa detect() { return Isa::Baseline; }

#endif

// "baseline", "avx2", "avx512".
inline const char* name(Isa isa) {
    switch (isa) {
        case Isa::Baseline: return "baseline";
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
    }
    return "unknown";
}

// The level that name() gives exactly this text for; false (and *out
// untouched) for any other text, null included.
inline bool parse(const char* text, Isa* out) {
    if (text == nullptr) return false;
    for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
        if (std::strcmp(text, name(isa)) == 0) {
            *out = isa;
            return true;
        }
    }
    return false;
}

}  // namespace kestro::cpu
