// Searches over an axis: where a predicate that holds on a prefix of the
// indices stops holding (the partition point).
//
// `left_of(i)` answers "index i lies left of the answer".  The callers'
// predicates (NumPy's searchsorted order, "E is above array[i]") hold on a
// prefix of a suitably sorted axis, and there every search below returns
// the same index.  On an axis where they do not, only `bisect` is defined:
// it makes exactly the comparisons of plain bisection, which is what NumPy's
// own search does with a single key.
//
// Free of Python, like strided.hpp.
#pragma once

#include "strided.hpp"

namespace kestro::frame {

// The first i in [lo, hi) for which left_of(i) is false, or hi, by plain
// bisection: the midpoint lo + (hi - lo) / 2 (rounded down) is probed and
// the half that holds the answer kept.  Invariant: the answer lies in
// [lo, hi].  O(log(hi - lo)).
template <class LeftOf>
index_t bisect(index_t lo, index_t hi, LeftOf&& left_of) {
    while (lo < hi) {
        const index_t mid = lo + ((hi - lo) >> 1);
        const bool right_of_mid = left_of(mid);
        lo = right_of_mid ? mid + 1 : lo;
        hi = right_of_mid ? hi : mid;
    }
    return lo;
}

// The partition point of [0, n), found by galloping from `hint` (steps of
// 1, 2, 4, ... towards the answer) and then bisecting the last step: O(log d)
// probes for an answer d indices away from the hint, so successive searches
// for nearby keys are cheap.  Any hint (clamped to [0, n]) gives the same
// answer.  Requires left_of to hold on a prefix of [0, n).
template <class LeftOf>
index_t gallop(index_t n, index_t hint, LeftOf&& left_of) {
    hint = hint < 0 ? 0 : hint > n ? n : hint;
    index_t lo = 0, hi = n;
    if (hint < n && left_of(hint)) {
        lo = hint + 1;
        for (index_t step = 1;; step *= 2) {
            const index_t probe = hint + step;
            if (probe >= n) break;
            if (!left_of(probe)) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
    } else {
        hi = hint;
        for (index_t step = 1;; step *= 2) {
            const index_t probe = hint - step;
            if (probe < 0) break;
            if (left_of(probe)) {
                lo = probe + 1;
                break;
            }
            hi = probe;
        }
    }
    return bisect(lo, hi, left_of);
}

}  // namespace kestro::frame
