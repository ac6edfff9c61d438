// env_read.cpp: a grain's envelope reads over one vector (audio thread), shared by both renderers.
//
// First the plain read, the definition every level reproduces bit for bit: the position steps in
// 16.16 fixed point as the renderers always did, but in 64 bits (the values are those of the 32-bit
// arithmetic wherever that does not overflow), and every read is clamped into frames 0 to F - 1.
// Pieces that stay inside the frames take a loop without clamps, or the vector kernel of the
// caller's level (env_read_simd.h); then the cursor's set-up and the one dispatch point,
// env_cursor_read.
#include "toolkit/env_read.h"

#include <algorithm>

#include "env_read_levels.h"
#include "toolkit/common.h"
#include "toolkit/env_read_simd.h"
#include "toolkit/simd.h"

namespace toolkit {

namespace {

// An offset this far out lies beyond every frame whatever the base (|base| < 2^31, frames < 2^31).
// Offsets are folded back to it, keeping their low 16 bits (the interpolation weights), so the
// stepping never overflows and the reads stay exactly those of the unbounded arithmetic.
constexpr int64_t offset_bound = int64_t(1) << 56;
// A step this large leaves every frame after one sample. Steps of that size come from floats of at
// least 2^32, whose 16.16 image has zero low bits, as the bound has: saturating changes no read.
constexpr int64_t step_bound = int64_t(1) << 48;
// Pieces of at most this many samples keep offset + len * step inside 64 bits.
constexpr int32_t piece_max = 4096;

int64_t fold_offset(int64_t offset) noexcept {
    if (offset > offset_bound) return offset_bound + (offset & 0xffff);
    if (offset < -offset_bound) return -offset_bound + (offset & 0xffff);
    return offset;
}

// v truncated toward zero into [-bound, bound] (bound a multiple of 65536); NaN gives 0.
int64_t trunc_bounded(double v, int64_t bound) noexcept {
    if (v != v) return 0;
    if (v >= double(bound)) return bound;
    if (v <= -double(bound)) return -bound;
    return int64_t(v);
}

} // namespace

// ---- the plain read ------------------------------------------------------------------------------

// Per sample: index i = base + (offset >> 16), with interp the value
// w1 x Env[i + 1] + w0 x Env[i] with (w0, w1) the interp_table entry (offset >> 6) & 1023, without
// it Env[i]; indices clamped into 0..last; then offset += step. A piece whose indices (and
// partners) all lie inside the frames needs no clamp: it goes to `kernel`, or without one to the
// loop below, which computes the same.
void env_read_pieces(env_cursor &cur, int32_t n, bool interp, const float *interp_table, float *out,
                     env_inside_kernel kernel) noexcept {
    const float *const env = cur.samples;
    const int64_t last = cur.last;
    const int64_t base = cur.base;
    const int64_t step = cur.step;
    int64_t offset = cur.offset;
    while (n > 0) {
        const int32_t len = std::min(n, piece_max);
        // The index moves monotonically, so the piece is inside when its two ends are.
        const int64_t first = base + (offset >> 16);
        const int64_t end = base + ((offset + int64_t(len - 1) * step) >> 16);
        const int64_t lo = std::min(first, end);
        const int64_t hi = std::max(first, end);
        if (lo >= 0 && (interp ? hi < last : hi <= last)) {
            if (kernel != nullptr) {
                kernel(env, last, base, offset, step, len, interp, out);
            } else if (interp) {
                TOOLKIT_LEVEL_TRACE(simd_level::reference);
                int64_t o = offset;
                for (int32_t t = 0; t < len; ++t) {
                    const int64_t i = base + (o >> 16);
                    const float *w = interp_table + 2 * ((o >> 6) & 0x3ff);
                    out[t] = w[1] * env[i + 1] + w[0] * env[i];
                    o += step;
                }
            } else {
                TOOLKIT_LEVEL_TRACE(simd_level::reference);
                int64_t o = offset;
                for (int32_t t = 0; t < len; ++t) {
                    out[t] = env[base + (o >> 16)];
                    o += step;
                }
            }
            offset += int64_t(len) * step;
        } else if (interp) {
            TOOLKIT_LEVEL_TRACE(simd_level::reference);
            for (int32_t t = 0; t < len; ++t) {
                const int64_t i = base + (offset >> 16);
                const int64_t i0 = std::clamp<int64_t>(i, 0, last);
                const int64_t i1 = std::clamp<int64_t>(i + 1, 0, last);
                const float *w = interp_table + 2 * ((offset >> 6) & 0x3ff);
                out[t] = w[1] * env[i1] + w[0] * env[i0];
                offset += step;
            }
        } else {
            TOOLKIT_LEVEL_TRACE(simd_level::reference);
            for (int32_t t = 0; t < len; ++t) {
                out[t] = env[std::clamp<int64_t>(base + (offset >> 16), 0, last)];
                offset += step;
            }
        }
        offset = fold_offset(offset);
        out += len;
        n -= len;
    }
    cur.offset = offset;
}

// ---- the cursor ----------------------------------------------------------------------------------

void env_cursor_place(env_cursor &cur, const float *samples, int32_t last, float pos,
                      float inc) noexcept {
    cur.samples = samples;
    cur.last = last;
    cur.base = trunc_i32(pos);
    // pos - base is exact (the fractional part of a float, or an integer when pos saturated the
    // base); times 65536 it is exact too.
    cur.offset = fold_offset(trunc_bounded((double(pos) - double(cur.base)) * 65536.0, offset_bound));
    cur.step = trunc_bounded(double(inc) * 65536.0, step_bound);
}

bool env_cursor_init(env_cursor &cur, const env_table &table, int32_t slot, float pos,
                     float inc) noexcept {
    const float *samples;
    int32_t last;
    if (!env_slot_frames(table, slot, samples, last)) return false;
    env_cursor_place(cur, samples, last, pos, inc);
    return true;
}

// ---- the dispatch --------------------------------------------------------------------------------

void env_cursor_read(env_cursor &cur, int32_t n, bool interp, const float *interp_table,
                     float *out, simd_level level) noexcept {
    switch (level) {
#if TOOLKIT_X86_64
    case simd_level::sse2: env_read_sse2(cur, n, interp, interp_table, out); return;
    case simd_level::avx2: env_read_avx2(cur, n, interp, interp_table, out); return;
    case simd_level::avx512: env_read_avx512(cur, n, interp, interp_table, out); return;
#elif defined(__aarch64__)
    case simd_level::neon: env_read_neon(cur, n, interp, interp_table, out); return;
#endif
    default: // reference, and the levels of another machine: the plain read
        env_read_pieces(cur, n, interp, interp_table, out, nullptr);
        return;
    }
}

} // namespace toolkit
