// carvell_render.cpp: carvell~'s voices rendered out of the ring (audio thread): the reference path,
// which is the definition, and the one dispatch point; the fast paths are one kernel
// (carvell_render_kernel.h) compiled for SSE2 (the x86-64 baseline), AVX2, AVX-512 and arm64's
// NEON (carvell_render_simd.cpp).
//
// What every path computes, per voice and output sample s of the voice's part of the vector:
//   P  = acc + s x step                 16.16 offset from the ring index ip (64 bits)
//   j  = (ip + (P >> 16)) mod L,  j1 = j + 1, or 0 at the ring's end
//   k  = (P >> 6) & 1023,  w1 = k / 1024,  w0 = 1 - k / 1024   (exact floats: interp_table's values)
//   x  = w0 x ring[j] + w1 x ring[j1]   (without interpolation: ring[j])
//   y  = x x e[s] x amp                 (left to right)
//   out[q][s] += gain[q] x y            for each output q, voices in ascending order
// The fast paths compute P per lane from the block's first sample (exact integer identities), take
// the weights arithmetically instead of from the table, and read the ring through a window of
// consecutive samples when the block's reads fit in one; AVX-512 renders up to four voices per pass
// over the outputs, adding them in voice order. Every float operation and its order per output
// sample is the reference's, so the bits are the same. No FMA: the build has -ffp-contract=off and
// no fma intrinsic is used.
#include "carvell_render.h"

#include <algorithm>
#include <cmath>

#include "carvell_render_parts.h"
#include "toolkit/env_read.h"
#include "toolkit/simd.h"

namespace carvell {

namespace {

// Machines with vector kernels (carvell_render_simd.cpp); the others render the plain path at
// every level.
#if TOOLKIT_X86_64 || defined(__aarch64__)
constexpr bool has_kernels = true;
#else
constexpr bool has_kernels = false;
#endif

// Vectors shorter than this render at the AVX-512 level through the AVX2 kernel (see render).
constexpr int32_t avx512_min_samples = 16;

// ---- reference path -------------------------------------------------------------------------------

// Ring reads of one chunk: y[s] = x * e[s] * amp, x from the ring at ip + (acc >> 16), interpolated
// with the weights of acc's top ten fraction bits. acc and step are 16.16 in 64 bits.
template <bool Interp>
void ring_read(const float *ring, int32_t length, int64_t ip, int64_t &acc, int64_t step,
               const float *interp_table, const float *env, float amp, int32_t count,
               float *y) noexcept {
    for (int32_t s = 0; s < count; ++s) {
        int64_t j = ip + (acc >> 16);
        if (j < 0 || j >= length) j = wrap(j, length);
        float x;
        if constexpr (Interp) {
            const float *w = interp_table + 2 * ((acc >> 6) & 1023);
            const int64_t j1 = j + 1 == length ? 0 : j + 1;
            x = w[0] * ring[j] + w[1] * ring[j1];
        } else {
            x = ring[j];
        }
        y[s] = x * env[s] * amp;
        acc += step;
    }
}

// Reference: voice v in two passes per chunk, ring reads into y, then one add loop per output.
bool render_voice_reference(const render_context &ctx, int32_t v, t_sample *const *outs,
                            int32_t n) noexcept {
    toolkit::env_cursor cur;
    voice_plan p;
    if (!voice_begin(ctx, v, n, cur, p)) return false;
    if (p.m > 0) {
        carvell_voice_pool &pool = *ctx.pool;
        const int32_t length_ring = ctx.ring_length;
        float env[chunk_samples];
        float y[chunk_samples];
        int64_t ip = p.ip;
        int64_t acc = p.acc;
        for (int32_t done = 0; done < p.m; done += chunk_samples) {
            const int32_t count = std::min(chunk_samples, p.m - done);
            toolkit::env_cursor_read(cur, count, ctx.interp, ctx.interp_table, env,
                                     toolkit::simd_level::reference);
            int64_t a = acc;
            if (ctx.interp)
                ring_read<true>(ctx.ring, length_ring, ip, a, p.step, ctx.interp_table, env, p.amp, count, y);
            else
                ring_read<false>(ctx.ring, length_ring, ip, a, p.step, ctx.interp_table, env, p.amp, count, y);
            const int32_t first = p.offset + done;
            for (int32_t q = 0; q < ctx.num_outputs; ++q) {
                const float gain = pool.voice_gain[q][v];
                t_sample *o = outs[q] + first;
                for (int32_t s = 0; s < count; ++s) o[s] += gain * y[s];
            }
            voice_fold(ip, acc, count, p.step, length_ring);
        }
    }
    return voice_end(ctx, v, p);
}

} // namespace

void render(const render_context &ctx, t_sample *const *outs, int32_t n, int32_t limit,
            toolkit::simd_level level) noexcept {
    limit = std::min(limit, carvell_voices);
    if (level == toolkit::simd_level::reference || !has_kernels) {
        // Every slot below the limit, as the straightforward definition reads.
        for (int32_t v = 0; v < limit; ++v) {
            if (!render_voice_reference(ctx, v, outs, n)) ctx.busy_bits->drop(v);
        }
        return;
    }
#if TOOLKIT_X86_64
    // Below 16 samples every block of the AVX-512 kernel is a masked tail, and the AVX2 kernel
    // (the same bits) renders such vectors faster.
    if (level == toolkit::simd_level::avx512 && n < avx512_min_samples) level = toolkit::simd_level::avx2;
#endif
#if TOOLKIT_X86_64 || defined(__aarch64__)
    kernel_for(level, ctx.interp, ctx.num_outputs)(ctx, outs, n, limit);
#endif
}

} // namespace carvell
