// env_read.h: reading a grain's envelope over one vector, shared by both renderers.
//
// A voice's float envelope position is split at the start of each vector into an integer base and a
// fixed-point offset with 16 fraction bits; the per-sample step is the 16.16 image of the increment.
// Bits 6 to 15 of the offset pick the interpolation weights from the interp_table. The offset is kept
// in 64 bits, so it cannot overflow however large the increment or the vector; wherever a 32-bit
// offset would not overflow the values are the same. Every read is clamped into frames 0 to F - 1
// (the interpolation partner of the last frame, an envelope that shrank while a grain sounded).
#pragma once

#include <cstdint>

#include "toolkit/env_table.h"
#include "toolkit/simd.h"

namespace toolkit {

struct env_cursor {
    const float *samples; // the slot's sample data this vector
    int32_t last;         // frames - 1, 0 or more
    int32_t base;         // integer part of the start position
    int64_t offset;       // 16.16 position relative to base
    int64_t step;         // 16.16 increment per sample
};

// Audio thread, after env_refresh. Prepares the reads of the voice whose envelope slot is `slot`
// from position `pos` with increment `inc`. false when the slot is no longer bound or has no frames:
// the grain's envelope is gone and the caller ends the grain.
bool env_cursor_init(env_cursor &cur, const env_table &table, int32_t slot, float pos,
                     float inc) noexcept;

// The frames of envelope slot `slot` as the reads see them: false when the slot is out of range,
// not bound (slot 0 is always taken as bound) or has no frames: env_cursor_init's slot checks.
inline bool env_slot_frames(const env_table &table, int32_t slot, const float *&samples,
                            int32_t &last) noexcept {
    if (slot < 0 || slot >= env_slots || (slot != 0 && table.buffer_obj[slot] == nullptr)) return false;
    const int32_t frames = table.frames[slot];
    const float *const s = table.samples[slot];
    if (frames < 1 || s == nullptr) return false;
    samples = s;
    last = frames - 1;
    return true;
}

// The cursor over frames 0..last of `samples` from position `pos` with increment `inc`: what
// env_cursor_init sets once its slot checks have passed (any pos and inc, folded and bounded).
void env_cursor_place(env_cursor &cur, const float *samples, int32_t last, float pos,
                      float inc) noexcept;

// env_cursor_place, inline for the usual grain (a position within 2^30 frames and an increment
// below 2^15 frames per sample, where no bound or fold applies).
inline void env_cursor_at(env_cursor &cur, const float *samples, int32_t last, float pos,
                          float inc) noexcept {
    if (pos < 1073741824.0f && pos > -1073741824.0f && inc < 32768.0f && inc > -32768.0f) {
        cur.samples = samples;
        cur.last = last;
        cur.base = int32_t(pos); // toward zero, as trunc_i32 for this range
        cur.offset = int64_t((double(pos) - double(cur.base)) * 65536.0);
        cur.step = int64_t(double(inc) * 65536.0);
        return;
    }
    env_cursor_place(cur, samples, last, pos, inc);
}

// env_cursor_init, inline for the usual grain: the slot's checks, then env_cursor_at. The
// renderers call it once per voice and vector.
inline bool env_cursor_start(env_cursor &cur, const env_table &table, int32_t slot, float pos,
                             float inc) noexcept {
    const float *samples;
    int32_t last;
    if (!env_slot_frames(table, slot, samples, last)) return false;
    env_cursor_at(cur, samples, last, pos, inc);
    return true;
}

// Reads n envelope values into out and advances the cursor. interp: linear interpolation with
// weights from interp_table; otherwise the frame at the integer part. `level` is the caller's, read
// once per vector (simd_active() in the perform routine): the read runs that level's code only
// (reference, and a level of another machine family: the plain loop; sse2, avx2, avx512 and neon:
// their kernel where the read is inside the frames, env_read_simd.h), and every level gives the
// same bits.
void env_cursor_read(env_cursor &cur, int32_t n, bool interp, const float *interp_table,
                     float *out, simd_level level) noexcept;

} // namespace toolkit
