// brindel_render_simd.cpp: the vector kernels of brindel~'s fast renderer, one per instruction set.
//
// The kernel source (brindel_render_kernel.h) is compiled once per instruction set, each time in its
// own namespace after that namespace's primitives. On x86-64 three times: for the baseline (SSE2),
// and inside a target region (TOOLKIT_TARGET_BEGIN, toolkit/simd.h) for AVX2 and for AVX-512. Only
// these functions use the wider instructions; the renderer calls the one its level names. All
// headers are included before the first target region, so no shared inline function is emitted for
// a wider instruction set than the baseline. On arm64 once, for NEON (Advanced SIMD, part of every
// arm64 processor). Other machines build none of this (the plain path renders there).
#include "toolkit/simd.h"

#if TOOLKIT_X86_64
#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "brindel_render_batch.h"
#include "toolkit/env_read.h"
#include "toolkit/env_lanes.h"
#include "toolkit/env_read_avx512.h"
#include "toolkit/env_read_simd.h"

namespace brindel::render {

namespace sse2 {
constexpr toolkit::simd_level level = toolkit::simd_level::sse2;
constexpr int W = 2;  // doubles per vector
// Vectors in flight in the oscillator pass: more than the 16 registers hold (coefficients and part
// of the state go to memory), but the recurrence's latency bounds the loop, not those loads and
// stores: W1 at vector 64 (50 vectors) ran 6.5 % faster with 16 (4 runs) than with 8 (7 runs).
constexpr int G = 16;
constexpr int F = 4;  // floats per vector in the output pass
constexpr bool block_outputs = false; // outputs summed voice by voice
constexpr bool vector_bookkeeping = false;
// The usual envelope read (the whole pass inside the frames) through the toolkit's one-group read
// (env_read in brindel_render_kernel.h): SSE2 has no window, so one group takes any pass.
namespace env_kernel = toolkit::env_simd::sse2;
constexpr int32_t env_short_max = 4096;
using vd = __m128d;
using vf = __m128;

inline vd dload(const double *p) noexcept { return _mm_load_pd(p); }
inline vd dset1(double v) noexcept { return _mm_set1_pd(v); }
// older = float(c * newer - older), stored: the two registers trade places.
inline void osc_into(const vd &c, const vd &newer, vd &older, float *out) noexcept {
    const __m128 y = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(c, newer), older));
    _mm_storel_pi(reinterpret_cast<__m64 *>(out), y);
    older = _mm_cvtps_pd(y);
}
// float(double(env) * double(y) * amp) for F samples (aligned rows).
inline vf values(const float *env, const float *y, vd amp) noexcept {
    const __m128 e = _mm_load_ps(env);
    const __m128 yy = _mm_load_ps(y);
    const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(e), _mm_cvtps_pd(yy)), amp));
    const __m128 hi = _mm_cvtpd_ps(
        _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(e, e)), _mm_cvtps_pd(_mm_movehl_ps(yy, yy))),
                   amp));
    return _mm_movelh_ps(lo, hi);
}
inline vf fset1(float v) noexcept { return _mm_set1_ps(v); }
inline vf floadu(const float *p) noexcept { return _mm_loadu_ps(p); }
inline void fstoreu(float *p, vf v) noexcept { _mm_storeu_ps(p, v); }
// a + b with a as the first operand: when both are NaN, a's NaN comes out (the compiler may swap
// the operands of a plain addition, so the instruction is spelled out).
inline vf fadd(vf a, vf b) noexcept {
    asm("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline vf fmul(vf a, vf b) noexcept { return _mm_mul_ps(a, b); }
inline void add_one(float &out, float v) noexcept { add_into(out, v); }

#include "brindel_render_pair.h"

// lanes[g][t][l] -> rows[g * W + l][t], four samples at a time: two loads of two samples each, the
// even and the odd floats of the pair being the two lanes' rows.
void transpose(const float *lanes, float *rows, int groups, int steps) noexcept {
    for (int g = 0; g < groups; ++g) {
        const float *in = lanes + g * chunk * W;
        float *r = rows + g * W * chunk;
#pragma GCC unroll 2
        for (int t = 0; t < steps; t += 4) {
            const __m128 a = _mm_load_ps(in + (t + 0) * W);
            const __m128 b = _mm_load_ps(in + (t + 2) * W);
            _mm_store_ps(r + t, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_store_ps(r + chunk + t, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
}

// values for rows read at any position (unaligned).
inline vf values_u(const float *env, const float *y, vd amp) noexcept {
    const __m128 e = _mm_loadu_ps(env);
    const __m128 yy = _mm_loadu_ps(y);
    const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(e), _mm_cvtps_pd(yy)), amp));
    const __m128 hi = _mm_cvtpd_ps(
        _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(e, e)), _mm_cvtps_pd(_mm_movehl_ps(yy, yy))),
                   amp));
    return _mm_movelh_ps(lo, hi);
}

// Vectors of up to 8 samples read the envelope in voice lanes (brindel_render_kernel.h): W1 at
// vectors of 8 measured 7 % faster, at 16 4 % slower than read voice by voice (a load per lane and
// sample costs more time than its instruction count says).
constexpr int lanes_n_max = 8;
// The envelope read in voice lanes into rows: 4 samples of 4 lanes, transposed in registers. Its
// start is pinned to 64 bytes: where the linker happened to put it, 32 bytes off, W1 at vector 8
// measured 3 % slower (the same instructions).
template <bool Interp>
[[gnu::aligned(64)]] inline void lanes_rows(const float *origin, __m128i rel, __m128i off, __m128i step,
                                            __m128i live, float *rows, int run) noexcept {
    for (int t = 0; t < run; t += 4) {
        __m128 a = env_kernel::lanes_value<Interp>(origin, rel, off, step, live);
        __m128 b = env_kernel::lanes_value<Interp>(origin, rel, off, step, live);
        __m128 c = env_kernel::lanes_value<Interp>(origin, rel, off, step, live);
        __m128 d = env_kernel::lanes_value<Interp>(origin, rel, off, step, live);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_store_ps(rows + t, a);
        _mm_store_ps(rows + chunk + t, b);
        _mm_store_ps(rows + 2 * chunk + t, c);
        _mm_store_ps(rows + 3 * chunk + t, d);
    }
}

// The lanes i of a vector of 4 with lo <= i < hi.
inline __m128i lanes_between4(int lo, int hi) noexcept {
    const __m128i i = _mm_setr_epi32(0, 1, 2, 3);
    return _mm_andnot_si128(_mm_cmpgt_epi32(_mm_set1_epi32(lo), i), _mm_cmpgt_epi32(_mm_set1_epi32(hi), i));
}

// The 32-bit integers toward zero of the doubles of a and b (each within the int32 range).
inline __m128i trunc_pairs(__m128d a, __m128d b) noexcept {
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
}

// lanes_setup (brindel_render_kernel.h), 4 voices at a time (the frames' distance from the origin
// voice by voice: SSE2 has no 64-bit compare).
void lanes_setup(batch &b) noexcept {
    // the lowest frames of the batch: every index read in lanes is then 0 or more (an unsigned
    // lane index, without a sign extension per lane and sample)
    const float *origin = b.env_samples[0];
    int32_t origin_last = b.env_last[0];
    for (int j = 1; j < b.count; ++j) {
        if (toolkit::env_lanes::frames_from(origin, b.env_samples[j]) < 0) {
            origin = b.env_samples[j];
            origin_last = b.env_last[j];
        }
    }
    b.lane_origin = origin;
    b.origin_last = origin_last;
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128d scale = _mm_set1_pd(65536.0);
    for (int j = 0; j < b.count; j += 4) {
        alignas(16) int32_t delta[4], near[4];
        for (int i = 0; i < 4; ++i) {
            // lanes past the count: not exact below
            const intptr_t d = toolkit::env_lanes::frames_from(origin, b.env_samples[j + i]);
            const bool in = d < (intptr_t(1) << 28) && d > -(intptr_t(1) << 28);
            delta[i] = in ? int32_t(d) : 0;
            near[i] = in ? -1 : 0;
        }
        const __m128 pos = _mm_loadu_ps(b.env_pos + j);
        const __m128 inc = _mm_loadu_ps(b.env_inc + j);
        // |pos| < 2^28 and |inc| < 256 (false for NaN), as lane_place
        __m128i ok = _mm_castps_si128(_mm_and_ps(_mm_cmplt_ps(_mm_and_ps(pos, abs_mask), _mm_set1_ps(268435456.0f)),
                                                 _mm_cmplt_ps(_mm_and_ps(inc, abs_mask), _mm_set1_ps(256.0f))));
        ok = _mm_and_si128(ok, _mm_load_si128(reinterpret_cast<const __m128i *>(near)));
        ok = _mm_and_si128(ok, _mm_cmplt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b.env_last + j)),
                                               _mm_set1_epi32(1 << 28)));
        ok = _mm_and_si128(ok, lanes_between4(0, b.count - j));
        const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i *>(delta));
        const __m128i base = _mm_cvttps_epi32(pos);
        const __m128 posh = _mm_movehl_ps(pos, pos);
        const __m128 inch = _mm_movehl_ps(inc, inc);
        const __m128i off = trunc_pairs(
            _mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(pos), _mm_cvtepi32_pd(base)), scale),
            _mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(posh), _mm_cvtepi32_pd(_mm_unpackhi_epi64(base, base))), scale));
        const __m128i step = trunc_pairs(_mm_mul_pd(_mm_cvtps_pd(inc), scale), _mm_mul_pd(_mm_cvtps_pd(inch), scale));
        _mm_store_si128(reinterpret_cast<__m128i *>(b.lane_rel + j), _mm_add_epi32(d, base));
        _mm_store_si128(reinterpret_cast<__m128i *>(b.lane_off + j), off);
        _mm_store_si128(reinterpret_cast<__m128i *>(b.lane_step + j), step);
        _mm_store_si128(reinterpret_cast<__m128i *>(b.lane_lo + j), d);
        _mm_store_si128(reinterpret_cast<__m128i *>(b.lane_exact + j), ok);
        const int left = b.count - j < 4 ? b.count - j : 4;
        for (unsigned m = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(ok))) & ((1u << left) - 1); m != 0; m &= m - 1) {
            const int i = j + __builtin_ctz(m);
            toolkit::env_cursor_at(b.cursor[i], b.env_samples[i], b.env_last[i], b.env_pos[i], b.env_inc[i]);
        }
    }
}

// The low 32 bits of a x b in each lane (SSE2 has no 32-bit multiply: two 32 x 32 -> 64 of the
// even and of the odd lanes).
inline __m128i mullo32(__m128i a, __m128i b) noexcept {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// lanes_select (brindel_render_kernel.h), 4 voices at a time. The lanes that are not read take the
// origin's first frames (lanes_value), so with interp the origin's envelope needs two frames;
// otherwise no voice is read in lanes.
bool lanes_select(batch &b, const int *count, int run, bool interp, uint32_t *own) noexcept {
    const __m128i origin_ok = _mm_set1_epi32(!interp || b.origin_last >= 1 ? -1 : 0);
    const __m128i run1 = _mm_set1_epi32(run - 1);
    const __m128i one = _mm_set1_epi32(1);
    bool any = false;
    for (int j = 0; j < b.count; j += 4) {
        const __m128i in = lanes_between4(0, b.count - j);
        const __m128i c = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(count + j)), in);
        const __m128i rel = _mm_load_si128(reinterpret_cast<const __m128i *>(b.lane_rel + j));
        const __m128i off = _mm_load_si128(reinterpret_cast<const __m128i *>(b.lane_off + j));
        const __m128i step = _mm_load_si128(reinterpret_cast<const __m128i *>(b.lane_step + j));
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i *>(b.lane_lo + j));
        const __m128i hi = _mm_add_epi32(lo, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.env_last + j)));
        const __m128i exact = _mm_load_si128(reinterpret_cast<const __m128i *>(b.lane_exact + j));
        const __m128i first = _mm_add_epi32(rel, _mm_srai_epi32(off, 16));
        const __m128i end = _mm_add_epi32(rel, _mm_srai_epi32(_mm_add_epi32(off, mullo32(step, run1)), 16));
        const __m128i gt = _mm_cmpgt_epi32(first, end);
        const __m128i a = _mm_or_si128(_mm_and_si128(gt, end), _mm_andnot_si128(gt, first));
        const __m128i e = _mm_or_si128(_mm_and_si128(gt, first), _mm_andnot_si128(gt, end));
        const __m128i below = _mm_cmpgt_epi32(lo, a);
        const __m128i above = interp ? _mm_cmpgt_epi32(_mm_add_epi32(e, one), hi) : _mm_cmpgt_epi32(e, hi);
        const __m128i sounding = _mm_cmpgt_epi32(c, _mm_setzero_si128());
        const __m128i live = _mm_andnot_si128(_mm_or_si128(below, above),
                                              _mm_and_si128(_mm_and_si128(exact, sounding), origin_ok));
        _mm_store_si128(reinterpret_cast<__m128i *>(b.pass_live + j), live);
        const unsigned l = unsigned(_mm_movemask_ps(_mm_castsi128_ps(live)));
        const unsigned sm = unsigned(_mm_movemask_ps(_mm_castsi128_ps(sounding)));
        own[j / 32] |= (sm & ~l) << (j % 32);
        any = any || l != 0;
    }
    return any;
}

