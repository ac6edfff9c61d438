// xorshift.h: the small random source of the toolkit's randomised tests (xorshift64), so that a
// seed gives the same cases on every machine and library.
#pragma once

#include <cstdint>

struct xorshift {
    uint64_t seed;
    uint64_t next() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    }
    // A double in [lo, hi) from the top 53 bits.
    double uniform(double lo, double hi) { return lo + (hi - lo) * double(next() >> 11) * 0x1p-53; }
};
