// render_test.cpp: the fast rendering paths of brindel~ against the per-voice reference.
//
// A box supplies the envelope table and the interpolation weights; the voices are written straight
// into its record and rendered by render_voices (linked from brindel_render, not through the box's
// perform routine) at every level this machine runs. Each level must leave the same output bytes
// and the same voice records as the reference, vector after vector.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "brindel_test_support.h"

namespace brindel_test {
namespace {

using toolkit::simd_level;

// The parts of a voice record a vector changes, for a byte comparison.
struct voices_state {
    std::vector<int32_t> busy, delay, remaining;
    std::vector<float> y1, y2, env_pos;

    bool operator==(const voices_state &) const = default;
};

// Deterministic numbers for the voice parameters.
struct rng {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 32);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() >> 8) / 16777216.0f; }
    int below(int n) { return int(next() % uint32_t(n)); }
};

// Envelope slots of the test box.
constexpr int env_hann = 0, env_tiny = 1, env_wild = 2, env_unbound = 40;

struct voice_plan {
    int slot;
    int env_slot = env_hann;
    float freq = 440.0f, phase = 0.0f, amp = 0.5f;
    float length = 300.0f; // samples
    int dir = 1;
    float pan = 0.0f, dist = 1.0f;
    int delay = 0;
    float inc_scale = 1.0f; // > 1: the reads overshoot the envelope and are clamped
};

struct render_case {
    const char *what;
    int outputs;
    int n;
    bool interp;
    int vectors;
    int32_t limit;
    std::function<std::vector<voice_plan>(rng &)> voices;
};

// Voices in the given slots with varied parameters: delays within and beyond the first vector,
// lengths ending inside vectors, pans around the ring.
std::vector<voice_plan> varied(rng &r, const std::vector<int> &slots, int n) {
    std::vector<voice_plan> v;
    for (int s : slots) {
        voice_plan p;
        p.slot = s;
        p.freq = r.uniform(20.0f, 12000.0f);
        p.phase = r.uniform(0.0f, 1.0f);
        p.amp = r.uniform(-1.0f, 1.0f);
        p.length = float(1 + r.below(4 * n + 10)) + r.uniform(0.0f, 1.0f);
        p.delay = r.below(3 * n + 2);
        p.pan = r.uniform(0.0f, 1.0f);
        p.dist = r.uniform(0.2f, 2.0f);
        p.dir = r.below(4) == 0 ? -1 : 1;
        v.push_back(p);
    }
    return v;
}

std::vector<int> first_slots(int count, int stride = 1);

// Amplitude 1 (and -1 in some), on the wild envelope in every other voice, low frequencies in some
// so that y comes near 0: the renderers' shortcut for amplitude 1 against the reference.
std::vector<voice_plan> unit_amp(rng &r, int n) {
    auto v = varied(r, first_slots(40), n);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].amp = i % 5 == 4 ? -1.0f : 1.0f;
        if (i % 2 == 0) v[i].env_slot = env_wild;
        if (i % 3 == 0) v[i].freq = 1.0f;
    }
    return v;
}

// W1's kind of voices: long grains on the 1024-frame envelope (steps of about a frame per sample
// or less, so the envelope reads are the usual ones), 120 of them (15 vectors of 8 lanes),
// starting and ending all along the vectors (partial voices beside whole ones), amplitude exactly
// 1 in most and -1 or any other in the rest, so one batch mixes both ways of forming the values.
std::vector<voice_plan> long_grains(rng &r) {
    auto v = varied(r, first_slots(120), 64);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].length = 100.0f + float(r.below(1400)) + r.uniform(0.0f, 1.0f);
        v[i].delay = r.below(1500);
        v[i].amp = i % 4 == 3 ? r.uniform(-1.0f, 1.0f) : i % 9 == 4 ? -1.0f : 1.0f;
        v[i].dir = i % 11 == 5 ? -1 : 1;
    }
    return v;
}

std::vector<int> first_slots(int count, int stride) {
    std::vector<int> s;
    for (int i = 0; i < count; ++i) s.push_back(1 + i * stride);
    return s;
}

