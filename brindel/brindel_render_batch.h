// brindel_render_batch.h: what the fast renderer of brindel~ hands to its vector kernels.
//
// The fast path gathers up to lanes_max sounding voices (ascending slot order) into a batch; a
// kernel runs their oscillators side by side in vector lanes, one voice per lane, and then adds each
// voice into the outputs in turn, vectorised over the samples. The kernels exist once per
// instruction set (brindel_render_simd.cpp); this header is plain data, safe for every one of them.
#pragma once

#include <cstdint>

#include "brindel.h"
#include "toolkit/env_read.h"
#include "toolkit/simd.h"

// 1 where vector kernels are built (x86-64: SSE2, AVX2, AVX-512; arm64: NEON); elsewhere the plain
// path renders at every level.
#if TOOLKIT_X86_64 || defined(__aarch64__)
#define BRINDEL_FAST_PATHS 1
#else
#define BRINDEL_FAST_PATHS 0
#endif

namespace brindel::render {

// out = v + out, v's NaN coming out when both are NaN: the rule of every add of a voice into an
// output, on every path. x86-64's and arm64's adds return their first operand's NaN, and the
// compiler orders the operands of a plain addition as it likes (an optimised x86-64 build put v
// first, an unoptimised one out; on arm64 it changed with the number of outputs), so the add is
// spelled out.
inline void add_into(float &out, float v) noexcept {
#if defined(__aarch64__)
    asm("fadd %s0, %s1, %s0" : "+w"(out) : "w"(v));
#elif TOOLKIT_X86_64
    asm("addss %1, %0" : "+x"(v) : "x"(out));
    out = v;
#else
    out = v + out;
#endif
}

constexpr int lanes_max = 128; // voices per batch: 16 vectors of 8 doubles
static_assert(lanes_max <= 256, "batch::dirty holds lane numbers in bytes");
constexpr int chunk = 64;     // output samples per pass; longer vectors take several

// Lanes from count to the end of the last vector in use are padding: a zero oscillator (the
// bookkeeping zeroes coef, y1 and y2 there; the kernel's gather of the voices' state leaves them).
struct batch {
    int32_t count;                  // voices in the batch
    int32_t slot[lanes_max];        // their slots, ascending
    int32_t first[lanes_max];       // output sample of the voice's first sample this vector
    int32_t length[lanes_max];      // samples to render this vector, 1 or more
    alignas(64) double coef[lanes_max]; // 2 cos(w)
    alignas(64) double y1[lanes_max];   // oscillator state: float values held as doubles
    alignas(64) double y2[lanes_max];
    double amp[lanes_max];
    float gain[brindel_max_outputs][lanes_max];
    // The voice records the kernel takes each voice's coefficient, state (y1, y2), amplitude and
    // gains from (by slot) into the arrays above; gains with two or more outputs only.
    const float *src_coef, *src_y1, *src_y2, *src_amp;
    const float *src_gain[brindel_max_outputs];
    // The envelope of each voice as the bookkeeping found it: the slot's frames 0..env_last, and
    // the voice's position and increment at the vector's start. The kernel sets up the reads.
    const float *env_samples[lanes_max];
    int32_t env_last[lanes_max];
    float env_pos[lanes_max];
    float env_inc[lanes_max];
    // The reads: a cursor per voice, or (kernels that read in voice lanes) the lane state of
    // toolkit/env_lanes.h, the voices whose lane state cannot be exact keeping a cursor.
    toolkit::env_cursor cursor[lanes_max];
    const float *lane_origin; // the frames the lane indices count from
    int32_t origin_last;      // the last frame there
    alignas(64) int32_t lane_rel[lanes_max];
    alignas(64) int32_t lane_off[lanes_max];
    alignas(64) int32_t lane_step[lanes_max];
    alignas(64) int32_t lane_lo[lanes_max];    // the index of the voice's frame 0 from the origin
    alignas(64) int32_t lane_exact[lanes_max]; // -1: the lane state is exact; 0: the cursor reads
    // The state a kernel may leave ready as floats for the voice records (state_ready): y1, y2
    // and the envelope position after the vector; otherwise batch_flush rounds them itself.
    bool state_ready;
    alignas(64) float next_y1[lanes_max];
    alignas(64) float next_y2[lanes_max];
    alignas(64) float next_pos[lanes_max];
    alignas(64) int32_t pass_live[lanes_max];  // -1: read in lanes (or by windows) this pass
    alignas(64) int32_t pass_group[lanes_max]; // samples per window of a voice read by windows (0: narrow)
    alignas(64) int32_t pass_top[lanes_max];   // the highest window start (index from the origin)

