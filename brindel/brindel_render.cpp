// brindel_render.cpp: the rendering of brindel~'s voices over one vector (audio thread).
//
// Two paths give the same bits:
// - the reference (simd_level::reference) renders slot after slot, sample after sample, each voice
//   added into the outputs before the next one;
// - the fast path visits only the slots of busy_hint, does the same bookkeeping per voice, and
//   hands the sounding voices in batches (ascending slots) to a vector kernel: the oscillators of a
//   batch run side by side in vector lanes, then each voice, in slot order, is added into the
//   outputs vectorised over its samples. Each sample goes through the same IEEE operations, in the
//   same order, as in the reference.
// Nothing here allocates, locks or posts.
#include <algorithm>
#include <type_traits>

#include "brindel.h"
#include "brindel_render_batch.h"
#include "toolkit/env_read.h"

#if BRINDEL_FAST_PATHS && TOOLKIT_X86_64
#include <emmintrin.h>
#elif BRINDEL_FAST_PATHS
#include <arm_neon.h>
#endif

namespace brindel {

namespace {

constexpr int32_t env_chunk = 256; // envelope values read per call of env_cursor_read

// The reference: renders slot k into the outputs for one vector (the outputs hold the sum of the
// voices so far).
template <int N>
void voice_render(t_brindel *x, int32_t k, t_sample *const *out, int n, bool interp) noexcept {
    if (x->voice_busy[k].load() == 0) return;
    const int32_t d = x->voice_delay[k];
    if (d >= n) {
        x->voice_delay[k] = d - n;
        return;
    }
    const int32_t c = std::min<int32_t>(n - d, x->voice_remaining[k]);
    if (c > 0) {
        const float pos = x->voice_env_pos[k];
        const float inc = x->voice_env_inc[k];
        toolkit::env_cursor cur;
        if (!toolkit::env_cursor_init(cur, x->g.env, x->voice_env_slot[k], pos, inc)) {
            // the grain's buffer~ is gone (or empty): the grain ends here
            x->voice_busy[k].store(0);
            x->busy_hint.drop(k);
            x->voice_delay[k] = 0;
            return;
        }
        x->voice_env_pos[k] = float(double(pos) + double(c) * double(inc));

        double y1 = x->voice_osc_y1[k];
        double y2 = x->voice_osc_y2[k];
        const double coef = x->voice_osc_coef[k];
        const double amp = x->voice_amp[k];
        float gain[N];
        t_sample *dst[N];
        for (int o = 0; o < N; ++o) {
            gain[o] = N > 1 ? x->voice_gain[o][k] : 1.0f;
            dst[o] = out[o] + d;
        }
        float env[env_chunk];
        for (int32_t t0 = 0; t0 < c; t0 += env_chunk) {
            const int32_t m = std::min(env_chunk, c - t0);
            toolkit::env_cursor_read(cur, m, interp, x->g.interp_table, env, toolkit::simd_level::reference);
            for (int32_t i = 0; i < m; ++i) {
                const float y = float(coef * y1 - y2); // the recurrence, rounded to 32 bits
                y2 = y1;
                y1 = y;
                const float v = float(double(env[i]) * double(y) * amp);
                if constexpr (N == 1) {
                    render::add_into(dst[0][t0 + i], v);
                } else {
                    for (int o = 0; o < N; ++o) render::add_into(dst[o][t0 + i], v * gain[o]);
                }
            }
        }
        x->voice_osc_y1[k] = float(y1);
        x->voice_osc_y2[k] = float(y2);
    }
    const int32_t left = x->voice_remaining[k] - c;
    x->voice_remaining[k] = left;
    if (left <= 0) {
        x->voice_busy[k].store(0);
        x->busy_hint.drop(k); // as the fast path does: busy_hint stays exact but for "clear"
    }
    x->voice_delay[k] = 0;
}

template <int N>
void render_reference(t_brindel *x, t_sample *const *out, int n, int32_t limit, bool interp) noexcept {
    for (int32_t k = 0; k < limit; ++k) voice_render<N>(x, k, out, n, interp);
}

#if BRINDEL_FAST_PATHS
// The shortest vector the AVX-512 kernel renders; shorter ones go to the AVX2 kernel.
constexpr int avx512_min_samples = 16;

using render::batch;
using render::lanes_max;
using render::scratch;

// Four voice slots' words side by side (the compiler's vector types: SSE2 on x86-64, NEON on
// arm64), loaded from and stored to any address by memcpy (an unaligned vector load or store):
// the slots' words are aligned to their element only, and a vector type's own alignment is 16.
using v4i = int32_t __attribute__((vector_size(16)));
using v4f = float __attribute__((vector_size(16)));
using v2p = uintptr_t __attribute__((vector_size(16)));

inline v4i load4(const int32_t *p) noexcept {
    v4i v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline v4f load4(const float *p) noexcept {
    v4f v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
// Two lanes of doubles for the write-back's roundings: float -> double, int32 -> double and
// double -> float, two at a time, in the instructions that do them (the compiler's generic
// conversions went lane by lane).
#if TOOLKIT_X86_64
using v2d = __m128d;
inline v2d load2(const double *p) noexcept { return _mm_loadu_pd(p); }
inline v2d widen2(const float *p) noexcept {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}
inline v2d widen2(const int32_t *p) noexcept {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}
inline void narrow2(float *p, v2d v) noexcept {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}
#else
using v2d = float64x2_t;
inline v2d load2(const double *p) noexcept { return vld1q_f64(p); }
inline v2d widen2(const float *p) noexcept { return vcvt_f64_f32(vld1_f32(p)); }
inline v2d widen2(const int32_t *p) noexcept { return vcvtq_f64_s64(vmovl_s32(vld1_s32(p))); }
inline void narrow2(float *p, v2d v) noexcept { vst1_f32(p, vcvt_f32_f64(v)); }
#endif
inline void store4(int32_t *p, v4i v) noexcept { __builtin_memcpy(p, &v, sizeof v); }
inline void store4(float *p, v4f v) noexcept { __builtin_memcpy(p, &v, sizeof v); }
// two pointers of the same value, stored as their addresses
inline void store2(const float **p, v2p v) noexcept { __builtin_memcpy(static_cast<void *>(p), &v, sizeof v); }
// true when every lane of m (0 or -1 per lane) is set
inline bool all4(v4i m) noexcept {
#if TOOLKIT_X86_64
    return _mm_movemask_ps(_mm_castsi128_ps(reinterpret_cast<__m128i>(m))) == 15;
#else
    return vminvq_u32(vreinterpretq_u32_s32(m)) == ~uint32_t(0);
#endif
}

template <int N>
void batch_render(batch &b, scratch &s, t_sample *const *out, int n, bool interp,
                  const float *interp_table, toolkit::simd_level level) noexcept {
#if TOOLKIT_X86_64
    switch (level) {
    case toolkit::simd_level::avx512:
        render::avx512::render_batch<N>(b, s, out, n, interp, interp_table);
        break;
    case toolkit::simd_level::avx2:
        render::avx2::render_batch<N>(b, s, out, n, interp, interp_table);
        break;
    default: render::sse2::render_batch<N>(b, s, out, n, interp, interp_table); break;
    }
#else
    (void)level; // arm64: one vector level
    render::neon::render_batch<N>(b, s, out, n, interp, interp_table);
#endif
}

// Renders the batch, stores the voices' new oscillator state and sets the lanes that held a
// voice's own first sample, length or envelope frames back to the shared values (render_fast).
template <int N>
void batch_flush(t_brindel *x, batch &b, scratch &s, t_sample *const *out, int n, bool interp,
                 toolkit::simd_level level) noexcept {
    if (b.count == 0) return;
    b.state_ready = false;
    batch_render<N>(b, s, out, n, interp, x->g.interp_table, level);
    // The write-back, run by run (slots side by side), four voices at a time in vector lanes. The
    // run's numbers are held in locals: the vector stores below may alias the batch.
    float *const y1 = x->voice_osc_y1;
    float *const y2 = x->voice_osc_y2;
    float *const pos = x->voice_env_pos;
    const int runs = b.runs;
    const int count = b.count;
    b.run_lane[runs] = count; // the end of the last run
    if (b.state_ready) {
        for (int r = 0; r < runs; ++r) {
            const int32_t j = b.run_lane[r], k = b.run_slot[r], len = b.run_lane[r + 1] - j;
            const float *const ny1 = b.next_y1 + j, *const ny2 = b.next_y2 + j, *const npos = b.next_pos + j;
            int32_t i = 0;
            for (; i + 4 <= len; i += 4) {
                store4(y1 + k + i, load4(ny1 + i));
                store4(y2 + k + i, load4(ny2 + i));
                store4(pos + k + i, load4(npos + i));
            }
            for (; i < len; ++i) {
                y1[k + i] = ny1[i];
                y2[k + i] = ny2[i];
                pos[k + i] = npos[i];
            }
        }
    } else {
        for (int r = 0; r < runs; ++r) {
            const int32_t j = b.run_lane[r], k = b.run_slot[r], len = b.run_lane[r + 1] - j;
            int32_t i = 0;
            for (; i + 2 <= len; i += 2) {
                narrow2(y1 + k + i, load2(b.y1 + j + i));
                narrow2(y2 + k + i, load2(b.y2 + j + i));
                // the envelope positions after the voices' samples, as below
                narrow2(pos + k + i, widen2(b.env_pos + j + i) +
                                         widen2(b.length + j + i) * widen2(b.env_inc + j + i));
            }
            for (; i < len; ++i) {
                y1[k + i] = float(b.y1[j + i]);
                y2[k + i] = float(b.y2[j + i]);
                // the envelope position after the voice's samples of this vector
                pos[k + i] = float(double(b.env_pos[j + i]) + double(b.length[j + i]) * double(b.env_inc[j + i]));
            }
        }
    }
    const int dirty = b.dirty_count;
    const int32_t last = b.lanes_last;
    const float *const samples = b.lanes_samples;
    for (int d = 0; d < dirty; ++d) {
        const int j = b.dirty[d];
        b.first[j] = 0;
        b.length[j] = n;
        b.env_last[j] = last;
        b.env_samples[j] = samples;
    }
    b.dirty_count = 0;
    b.runs = 0;
    b.count = 0;
}

// Every lane's envelope frames: the shared values (batch::lanes_last, lanes_samples).
void lanes_frames(batch &b, const float *samples, int32_t last) noexcept {
    b.lanes_samples = samples;
    b.lanes_last = last;
    const v4i last4 = v4i{} + last;
    const v2p at2 = v2p{} + reinterpret_cast<uintptr_t>(samples);
    for (int j = 0; j < lanes_max; j += 4) {
        store4(b.env_last + j, last4);
        store2(b.env_samples + j, at2);
        store2(b.env_samples + j + 2, at2);
    }
}

// "clear" frees every voice without touching busy_hint: the bits of the free slots are dropped
// here, so that the bookkeeping below can take a set bit for a busy voice.
void hint_exact(t_brindel *x) noexcept {
    for (int32_t w = 0; w < toolkit::busy_set<brindel_voices>::words; ++w) {
        for (uint64_t bits = x->busy_hint.word[w]; bits != 0; bits &= bits - 1) {
            const int32_t k = w * 64 + __builtin_ctzll(bits);
            if (x->voice_busy[k].load() == 0) x->busy_hint.drop(k);
        }
    }
    x->render_clear_seen = x->g.clear_seen;
}

template <int N>
void render_fast(t_brindel *x, t_sample *const *out, int n, int32_t limit, bool interp,
                 toolkit::simd_level level) noexcept {
    // lanes per batch: every level takes as many voices as the batch holds; the kernels run their
    // oscillators a few vectors of lanes at a time (16 vectors of 8 doubles in flight with
    // AVX-512, 8 of 4 with AVX2, 8 of 2 with SSE2 and NEON)
    const int width = lanes_max;
    // in the instance, not on the audio thread's stack (about 120 KiB)
    batch &b = *x->render_batch;
    scratch &s = *x->render_scratch;
    if (x->render_clear_seen != x->g.clear_seen) hint_exact(x);
    const int32_t words = (limit + 63) / 64;
    {
        // nothing to do without a voice (a bit at or above the limit only costs the set-up)
        uint64_t any = 0;
        for (int32_t w = 0; w < words; ++w) any |= x->busy_hint.word[w];
        if (any == 0) return;
    }
    const toolkit::env_table &table = x->g.env;
    // The last envelope slot found usable, and its frames (most voices share a slot): at first
    // the last vector's, if it still is.
    int32_t usable = -1;
    const float *usable_samples = nullptr;
    int32_t usable_last = 0;
    if (toolkit::env_slot_frames(table, x->render_env_slot, usable_samples, usable_last)) usable = x->render_env_slot;
    // The lanes' shared fields (batch::lanes_last and the rest): set for this vector's size and
    // this slot's frames, where they are not already.
    if (x->render_lanes_n != n) {
        for (int j = 0; j < lanes_max; j += 4) {
            store4(b.first + j, v4i{});
            store4(b.length + j, v4i{} + n);
        }
        if (x->render_lanes_n == 0) lanes_frames(b, nullptr, -1);
        b.dirty_count = 0;
        x->render_lanes_n = n;
    }
    if (usable >= 0 && (usable_samples != b.lanes_samples || usable_last != b.lanes_last))
        lanes_frames(b, usable_samples, usable_last);
    b.count = 0;
    // The voice arrays in locals: the stores below (batch, voice records, the busy flag) would
    // otherwise make the compiler load each array's address again for every voice.
    toolkit::shared_word<int32_t> *const busy = x->voice_busy;
    int32_t *const delay = x->voice_delay;
    int32_t *const remaining = x->voice_remaining;
    const float *const env_inc = x->voice_env_inc;
    const float *const env_pos = x->voice_env_pos;
    const int32_t *const env_slot = x->voice_env_slot;
    // the oscillator state, amplitude and gains: the kernel takes them from the voice records
    b.src_coef = x->voice_osc_coef;
    b.src_y1 = x->voice_osc_y1;
    b.src_y2 = x->voice_osc_y2;
    b.src_amp = x->voice_amp;
    for (int o = 0; o < N; ++o) b.src_gain[o] = x->voice_gain[o];
    // the usable slot in vector lanes, and whether its frames are the lanes' shared ones
    v4i usable4 = v4i{} + usable;
    bool usable_shared = usable >= 0;
    const v4i n4 = v4i{} + n;
    int count = 0; // voices in the batch so far (b.count is set for the kernel)
    int runs = 0;  // the batch's runs so far (b.runs is set for batch_flush)
    int32_t run_end = -1; // the slot after the last voice of the batch
    // A full batch (no padding lanes) rendered and flushed; the next voice starts a new one.
    const auto flush_full = [&]() {
        b.count = count;
        b.runs = runs;
        batch_flush<N>(x, b, s, out, n, interp, level);
        count = runs = 0;
        run_end = -1;
    };
    for (int32_t w = 0; w < words; ++w) {
        uint64_t bits = x->busy_hint.word[w];
        const int32_t top = limit - w * 64; // slots below limit in this word
        if (top < 64) bits &= (uint64_t(1) << top) - 1;
        while (bits != 0) {
            int p = __builtin_ctzll(bits);
            int32_t k = w * 64 + p;
            // The run of set bits from p: voices side by side.
            const uint64_t clear_above = ~(bits >> p);
            const int run = clear_above != 0 ? __builtin_ctzll(clear_above) : 64;
            // Four voices at a time that sound through the whole vector (no delay, more samples
            // left than the vector has, the envelope slot found usable before): their bookkeeping
            // in vector lanes, the same records and counters as the steps below give them. With
            // grains overlapping this is most voices in most vectors: a grain waits only in its
            // first vector and ends in one, and the slots are claimed from the top down, so the
            // busy ones lie mostly side by side. A set bit is a busy voice (hint_exact), so the
            // busy flags are not read; the delay (0), the busy flag (1) and the lanes' first
            // sample, length and frames (the shared values) are not written.
            if (run >= 4 && count + 4 <= width) {
                const int most = std::min(run, width - count) & ~3;
                // the groups of four from slot k, up to `most` voices or the first group that is
                // not of the usual kind; returns the voices taken. Shared: the slot's frames are
                // the lanes' shared ones (otherwise the lanes take them, and are set back after
                // the kernel).
                const auto groups = [&](auto shared) noexcept {
                    int32_t *const rem = remaining + k;
                    const int32_t *const del = delay + k, *const es = env_slot + k;
                    const float *const ep = env_pos + k, *const ei = env_inc + k;
                    int32_t *const slot = b.slot + count;
                    float *const bp = b.env_pos + count, *const bi = b.env_inc + count;
                    v4i kv = k + v4i{0, 1, 2, 3};
                    int t = 0;
                    for (; t < most; t += 4) {
                        const v4i left = load4(rem + t);
                        const v4i steady = (load4(del + t) == 0) & (left > n4) & (load4(es + t) == usable4);
                        if (!all4(steady)) break;
                        store4(slot + t, kv);
                        kv += 4;
                        store4(bp + t, load4(ep + t));
                        store4(bi + t, load4(ei + t));
                        store4(rem + t, left - n4);
                        if constexpr (!decltype(shared)::value) {
                            const int j = count + t;
                            store4(b.env_last + j, v4i{} + usable_last);
                            for (int i = 0; i < 4; ++i) {
                                b.env_samples[j + i] = usable_samples;
                                b.dirty[b.dirty_count + i] = uint8_t(j + i);
                            }
                            b.dirty_count += 4;
                        }
                    }
                    return t;
                };
                const int took = usable_shared ? groups(std::true_type{}) : groups(std::false_type{});
                if (took > 0) {
                    if (k != run_end) {
                        b.run_lane[runs] = count;
                        b.run_slot[runs++] = k;
                    }
                    run_end = k + took;
                    count += took;
                    bits &= took == 64 ? 0 : ~(((uint64_t(1) << took) - 1) << p);
                    if (count == width) {
                        flush_full();
                        continue;
                    }
                    if (took == most) continue; // the rest of the run: fewer than four, or the batch is full
                    // the voice after them is not of the usual kind: the steps below
                    p += took;
                    k += took;
                }
            }
            bits &= ~(uint64_t(1) << p);
            // The bookkeeping of voice_render, in the same order.
            if (busy[k].load() == 0) {
                x->busy_hint.drop(k);
                continue;
            }
            const int32_t d = delay[k];
            if (d >= n) {
                delay[k] = d - n;
                continue;
            }
            const int32_t c = std::min<int32_t>(n - d, remaining[k]);
            if (c > 0) {
                const int32_t slot = env_slot[k];
                if (slot != usable) {
                    if (!toolkit::env_slot_frames(table, slot, usable_samples, usable_last)) {
                        // the grain's buffer~ is gone (or empty): the grain ends here
                        busy[k].store(0);
                        x->busy_hint.drop(k);
                        delay[k] = 0;
                        continue;
                    }
                    usable = slot;
                    usable4 = v4i{} + slot;
                    usable_shared = usable_samples == b.lanes_samples && usable_last == b.lanes_last;
                }
                const int j = count;
                b.env_pos[j] = env_pos[k]; // batch_flush moves the voice's position on
                b.env_inc[j] = env_inc[k];
                b.slot[j] = k;
                if (d != 0 || c != n || !usable_shared) {
                    // not the lane's shared values: set back after the kernel
                    b.env_samples[j] = usable_samples;
                    b.env_last[j] = usable_last;
                    b.first[j] = d;
                    b.length[j] = c;
                    b.dirty[b.dirty_count++] = uint8_t(j);
                }
                if (k != run_end) {
                    b.run_lane[runs] = j;
                    b.run_slot[runs++] = k;
                }
                run_end = k + 1;
                count = j + 1;
            }
            const int32_t left = remaining[k] - c;
            remaining[k] = left;
            if (left <= 0) {
                busy[k].store(0);
                x->busy_hint.drop(k);
            }
            delay[k] = 0;
            if (count == width) flush_full();
        }
    }
    if (usable >= 0) x->render_env_slot = usable;
    if (count > 0) {
        // The lanes after the last voice, up to the end of its vector, run a silent oscillator:
        // the vector of 8 lanes the last voice is in is zeroed whole (the kernel's gather then
        // writes the voices' lanes), in stores the compiler does not turn into calls of memset.
        b.count = count;
        b.runs = runs;
        if (const int g = count & ~7; g != count) {
            const v2d zero{};
            for (int i = 0; i < 8; i += 2) {
                __builtin_memcpy(b.coef + g + i, &zero, sizeof zero);
                __builtin_memcpy(b.y1 + g + i, &zero, sizeof zero);
                __builtin_memcpy(b.y2 + g + i, &zero, sizeof zero);
            }
        }
        batch_flush<N>(x, b, s, out, n, interp, level);
    }
}

#endif // BRINDEL_FAST_PATHS

template <int N>
void render_n(t_brindel *x, t_sample *const *out, int n, int32_t limit, bool interp,
              toolkit::simd_level level) noexcept {
#if BRINDEL_FAST_PATHS
    if (level != toolkit::simd_level::reference) {
#if TOOLKIT_X86_64
        // Below 16 samples every AVX-512 output block is a masked part of one and the batch's
        // set-up weighs most: the AVX2 kernel is faster there (W1 at vector 8: 2.14 against
        // 2.73 ns per grain-sample). The same bits either way.
        if (level == toolkit::simd_level::avx512 && n < avx512_min_samples) level = toolkit::simd_level::avx2;
#endif
        render_fast<N>(x, out, n, limit, interp, level);
        return;
    }
#else
    (void)level; // the plain path at every level
#endif
    render_reference<N>(x, out, n, limit, interp);
}

} // namespace

void render_voices(t_brindel *x, int32_t num_outputs, t_sample *const *out, int n, int32_t limit,
                   bool interp, toolkit::simd_level level) noexcept {
    if (limit > brindel_voices) limit = brindel_voices;
    switch (num_outputs) {
    case 1: render_n<1>(x, out, n, limit, interp, level); break;
    case 2: render_n<2>(x, out, n, limit, interp, level); break;
    case 4: render_n<4>(x, out, n, limit, interp, level); break;
    case 6: render_n<6>(x, out, n, limit, interp, level); break;
    case 8: render_n<8>(x, out, n, limit, interp, level); break;
    default: break;
    }
}

} // namespace brindel
