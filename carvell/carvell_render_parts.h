// carvell_render_parts.h: what carvell~'s reference path (carvell_render.cpp) and its vector kernels
// (carvell_render_simd.cpp) share: the chunk of one voice that a kernel renders, the per-voice
// set-up and wrap-up every path does, and the one dispatch entry of the kernels. Internal to the
// renderer; everything here is inline or in an anonymous namespace.
#pragma once

#include <cmath>
#include <cstdint>

#include "carvell_render.h"
#include "toolkit/env_read.h"

namespace carvell {

namespace {


constexpr int32_t chunk_samples = 256; // samples rendered per pass of a voice (stack arrays)
using toolkit::max_outputs;

// p reduced into 0 to L - 1.
inline int64_t wrap(int64_t p, int32_t length) noexcept {
    int64_t q = p % length;
    if (q < 0) q += length;
    return q;
}

// ---- vector kernels: one chunk of one voice, ring read fused with the output adds ----------------

// Lane 0's 16.16 position and the step per sample, as scalars beside a vector of positions
// (the kernels' window reads, carvell_render_kernel.h).
struct scalar_lanes {
    uint32_t p0;
    uint32_t step;
};

struct chunk_job {
    const float *ring;
    int32_t length;        // L
    int64_t ip;            // ring index, 0 to L - 1
    int64_t acc;           // 16.16 offset of the first sample from ip, 0 to 65535
    int64_t step;          // 16.16 per sample, |step| < L x 65536
    const float *env;      // count envelope values (null where the kernel reads them itself)
    float amp;
    int32_t count;         // 1 to chunk_samples
    int32_t num_outputs;   // 1 to max_outputs
    const float *gain;     // num_outputs gains
    t_sample *const *out;  // num_outputs pointers to the chunk's first output sample
};

// Outputs > 0: the count, known at compile time (gains and output pointers stay in registers);
// 0: c.num_outputs at run time.
template <int32_t Outputs>
inline int32_t outputs_of(const chunk_job &c) noexcept {
    return Outputs > 0 ? Outputs : c.num_outputs;
}

// Steps up to this size keep 15 x step + 65535 inside 32 bits (lane offsets of a 16-sample block)
// and a block's reads within 16 x 1024 < ring_min_samples of its first one, so one correction by L
// brings any index into the ring. Larger steps (read speeds of 1024 and more) take the scalar loop.
constexpr int64_t lane_step_max = int64_t(1) << 26;

// The scalar fused loop: the vector levels' path for huge steps.
template <bool Interp>
void chunk_scalar(const chunk_job &c) noexcept {
    const int32_t length = c.length;
    int64_t acc = c.acc;
    for (int32_t s = 0; s < c.count; ++s) {
        int64_t j = c.ip + (acc >> 16);
        if (j < 0 || j >= length) j = wrap(j, length);
        float x;
        if constexpr (Interp) {
            const float w1 = float(int32_t((acc >> 6) & 1023)) * (1.0f / 1024.0f);
            const float w0 = 1.0f - w1;
            const int64_t j1 = j + 1 == length ? 0 : j + 1;
            x = w0 * c.ring[j] + w1 * c.ring[j1];
        } else {
            x = c.ring[j];
        }
        const float y = x * c.env[s] * c.amp;
        for (int32_t q = 0; q < c.num_outputs; ++q) c.out[q][s] += c.gain[q] * y;
        acc += c.step;
    }
}

// The block walk shared by the vector kernels: (ib, fb) is the ring index and the 16.16 fraction
// (0 to 65535) of a block's first sample; lanes are at fb + lane x step from ib.
[[gnu::always_inline]] inline void block_advance(int64_t &ib, int64_t &fb, int64_t block_step, int32_t length) noexcept {
    const int64_t t = fb + block_step;
    ib += t >> 16;
    fb = t & 0xffff;
    if (ib >= length)
        ib -= length;
    else if (ib < 0)
        ib += length;
}

// ---- per voice, shared by every path ---------------------------------------------------------------

// A voice's rendering over one vector, as its record gives it.
struct voice_plan {
    int32_t offset;  // first output sample
    int32_t m;       // samples rendered; 0 or less: none
    float t, amp;
    double rp;       // read position at the start of the vector
    int64_t ip;      // ring index of the first sample, 0 to L - 1
    int64_t acc;     // 16.16 offset of the first sample from ip, 0 to 65535
    int64_t step;    // 16.16 per sample, modulo L ring samples
};

// The read position rp split into a ring index ip (0 to L - 1) and a 16.16 offset acc from it
// (0 to 65535). The position is pm = rp - L x floor(rp / L); for 0 <= rp < 2L (every voice but a
// fresh one reduced at its start, or one that ran far) that is rp or rp - L without the division:
// the quotient rounds below 1 for rp < L (the largest double below L over L is at most 1 - 2^-53)
// and below 2 for rp < 2L, so the floor is 0 or 1, and rp - L is exact (but for the sign of a
// zero, which ip and acc do not see).
[[gnu::always_inline]] inline void read_split(double rp, int32_t length, int64_t &ip, int64_t &acc) noexcept {
    const double ring_len_d = double(length);
    double pm;
    if (rp >= 0.0 && rp < 2.0 * ring_len_d)
        pm = rp < ring_len_d ? rp : rp - ring_len_d;
    else
        pm = rp - ring_len_d * std::floor(rp / ring_len_d);
    if (!(pm >= 0.0 && pm < ring_len_d)) {
        // NB: for huge positions the formula above loses its exactness; fmod does not.
        pm = std::fmod(rp, ring_len_d);
        if (pm < 0.0) pm += ring_len_d;
        if (!(pm >= 0.0 && pm < ring_len_d)) pm = 0.0;
    }
    ip = int64_t(pm);
    acc = int64_t((pm - double(ip)) * 65536.0);
    // pm - ip is exact and in [0, 1) (ip <= pm < ip + 1, both below 2^31), so acc is 0 to 65535;
    // said here so that the window plans drop the whole samples of acc (always 0).
    if (acc < 0 || acc > 0xffff) __builtin_unreachable();
}

// The 16.16 ring step of read speed t. Any step is the same step modulo L ring samples (the index
// is reduced modulo L anyway); fmod returns its argument exactly when that is already below it.
[[gnu::always_inline]] inline int64_t ring_step(float t, int32_t length) noexcept {
    const double step_period = double(length) * 65536.0;
    const double sv = double(t) * 65536.0;
    return int64_t(std::fabs(sv) < step_period ? sv : std::fmod(sv, step_period));
}

// Prepares voice v. False when the voice is free afterwards without rendering: found free, or its
// envelope gone (the flag is cleared).
[[gnu::always_inline]] inline bool voice_begin(const render_context &ctx, int32_t v, int32_t n,
                                               toolkit::env_cursor &cur, voice_plan &p) noexcept {
    carvell_voice_pool &pool = *ctx.pool;
    if (pool.voice_busy[v].load() == 0) return false;
    p.offset = pool.voice_offset[v];
    const int32_t remaining = pool.voice_remaining[v];
    p.m = n - p.offset < remaining ? n - p.offset : remaining;
    if (p.m <= 0) return true;
    if (!toolkit::env_cursor_start(cur, *ctx.env, pool.voice_env_slot[v], pool.voice_env_pos[v],
                                  pool.voice_env_inc[v])) {
        // The grain's envelope is gone (slot dropped, or no frames): the grain ends here.
        pool.voice_busy[v].store(0);
        return false;
    }
    p.t = pool.voice_transp[v];
    p.amp = pool.voice_amp[v];
    p.rp = pool.voice_read_pos[v];
    read_split(p.rp, ctx.ring_length, p.ip, p.acc);
    p.step = ring_step(p.t, ctx.ring_length);
    pool.voice_env_pos[v] = pool.voice_env_pos[v] + pool.voice_env_inc[v] * float(p.m);
    return true;
}

// After a chunk of count samples: the whole samples folded into the index, so the fraction bits,
// and so the weights and the indices modulo L, stay those of one unbroken accumulator.
[[gnu::always_inline]] inline void voice_fold(int64_t &ip, int64_t &acc, int32_t count, int64_t step, int32_t length) noexcept {
    acc += int64_t(count) * step;
    const int64_t next = ip + (acc >> 16);
    ip = next >= 0 && next < length ? next : wrap(next, length);
    acc &= 0xffff;
}

// The record after the vector; false when the voice ended and was freed. Always inlined, as
// voice_begin: a call from a kernel's AVX code into this baseline code would run its scalar SSE
// instructions with the upper halves of the vector registers dirty, which costs dearly on x86.
[[gnu::always_inline]] inline bool voice_end(const render_context &ctx, int32_t v, const voice_plan &p) noexcept {
    carvell_voice_pool &pool = *ctx.pool;
    if (p.m > 0) pool.voice_read_pos[v] = p.rp + double(p.m) * double(p.t);
    const int32_t left = pool.voice_remaining[v] - (p.m > 0 ? p.m : 0);
    pool.voice_remaining[v] = left;
    pool.voice_offset[v] = 0;
    if (left <= 0 || p.m <= 0) {
        pool.voice_busy[v].store(0);
        return false;
    }
    return true;
}

} // namespace

// The vector kernels' renderer for `level` (sse2, avx2, avx512; on arm64 every level but the
// reference is NEON's), interpolated or not, for the context's output count
// (carvell_render_simd.cpp, x86-64 and arm64 builds only).
using render_fn = void (*)(const render_context &, t_sample *const *, int32_t, int32_t) noexcept;
render_fn kernel_for(toolkit::simd_level level, bool interp, int32_t num_outputs) noexcept;

} // namespace carvell
