// carvell_render_simd.cpp: the vector kernels of carvell~'s renderer, one per instruction set.
//
// The kernel source (carvell_render_kernel.h) is compiled once per primitive set below, each in
// its own namespace: on x86-64 for SSE2 (the baseline), and inside a target region
// (TOOLKIT_TARGET_BEGIN, toolkit/simd.h) for AVX2 and for AVX-512; on arm64 for NEON. Only these
// functions use the wider instructions; carvell::render calls the one its level names. All headers
// are included before the first target region, so no shared inline function is emitted for a
// wider instruction set than the baseline. What the kernels compute, and why the bits are the plain
// path's: carvell_render.cpp and carvell_render_kernel.h.
#include "toolkit/simd.h"

#if TOOLKIT_X86_64
#include <immintrin.h>

#include "toolkit/env_read_avx512.h"
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <cstring>

#include "carvell_render_parts.h"
#include "toolkit/env_read.h"

namespace carvell {

#if TOOLKIT_X86_64

// ---- SSE2: 4 samples per block, the x86-64 baseline -------------------------------------------------
// No variable permute or gather: the window reads load each lane's pair of ring samples.
namespace sse2 {
namespace {
constexpr toolkit::simd_level level = toolkit::simd_level::sse2;
constexpr int32_t W = 4;
constexpr bool narrow_windows = false; // the same reads either way
constexpr bool wide_partner_window = false;
using vf = __m128;
using vi = __m128i;
using vm = int32_t; // lanes 0 to vm - 1

inline vi iset1(int32_t v) noexcept { return _mm_set1_epi32(v); }
inline vi iadd(vi a, vi b) noexcept { return _mm_add_epi32(a, b); }
inline vi isub(vi a, vi b) noexcept { return _mm_sub_epi32(a, b); }
inline vi srai16(vi a) noexcept { return _mm_srai_epi32(a, 16); }
// |step| <= lane_step_max: 3 x step stays in 32 bits.
inline vi lane_steps(int32_t step) noexcept { return _mm_setr_epi32(0, step, 2 * step, 3 * step); }
inline vf fset1(float v) noexcept { return _mm_set1_ps(v); }
inline vf floadu(const float *p) noexcept { return _mm_loadu_ps(p); }
inline void fstoreu(float *p, vf v) noexcept { _mm_storeu_ps(p, v); }
inline vf fadd(vf a, vf b) noexcept { return _mm_add_ps(a, b); }
inline vf fmul(vf a, vf b) noexcept { return _mm_mul_ps(a, b); }
inline vf fsub(vf a, vf b) noexcept { return _mm_sub_ps(a, b); }
// k x 64 is bits 6 to 15 of p in place; as a float times 2^-16 it is k / 1024 exactly.
inline vf weight1(vi p) noexcept {
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(p, _mm_set1_epi32(0xffc0))), _mm_set1_ps(1.0f / 65536.0f));
}
inline vm tail(int32_t left) noexcept { return left; }
inline vf floadm(const float *p, vm m) noexcept {
    alignas(16) float t[W] = {};
    for (int32_t l = 0; l < m; ++l) t[l] = p[l];
    return _mm_load_ps(t);
}
inline void fstorem(float *p, vm m, vf v) noexcept {
    alignas(16) float t[W];
    _mm_store_ps(t, v);
    for (int32_t l = 0; l < m; ++l) p[l] = t[l];
}
inline int32_t lane(vi v, int k) noexcept {
    switch (k) {
    case 0: return _mm_cvtsi128_si32(v);
    case 1: return _mm_cvtsi128_si32(_mm_shuffle_epi32(v, 1));
    case 2: return _mm_cvtsi128_si32(_mm_shuffle_epi32(v, 2));
    default: return _mm_cvtsi128_si32(_mm_shuffle_epi32(v, 3));
    }
}
// The pairs (w[i], w[i + 1]) of the four lanes, as r0 and r1.
inline void pairs(const float *w, uint32_t i0, uint32_t i1, uint32_t i2, uint32_t i3, vf &r0, vf &r1) noexcept {
    const auto at = [w](uint32_t i) { return reinterpret_cast<const __m64 *>(w + i); };
    const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(i0)), at(i1));
    const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(i2)), at(i3));
    r0 = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
    r1 = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
}
// The lanes' indices (0 or more) formed in general registers from lane 0's position and the step
// (adds and shifts there run beside the vector work, where taking them out of pv would load the
// shuffle port that the pairs' loads and shuffles need already); narrow or wide alike.
template <bool Interp, bool Narrow>
inline void window_read(const float *base, int32_t, vi, scalar_lanes sl, vf &r0, vf &r1) noexcept {
    const auto index = [](uint32_t p) { return uint32_t(int32_t(p) >> 16); };
    const uint32_t i0 = index(sl.p0), i1 = index(sl.p0 + sl.step), i2 = index(sl.p0 + 2 * sl.step),
                   i3 = index(sl.p0 + 3 * sl.step);
    if constexpr (Interp) {
        pairs(base, i0, i1, i2, i3, r0, r1);
    } else {
        r0 = _mm_setr_ps(base[i0], base[i1], base[i2], base[i3]);
        r1 = r0;
    }
}
template <bool Interp>
inline void gather_read(const float *ring, int32_t length, vi j, vf &r0, vf &r1) noexcept {
    const vi len = _mm_set1_epi32(length);
    j = _mm_add_epi32(j, _mm_and_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), j), len));
    j = _mm_sub_epi32(j, _mm_andnot_si128(_mm_cmpgt_epi32(len, j), len));
    const int32_t i0 = lane(j, 0), i1 = lane(j, 1), i2 = lane(j, 2), i3 = lane(j, 3);
    r0 = _mm_setr_ps(ring[i0], ring[i1], ring[i2], ring[i3]);
    if constexpr (Interp) {
        const auto next = [length](int32_t i) { return i + 1 == length ? 0 : i + 1; };
        r1 = _mm_setr_ps(ring[next(i0)], ring[next(i1)], ring[next(i2)], ring[next(i3)]);
    } else {
        r1 = r0;
    }
}
inline void before_call() noexcept {}
inline void env_row(toolkit::env_cursor &cur, int32_t count, bool interp, const float *table,
                    float *env) noexcept {
    toolkit::env_cursor_read(cur, count, interp, table, env, level);
}

