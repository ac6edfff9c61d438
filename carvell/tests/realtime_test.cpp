// realtime_test.cpp: the perform routine allocates nothing, and gives the same output whether the
// host's vectors alias or not.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "carvell_test_support.h"

using grainhost::Atom;
using namespace carvell_test;

namespace {

TEST(CarvellRealtime, PerformAllocatesNothing) {
#if !GH_ALLOC_COUNTER
    GTEST_SKIP() << "allocation counting is off under the sanitizers";
#else
    rig r({Atom::sym("env"), Atom::lng(8)}, {3, 4});
    r.host.send(r.box, "poll", {Atom::lng(1)});
    std::vector<float> trig(size_t(vec), 0.0f);
    for (int i = 0; i < vec; i += 8) trig[size_t(i)] = 1.0f; // 8 grains per vector
    for (int v = 0; v < 20; ++v) r.run(trig, {{3, 5.0f}, {4, 0.75f}}); // warm-up
    alloc_counter::reset();
    for (int v = 0; v < 50; ++v) {
        float *in = r.host.input(r.box, 1);
        float *tr = r.host.input(r.box, 2);
        for (int s = 0; s < vec; ++s) {
            in[s] = ramp(r.time + s);
            tr[s] = trig[size_t(s)];
        }
        r.time += vec;
        {
            alloc_counter::counting on; // every allocation of this thread: host, external, new
            r.host.run_vector();
        }
        if (v == 10) r.host.send(r.box, "freeze", {Atom::lng(1)});
        if (v == 30) r.host.send(r.box, "clear");
    }
    EXPECT_EQ(alloc_counter::count(), 0);
    EXPECT_GT(r.busy_voices(), 0);
#endif
}

// The same patch, with every outlet sharing memory with the inlet of its number or not.
std::vector<float> render_scenario(bool alias) {
    rig r({Atom::sym("env"), Atom::lng(8)}, {3, 4, 5, 6, 7, 8}, alias);
    std::vector<float> all;
    for (int v = 0; v < 40; ++v) {
        std::vector<float> trig(size_t(vec), -0.5f);
        trig[size_t((v * 13) % vec)] = 1.0f;
        trig[size_t((v * 29 + 7) % vec)] = 0.25f;
        const float k = float(v % 7);
        r.run(trig, {{3, 2.0f + k}, {4, 0.5f + 0.25f * k}, {5, 0.8f}, {6, k < 3 ? -20.0f : 15.0f},
                     {7, 0.1f * k}, {8, 0.5f}});
        for (int q = 1; q <= 8; ++q) {
            const std::vector<float> o = r.out(q);
            all.insert(all.end(), o.begin(), o.end());
        }
    }
    return all;
}

TEST(CarvellRealtime, AliasedAndSeparateVectorsGiveTheSameOutput) {
    const std::vector<float> separate = render_scenario(false);
    const std::vector<float> aliased = render_scenario(true);
    ASSERT_EQ(separate.size(), aliased.size());
    int nonzero = 0;
    for (size_t i = 0; i < separate.size(); ++i) {
        ASSERT_EQ(separate[i], aliased[i]) << i;
        nonzero += separate[i] != 0.0f;
    }
    EXPECT_GT(nonzero, 1000);
}

} // namespace
