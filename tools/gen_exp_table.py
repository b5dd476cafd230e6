#!/usr/bin/env python3
"""Generate src/kestro/utils/numerics/kernels/frame/exp_table.hpp.

The header holds the data of the vector exp in vexp.hpp:

* kTable: for j = 0 .. N-1 (N = 2**TABLE_BITS), the pair
      tail_j             = ((2**(j/N) - s_j) / s_j) rounded to nearest,
      bits(s_j) - (j << (52 - TABLE_BITS)),
  where s_j is 2**(j/N) rounded to the nearest double, so that
  2**(j/N) = s_j (1 + tail_j) to about 2**-106.  2**(j/N) is bracketed
  with integer arithmetic only: floor(2**(j/N) * 2**P) is TABLE_BITS
  nested integer square roots of 2**(j + N P), since floor(sqrt(floor(t)))
  = floor(sqrt(t)) for real t >= 0.  Every rounding below is checked to be
  decided by that bracket.

* kFusionProbes: arguments at which the two builds of the algorithm (a*b+c
  fused or not) give different results, found by running both, one double
  operation at a time, in this script (the slow reference: plain Python
  floats for the rounded operations, exact integer arithmetic for the
  fused ones).
  The algorithm's constants are read from vexp.hpp, so there is one copy.

* kRoundingProbes: arguments whose exact exp lies within 2**-HARD_BITS ulp
  of a rounding midpoint (exp evaluated with the decimal module, which
  rounds correctly, at 40 digits).  Any rendering that differs from the
  library's in a single rounding tends to go the other way on these.

The output depends only on this script and the constants in vexp.hpp (the
pseudo-random choices are seeded).  Python standard library only.

Usage:  python tools/gen_exp_table.py           write the header
        python tools/gen_exp_table.py --check   exit 1 if it is out of date
"""

import argparse
import decimal
import math
import random
import re
import struct
import sys
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FRAME = ROOT / "src" / "kestro" / "utils" / "numerics" / "kernels" / "frame"
VEXP = FRAME / "vexp.hpp"
OUTPUT = FRAME / "exp_table.hpp"

TABLE_BITS = 7
N = 1 << TABLE_BITS
ROOT_BITS = 160  # fraction bits of the bracket of 2**(j/N)
MASK64 = (1 << 64) - 1


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def double(u):
    return struct.unpack("<d", struct.pack("<Q", u & MASK64))[0]


def nearest(lo, hi):
    """The double nearest to every real in [lo, hi], asserting there is one."""
    a, b = float(lo), float(hi)  # Fraction -> float rounds correctly
    if a != b:
        raise ArithmeticError(f"the bracket [{lo}, {hi}] straddles a rounding boundary")
    return a


# ---------------------------------------------------------------------------
# The table


def power_bracket(j):
    """Rationals lo <= 2**(j/N) <= hi with hi - lo <= 2**-ROOT_BITS."""
    m = 1 << (j + N * ROOT_BITS)
    for _ in range(TABLE_BITS):
        m = math.isqrt(m)
    lo = Fraction(m, 1 << ROOT_BITS)
    exact = m ** N == 1 << (j + N * ROOT_BITS)
    return lo, lo if exact else lo + Fraction(1, 1 << ROOT_BITS)


def table():
    entries = []
    for j in range(N):
        lo, hi = power_bracket(j)
        s = nearest(lo, hi)
        tail = nearest((lo - Fraction(s)) / Fraction(s), (hi - Fraction(s)) / Fraction(s))
        entries.append((bits(tail), (bits(s) - (j << (52 - TABLE_BITS))) & MASK64))
    return entries


# ---------------------------------------------------------------------------
# The algorithm, one double operation at a time


def read_constants():
    text = VEXP.read_text()
    found = dict(re.findall(r"inline constexpr double (kExp\w+) = ([-+0-9a-fA-Fx.p]+);", text))
    names = ["kExpInvLn2N", "kExpShift", "kExpNegLn2HiN", "kExpNegLn2LoN",
             "kExpC2", "kExpC3", "kExpC4", "kExpC5"]
    missing = [n for n in names if n not in found]
    if missing:
        sys.exit(f"{VEXP}: constants not found: {', '.join(missing)}")
    return {n: float.fromhex(found[n]) for n in names}


