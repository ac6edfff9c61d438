// env_read_avx512.h: the usual envelope read of one vector, inline for renderers' AVX-512 code.
//
// env_cursor_read costs a call, a level check and the set-up of its constants per voice and vector;
// for a renderer that reads many short rows that overhead is a good part of the read. Code compiled
// for AVX-512 (a function with that target, or a TOOLKIT_TARGET_BEGIN region of simd.h) calls
// env_read_usual here instead, which the compiler inlines; when it returns false the read is not
// the usual one and the caller falls back to env_cursor_read. Only call it where simd_supported()
// is avx512.
//
// The usual read: at most 4096 samples, every index (and its partner) inside the frames, a step of
// at most env_fit_step (about 2.07 frames per sample), an envelope of more than 32 frames. It is the
// envelope read's one kernel (env_read_kernel.h) with the AVX-512 primitives of env_read_simd.h,
// the kernel env_cursor_read runs at that level: windows of 32 frames loaded once per group of up
// to 64 samples, each block of 16 picking its frames and partners with two-source permutes; every
// value is the plain loop's w1 x Env[i + 1] + w0 x Env[i]. env_usual_begin / env_usual_block /
// env_usual_end give the same values block by block, for a caller that wants them in registers.
#pragma once

#include <cstdint>

#include "toolkit/env_read.h"
#include "toolkit/env_read_simd.h"
#include "toolkit/simd.h"

#if TOOLKIT_X86_64

