// env_read_simd.cpp: each level's envelope read, the kernel body of env_read_kernel.h instantiated
// with that instruction set's primitives (env_read_simd.h). The usual read (the whole vector inside
// the frames) runs the kernel inline; any other goes through the plain read's pieces, with the
// kernel for the pieces inside. The AVX2 and AVX-512 reads are defined inside their target
// regions, so they alone use those instructions; env_cursor_read calls the one its caller's level
// names.
#include "toolkit/env_read_simd.h"

#include "env_read_levels.h"

namespace toolkit {

// One level's kernel for a piece, and its whole read.
#define TOOLKIT_ENV_LEVEL(isa)                                                                     \
    namespace {                                                                                    \
    void inside_##isa(const float *env, int64_t last, int64_t base, int64_t offset, int64_t step,  \
                      int32_t len, bool interp, float *out) noexcept {                             \
        env_simd::isa::read_inside(env, last, base, offset, step, len, interp, out);               \
    }                                                                                              \
    }                                                                                              \
    void env_read_##isa(env_cursor &cur, int32_t n, bool interp, const float *interp_table,        \
                        float *out) noexcept {                                                     \
        if (!env_simd::isa::read_usual(cur, n, interp, out))                                       \
            env_read_pieces(cur, n, interp, interp_table, out, inside_##isa);                      \
    }

#if TOOLKIT_X86_64
TOOLKIT_ENV_LEVEL(sse2)

TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
TOOLKIT_ENV_LEVEL(avx2)
TOOLKIT_TARGET_END

TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX512)
TOOLKIT_ENV_LEVEL(avx512)
TOOLKIT_TARGET_END

#elif defined(__aarch64__)
TOOLKIT_ENV_LEVEL(neon)
#endif

#undef TOOLKIT_ENV_LEVEL

} // namespace toolkit