// The primitives of lanes_blocks (brindel_render_kernel.h): a voice's values over 4 samples from
// its rows (amplitude 1 as the float product), the lanes lo <= i < hi as a mask, the blend, and
// the outputs' blocks (whole blocks only here: lanes_outputs adds the last part of a block sample
// by sample).
inline vf lanes_values(const float *env, const float *y, double a) noexcept {
    return a == 1.0 ? _mm_mul_ps(_mm_loadu_ps(env), _mm_loadu_ps(y)) : values_u(env, y, _mm_set1_pd(a));
}
inline vf lanes_range(int lo, int hi) noexcept {
    const __m128i iota = _mm_setr_epi32(0, 1, 2, 3);
    return _mm_castsi128_ps(
        _mm_andnot_si128(_mm_cmpgt_epi32(_mm_set1_epi32(lo), iota), _mm_cmpgt_epi32(_mm_set1_epi32(hi), iota)));
}
inline vf lanes_blend(vf acc, vf sum, vf m) noexcept { return _mm_or_ps(_mm_and_ps(m, sum), _mm_andnot_ps(m, acc)); }
inline vf out_load(const float *p, int) noexcept { return _mm_loadu_ps(p); }
inline void out_store(float *p, int, vf v) noexcept { _mm_storeu_ps(p, v); }

constexpr bool lanes_windows = false; // no window read: vectors of 17 and more read voice by voice

// The values of 4 samples from their envelope values e and the oscillator's row y (aligned):
// amplitude 1 (U) as the float product e * y (voice_add), any other as values() forms them.
template <bool U>
inline vf value_of(vf e, const float *y, vd amp) noexcept {
    if constexpr (U) {
        return _mm_mul_ps(e, _mm_load_ps(y));
    } else {
        const __m128 yy = _mm_load_ps(y);
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(e), _mm_cvtps_pd(yy)), amp));
        const __m128 hi = _mm_cvtpd_ps(
            _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(e, e)), _mm_cvtps_pd(_mm_movehl_ps(yy, yy))), amp));
        return _mm_movelh_ps(lo, hi);
    }
}

// A voice's usual read (read_short's one group: the toolkit kernel's read without a window), block
// by block. The lanes' frames are found from a copy of lane 0's position in a general register
// (the lane l's position is its value plus l steps, in 32 bits as in the lanes): the shifts and
// adds there run beside the vector work, where taking the indices out of the vector of positions
// (three shuffles and four moves per block) loads the shuffle port that the frame pairs' loads and
// the two shuffles that part frames from partners need already.
struct pair_reader {
    const float *p;    // the group's frame 0 (its lowest index)
    uint32_t o, s;     // lane 0's position from it, the step
    __m128i pos, bstep; // every lane's position (for the weights), 4 steps
};
inline pair_reader pair_begin(const toolkit::env_cursor &cur, int32_t m) noexcept {
    const int64_t step = cur.step, offset = cur.offset;
    // (m is 0 for fewer than 4 samples: then no block reads)
    const int64_t low = (offset + (step < 0 && m > 0 ? int64_t(m - 1) * step : 0)) >> 16; // from base
    const int32_t o = toolkit::env_simd::low32(offset - low * 65536);
    const int32_t s = toolkit::env_simd::low32(step);
    return {cur.samples + (cur.base + low), uint32_t(o), uint32_t(s),
            env_kernel::iadd(env_kernel::iset1(o), env_kernel::lane_steps(s)),
            env_kernel::iset1(toolkit::env_simd::low32(4 * step))};
}
// The frame of a lane at position o (from the group's frame 0; 0 or more in a usual read).
inline const float *pair_frame(const float *p, uint32_t o) noexcept { return p + uint32_t(int32_t(o) >> 16); }
// The envelope values of the reader's next block (block_values of the toolkit's SSE2 kernel: the
// same frames, weights and operations), and the reader moved on by a block.
template <bool Interp>
inline vf pair_next(pair_reader &r) noexcept {
    const float *const f0 = pair_frame(r.p, r.o);
    const float *const f1 = pair_frame(r.p, r.o + r.s);
    const float *const f2 = pair_frame(r.p, r.o + 2 * r.s);
    const float *const f3 = pair_frame(r.p, r.o + 3 * r.s);
    const __m128i pos = r.pos;
    r.o += 4 * r.s;
    r.pos = _mm_add_epi32(r.pos, r.bstep);
    if constexpr (Interp) {
        const __m128 a = env_kernel::pairs(f0, f1); // e0 0, e1 0, e0 1, e1 1
        const __m128 b = env_kernel::pairs(f2, f3);
        const __m128 e0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 e1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 w1 = env_kernel::weight(pos);
        const __m128 w0 = _mm_sub_ps(_mm_set1_ps(1.0f), w1);
        return _mm_add_ps(_mm_mul_ps(w1, e1), _mm_mul_ps(w0, e0));
    } else {
        const __m128 a = _mm_unpacklo_ps(_mm_load_ss(f0), _mm_load_ss(f1));
        const __m128 b = _mm_unpacklo_ps(_mm_load_ss(f2), _mm_load_ss(f3));
        return _mm_movelh_ps(a, b);
    }
}
// The reads read_short takes (the usual ones, one group: a step of at most 4 frames per sample).
inline bool pair_usual(const toolkit::env_cursor &cur, int c, bool interp) noexcept {
    const int64_t a = cur.step < 0 ? -cur.step : cur.step;
    return a <= (int64_t(1) << 18) && env_kernel::usual_piece(cur, c, interp);
}

// Two voices j and j + 1 over the same c samples from output sample f, both with the usual read
// (the kernel's pair, as voice_add_pair adds it): each block's envelope values go straight into
// the values and the adds, without an envelope row. The samples past the whole blocks are read
// into the first two envelope rows by the kernel's scalar loop and added sample by sample, as
// read_short and voice_add_pair do. Six arguments: all in registers.
template <int N, bool U0, bool U1, bool Interp>
[[gnu::noinline]] void pair_run(batch &b, scratch &s, int j, t_sample *const *out, int f, int c) noexcept {
    toolkit::env_cursor &c0 = b.cursor[j];
    toolkit::env_cursor &c1 = b.cursor[j + 1];
    const float *const y0 = s.rows + j * chunk;
    const float *const y1 = y0 + chunk;
    const double amp0 = b.amp[j], amp1 = b.amp[j + 1];
    const vd a0 = _mm_set1_pd(amp0), a1 = _mm_set1_pd(amp1);
    const int m = c & ~3; // whole blocks; the scalar loop the rest
    pair_reader r0 = pair_begin(c0, m), r1 = pair_begin(c1, m);
    vf g0[N], g1[N];
    t_sample *to[N]; // the outputs, in registers: stores of floats do not move them
    pair_outputs<N>(b, j, out, f, g0, g1, to);
    int t = 0;
    for (; t < m; t += 4) {
        const vf v0 = value_of<U0>(pair_next<Interp>(r0), y0 + t, a0);
        const vf v1 = value_of<U1>(pair_next<Interp>(r1), y1 + t, a1);
        pair_block<N>(to, t, v0, v1, g0, g1);
    }
    if (m < c) {
        float *const env0 = s.env, *const env1 = s.env + chunk;
        env_kernel::scalar_read(c0.samples, c0.base, c0.offset + int64_t(m) * c0.step, c0.step, c - m, Interp,
                                env0 + m);
        env_kernel::scalar_read(c1.samples, c1.base, c1.offset + int64_t(m) * c1.step, c1.step, c - m, Interp,
                                env1 + m);
        float gain0[N], gain1[N];
        for (int k = 0; k < N; ++k) {
            gain0[k] = N > 1 ? b.gain[k][j] : 1.0f;
            gain1[k] = N > 1 ? b.gain[k][j + 1] : 1.0f;
        }
        pair_tail<N>(y0, env0, amp0, gain0, y1, env1, amp1, gain1, to, t, c);
    }
    c0.offset += int64_t(c) * c0.step;
    c1.offset += int64_t(c) * c1.step;
}
// pair_read (brindel_render_kernel.h): voices j and j + 1 over the same samples, read through
// their cursors (vectors of 9 samples and more), where both reads are usual ones; false for any
// other.
template <int N>
[[gnu::always_inline]] inline bool pair_read(batch &b, scratch &s, int j, t_sample *const *out, const int *from,
                                             const int *count, bool interp, bool) noexcept {
    const int c = count[j];
    if (j + 1 >= b.count || count[j + 1] != c || from[j + 1] != from[j] || !pair_usual(b.cursor[j], c, interp) ||
        !pair_usual(b.cursor[j + 1], c, interp))
        return false;
    const int f = from[j];
    pair_dispatch(b.amp[j] == 1.0, b.amp[j + 1] == 1.0, interp, [&](auto u0, auto u1, auto in) {
        pair_run<N, decltype(u0)::value, decltype(u1)::value, decltype(in)::value>(b, s, j, out, f, c);
    });
    return true;
}

// gather_state (brindel_render_kernel.h): 4 voices in slots side by side (the usual case: the
// bookkeeping takes busy slots in ascending order, and they are claimed from the top down) with a
// vector load of each record and two widenings, the others one by one (as batch_flush stores them).
template <int N>
void gather_state(batch &b) noexcept {
    const int count = b.count; // in a local: the stores below may alias the batch
    int j = 0;
    while (j < count) {
        const int32_t k = b.slot[j];
        if (j + 4 <= count && b.slot[j + 3] == k + 3) {
            const auto widen = [&](double *dst, const float *src) {
                const __m128 v = _mm_loadu_ps(src + k);
                _mm_storeu_pd(dst, _mm_cvtps_pd(v));
                _mm_storeu_pd(dst + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
            };
            widen(b.coef + j, b.src_coef);
            widen(b.y1 + j, b.src_y1);
            widen(b.y2 + j, b.src_y2);
            widen(b.amp + j, b.src_amp);
            if constexpr (N > 1)
                for (int o = 0; o < N; ++o) _mm_storeu_ps(b.gain[o] + j, _mm_loadu_ps(b.src_gain[o] + k));
            j += 4;
            continue;
        }
        gather_voice<N>(b, j, k);
        ++j;
    }
}

// pass_floats (brindel_render_kernel.h): the voices whose count is not the run's, found 4 at a
// time (in W1 a few voices in a hundred per vector: the ones that start or end inside it), take
// their state from their row one by one.
void pass_floats(batch &b, const scratch &s, const int *count, int run) noexcept {
    const __m128i r = _mm_set1_epi32(run);
    for (int j = 0; j < b.count; j += 4) {
        const int left = b.count - j < 4 ? b.count - j : 4;
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(count + j));
        for (unsigned m = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(c, r)))) & ((1u << left) - 1);
             m != 0; m &= m - 1) {
            const int i = j + __builtin_ctz(m);
            next_state_from_row(b, s, i, count[i]);
        }
    }
}

// pos_floats (brindel_render_kernel.h), 4 voices at a time: float(pos + length x inc) in double,
// as batch_flush rounds it (the lanes past the count take leftovers that nothing reads).
void pos_floats(batch &b) noexcept {
    for (int j = 0; j < b.count; j += 4) {
        const __m128 pos = _mm_loadu_ps(b.env_pos + j);
        const __m128 inc = _mm_loadu_ps(b.env_inc + j);
        const __m128i len = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.length + j));
        const __m128 lo = _mm_cvtpd_ps(
            _mm_add_pd(_mm_cvtps_pd(pos), _mm_mul_pd(_mm_cvtepi32_pd(len), _mm_cvtps_pd(inc))));
        const __m128 hi = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(pos, pos)),
                                                  _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(len, len)),
                                                             _mm_cvtps_pd(_mm_movehl_ps(inc, inc)))));
        _mm_store_ps(b.next_pos + j, _mm_movelh_ps(lo, hi));
    }
}