namespace toolkit {

// The largest |step| (16.16) for which the reads of 16 samples always fit the 32-frame window:
// they reach at most floor((65535 + 15 |step|) / 65536) frames past their first, at most 31.
constexpr int64_t env_fit_step = 31 * 65536 / 15;

#define TOOLKIT_AVX512 __attribute__((target(TOOLKIT_ISA_AVX512), always_inline))

// The usual read of one vector, block by block: env_usual_begin checks that the read of n samples
// from the cursor is the usual one and prepares it; env_usual_block gives the values of samples t
// to t + m - 1 (m from 1 to 16; the lanes from m on are unspecified), in any order; env_usual_end
// advances the cursor past the n samples. A renderer can so take each block where it needs it
// instead of a row through memory. Always inlined: they are short, and a call would bring back
// the overhead they are here to save.
struct env_usual {
    env_simd::avx512::reader r;
};

TOOLKIT_AVX512 inline bool env_usual_begin(env_usual &u, const env_cursor &cur, int32_t n,
                                           bool interp) noexcept {
    const int64_t base = cur.base;
    const int64_t step = cur.step;
    const int64_t offset = cur.offset;
    if (n < 1 || n > 4096 || step < -env_fit_step || step > env_fit_step) return false;
    const int64_t i_first = base + (offset >> 16);
    const int64_t i_end = base + ((offset + int64_t(n - 1) * step) >> 16);
    const int64_t lo = i_first < i_end ? i_first : i_end;
    const int64_t hi = i_first < i_end ? i_end : i_first;
    const int64_t last = cur.last;
    if (lo < 0 || (interp ? hi >= last : hi > last)) return false;
    env_simd::avx512::reader_begin(u.r, cur.samples, last, base, offset, step, interp);
    return u.r.group != 0;
}

TOOLKIT_AVX512 inline __m512 env_usual_block(const env_usual &u, int32_t t, int32_t m) noexcept {
    const env_simd::avx512::group_state g = env_simd::avx512::group_at(u.r, t, m);
    return env_simd::avx512::block_values(g.win, g.pos, u.r.interp);
}

TOOLKIT_AVX512 inline void env_usual_end(const env_usual &u, env_cursor &cur, int32_t n) noexcept {
    cur.offset = u.r.offset + int64_t(n) * u.r.step;
}

// The values of the n samples of a prepared read, block by block in ascending order: fn(t, v)
// for t = 0, 16, 32, ... below n, v holding the values of samples t to t + 15 (lanes from n - t on
// unspecified). The groups and blocks of env_read_usual, each window loaded once per group, so a
// renderer can use every block where it is formed instead of storing a row and loading it again.
template <bool Interp, class Fn>
TOOLKIT_AVX512 inline void env_usual_each(const env_usual &u, int32_t n, Fn &&fn) noexcept {
    for (int32_t t = 0; t < n;) {
        const int32_t m = n - t < u.r.group ? n - t : u.r.group;
        env_simd::avx512::group_state g = env_simd::avx512::group_at(u.r, t, m);
        for (int32_t j = 0; j < m; j += 16) {
            fn(t + j, env_simd::avx512::block_values(g.win, g.pos, Interp));
            g.pos = env_simd::avx512::iadd(g.pos, u.r.bstep);
        }
        t += m;
    }
}

// The usual read of a short piece in one window, for renderers that read a vector of a few
// samples per voice: n samples (1 to 64) whose reads lie within 32 frames (and their partners with
// Interp) inside the frames, in an envelope of more than 32 frames. fn(t, v) for t = 0, 16, ...
// below n as env_usual_each gives them (the same values: every lane picks its frames from a window
// that holds them, at the same index and weight), then the cursor is advanced past the n samples;
// false (nothing read, the cursor unchanged) for any other read. Without the reader's set-up and
// its search for the group size: the window is placed as group_at places a group's.
template <bool Interp, class Fn>
TOOLKIT_AVX512 inline bool env_read_window(env_cursor &cur, int32_t n, Fn &&fn) noexcept {
    namespace k = env_simd::avx512;
    const int64_t base = cur.base;
    const int64_t step = cur.step;
    const int64_t offset = cur.offset;
    const int64_t last = cur.last;
    const int64_t a = step < 0 ? -step : step;
    // reads of n samples from a fraction f reach floor((f + (n - 1) |step|) / 65536) frames past
    // their first: at most 31 for every f when (n - 1) |step| <= 31 x 65536
    if (n < 1 || n > 64 || a * (n - 1) > 31 * int64_t(65536)) return false;
    const int64_t span = int64_t(n - 1) * step;
    const int64_t i_first = base + (offset >> 16);
    const int64_t i_end = base + ((offset + span) >> 16);
    const int64_t lo = i_first < i_end ? i_first : i_end;
    const int64_t hi = i_first < i_end ? i_end : i_first;
    // the window starts at most at top, so that it (and its partners) ends at the last frame
    const int64_t top = last - k::K + (Interp ? 0 : 1);
    if (lo < 0 || (Interp ? hi >= last : hi > last) || top < 0) return false;
    int64_t low = (offset + (step < 0 ? span : 0)) >> 16; // from base
    if (base + low > top) low = top - base;
    const k::window w = k::window_at(cur.samples + (base + low), Interp);
    k::vi pos = k::iadd(k::iset1(env_simd::low32(offset - low * 65536)), k::lane_steps(env_simd::low32(step)));
    const k::vi bstep = k::iset1(env_simd::low32(int64_t(k::W) * step));
    for (int32_t t = 0; t < n; t += k::W) {
        fn(t, k::block_values(w, pos, Interp));
        pos = k::iadd(pos, bstep);
    }
    cur.offset = offset + int64_t(n) * step;
    return true;
}

// Reads n values and advances the cursor, as env_cursor_read; false (nothing read, the cursor
// unchanged) when the read is not the usual one.
TOOLKIT_AVX512 inline bool env_read_usual(env_cursor &cur, int32_t n, bool interp,
                                          float *out) noexcept {
    env_usual u;
    if (!env_usual_begin(u, cur, n, interp)) return false;
    if (interp)
        env_simd::avx512::read_groups<true>(u.r, n, out);
    else
        env_simd::avx512::read_groups<false>(u.r, n, out);
    env_usual_end(u, cur, n);
    return true;
}

#undef TOOLKIT_AVX512

} // namespace toolkit

#endif
