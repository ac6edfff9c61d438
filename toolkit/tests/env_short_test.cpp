// env_short_test.cpp: the one-group read of renderers at small vectors (read_short of
// toolkit/env_read_kernel.h) gives the plain read's values and cursor at every level the machine
// runs, and declines (the cursor unchanged) every read it does not take: reads that touch the
// envelope's ends, pieces one group cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit/common.h"
#include "toolkit/env_read.h"
#include "toolkit/env_read_simd.h"
#include "toolkit/simd.h"
#include "xorshift.h"

namespace {

using short_read = bool (*)(toolkit::env_cursor &, int32_t, bool, float *);

#if TOOLKIT_X86_64
// Chooses the `read_short` instantiation from `interp` at run time, so one function pointer type
// serves both modes; the result says whether the read was taken.
bool short_sse2(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) {
    namespace e = toolkit::env_simd::sse2;
    return interp ? e::read_short<true>(cur, n, out) : e::read_short<false>(cur, n, out);
}
// Built for AVX2 by the target macros, and called only after the check at the top of the level
// loop shows the machine runs that level.
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
bool short_avx2(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) {
    namespace e = toolkit::env_simd::avx2;
    return interp ? e::read_short<true>(cur, n, out) : e::read_short<false>(cur, n, out);
}
TOOLKIT_TARGET_END
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX512)
bool short_avx512(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) {
    namespace e = toolkit::env_simd::avx512;
    return interp ? e::read_short<true>(cur, n, out) : e::read_short<false>(cur, n, out);
}
TOOLKIT_TARGET_END
#elif defined(__aarch64__)
bool short_neon(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) {
    namespace e = toolkit::env_simd::neon;
    return interp ? e::read_short<true>(cur, n, out) : e::read_short<false>(cur, n, out);
}
#endif

// Pairs each level with its wrapper so the loop can skip levels this machine lacks.
struct level_read {
    toolkit::simd_level level;
    short_read read;
};

TEST(EnvReadShort, OneGroupReadGivesThePlainValuesAtEveryLevel) {
    // On a machine that is neither x86-64 nor arm64, the list stays empty and the test checks
    // nothing.
    std::vector<level_read> levels;
#if TOOLKIT_X86_64
    levels = {{toolkit::simd_level::sse2, short_sse2},
              {toolkit::simd_level::avx2, short_avx2},
              {toolkit::simd_level::avx512, short_avx512}};
#elif defined(__aarch64__)
    levels = {{toolkit::simd_level::neon, short_neon}};
#endif
    std::vector<float> interp(2048);
    toolkit::interp_table_fill(interp.data());
    xorshift rng{0x9e3779b97f4a7c15ull};
    auto next = [&] { return rng.next(); };
    auto uniform = [&](double lo, double hi) { return rng.uniform(lo, hi); };
    const int32_t lengths[] = {2, 17, 33, 64, 1024};
    for (const level_read &l : levels) {
        if (int32_t(l.level) > int32_t(toolkit::simd_supported())) continue;
        SCOPED_TRACE(toolkit::simd_name(l.level));
        int took_count = 0;
        for (int32_t round = 0; round < 600; ++round) {
            // Lengths run from 2 to 1024 frames, so many reads touch an end and must be declined.
            const int32_t frames = lengths[next() % (sizeof lengths / sizeof lengths[0])];
            std::vector<float> curve(static_cast<size_t>(frames));
            for (auto &f : curve) f = float(uniform(-2.0, 2.0));
            toolkit::env_table table{};
            table.samples[0] = curve.data();
            table.frames[0] = frames;
            // One step in three is scaled by 4, up to 4.8 frames per sample, which yields pieces
            // one group cannot hold.
            const float inc = float(uniform(-1.2, 1.2)) * (next() % 3 == 0 ? 4.0f : 1.0f);
            const int32_t n = 1 + int32_t(next() % 40);
            // Starts from 1 frame below frame 0 to 1 frame past the end, so some reads begin
            // outside the frames.
            const float pos = float(uniform(-1.0, double(frames) + 1.0));
            const bool with_interp = next() % 2 == 0;
            SCOPED_TRACE(testing::Message() << "frames " << frames << " pos " << pos << " inc " << inc
                                            << " n " << n << " interp " << with_interp);
            toolkit::env_cursor plain{};
            // A cursor that `env_cursor_init` refuses is simply skipped.
            if (!toolkit::env_cursor_init(plain, table, 0, pos, inc)) continue;
            // The vector read must start from the same cursor as the plain read, which advances
            // `plain`.
            const toolkit::env_cursor start = plain;
            std::vector<float> want(static_cast<size_t>(n));
            toolkit::env_cursor_read(plain, n, with_interp, interp.data(), want.data(),
                                     toolkit::simd_level::reference);
            toolkit::env_cursor cur = start;
            // The -99 fill shows any sample a taken read left unwritten.
            std::vector<float> got(size_t(n), -99.0f);
            if (!l.read(cur, n, with_interp, got.data())) {
                EXPECT_EQ(cur.offset, start.offset); // declined: the cursor unchanged
                continue;
            }
            ++took_count;
            // a read it takes lies inside the frames (the plain read clamps nothing)
            const int64_t i0 = start.base + (start.offset >> 16);
            const int64_t i1 = start.base + ((start.offset + int64_t(n - 1) * start.step) >> 16);
            EXPECT_GE(std::min(i0, i1), 0);
            EXPECT_LE(std::max(i0, i1) + (with_interp ? 1 : 0), int64_t(start.last));
            // `memcmp` compares bits, so NaN and -0 frames must match exactly.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            EXPECT_EQ(cur.offset, plain.offset);
        }
        // 150 of the 600 rounds is the least the test accepts as taken.
        EXPECT_GT(took_count, 150); // most pieces are usual ones
    }
}

} // namespace
