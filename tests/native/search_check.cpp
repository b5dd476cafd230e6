// Checks the searches of frame/search.hpp against a plain scan: bisect and
// gallop on random ascending axes with runs of equal values, for random
// keys and hints.  Exits 1 on any difference.
#include <cstdio>
#include <vector>

#include "frame/search.hpp"

int main() {
    using kestro::frame::index_t;
    unsigned long long state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    long failures = 0, checks = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const index_t n = static_cast<index_t>(next() % 70);
        std::vector<double> a(n);
        double v = 0.0;
        for (index_t i = 0; i < n; ++i) {
            v += static_cast<double>(next() % 3);  // repeats included
            a[i] = v;
        }
        for (int k = 0; k < 40; ++k) {
            const double key = static_cast<double>(next() % (2 * n + 3)) / 2.0 - 1.0;
            auto below = [&](index_t i) { return a[i] < key; };
            index_t scan = 0;
            while (scan < n && below(scan)) ++scan;
            const index_t hint = static_cast<index_t>(next() % (n + 3)) - 1;
            const index_t from_bisect = kestro::frame::bisect(0, n, below);
            const index_t from_gallop = kestro::frame::gallop(n, hint, below);
            ++checks;
            if (from_bisect != scan || from_gallop != scan) {
                if (++failures <= 10)
                    std::printf("n=%td key=%g hint=%td: scan %td, bisect %td, gallop %td\n", n, key,
                                hint, scan, from_bisect, from_gallop);
            }
        }
    }
    std::printf("checks %ld failures %ld\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