def fma(a, b, c):
    """a*b + c rounded once (finite operands): exact integer arithmetic, then
    one correctly rounded integer division."""
    na, da = a.as_integer_ratio()
    nb, db = b.as_integer_ratio()
    nc, dc = c.as_integer_ratio()
    d = da * db  # every denominator is a power of two
    if dc >= d:
        return (na * nb * (dc // d) + nc) / dc
    return (na * nb + nc * (d // dc)) / d


def midpoint_margin(v, step):
    """For v = (num, den) > 0 and a grid of spacing step: how far v lies
    from the nearest midpoint between grid points, in steps (0 .. 0.5)."""
    num, den = v
    sn, sd = step.as_integer_ratio()
    n, d = num * sd, den * sn
    return abs((n % d) / d - 0.5)


def scaled_one_plus(scale, tmp):
    """scale (1 + tmp) exactly, as (num, den)."""
    ns, ds = scale.as_integer_ratio()
    nt, dt = tmp.as_integer_ratio()
    return ns * (dt + nt), ds * dt


class Algorithm:
    def __init__(self, constants, entries):
        self.c = constants
        self.entries = entries

    @staticmethod
    def mul_add(a, b, c, fused):
        return fma(a, b, c) if fused else a * b + c

    def exp(self, x, fused):
        return self.evaluate(x, fused)[0]

    def builds_differ(self, x):
        return bits(self.exp(x, fused=True)) != bits(self.exp(x, fused=False))

    def evaluate(self, x, fused):
        """(the build's exp(x), margin): margin is how near, in ulps of the
        final rounding, the value before that rounding, scale (1 + tmp), lies
        to a rounding midpoint (0.5 for paths without one)."""
        c, ma = self.c, self.mul_add
        u = bits(x)
        abstop = (u >> 52) & 0x7FF
        if abstop < 0x3C9:  # |x| < 2**-54
            return 1.0 + x, 0.5
        if abstop >= 0x409:  # |x| >= 1024, inf, NaN
            if u == bits(-math.inf):
                return 0.0, 0.5
            if abstop == 0x7FF:
                return 1.0 + x, 0.5
            return (0.0 if u >> 63 else math.inf), 0.5
        special = abstop == 0x408  # 512 <= |x| < 1024

        z = ma(x, c["kExpInvLn2N"], c["kExpShift"], fused)
        k_bits = bits(z)
        kd = z - c["kExpShift"]
        r = ma(kd, c["kExpNegLn2LoN"], ma(kd, c["kExpNegLn2HiN"], x, fused), fused)
        tail_bits, base = self.entries[k_bits % N]
        tail = double(tail_bits)
        scale_bits = (base + (k_bits << (52 - TABLE_BITS))) & MASK64
        r2 = r * r
        p23 = ma(r, c["kExpC3"], c["kExpC2"], fused)
        p45 = ma(r, c["kExpC5"], c["kExpC4"], fused)
        tmp = ma(r2 * r2, p45, ma(r2, p23, tail + r, fused), fused)
        if not special or k_bits & 0x80000000 == 0:
            scale = double(scale_bits - (1009 << 52 if special else 0))
            y = ma(scale, tmp, scale, fused)
            margin = midpoint_margin(scaled_one_plus(scale, tmp), math.ulp(y))
            return (y * 2.0 ** 1009 if special else y), margin
        scale = double(scale_bits + (1022 << 52))
        scale_tmp = scale * tmp  # rounded in both builds: it is used twice
        y = scale + scale_tmp
        if y >= 1.0:
            margin = midpoint_margin(scaled_one_plus(scale, tmp), math.ulp(y))
            return y * 2.0 ** -1022, margin
        margin = midpoint_margin(scaled_one_plus(scale, tmp), 2.0 ** -52)
        lo = (scale - y) + scale_tmp
        hi = 1.0 + y
        lo = ((1.0 - hi) + y) + lo
        y = (hi + lo) - 1.0
        return y * 2.0 ** -1022, margin


# ---------------------------------------------------------------------------
# Probes


# Ranges of arguments, one for each way through the algorithm, with how many
# probes of each kind to draw from each.  On the underflow side (x < -512)
# the builds share the last steps, so they differ there only where they
# already differ on the main path, and too rarely to search for.
PROBE_RANGES = [
    # lo, hi, fusion probes, rounding probes
    (-1.0, 1.0, 32, 48),  # small k: the polynomial dominates
    (-512.0, 512.0, 32, 48),  # the main path
    (512.0, 709.78, 32, 48),  # overflow side of the special case
    (-708.39, -512.0, 0, 48),  # underflow side, normal results
    (-745.13, -708.39, 0, 64),  # underflow side, subnormal results
]
FUSION_PROBES_AT_ROUNDING_OF_K = 32
HARD_BITS = 10  # rounding probes: exp(x) within 2**-HARD_BITS ulp of a midpoint
SCREEN_BITS = 7  # only a margin below 2**-SCREEN_BITS can make either kind
SEED = 20240607


def midpoint_distance(x):
    """|exp(x) - the nearest rounding midpoint|, in ulps of the result."""
    with decimal.localcontext() as context:
        context.prec = 40
        e = decimal.Decimal(x).exp()
        y = float(e)  # rounds correctly
        beyond = math.nextafter(y, math.inf if e > decimal.Decimal(y) else -math.inf)
        if y == 0.0 or math.isinf(y) or math.isinf(beyond):
            return 0.5
        midpoint = (decimal.Decimal(y) + decimal.Decimal(beyond)) / 2
        return float(abs(e - midpoint) / abs(decimal.Decimal(beyond) - decimal.Decimal(y)))


def probes(algorithm, rng):
    """(fusion probes, rounding probes), as doubles.

    Arguments are drawn uniformly from each range and screened by the
    margin of the unfused build: the builds' values before the final
    rounding differ by a few 2**-10 ulp at most, so only an argument whose
    value lies near a midpoint can round differently in the two, and a
    hard-rounding argument is one whose exact exp lies near a midpoint.
    The screen only saves time: what passes it is decided exactly (the
    fused build in exact arithmetic, the midpoint distance with the
    decimal module), and what it drops is merely not a probe."""
    fusion, rounding = [], []
    for lo, hi, fusion_quota, rounding_quota in PROBE_RANGES:
        fusion_found = rounding_found = 0
        while fusion_found < fusion_quota or rounding_found < rounding_quota:
            x = rng.uniform(lo, hi)
            y, margin = algorithm.evaluate(x, fused=False)
            if margin >= 2.0 ** -SCREEN_BITS:
                continue
            if fusion_found < fusion_quota and bits(algorithm.exp(x, fused=True)) != bits(y):
                fusion.append(x)
                fusion_found += 1
            if rounding_found < rounding_quota and midpoint_distance(x) < 2.0 ** -HARD_BITS:
                rounding.append(x)
                rounding_found += 1

    # Where x N/ln2 lies so near k + 1/2 that fusing the reduction changes k.
    inv_ln2_n, shift = algorithm.c["kExpInvLn2N"], algorithm.c["kExpShift"]
    found = 0
    while found < FUSION_PROBES_AT_ROUNDING_OF_K:
        k = rng.randrange(-95_000, 131_000)
        centre = float((k + Fraction(1, 2)) / Fraction(inv_ln2_n))
        for step in range(-8, 9):
            x = double(bits(centre) + step)
            if fma(x, inv_ln2_n, shift) != x * inv_ln2_n + shift and algorithm.builds_differ(x):
                fusion.append(x)
                found += 1
                break
    return fusion, rounding


# ---------------------------------------------------------------------------
# The header


def hex_rows(values, per_row, indent="    "):
    rows = []
    for i in range(0, len(values), per_row):
        rows.append(indent + ", ".join(f"0x{v:016x}" for v in values[i : i + per_row]) + ",")
    return "\n".join(rows)


def render():
    entries = table()
    algorithm = Algorithm(read_constants(), entries)
    fusion, rounding = probes(algorithm, random.Random(SEED))
    fusion = [bits(x) for x in fusion]
    rounding = [bits(x) for x in rounding]

    table_rows = "\n".join(
        f"    0x{t:016x}, 0x{s:016x},  // j = {j}" for j, (t, s) in enumerate(entries)
    )
    fusion_ranges = "\n".join(f"//   [{lo}, {hi}]: {n}" for lo, hi, n, _ in PROBE_RANGES if n)
    rounding_ranges = "\n".join(f"//   [{lo}, {hi}]: {n}" for lo, hi, _, n in PROBE_RANGES if n)
    return f"""\
// Generated by tools/gen_exp_table.py: do not edit, run the script instead.
//
// The data of the vector exp in vexp.hpp.
#pragma once

#include <cstdint>

namespace kestro::simd::exp_data {{

inline constexpr int kTableBits = {TABLE_BITS};

// For j = 0 .. {N - 1}, with s_j = 2^(j/{N}) rounded to nearest:
//   kTable[2j]     the bits of tail_j = (2^(j/{N}) - s_j) / s_j, rounded to nearest,
//   kTable[2j + 1] the bits of s_j, less j << {52 - TABLE_BITS}.
alignas(64) inline constexpr std::uint64_t kTable[2 * {N}] = {{
{table_rows}
}};

// Arguments at which the builds with and without fused multiply-adds give
// different results (bits of doubles), drawn uniformly from
{fusion_ranges}
// and {FUSION_PROBES_AT_ROUNDING_OF_K} where fusing x N/ln2 + shift changes the rounded k.
inline constexpr std::uint64_t kFusionProbes[{len(fusion)}] = {{
{hex_rows(fusion, 4)}
}};

// Arguments whose exact exp lies within 2^-{HARD_BITS} ulp of a rounding
// midpoint, drawn uniformly from
{rounding_ranges}
inline constexpr std::uint64_t kRoundingProbes[{len(rounding)}] = {{
{hex_rows(rounding, 4)}
}};

}}  // namespace kestro::simd::exp_data
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only check that the header is current")
    args = parser.parse_args()
    text = render()
    if args.check:
        if not OUTPUT.exists() or OUTPUT.read_text() != text:
            print(f"{OUTPUT.relative_to(ROOT)} is out of date: run {Path(__file__).name}")
            return 1
        return 0
    OUTPUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
