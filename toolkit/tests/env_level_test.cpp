// env_level_test.cpp: an envelope read runs the code of the level it is given and no other, whatever
// simd_active() says. The reader is built again for this test with TOOLKIT_LEVEL_TRACE_BUILD, so
// every piece of a read reports which level's code it ran (reference: the plain loops).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit/common.h"
#include "toolkit/env_read.h"
#include "toolkit/simd.h"

namespace {
uint32_t g_ran = 0; // bit L: level L's code ran since the last reset
} // namespace

void toolkit_level_trace(toolkit::simd_level level) noexcept { g_ran |= 1u << int(level); }

namespace {

using toolkit::simd_level;

constexpr uint32_t bit(simd_level l) { return 1u << int(l); }

TEST(EnvReadLevel, ReadRunsOnlyTheLevelItIsGiven) {
    std::vector<float> frames(1024);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = float(0.5 - 0.5 * std::cos(6.283185307179586 * double(i) / 1023.0));
    std::vector<float> interp(2048);
    toolkit::interp_table_fill(interp.data());
    toolkit::env_table table{};
    table.samples[0] = frames.data();
    table.frames[0] = int32_t(frames.size());

    struct Case {
        float pos, inc;
        int32_t n;
        bool own_kernel; // a read the vector levels do with their own code
    } cases[] = {
        {100.0f, 0.5f, 64, true},    // the usual grain: inside the frames, a small step
        {10.0f, 3.0f, 64, true},     // inside, a step too large for the windows
        {1000.0f, 1.0f, 64, false},  // runs past the last frame: the clamped loop
        {-5.0f, 0.25f, 64, false},   // starts before frame 0
    };
    const simd_level top = toolkit::simd_supported();
    for (int32_t active = 0; active <= int32_t(top); ++active) {
        toolkit::simd_select(simd_level(active));
        for (int32_t given = 0; given <= int32_t(top); ++given) {
            const simd_level level = simd_level(given);
            // reference, sse2 and neon read with the plain loops; avx2 and avx512 (on x86-64) with
            // their own kernels where the read is inside the frames, the plain loops elsewhere
            const bool own = TOOLKIT_X86_64 && (level == simd_level::avx2 || level == simd_level::avx512);
            const uint32_t allowed = bit(simd_level::reference) | (own ? bit(level) : 0u);
            for (const Case &c : cases) {
                for (bool with_interp : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << "active " << toolkit::simd_name(simd_level(active)) << " given "
                                 << toolkit::simd_name(level) << " pos " << c.pos << " inc " << c.inc
                                 << " interp " << with_interp);
                    toolkit::env_cursor cur{}, plain{};
                    ASSERT_TRUE(toolkit::env_cursor_init(cur, table, 0, c.pos, c.inc));
                    plain = cur;
                    std::vector<float> got(size_t(c.n)), want(size_t(c.n));
                    g_ran = 0;
                    toolkit::env_cursor_read(plain, c.n, with_interp, interp.data(), want.data(),
                                             simd_level::reference);
                    EXPECT_EQ(g_ran, bit(simd_level::reference));
                    g_ran = 0;
                    toolkit::env_cursor_read(cur, c.n, with_interp, interp.data(), got.data(), level);
                    EXPECT_NE(g_ran, 0u);
                    EXPECT_EQ(g_ran & ~allowed, 0u) << "ran the code of levels " << (g_ran & ~allowed);
                    if (c.own_kernel && own) {
                        EXPECT_NE(g_ran & bit(level), 0u) << "the level's own kernel did not run";
                    }
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
                    EXPECT_EQ(cur.offset, plain.offset);
                }
            }
        }
    }
    toolkit::simd_select(top);
}

} // namespace
