// grain_test.cpp: the "grain" message of brindel~: slot order, limits, the values a voice receives,
// the usage line, "clear" against queued grains, non-finite and out-of-range arguments, pan gains.
//
// A grain of 0 Hz with phase 0.25 on an envelope of ones outputs exactly its amplitude at every
// sample: that makes the number of sounding grains visible in the output.
#include <bit>
#include <cmath>

#include "brindel_test_support.h"
#include "toolkit/pan.h"

namespace brindel_test {
namespace {

class Grain : public Brindel {
protected:
    void SetUp() override {
        host.buffer_create("env", ones(1024));
        box = make({L(1), S("env")});
        x = rec(box);
        start(1000.0f, 64); // 1000 Hz: one millisecond is one sample
    }
    void grain(float delay, float freq, float phase, float amp, float length, float pan = 0.0f,
               float dist = 1.0f, float env = 0.0f) {
        host.send(box, "grain", grain_args(delay, freq, phase, amp, length, pan, dist, env));
    }
    BoxId box = 0;
    t_brindel *x = nullptr;
};

TEST_F(Grain, TakesSlotsFromTheTopAndDropsWhenFull) {
    for (int i = 0; i < 64; ++i) grain(0, 0, 0.25f, 1, 1000);
    host.run_vector();
    EXPECT_EQ(busy_count(box), 63);
    EXPECT_EQ(x->voice_busy[0].load(), 0);
    EXPECT_EQ(x->voice_busy[63].load(), 1);
    EXPECT_EQ(out(box, 1)[0], 63.0f); // the 64th grain was dropped, silently
    EXPECT_TRUE(host.console_text(box).empty());

    grain(0, 0, 0.25f, 1, 1000);
    host.run_vector();
    EXPECT_EQ(busy_count(box), 63);
}

TEST_F(Grain, FirstGrainsTakeSixtyThreeThenSixtyTwo) {
    grain(0, 0, 0.25f, 1, 1000);
    host.run_vector();
    EXPECT_EQ(x->voice_busy[63].load(), 1);
    grain(0, 0, 0.25f, 1, 10);
    host.run_vector();
    EXPECT_EQ(x->voice_busy[62].load(), 0); // 10 samples: ended in its first vector
    EXPECT_EQ(x->voice_remaining[62], 0);
    grain(0, 0, 0.25f, 1, 1000); // a freed slot is claimed again, from its new parameters only
    grain(0, 0, 0.25f, 1, 1000);
    host.run_vector();
    EXPECT_EQ(x->voice_remaining[62], 1000 - 64);
    EXPECT_EQ(x->voice_busy[61].load(), 1);
    EXPECT_EQ(busy_count(box), 3);
}

TEST_F(Grain, NvoicesBoundsTheSearch) {
    host.send(box, "nvoices", {L(4)});
    for (int i = 0; i < 5; ++i) grain(0, 0, 0.25f, 1, 1000);
    host.run_vector();
    for (int v = 1; v <= 4; ++v) EXPECT_EQ(x->voice_busy[v].load(), 1) << v;
    EXPECT_EQ(busy_count(box), 4);

    // a burst larger than the pool between two vectors fills all 511 voices
    host.send(box, "clear");
    host.send(box, "nvoices", {L(511)});
    for (int i = 0; i < 600; ++i) grain(0, 0, 0.25f, 1, 1000);
    host.run_vector();
    EXPECT_EQ(busy_count(box), 511);

    // in one vector's queue: each request searches below its own limit (nvoices n: slots up to
    // n), from the top, past the slots that are busy (earlier grains) and into the ones still free
    // below and above them
    host.send(box, "clear");
    host.run_vector();
    host.send(box, "nvoices", {L(20)});
    grain(0, 0, 0.25f, 1, 1000); // 20
    grain(0, 0, 0.25f, 1, 1000); // 19
    host.run_vector();
    grain(0, 0, 0.25f, 1, 1000); // 18
    host.send(box, "nvoices", {L(30)});
    grain(0, 0, 0.25f, 1, 1000); // 30
    grain(0, 0, 0.25f, 1, 1000); // 29
    host.send(box, "nvoices", {L(20)});
    grain(0, 0, 0.25f, 1, 1000); // 17
    host.send(box, "nvoices", {L(31)});
    grain(0, 0, 0.25f, 1, 1000); // 31
    host.send(box, "nvoices", {L(3)});
    for (int i = 0; i < 5; ++i) grain(0, 0, 0.25f, 1, 1000); // 3, 2, 1, then none twice
    host.send(box, "nvoices", {L(30)});
    grain(0, 0, 0.25f, 1, 1000); // 28
    grain(0, 0, 0.25f, 1, 1000); // 27
    host.run_vector();
    std::vector<int> busy;
    for (int v = 0; v < brindel_voices; ++v)
        if (x->voice_busy[v].load() != 0) busy.push_back(v);
    EXPECT_EQ(busy, (std::vector<int>{1, 2, 3, 17, 18, 19, 20, 27, 28, 29, 30, 31}));

    const struct {
        int32_t n, limit;
    } cases[] = {{0, 2}, {-3, 2}, {10, 11}, {511, 512}, {512, 512}, {5000, 512}};
    for (const auto &c : cases) {
        host.send(box, "nvoices", {L(c.n)});
        EXPECT_EQ(x->g.voice_limit.load(), c.limit) << c.n;
    }
}

TEST_F(Grain, UsageLineForFewerThanEightArguments) {
    Atoms seven = grain_args(0, 0, 0.25f, 1, 100, 0, 1, 0);
    seven.pop_back();
    host.send(box, "grain", seven);
    host.run_vector();
    EXPECT_EQ(host.console_text(box),
              std::vector<std::string>{"brindel~ : grain args are <delay(ms)> <freq> <phase> <amp> "
                                       "<length> <pan> <dist> <envbuffer>"});
    EXPECT_EQ(busy_count(box), 0);

    Atoms nine = grain_args(0, 0, 0.25f, 1, 100, 0, 1, 0);
    nine.push_back(L(7));
    host.send(box, "grain", nine);
    host.run_vector();
    EXPECT_EQ(busy_count(box), 1);
}

TEST_F(Grain, SymbolsReadAsZero) {
    Atoms args = grain_args(0, 0, 0.25f, 0.5f, 100, 0, 1, 0);
    args[1] = S("fast"); // frequency 0: a constant 1.0 at phase 0.25
    host.send(box, "grain", args);
    host.run_vector();
    for (float v : out(box, 1)) ASSERT_EQ(v, 0.5f);
}

TEST_F(Grain, ClearDropsEarlierRequestsOnly) {
    grain(0, 0, 0.25f, 1, 100);
    host.send(box, "clear");
    host.run_vector();
    EXPECT_EQ(busy_count(box), 0);
    EXPECT_EQ(out(box, 1)[0], 0.0f);

    host.send(box, "panic");
    grain(0, 0, 0.25f, 1, 100);
    host.run_vector();
    EXPECT_EQ(busy_count(box), 1);
    EXPECT_EQ(out(box, 1)[0], 1.0f);

    host.send(box, "clear"); // frees sounding grains at the next vector
    host.run_vector();
    EXPECT_EQ(busy_count(box), 0);
    EXPECT_EQ(out(box, 1)[0], 0.0f);
}

TEST_F(Grain, NonFiniteArgumentsStartNothing) {
    const float inf = INFINITY, nan = NAN;
    const Atoms bad[] = {
        grain_args(nan, 0, 0.25f, 1, 100, 0, 1, 0), grain_args(0, inf, 0.25f, 1, 100, 0, 1, 0),
        grain_args(0, 0, nan, 1, 100, 0, 1, 0),     grain_args(0, 0, 0.25f, -inf, 100, 0, 1, 0),
        grain_args(0, 0, 0.25f, 1, nan, 0, 1, 0),   grain_args(0, 0, 0.25f, 1, 100, inf, 1, 0),
        grain_args(0, 0, 0.25f, 1, 100, 0, nan, 0),
    };
    for (const auto &args : bad) host.send(box, "grain", args);
    host.run_vector();
    EXPECT_EQ(busy_count(box), 0);
    for (float v : out(box, 1)) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(host.console_text(box).empty());
}

TEST_F(Grain, DelaysAndLengthsAreBounded) {
    grain(-50, 0, 0.25f, 1, 3);            // negative delay: at once
    grain(3e9f, 0, 0.25f, 1, 3);           // delay beyond 32 bits: saturates
    grain(0, 0, 0.25f, 1, 3e38f);          // length beyond 32 bits: saturates
    host.run_vector();
    EXPECT_EQ(x->voice_delay[63], 0);
    EXPECT_EQ(x->voice_remaining[63], 0); // three samples rendered
    EXPECT_EQ(x->voice_busy[63].load(), 0);
    EXPECT_EQ(x->voice_delay[62], INT32_MAX - 64);
    EXPECT_EQ(x->voice_remaining[61], INT32_MAX - 64);
    const auto o = out(box, 1);
    EXPECT_EQ(o[0], 2.0f);
    EXPECT_EQ(o[3], 1.0f);
}

TEST_F(Grain, EnvelopeSlotArgument) {
    host.buffer_create("half", std::vector<float>(16, 0.5f));
    host.send(box, "setenv", {L(2), S("half")});
    host.run_vector(); // the refresh binds slot 2
    const struct {
        float env;
        int32_t slot;
        float value;
    } cases[] = {{2.7f, 2, 0.5f}, {5.0f, 0, 1.0f}, {99.0f, 0, 1.0f}, {-3.0f, 0, 1.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        grain(0, 0, 0.25f, 1, 10, 0, 1, c.env);
        host.run_vector();
        EXPECT_EQ(x->voice_env_slot[63], c.slot);
        EXPECT_EQ(out(box, 1)[0], c.value);
    }
}

// A "grain" message takes its slot and frame count from the table as the last refresh left it: a
// buffer~ replaced, created or deleted in the same batch of messages reaches the table only at the
// refresh of the vector that starts the grain.
TEST_F(Grain, SeesTheTableAsTheLastRefreshLeftIt) {
    host.buffer_create("two", std::vector<float>(32, 0.25f));
    host.send(box, "setenv", {L(2), S("two")});
    host.send(box, "setenv", {L(3), S("later")}); // no such buffer~ yet
    host.run_vector(); // slot 0: 1024 frames; slot 2: 32; slot 3 unbound

    // one batch: every buffer~ changes, then three grains
    host.buffer_replace("env", ones(16));
    host.buffer_create("later", std::vector<float>(8, 0.5f));
    host.buffer_delete("two");
    grain(0, 0, 0.25f, 1, 100, 0, 1, 0); // voice 63
    grain(0, 0, 0.25f, 1, 100, 0, 1, 3); // voice 62
    grain(0, 0, 0.25f, 1, 100, 0, 1, 2); // voice 61
    host.run_vector();
    // replaced: the old frame count
    EXPECT_EQ(x->voice_env_slot[63], 0);
    EXPECT_EQ(x->voice_env_inc[63], 1023.0f / 100.0f);
    // bound only in this batch: slot 0, as unbound at the last refresh
    EXPECT_EQ(x->voice_env_slot[62], 0);
    EXPECT_EQ(x->voice_env_inc[62], 1023.0f / 100.0f);
    // deleted in this batch: bound at the last refresh, so slot 2 with its 32 frames; this vector's
    // refresh drops the slot and the grain ends without a sample
    EXPECT_EQ(x->voice_env_slot[61], 2);
    EXPECT_EQ(x->voice_env_inc[61], 31.0f / 100.0f);
    EXPECT_EQ(x->voice_busy[61].load(), 0);
    EXPECT_EQ(out(box, 1)[0], 2.0f); // the two grains on slot 0 (ones, reads clamped to 16 frames)

    // the next batch sees this vector's refresh
    grain(0, 0, 0.25f, 1, 100, 0, 1, 3);
    grain(0, 0, 0.25f, 1, 100, 0, 1, 0);
    host.run_vector();
    EXPECT_EQ(x->voice_env_slot[61], 3);
    EXPECT_EQ(x->voice_env_inc[61], 7.0f / 100.0f);
    EXPECT_EQ(x->voice_env_inc[60], 15.0f / 100.0f);
    EXPECT_EQ(out(box, 1)[0], 3.5f);
}

// Slot 0's buffer~ deleted in the batch of a "grain": the grain is set up against the last refresh
// (1024 frames), then waits through the silent vectors with the other voices, and sounds once slot
// 0 has a buffer~ again.
TEST_F(Grain, QueuedDuringSilenceWaitsWithTheOldFrameCount) {
    host.run_vector();
    host.buffer_delete("env");
    grain(0, 0, 0.25f, 1, 100);
    host.run_vector(); // refresh 0: silent, nothing advances
    EXPECT_EQ(out(box, 1)[0], 0.0f);
    EXPECT_EQ(x->voice_busy[63].load(), 1);
    EXPECT_EQ(x->voice_remaining[63], 100);
    EXPECT_EQ(x->voice_env_inc[63], 1023.0f / 100.0f);
    grain(0, 0, 0.25f, 1, 100); // during the silence: the table is still as the last full refresh
    host.run_vector();
    EXPECT_EQ(x->voice_env_inc[62], 1023.0f / 100.0f);
    host.buffer_create("env", ones(4));
    host.run_vector();
    EXPECT_EQ(out(box, 1)[0], 2.0f);
    EXPECT_EQ(x->voice_remaining[63], 100 - 64);
}

TEST_F(Grain, VoiceFieldsAtStandardRate) {
    // the values a grain receives at 44100 Hz with a 1024-frame envelope
    host.dsp_start(44100.0f, 64);
    grain(10, 440, 0.0f, 1, 100);
    grain(10, 440, -0.25f, 1, -100);
    grain(10, 440, 0.75f, 1, -100);
    host.run_vector();
    EXPECT_EQ(x->voice_delay[63], 441 - 64);
    EXPECT_EQ(x->voice_remaining[63], 4410);
    EXPECT_EQ(x->voice_env_inc[63], 1023.0f / 4410.0f);
    EXPECT_EQ(x->voice_env_pos[63], 0.0f);
    EXPECT_EQ(x->voice_remaining[62], 4410);
    EXPECT_EQ(x->voice_env_inc[62], -1023.0f / 4410.0f);
    EXPECT_EQ(x->voice_env_pos[62], 1023.0f);
    // phase -0.25 starts the oscillator where phase 0.75 does
    EXPECT_EQ(x->voice_osc_coef[62], x->voice_osc_coef[61]);
    EXPECT_EQ(x->voice_osc_y1[62], x->voice_osc_y1[61]);
    EXPECT_EQ(x->voice_osc_y2[62], x->voice_osc_y2[61]);
    EXPECT_NE(x->voice_osc_y1[62], x->voice_osc_y1[63]);
}

TEST(GrainPan, GainsPerOutputFromTheGrainsPanAndDist) {
    grainhost::Host host;
    host.buffer_create("env", ones(64));
    const float r = std::sqrt(0.5f);
    const struct {
        int outputs;
        float pan, dist;
        std::vector<float> gains;
    } cases[] = {
        {2, 0.0f, 1.0f, {1, 0}},          {2, 0.5f, 1.0f, {0, 1}},
        {2, 0.25f, 1.0f, {r, r}},         {2, 0.3f, 0.0f, {r, r}},
        {4, 0.25f, 1.0f, {0, 1, 0, 0}},   {4, 0.125f, 1.0f, {r, r, 0, 0}},
        {4, -0.3f, 2.0f, {1, 0, 0, 0}},   {8, 0.6f, 0.0f, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        {6, 1.5f, 1.0f, {0, 0, 0, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.outputs << " outputs, pan " << c.pan);
        auto box = host.create("brindel~", {Atom::lng(c.outputs), Atom::sym("env")});
        ASSERT_TRUE(box);
        host.dsp_start(1000.0f, 16);
        host.send(*box, "grain", grain_args(0, 0, 0.25f, 1, 10, c.pan, c.dist, 0));
        host.run_vector();
        for (int o = 0; o < c.outputs; ++o) {
            // the law rounds its positions to 32-bit floats: a zero of the closed form may be ~2^-11
            EXPECT_NEAR(host.output(*box, o + 1)[0], c.gains[size_t(o)], 1e-3) << "output " << o + 1;
            EXPECT_EQ(host.output(*box, o + 1)[9], host.output(*box, o + 1)[0]);
            EXPECT_EQ(host.output(*box, o + 1)[10], 0.0f); // the grain has ended
        }
        host.destroy(*box);
    }
}

// A request's phase is taken modulo 1 as fmod does it (the sign of the phase kept, then raised into
// [0, 1)), computed as x - trunc(x) with the sign of x: the phase and the oscillator's start values
// keep fmod's bits for phases of both signs, whole, huge, tiny and signed zeros. The values the
// message thread prepares are the same bits, and a request prepared at another rate is computed
// again at the box's rate.
TEST_F(Grain, PhaseRemainderKeepsTheBitsOfFmod) {
    std::vector<float> phases = {0.0f, -0.0f, 0.25f, -0.25f, 1.0f, -1.0f, -2.0f, 3.5f, -3.5f, 0.99999994f,
                                 -0.99999994f, 1e-40f, -1e-40f, 1e-30f, -1e-30f, 8388607.5f, -8388607.5f,
                                 16777216.0f, -3e38f, 3e38f, 1.0000001f, -1.0000001f};
    for (int i = -200; i <= 200; ++i) phases.push_back(float(i) * 0.0173f);
    const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    for (float ph : phases) {
        brindel::grain_request r{};
        r.freq = 123.0f;
        r.phase = ph;
        r.amp = 1.0f;
        r.length_ms = 10.0f;
        r.dist = 1.0f;
        r.voice_limit = brindel_voices;
        const double p = std::fmod(double(ph), 1.0);
        brindel::grain_setup want{};
        want.freq = 123.0f;
        want.phase = float(p < 0.0 ? p + 1.0 : p);
        ASSERT_TRUE(brindel::grain_osc_setup(want, x->g.sample_rate));

        brindel::grain_request prepared = r, stale = r;
        brindel::grain_request_prepare(x, prepared);
        brindel::grain_request_prepare(x, stale);
        stale.osc_rate = 2.0f * x->g.sample_rate; // prepared before a "dsp" at another rate
        stale.osc_y1 = stale.osc_y2 = stale.osc_coef = 7.0f;
        for (const brindel::grain_request *q : {&r, &prepared, &stale}) {
            brindel::grain_setup gs{};
            ASSERT_TRUE(brindel::grain_request_setup(x, *q, gs)) << ph;
            EXPECT_EQ(bits(gs.phase), bits(want.phase)) << ph;
            EXPECT_EQ(bits(gs.osc_coef), bits(want.osc_coef)) << ph;
            EXPECT_EQ(bits(gs.osc_y1), bits(want.osc_y1)) << ph;
            EXPECT_EQ(bits(gs.osc_y2), bits(want.osc_y2)) << ph;
        }
    }
}

// A grain requested before the box's rate changes starts with the oscillator of the new rate, and
// with the gains of its pan and dist, as one requested after the change does.
TEST(GrainPrepared, RateChangeBetweenRequestAndStart) {
    grainhost::Host host;
    host.buffer_create("env", ones(64));
    auto box = host.create("brindel~", {Atom::lng(8), Atom::sym("env")});
    ASSERT_TRUE(box);
    auto *x = static_cast<t_brindel *>(host.object(*box));
    host.dsp_start(44100.0f, 64);
    host.send(*box, "grain", grain_args(0, 440.0f, 0.3f, 1, 10, 0.37f, 0.8f, 0));
    host.dsp_stop();
    host.dsp_start(48000.0f, 64);
    host.run_vector();
    int32_t slot = 0;
    for (int32_t s = 1; s < brindel_voices; ++s)
        if (x->voice_busy[s].load() != 0) slot = s;
    ASSERT_NE(slot, 0);
    brindel::grain_setup want{};
    want.freq = 440.0f;
    want.phase = 0.3f;
    ASSERT_TRUE(brindel::grain_osc_setup(want, 48000.0));
    float gains[8];
    ASSERT_EQ(toolkit::pan_gains(8, 0.37f, 0.8f, false, gains), 8);
    // one vector rendered: compare the coefficient (fixed) and the gains
    EXPECT_EQ(x->voice_osc_coef[slot], want.osc_coef);
    for (int o = 0; o < 8; ++o) EXPECT_EQ(x->voice_gain[o][slot], gains[o]) << "output " << o + 1;
}

// One output step from the pan (1/6) the law gives exactly 0: six outputs at pan 2/6, spread 1 sound
// on output 3 alone (output 4 had 2.4e-4 when 3s was a float product).
TEST(GrainPan, SixOutputsOneStepAwayAreSilent) {
    grainhost::Host host;
    host.buffer_create("env", ones(64));
    auto box = host.create("brindel~", {Atom::lng(6), Atom::sym("env")});
    ASSERT_TRUE(box);
    host.dsp_start(1000.0f, 16);
    for (float dist : {1.0f, 2.0f}) {
        host.send(*box, "grain", grain_args(0, 0, 0.25f, 1, 10, 2.0f / 6.0f, dist, 0));
        host.run_vector();
        for (int o = 0; o < 6; ++o)
            EXPECT_EQ(host.output(*box, o + 1)[0], o == 2 ? 1.0f : 0.0f) << "output " << o + 1;
    }
}

} // namespace
} // namespace brindel_test