const std::vector<int> gappy = {1, 2, 3, 7, 8, 62, 63, 64, 65, 127, 128, 129, 200, 301, 302, 450, 510, 511};

class Render : public Brindel {
protected:
    void open(int outputs, int n_) {
        host.buffer_create("hann", hann(1024));
        host.buffer_create("tiny", {0.25f, 1.0f});
        std::vector<float> wild = hann(64);
        wild[10] = std::numeric_limits<float>::quiet_NaN();
        // a NaN of each sign: the NaNs that arm64's operations make are positive, x86-64's negative
        wild[40] = -std::numeric_limits<float>::quiet_NaN();
        wild[50] = 2.0e-36f; // times a small y: a product below the normal floats
        wild[51] = 1.0e-40f; // a denormal frame
        wild[20] = std::numeric_limits<float>::infinity();
        wild[30] = -std::numeric_limits<float>::infinity();
        wild[63] = 3.0e38f;
        host.buffer_create("wild", wild);
        box = make({L(outputs), S("hann")});
        x = rec(box);
        host.send(box, "setenv", {L(env_tiny), S("tiny")});
        host.send(box, "setenv", {L(env_wild), S("wild")});
        start(44100.0f, n_);
        host.run_vector(); // binds the envelope slots
        ASSERT_EQ(x->g.env.frames[env_wild], 64);
    }

    void place(const std::vector<voice_plan> &plans) {
        for (const voice_plan &p : plans) {
            brindel::grain_setup gs{};
            gs.freq = p.freq;
            gs.phase = p.phase;
            ASSERT_TRUE(brindel::grain_osc_setup(gs, x->g.sample_rate));
            gs.amp = p.amp;
            gs.length = p.length;
            gs.env_slot = p.env_slot;
            const int32_t frames = p.env_slot == env_unbound ? 16 : x->g.env.frames[p.env_slot];
            brindel::grain_env_setup(gs, frames, p.dir);
            gs.env_inc *= p.inc_scale;
            gs.pan = p.pan;
            gs.dist = p.dist;
            gs.delay = p.delay;
            brindel::grain_start(x, p.slot, gs);
        }
    }

    voices_state state() const {
        voices_state s;
        for (int v = 0; v < brindel_voices; ++v) {
            s.busy.push_back(x->voice_busy[v].load());
            s.delay.push_back(x->voice_delay[v]);
            s.remaining.push_back(x->voice_remaining[v]);
            s.y1.push_back(x->voice_osc_y1[v]);
            s.y2.push_back(x->voice_osc_y2[v]);
            s.env_pos.push_back(x->voice_env_pos[v]);
        }
        return s;
    }

    void restore(const voices_state &s) {
        for (int v = 0; v < brindel_voices; ++v) {
            x->voice_busy[v].store(s.busy[size_t(v)]);
            x->voice_delay[v] = s.delay[size_t(v)];
            x->voice_remaining[v] = s.remaining[size_t(v)];
            x->voice_osc_y1[v] = s.y1[size_t(v)];
            x->voice_osc_y2[v] = s.y2[size_t(v)];
            x->voice_env_pos[v] = s.env_pos[size_t(v)];
        }
    }

    // Renders `vectors` vectors at `level` from the current voices; returns every output sample
    // (vector by vector, output by output).
    std::vector<float> run(const render_case &c, simd_level level) {
        std::vector<std::vector<float>> outs(size_t(c.outputs), std::vector<float>(size_t(c.n)));
        std::vector<t_sample *> ptr;
        for (auto &o : outs) ptr.push_back(o.data());
        std::vector<float> all;
        toolkit::simd_select(level); // the envelope reads take the same level, as in the external
        for (int v = 0; v < c.vectors; ++v) {
            for (auto &o : outs) std::fill(o.begin(), o.end(), 0.0f);
            brindel::render_voices(x, c.outputs, ptr.data(), c.n, c.limit, c.interp, level);
            for (auto &o : outs) all.insert(all.end(), o.begin(), o.end());
        }
        toolkit::simd_select(toolkit::simd_supported());
        return all;
    }

