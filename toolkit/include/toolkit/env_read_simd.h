// env_read_simd.h: the envelope read's primitives, one set per instruction set, each followed by
// the one kernel body (env_read_kernel.h) included in its namespace.
//
// The plain read (env_read.cpp) is the definition; the kernel computes, per sample, exactly what
// it computes inside the frames: index base + (offset >> 16), weight k / 1024 and its complement
// 1 - k / 1024 with k = (offset >> 6) & 1023 (the values interp_table_fill writes), value
// w1 x Env[i + 1] + w0 x Env[i] in float. What differs per instruction set is how a block of W
// samples picks its frames:
// - with a window (AVX2, AVX-512, NEON): a group of samples whose reads lie within K frames loads
//   those frames (and the K frames one on, the partners) into registers once, and every block of
//   the group picks its frames with a permutation (AVX2: two one-register permutes and a blend;
//   AVX-512: a two-register permute; NEON: a four-register byte table lookup);
// - without one (SSE2, which has no variable permute): each lane's frame and partner come with one
//   8-byte load, two lanes to a register, put into place with two shuffles.
// A primitive set names: level, W (samples per block), K (frames per window, 0 for none),
// max_blocks (blocks per window at most), whole_blocks (true: picks read memory per lane, so a
// last block shorter than W is read by the scalar loop), the vector types vi (32-bit lanes) and vf
// (float lanes), window, and the functions lane_steps, iset1, iadd, ishr16, weight, fset1, fadd,
// fmul, fsub, store, store_part, window_at, pick, pick2.
//
// The x86 sets live in target regions (TOOLKIT_TARGET_BEGIN, toolkit/simd.h): only their own level
// runs them, and the rest of a program that includes this header stays baseline x86-64. Everything
// here is inline; env_read_simd.cpp builds the out-of-line reads env_cursor_read dispatches to, and
// env_read_avx512.h gives renderers' AVX-512 code the same kernel inline.
#pragma once

#include <cstdint>
#include <cstring>

#include "toolkit/env_read.h"
#include "toolkit/simd.h"

#if TOOLKIT_X86_64
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

// A build for the level test (toolkit/tests) defines TOOLKIT_LEVEL_TRACE_BUILD: every piece of a
// read then tells toolkit_level_trace which level's code it ran (reference: the plain loops).
#if defined(TOOLKIT_LEVEL_TRACE_BUILD)
void toolkit_level_trace(toolkit::simd_level level) noexcept;
#define TOOLKIT_LEVEL_TRACE(level) ::toolkit_level_trace(level)
#else
#define TOOLKIT_LEVEL_TRACE(level) ((void)0)
#endif

// The kernel's functions are short and called per block; a call would cost more than they do.
#define TOOLKIT_ENV_INLINE __attribute__((always_inline)) inline