    // Kept by the bookkeeping from one vector to the next (brindel_render.cpp): every lane's
    // first, length, env_last and env_samples hold the usual voice's values, 0, the vector's
    // length, lanes_last and lanes_samples, except the lanes listed in dirty, which hold a voice's
    // own and which batch_flush sets back once the kernel has run. (Valid once the record's
    // render_lanes_n is set.)
    int32_t lanes_last;
    const float *lanes_samples;
    int32_t dirty_count;
    uint8_t dirty[lanes_max];
    // The batch's voices as runs of lanes whose slots follow one another: lanes run_lane[r] to
    // run_lane[r + 1] - 1 (the last run: to count - 1) hold slots run_slot[r] onward.
    // batch_flush writes the voices' state back run by run.
    int32_t runs;
    int32_t run_lane[lanes_max + 1];
    int32_t run_slot[lanes_max];
};

constexpr int vals_stride = chunk + 16; // a row of s.vals: one pass and a vector of slack

// Working memory of one batch pass.
struct scratch {
    // The oscillators' output, [vector][sample][lane]; once transposed into rows, the same memory
    // takes the voices' output values (vals, one row of vals_stride per voice, at the pass's
    // sample positions) where the kernel sums the outputs block by block.
    alignas(64) float lanes[lanes_max * vals_stride];
    alignas(64) float rows[lanes_max * chunk];  // the same, one row of samples per voice
    alignas(64) float env[lanes_max * chunk];   // envelope values, one row per voice

    float *vals() noexcept { return lanes; }
};

// Lane j's coefficient, oscillator state, amplitude and gains from the records of slot k.
template <int N>
inline void gather_voice(batch &b, int j, int32_t k) noexcept {
    b.coef[j] = b.src_coef[k];
    b.y1[j] = b.src_y1[k];
    b.y2[j] = b.src_y2[k];
    b.amp[j] = b.src_amp[k];
    if constexpr (N > 1)
        for (int o = 0; o < N; ++o) b.gain[o][j] = b.src_gain[o][k];
}

// The oscillator state after a one-pass vector of lane i's voice, which rendered `count` samples
// (0 to the run's length) into its row: its last two samples, or the old state where it made
// fewer than two.
inline void next_state_from_row(batch &b, const scratch &s, int i, int count) noexcept {
    const float *const row = s.rows + i * chunk;
    const float old1 = float(b.y1[i]);
    b.next_y1[i] = count >= 1 ? row[count - 1] : old1;
    b.next_y2[i] = count >= 2 ? row[count - 2] : count == 1 ? old1 : float(b.y2[i]);
}

// One kernel per instruction set; N outputs. Renders the batch over a vector of n samples into
// out (which holds the earlier voices' sum) and leaves the new oscillator state in the batch.
#define BRINDEL_KERNEL_DECL(ns)                                                                    \
    namespace ns {                                                                                 \
    template <int N>                                                                               \
    void render_batch(batch &b, scratch &s, t_sample *const *out, int n, bool interp,              \
                      const float *interp_table) noexcept;                                         \
    }
#if TOOLKIT_X86_64
BRINDEL_KERNEL_DECL(sse2)
BRINDEL_KERNEL_DECL(avx2)
BRINDEL_KERNEL_DECL(avx512)
#elif defined(__aarch64__)
BRINDEL_KERNEL_DECL(neon)
#endif
#undef BRINDEL_KERNEL_DECL

} // namespace brindel::render