    BoxId box = 0;
    t_brindel *x = nullptr;
};

std::vector<simd_level> fast_levels() {
    std::vector<simd_level> levels;
    for (int l = int(simd_level::sse2); l <= int(simd_level::neon); ++l)
        if (toolkit::simd_select(simd_level(l)) == simd_level(l)) levels.push_back(simd_level(l));
    toolkit::simd_select(toolkit::simd_supported());
    return levels;
}

// Voices over the three envelopes (hann: 1024 frames, wild: 64, tiny: 2) with increments from
// the grain's own up to 37 times it.
std::vector<voice_plan> stepped(rng &r, int n) {
    auto v = varied(r, first_slots(48), n);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].env_slot = i % 6 == 0 ? env_tiny : i % 6 == 1 ? env_wild : env_hann;
        v[i].inc_scale = 1.0f + float((i % 7) * (i % 7));
    }
    return v;
}

// Voices of every kind for the reads in voice lanes (vectors of up to 16 samples at AVX2): the
// three envelopes (frames far apart from each other), increments far beyond 256 frames per sample
// and positions beyond 2^28 frames (lane states that cannot be exact: a cursor reads), backward
// grains (their first read clamps), grains starting and ending inside vectors.
std::vector<voice_plan> lane_mix(rng &r, int n, int count) {
    auto v = varied(r, first_slots(count), n);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].env_slot = i % 3 == 0 ? env_wild : i % 7 == 1 ? env_tiny : env_hann;
        if (i % 5 == 0) v[i].inc_scale = 1.0e6f;
        if (i % 5 == 1) v[i].inc_scale = 300.0f;
        if (i % 4 == 2) v[i].amp = 1.0f;
    }
    return v;
}

// Busy slots mostly side by side (runs of every length up to 40, across the 64-slot words of the
// busy set and past one batch), the usual case of the fast bookkeeping, which takes four voices in
// a row at once: inside the runs, voices that wait (a delay) or end in the vector, envelope slots
// that change every few voices or are gone, lengths of a vector or less.
std::vector<voice_plan> side_by_side(rng &r, int n) {
    std::vector<int> slots;
    for (int s = 1; s < 300; ++s)
        if (s % 41 != 0 && s % 13 != 7 && s != 62 && s != 128) slots.push_back(s);
    auto v = varied(r, slots, n);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].length = float(n * (1 + r.below(12))) + r.uniform(0.0f, 1.0f);
        if (i % 17 == 3) v[i].length = float(1 + r.below(n + 1)); // ends in its first vector
        v[i].delay = i % 6 == 1 ? r.below(3 * n) : 0;
        v[i].env_slot = (i / 5) % 4 == 1 ? env_wild : i % 23 == 9 ? env_unbound : env_hann;
        v[i].amp = i % 3 == 0 ? r.uniform(-1.0f, 1.0f) : 1.0f;
        v[i].dir = i % 10 == 4 ? -1 : 1;
    }
    return v;
}

// Voices with one or two samples in a vector of one pass, whose state after it comes from their
// row (SSE2 and AVX2 take the others' from the oscillators' last two samples): grains that start
// on the vector's last sample or the one before (a delay of n - 1 or n - 2), grains of one or two
// samples, beside long ones; slots side by side in runs longer than 8 (the state loaded 8 or 4
// voices at a time) broken by holes (gathered).
std::vector<voice_plan> short_parts(rng &r, int n) {
    std::vector<int> slots;
    for (int s = 1; s < 140; ++s)
        if (s % 29 != 11 && s != 64) slots.push_back(s);
    auto v = varied(r, slots, n);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].length = float(n * (2 + r.below(6))) + r.uniform(0.0f, 1.0f);
        v[i].delay = 0;
        switch (i % 5) {
        case 0: v[i].delay = n - 1 + n * r.below(3); break;
        case 1: v[i].delay = n - 2 + n * r.below(3); break;
        case 2: v[i].length = 1.0f + float(r.below(2)) + r.uniform(0.0f, 0.5f); break;
        default: break;
        }
        v[i].amp = i % 3 == 0 ? r.uniform(-1.0f, 1.0f) : 1.0f;
    }
    return v;
}

