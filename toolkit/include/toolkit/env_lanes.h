// env_lanes.h: the envelope read with the voices in vector lanes, for renderers that run several
// voices side by side (brindel~'s oscillators run one voice per lane).
//
// A per-voice read (env_cursor_read, env_read_simd.h) sets up a window and lane positions for
// every voice and vector: at 8 or 16 samples per vector that set-up costs more than the reads.
// Here a vector of V lanes holds V voices, and each step gives every lane's value of one sample,
// so nothing is set up per voice but its lane state: 32-bit integers, exact where the plain read's
// 64-bit arithmetic stays inside them (lane_place says where), and which the caller keeps.
//
// Lane state, all relative to an origin (a float pointer the lanes share; a voice's frames may
// lie anywhere around it): rel, the index from the origin of the voice's frame at offset 0
// (the samples' distance from the origin plus the cursor's base); off, the 16.16 offset from
// there; step, the 16.16 increment. The value of a sample is the plain read's inside the frames:
// index i = rel + (off >> 16), weight k / 1024 with k = (off >> 6) & 1023, w1 x E[i + 1] +
// w0 x E[i] (interp) or E[i], then off += step. The read does not clamp: the caller gives lanes
// whose reads stay inside their frames (lane_inside) as live lanes; the others load nothing.
//
// AVX2: 8 lanes, the frames and the partners gathered (masked by the live lanes). SSE2: 4 lanes,
// each lane's frame and partner with one 8-byte load; that costs more per sample than the
// per-voice read (39 instructions per 4 lanes and sample against 30 per 4 samples of one voice),
// so it pays only where the per-voice read's set-up weighs more (short vectors).
#pragma once

#include <cstdint>

#include "toolkit/env_read.h"
#include "toolkit/env_read_simd.h"
#include "toolkit/simd.h"

namespace toolkit {
namespace env_lanes {

// Bounds under which a voice's lane state is exact in 32 bits: |pos| and |base| below 2^28 frames,
// an increment below 256 frames per sample (|step| < 2^24), the frames within 2^28 of the origin,
// and fewer than 2^28 frames. A lane then stays below 2^30 in rel, and below 2^31 in off over a
// read of up to pass_max samples (|off| < 2^16 at its start).
constexpr int32_t pass_max = 64;

// The voices' frames lie in separate blocks, and pointer arithmetic is defined only inside one: the
// distance from the lanes' origin to a voice's frames, and a lane's frame address from the origin,
// are taken on the addresses as integers (floats are 4-byte aligned: the distance is whole frames).
inline intptr_t frames_from(const float *origin, const float *p) noexcept {
    // an exact multiple of 4 bytes: the shift (arithmetic in C++20) is the division
    return intptr_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(origin)) >> 2;
}
inline const float *frame_at(const float *origin, int32_t i) noexcept {
    return reinterpret_cast<const float *>(reinterpret_cast<uintptr_t>(origin) +
                                           uintptr_t(intptr_t(i) * intptr_t(sizeof(float))));
}
// The same for an index that is never negative (the origin at or below the lane's frames): no sign
// extension per lane and sample.
inline const float *frame_at(const float *origin, uint32_t i) noexcept {
    return reinterpret_cast<const float *>(reinterpret_cast<uintptr_t>(origin) + uintptr_t(i) * sizeof(float));
}

// The lane state of a voice whose frames 0..last start at `samples`, from pos with increment inc,
// as env_cursor_at would set its cursor. false (nothing set) outside the bounds above: the voice
// is read through its own cursor.
inline bool lane_place(const float *origin, const float *samples, int32_t last, float pos, float inc,
                       int32_t &rel, int32_t &off, int32_t &step) noexcept {
    constexpr float p_max = 268435456.0f; // 2^28
    if (!(pos < p_max && pos > -p_max && inc < 256.0f && inc > -256.0f)) return false;
    const intptr_t delta = frames_from(origin, samples);
    if (delta >= (intptr_t(1) << 28) || delta <= -(intptr_t(1) << 28) || last >= (1 << 28)) return false;
    const int32_t base = int32_t(pos);
    rel = int32_t(delta) + base;
    off = int32_t(int64_t((double(pos) - double(base)) * 65536.0));
    step = int32_t(int64_t(double(inc) * 65536.0));
    return true;
}

// True when the lane's reads of samples 0..len - 1 (len 1 to pass_max) all lie inside the frames
// lo..hi (indices from the origin; with interp, the partner too).
inline bool lane_inside(int32_t rel, int32_t off, int32_t step, int32_t lo, int32_t hi, int32_t len,
                        bool interp) noexcept {
    const int32_t first = rel + (off >> 16);
    const int32_t end = rel + ((off + (len - 1) * step) >> 16);
    const int32_t a = first < end ? first : end;
    const int32_t b = first < end ? end : first;
    return a >= lo && (interp ? b < hi : b <= hi);
}

} // namespace env_lanes