// cursors_at (brindel_render_kernel.h: env_cursor_at of every voice), 4 voices at a time: in
// env_cursor_at's usual range (|pos| < 2^30, |inc| < 32768) the offset (|offset| < 65536) and the
// step (|step| < 2^31) fit 32 bits, so SSE2's 32-bit conversions toward zero give the same values
// as the 64-bit ones, sign-extended into the records (samples, last | base << 32, offset, step).
// A voice outside that range goes through env_cursor_at alone. The records past the count (up to
// the end of the 4, inside the batch's array) take leftovers that no read uses.
void cursors_at(batch &b) noexcept {
    static_assert(sizeof(toolkit::env_cursor) == 32 && offsetof(toolkit::env_cursor, last) == 8 &&
                  offsetof(toolkit::env_cursor, base) == 12 && offsetof(toolkit::env_cursor, offset) == 16 &&
                  offsetof(toolkit::env_cursor, step) == 24);
    const __m128d scale = _mm_set1_pd(65536.0);
    const __m128 p_max = _mm_set1_ps(1073741824.0f), p_min = _mm_set1_ps(-1073741824.0f);
    const __m128 i_max = _mm_set1_ps(32768.0f), i_min = _mm_set1_ps(-32768.0f);
    for (int j = 0; j < b.count; j += 4) {
        const __m128 pos = _mm_loadu_ps(b.env_pos + j);
        const __m128 inc = _mm_loadu_ps(b.env_inc + j);
        const __m128 usual = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(pos, p_max), _mm_cmpgt_ps(pos, p_min)),
                                        _mm_and_ps(_mm_cmplt_ps(inc, i_max), _mm_cmpgt_ps(inc, i_min)));
        const __m128i base = _mm_cvttps_epi32(pos);
        const __m128 posh = _mm_movehl_ps(pos, pos);
        const __m128i off = trunc_pairs(
            _mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(pos), _mm_cvtepi32_pd(base)), scale),
            _mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(posh), _mm_cvtepi32_pd(_mm_unpackhi_epi64(base, base))), scale));
        const __m128i step = trunc_pairs(_mm_mul_pd(_mm_cvtps_pd(inc), scale),
                                         _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(inc, inc)), scale));
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.env_last + j));
        const __m128i lb01 = _mm_unpacklo_epi32(last, base), lb23 = _mm_unpackhi_epi32(last, base);
        const __m128i off_sign = _mm_srai_epi32(off, 31), step_sign = _mm_srai_epi32(step, 31);
        const __m128i o01 = _mm_unpacklo_epi32(off, off_sign), o23 = _mm_unpackhi_epi32(off, off_sign);
        const __m128i s01 = _mm_unpacklo_epi32(step, step_sign), s23 = _mm_unpackhi_epi32(step, step_sign);
        const __m128i p01 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.env_samples + j));
        const __m128i p23 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.env_samples + j + 2));
        char *const c = reinterpret_cast<char *>(b.cursor + j);
        const auto put = [&](int i, __m128i head, __m128i tail) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(c + 32 * i), head);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(c + 32 * i + 16), tail);
        };
        put(0, _mm_unpacklo_epi64(p01, lb01), _mm_unpacklo_epi64(o01, s01));
        put(1, _mm_unpackhi_epi64(p01, lb01), _mm_unpackhi_epi64(o01, s01));
        put(2, _mm_unpacklo_epi64(p23, lb23), _mm_unpacklo_epi64(o23, s23));
        put(3, _mm_unpackhi_epi64(p23, lb23), _mm_unpackhi_epi64(o23, s23));
        const int left = b.count - j < 4 ? b.count - j : 4;
        for (unsigned m = ~unsigned(_mm_movemask_ps(usual)) & ((1u << left) - 1); m != 0; m &= m - 1) {
            const int i = j + __builtin_ctz(m);
            toolkit::env_cursor_at(b.cursor[i], b.env_samples[i], b.env_last[i], b.env_pos[i], b.env_inc[i]);
        }
    }
}

#define BRINDEL_LANE_ENV 1
#define BRINDEL_PAIR_READ 1
#define BRINDEL_OWN_GATHER 1
#define BRINDEL_ONE_PASS_STATE 1
#define BRINDEL_VECTOR_CURSORS 1
#include "brindel_render_kernel.h"
#undef BRINDEL_VECTOR_CURSORS
#undef BRINDEL_ONE_PASS_STATE
#undef BRINDEL_OWN_GATHER
#undef BRINDEL_PAIR_READ
#undef BRINDEL_LANE_ENV

template <int N>
void lanes_outputs(const batch &b, const scratch &s, const int *from, const int *count,
                   t_sample *const *out, int n) noexcept {
    static_assert(lanes_n_max <= 16);
    switch (n / 4) {
    case 1: lanes_blocks<N, 1>(b, s, from, count, out, n & ~3); break;
    case 2: lanes_blocks<N, 2>(b, s, from, count, out, n & ~3); break;
    case 3: lanes_blocks<N, 3>(b, s, from, count, out, n & ~3); break;
    case 4: lanes_blocks<N, 4>(b, s, from, count, out, n & ~3); break;
    default: break;
    }
    // the last part of a block, sample by sample
    for (int t = n & ~3; t < n; ++t) {
        for (int j = 0; j < b.count; ++j) {
            const int i = t - from[j];
            if (count[j] == 0 || i < 0 || i >= count[j]) continue;
            const float v = float(double(s.env[j * chunk + i]) * double(s.rows[j * chunk + i]) * b.amp[j]);
            if constexpr (N == 1) {
                add_one(out[0][t], v);
            } else {
                for (int k = 0; k < N; ++k) add_one(out[k][t], v * b.gain[k][j]);
            }
        }
    }
}

template void render_batch<1>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<2>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<4>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<6>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<8>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
} // namespace sse2

TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
namespace avx2 {
constexpr toolkit::simd_level level = toolkit::simd_level::avx2;
constexpr int W = 4;
// Vectors in flight in the oscillator pass: more than the 16 registers hold (3 per vector: the
// coefficients and part of the state go to memory), but the recurrence's latency bounds the loop,
// not those loads and stores: W1 at vector 64 (25 vectors) ran 8.5 % faster with 16 or 13 (2 runs,
// 13 and 12) than with 8 (4 runs, 7, 6, 6, 6), 5 % with 9 (3 runs).
constexpr int G = 16;
constexpr int F = 8;
constexpr bool block_outputs = false;
constexpr bool vector_bookkeeping = true; // pass_parts, pass_state below
// The one-group read for passes of up to 32 samples (at W1's step every such pass fits one
// window group); longer passes go through env_cursor_read.
namespace env_kernel = toolkit::env_simd::avx2;
constexpr int32_t env_short_max = 32;
using vd = __m256d;
using vf = __m256;

inline vd dload(const double *p) noexcept { return _mm256_load_pd(p); }
inline vd dset1(double v) noexcept { return _mm256_set1_pd(v); }
inline void osc_into(const vd &c, const vd &newer, vd &older, float *out) noexcept {
    const __m128 y = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(c, newer), older));
    _mm_store_ps(out, y);
    older = _mm256_cvtps_pd(y);
}
inline vf values(const float *env, const float *y, vd amp) noexcept {
    const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_load_ps(env)), _mm256_cvtps_pd(_mm_load_ps(y))), amp));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_load_ps(env + 4)), _mm256_cvtps_pd(_mm_load_ps(y + 4))), amp));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}
// values for rows read at any position (unaligned).
inline vf values_u(const float *env, const float *y, vd amp) noexcept {
    const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(env)), _mm256_cvtps_pd(_mm_loadu_ps(y))), amp));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(env + 4)), _mm256_cvtps_pd(_mm_loadu_ps(y + 4))), amp));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}
inline vf fset1(float v) noexcept { return _mm256_set1_ps(v); }
inline vf floadu(const float *p) noexcept { return _mm256_loadu_ps(p); }
inline void fstoreu(float *p, vf v) noexcept { _mm256_storeu_ps(p, v); }
inline vf fadd(vf a, vf b) noexcept {
    vf r;
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline vf fmul(vf a, vf b) noexcept { return _mm256_mul_ps(a, b); }
// add_into with the VEX encoding: a legacy SSE instruction among 256-bit ones (the scalar tails)
// made W1 half as slow again on this machine.
inline void add_one(float &out, float v) noexcept {
    float r;
    asm("vaddss %2, %1, %0" : "=x"(r) : "x"(v), "x"(out));
    out = r;
}

#include "brindel_render_pair.h"

// lanes[g][t][l] -> rows[g * W + l][t], in blocks of 8 samples x 4 lanes: four loads of two
// samples each, a 4 x 4 transposition within each 128-bit half, then the halves joined.
void transpose(const float *lanes, float *rows, int groups, int steps) noexcept {
    for (int g = 0; g < groups; ++g) {
        const float *in = lanes + g * chunk * W;
        float *r = rows + g * W * chunk;
        for (int t = 0; t < steps; t += 8) {
            // halves: samples t, t + 4 | t + 1, t + 5 | ...
            const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(in + (t + 0) * W)),
                                                  _mm_load_ps(in + (t + 4) * W), 1);
            const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(in + (t + 1) * W)),
                                                  _mm_load_ps(in + (t + 5) * W), 1);
            const __m256 c = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(in + (t + 2) * W)),
                                                  _mm_load_ps(in + (t + 6) * W), 1);
            const __m256 d = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(in + (t + 3) * W)),
                                                  _mm_load_ps(in + (t + 7) * W), 1);
            const __m256 ab0 = _mm256_unpacklo_ps(a, b); // a0 b0 a1 b1 per half
            const __m256 ab1 = _mm256_unpackhi_ps(a, b); // a2 b2 a3 b3
            const __m256 cd0 = _mm256_unpacklo_ps(c, d);
            const __m256 cd1 = _mm256_unpackhi_ps(c, d);
            _mm256_store_ps(r + 0 * chunk + t, _mm256_shuffle_ps(ab0, cd0, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_store_ps(r + 1 * chunk + t, _mm256_shuffle_ps(ab0, cd0, _MM_SHUFFLE(3, 2, 3, 2)));
            _mm256_store_ps(r + 2 * chunk + t, _mm256_shuffle_ps(ab1, cd1, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_store_ps(r + 3 * chunk + t, _mm256_shuffle_ps(ab1, cd1, _MM_SHUFFLE(3, 2, 3, 2)));
        }
    }
}

// Vectors of up to 16 samples read the envelope in voice lanes (brindel_render_kernel.h).
constexpr int lanes_n_max = 16;
// The envelope read in voice lanes into rows: 8 samples of 8 lanes, transposed in registers
// (unpacks of lane pairs, then shuffles of lane quads, then the halves exchanged).
template <bool Interp>
inline void lanes_rows(const float *origin, __m256i rel, __m256i off, __m256i step, __m256i live,
                       float *rows, int run) noexcept {
    for (int t = 0; t < run; t += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) r[i] = env_kernel::lanes_value<Interp>(origin, rel, off, step, live);
        // r[i]: sample t + i of lanes 0 to 7
        const __m256 u0 = _mm256_unpacklo_ps(r[0], r[1]), u1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 u2 = _mm256_unpacklo_ps(r[2], r[3]), u3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 u4 = _mm256_unpacklo_ps(r[4], r[5]), u5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 u6 = _mm256_unpacklo_ps(r[6], r[7]), u7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 q0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 q1 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 q2 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 q3 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 q4 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 q5 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 q6 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 q7 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(3, 2, 3, 2));
        // q0: samples 0-3 of lane 0 | lane 4; q1: lane 1 | 5; q2: lane 2 | 6; q3: lane 3 | 7;
        // q4 to q7: the same for samples 4-7
        _mm256_store_ps(rows + 0 * chunk + t, _mm256_permute2f128_ps(q0, q4, 0x20));
        _mm256_store_ps(rows + 1 * chunk + t, _mm256_permute2f128_ps(q1, q5, 0x20));
        _mm256_store_ps(rows + 2 * chunk + t, _mm256_permute2f128_ps(q2, q6, 0x20));
        _mm256_store_ps(rows + 3 * chunk + t, _mm256_permute2f128_ps(q3, q7, 0x20));
        _mm256_store_ps(rows + 4 * chunk + t, _mm256_permute2f128_ps(q0, q4, 0x31));
        _mm256_store_ps(rows + 5 * chunk + t, _mm256_permute2f128_ps(q1, q5, 0x31));
        _mm256_store_ps(rows + 6 * chunk + t, _mm256_permute2f128_ps(q2, q6, 0x31));
        _mm256_store_ps(rows + 7 * chunk + t, _mm256_permute2f128_ps(q3, q7, 0x31));
    }
}

// The low 32 bits of the four 64-bit lanes of a and of b, in order (a's then b's).
inline __m256i low_halves(__m256i a, __m256i b) noexcept {
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    return _mm256_set_m128i(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(b, even)),
                            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a, even)));
}

// The 32-bit integers toward zero of the doubles of a and b (each within the int32 range).
inline __m256i trunc_halves(__m256d a, __m256d b) noexcept {
    return _mm256_set_m128i(_mm256_cvttpd_epi32(b), _mm256_cvttpd_epi32(a));
}