namespace toolkit {
namespace env_simd {

// Low 32 bits of a 64-bit value, as the lanes hold them.
TOOLKIT_ENV_INLINE int32_t low32(int64_t v) noexcept { return int32_t(uint32_t(uint64_t(v))); }

#if TOOLKIT_X86_64

// ---- SSE2: no window; each lane's two frames with one 8-byte load --------------------------------
namespace sse2 {
constexpr simd_level level = simd_level::sse2;
constexpr int32_t W = 4;
constexpr int32_t K = 0;
constexpr int32_t max_blocks = 1024;
constexpr bool whole_blocks = true;
using vi = __m128i;
using vf = __m128;
struct window {
    const float *p;
};

TOOLKIT_ENV_INLINE vi lane_steps(int32_t s) noexcept {
    const uint32_t u = uint32_t(s);
    return _mm_setr_epi32(0, int32_t(u), int32_t(2 * u), int32_t(3 * u));
}
TOOLKIT_ENV_INLINE vi iset1(int32_t v) noexcept { return _mm_set1_epi32(v); }
TOOLKIT_ENV_INLINE vi iadd(vi a, vi b) noexcept { return _mm_add_epi32(a, b); }
TOOLKIT_ENV_INLINE vi ishr16(vi a) noexcept { return _mm_srai_epi32(a, 16); }
// k / 1024 = (bits 6 to 15) x 2^-16, exact in float.
TOOLKIT_ENV_INLINE vf weight(vi pos) noexcept {
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(pos, _mm_set1_epi32(0xffc0))),
                      _mm_set1_ps(1.0f / 65536.0f));
}
TOOLKIT_ENV_INLINE vf fset1(float v) noexcept { return _mm_set1_ps(v); }
TOOLKIT_ENV_INLINE vf fadd(vf a, vf b) noexcept { return _mm_add_ps(a, b); }
TOOLKIT_ENV_INLINE vf fmul(vf a, vf b) noexcept { return _mm_mul_ps(a, b); }
TOOLKIT_ENV_INLINE vf fsub(vf a, vf b) noexcept { return _mm_sub_ps(a, b); }
TOOLKIT_ENV_INLINE void store(float *p, vf v) noexcept { _mm_storeu_ps(p, v); }
TOOLKIT_ENV_INLINE void store_part(float *p, vf v, int32_t m) noexcept {
    float tmp[4];
    _mm_storeu_ps(tmp, v);
    std::memcpy(p, tmp, size_t(m) * sizeof(float));
}
TOOLKIT_ENV_INLINE window window_at(const float *p, bool) noexcept { return {p}; }
// The lanes' indices, each with a shuffle and a 32-bit move. (Two 64-bit moves, each split with a
// shift, take as many instructions but made the loads wait: the read measured 1.2 ns per sample,
// slower than the plain loop's 0.96, against 0.61 this way.)
struct lanes4 {
    uint32_t r0, r1, r2, r3;
};
TOOLKIT_ENV_INLINE lanes4 lanes_of(vi rel) noexcept {
    return {uint32_t(_mm_cvtsi128_si32(rel)), uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(rel, 1))),
            uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(rel, 2))),
            uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(rel, 3)))};
}
TOOLKIT_ENV_INLINE vf pick(const window &w, vi rel) noexcept {
    const lanes4 r = lanes_of(rel);
    const __m128 a = _mm_unpacklo_ps(_mm_load_ss(w.p + r.r0), _mm_load_ss(w.p + r.r1));
    const __m128 b = _mm_unpacklo_ps(_mm_load_ss(w.p + r.r2), _mm_load_ss(w.p + r.r3));
    return _mm_movelh_ps(a, b);
}
// Frames p[0] and p[1] in the low lanes, and q[0] and q[1] in the high ones: two 8-byte loads
// (through __m128i and __m64, types that may alias floats).
TOOLKIT_ENV_INLINE __m128 pairs(const float *p, const float *q) noexcept {
    const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64 *>(q));
}
// Each lane's frame and partner: one 8-byte load per lane (two lanes to a register, the second
// into the high half), then the frames and the partners taken out with one shuffle each.
TOOLKIT_ENV_INLINE void pick2(const window &w, vi rel, vf &e0, vf &e1) noexcept {
    const lanes4 r = lanes_of(rel);
    const __m128 a = pairs(w.p + r.r0, w.p + r.r1); // e0 0, e1 0, e0 1, e1 1
    const __m128 b = pairs(w.p + r.r2, w.p + r.r3);
    e0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    e1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

#include "toolkit/env_read_kernel.h"
} // namespace sse2