#include "carvell_render_kernel.h"
} // namespace
} // namespace sse2

// ---- AVX2: 8 samples per block -------------------------------------------------------------------------
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
namespace avx2 {
namespace {
constexpr toolkit::simd_level level = toolkit::simd_level::avx2;
constexpr int32_t W = 8;
constexpr bool narrow_windows = true;
// A wide read takes the partners from the window one sample on (two more loads), with the same
// permutes and blend mask as the samples: no index add and no second compare per read.
constexpr bool wide_partner_window = true;
using vf = __m256;
using vi = __m256i;
using vm = __m256i; // all bits set in the lanes taken

inline vi iset1(int32_t v) noexcept { return _mm256_set1_epi32(v); }
inline vi iadd(vi a, vi b) noexcept { return _mm256_add_epi32(a, b); }
inline vi isub(vi a, vi b) noexcept { return _mm256_sub_epi32(a, b); }
inline vi srai16(vi a) noexcept { return _mm256_srai_epi32(a, 16); }
inline vi lane_steps(int32_t step) noexcept {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step));
}
inline vf fset1(float v) noexcept { return _mm256_set1_ps(v); }
inline vf floadu(const float *p) noexcept { return _mm256_loadu_ps(p); }
inline void fstoreu(float *p, vf v) noexcept { _mm256_storeu_ps(p, v); }
inline vf fadd(vf a, vf b) noexcept { return _mm256_add_ps(a, b); }
inline vf fmul(vf a, vf b) noexcept { return _mm256_mul_ps(a, b); }
inline vf fsub(vf a, vf b) noexcept { return _mm256_sub_ps(a, b); }
inline vf weight1(vi p) noexcept {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(p, _mm256_set1_epi32(0xffc0))),
                         _mm256_set1_ps(1.0f / 65536.0f));
}
inline vm tail(int32_t left) noexcept {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline vf floadm(const float *p, vm m) noexcept { return _mm256_maskload_ps(p, m); }
inline void fstorem(float *p, vm m, vf v) noexcept { _mm256_maskstore_ps(p, m, v); }
// w[idx] for idx 0 to 15 out of the window's halves a (0 to 7) and b (8 to 15); hi: idx > 7.
inline vf pick(vf a, vf b, vi idx, vf hi) noexcept {
    const __m256 from_a = _mm256_permutevar8x32_ps(a, idx);
    const __m256 from_b = _mm256_permutevar8x32_ps(b, idx);
    return _mm256_blendv_ps(from_a, from_b, hi);
}
template <bool Interp, bool Narrow>
inline void window_read(const float *base, int32_t pb, vi pv, scalar_lanes, vf &r0, vf &r1) noexcept {
    const float *const w = base + (pb >> 16);
    const vi idx = _mm256_sub_epi32(srai16(pv), _mm256_set1_epi32(pb >> 16));
    if constexpr (Narrow) {
        r0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w), idx);
        r1 = Interp ? _mm256_permutevar8x32_ps(_mm256_loadu_ps(w + 1), idx) : r0;
    } else {
        const vf hi = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(7)));
        r0 = pick(_mm256_loadu_ps(w), _mm256_loadu_ps(w + 8), idx, hi);
        // w[idx + 1]: the same picks from the window one sample on (wide_span: 2W + 1 floats).
        r1 = Interp ? pick(_mm256_loadu_ps(w + 1), _mm256_loadu_ps(w + 9), idx, hi) : r0;
    }
}
template <bool Interp>
inline void gather_read(const float *ring, int32_t length, vi j, vf &r0, vf &r1) noexcept {
    const vi len = _mm256_set1_epi32(length);
    j = _mm256_add_epi32(j, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), j), len));
    j = _mm256_sub_epi32(j, _mm256_andnot_si256(_mm256_cmpgt_epi32(len, j), len));
    r0 = _mm256_i32gather_ps(ring, j, 4);
    if constexpr (Interp) {
        vi j1 = _mm256_add_epi32(j, _mm256_set1_epi32(1));
        j1 = _mm256_andnot_si256(_mm256_cmpeq_epi32(j1, len), j1);
        r1 = _mm256_i32gather_ps(ring, j1, 4);
    } else {
        r1 = r0;
    }
}
// Baseline code runs its SSE instructions slowly while the upper halves of the vector registers
// are dirty (a merge with each of them): clear them before such a call.
inline void before_call() noexcept { _mm256_zeroupper(); }
inline void env_row(toolkit::env_cursor &cur, int32_t count, bool interp, const float *table,
                    float *env) noexcept {
    before_call();
    toolkit::env_cursor_read(cur, count, interp, table, env, level);
}