// The lane state of 8 voices from j (env_lanes::lane_place; lanes past the batch's count are not
// exact), stored in the batch, with the envelope position after their samples of this one-pass
// vector (next_pos, as batch_flush rounds it: float(pos + length x inc) in double) and a cursor
// for each voice whose state cannot be exact. The state is also left in p for the selection.
struct placed {
    __m256i rel, off, step, lo, last, ok;
};
[[gnu::always_inline]] inline placed place8(batch &b, int j, __m256i in, __m256i org) noexcept {
    const __m256i dmax = _mm256_set1_epi64x(int64_t(1) << 30); // bytes: 2^28 floats
    const __m256i dmin = _mm256_set1_epi64x(-(int64_t(1) << 30));
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256d scale = _mm256_set1_pd(65536.0);
    const __m256 pos = _mm256_loadu_ps(b.env_pos + j);
    const __m256 inc = _mm256_loadu_ps(b.env_inc + j);
    // |pos| < 2^28 and |inc| < 256 (false for NaN), as lane_place
    __m256i ok = _mm256_castps_si256(
        _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(pos, abs_mask), _mm256_set1_ps(268435456.0f), _CMP_LT_OQ),
                      _mm256_cmp_ps(_mm256_and_ps(inc, abs_mask), _mm256_set1_ps(256.0f), _CMP_LT_OQ)));
    // the frames' distance from the origin in bytes, within 2^30 each way
    const __m256i d0 = _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.env_samples + j)), org);
    const __m256i d1 =
        _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.env_samples + j + 4)), org);
    const __m256i in0 = _mm256_and_si256(_mm256_cmpgt_epi64(dmax, d0), _mm256_cmpgt_epi64(d0, dmin));
    const __m256i in1 = _mm256_and_si256(_mm256_cmpgt_epi64(dmax, d1), _mm256_cmpgt_epi64(d1, dmin));
    ok = _mm256_and_si256(ok, low_halves(in0, in1));
    const __m256i last = _mm256_maskload_epi32(b.env_last + j, in);
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi32(_mm256_set1_epi32(1 << 28), last));
    ok = _mm256_and_si256(ok, in);
    const __m256i delta = _mm256_srai_epi32(low_halves(d0, d1), 2);
    // base toward zero; offset (pos - base) x 65536 and step inc x 65536 in double, toward zero
    const __m256i base = _mm256_cvttps_epi32(pos);
    const __m256d plo = _mm256_cvtps_pd(_mm256_castps256_ps128(pos));
    const __m256d phi = _mm256_cvtps_pd(_mm256_extractf128_ps(pos, 1));
    const __m256d blo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(base));
    const __m256d bhi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(base, 1));
    const __m256i off = trunc_halves(_mm256_mul_pd(_mm256_sub_pd(plo, blo), scale),
                                     _mm256_mul_pd(_mm256_sub_pd(phi, bhi), scale));
    const __m256d inclo = _mm256_cvtps_pd(_mm256_castps256_ps128(inc));
    const __m256d inchi = _mm256_cvtps_pd(_mm256_extractf128_ps(inc, 1));
    const __m256i step = trunc_halves(_mm256_mul_pd(inclo, scale), _mm256_mul_pd(inchi, scale));
    const __m256i rel = _mm256_add_epi32(delta, base);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.lane_rel + j), rel);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.lane_off + j), off);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.lane_step + j), step);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.lane_lo + j), delta);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.lane_exact + j), ok);
    const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.length + j));
    _mm256_store_ps(
        b.next_pos + j,
        _mm256_set_m128(
            _mm256_cvtpd_ps(_mm256_add_pd(phi, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(len, 1)), inchi))),
            _mm256_cvtpd_ps(_mm256_add_pd(plo, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(len)), inclo)))));
    // the voices of these lanes whose state is not exact: a cursor
    const unsigned inside = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(in)));
    for (unsigned m = ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(ok))) & inside; m != 0; m &= m - 1) {
        const int i = j + __builtin_ctz(m);
        toolkit::env_cursor_at(b.cursor[i], b.env_samples[i], b.env_last[i], b.env_pos[i], b.env_inc[i]);
    }
    return {rel, off, step, delta, last, ok};
}

// Each voice's coefficient, state, amplitude and gains from its record (by slot) into the batch,
// for the 8 voices from j (in: the lanes of the batch); lanes past the count gather nothing
// (their zero oscillator stays zero).
template <int N>
[[gnu::always_inline]] inline void state8(batch &b, int j, __m256i in) noexcept {
    const __m256 none = _mm256_setzero_ps();
    const __m256 m = _mm256_castsi256_ps(in);
    const __m256i k = _mm256_maskload_epi32(b.slot + j, in);
    // 8 voices in slots side by side (the usual case: the bookkeeping takes busy slots in
    // ascending order, and they are claimed from the top down) are loaded, not gathered
    const int32_t k0 = b.slot[j];
    const bool side = b.count - j >= 8 && b.slot[j + 7] == k0 + 7;
    const auto get = [&](const float *src) {
        return side ? _mm256_loadu_ps(src + k0) : _mm256_mask_i32gather_ps(none, src, k, m, 4);
    };
    const auto widen = [&](double *dst, const float *src) {
        const __m256 v = get(src);
        _mm256_store_pd(dst, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        _mm256_store_pd(dst + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    };
    widen(b.coef + j, b.src_coef);
    widen(b.y1 + j, b.src_y1);
    widen(b.y2 + j, b.src_y2);
    // amp is not aligned to 32 bytes: unaligned stores
    const __m256 a = get(b.src_amp);
    _mm256_storeu_pd(b.amp + j, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
    _mm256_storeu_pd(b.amp + j + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    if constexpr (N > 1)
        for (int o = 0; o < N; ++o) _mm256_storeu_ps(b.gain[o] + j, get(b.src_gain[o]));
}

// The lanes i of a vector of 8 from j that lie in the batch.
inline __m256i batch_lanes(const batch &b, int j) noexcept {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(b.count - j), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// gather_state (brindel_render_kernel.h) for vectors of more than one pass, 8 voices at a time.
template <int N>
void gather_state(batch &b) noexcept {
    for (int j = 0; j < b.count; j += 8) state8<N>(b, j, batch_lanes(b, j));
}

// The lanes i of a vector of 8 with lo <= i < hi.
inline __m256i lanes_between(int lo, int hi) noexcept {
    const __m256i i = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo), i),
                               _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), i));
}

// from = max(first, s0), count = max(min(first + length, s1) - from, 0), 8 voices at a time
// (the lanes past the batch's count get 0 and are not stored).
int pass_parts(const batch &b, int s0, int s1, int *from, int *count) noexcept {
    const __m256i lo = _mm256_set1_epi32(s0);
    const __m256i hi = _mm256_set1_epi32(s1);
    __m256i most = _mm256_setzero_si256();
    for (int j = 0; j < b.count; j += 8) {
        const __m256i m = lanes_between(0, b.count - j);
        const __m256i f = _mm256_maskload_epi32(b.first + j, m);
        const __m256i l = _mm256_maskload_epi32(b.length + j, m);
        const __m256i a = _mm256_max_epi32(f, lo);
        const __m256i e = _mm256_min_epi32(_mm256_add_epi32(f, l), hi);
        const __m256i c = _mm256_and_si256(_mm256_max_epi32(_mm256_sub_epi32(e, a), _mm256_setzero_si256()), m);
        _mm256_maskstore_epi32(from + j, m, a);
        _mm256_maskstore_epi32(count + j, m, c);
        most = _mm256_max_epi32(most, c);
    }
    const __m128i h = _mm_max_epi32(_mm256_castsi256_si128(most), _mm256_extracti128_si256(most, 1));
    const __m128i q = _mm_max_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtsi128_si32(_mm_max_epi32(q, _mm_shuffle_epi32(q, _MM_SHUFFLE(2, 3, 0, 1))));
}

// The state after the pass, 8 voices at a time: y1 = row[c - 1], y2 = row[c - 2] (c >= 2) or the
// old y1 (c = 1), gathered from the rows; voices without samples keep theirs.
void pass_state(batch &b, const scratch &s, const int *count, int) noexcept {
    const __m256i rows = _mm256_setr_epi32(0, chunk, 2 * chunk, 3 * chunk, 4 * chunk, 5 * chunk,
                                           6 * chunk, 7 * chunk);
    const __m256 none = _mm256_setzero_ps();
    for (int j = 0; j < b.count; j += 8) {
        const __m256i in = lanes_between(0, b.count - j);
        const __m256i c = _mm256_maskload_epi32(count + j, in);
        const __m256i at = _mm256_add_epi32(rows, _mm256_add_epi32(_mm256_set1_epi32(j * chunk), c));
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i some = _mm256_cmpgt_epi32(c, _mm256_setzero_si256());
        const __m256i two = _mm256_cmpgt_epi32(c, one);
        // indices c - 1 and c - 2 into the rows (a base pointer before the rows would be out of
        // bounds even where the mask leaves the lane unread)
        const __m256 y1 = _mm256_mask_i32gather_ps(none, s.rows, _mm256_sub_epi32(at, one),
                                                   _mm256_castsi256_ps(some), 4);
        const __m256 y2 = _mm256_mask_i32gather_ps(none, s.rows, _mm256_sub_epi32(at, _mm256_add_epi32(one, one)),
                                                   _mm256_castsi256_ps(two), 4);
        const auto put = [&](int h) {
            const __m256i s64 = _mm256_cvtepi32_epi64(h ? _mm256_extracti128_si256(some, 1) : _mm256_castsi256_si128(some));
            const __m256i t64 = _mm256_cvtepi32_epi64(h ? _mm256_extracti128_si256(two, 1) : _mm256_castsi256_si128(two));
            const __m256d n1 = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(y1, 1) : _mm256_castps256_ps128(y1));
            const __m256d n2 = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(y2, 1) : _mm256_castps256_ps128(y2));
            double *p1 = b.y1 + j + 4 * h;
            double *p2 = b.y2 + j + 4 * h;
            const __m256d o1 = _mm256_load_pd(p1);
            const __m256d o2 = _mm256_load_pd(p2);
            // y2: the new row's value where c >= 2, the old y1 where c = 1, unchanged where c = 0
            _mm256_store_pd(p2, _mm256_blendv_pd(_mm256_blendv_pd(o2, o1, _mm256_castsi256_pd(s64)), n2,
                                                 _mm256_castsi256_pd(t64)));
            _mm256_store_pd(p1, _mm256_blendv_pd(o1, n1, _mm256_castsi256_pd(s64)));
        };
        put(0);
        put(1);
    }
}

// pass_floats (brindel_render_kernel.h): the voices whose count is not the run's, found 8 at a
// time (in W1 about one voice in a hundred per vector: the ones that start or end inside it),
// take their state from their row one by one.
void pass_floats(batch &b, const scratch &s, const int *count, int run) noexcept {
    const __m256i r = _mm256_set1_epi32(run);
    for (int j = 0; j < b.count; j += 8) {
        const int left = b.count - j < 8 ? b.count - j : 8;
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(count + j));
        for (unsigned m = ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(c, r)))) &
                          ((1u << left) - 1);
             m != 0; m &= m - 1) {
            const int i = j + __builtin_ctz(m);
            next_state_from_row(b, s, i, count[i]);
        }
    }
}

// The primitives of lanes_blocks (brindel_render_kernel.h): a voice's values over 8 samples from
// its rows (amplitude 1 as the float product), the lanes lo <= i < hi as a mask, the blend, and
// the outputs' blocks of `left` samples (masked: a vector needs no whole blocks).
inline vf lanes_values(const float *env, const float *y, double a) noexcept {
    return a == 1.0 ? _mm256_mul_ps(_mm256_loadu_ps(env), _mm256_loadu_ps(y))
                    : values_u(env, y, _mm256_set1_pd(a));
}
inline vf lanes_range(int lo, int hi) noexcept { return _mm256_castsi256_ps(lanes_between(lo, hi)); }
inline vf lanes_blend(vf acc, vf sum, vf m) noexcept { return _mm256_blendv_ps(acc, sum, m); }
inline vf out_load(const float *p, int left) noexcept { return _mm256_maskload_ps(p, lanes_between(0, left)); }
inline void out_store(float *p, int left, vf v) noexcept { _mm256_maskstore_ps(p, lanes_between(0, left), v); }

// Narrow windows: a voice whose step lies from 0 to one frame per sample reads, in a block of 8
// samples, at most 8 consecutive frames from its first sample's (9 with the partners), so each
// block loads its own window of 8 frames at that frame (and the 8 one on) and picks each lane's
// frame with one permute, where the 16-frame window of the toolkit kernel takes two permutes and
// a blend per pick, and a group's set-up. windows_select takes a voice this way only when every
// block's window (and its partners), the last block's too, ends at the voice's last frame at most:
// no clamp at the envelope's end, and a block's position in its window is the fraction of its
// first sample's offset plus the lanes' steps. The values are the plain read's: the same frames,
// the weight from the offset's bits 6 to 15.
constexpr int32_t narrow_step_max = 65536;

