// simd.h: which vector instruction set the renderers use, chosen once at run time.
//
// The renderers keep one straightforward per-voice path (the reference) and fast paths built for
// SSE2 (the x86-64 baseline), AVX2 and AVX-512, and for NEON on arm64. Every path does the same IEEE
// operations in the same order, so all of them give the same bits; the level only changes the speed.
//
// The level is the highest one the CPU and the OS support, lowered by the environment variable
// GRAINHOST_SIMD ("sse2", "avx2", "avx512", "neon"; "reference" selects the per-voice path) when the
// library is set up. Benchmarks and tests use it to compare the paths.
#pragma once

#include <cstdint>

// 1 where the x86-64 kernels are built (g++ or clang for x86-64), 0 on every other machine, which
// builds the plain path only and runs it at every level.
#if defined(__x86_64__) && defined(__GNUC__)
#define TOOLKIT_X86_64 1
#else
#define TOOLKIT_X86_64 0
#endif

// The instruction sets of the vector levels, as target attributes name them.
#define TOOLKIT_ISA_AVX2 "avx2"
#define TOOLKIT_ISA_AVX512 "avx512f,avx512bw,avx512dq,avx512vl"

// A region of functions built for one instruction set (TOOLKIT_ISA_...): every function defined
// between TOOLKIT_TARGET_BEGIN(isa) and TOOLKIT_TARGET_END carries the target, the rest of the
// library stays baseline x86-64 (no translation unit is built with -mavx2). g++: the target pragma;
// clang (the fuzzing build): the same attribute applied to each function. Inside, g++ 12's
// uninitialised-read warnings are off: its AVX-512 intrinsics start some results from a
// deliberately undefined register. Include every header before the first region, so no shared
// inline function is emitted for a wider instruction set than the baseline.
#define TOOLKIT_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(__clang__)
#define TOOLKIT_TARGET_BEGIN(isa)                                                                  \
    TOOLKIT_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define TOOLKIT_TARGET_END TOOLKIT_PRAGMA(clang attribute pop)
#else
#define TOOLKIT_TARGET_BEGIN(isa)                                                                  \
    TOOLKIT_PRAGMA(GCC push_options)                                                               \
    TOOLKIT_PRAGMA(GCC target(isa))                                                                \
    TOOLKIT_PRAGMA(GCC diagnostic push)                                                            \
    TOOLKIT_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")                                 \
    TOOLKIT_PRAGMA(GCC diagnostic ignored "-Wuninitialized")
#define TOOLKIT_TARGET_END TOOLKIT_PRAGMA(GCC diagnostic pop) TOOLKIT_PRAGMA(GCC pop_options)
#endif

namespace toolkit {

// sse2 to avx512: x86-64 only, each one including the ones below it. neon: arm64 only (Advanced
// SIMD, which every arm64 processor has).
enum class simd_level : int32_t { reference = 0, sse2 = 1, avx2 = 2, avx512 = 3, neon = 4 };

// The highest level this machine runs (cpuid and the OS's saved register state).
simd_level simd_supported() noexcept;

// The level the perform routines use now: one relaxed load, audio-safe.
simd_level simd_active() noexcept;

// Sets the level, capped at simd_supported() (a level of the other processor family gives
// simd_supported()); returns the level now active. toolkit_setup calls it
// with the level GRAINHOST_SIMD names; tests that link the renderers call it directly.
simd_level simd_select(simd_level wanted) noexcept;

// "reference", "sse2", "avx2", "avx512", "neon".
const char *simd_name(simd_level level) noexcept;

// The level a name stands for; false for an unknown name.
bool simd_parse(const char *name, simd_level &level) noexcept;

} // namespace toolkit