// W1's cloud: one grain length (so one envelope step) on the 1024-frame envelope, starts spread
// over many vectors, amplitude exactly 1 in most: whole voices side by side with the same step,
// which AVX-512 reads two at a time into the output sums at vectors of up to 16 samples.
std::vector<voice_plan> one_length(rng &r, int n) {
    auto v = varied(r, first_slots(100), n);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].length = float(40 * n) + 0.5f;
        v[i].delay = r.below(40 * n);
        v[i].amp = i % 7 == 3 ? 0.5f : 1.0f;
        v[i].dist = 1.0f;
        if (i % 11 == 6) v[i].env_slot = env_wild;
    }
    return v;
}

// Forward steps of up to a frame per sample (AVX2 reads them by narrow windows of 8 frames per
// block at vectors of 17 to 64): exactly one frame per sample (the length is the envelope's
// frames), just under and well under it, on the 64-frame envelope (grains that reach its end within
// the render: the last blocks' windows near and past the last frame), the 1024-frame one and the
// 2-frame one (shorter than a window); some backward, some amplitude 1.
std::vector<voice_plan> narrow_steps(rng &r, int n) {
    auto v = varied(r, first_slots(60), n);
    const float per_frame[] = {1.0f, 1.0f, 1.001f, 1.1f, 2.0f, 2.2f, 7.0f};
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].env_slot = i % 5 == 3 ? env_hann : i % 7 == 5 ? env_tiny : env_wild;
        const float frames = v[i].env_slot == env_hann ? 1024.0f : v[i].env_slot == env_tiny ? 2.0f : 64.0f;
        v[i].length = frames * per_frame[i % 7];
        v[i].delay = r.below(4 * n);
        v[i].dir = i % 13 == 6 ? -1 : 1;
        if (i % 3 == 0) v[i].amp = 1.0f;
    }
    return v;
}