// A voice's narrow read, block by block.
struct narrow_reader {
    const float *frames; // the frame at rel
    intptr_t off, step;  // the block's first offset (in the machine word: no sign extension per block)
    __m256i first;       // the same in every lane
    __m256i tstep;       // lane x step
};
inline narrow_reader narrow_begin(const batch &b, int j) noexcept {
    const int32_t step = b.lane_step[j];
    return {toolkit::env_lanes::frame_at(b.lane_origin, b.lane_rel[j]), b.lane_off[j], step,
            _mm256_set1_epi32(b.lane_off[j]),
            _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step))};
}
// The envelope values of the reader's next block, and the reader moved on by a block.
template <bool Interp>
inline __m256 narrow_next(narrow_reader &r) noexcept {
    const float *const w = r.frames + (r.off >> 16);
    // each lane's offset from the window's first frame
    const __m256i pos = _mm256_add_epi32(_mm256_and_si256(r.first, _mm256_set1_epi32(0xffff)), r.tstep);
    const __m256i idx = _mm256_srai_epi32(pos, 16);
    const __m256 e0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w), idx);
    r.off += 8 * r.step;
    r.first = _mm256_add_epi32(r.first, _mm256_set1_epi32(8 * r.step));
    if constexpr (Interp) {
        const __m256 e1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w + 1), idx);
        const __m256 w1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(pos, _mm256_set1_epi32(0xffc0))),
                                        _mm256_set1_ps(1.0f / 65536.0f));
        const __m256 w0 = _mm256_sub_ps(_mm256_set1_ps(1.0f), w1);
        return _mm256_add_ps(_mm256_mul_ps(w1, e1), _mm256_mul_ps(w0, e0));
    } else {
        return e0;
    }
}
template <bool Interp>
[[gnu::noinline]] void narrow_read(const batch &b, int j, int c, float *out) noexcept {
    narrow_reader r = narrow_begin(b, j);
    // whole blocks: the lanes past c lie past c in the row
    for (int32_t t = 0; t < c; t += 8) _mm256_storeu_ps(out + t, narrow_next<Interp>(r));
}

// The values of 8 samples from their envelope values e and the oscillator's row y: amplitude 1
// (U) as the float product e * y (voice_add), any other as values() forms them.
template <bool U>
inline __m256 value_of(__m256 e, const float *y, __m256d a) noexcept {
    if constexpr (U) {
        return _mm256_mul_ps(e, _mm256_loadu_ps(y));
    } else {
        const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(
            _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(e)), _mm256_cvtps_pd(_mm_load_ps(y))), a));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(
            _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)), _mm256_cvtps_pd(_mm_load_ps(y + 4))), a));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
}

// Two voices j and j + 1 over the same c samples from output sample f, both read by narrow
// windows (the kernel's pair, as voice_add_pair adds it): each block's envelope values go straight
// into the values and the adds, without an envelope row. The last part of a block (c not a
// multiple of 8) is read into the first two envelope rows and added sample by sample, as
// voice_add_pair does. Six arguments: all in registers.
template <int N, bool U0, bool U1, bool Interp>
[[gnu::noinline]] void narrow_pair_run(const batch &b, scratch &s, int j, t_sample *const *out, int f,
                                       int c) noexcept {
    const float *const y0 = s.rows + j * chunk;
    const float *const y1 = y0 + chunk;
    const double amp0 = b.amp[j], amp1 = b.amp[j + 1];
    const __m256d a0 = _mm256_set1_pd(amp0), a1 = _mm256_set1_pd(amp1);
    narrow_reader r0 = narrow_begin(b, j), r1 = narrow_begin(b, j + 1);
    vf g0[N], g1[N];
    t_sample *to[N]; // the outputs, in registers: stores of floats do not move them
    pair_outputs<N>(b, j, out, f, g0, g1, to);
    int t = 0;
    for (; t + 8 <= c; t += 8) {
        const vf v0 = value_of<U0>(narrow_next<Interp>(r0), y0 + t, a0);
        const vf v1 = value_of<U1>(narrow_next<Interp>(r1), y1 + t, a1);
        pair_block<N>(to, t, v0, v1, g0, g1);
    }
    if (t == c) return;
    float *const env0 = s.env, *const env1 = s.env + chunk;
    _mm256_storeu_ps(env0 + t, narrow_next<Interp>(r0));
    _mm256_storeu_ps(env1 + t, narrow_next<Interp>(r1));
    float gain0[N], gain1[N];
    for (int k = 0; k < N; ++k) {
        gain0[k] = N > 1 ? b.gain[k][j] : 1.0f;
        gain1[k] = N > 1 ? b.gain[k][j + 1] : 1.0f;
    }
    pair_tail<N>(y0, env0, amp0, gain0, y1, env1, amp1, gain1, to, t, c);
}
// pair_read (brindel_render_kernel.h): voices j and j + 1 over the same samples, both read by
// narrow windows (windows_select has run and set them live with group 0); false for any other.
template <int N>
[[gnu::always_inline]] inline bool pair_read(const batch &b, scratch &s, int j, t_sample *const *out, const int *from,
                                             const int *count, bool interp, bool by_windows) noexcept {
    if (!by_windows || j + 1 >= b.count || count[j + 1] != count[j] || from[j + 1] != from[j] ||
        !(b.pass_live[j] & b.pass_live[j + 1]) || (b.pass_group[j] | b.pass_group[j + 1]) != 0)
        return false;
    const int f = from[j], c = count[j];
    pair_dispatch(b.amp[j] == 1.0, b.amp[j + 1] == 1.0, interp, [&](auto u0, auto u1, auto in) {
        narrow_pair_run<N, decltype(u0)::value, decltype(u1)::value, decltype(in)::value>(b, s, j, out, f, c);
    });
    return true;
}
#define BRINDEL_NARROW_WINDOWS 1
#define BRINDEL_PAIR_READ 1

// The selection of windows_select (brindel_render_kernel.h) for 8 voices from j, with c samples each
// (0 past the batch's count); a voice with a narrow step whose blocks' narrow windows lie inside
// its frames gets group 0: read by narrow_read.
[[gnu::always_inline]] inline void select_windows8(batch &b, int j, const placed &p, __m256i c, bool interp) noexcept {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i room = _mm256_set1_epi32((env_kernel::K - 1) * 65536);
    const __m256i rel = p.rel, off = p.off, step = p.step, lo = p.lo;
    const __m256i hi = _mm256_add_epi32(lo, p.last);
    // the reads of samples 0 to c - 1 inside the frames (lane_inside over c)
    const __m256i first = _mm256_add_epi32(rel, _mm256_srai_epi32(off, 16));
    const __m256i end = _mm256_add_epi32(
        rel, _mm256_srai_epi32(_mm256_add_epi32(off, _mm256_mullo_epi32(step, _mm256_sub_epi32(c, one))), 16));
    const __m256i a = _mm256_min_epi32(first, end);
    const __m256i e = _mm256_max_epi32(first, end);
    const __m256i below = _mm256_cmpgt_epi32(lo, a);
    const __m256i above = interp ? _mm256_cmpgt_epi32(_mm256_add_epi32(e, one), hi) : _mm256_cmpgt_epi32(e, hi);
    // a window from top on ends at the last frame: top = lo + last - K (+ 1 without interp),
    // at least lo
    const __m256i top = _mm256_sub_epi32(hi, _mm256_set1_epi32(env_kernel::K - (interp ? 0 : 1)));
    const __m256i short_env = _mm256_cmpgt_epi32(lo, top);
    // g samples fit K frames when (g - 1) |step| <= (K - 1) x 65536
    const __m256i as = _mm256_abs_epi32(step);
    const __m256i fit32 = _mm256_cmpgt_epi32(_mm256_add_epi32(room, one), _mm256_mullo_epi32(as, _mm256_set1_epi32(31)));
    const __m256i fit16 = _mm256_cmpgt_epi32(_mm256_add_epi32(room, one), _mm256_mullo_epi32(as, _mm256_set1_epi32(15)));
    const __m256i fit8 = _mm256_cmpgt_epi32(_mm256_add_epi32(room, one), _mm256_mullo_epi32(as, _mm256_set1_epi32(7)));
    const __m256i group = _mm256_blendv_epi8(
        _mm256_blendv_epi8(_mm256_set1_epi32(8), _mm256_set1_epi32(16), fit16), _mm256_set1_epi32(32), fit32);
    // narrow: 0 <= step <= narrow_step_max
    const __m256i narrow = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), step),
                                               _mm256_cmpgt_epi32(_mm256_set1_epi32(narrow_step_max + 1), step));
    // the last block's window (from its first sample's frame) and partners inside the frames
    const __m256i last_block = _mm256_add_epi32(
        rel, _mm256_srai_epi32(
                 _mm256_add_epi32(off, _mm256_mullo_epi32(step, _mm256_and_si256(_mm256_sub_epi32(c, one),
                                                                                   _mm256_set1_epi32(~7)))),
                 16));
    const __m256i short_n =
        _mm256_cmpgt_epi32(last_block, _mm256_sub_epi32(hi, _mm256_set1_epi32(8 - (interp ? 0 : 1))));
    const __m256i sounding = _mm256_cmpgt_epi32(c, _mm256_setzero_si256());
    // narrow windows where they fit (group 0), else the wide window: an envelope of a window
    // and a group of a block at least
    const __m256i by_narrow = _mm256_andnot_si256(short_n, narrow);
    const __m256i wide = _mm256_andnot_si256(short_env, fit8);
    const __m256i live = _mm256_andnot_si256(
        _mm256_or_si256(below, above),
        _mm256_and_si256(_mm256_and_si256(p.ok, sounding), _mm256_or_si256(by_narrow, wide)));
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.pass_live + j), live);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.pass_group + j), _mm256_andnot_si256(by_narrow, group));
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.pass_top + j), top);
}

// The selection of lanes_select (brindel_render_kernel.h: env_lanes::lane_inside over the whole
// run) for 8 voices from j, with c samples each (0 past the batch's count); returns the live lanes'
// bits and sets the other sounding voices' bits in own.
[[gnu::always_inline]] inline unsigned select_lanes8(batch &b, int j, const placed &p, __m256i c, __m256i run1, bool interp,
                              uint32_t *own) noexcept {
    const __m256i hi = _mm256_add_epi32(p.lo, p.last);
    const __m256i first = _mm256_add_epi32(p.rel, _mm256_srai_epi32(p.off, 16));
    const __m256i end =
        _mm256_add_epi32(p.rel, _mm256_srai_epi32(_mm256_add_epi32(p.off, _mm256_mullo_epi32(p.step, run1)), 16));
    const __m256i a = _mm256_min_epi32(first, end);
    const __m256i e = _mm256_max_epi32(first, end);
    // a >= lo, and e < hi (interp) or e <= hi
    const __m256i below = _mm256_cmpgt_epi32(p.lo, a);
    const __m256i above =
        interp ? _mm256_cmpgt_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(1)), hi) : _mm256_cmpgt_epi32(e, hi);
    const __m256i sounding = _mm256_cmpgt_epi32(c, _mm256_setzero_si256());
    const __m256i live = _mm256_andnot_si256(_mm256_or_si256(below, above), _mm256_and_si256(p.ok, sounding));
    _mm256_store_si256(reinterpret_cast<__m256i *>(b.pass_live + j), live);
    const unsigned l = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(live)));
    const unsigned sm = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(sounding)));
    own[j / 32] |= (sm & ~l) << (j % 32);
    return l;
}

// vector_setup (brindel_render_kernel.h), 8 voices at a time: the state (state8), the lane
// state (place8) and the selection, from the same registers. Every voice's count is its length
// (one pass); the lanes past the batch's count, to the end of its last vector, are not live.
template <int N, bool InLanes>
bool vector_setup(batch &b, int n, bool interp, uint32_t *own) noexcept {
    const float *const origin = b.env_samples[0];
    b.lane_origin = origin;
    b.origin_last = b.env_last[0];
    const __m256i org = _mm256_set1_epi64x(int64_t(intptr_t(origin)));
    const __m256i run1 = _mm256_set1_epi32(((n + 7) & ~7) - 1);
    unsigned any = 0;
    for (int j = 0; j < b.count; j += 8) {
        const __m256i in = batch_lanes(b, j);
        state8<N>(b, j, in);
        const placed p = place8(b, j, in, org);
        const __m256i c = _mm256_maskload_epi32(b.length + j, in);
        if constexpr (InLanes)
            any |= select_lanes8(b, j, p, c, run1, interp, own);
        else
            select_windows8(b, j, p, c, interp);
    }
    return any != 0;
}

// state_floats (brindel_render_kernel.h), 8 voices at a time: float(y1), float(y2) and
// float(pos + length x inc) in double, as batch_flush rounds them.
inline __m256 narrow_pair(__m256d lo, __m256d hi) noexcept {
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}
inline __m256d pos_after(__m128 pos, __m128 inc, __m128i len) noexcept {
    return _mm256_add_pd(_mm256_cvtps_pd(pos), _mm256_mul_pd(_mm256_cvtepi32_pd(len), _mm256_cvtps_pd(inc)));
}
void state_floats(batch &b) noexcept {
    for (int j = 0; j < b.count; j += 8) {
        _mm256_store_ps(b.next_y1 + j, narrow_pair(_mm256_load_pd(b.y1 + j), _mm256_load_pd(b.y1 + j + 4)));
        _mm256_store_ps(b.next_y2 + j, narrow_pair(_mm256_load_pd(b.y2 + j), _mm256_load_pd(b.y2 + j + 4)));
        const __m256 pos = _mm256_loadu_ps(b.env_pos + j);
        const __m256 inc = _mm256_loadu_ps(b.env_inc + j);
        const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.length + j));
        _mm256_store_ps(b.next_pos + j,
                        narrow_pair(pos_after(_mm256_castps256_ps128(pos), _mm256_castps256_ps128(inc),
                                              _mm256_castsi256_si128(len)),
                                    pos_after(_mm256_extractf128_ps(pos, 1), _mm256_extractf128_ps(inc, 1),
                                              _mm256_extracti128_si256(len, 1))));
    }
    b.state_ready = true;
}