// ---- AVX2: a 16-frame window in two registers, two permutes and a blend --------------------------
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
namespace avx2 {
constexpr simd_level level = simd_level::avx2;
constexpr int32_t W = 8;
constexpr int32_t K = 16;
constexpr int32_t max_blocks = 8;
constexpr bool whole_blocks = false;
using vi = __m256i;
using vf = __m256;
struct window {
    __m256 a0, a1; // frames 0 to 7 and 8 to 15 of the window
    __m256 b0, b1; // the same one frame on (the partners)
};

TOOLKIT_ENV_INLINE vi lane_steps(int32_t s) noexcept {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(s));
}
TOOLKIT_ENV_INLINE vi iset1(int32_t v) noexcept { return _mm256_set1_epi32(v); }
TOOLKIT_ENV_INLINE vi iadd(vi a, vi b) noexcept { return _mm256_add_epi32(a, b); }
TOOLKIT_ENV_INLINE vi ishr16(vi a) noexcept { return _mm256_srai_epi32(a, 16); }
TOOLKIT_ENV_INLINE vf weight(vi pos) noexcept {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(pos, _mm256_set1_epi32(0xffc0))),
                         _mm256_set1_ps(1.0f / 65536.0f));
}
TOOLKIT_ENV_INLINE vf fset1(float v) noexcept { return _mm256_set1_ps(v); }
TOOLKIT_ENV_INLINE vf fadd(vf a, vf b) noexcept { return _mm256_add_ps(a, b); }
TOOLKIT_ENV_INLINE vf fmul(vf a, vf b) noexcept { return _mm256_mul_ps(a, b); }
TOOLKIT_ENV_INLINE vf fsub(vf a, vf b) noexcept { return _mm256_sub_ps(a, b); }
TOOLKIT_ENV_INLINE void store(float *p, vf v) noexcept { _mm256_storeu_ps(p, v); }
TOOLKIT_ENV_INLINE void store_part(float *p, vf v, int32_t m) noexcept {
    const __m256i keep =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(p, keep, v);
}
TOOLKIT_ENV_INLINE window window_at(const float *p, bool interp) noexcept {
    window w;
    w.a0 = _mm256_loadu_ps(p);
    w.a1 = _mm256_loadu_ps(p + 8);
    if (interp) {
        w.b0 = _mm256_loadu_ps(p + 1);
        w.b1 = _mm256_loadu_ps(p + 9);
    } else {
        w.b0 = w.b1 = _mm256_setzero_ps();
    }
    return w;
}
// Frame rel of the window: the permutes take the low 3 bits of rel, bit 3 (moved to the sign)
// chooses the register.
TOOLKIT_ENV_INLINE vf pick(const window &w, vi rel) noexcept {
    const __m256 high = _mm256_castsi256_ps(_mm256_slli_epi32(rel, 28));
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(w.a0, rel), _mm256_permutevar8x32_ps(w.a1, rel),
                            high);
}
// The blend by the sign of a mask, spelled out: with one mask for two blends, GCC turns the
// intrinsic's sign test into a compare with zero, one instruction more per block.
TOOLKIT_ENV_INLINE __m256 blend_by_sign(__m256 low, __m256 high, __m256 mask) noexcept {
    __m256 r;
    __asm__("vblendvps %3, %2, %1, %0" : "=x"(r) : "x"(low), "x"(high), "x"(mask));
    return r;
}
TOOLKIT_ENV_INLINE void pick2(const window &w, vi rel, vf &e0, vf &e1) noexcept {
    const __m256 high = _mm256_castsi256_ps(_mm256_slli_epi32(rel, 28));
    e0 = blend_by_sign(_mm256_permutevar8x32_ps(w.a0, rel), _mm256_permutevar8x32_ps(w.a1, rel), high);
    e1 = blend_by_sign(_mm256_permutevar8x32_ps(w.b0, rel), _mm256_permutevar8x32_ps(w.b1, rel), high);
}

#include "toolkit/env_read_kernel.h"
} // namespace avx2
TOOLKIT_TARGET_END

// ---- AVX-512: a 32-frame window in two registers, one two-source permute -------------------------
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX512)
namespace avx512 {
constexpr simd_level level = simd_level::avx512;
constexpr int32_t W = 16;
constexpr int32_t K = 32;
constexpr int32_t max_blocks = 4;
constexpr bool whole_blocks = false;
using vi = __m512i;
using vf = __m512;
struct window {
    __m512 a0, a1; // frames 0 to 15 and 16 to 31 of the window
    __m512 b0, b1; // the same one frame on (the partners)
};

TOOLKIT_ENV_INLINE vi lane_steps(int32_t s) noexcept {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(s));
}
TOOLKIT_ENV_INLINE vi iset1(int32_t v) noexcept { return _mm512_set1_epi32(v); }
TOOLKIT_ENV_INLINE vi iadd(vi a, vi b) noexcept { return _mm512_add_epi32(a, b); }
TOOLKIT_ENV_INLINE vi ishr16(vi a) noexcept { return _mm512_srai_epi32(a, 16); }
TOOLKIT_ENV_INLINE vf weight(vi pos) noexcept {
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(pos, _mm512_set1_epi32(0xffc0))),
                         _mm512_set1_ps(1.0f / 65536.0f));
}
TOOLKIT_ENV_INLINE vf fset1(float v) noexcept { return _mm512_set1_ps(v); }
TOOLKIT_ENV_INLINE vf fadd(vf a, vf b) noexcept { return _mm512_add_ps(a, b); }
TOOLKIT_ENV_INLINE vf fmul(vf a, vf b) noexcept { return _mm512_mul_ps(a, b); }
TOOLKIT_ENV_INLINE vf fsub(vf a, vf b) noexcept { return _mm512_sub_ps(a, b); }
TOOLKIT_ENV_INLINE void store(float *p, vf v) noexcept { _mm512_storeu_ps(p, v); }
TOOLKIT_ENV_INLINE void store_part(float *p, vf v, int32_t m) noexcept {
    _mm512_mask_storeu_ps(p, __mmask16((1u << m) - 1), v);
}
TOOLKIT_ENV_INLINE window window_at(const float *p, bool interp) noexcept {
    window w;
    w.a0 = _mm512_loadu_ps(p);
    w.a1 = _mm512_loadu_ps(p + 16);
    if (interp) {
        w.b0 = _mm512_loadu_ps(p + 1);
        w.b1 = _mm512_loadu_ps(p + 17);
    } else {
        w.b0 = w.b1 = _mm512_setzero_ps();
    }
    return w;
}
TOOLKIT_ENV_INLINE vf pick(const window &w, vi rel) noexcept {
    return _mm512_permutex2var_ps(w.a0, rel, w.a1);
}
TOOLKIT_ENV_INLINE void pick2(const window &w, vi rel, vf &e0, vf &e1) noexcept {
    e0 = _mm512_permutex2var_ps(w.a0, rel, w.a1);
    e1 = _mm512_permutex2var_ps(w.b0, rel, w.b1);
}