TEST_F(Render, EveryLevelMatchesTheReferenceBitForBit) {
    const render_case cases[] = {
        {"2 outputs, starts, ends and delays inside vectors", 2, 64, true, 12, brindel_voices,
         [](rng &r) { return varied(r, first_slots(40), 64); }},
        {"1 output, gaps in the busy set, vector of 7", 1, 7, true, 60, brindel_voices,
         [](rng &r) { return varied(r, gappy, 7); }},
        {"4 outputs, vector of 1", 4, 1, true, 200, brindel_voices,
         [](rng &r) { return varied(r, gappy, 1); }},
        {"6 outputs, vector of 100 (two passes), plain reads", 6, 100, false, 8, brindel_voices,
         [](rng &r) { return varied(r, first_slots(70, 3), 100); }},
        {"8 outputs, 511 voices: several batches", 8, 64, true, 6, brindel_voices,
         [](rng &r) { return varied(r, first_slots(511), 64); }},
        {"2 outputs, vector of 256, long grains", 2, 256, true, 4, brindel_voices,
         [](rng &r) {
             auto v = varied(r, first_slots(90, 2), 256);
             for (auto &p : v) p.length *= 3.0f;
             return v;
         }},
        {"reads overshoot the envelope and are clamped, both directions", 2, 64, true, 10,
         brindel_voices,
         [](rng &r) {
             auto v = varied(r, first_slots(30, 5), 64);
             for (size_t i = 0; i < v.size(); ++i) {
                 v[i].env_slot = i % 2 ? env_tiny : env_hann;
                 v[i].inc_scale = 1.0f + float(i % 5);
             }
             return v;
         }},
        {"same, plain reads", 1, 64, false, 10, brindel_voices,
         [](rng &r) {
             auto v = varied(r, first_slots(30, 5), 64);
             for (size_t i = 0; i < v.size(); ++i) {
                 v[i].env_slot = i % 2 ? env_tiny : env_hann;
                 v[i].inc_scale = 1.0f + float(i % 5);
             }
             return v;
         }},
        {"NaN, infinities and a huge value in the envelope; huge amplitudes", 2, 64, true, 12,
         brindel_voices,
         [](rng &r) {
             auto v = varied(r, first_slots(40), 64);
             for (size_t i = 0; i < v.size(); ++i) {
                 v[i].env_slot = env_wild;
                 if (i % 3 == 0) v[i].amp = 3.0e38f;
                 if (i % 7 == 0) v[i].freq = 0.0f, v[i].phase = 0.0f; // y = 0: inf * 0
             }
             return v;
         }},
        {"amplitude 1 (values as the float product e * y): NaN, infinities, tiny values", 2, 64,
         true, 12, brindel_voices, [](rng &r) { return unit_amp(r, 64); }},
        {"amplitude 1, one output, vector of 7", 1, 7, true, 60, brindel_voices,
         [](rng &r) { return unit_amp(r, 7); }},
        {"envelope slot gone: the grain ends; zero-length grains", 2, 64, true, 4, brindel_voices,
         [](rng &r) {
             auto v = varied(r, gappy, 64);
             for (size_t i = 0; i < v.size(); ++i) {
                 if (i % 3 == 0) v[i].env_slot = env_unbound;
                 if (i % 4 == 1) v[i].length = 0.0f;
             }
             return v;
         }},
        // Short passes read the envelope inline where one window group takes them (AVX2) and
        // through the library otherwise: steps from a fraction of a frame to many frames, both
        // directions, envelopes shorter than a window, clamped reads.
        {"vector of 16: envelope steps of every size", 2, 16, true, 40, brindel_voices,
         [](rng &r) { return stepped(r, 16); }},
        {"vector of 32, plain reads: envelope steps of every size", 1, 32, false, 20,
         brindel_voices, [](rng &r) { return stepped(r, 32); }},
        {"vector of 8: envelope steps of every size", 4, 8, true, 80, brindel_voices,
         [](rng &r) { return stepped(r, 8); }},
        // Long grains (usual envelope reads), amplitude 1 and not in one batch, whole and partial
        // voices, at the vector sizes whose output sums take 1, 2 or 4 blocks at once.
        {"long grains, vector of 8", 2, 8, true, 380, brindel_voices, long_grains},
        {"long grains, vector of 16, one output", 1, 16, true, 190, brindel_voices, long_grains},
        {"long grains, vector of 32, 8 outputs", 8, 32, true, 95, brindel_voices, long_grains},
        {"long grains, vector of 48", 2, 48, true, 64, brindel_voices, long_grains},
        {"long grains, vector of 64, 6 outputs", 6, 64, true, 48, brindel_voices, long_grains},
        {"long grains, vector of 64, plain reads", 2, 64, false, 48, brindel_voices, long_grains},
        // AVX-512 adds each voice's blocks into the output sums where they are formed when the
        // sums fit the registers (outputs x blocks up to 8), else after all voices are formed
        {"long grains, vector of 32, 4 outputs", 4, 32, true, 95, brindel_voices, long_grains},
        {"long grains, vector of 16, 6 outputs, plain reads", 6, 16, false, 190, brindel_voices,
         long_grains},
        {"long grains, vector of 48, 4 outputs", 4, 48, true, 64, brindel_voices, long_grains},
        {"long grains, vector of 256, 4 outputs", 4, 256, true, 12, brindel_voices, long_grains},
        {"vector of 12, reads in voice lanes: huge steps and positions, backward, clamped", 2, 12,
         true, 40, brindel_voices, [](rng &r) { return lane_mix(r, 12, 100); }},
        {"vector of 16, 8 outputs, plain reads, 150 voices: two batches", 8, 16, false, 30,
         brindel_voices, [](rng &r) { return lane_mix(r, 16, 150); }},
        {"vector of 5, one output", 1, 5, true, 60, brindel_voices,
         [](rng &r) { return lane_mix(r, 5, 60); }},
        {"vector of 8, 6 outputs, long grains", 6, 8, true, 50, brindel_voices,
         [](rng &r) {
             auto v = varied(r, first_slots(120, 4), 8);
             for (auto &p : v) p.length *= 20.0f;
             return v;
         }},
        {"busy slots side by side, vector of 16", 2, 16, true, 40, brindel_voices,
         [](rng &r) { return side_by_side(r, 16); }},
        {"busy slots side by side, vector of 64, one output", 1, 64, true, 14, brindel_voices,
         [](rng &r) { return side_by_side(r, 64); }},
        {"busy slots side by side, vector of 8, 4 outputs, plain reads", 4, 8, false, 80,
         brindel_voices, [](rng &r) { return side_by_side(r, 8); }},
        {"busy slots side by side, limit inside a run", 2, 32, true, 20, 203,
         [](rng &r) { return side_by_side(r, 32); }},
        {"one grain length, amplitude 1 in most, vector of 16", 2, 16, true, 90, brindel_voices,
         [](rng &r) { return one_length(r, 16); }},
        {"one grain length, vector of 16, one output, plain reads", 1, 16, false, 90,
         brindel_voices, [](rng &r) { return one_length(r, 16); }},
        {"one grain length, vector of 16, 8 outputs", 8, 16, true, 90, brindel_voices,
         [](rng &r) { return one_length(r, 16); }},
        {"vector of 64, steps up to a frame per sample, to the envelope's end", 2, 64, true, 12,
         brindel_voices, [](rng &r) { return narrow_steps(r, 64); }},
        {"vector of 40, one output, plain reads, same steps", 1, 40, false, 20, brindel_voices,
         [](rng &r) { return narrow_steps(r, 40); }},
        {"one or two samples in a vector of 8, 4 outputs", 4, 8, true, 40, brindel_voices,
         [](rng &r) { return short_parts(r, 8); }},
        {"one or two samples in a vector of 24, one output", 1, 24, true, 16, brindel_voices,
         [](rng &r) { return short_parts(r, 24); }},
        {"one or two samples in a vector of 64", 2, 64, true, 8, brindel_voices,
         [](rng &r) { return short_parts(r, 64); }},
        {"voices at and above the limit stay where they are", 4, 64, true, 6, 129,
         [](rng &r) { return varied(r, gappy, 64); }},
    };
    const auto levels = fast_levels();
    if (levels.empty()) GTEST_SKIP() << "no vector level on this machine: the plain path renders alone";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        open(c.outputs, c.n);
        const voices_state fresh = state();
        rng r;
        place(c.voices(r));
        const voices_state start = state();
        std::vector<uint64_t> hint(std::begin(x->busy_hint), std::end(x->busy_hint));

        const std::vector<float> want = run(c, simd_level::reference);
        if (std::strncmp(c.what, "NaN", 3) == 0) {
            // the case must carry NaN (of both signs) and infinities into the outputs
            int nan_pos = 0, nan_neg = 0, inf = 0;
            for (float v : want) {
                nan_pos += std::isnan(v) && !std::signbit(v);
                nan_neg += std::isnan(v) && std::signbit(v);
                inf += std::isinf(v);
            }
            EXPECT_GT(nan_pos, 0);
            EXPECT_GT(nan_neg, 0);
            EXPECT_GT(inf, 0);
        }
        const voices_state want_state = state();
        ASSERT_NE(start, want_state); // the case renders something
        for (simd_level level : levels) {
            SCOPED_TRACE(toolkit::simd_name(level));
            restore(start);
            std::copy(hint.begin(), hint.end(), x->busy_hint.begin());
            const std::vector<float> got = run(c, level);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            const voices_state got_state = state();
            EXPECT_TRUE(got_state == want_state);
        }
        restore(fresh);
        host.destroy(box);
        host.buffer_delete("hann");
        host.buffer_delete("tiny");
        host.buffer_delete("wild");
    }
}