constexpr bool lanes_windows = true; // vectors of 17 to 64: windows set up in voice lanes
#define BRINDEL_LANE_ENV 1
#define BRINDEL_VECTOR_GATHER 1
#define BRINDEL_ONE_PASS_STATE 1
#define BRINDEL_VECTOR_SETUP 1
#include "brindel_render_kernel.h"
#undef BRINDEL_VECTOR_SETUP
#undef BRINDEL_ONE_PASS_STATE
#undef BRINDEL_VECTOR_GATHER
#undef BRINDEL_LANE_ENV
#undef BRINDEL_PAIR_READ
#undef BRINDEL_NARROW_WINDOWS

template <int N>
void lanes_outputs(const batch &b, const scratch &s, const int *from, const int *count,
                   t_sample *const *out, int n) noexcept {
    static_assert(lanes_n_max <= 16);
    if (n <= 8)
        lanes_blocks<N, 1>(b, s, from, count, out, n);
    else
        lanes_blocks<N, 2>(b, s, from, count, out, n);
}

template void render_batch<1>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<2>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<4>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<6>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<8>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
} // namespace avx2
TOOLKIT_TARGET_END

TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX512)
namespace avx512 {
constexpr toolkit::simd_level level = toolkit::simd_level::avx512;
constexpr int W = 8;
constexpr int G = 16; // 16 vectors of lanes in flight hide the recurrence's latency (a few spill)
constexpr int F = 16;
constexpr bool block_outputs = true; // masked adds: outputs summed in registers
constexpr bool vector_bookkeeping = true; // pass_parts, pass_state below
namespace env_kernel = toolkit::env_simd::avx512;
constexpr int32_t env_short_max = 0; // block_pass reads through env_read_usual itself
using vd = __m512d;
using vf = __m512;

inline vd dload(const double *p) noexcept { return _mm512_load_pd(p); }
inline vd dset1(double v) noexcept { return _mm512_set1_pd(v); }
inline void osc_into(const vd &c, const vd &newer, vd &older, float *out) noexcept {
    const __m256 y = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(c, newer), older));
    _mm256_store_ps(out, y);
    older = _mm512_cvtps_pd(y);
}
inline vf values(const float *env, const float *y, vd amp) noexcept {
    const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(
        _mm512_mul_pd(_mm512_cvtps_pd(_mm256_load_ps(env)), _mm512_cvtps_pd(_mm256_load_ps(y))), amp));
    const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(
        _mm512_mul_pd(_mm512_cvtps_pd(_mm256_load_ps(env + 8)), _mm512_cvtps_pd(_mm256_load_ps(y + 8))),
        amp));
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}
inline vf fset1(float v) noexcept { return _mm512_set1_ps(v); }
inline vf floadu(const float *p) noexcept { return _mm512_loadu_ps(p); }
inline void fstoreu(float *p, vf v) noexcept { _mm512_storeu_ps(p, v); }
inline vf fadd(vf a, vf b) noexcept {
    vf r;
    asm("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
}
// acc = a + acc (a first), in acc's register: fadd's fresh output cost a register copy per add
// in the output sums.
inline void fadd_to(vf &acc, vf a) noexcept { asm("vaddps %0, %1, %0" : "+v"(acc) : "v"(a)); }
// acc = a + acc in the lanes of m (a first), acc unchanged elsewhere.
inline vf fadd_into(vf acc, __mmask16 m, vf a) noexcept {
    asm("vaddps %0, %2, %0%{%1%}" : "+v"(acc) : "Yk"(m), "v"(a));
    return acc;
}
inline vf fmul(vf a, vf b) noexcept { return _mm512_mul_ps(a, b); }
inline void add_one(float &out, float v) noexcept {
    float r;
    asm("vaddss %2, %1, %0" : "=x"(r) : "x"(v), "x"(out));
    out = r;
}

#include "brindel_render_pair.h"

// lanes[g][t][l] -> rows[g * W + l][t], in 8 x 8 blocks: four loads of two samples each, two
// rounds of two-source permutes, each result holding the 8 samples of two voices.
void transpose(const float *lanes, float *rows, int groups, int steps) noexcept {
    // round 1: samples 0-3 (or 4-7) of lanes 0-3 and of lanes 4-7, 4 per lane
    const __m512i lo4 = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i hi4 = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    // round 2: lanes 0 and 1 (2 and 3) of a round-1 pair, samples 0-3 then 4-7 each
    const __m512i ab = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i cd = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (int g = 0; g < groups; ++g) {
        const float *in = lanes + g * chunk * W;
        float *r = rows + g * W * chunk;
        for (int t = 0; t < steps; t += 8) {
            const __m512 z0 = _mm512_load_ps(in + (t + 0) * W); // samples t, t + 1
            const __m512 z1 = _mm512_load_ps(in + (t + 2) * W);
            const __m512 z2 = _mm512_load_ps(in + (t + 4) * W);
            const __m512 z3 = _mm512_load_ps(in + (t + 6) * W);
            const __m512 p0 = _mm512_permutex2var_ps(z0, lo4, z1); // lanes 0-3, samples 0-3
            const __m512 p1 = _mm512_permutex2var_ps(z0, hi4, z1); // lanes 4-7, samples 0-3
            const __m512 q0 = _mm512_permutex2var_ps(z2, lo4, z3); // lanes 0-3, samples 4-7
            const __m512 q1 = _mm512_permutex2var_ps(z2, hi4, z3); // lanes 4-7, samples 4-7
            const __m512 l01 = _mm512_permutex2var_ps(p0, ab, q0);
            const __m512 l23 = _mm512_permutex2var_ps(p0, cd, q0);
            const __m512 l45 = _mm512_permutex2var_ps(p1, ab, q1);
            const __m512 l67 = _mm512_permutex2var_ps(p1, cd, q1);
            _mm256_store_ps(r + 0 * chunk + t, _mm512_castps512_ps256(l01));
            _mm256_store_ps(r + 1 * chunk + t, _mm512_extractf32x8_ps(l01, 1));
            _mm256_store_ps(r + 2 * chunk + t, _mm512_castps512_ps256(l23));
            _mm256_store_ps(r + 3 * chunk + t, _mm512_extractf32x8_ps(l23, 1));
            _mm256_store_ps(r + 4 * chunk + t, _mm512_castps512_ps256(l45));
            _mm256_store_ps(r + 5 * chunk + t, _mm512_extractf32x8_ps(l45, 1));
            _mm256_store_ps(r + 6 * chunk + t, _mm512_castps512_ps256(l67));
            _mm256_store_ps(r + 7 * chunk + t, _mm512_extractf32x8_ps(l67, 1));
        }
    }
}

// The lanes i of the batch with j <= i < count, as a mask of 16 from lane j.
inline __mmask16 batch_lanes(const batch &b, int j) noexcept {
    const int left = b.count - j;
    return left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1u);
}

// Each voice's coefficient, state, amplitude and gains from its record (by slot) into the batch,
// 16 voices at a time; the lanes past the count get zeros (their zero oscillator stays zero).
template <int N>
void gather_state(batch &b) noexcept {
    const __m512 none = _mm512_setzero_ps();
    for (int j = 0; j < b.count; j += 16) {
        const __mmask16 m = batch_lanes(b, j);
        const __m512i k = _mm512_maskz_loadu_epi32(m, b.slot + j);
        // 16 voices in slots side by side (the usual case: the bookkeeping takes busy slots in
        // ascending order, and they are claimed from the top down) are loaded, not gathered
        const int32_t k0 = b.slot[j];
        const bool side = m == 0xffff && b.slot[j + 15] == k0 + 15;
        const auto get = [&](const float *src) {
            return side ? _mm512_loadu_ps(src + k0) : _mm512_mask_i32gather_ps(none, m, k, src, 4);
        };
        const auto widen = [&](double *dst, __m512 v) {
            _mm512_storeu_pd(dst, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
            _mm512_storeu_pd(dst + 8, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
        };
        widen(b.coef + j, get(b.src_coef));
        widen(b.y1 + j, get(b.src_y1));
        widen(b.y2 + j, get(b.src_y2));
        widen(b.amp + j, get(b.src_amp));
        if constexpr (N > 1)
            for (int o = 0; o < N; ++o) _mm512_storeu_ps(b.gain[o] + j, get(b.src_gain[o]));
    }
}

// The voice records' new values, 16 voices at a time, as batch_flush would round them: float(y1),
// float(y2) and float(pos + length x inc) in double.
inline __m512 narrow_pair(__m512d lo, __m512d hi) noexcept {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
}
inline __m512d pos_after(__m256 pos, __m256 inc, __m256i len) noexcept {
    return _mm512_add_pd(_mm512_cvtps_pd(pos), _mm512_mul_pd(_mm512_cvtepi32_pd(len), _mm512_cvtps_pd(inc)));
}
void state_floats(batch &b) noexcept {
    for (int j = 0; j < b.count; j += 16) {
        const __mmask16 m = batch_lanes(b, j);
        const __mmask8 lo = __mmask8(m), hi = __mmask8(m >> 8);
        _mm512_store_ps(b.next_y1 + j, narrow_pair(_mm512_maskz_load_pd(lo, b.y1 + j), _mm512_maskz_load_pd(hi, b.y1 + j + 8)));
        _mm512_store_ps(b.next_y2 + j, narrow_pair(_mm512_maskz_load_pd(lo, b.y2 + j), _mm512_maskz_load_pd(hi, b.y2 + j + 8)));
        const __m512 pos = _mm512_maskz_loadu_ps(m, b.env_pos + j);
        const __m512 inc = _mm512_maskz_loadu_ps(m, b.env_inc + j);
        const __m512i len = _mm512_maskz_loadu_epi32(m, b.length + j);
        _mm512_store_ps(b.next_pos + j,
                        narrow_pair(pos_after(_mm512_castps512_ps256(pos), _mm512_castps512_ps256(inc),
                                     _mm512_castsi512_si256(len)),
                               pos_after(_mm512_extractf32x8_ps(pos, 1), _mm512_extractf32x8_ps(inc, 1),
                                     _mm512_extracti64x4_epi64(len, 1))));
    }
    b.state_ready = true;
}

// env_cursor_at of the batch's voices, 8 at a time in 64-bit lanes: the same fields from the same
// conversions (base: the position truncated; offset and step: in double, times 65536, truncated),
// interleaved into the cursors' records (samples, last | base << 32, offset, step). The voices
// outside env_cursor_at's usual range go through it one by one. The records past the count (up
// to the end of the 8) take leftovers that no read uses.
void cursors_at(batch &b) noexcept {
    static_assert(sizeof(toolkit::env_cursor) == 32 && offsetof(toolkit::env_cursor, last) == 8 &&
                  offsetof(toolkit::env_cursor, base) == 12 && offsetof(toolkit::env_cursor, offset) == 16 &&
                  offsetof(toolkit::env_cursor, step) == 24);
    static_assert(lanes_max % 8 == 0);
    const __m256 big = _mm256_set1_ps(1073741824.0f), fast = _mm256_set1_ps(32768.0f);
    const __m512d scale = _mm512_set1_pd(65536.0);
    // samples i, lb i (i = 0..3), then the same with offset and step; then two cursors a register
    const __m512i pair_lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i pair_hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    const __m512i rec_lo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i rec_hi = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    for (int j = 0; j < b.count; j += 8) {
        const __m256 pos = _mm256_loadu_ps(b.env_pos + j);
        const __m256 inc = _mm256_loadu_ps(b.env_inc + j);
        const __mmask8 in = __mmask8(batch_lanes(b, j));
        const __mmask8 usual = _mm256_mask_cmp_ps_mask(in, pos, big, _CMP_LT_OQ) &
                               _mm256_cmp_ps_mask(pos, _mm256_sub_ps(_mm256_setzero_ps(), big), _CMP_GT_OQ) &
                               _mm256_cmp_ps_mask(inc, fast, _CMP_LT_OQ) &
                               _mm256_cmp_ps_mask(inc, _mm256_sub_ps(_mm256_setzero_ps(), fast), _CMP_GT_OQ);
        const __m256i base = _mm256_maskz_cvttps_epi32(usual, pos);
        const __m512i offset = _mm512_maskz_cvttpd_epi64(
            usual, _mm512_mul_pd(_mm512_sub_pd(_mm512_cvtps_pd(pos), _mm512_cvtepi32_pd(base)), scale));
        const __m512i step = _mm512_maskz_cvttpd_epi64(usual, _mm512_mul_pd(_mm512_cvtps_pd(inc), scale));
        const __m512i lb = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.env_last + j))),
                                           _mm512_slli_epi64(_mm512_cvtepu32_epi64(base), 32));
        const __m512i samples = _mm512_loadu_si512(b.env_samples + j);
        const __m512i sl_lo = _mm512_permutex2var_epi64(samples, pair_lo, lb);
        const __m512i sl_hi = _mm512_permutex2var_epi64(samples, pair_hi, lb);
        const __m512i os_lo = _mm512_permutex2var_epi64(offset, pair_lo, step);
        const __m512i os_hi = _mm512_permutex2var_epi64(offset, pair_hi, step);
        __m512i *const rec = reinterpret_cast<__m512i *>(b.cursor + j);
        _mm512_storeu_si512(rec + 0, _mm512_permutex2var_epi64(sl_lo, rec_lo, os_lo));
        _mm512_storeu_si512(rec + 1, _mm512_permutex2var_epi64(sl_lo, rec_hi, os_lo));
        _mm512_storeu_si512(rec + 2, _mm512_permutex2var_epi64(sl_hi, rec_lo, os_hi));
        _mm512_storeu_si512(rec + 3, _mm512_permutex2var_epi64(sl_hi, rec_hi, os_hi));
        for (unsigned m = unsigned(in & ~usual); m != 0; m &= m - 1) {
            const int i = j + __builtin_ctz(m);
            toolkit::env_cursor_at(b.cursor[i], b.env_samples[i], b.env_last[i], b.env_pos[i], b.env_inc[i]);
        }
    }
}

