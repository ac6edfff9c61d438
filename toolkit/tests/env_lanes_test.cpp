// env_lanes_test.cpp: the envelope read in voice lanes (toolkit/env_lanes.h). A lane state is the
// cursor's (lane_place against env_cursor_at, and its refusals); every lane that lane_inside takes
// reads the plain read's values, sample by sample, with the voices' frames in two envelopes on
// either side of the origin; lanes outside it read nothing out of their frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit/common.h"
#include "toolkit/env_lanes.h"
#include "toolkit/env_read.h"
#include "toolkit/simd.h"
#include "xorshift.h"

namespace {

namespace lanes = toolkit::env_lanes;

TEST(EnvLanes, LaneStateIsTheCursorsWhereItIsExact) {
    std::vector<float> frames(1024);
    const float *origin = frames.data() + 100; // the voice's frames lie below the origin
    xorshift rng{0x51ed2701a4c3b9f5ull};
    const float far[] = {3.0e8f, -3.0e8f, 1.0e9f, 268435456.0f};
    int placed = 0, refused = 0;
    for (int round = 0; round < 2000; ++round) {
        float pos = float(rng.uniform(-50.0, 1100.0));
        float inc = float(rng.uniform(-3.0, 3.0));
        if (round % 7 == 0) inc *= 200.0f; // up to 600 frames per sample: some refused
        if (round % 11 == 0) pos = far[round % 4];
        toolkit::env_cursor cur{};
        toolkit::env_cursor_at(cur, frames.data(), 1023, pos, inc);
        int32_t rel = 0, off = 0, step = 0;
        const bool ok = lanes::lane_place(origin, frames.data(), 1023, pos, inc, rel, off, step);
        const bool in_bounds = pos < 268435456.0f && pos > -268435456.0f && inc < 256.0f && inc > -256.0f;
        EXPECT_EQ(ok, in_bounds) << "pos " << pos << " inc " << inc;
        if (!ok) {
            ++refused;
            continue;
        }
        ++placed;
        EXPECT_EQ(int64_t(rel) + 100, int64_t(cur.base)) << "pos " << pos;
        EXPECT_EQ(int64_t(off), cur.offset) << "pos " << pos;
        EXPECT_EQ(int64_t(step), cur.step) << "inc " << inc;
    }
    EXPECT_GT(placed, 1500);
    EXPECT_GT(refused, 100);
    // frames too far from the origin: refused
    int32_t rel, off, step;
    EXPECT_FALSE(lanes::lane_place(origin + (int64_t(1) << 28), frames.data(), 1023, 1.0f, 0.5f, rel, off, step));
}

#if TOOLKIT_X86_64
// Reads `n` samples of each lane of one vector: the SSE2 (4 lanes) or AVX2 (8 lanes) step.
using lanes_read = void (*)(const float *origin, const int32_t *rel, const int32_t *off,
                            const int32_t *step, const int32_t *live, int n, bool interp, float *out);

void read_sse2(const float *origin, const int32_t *rel, const int32_t *off, const int32_t *step,
               const int32_t *live, int n, bool interp, float *out) {
    namespace e = toolkit::env_simd::sse2;
    e::vi o = e::lanes_load(off);
    for (int t = 0; t < n; ++t) {
        const e::vf v = interp ? e::lanes_value<true>(origin, e::lanes_load(rel), o, e::lanes_load(step), e::lanes_load(live))
                               : e::lanes_value<false>(origin, e::lanes_load(rel), o, e::lanes_load(step), e::lanes_load(live));
        _mm_storeu_ps(out + 4 * t, v);
    }
}
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX2)
void read_avx2(const float *origin, const int32_t *rel, const int32_t *off, const int32_t *step,
               const int32_t *live, int n, bool interp, float *out) {
    namespace e = toolkit::env_simd::avx2;
    e::vi o = e::lanes_load(off);
    for (int t = 0; t < n; ++t) {
        const e::vf v = interp ? e::lanes_value<true>(origin, e::lanes_load(rel), o, e::lanes_load(step), e::lanes_load(live))
                               : e::lanes_value<false>(origin, e::lanes_load(rel), o, e::lanes_load(step), e::lanes_load(live));
        _mm256_storeu_ps(out + 8 * t, v);
    }
}
TOOLKIT_TARGET_END

TEST(EnvLanes, EveryLaneInsideReadsThePlainValues) {
    struct level {
        toolkit::simd_level id;
        int lanes;
        lanes_read read;
    };
    const level levels[] = {{toolkit::simd_level::sse2, 4, read_sse2}, {toolkit::simd_level::avx2, 8, read_avx2}};
    std::vector<float> interp(2048);
    toolkit::interp_table_fill(interp.data());
    // two envelopes in one block: a short one (frames 0..39) and a long one (1000 frames) after it;
    // the origin is the short one's first frame (SSE2 needs every lane at or above it)
    std::vector<float> block(1040);
    xorshift rng{0x2545f4914f6cdd1dull};
    for (auto &f : block) f = float(rng.uniform(-2.0, 2.0));
    block[7] = -0.0f;
    const float *origin = block.data();
    const float *env_of[2] = {block.data(), block.data() + 40};
    const int32_t last_of[2] = {39, 999};
    for (const level &l : levels) {
        if (int32_t(l.id) > int32_t(toolkit::simd_supported())) continue;
        SCOPED_TRACE(toolkit::simd_name(l.id));
        int inside = 0, outside = 0;
        for (int round = 0; round < 300; ++round) {
            const bool with_interp = round % 3 != 0;
            const int n = 1 + int(rng.next() % 64);
            alignas(32) int32_t rel[8], off[8], step[8], live[8];
            toolkit::env_cursor cur[8];
            for (int i = 0; i < l.lanes; ++i) {
                const int e = int(rng.next() % 2);
                const float pos = float(rng.uniform(-2.0, double(last_of[e]) + 2.0));
                const float inc = float(rng.uniform(-1.5, 1.5)) * (rng.next() % 4 == 0 ? 8.0f : 1.0f);
                toolkit::env_cursor_at(cur[i], env_of[e], last_of[e], pos, inc);
                ASSERT_TRUE(lanes::lane_place(origin, env_of[e], last_of[e], pos, inc, rel[i], off[i], step[i]));
                const int32_t lo = int32_t(env_of[e] - origin);
                const bool in = lanes::lane_inside(rel[i], off[i], step[i], lo, lo + last_of[e], n, with_interp);
                live[i] = in ? -1 : 0;
                (in ? inside : outside) += 1;
            }
            std::vector<float> got(static_cast<size_t>(8 * n));
            l.read(origin, rel, off, step, live, n, with_interp, got.data());
            for (int i = 0; i < l.lanes; ++i) {
                if (!live[i]) continue;
                std::vector<float> want(static_cast<size_t>(n));
                toolkit::env_cursor c = cur[i];
                toolkit::env_cursor_read(c, n, with_interp, interp.data(), want.data(), toolkit::simd_level::reference);
                for (int t = 0; t < n; ++t) {
                    const float g = got[size_t(l.lanes * t + i)];
                    ASSERT_EQ(std::memcmp(&g, &want[size_t(t)], sizeof g), 0)
                        << "lane " << i << " sample " << t << " of " << n << ": " << g << " against " << want[size_t(t)];
                }
            }
        }
        EXPECT_GT(inside, 300);
        EXPECT_GT(outside, 100); // reads past the ends are left to the caller
    }
}
#endif

} // namespace