namespace env_simd {

#if TOOLKIT_X86_64

namespace sse2 {
constexpr int32_t lanes_V = 4;
TOOLKIT_ENV_INLINE vi lanes_load(const int32_t *p) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}
TOOLKIT_ENV_INLINE bool lanes_none(vi live) noexcept { return _mm_movemask_epi8(live) == 0; }
// As the AVX2 lanes_value, without a gather: each lane's frame and partner with one 8-byte load
// (pick2). The indices are unsigned: the caller's origin lies at or below every lane's frames. The
// lanes outside `live` read the origin's frames 0 and 1 (with interp), which the caller makes sure
// exist.
template <bool Interp>
TOOLKIT_ENV_INLINE vf lanes_value(const float *origin, vi rel, vi &off, vi step, vi live) noexcept {
    const vi i = _mm_and_si128(iadd(rel, ishr16(off)), live);
    const lanes4 r = lanes_of(i);
    const float *const f0 = env_lanes::frame_at(origin, r.r0);
    const float *const f1 = env_lanes::frame_at(origin, r.r1);
    const float *const f2 = env_lanes::frame_at(origin, r.r2);
    const float *const f3 = env_lanes::frame_at(origin, r.r3);
    vf v;
    if constexpr (Interp) {
        // as pick2: frame and partner of two lanes per register
        const __m128 a = pairs(f0, f1); // e0 0, e1 0, e0 1, e1 1
        const __m128 b = pairs(f2, f3);
        const vf e0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const vf e1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const vf w1 = weight(off);
        const vf w0 = fsub(fset1(1.0f), w1);
        v = fadd(fmul(w1, e1), fmul(w0, e0));
    } else {
        // as pick
        v = _mm_movelh_ps(_mm_unpacklo_ps(_mm_load_ss(f0), _mm_load_ss(f1)),
                          _mm_unpacklo_ps(_mm_load_ss(f2), _mm_load_ss(f3)));
    }
    off = iadd(off, step);
    return v;
}
} // namespace sse2

TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
namespace avx2 {
constexpr int32_t lanes_V = 8;
TOOLKIT_ENV_INLINE vi lanes_load(const int32_t *p) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}
TOOLKIT_ENV_INLINE bool lanes_none(vi live) noexcept { return _mm256_testz_si256(live, live) != 0; }
// The value of the current sample in each lane of `live` (all bits set; the others load nothing
// and give 0), then the lanes step.
template <bool Interp>
TOOLKIT_ENV_INLINE vf lanes_value(const float *origin, vi rel, vi &off, vi step, vi live) noexcept {
    const vi i = iadd(rel, ishr16(off));
    const __m256 m = _mm256_castsi256_ps(live);
    const __m256 z = _mm256_setzero_ps();
    vf v;
    if constexpr (Interp) {
        const vf e0 = _mm256_mask_i32gather_ps(z, origin, i, m, 4);
        const vf e1 = _mm256_mask_i32gather_ps(z, origin + 1, i, m, 4);
        const vf w1 = weight(off);
        const vf w0 = fsub(fset1(1.0f), w1);
        v = fadd(fmul(w1, e1), fmul(w0, e0));
    } else {
        v = _mm256_mask_i32gather_ps(z, origin, i, m, 4);
    }
    off = iadd(off, step);
    return v;
}
} // namespace avx2
TOOLKIT_TARGET_END

#endif // TOOLKIT_X86_64

} // namespace env_simd
} // namespace toolkit
