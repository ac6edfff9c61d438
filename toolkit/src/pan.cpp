// pan.cpp: the multichannel pan law. Pure functions of plain values, callable from any thread.
//
// The arithmetic is done in double precision and rounded to 32-bit floats exactly where the law
// rounds (the position's remainder w, the distance c, the factor e and the gain), so every build
// gives the same gains.
#include "toolkit/pan.h"

#include <cmath>

namespace toolkit {

namespace {

// The position's distance from the point opposite to it on the circle, 0 to 0.5. The remainder
// fmod(p, 1) is p - trunc(p): for a finite p the difference is exact (the two are within a factor
// of two of each other, or trunc(p) is 0), so it is fmod's value, which is exact too, without the
// call; a non-finite p gives NaN either way, and fabs clears the sign that could tell them apart.
float pan_distance(float p) noexcept {
    const double x = double(p);
    const float w = float(x - std::trunc(x));
    return float(std::fabs(double(w) - 0.5));
}

// pow(x, 0.5); pow(+-0, 0.5) = +0 and pow(1, 0.5) = 1 exactly, without the call (most outputs of
// a focused grain on four to eight outputs have a factor of 0).
double root(double x) noexcept { return x == 0.0 ? 0.0 : x == 1.0 ? 1.0 : std::pow(x, 0.5); }

// x to the power 0.5. NB: below -1 the spread makes the two-output law's radicand negative;
// -sqrt(-x) keeps the gain finite, with the polarity the four-to-eight-output law gives there.
double signed_root(double x) noexcept { return x < 0.0 ? -root(-x) : root(x); }

// The gain rounded to a float. NB: a spread far below -1 (beyond about -1e19 with eight outputs)
// makes the root times the level factor exceed the float range, or e itself round to infinity; an
// infinite gain would turn the grain's zero samples into NaN. The gain saturates at the largest
// float instead; every gain within the float range is rounded as before.
float gain_float(double g) noexcept {
    constexpr double top = 3.4028234663852886e38; // FLT_MAX
    if (g > top) return float(top);
    if (g < -top) return float(-top);
    return float(g);
}

// The ring law's factor e = max(0, 1 - c n d) for the distance c of position p (n and d given as
// doubles); a NaN stays NaN.
inline float ring_factor(float p, double n, double d) noexcept {
    const float c = pan_distance(p);
    const float e = float(1.0 - double(c) * n * d);
    return e < 0.0f ? 0.0f : e;
}

} // namespace

// The two-output law's factor is the ring law's with n = 2 (2 c d and c 2 d are the same double:
// doubling is exact).
float pan_gain_pair(float p, float d) noexcept {
    const float e = ring_factor(p, 2.0, double(d));
    return gain_float(signed_root((0.5 * double(d) + 0.5) * double(e)));
}

float pan_gain_ring(float p, float d, int32_t n) noexcept {
    return gain_float(root(double(ring_factor(p, double(n), double(d)))) * (0.5 * double(d) + 0.5));
}

int32_t pan_gains(int32_t n, float pan, float dist, bool single_gain, float *out) noexcept {
    if (n == 1) {
        if (!single_gain) return 0;
        out[0] = 1.0f;
        return 1;
    }
    if (n != 2 && n != 4 && n != 6 && n != 8) return 0;

    const float d = dist > 1.0f ? 1.0f : dist;
    const float p = pan < 0.0f ? 0.0f : pan;
    if (n == 2) {
        out[0] = pan_gain_pair(float(double(p) + 0.5), d);
        out[1] = pan_gain_pair(float(double(p) + 0.0), d);
        return 2;
    }

    // Output k + 1 sits at k/n. Its position argument is q - k s up to the half of the circle and
    // q + (n - k) s beyond, so no argument is negative (fmod of a negative value would measure the
    // distance from the wrong side). s is rounded to a float; the multiples 2s = s + s, 3s = s * 3
    // and 4s = s * 4 and the arguments themselves are formed in double and rounded to a float only
    // as the argument. NB: with six outputs a float 3s is exactly 0.5 where the double one is
    // 0.5000000149, which moves output 4's argument by one float step and gave it a gain of 2.4e-4
    // where the law gives 0 (pan 2/6, spread 1).
    const double s = double(1.0f / float(n));
    const double multiple[5] = {0.0, s, s + s, s * 3.0, s * 4.0};
    const double q = double(p) + 0.5;
    // The gains are pan_gain_ring's, output by output, with what is the same for every output of
    // the grain (n, d, the level factor) formed once and the factors all found before the roots:
    // a grain's set-up when hundreds start in one vector.
    const double dn = double(n), dd = double(d);
    const double level = 0.5 * dd + 0.5;
    float e[8];
    for (int32_t k = 0; k <= n / 2; ++k) e[k] = ring_factor(float(q - multiple[k]), dn, dd);
    for (int32_t k = n / 2 + 1; k < n; ++k) e[k] = ring_factor(float(q + multiple[n - k]), dn, dd);
    for (int32_t k = 0; k < n; ++k) out[k] = gain_float(root(double(e[k])) * level);
    return n;
}

} // namespace toolkit