#define BRINDEL_VECTOR_GATHER 1
#define BRINDEL_VECTOR_CURSORS 1
#include "brindel_render_kernel.h"
#undef BRINDEL_VECTOR_CURSORS
#undef BRINDEL_VECTOR_GATHER

// f(0), f(1), ... f(n - 1) as compile-time constants.
template <class F, int... I>
inline void each(std::integer_sequence<int, I...>, F &&f) noexcept {
    (f(std::integral_constant<int, I>()), ...);
}

// The lanes i of a block with l <= i < h.
inline __mmask16 lane_range(int l, int h) noexcept {
    const unsigned a = l < 0 ? 0u : l > 16 ? 16u : unsigned(l);
    const unsigned e = h < 0 ? 0u : h > 16 ? 16u : unsigned(h);
    return __mmask16(((1u << e) - 1u) & ~((1u << a) - 1u));
}

// from = max(first, s0), count = max(min(first + length, s1) - from, 0), 16 voices at a time.
int pass_parts(const batch &b, int s0, int s1, int *from, int *count) noexcept {
    const __m512i lo = _mm512_set1_epi32(s0);
    const __m512i hi = _mm512_set1_epi32(s1);
    __m512i most = _mm512_setzero_si512();
    for (int j = 0; j < b.count; j += 16) {
        const __mmask16 m = batch_lanes(b, j);
        const __m512i f = _mm512_maskz_loadu_epi32(m, b.first + j);
        const __m512i l = _mm512_maskz_loadu_epi32(m, b.length + j);
        const __m512i a = _mm512_max_epi32(f, lo);
        const __m512i e = _mm512_min_epi32(_mm512_add_epi32(f, l), hi);
        const __m512i c = _mm512_max_epi32(_mm512_sub_epi32(e, a), _mm512_setzero_si512());
        _mm512_mask_storeu_epi32(from + j, m, a);
        _mm512_mask_storeu_epi32(count + j, m, c);
        most = _mm512_mask_max_epi32(most, m, most, c);
    }
    return _mm512_reduce_max_epi32(most);
}

// One run of oscillators covers the whole batch here (lanes_max / W vectors, at most G), so s.lanes
// holds every lane of the pass.
static_assert(lanes_max <= G * W);

// The voices that ran the whole `run` take the last two samples of their lane, the state of the
// oscillators after the pass; those with fewer samples (but some) take theirs from their row; the
// others keep theirs.
void pass_state(batch &b, const scratch &s, const int *count, int run) noexcept {
    const __m512i r = _mm512_set1_epi32(run);
    for (int j = 0; j < b.count; j += 16) {
        const __mmask16 m = batch_lanes(b, j);
        const __m512i c = _mm512_maskz_loadu_epi32(m, count + j);
        const __mmask16 all = _mm512_mask_cmpeq_epi32_mask(m, c, r);
        // lanes[vector][sample][lane]: the vector of lanes j / 8 and the next one
        for (int h = 0; h < 2; ++h) {
            const __mmask8 mh = __mmask8(all >> (8 * h));
            if (mh == 0) continue;
            const float *last = s.lanes + ((j / W + h) * chunk + run - 1) * W;
            _mm512_mask_store_pd(b.y1 + j + 8 * h, mh, _mm512_cvtps_pd(_mm256_load_ps(last)));
            _mm512_mask_store_pd(b.y2 + j + 8 * h, mh, _mm512_cvtps_pd(_mm256_load_ps(last - W)));
        }
        unsigned part = _mm512_mask_cmpneq_epi32_mask(m, c, r) &
                        _mm512_mask_cmpneq_epi32_mask(m, c, _mm512_setzero_si512());
        while (part != 0) {
            const int i = j + __builtin_ctz(part);
            part &= part - 1;
            const int ci = count[i];
            const float *row = s.rows + i * chunk;
            b.y2[i] = ci >= 2 ? double(row[ci - 2]) : b.y1[i];
            b.y1[i] = double(row[ci - 1]);
        }
    }
}

// The values of F samples from their envelope values e and the oscillator's row y: amplitude 1
// (U) as the float product e * y (see voice_add), any other as values() forms them.
template <bool U>
inline vf value_of(vf e, const float *y, vd a) noexcept {
    if constexpr (U) {
        return fmul(e, floadu(y));
    } else {
        const __m512d e0 = _mm512_cvtps_pd(_mm512_castps512_ps256(e));
        const __m512d e1 = _mm512_cvtps_pd(_mm512_extractf32x8_ps(e, 1));
        const __m512d y0 = _mm512_cvtps_pd(_mm256_loadu_ps(y));
        const __m512d y1 = _mm512_cvtps_pd(_mm256_loadu_ps(y + 8));
        const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_mul_pd(e0, y0), a));
        const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_mul_pd(e1, y1), a));
        return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
    }
}

// The outputs of a pass of len samples, BL blocks of F at once: the second half of block_pass.
template <int N, int BL>
inline void sum_blocks(const batch &b, const scratch &s, const bool *whole, const int *from,
                       const int *count, t_sample *const *out, int s0, int len) noexcept {
    const float *const vals = s.lanes;
    // Blocks and outputs are unrolled at compile time, so the sums stay in registers.
    constexpr auto blocks = std::make_integer_sequence<int, BL>();
    constexpr auto outputs = std::make_integer_sequence<int, N>();
    for (int t0 = 0; t0 < len; t0 += F * BL) {
        __m512 acc[BL][N];
        __mmask16 keep[BL];
        each(blocks, [&](auto bl) {
            keep[bl] = lane_range(0, len - t0 - F * bl);
            each(outputs, [&](auto k) {
                acc[bl][k] = _mm512_maskz_loadu_ps(keep[bl], out[k] + s0 + t0 + F * bl);
            });
        });
        for (int j = 0; j < b.count; ++j) {
            if (count[j] == 0) continue;
            __m512 g[N];
            if constexpr (N > 1) each(outputs, [&](auto k) { g[k] = _mm512_set1_ps(b.gain[k][j]); });
            if (whole[j]) {
                // every lane of the pass; blocks and lanes past its end read leftovers inside the
                // row and are not stored
                const float *v = s.rows + j * chunk + t0;
                each(blocks, [&](auto bl) {
                    const __m512 x = _mm512_loadu_ps(v + F * bl);
                    each(outputs, [&](auto k) {
                        fadd_to(acc[bl][k], N > 1 ? _mm512_mul_ps(x, g[k]) : x);
                    });
                });
                continue;
            }
            const int lo = from[j] - s0 - t0;
            const int hi = lo + count[j];
            if (hi <= 0 || lo >= F * BL) continue;
            const float *v = vals + j * vals_stride + t0;
            each(blocks, [&](auto bl) {
                const __mmask16 m = lane_range(lo - F * bl, hi - F * bl);
                if (m == 0) return;
                const __m512 x = _mm512_loadu_ps(v + F * bl);
                each(outputs, [&](auto k) {
                    // (v * gain) + out, as the reference adds
                    acc[bl][k] = fadd_into(acc[bl][k], m, N > 1 ? _mm512_mul_ps(x, g[k]) : x);
                });
            });
        }
        each(blocks, [&](auto bl) {
            each(outputs, [&](auto k) {
                _mm512_mask_storeu_ps(out[k] + s0 + t0 + F * bl, keep[bl], acc[bl][k]);
            });
        });
    }
}

// One pass whose output sums all fit the registers at once (N outputs x BL blocks of F, at most
// 8): each voice's values go into the sums where they are formed, in ascending voice order, so
// every sample sees the reference's additions in its order. A voice that sounds through the whole
// pass and whose read fits one window (W1's, up to 64 samples) is read block by block straight
// into the sums: no row of values is stored and loaded again, and no second loop over the voices
// sums them. Any other voice forms its values into its row (or a row of vals, at the pass's sample
// positions) as block_pass does, and they are added from there at once (a masked add for a voice
// with part of the pass: lanes outside its samples keep their bits). Lanes past len (the last
// block of a pass that is not a multiple of F) take leftovers and are never stored.
// (flatten in optimised builds only: an unoptimised one, ASan's Debug build, keeps the frames
// small enough for the audio thread's 64 KiB)
#if defined(__OPTIMIZE__)
#define BRINDEL_FUSED_FLATTEN [[gnu::flatten]]
#else
#define BRINDEL_FUSED_FLATTEN
#endif
template <int N, int BL, bool Interp>
BRINDEL_FUSED_FLATTEN void fused_pass(batch &b, scratch &s, const int *from, const int *count,
                                 t_sample *const *out, int s0, int len, const float *interp_table) noexcept {
    static_assert(N * BL <= 8 && BL * F <= chunk);
    float *const vals = s.vals();
    constexpr auto blocks = std::make_integer_sequence<int, BL>();
    constexpr auto outputs = std::make_integer_sequence<int, N>();
    __m512 acc[BL][N];
    __mmask16 keep[BL];
    each(blocks, [&](auto bl) {
        keep[bl] = lane_range(0, len - F * bl);
        each(outputs, [&](auto k) { acc[bl][k] = _mm512_maskz_loadu_ps(keep[bl], out[k] + s0 + F * bl); });
    });
    // the lane offsets of the last step read (voices of one grain length share it)
    toolkit::env_window_steps steps;
    toolkit::env_window_steps_set(steps, 0);
    for (int j0 = 0; j0 < b.count; j0 += 8) {
        // the envelope reads of 8 voices planned at once: those that fit one window
        const __mmask8 in_batch = __mmask8(batch_lanes(b, j0));
        const float *at[8];
        int32_t pos[8], step[8];
        const unsigned fit =
            toolkit::env_window_plan8<Interp>(b.cursor + j0, count + j0, in_batch, at, pos, step);
        const int j1 = b.count - j0 < 8 ? b.count : j0 + 8;
        for (int j = j0; j < j1; ++j) {
            const int c = count[j];
            if (c == 0) continue;
            const int i = j - j0;
            if (BL == 1 && j + 1 < j1 && ((fit >> i) & 3) == 3 && from[j] == s0 && c == len && from[j + 1] == s0 &&
                count[j + 1] == len && step[i] == step[i + 1] && b.amp[j] == 1.0 && b.amp[j + 1] == 1.0) {
                // two usual voices side by side, amplitude 1, one step: their blocks read together,
                // each sample taking the first voice's add, then the second's
                __m512 g0[N], g1[N];
                if constexpr (N > 1)
                    each(outputs, [&](auto k) {
                        g0[k] = _mm512_set1_ps(b.gain[k][j]);
                        g1[k] = _mm512_set1_ps(b.gain[k][j + 1]);
                    });
                if (step[i] != steps.step) toolkit::env_window_steps_set(steps, step[i]);
                const float *const row0 = s.rows + j * chunk, *const row1 = row0 + chunk;
                toolkit::env_window_run_blocks2<Interp, BL>(
                    at[i], pos[i], at[i + 1], pos[i + 1], steps, [&](auto bl, __m512 e0, __m512 e1) {
                        const __m512 v0 = value_of<true>(e0, row0 + F * bl, vd());
                        const __m512 v1 = value_of<true>(e1, row1 + F * bl, vd());
                        each(outputs, [&](auto k) {
                            fadd_to(acc[bl][k], N > 1 ? _mm512_mul_ps(v0, g0[k]) : v0);
                            fadd_to(acc[bl][k], N > 1 ? _mm512_mul_ps(v1, g1[k]) : v1);
                        });
                    });
                b.cursor[j].offset += int64_t(c) * b.cursor[j].step;
                b.cursor[j + 1].offset += int64_t(c) * b.cursor[j + 1].step;
                ++j;
                continue;
            }
            __m512 g[N];
            if constexpr (N > 1) each(outputs, [&](auto k) { g[k] = _mm512_set1_ps(b.gain[k][j]); });
            // (v * gain) + sum, as the reference adds
            const auto add = [&](auto bl, __m512 x) {
                each(outputs, [&](auto k) { fadd_to(acc[bl][k], N > 1 ? _mm512_mul_ps(x, g[k]) : x); });
            };
            const bool whole = from[j] == s0 && c == len;
            float *const row = s.rows + j * chunk;
            toolkit::env_cursor &cur = b.cursor[j];
            // a read neither planned nor usual goes through the library into its envelope row
            // first, here rather than inside form (in an unoptimised build, ASan's, form's frame
            // with the library's below it overflowed the audio thread's 64 KiB)
            toolkit::env_usual u;
            const bool planned = (fit >> i) & 1;
            const bool usual = !planned && toolkit::env_usual_begin(u, cur, c, Interp);
            float *const env = s.env + j * chunk;
            if (!planned && !usual) toolkit::env_cursor_read(cur, c, Interp, interp_table, env, level);
            const auto form = [&](auto unit, vd amp) {
                if (whole && planned) {
                    // the usual voice: its blocks read and added where they are formed
                    if (step[i] != steps.step) toolkit::env_window_steps_set(steps, step[i]);
                    toolkit::env_window_run_blocks<Interp, BL>(at[i], pos[i], steps, [&](auto bl, __m512 e) {
                        add(bl, value_of<unit>(e, row + F * bl, amp));
                    });
                    cur.offset += int64_t(c) * cur.step;
                    return;
                }
                // whole vectors: the lanes past c hold leftovers that no output lane takes (a row
                // of vals has a vector of slack; a whole voice's c is len, at most chunk)
                float *const dst = whole ? row : vals + j * vals_stride + (from[j] - s0);
                const auto put = [&](int32_t t, __m512 e) { fstoreu(dst + t, value_of<unit>(e, row + t, amp)); };
                if (planned) {
                    if (step[i] != steps.step) toolkit::env_window_steps_set(steps, step[i]);
                    toolkit::env_window_run_steps<Interp>(at[i], pos[i], steps, c, put);
                    cur.offset += int64_t(c) * cur.step;
                } else if (usual) {
                    // else the usual read's groups, else the library's row
                    // each block read before it is written: the row can take the values in place
                    toolkit::env_usual_each<Interp>(u, c, put);
                    toolkit::env_usual_end(u, cur, c);
                } else {
                    for (int t = 0; t < c; t += F) put(t, floadu(env + t));
                }
                if (whole) {
                    each(blocks, [&](auto bl) { add(bl, _mm512_loadu_ps(row + F * bl)); });
                    return;
                }
                const int lo = from[j] - s0;
                const int hi = lo + c;
                const float *v = vals + j * vals_stride;
                each(blocks, [&](auto bl) {
                    const __mmask16 m = lane_range(lo - F * bl, hi - F * bl);
                    if (m == 0) return;
                    const __m512 x = _mm512_loadu_ps(v + F * bl);
                    each(outputs, [&](auto k) {
                        acc[bl][k] = fadd_into(acc[bl][k], m, N > 1 ? _mm512_mul_ps(x, g[k]) : x);
                    });
                });
            };
            if (b.amp[j] == 1.0)
                form(std::true_type(), vd());
            else
                form(std::false_type(), dset1(b.amp[j]));
        }
    }
    each(blocks, [&](auto bl) {
        each(outputs, [&](auto k) { _mm512_mask_storeu_ps(out[k] + s0 + F * bl, keep[bl], acc[bl][k]); });
    });
}