#include "carvell_render_kernel.h"
} // namespace
} // namespace avx2
TOOLKIT_TARGET_END

// ---- AVX-512: 16 samples per block (vectors below 16 samples take AVX2's, carvell_render.cpp) -------
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX512)
namespace avx512 {
namespace {
constexpr toolkit::simd_level level = toolkit::simd_level::avx512;
constexpr int32_t W = 16;
constexpr bool narrow_windows = false; // two-source permutes cost what one-source ones do (measured)
// Partners from the window one sample on measured slower here (two more 64-byte loads per read,
// most of them split across cache lines, against one add).
constexpr bool wide_partner_window = false;
using vf = __m512;
using vi = __m512i;
using vm = __mmask16;

inline vi iset1(int32_t v) noexcept { return _mm512_set1_epi32(v); }
inline vi iadd(vi a, vi b) noexcept { return _mm512_add_epi32(a, b); }
inline vi isub(vi a, vi b) noexcept { return _mm512_sub_epi32(a, b); }
inline vi srai16(vi a) noexcept { return _mm512_srai_epi32(a, 16); }
inline vi lane_steps(int32_t step) noexcept {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(step));
}
inline vf fset1(float v) noexcept { return _mm512_set1_ps(v); }
inline vf floadu(const float *p) noexcept { return _mm512_loadu_ps(p); }
inline void fstoreu(float *p, vf v) noexcept { _mm512_storeu_ps(p, v); }
inline vf fadd(vf a, vf b) noexcept { return _mm512_add_ps(a, b); }
inline vf fmul(vf a, vf b) noexcept { return _mm512_mul_ps(a, b); }
inline vf fsub(vf a, vf b) noexcept { return _mm512_sub_ps(a, b); }
inline vf weight1(vi p) noexcept {
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(p, _mm512_set1_epi32(0xffc0))),
                         _mm512_set1_ps(1.0f / 65536.0f));
}
inline vm tail(int32_t left) noexcept { return __mmask16((1u << left) - 1u); }
inline vf floadm(const float *p, vm m) noexcept { return _mm512_maskz_loadu_ps(m, p); }
inline void fstorem(float *p, vm m, vf v) noexcept { _mm512_mask_storeu_ps(p, m, v); }
template <bool Interp, bool Narrow>
inline void window_read(const float *base, int32_t pb, vi pv, scalar_lanes, vf &r0, vf &r1) noexcept {
    const float *const w = base + (pb >> 16);
    const vi idx = _mm512_sub_epi32(srai16(pv), _mm512_set1_epi32(pb >> 16));
    if constexpr (Narrow) {
        r0 = _mm512_permutexvar_ps(idx, _mm512_loadu_ps(w));
        r1 = Interp ? _mm512_permutexvar_ps(idx, _mm512_loadu_ps(w + 1)) : r0;
    } else {
        const vf a = _mm512_loadu_ps(w);
        const vf b = _mm512_loadu_ps(w + 16);
        r0 = _mm512_permutex2var_ps(a, idx, b);
        r1 = Interp ? _mm512_permutex2var_ps(a, _mm512_add_epi32(idx, _mm512_set1_epi32(1)), b) : r0;
    }
}
template <bool Interp>
inline void gather_read(const float *ring, int32_t length, vi j, vf &r0, vf &r1) noexcept {
    const vi len = _mm512_set1_epi32(length);
    j = _mm512_mask_add_epi32(j, _mm512_cmplt_epi32_mask(j, _mm512_setzero_si512()), j, len);
    j = _mm512_mask_sub_epi32(j, _mm512_cmpge_epi32_mask(j, len), j, len);
    r0 = _mm512_i32gather_ps(j, ring, 4);
    if constexpr (Interp) {
        vi j1 = _mm512_add_epi32(j, _mm512_set1_epi32(1));
        j1 = _mm512_mask_mov_epi32(j1, _mm512_cmpeq_epi32_mask(j1, len), _mm512_setzero_si512());
        r1 = _mm512_i32gather_ps(j1, ring, 4);
    } else {
        r1 = r0;
    }
}
// The usual envelope read inline, anything else through the reader.
inline void before_call() noexcept { _mm256_zeroupper(); }
inline void env_row(toolkit::env_cursor &cur, int32_t count, bool interp, const float *table,
                    float *env) noexcept {
    if (!toolkit::env_read_usual(cur, count, interp, env)) {
        before_call();
        toolkit::env_cursor_read(cur, count, interp, table, env, level);
    }
}

