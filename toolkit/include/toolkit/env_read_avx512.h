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
// env_usual_end give the same values block by block, for a caller that wants them in registers,
// and env_usual_each hands them over in order, a window per group. For many voices' short reads
// (a vector of up to 64 samples in one window), env_window_plan8 does the set-up of 8 reads at
// once in 64-bit lanes and env_window_run gives each one's blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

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

// The usual read of a short piece in one window, planned for 8 voices at once, for a renderer
// that reads a few samples of many voices' envelopes per vector: the reads of n[i] samples from
// cur[i], for the lanes i of m. Returns the lanes whose read is 1 to 64 samples whose reads lie
// within 32 frames ((n - 1) |step| <= 31 x 65536: from a fraction f they reach
// floor((f + (n - 1) |step|) / 65536) frames past their first) inside the frames (with their
// partners for Interp), in an envelope of more than 32 frames. For those, at[i] is the window's
// first frame (placed as group_at places a group's), pos[i] the first sample's 16.16 position in
// the window and step[i] the step's low 32 bits, for env_window_run; every lane picks its frames
// from a window that holds them, at the same index and weight as the plain read, so the values are
// the same. The cursors are not advanced. (8 cursors of 32 bytes are read whatever m is: they must
// be readable.)
static_assert(sizeof(env_cursor) == 32 && offsetof(env_cursor, last) == 8 &&
              offsetof(env_cursor, base) == 12 && offsetof(env_cursor, offset) == 16 &&
              offsetof(env_cursor, step) == 24);
