// alloc_test.cpp: no perform routine of brindel~ allocates. The thread's allocations are counted
// (testsupport/alloc_counter) around run_vector() after a warm-up; operator new reaches malloc
// too. Skipped under the sanitizers (address, thread), which replace the allocator.
#include "alloc_counter.h"
#include "brindel_test_support.h"

namespace brindel_test {
namespace {

using Alloc = Brindel;

TEST_F(Alloc, PerformAllocatesNothing) {
#if !GH_ALLOC_COUNTER
    GTEST_SKIP() << "the sanitizer replaces the allocator";
#else
    host.buffer_create("env", hann(1024));
    std::vector<BoxId> boxes;
    for (int outputs : {1, 2, 4, 6, 8}) {
        const BoxId b = make({L(outputs), S("env")});
        host.send(b, "poll", {L(1)});
        host.feed(b, 1);
        boxes.push_back(b);
    }
    host.dsp_start(44100.0f, 64);
    auto run = [&](int vectors) {
        for (int v = 0; v < vectors; ++v) {
            for (BoxId b : boxes) {
                float *t = host.input(b, 1);
                for (int i = 0; i < 64; ++i) t[i] = (i % 16) < 8 ? 1.0f : -1.0f;
                host.send(b, "grain", grain_args(1, 300, 0, 0.1f, 5, 0.3f, 0.5f, 0));
                host.send_bang(b);
            }
            if (v % 5 == 4) host.send(boxes[0], "clear");
            alloc_counter::counting on;
            host.run_vector();
        }
    };
    run(4); // warm-up
    alloc_counter::reset();
    run(40);
    EXPECT_EQ(alloc_counter::count(), 0);
    EXPECT_GT(busy_count(boxes[1]), 0);
#endif
}

} // namespace
} // namespace brindel_test