#undef BRINDEL_FUSED_FLATTEN

// First each voice's output values of the pass, formed as its envelope values come: a voice that
// sounds through the whole pass (most of them) gets them in place of its oscillator row, the
// others (a grain's first or last vector) into a row of vals, at the pass's sample positions. The
// envelope values come in registers: for 8 voices at a time the reads that fit one window are set
// up together (env_window_plan8; W1's, up to 64 samples at half a frame per sample) and each
// voice's blocks follow (env_window_run); other usual reads go by groups (env_usual_each); any
// other read goes through the library into a row of s.env first. Then, per block of 16 output
// samples (several blocks at once where the registers allow), the outputs are loaded once, each
// voice in ascending order is added into its lanes (a masked add for the others: lanes outside the
// voice's samples keep their bits), and the sums are stored once. Each sample sees the reference's
// additions in the reference's order, without a store and a reload between two voices.
// flatten: the inline envelope read is inlined here whatever its size (a call per voice costs
// the set-up of its constants each time).
template <int N>
[[gnu::flatten]] void block_pass(batch &b, scratch &s, const int *from, const int *count,
                                 t_sample *const *out, int s0, int len, bool interp,
                                 const float *interp_table) noexcept {
    // a pass whose sums fit the registers: values added where they are formed
    const int blocks = (len + F - 1) / F;
    if (N * blocks <= 8) {
        const auto fused = [&](auto bl) {
            constexpr int BL = decltype(bl)::value;
            if constexpr (N * BL <= 8) {
                if (interp)
                    fused_pass<N, BL, true>(b, s, from, count, out, s0, len, interp_table);
                else
                    fused_pass<N, BL, false>(b, s, from, count, out, s0, len, interp_table);
            }
        };
        if (blocks == 1)
            fused(std::integral_constant<int, 1>());
        else if (blocks == 2)
            fused(std::integral_constant<int, 2>());
        else if (blocks == 3)
            fused(std::integral_constant<int, 3>());
        else
            fused(std::integral_constant<int, 4>());
        return;
    }
    float *const vals = s.vals();
    bool whole[lanes_max];
    // the lane offsets of the last step read (voices of one grain length share it)
    toolkit::env_window_steps steps;
    toolkit::env_window_steps_set(steps, 0);
    for (int j0 = 0; j0 < b.count; j0 += 8) {
        // the envelope reads of 8 voices planned at once: those that fit one window
        const __mmask8 in_batch = __mmask8(batch_lanes(b, j0));
        const float *at[8];
        int32_t pos[8], step[8];
        const toolkit::env_cursor *cur8 = b.cursor + j0;
        const int *c8 = count + j0;
        const unsigned fit = interp ? toolkit::env_window_plan8<true>(cur8, c8, in_batch, at, pos, step)
                                    : toolkit::env_window_plan8<false>(cur8, c8, in_batch, at, pos,
                                                                       step);
        const int j1 = b.count - j0 < 8 ? b.count : j0 + 8;
        for (int j = j0; j < j1; ++j) {
            const int c = count[j];
            if (c == 0) continue;
            whole[j] = from[j] == s0 && c == len;
            float *const row = s.rows + j * chunk;
            // whole vectors: the lanes past c hold leftovers that no output lane takes (a row of
            // vals has a vector of slack; a whole voice's c is len, at most chunk)
            float *const dst = whole[j] ? row : vals + j * vals_stride + (from[j] - s0);
            const auto form = [&](auto unit, vd amp) {
                const auto put = [&](int32_t t, __m512 e) {
                    fstoreu(dst + t, value_of<unit>(e, row + t, amp));
                };
                toolkit::env_cursor &cur = b.cursor[j];
                const int i = j - j0;
                if ((fit >> i) & 1) {
                    // a pass's reads in one window (W1's: up to 64 samples at half a frame per
                    // sample)
                    if (step[i] != steps.step) toolkit::env_window_steps_set(steps, step[i]);
                    if (interp)
                        toolkit::env_window_run_steps<true>(at[i], pos[i], steps, c, put);
                    else
                        toolkit::env_window_run_steps<false>(at[i], pos[i], steps, c, put);
                    cur.offset += int64_t(c) * cur.step;
                    return;
                }
                // else the usual read's groups, else the library
                toolkit::env_usual u;
                if (toolkit::env_usual_begin(u, cur, c, interp)) {
                    // each block read before it is written: the row can take the values in place
                    if (interp)
                        toolkit::env_usual_each<true>(u, c, put);
                    else
                        toolkit::env_usual_each<false>(u, c, put);
                    toolkit::env_usual_end(u, cur, c);
                } else {
                    float *env = s.env + j * chunk;
                    toolkit::env_cursor_read(cur, c, interp, interp_table, env, level);
                    for (int t = 0; t < c; t += F) put(t, floadu(env + t));
                }
            };
            if (b.amp[j] == 1.0)
                form(std::true_type(), vd());
            else
                form(std::false_type(), dset1(b.amp[j]));
        }
    }

    // Blocks at once: at most 16 sums in registers, and no more blocks than the pass has (a
    // vector of 8 or 16 samples takes one).
    constexpr int BL = N <= 4 ? 4 : 2;
    if (len <= F)
        sum_blocks<N, 1>(b, s, whole, from, count, out, s0, len);
    else if (BL == 2 || len <= 2 * F)
        sum_blocks<N, 2>(b, s, whole, from, count, out, s0, len);
    else
        sum_blocks<N, BL>(b, s, whole, from, count, out, s0, len);
}

template void render_batch<1>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<2>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<4>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<6>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<8>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
} // namespace avx512
TOOLKIT_TARGET_END

} // namespace brindel::render

#elif defined(__aarch64__)
#include <arm_neon.h>

#include <type_traits>

#include "brindel_render_batch.h"
#include "toolkit/env_read.h"
#include "toolkit/env_read_simd.h"

namespace brindel::render {

namespace neon {
constexpr toolkit::simd_level level = toolkit::simd_level::neon;
constexpr int W = 2;  // doubles per vector
constexpr int G = 8;  // 32 vector registers: 3 per vector of lanes, and room to work
constexpr int F = 4;  // floats per vector in the output pass
constexpr bool block_outputs = false; // outputs summed voice by voice
constexpr bool vector_bookkeeping = false;
namespace env_kernel = toolkit::env_simd::neon;
constexpr int32_t env_short_max = 0; // envelope reads through env_cursor_read
using vd = float64x2_t;
using vf = float32x4_t;

// The build forbids contraction (-ffp-contract=off), so the multiply and the subtract stay two
// roundings, as in the reference (no FMLA/FMLS).
inline vd dload(const double *p) noexcept { return vld1q_f64(p); }
inline vd dset1(double v) noexcept { return vdupq_n_f64(v); }
// older = float(c * newer - older), stored: the two registers trade places.
inline void osc_into(const vd &c, const vd &newer, vd &older, float *out) noexcept {
    const float32x2_t y = vcvt_f32_f64(vsubq_f64(vmulq_f64(c, newer), older));
    vst1_f32(out, y);
    older = vcvt_f64_f32(y);
}
// float(double(env) * double(y) * amp) for F samples.
inline vf values(const float *env, const float *y, vd amp) noexcept {
    const float32x4_t e = vld1q_f32(env);
    const float32x4_t yy = vld1q_f32(y);
    const float64x2_t lo =
        vmulq_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(e)), vcvt_f64_f32(vget_low_f32(yy))), amp);
    const float64x2_t hi = vmulq_f64(vmulq_f64(vcvt_high_f64_f32(e), vcvt_high_f64_f32(yy)), amp);
    return vcvt_high_f32_f64(vcvt_f32_f64(lo), hi);
}
inline vf fset1(float v) noexcept { return vdupq_n_f32(v); }
inline vf floadu(const float *p) noexcept { return vld1q_f32(p); }
inline void fstoreu(float *p, vf v) noexcept { vst1q_f32(p, v); }
// a + b with a as the first operand: when both are NaN, a's NaN comes out (the first operand's, on
// arm64 as on x86-64), and the compiler may swap the operands of a plain addition.
inline vf fadd(vf a, vf b) noexcept {
    vf r;
    asm("fadd %0.4s, %1.4s, %2.4s" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
inline vf fmul(vf a, vf b) noexcept { return vmulq_f32(a, b); }
inline void add_one(float &out, float v) noexcept { add_into(out, v); }

#include "brindel_render_pair.h"

// lanes[g][t][l] -> rows[g * W + l][t], four samples at a time: two loads of two samples each, the
// even and the odd floats of the pair being the two lanes' rows.
void transpose(const float *lanes, float *rows, int groups, int steps) noexcept {
    for (int g = 0; g < groups; ++g) {
        const float *in = lanes + g * chunk * W;
        float *r = rows + g * W * chunk;
        for (int t = 0; t < steps; t += 4) {
            const float32x4_t a = vld1q_f32(in + (t + 0) * W);
            const float32x4_t b = vld1q_f32(in + (t + 2) * W);
            vst1q_f32(r + t, vuzp1q_f32(a, b));
            vst1q_f32(r + chunk + t, vuzp2q_f32(a, b));
        }
    }
}

#include "brindel_render_kernel.h"

template void render_batch<1>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<2>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<4>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<6>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
template void render_batch<8>(batch &, scratch &, t_sample *const *, int, bool, const float *) noexcept;
} // namespace neon

} // namespace brindel::render

#endif // TOOLKIT_X86_64, __aarch64__