template <bool Interp>
TOOLKIT_AVX512 inline __mmask8 env_window_plan8(const env_cursor *cur, const int32_t *n, __mmask8 m,
                                                const float **at, int32_t *pos,
                                                int32_t *step) noexcept {
    // two cursors per register: samples, last | base << 32, offset, step
    const __m512i z0 = _mm512_loadu_si512(cur + 0), z1 = _mm512_loadu_si512(cur + 2);
    const __m512i z2 = _mm512_loadu_si512(cur + 4), z3 = _mm512_loadu_si512(cur + 6);
    const __m512i fields01 = _mm512_setr_epi64(0, 4, 8, 12, 1, 5, 9, 13);
    const __m512i fields23 = _mm512_setr_epi64(2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i lo_half = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i hi_half = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    const __m512i sl0 = _mm512_permutex2var_epi64(z0, fields01, z1); // samples 0-3, last|base 0-3
    const __m512i sl1 = _mm512_permutex2var_epi64(z2, fields01, z3);
    const __m512i os0 = _mm512_permutex2var_epi64(z0, fields23, z1); // offset 0-3, step 0-3
    const __m512i os1 = _mm512_permutex2var_epi64(z2, fields23, z3);
    const __m512i samples = _mm512_permutex2var_epi64(sl0, lo_half, sl1);
    const __m512i lb = _mm512_permutex2var_epi64(sl0, hi_half, sl1);
    const __m512i offset = _mm512_permutex2var_epi64(os0, lo_half, os1);
    const __m512i st = _mm512_permutex2var_epi64(os0, hi_half, os1);
    const __m512i last = _mm512_srai_epi64(_mm512_slli_epi64(lb, 32), 32);
    const __m512i base = _mm512_srai_epi64(lb, 32);
    const __m512i count = _mm512_cvtepi32_epi64(_mm256_maskz_loadu_epi32(m, n));
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i n1 = _mm512_sub_epi64(count, one);
    // 1 to 64 samples, (n - 1) |step| <= 31 x 65536
    __mmask8 ok = _mm512_mask_cmpge_epi64_mask(m, count, one) &
                  _mm512_cmple_epi64_mask(count, _mm512_set1_epi64(64)) &
                  _mm512_cmple_epi64_mask(_mm512_mullo_epi64(_mm512_abs_epi64(st), n1),
                                          _mm512_set1_epi64(31 * int64_t(65536)));
    const __m512i span = _mm512_mullo_epi64(n1, st);
    const __m512i i_first = _mm512_add_epi64(base, _mm512_srai_epi64(offset, 16));
    const __m512i end = _mm512_add_epi64(offset, span);
    const __m512i i_end = _mm512_add_epi64(base, _mm512_srai_epi64(end, 16));
    const __m512i lo = _mm512_min_epi64(i_first, i_end);
    const __m512i hi = _mm512_max_epi64(i_first, i_end);
    constexpr int64_t reach = env_simd::avx512::K - (Interp ? 0 : 1);
    const __m512i top = _mm512_sub_epi64(last, _mm512_set1_epi64(reach));
    const __m512i zero = _mm512_setzero_si512();
    ok &= _mm512_cmpge_epi64_mask(lo, zero) & _mm512_cmpge_epi64_mask(top, zero) &
          (Interp ? _mm512_cmplt_epi64_mask(hi, last) : _mm512_cmple_epi64_mask(hi, last));
    // the window from the lowest read's frame, at most from top
    const __mmask8 back = _mm512_cmplt_epi64_mask(st, zero);
    __m512i low = _mm512_srai_epi64(_mm512_mask_add_epi64(offset, back, offset, span), 16);
    const __mmask8 past = _mm512_cmpgt_epi64_mask(_mm512_add_epi64(base, low), top);
    low = _mm512_mask_sub_epi64(low, past, top, base);
    const __m512i first = _mm512_add_epi64(samples, _mm512_slli_epi64(_mm512_add_epi64(base, low), 2));
    const __m512i from_low = _mm512_sub_epi64(offset, _mm512_slli_epi64(low, 16));
    _mm512_mask_storeu_epi64(at, ok, first);
    _mm256_mask_storeu_epi32(pos, ok, _mm512_cvtepi64_epi32(from_low));
    _mm256_mask_storeu_epi32(step, ok, _mm512_cvtepi64_epi32(st));
    return ok;
}

// The values of a read planned by env_window_plan8 (n samples from the window at `at`, the first
// sample at pos, step per sample): fn(t, v) for t = 0, 16, ... below n, v holding the values of
// samples t to t + 15 (lanes from n - t on unspecified). The caller advances the cursor by n steps.
template <bool Interp, class Fn>
TOOLKIT_AVX512 inline void env_window_run(const float *at, int32_t pos, int32_t step, int32_t n,
                                          Fn &&fn) noexcept {
    namespace k = env_simd::avx512;
    const k::window w = k::window_at(at, Interp);
    k::vi p = k::iadd(k::iset1(pos), k::lane_steps(step));
    const k::vi bstep = k::iset1(int32_t(uint32_t(step) * uint32_t(k::W)));
    for (int32_t t = 0; t < n; t += k::W) {
        fn(t, k::block_values(w, p, Interp));
        p = k::iadd(p, bstep);
    }
}

// The lane offsets and the block step of a step, for env_window_run_steps: a renderer whose voices
// share a step (W1's grains all have one length) forms them once instead of per voice (a vpmulld
// of two operations and ten cycles' latency at the head of each voice's read, and two broadcasts).
struct env_window_steps {
    int32_t step;
    env_simd::avx512::vi lanes; // step x 0..15
    env_simd::avx512::vi block; // step x 16
};
TOOLKIT_AVX512 inline void env_window_steps_set(env_window_steps &s, int32_t step) noexcept {
    namespace k = env_simd::avx512;
    s.step = step;
    s.lanes = k::lane_steps(step);
    s.block = k::iset1(int32_t(uint32_t(step) * uint32_t(k::W)));
}

// env_window_run with the step's lane offsets and block step from env_window_steps_set (s.step is
// the read's step): the same positions, so the same values.
template <bool Interp, class Fn>
TOOLKIT_AVX512 inline void env_window_run_steps(const float *at, int32_t pos, const env_window_steps &s,
                                                int32_t n, Fn &&fn) noexcept {
    namespace k = env_simd::avx512;
    const k::window w = k::window_at(at, Interp);
    k::vi p = k::iadd(k::iset1(pos), s.lanes);
    for (int32_t t = 0; t < n; t += k::W) {
        fn(t, k::block_values(w, p, Interp));
        p = k::iadd(p, s.block);
    }
}

// The BL blocks of env_window_run_blocks from the window w, the first block's lanes at p.
template <bool Interp, class Fn, int... B>
TOOLKIT_AVX512 inline void env_window_blocks(const env_simd::avx512::window &w, env_simd::avx512::vi p,
                                             env_simd::avx512::vi block, Fn &&fn,
                                             std::integer_sequence<int, B...>) noexcept {
    namespace k = env_simd::avx512;
    ((fn(std::integral_constant<int, B>(), k::block_values(w, p, Interp)), p = k::iadd(p, block)), ...);
}
// env_window_run_steps over exactly BL blocks, each block's index a compile-time constant:
// fn(std::integral_constant<int, b>, v) for b = 0 .. BL - 1, v holding the values of samples
// 16 b to 16 b + 15. For a renderer that keeps the output sums of a pass of up to 16 BL samples in
// registers and adds each block where it is formed. The lanes past the read's samples are
// unspecified (a window pick takes its index modulo 32: no read outside the window).
template <bool Interp, int BL, class Fn>
TOOLKIT_AVX512 inline void env_window_run_blocks(const float *at, int32_t pos, const env_window_steps &s,
                                                 Fn &&fn) noexcept {
    namespace k = env_simd::avx512;
    const k::window w = k::window_at(at, Interp);
    env_window_blocks<Interp>(w, k::iadd(k::iset1(pos), s.lanes), s.block, fn,
                              std::make_integer_sequence<int, BL>());
}

// The BL blocks of two reads of one step side by side (env_window_run_blocks of each, their
// blocks interleaved): fn(std::integral_constant<int, b>, v0, v1) for b = 0 .. BL - 1, so that one
// read's chain fills the other's latency.
template <bool Interp, class Fn, int... B>
TOOLKIT_AVX512 inline void env_window_blocks2(const env_simd::avx512::window &w0, env_simd::avx512::vi p0,
                                              const env_simd::avx512::window &w1, env_simd::avx512::vi p1,
                                              env_simd::avx512::vi block, Fn &&fn,
                                              std::integer_sequence<int, B...>) noexcept {
    namespace k = env_simd::avx512;
    ((fn(std::integral_constant<int, B>(), k::block_values(w0, p0, Interp), k::block_values(w1, p1, Interp)),
      p0 = k::iadd(p0, block), p1 = k::iadd(p1, block)),
     ...);
}
template <bool Interp, int BL, class Fn>
TOOLKIT_AVX512 inline void env_window_run_blocks2(const float *at0, int32_t pos0, const float *at1, int32_t pos1,
                                                  const env_window_steps &s, Fn &&fn) noexcept {
    namespace k = env_simd::avx512;
    const k::window w0 = k::window_at(at0, Interp);
    const k::window w1 = k::window_at(at1, Interp);
    env_window_blocks2<Interp>(w0, k::iadd(k::iset1(pos0), s.lanes), w1, k::iadd(k::iset1(pos1), s.lanes),
                               s.block, fn, std::make_integer_sequence<int, BL>());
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