#include "toolkit/env_read_kernel.h"
} // namespace avx512
TOOLKIT_TARGET_END

#elif defined(__aarch64__)

// ---- NEON: a 16-frame window in four registers, a byte table lookup ------------------------------
namespace neon {
constexpr simd_level level = simd_level::neon;
constexpr int32_t W = 4;
constexpr int32_t K = 16;
constexpr int32_t max_blocks = 8;
constexpr bool whole_blocks = false;
using vi = int32x4_t;
using vf = float32x4_t;
struct window {
    uint8x16x4_t a; // frames 0 to 15 of the window
    uint8x16x4_t b; // the same one frame on (the partners)
};

TOOLKIT_ENV_INLINE vi lane_steps(int32_t s) noexcept {
    const int32_t lanes[4] = {0, 1, 2, 3};
    return vreinterpretq_s32_u32(vmulq_n_u32(vreinterpretq_u32_s32(vld1q_s32(lanes)), uint32_t(s)));
}
TOOLKIT_ENV_INLINE vi iset1(int32_t v) noexcept { return vdupq_n_s32(v); }
TOOLKIT_ENV_INLINE vi iadd(vi a, vi b) noexcept {
    return vreinterpretq_s32_u32(vaddq_u32(vreinterpretq_u32_s32(a), vreinterpretq_u32_s32(b)));
}
TOOLKIT_ENV_INLINE vi ishr16(vi a) noexcept { return vshrq_n_s32(a, 16); }
TOOLKIT_ENV_INLINE vf weight(vi pos) noexcept {
    return vmulq_f32(vcvtq_f32_s32(vandq_s32(pos, vdupq_n_s32(0xffc0))), vdupq_n_f32(1.0f / 65536.0f));
}
TOOLKIT_ENV_INLINE vf fset1(float v) noexcept { return vdupq_n_f32(v); }
TOOLKIT_ENV_INLINE vf fadd(vf a, vf b) noexcept { return vaddq_f32(a, b); }
TOOLKIT_ENV_INLINE vf fmul(vf a, vf b) noexcept { return vmulq_f32(a, b); }
TOOLKIT_ENV_INLINE vf fsub(vf a, vf b) noexcept { return vsubq_f32(a, b); }
TOOLKIT_ENV_INLINE void store(float *p, vf v) noexcept { vst1q_f32(p, v); }
// m from 1 to 3 lanes, without a call (which would push the window out of the registers).
TOOLKIT_ENV_INLINE void store_part(float *p, vf v, int32_t m) noexcept {
    if (m >= 2) {
        vst1_f32(p, vget_low_f32(v));
        if (m == 3) vst1q_lane_f32(p + 2, v, 2);
    } else {
        vst1q_lane_f32(p, v, 0);
    }
}
TOOLKIT_ENV_INLINE window window_at(const float *p, bool interp) noexcept {
    window w;
    w.a = vld1q_u8_x4(reinterpret_cast<const uint8_t *>(p));
    if (interp) {
        w.b = vld1q_u8_x4(reinterpret_cast<const uint8_t *>(p + 1));
    } else {
        w.b = w.a;
    }
    return w;
}
// The bytes of frame rel: 4 rel + 0, 1, 2, 3.
TOOLKIT_ENV_INLINE uint8x16_t bytes_of(vi rel) noexcept {
    return vreinterpretq_u8_u32(
        vmlaq_n_u32(vdupq_n_u32(0x03020100u), vreinterpretq_u32_s32(rel), 0x04040404u));
}
TOOLKIT_ENV_INLINE vf pick(const window &w, vi rel) noexcept {
    return vreinterpretq_f32_u8(vqtbl4q_u8(w.a, bytes_of(rel)));
}
TOOLKIT_ENV_INLINE void pick2(const window &w, vi rel, vf &e0, vf &e1) noexcept {
    const uint8x16_t idx = bytes_of(rel);
    e0 = vreinterpretq_f32_u8(vqtbl4q_u8(w.a, idx));
    e1 = vreinterpretq_f32_u8(vqtbl4q_u8(w.b, idx));
}

#include "toolkit/env_read_kernel.h"
} // namespace neon

#endif

} // namespace env_simd

} // namespace toolkit
