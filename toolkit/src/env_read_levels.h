// env_read_levels.h: the envelope read's pieces inside the toolkit: the plain read (env_read.cpp)
// and each level's read (env_read_simd.cpp), which env_cursor_read dispatches to.
#pragma once

#include <cstdint>

#include "toolkit/env_read.h"
#include "toolkit/simd.h"

namespace toolkit {

// A level's kernel for a piece inside the frames: len values (at most 4096) from offset (16.16,
// relative to base) with the given step into out, where every index read (and its partner with
// interp) is in 0..last.
using env_inside_kernel = void (*)(const float *env, int64_t last, int64_t base, int64_t offset,
                                   int64_t step, int32_t len, bool interp, float *out) noexcept;

// The plain read, the definition (env_read.cpp): pieces inside the frames go to `kernel`, or with
// nullptr to the plain loop without clamps; the others are read with clamps.
void env_read_pieces(env_cursor &cur, int32_t n, bool interp, const float *interp_table, float *out,
                     env_inside_kernel kernel) noexcept;

// Each level's read (env_read_simd.cpp): the usual read (the whole vector inside the frames) with
// the level's kernel inline, any other through env_read_pieces with the level's kernel.
#if TOOLKIT_X86_64
void env_read_sse2(env_cursor &cur, int32_t n, bool interp, const float *interp_table,
                   float *out) noexcept;
void env_read_avx2(env_cursor &cur, int32_t n, bool interp, const float *interp_table,
                   float *out) noexcept;
void env_read_avx512(env_cursor &cur, int32_t n, bool interp, const float *interp_table,
                     float *out) noexcept;
#elif defined(__aarch64__)
void env_read_neon(env_cursor &cur, int32_t n, bool interp, const float *interp_table,
                   float *out) noexcept;
#endif

} // namespace toolkit