#include "carvell_render_kernel.h"
} // namespace
} // namespace avx512
TOOLKIT_TARGET_END

#elif defined(__aarch64__)

// ---- NEON: 4 samples per block --------------------------------------------------------------------------
// The window reads pick each lane's samples out of the 8-float window by byte table lookups.
namespace neon {
namespace {
constexpr toolkit::simd_level level = toolkit::simd_level::neon;
constexpr int32_t W = 4;
constexpr bool narrow_windows = false; // the same reads either way
constexpr bool wide_partner_window = false;
using vf = float32x4_t;
using vi = int32x4_t;
using vm = int32_t; // lanes 0 to vm - 1

inline vi iset1(int32_t v) noexcept { return vdupq_n_s32(v); }
inline vi iadd(vi a, vi b) noexcept { return vaddq_s32(a, b); }
inline vi isub(vi a, vi b) noexcept { return vsubq_s32(a, b); }
inline vi srai16(vi a) noexcept { return vshrq_n_s32(a, 16); }
inline vi lane_steps(int32_t step) noexcept {
    const int32_t l[W] = {0, step, 2 * step, 3 * step};
    return vld1q_s32(l);
}
inline vf fset1(float v) noexcept { return vdupq_n_f32(v); }
inline vf floadu(const float *p) noexcept { return vld1q_f32(p); }
inline void fstoreu(float *p, vf v) noexcept { vst1q_f32(p, v); }
inline vf fadd(vf a, vf b) noexcept { return vaddq_f32(a, b); }
inline vf fmul(vf a, vf b) noexcept { return vmulq_f32(a, b); }
inline vf fsub(vf a, vf b) noexcept { return vsubq_f32(a, b); }
inline vf weight1(vi p) noexcept {
    return vmulq_f32(vcvtq_f32_s32(vandq_s32(p, vdupq_n_s32(0xffc0))), vdupq_n_f32(1.0f / 65536.0f));
}
inline vm tail(int32_t left) noexcept { return left; }
inline vf floadm(const float *p, vm m) noexcept {
    float t[W] = {};
    for (int32_t l = 0; l < m; ++l) t[l] = p[l];
    return vld1q_f32(t);
}
inline void fstorem(float *p, vm m, vf v) noexcept {
    float t[W];
    vst1q_f32(t, v);
    for (int32_t l = 0; l < m; ++l) p[l] = t[l];
}
// The window's 8 floats as a 32-byte table, each lane's 4 bytes picked by table lookup (tbl):
// byte k of lane l is 4 x idx_l + k.
template <bool Interp, bool Narrow>
inline void window_read(const float *base, int32_t pb, vi pv, scalar_lanes, vf &r0, vf &r1) noexcept {
    const float *const w = base + (pb >> 16);
    const vi idx = vsubq_s32(srai16(pv), vdupq_n_s32(pb >> 16)); // 0 to 7
    static constexpr uint8_t spread[16] = {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12};
    static constexpr uint8_t within[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    const uint8x16_t low = vreinterpretq_u8_s32(vshlq_n_s32(idx, 2));
    const uint8x16_t b = vaddq_u8(vqtbl1q_u8(low, vld1q_u8(spread)), vld1q_u8(within));
    const uint8x16x2_t t = vld1q_u8_x2(reinterpret_cast<const uint8_t *>(w));
    r0 = vreinterpretq_f32_u8(vqtbl2q_u8(t, b));
    r1 = Interp ? vreinterpretq_f32_u8(vqtbl2q_u8(t, vaddq_u8(b, vdupq_n_u8(4)))) : r0;
}
template <bool Interp>
inline void gather_read(const float *ring, int32_t length, vi j, vf &r0, vf &r1) noexcept {
    const vi len = vdupq_n_s32(length);
    j = vaddq_s32(j, vandq_s32(vreinterpretq_s32_u32(vcltzq_s32(j)), len));
    j = vsubq_s32(j, vandq_s32(vreinterpretq_s32_u32(vcgeq_s32(j, len)), len));
    int32_t i[W];
    vst1q_s32(i, j);
    const float t0[W] = {ring[i[0]], ring[i[1]], ring[i[2]], ring[i[3]]};
    r0 = vld1q_f32(t0);
    if constexpr (Interp) {
        const auto next = [length](int32_t k) { return k + 1 == length ? 0 : k + 1; };
        const float t1[W] = {ring[next(i[0])], ring[next(i[1])], ring[next(i[2])], ring[next(i[3])]};
        r1 = vld1q_f32(t1);
    } else {
        r1 = r0;
    }
}
inline void before_call() noexcept {}
inline void env_row(toolkit::env_cursor &cur, int32_t count, bool interp, const float *table,
                    float *env) noexcept {
    toolkit::env_cursor_read(cur, count, interp, table, env, level);
}

#include "carvell_render_kernel.h"
} // namespace
} // namespace neon

#endif

#if TOOLKIT_X86_64 || defined(__aarch64__)

namespace {

template <bool Interp, int32_t Outputs>
render_fn pick_level(toolkit::simd_level level) noexcept {
#if TOOLKIT_X86_64
    switch (level) {
    case toolkit::simd_level::avx512: return avx512::render_voices<Interp, Outputs>;
    case toolkit::simd_level::avx2: return avx2::render_voices<Interp, Outputs>;
    default: return sse2::render_voices<Interp, Outputs>;
    }
#else
    (void)level; // every vector level is NEON's here
    return neon::render_voices<Interp, Outputs>;
#endif
}

template <bool Interp>
render_fn pick_outputs(toolkit::simd_level level, int32_t num_outputs) noexcept {
    switch (num_outputs) {
    case 1: return pick_level<Interp, 1>(level);
    case 2: return pick_level<Interp, 2>(level);
    case 4: return pick_level<Interp, 4>(level);
    case 6: return pick_level<Interp, 6>(level);
    case 8: return pick_level<Interp, 8>(level);
    default: return pick_level<Interp, 0>(level);
    }
}

} // namespace

render_fn kernel_for(toolkit::simd_level level, bool interp, int32_t num_outputs) noexcept {
    return interp ? pick_outputs<true>(level, num_outputs) : pick_outputs<false>(level, num_outputs);
}

#endif

} // namespace carvell
