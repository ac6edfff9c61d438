// env_inline_test.cpp: the inline AVX-512 read of renderers (toolkit/env_read_avx512.h) gives the
// plain read's values and cursor, whole (env_read_usual), block by block in any order
// (env_usual_begin / env_usual_block / env_usual_end) and in order (env_usual_each), a short piece
// in one window planned 8 at a time (env_window_plan8, env_window_run), and declines only reads
// that are not the usual one. Runs where the machine has AVX-512.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "toolkit/common.h"
#include "toolkit/env_read.h"
#include "toolkit/env_read_avx512.h"
#include "toolkit/simd.h"
#include "xorshift.h"

#if TOOLKIT_X86_64

namespace {

// The calls a renderer's AVX-512 code makes, built for AVX-512 (no templates instantiated here).
TOOLKIT_TARGET_BEGIN(TOOLKIT_ISA_AVX512)
bool read_usual(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) noexcept {
    return toolkit::env_read_usual(cur, n, interp, out);
}
// The blocks last first.
bool read_blocks(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) noexcept {
    toolkit::env_usual u;
    if (!toolkit::env_usual_begin(u, cur, n, interp)) return false;
    for (int32_t t = ((n - 1) / 16) * 16; t >= 0; t -= 16) {
        const int32_t m = n - t < 16 ? n - t : 16;
        alignas(64) float block[16];
        _mm512_store_ps(block, toolkit::env_usual_block(u, t, m));
        for (int32_t l = 0; l < m; ++l) out[t + l] = block[l];
    }
    toolkit::env_usual_end(u, cur, n);
    return true;
}
// The blocks in order as env_usual_each hands them over, each stored where it belongs.
bool read_each(toolkit::env_cursor &cur, int32_t n, bool interp, float *out) noexcept {
    toolkit::env_usual u;
    if (!toolkit::env_usual_begin(u, cur, n, interp)) return false;
    int32_t next = 0;
    bool in_order = true;
    const auto put = [&](int32_t t, __m512 v) {
        in_order = in_order && t == next;
        next = t + 16;
        alignas(64) float block[16];
        _mm512_store_ps(block, v);
        for (int32_t l = 0; l < 16 && t + l < n; ++l) out[t + l] = block[l];
    };
    if (interp)
        toolkit::env_usual_each<true>(u, n, put);
    else
        toolkit::env_usual_each<false>(u, n, put);
    toolkit::env_usual_end(u, cur, n);
    return in_order && next >= n; // every block, once, in ascending order
}
// The read of lane `lane` of 8 cursors planned together (env_window_plan8), then run
// (env_window_run, or with `steps` env_window_run_steps, its lane offsets kept from earlier reads
// of the same step as a renderer keeps them, or with `steps` and `blocks` env_window_run_blocks,
// four blocks whatever the count) and the cursor advanced as a renderer does; the other lanes hold
// other reads.
bool read_planned(toolkit::env_cursor *curs, const int32_t *n, int lane, bool interp, float *out,
                  toolkit::env_window_steps *steps, bool blocks) noexcept {
    const float *at[8];
    int32_t pos[8], step[8];
    const unsigned fit = interp ? toolkit::env_window_plan8<true>(curs, n, 0xff, at, pos, step)
                                : toolkit::env_window_plan8<false>(curs, n, 0xff, at, pos, step);
    if (!((fit >> lane) & 1)) return false;
    const auto put = [&](int32_t t, __m512 v) {
        alignas(64) float block[16];
        _mm512_store_ps(block, v);
        for (int32_t l = 0; l < 16 && t + l < n[lane]; ++l) out[t + l] = block[l];
    };
    if (steps != nullptr && blocks) {
        if (steps->step != step[lane]) toolkit::env_window_steps_set(*steps, step[lane]);
        const auto put_block = [&](auto b, __m512 v) { put(int32_t(16 * b), v); };
        if (interp)
            toolkit::env_window_run_blocks<true, 4>(at[lane], pos[lane], *steps, put_block);
        else
            toolkit::env_window_run_blocks<false, 4>(at[lane], pos[lane], *steps, put_block);
    } else if (steps != nullptr) {
        if (steps->step != step[lane]) toolkit::env_window_steps_set(*steps, step[lane]);
        if (interp)
            toolkit::env_window_run_steps<true>(at[lane], pos[lane], *steps, n[lane], put);
        else
            toolkit::env_window_run_steps<false>(at[lane], pos[lane], *steps, n[lane], put);
    } else if (interp) {
        toolkit::env_window_run<true>(at[lane], pos[lane], step[lane], n[lane], put);
    } else {
        toolkit::env_window_run<false>(at[lane], pos[lane], step[lane], n[lane], put);
    }
    curs[lane].offset += int64_t(n[lane]) * curs[lane].step;
    return true;
}
void steps_reset(toolkit::env_window_steps &steps) noexcept { toolkit::env_window_steps_set(steps, 0); }
TOOLKIT_TARGET_END

TEST(EnvReadInline, UsualReadGivesThePlainValuesWholeAndBlockByBlock) {
    if (toolkit::simd_supported() != toolkit::simd_level::avx512)
        GTEST_SKIP() << "no AVX-512 on this machine";
    std::vector<float> interp(2048);
    toolkit::interp_table_fill(interp.data());
    xorshift rng{0x2545f4914f6cdd1dull};
    auto next = [&] { return rng.next(); };
    auto uniform = [&](double lo, double hi) { return rng.uniform(lo, hi); };
    const int32_t lengths[] = {20, 32, 33, 34, 40, 1024, 3000};
    int usual = 0, planned = 0;
    // the reads of earlier rounds, beside each round's in the planned reads (their curves are gone:
    // only their plans are computed)
    std::vector<std::pair<toolkit::env_cursor, int32_t>> recent(8, {toolkit::env_cursor{}, 1});
    // the planned reads' lane offsets, kept across rounds while the step stays (every third round
    // repeats the round before's step)
    toolkit::env_window_steps kept;
    steps_reset(kept);
    float last_inc = 0.5f;
    for (int32_t round = 0; round < 400; ++round) {
        const int32_t frames = lengths[next() % (sizeof lengths / sizeof lengths[0])];
        std::vector<float> curve(static_cast<size_t>(frames));
        for (auto &f : curve) f = float(uniform(-2.0, 2.0));
        if (next() % 4 == 0) curve[next() % curve.size()] = std::nanf("");
        toolkit::env_table table{};
        table.samples[0] = curve.data();
        table.frames[0] = frames;
        // now and then a step far past any window (more than 2^31 in 16.16): only a read of one
        // sample fits it
        const bool huge = next() % 16 == 0;
        const float inc = huge                ? (next() % 2 ? 40000.5f : -40000.5f)
                          : next() % 3 == 0 ? last_inc
                                            : float(uniform(-2.2, 2.2)) * (next() % 3 == 0 ? 0.25f : 1.0f);
        last_inc = inc;
        const int32_t n = huge && next() % 2 ? 1 : 1 + int32_t(next() % 130);
        const float pos = next() % 2 ? float(uniform(0.0, double(frames)))
                                     : float(double(frames) - 1.0 - double(inc) * (n - 1) - uniform(0.0, 1.5));
        const bool with_interp = next() % 2 == 0;
        SCOPED_TRACE(testing::Message() << "frames " << frames << " pos " << pos << " inc " << inc
                                        << " n " << n << " interp " << with_interp);
        toolkit::env_cursor plain{};
        ASSERT_TRUE(toolkit::env_cursor_init(plain, table, 0, pos, inc));
        const toolkit::env_cursor start = plain;
        std::vector<float> want(static_cast<size_t>(n));
        toolkit::env_cursor_read(plain, n, with_interp, interp.data(), want.data(),
                                 toolkit::simd_level::reference);
        // the usual read: inside the frames, a step the 32-frame window holds, more than 32 frames
        const int64_t i0 = start.base + (start.offset >> 16);
        const int64_t i1 = start.base + ((start.offset + int64_t(n - 1) * start.step) >> 16);
        const bool inside = std::min(i0, i1) >= 0 &&
                            (with_interp ? std::max(i0, i1) < start.last : std::max(i0, i1) <= start.last);
        const bool expected = inside && std::abs(start.step) <= toolkit::env_fit_step &&
                              frames > (with_interp ? 32 : 31);
        for (auto read : {read_usual, read_blocks, read_each}) {
            toolkit::env_cursor cur = start;
            std::vector<float> got(size_t(n), -99.0f);
            const bool took = read(cur, n, with_interp, got.data());
            EXPECT_EQ(took, expected);
            if (!took) {
                EXPECT_EQ(cur.offset, start.offset); // declined: the cursor unchanged
                continue;
            }
            ++usual;
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            EXPECT_EQ(cur.offset, plain.offset);
        }
        // planned 8 at a time: this read in lane round % 8, the earlier rounds' reads around it
        for (const int mode : {0, 1, 2}) {
            toolkit::env_window_steps *steps = mode == 0 ? nullptr : &kept;
            SCOPED_TRACE(mode == 0 ? "env_window_run" : mode == 1 ? "env_window_run_steps" : "env_window_run_blocks");
            const int lane = int(round % 8);
            toolkit::env_cursor curs[8];
            int32_t counts[8];
            for (int l = 0; l < 8; ++l) {
                curs[l] = recent[size_t(l)].first;
                counts[l] = recent[size_t(l)].second;
            }
            curs[lane] = start;
            counts[lane] = n;
            std::vector<float> got(size_t(n), -99.0f);
            const bool fits = inside && n <= 64 &&
                              std::abs(start.step) * (n - 1) <= 31 * int64_t(65536) &&
                              frames > (with_interp ? 32 : 31);
            EXPECT_EQ(read_planned(curs, counts, lane, with_interp, got.data(), steps, mode == 2), fits);
            if (fits) {
                planned += mode == 0;
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
                EXPECT_EQ(curs[lane].offset, plain.offset);
            }
            recent[size_t(lane)] = {start, n};
        }
    }
    EXPECT_GT(usual, 100); // most of the reads are usual ones
    EXPECT_GT(planned, 30);
}

} // namespace

#endif
