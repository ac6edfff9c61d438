// The shadow copy of a Pd array (pd/src/shadow.h), without Pd: what one tick copies, how a large
// array converges over ticks, and non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#define EXT_HOST_NO_USING
#include "ext_host.h"
extern "C" {
#include "m_pd.h"
}
#include "shadow.h"

namespace {

std::vector<t_word> words(int n, float offset) {
    std::vector<t_word> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        w[static_cast<size_t>(i)].w_index = -1; // the other half of each word must not leak in
        w[static_cast<size_t>(i)].w_float = offset + float(i);
    }
    return w;
}

TEST(Shadow, AnArrayUpToTheWindowIsCopiedWholeEveryTick) {
    for (int n : {1, 3, 4, 5, 1024, pdshadow::sync_window}) {
        const std::vector<t_word> src = words(n, 0.5f);
        std::vector<float> dst(static_cast<size_t>(n), -7.0f);
        EXPECT_EQ(pdshadow::copy_window(src.data(), dst.data(), n, 0), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(dst[size_t(i)], 0.5f + float(i)) << n << " frames, frame " << i;
    }
}

TEST(Shadow, ALargerArrayRollsThroughInWindowsAndWraps) {
    const int n = 3 * pdshadow::sync_window + 5;
    const std::vector<t_word> src = words(n, 1.0f);
    std::vector<float> dst(static_cast<size_t>(n), 0.0f);
    int cursor = 0;
    for (int tick = 0; tick < 4; ++tick) {
        const int before = cursor;
        cursor = pdshadow::copy_window(src.data(), dst.data(), n, cursor);
        EXPECT_EQ(cursor, tick < 3 ? before + pdshadow::sync_window : 0) << "tick " << tick;
        // everything up to the cursor is copied, nothing beyond it yet
        const int done = tick < 3 ? cursor : n;
        EXPECT_EQ(dst[size_t(done - 1)], 1.0f + float(done - 1));
        if (done < n) {
            EXPECT_EQ(dst[size_t(done)], 0.0f);
        }
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(dst[size_t(i)], 1.0f + float(i));
    EXPECT_EQ(pdshadow::copy_window(src.data(), dst.data(), n, n + 3), pdshadow::sync_window); // a stale cursor restarts
}

TEST(Shadow, NonFiniteValuesAreCopiedAsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {nan, 0.25f, inf, -inf, -0.5f, 3e38f, -nan, 1e-40f, inf, 0.75f, nan};
    std::vector<t_word> src(in.size());
    for (size_t i = 0; i < in.size(); ++i) src[i].w_float = in[i];
    for (size_t from = 0; from < 4; ++from) { // the vector loop and the tail both
        std::vector<float> dst(in.size(), 9.0f);
        pdshadow::copy_words(src.data(), dst.data(), int(from), int(in.size() - from));
        for (size_t i = 0; i < in.size(); ++i) {
            if (i < from) {
                EXPECT_EQ(dst[i], 9.0f);
            } else if (std::isfinite(in[i])) {
                EXPECT_EQ(dst[i], in[i]) << i;
            } else {
                EXPECT_EQ(dst[i], 0.0f) << i;
            }
        }
    }
}

} // namespace
