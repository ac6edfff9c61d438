// simd.cpp: the run-time choice of the renderers' instruction set.
#include "toolkit/simd.h"

#include <atomic>
#include <cstring>

namespace toolkit {

namespace {

// Gives the highest level the build and the CPU allow. AVX-512 needs all four of F, BW, DQ and VL,
// then AVX2 is tried, else SSE2 on x86-64 GNU-compatible builds. aarch64 always gives NEON, and
// any other build gives reference.
simd_level detect() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // __builtin_cpu_supports checks the OS's saved state (XCR0) as well as the cpuid bits.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return simd_level::avx512;
    if (__builtin_cpu_supports("avx2")) return simd_level::avx2;
    return simd_level::sse2;
#elif defined(__aarch64__)
    return simd_level::neon;
#else
    return simd_level::reference;
#endif
}

// Written by simd_select (message thread, tests), read by the perform routines.
std::atomic<int32_t> g_active{-1};

} // namespace

simd_level simd_supported() noexcept {
    // A function-local static, so detection runs once, with initialisation that is thread-safe in
    // C++11 and later.
    static const simd_level level = detect();
    return level;
}

simd_level simd_active() noexcept {
    // -1 means nothing has been selected yet, so the detected level applies.
    const int32_t v = g_active.load(std::memory_order_relaxed);
    return v < 0 ? simd_supported() : simd_level(v);
}

simd_level simd_select(simd_level wanted) noexcept {
    const simd_level top = simd_supported();
    simd_level level = wanted;
    // reference is always accepted. A NEON request on x86, an x86 request on aarch64, or a level
    // above the supported one falls back to the supported level; asking for avx512 on an AVX2
    // machine gives avx2.
    if (wanted != simd_level::reference &&
        ((wanted == simd_level::neon) != (top == simd_level::neon) || int32_t(wanted) > int32_t(top)))
        level = top;
    g_active.store(int32_t(level), std::memory_order_relaxed);
    return level;
}

const char *simd_name(simd_level level) noexcept {
    switch (level) {
    case simd_level::reference: return "reference";
    case simd_level::sse2: return "sse2";
    case simd_level::avx2: return "avx2";
    case simd_level::avx512: return "avx512";
    case simd_level::neon: return "neon";
    }
    return "reference";
}

bool simd_parse(const char *name, simd_level &level) noexcept {
    if (name == nullptr) return false;
    // The loop runs up to neon, so it must stay the highest enumerator. Matching is exact and
    // case-sensitive.
    for (int32_t v = 0; v <= int32_t(simd_level::neon); ++v) {
        if (std::strcmp(name, simd_name(simd_level(v))) == 0) {
            level = simd_level(v);
            return true;
        }
    }
    return false;
}

} // namespace toolkit