// What the fast renderer keeps from one vector to the next (the lanes' shared first sample,
// length and envelope frames, the envelope slot found usable, busy_hint taken for the busy flags)
// must follow what changes between vectors: the vector's size, the envelope's frames (a buffer~
// resized, replaced or deleted), a "clear" (every busy flag zeroed, busy_hint untouched) with
// grains started after it in the same vector, the voices' envelope slots. Each level renders the
// same vectors and events as the reference, from the same voices.
TEST_F(Render, WhatIsKeptBetweenVectorsFollowsTheChanges) {
    struct between_case {
        const char *what;
        int outputs;
        std::vector<int> sizes; // one vector after another
        // before vector v: the event of the case, if any
        std::function<void(int v, rng &)> before;
        bool deletes_wild = false; // the event deletes the "wild" buffer~
    };
    const auto clear_all = [this] {
        // as common_take_clear: the flags only
        for (int v = 0; v < brindel_voices; ++v) x->voice_busy[v].store(0);
        ++x->g.clear_seen;
    };
    const between_case cases[] = {
        {"vector sizes changing between vectors", 2, {8, 8, 16, 5, 64, 8, 1, 8, 32, 8, 8}, nullptr},
        {"a clear, then grains started in the same vector", 2, {8, 8, 8, 8, 8, 8},
         [&](int v, rng &r) {
             if (v != 2) return;
             clear_all();
             place(side_by_side(r, 8)); // a few of the cleared slots again, and others
         }},
        {"a clear with nothing started after it, then grains", 1, {16, 16, 16, 16, 16},
         [&](int v, rng &r) {
             if (v == 1) clear_all();
             if (v == 3) place(varied(r, first_slots(30), 16));
         }},
        {"the envelope resized, replaced and deleted while grains sound", 2, {8, 8, 8, 8, 8, 8, 8, 8},
         [&](int v, rng &) {
             if (v == 2) host.buffer_resize("hann", 700);
             if (v == 4) host.buffer_replace("hann", hann(300));
             if (v == 6) host.buffer_delete("wild");
             // the table takes the change at the start of the box's next vector, which
             // renders the voices too (at the level being tested)
             if (v == 2 || v == 4 || v == 6) host.run_vector();
         },
         true},
    };
    const auto levels = fast_levels();
    if (levels.empty()) GTEST_SKIP() << "no vector level on this machine: the plain path renders alone";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> results;
        std::vector<voices_state> states;
        for (size_t l = 0; l <= levels.size(); ++l) {
            const simd_level level = l == 0 ? simd_level::reference : levels[l - 1];
            SCOPED_TRACE(toolkit::simd_name(level));
            open(c.outputs, c.sizes[0]);
            // voices side by side, of several envelope slots (the lanes' frames change within
            // the vector), some waiting and some ending
            rng r;
            place(side_by_side(r, 8));
            std::vector<std::vector<float>> outs(size_t(c.outputs), std::vector<float>(64));
            std::vector<t_sample *> ptr;
            for (auto &o : outs) ptr.push_back(o.data());
            std::vector<float> all;
            toolkit::simd_select(level);
            for (size_t v = 0; v < c.sizes.size(); ++v) {
                if (c.before) c.before(int(v), r);
                const int n = c.sizes[v];
                for (auto &o : outs) std::fill(o.begin(), o.end(), 0.0f);
                brindel::render_voices(x, c.outputs, ptr.data(), n, brindel_voices, true, level);
                for (auto &o : outs) all.insert(all.end(), o.begin(), o.begin() + n);
            }
            toolkit::simd_select(toolkit::simd_supported());
            EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](float a) { return a != 0.0f; }));
            results.push_back(all);
            states.push_back(state());
            host.destroy(box);
            host.buffer_delete("hann");
            host.buffer_delete("tiny");
            if (!c.deletes_wild) host.buffer_delete("wild");
        }
        for (size_t l = 1; l < results.size(); ++l) {
            SCOPED_TRACE(toolkit::simd_name(levels[l - 1]));
            ASSERT_EQ(results[l].size(), results[0].size());
            EXPECT_EQ(std::memcmp(results[l].data(), results[0].data(), results[0].size() * sizeof(float)), 0);
            EXPECT_TRUE(states[l] == states[0]);
        }
    }
}

} // namespace
} // namespace brindel_test
